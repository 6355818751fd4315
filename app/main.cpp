// halyard: the desktop application. Without an argument it is the supervisor, which starts
// itself with "-run" (the window) and, after a crash, with "-report". "halyard IMAGE..." is the
// supervisor too, and the window opens with those disk images in its lists.
#include <cstdio>
#include <cstring>

#include "app/app_roles.h"
#include "support/log.h"

int main(int argc, char** argv) {
    // No argument, or disk images (arguments that are no option): the supervisor.
    if (argc < 2 || argv[1][0] != '-') return app::RunSupervisor(argc, argv);
    if (std::strcmp(argv[1], "-run") == 0) return app::RunWorker(argc, argv);
    if (std::strcmp(argv[1], "-report") == 0) return app::RunReporter(argc, argv);
    // Anything else starts nothing: one line in the supervisor's log, and on standard error.
    InitLogA(app::SupervisorLogPath().c_str(), 0, 0);
    LogA4("Invlidate command line param.");
    std::fprintf(stderr, "halyard: Invlidate command line param.\n");
    return 2;
}
