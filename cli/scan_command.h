// The scan and recover commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace cli
