#pragma once

namespace cli {

// Exit codes of every command.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // the source cannot be opened or read, or some work failed
    kExitUsage = 2,    // bad command-line input
};

int Run(int argc, char** argv);

}  // namespace cli
