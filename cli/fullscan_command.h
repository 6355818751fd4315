// The whole-device modes of scan and recover: "media" (Digital Media Recovery: pictures and
// multimedia) and "full" (every carvable type, and the file-system controllers as they come).
#pragma once

#include <cstdio>
#include <optional>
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
// what was found) and returns the tree: "Root" holding "Raw Files". A carving-only scan with
// --save-session (or --resume) keeps checkpoints in that file; with resumeFrom (a checkpoint
// read from it) the scan goes on from there.
BuiltTree BuildWholeDeviceTree(const ScanArgs& args, IStorageDev& device,
                               const volume::Session* resumeFrom = nullptr);

// The deep scan after a Deleted Recovery: the whole source scanned as Full Recovery does, then
// the found volumes that match the source (or its table's volumes, or volume `partition`)
// built, else the carved files.
BuiltTree BuildDeepScanTree(const ScanArgs& args, IStorageDev& device, std::optional<std::size_t> partition);

// --pick "1,3": the 0-based indices of the found partitions named (each once); false with
// error set for a word that is not a number from 1 on, or more than the 8 a build takes.
[[nodiscard]] bool ParsePicks(const std::string& text, std::vector<std::size_t>& picks, std::string& error);

// Scans the whole source for lost partitions and prints them in rank order (the table on
// standard output; json, when given, gets one JSON array). The exit code.
int ListFoundPartitions(const ScanArgs& args, std::FILE* json);

} // namespace cli
