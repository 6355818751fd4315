// The scan and recover commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/filter_options.h"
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
    bool rawOnly = false;  // whole-device modes: carve only, no file-system controllers
    std::string types;     // whole-device modes: the extensions to carve ("" every type of the mode)
    FilterArgs filter;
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
    bool filtered = false;  // a filter ticked the files that pass; nothing else is ticked
    std::size_t matches = 0;
};

// Opens the source and builds the tree the arguments ask for (deleted entries only unless
// includeLive or the filter asks for live files); with a filter, ticks the files that pass.
// Messages go to standard error.
BuiltTree OpenAndBuild(const ScanArgs& args);

}  // namespace cli
