// halyard-cli: the scriptable command line over the core library.
#include <cstdio>
#include <exception>

#include "cli/commands.h"

int main(int argc, char** argv) {
    try {
        return cli::Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halyard-cli: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "halyard-cli: internal error\n");
    }
    return 3;
}
