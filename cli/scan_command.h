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
#include "volume/session.h"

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
    std::string saveSession;  // keep the found tree (and a whole-device scan's finds) in this file
    std::string openSession;  // reopen the scan kept in this file instead of scanning
    std::string resume;       // take up the whole-device scan checkpointed in this file
    FilterArgs filter;
    std::vector<std::string> disks;  // --disk: images added to the disk list (disk:N, drive:N)
    bool imagesOnly = false;         // --images-only: no system disk in the lists
};

struct RecoverArgs {
    ScanArgs scan;
    std::string out;
    bool nameFromContent = false;  // carved files take the names their content holds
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
    // A whole-device scan's found partitions and carved finds, as a session keeps them.
    std::vector<volume::SessionPartition> partitions;
    std::vector<volume::SessionFind> finds;
    volume::FindConditionTable conditions;  // the judged files (--condition, --verdicts)
    // The session file is left as it is: it holds the checkpoint of a scan that was stopped
    // (not to be replaced by the partial result), or the finished scan --resume opened.
    bool keepSessionFile = false;
};

// Opens the source and runs the scan job the arguments ask for, with a progress line on a
// terminal and Ctrl-C as cancel, then judges the files when the arguments ask. Messages go to
// standard error.
BuiltTree OpenAndBuild(const ScanArgs& args);

// "123" -> 123; none for a sign, a blank, a non-digit or a value past 2^64 - 1.
std::optional<std::uint64_t> ParseCount(const std::string& text);

}  // namespace cli
