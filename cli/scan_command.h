// The scan and recover commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/source.h"
#include "model/file_node.h"

namespace cli {

struct ScanArgs {
    std::string source;
    std::string mode = "deleted";
    std::uint64_t offset = 0;  // first sector of the volume on the source
    std::optional<std::size_t> partition;  // index in the source's partition list
    bool includeLive = false;
    std::string json;  // "" none, "-" standard output, else a file
};

struct RecoverArgs {
    ScanArgs scan;
    std::string out;
    bool force = false;
};

int Scan(const ScanArgs& args);
int Recover(const RecoverArgs& args);

// A volume's tree as a command builds it.
struct BuiltTree {
    int exitCode = 0;
    OpenedSource source;
    TreePtr tree;  // none when it failed (exitCode says why)
};

// Opens the source and builds the tree the arguments ask for (deleted entries only unless
// includeLive). Messages go to standard error.
BuiltTree OpenAndBuild(const ScanArgs& args);

}  // namespace cli
