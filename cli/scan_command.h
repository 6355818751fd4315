// The scan and recover commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/filter_options.h"
#include "cli/source.h"
#include "model/file_node.h"
#include "volume/scan_job.h"

namespace cli {

struct ScanArgs {
    std::string source;
    std::string mode = "deleted";
    std::optional<std::string> offset;     // first sector of the volume on the source
    std::optional<std::string> partition;  // index in the source's partition list
    bool includeLive = false;
    std::string json;  // "" none, "-" standard output, else a file
    bool force = false;  // replace an existing --json file; outputs on the source's disk
    bool rawOnly = false;  // whole-device modes: carve only, no file-system controllers
    unsigned workers = 0;  // whole-device modes: carving threads; 0: one per processor thread
    std::string types;     // whole-device modes: the extensions to carve ("" every type of the mode)
    std::optional<std::string> pick;  // partition and full: the found partitions to build ("1,3")
    std::string fatCopy;   // partition and full: "1" or "2", the FAT copy the builds read
    bool mftOnly = false;
    bool deep = false;     // deleted: the deep scan (the whole source, then the volumes found)  // partition and full: NTFS builds keep records of a located MFT only
    FilterArgs filter;
    std::vector<std::string> disks;  // --disk: images added to the disk list (disk:N, drive:N)
    bool imagesOnly = false;         // --images-only: no system disk in the lists
};

struct RecoverArgs {
    ScanArgs scan;
    std::string out;
    std::string report;      // --report FILE: DFXML
    std::string reportCsv;   // --report-csv FILE
    std::string commandLine; // the words the command was started with, for the report
};

int Scan(const ScanArgs& args);
int Recover(const RecoverArgs& args);

// A volume's tree as a command builds it.
struct BuiltTree {
    int exitCode = 0;
    OpenedSource source;
    volume::ScanReport report;  // its tree is none when the scan failed (exitCode says why)
};

// Opens the source and runs the scan job the arguments ask for, with a progress line on a
// terminal and Ctrl-C as cancel. Messages go to standard error.
BuiltTree OpenAndBuild(const ScanArgs& args);

// "123" -> 123; none for a sign, a blank, a non-digit or a value past 2^64 - 1.
std::optional<std::uint64_t> ParseCount(const std::string& text);

}  // namespace cli
