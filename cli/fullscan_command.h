// The whole-device modes of scan and recover: "media" (Digital Media Recovery: pictures and
// multimedia) and "full" (every carvable type, and the file-system controllers as they come).
#pragma once

#include <string>
#include <vector>

#include "cli/scan_command.h"

namespace cli {

[[nodiscard]] bool IsWholeDeviceMode(const std::string& mode);

// The type codes --types names (extensions, letter case ignored), or none with error set to
// a message listing the known extensions.
[[nodiscard]] bool ParseTypeList(const std::string& list, std::vector<std::int32_t>& codes,
                                 std::string& error);

// Scans the whole source with a progress line on a terminal (Ctrl-C stops the scan and keeps
// what was found) and returns the tree: "Root" holding "Raw Files".
BuiltTree BuildWholeDeviceTree(const ScanArgs& args, IStorageDev& device);

} // namespace cli
