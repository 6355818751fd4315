/*
 * Runs the whole-device scans behind the scan command's media, full and partition modes and the
 * deep scan, and lists the partitions a scan finds. BuildWholeDeviceTree first checks --types,
 * --pick and --fat-copy. It then scans the device, with checkpoints in a session file when asked
 * and allowed, reports the finds, chooses partitions and builds the tree from them.
 * ListFoundPartitions only scans and prints the candidates, and BuildDeepScanTree runs
 * RunDeepScan. Progress goes to standard error, keeping standard output free for JSON. The scan's
 * progress consumes the first Ctrl-C through the shared interrupt flag, and the tree build's
 * progress watches that flag for the next one.
 */
#include "cli/fullscan_command.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "cli/commands.h"
#include "cli/progress.h"
#include "volume/recover_job.h"
#include "support/string_table.h"
#include "volume/deep_scan.h"
#include "support/utf16.h"
#include "volume/scan_checkpoint.h"
#include "volume/whole_device_job.h"

namespace cli {

namespace {

// "Full Scan  42%  310.5 MB/s  elapsed 0:0:7  remaining 0:0:9  123 found", redrawn in place
// on a terminal at most every 301 ms. Ctrl-C stops the scan (the finds being sized and the
// blocks after); the scan takes that Ctrl-C for itself, so that the volumes found are still
// built and a second Ctrl-C stops those builds.
class TerminalScanProgress : public CScanProgressState {
public:
    // The sector count caps the bytes shown. Drawing is on only when standard error is a terminal,
    // so redirected output gets no carriage-return lines.
    TerminalScanProgress(std::uint64_t sectors)
        : sectors(sectors), enabled(::isatty(STDERR_FILENO) == 1) {}
    std::int32_t IsCancelled() override {
        // exchange(false) consumes the Ctrl-C and turns it into a yes to the stop question. With
        // the flag cleared, a later Ctrl-C is left for the tree build, which watches the same
        // flag.
        if (InterruptFlag().exchange(false)) AnswerStopQuestion(true);
        return CScanProgressState::IsCancelled();
    }
    // Erases the progress line only if one was drawn, so non-terminal output gains no escape
    // codes. Call it once the scan returns and before printing results.
    void Finish() {
        if (drawn) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn = false;
    }

protected:
    void Refresh() override {
        if (!enabled) return;
        const std::uint64_t blocks = Blocks();
        // With no blocks the scan counts as complete. Example: 50 of 200 blocks done gives 25%.
        const unsigned percent =
            blocks == 0 ? 100u : static_cast<unsigned>(BlocksDone() * 100 / blocks);
        const double seconds = static_cast<double>(ElapsedMs()) / 1000.0;
        // The last block may reach past the device end, so bytes are capped at the device's sector
        // count. The rate uses decimal megabytes of 1e6 bytes.
        const double bytes =
            static_cast<double>(std::min(BlocksDone() * kScanBlockSectors, sectors)) * kSectorSize;
        const double mbps = seconds > 0 ? bytes / seconds / 1e6 : 0.0;
        std::fprintf(stderr, "\r\033[K%s  %3u%%  %.1f MB/s  elapsed %s  remaining %s  %llu found",
                     kFullScanTitle, percent, mbps, ElapsedText().c_str(), RemainingText().c_str(),
                     static_cast<unsigned long long>(Stats().carvedFiles));
        std::fflush(stderr);
        drawn = true;
    }

private:
    std::uint64_t sectors;
    bool enabled;
    bool drawn = false;
};

// Gives the lower-cased extensions of every type the full mode carves, joined by commas. The
// --types error shows this list so the user sees which names are accepted.
std::string KnownExtensions() {
    std::string out;
    const RawTypeTable& table = RawTypeTable::Get();
    for (const std::int32_t code : RawTypesForMode(kModeFull)) {
        if (!out.empty()) out += ',';
        std::string ext = support::Utf16ToUtf8(table.Extension(code));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out += ext;
    }
    return out;
}

// What the scan saw, on standard error (standard output may carry JSON): its speed, and the
// finds by type, including those whose size is not known yet and which are therefore not
// listed.
void PrintFinds(const volume::WholeDeviceScan& scan) {
    const WholeScanReport& report = scan.report;
    // This is capped for the same reason as the live progress: whole blocks may run past the
    // device's sector count.
    const std::uint64_t scanned =
        std::min(report.sectors, report.blocksScanned * kScanBlockSectors);
    const double mb = static_cast<double>(scanned) * kSectorSize / 1e6;
    std::fprintf(stderr, "Scanned %.1f MB in %.2f s (%.1f MB/s): %llu files found by content\n", mb,
                 report.seconds, report.seconds > 0 ? mb / report.seconds : 0.0,
                 static_cast<unsigned long long>(report.finds));
    // Printed only when a search pass or a sizing step failed.
    if (report.controllerFailures > 0 || report.sizeFailures > 0) {
        std::fprintf(stderr,
                     "Internal errors: %llu block passes of a search lost, %llu finds left without a size "
                     "(the log says where)\n",
                     static_cast<unsigned long long>(report.controllerFailures),
                     static_cast<unsigned long long>(report.sizeFailures));
    }
    for (const volume::TypeFinds& t : volume::FindsByType(scan)) {
        std::fprintf(stderr, "  %-6s %6llu found, %6llu with a known size\n", t.name.c_str(),
                     static_cast<unsigned long long>(t.found), static_cast<unsigned long long>(t.sized));
    }
}

} // namespace

bool IsWholeDeviceMode(const std::string& mode) {
    return mode == "media" || mode == "full" || mode == "partition";
}

// Reads a comma-separated list of 1-based row numbers, as PrintCandidates prints them, into
// 0-based indices. It keeps first-seen order and drops repeats, so "3,1,3" gives {2, 0}. Every
// word, empty ones included, goes through ParseCount and must lie in 1..1,000,000.
bool ParsePicks(const std::string& text, std::vector<std::size_t>& picks, std::string& error) {
    picks.clear();
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // min maps npos to the text's end, so the last word runs to the end and begin then passes
        // size(), which ends the loop.
        const std::size_t end = std::min(text.find(',', begin), text.size());
        const std::string word = text.substr(begin, end - begin);
        const auto value = ParseCount(word);
        if (!value || *value == 0 || *value > 1'000'000) {
            error = "--pick takes partition numbers from the list (1,3,...), not '" + word + "'";
            return false;
        }
        const std::size_t index = static_cast<std::size_t>(*value - 1);
        if (std::find(picks.begin(), picks.end(), index) == picks.end()) picks.push_back(index);
        begin = end + 1;
    }
    // The limit counts distinct picks, after repeats are dropped.
    if (picks.size() > kMaxChosenPartitions) {
        char text2[96];
        // The limit's text comes from the string table and is formatted into a fixed 96-byte
        // buffer, which snprintf truncates rather than overruns.
        std::snprintf(text2, sizeof text2, LoadText(kStrSelectNoMorePartitions), static_cast<int>(kMaxChosenPartitions));
        error = text2;
        return false;
    }
    return true;
}

// Rows are numbered from 1 in the order of list, which are the numbers --pick takes. A leading "*"
// marks each candidate with a nonzero suggestion.
void PrintCandidates(std::FILE* out, const PartitionCandidates& list) {
    std::fprintf(out, "  %-12s %-12s %12s %10s %9s %11s %13s\n", "Partition", "Label", "Start LBA", "Size",
                 "Suggested", "Files Match", "Folders Match");
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CSearchedPartitionInfo& p = *list[i];
        const std::string name = std::to_string(i + 1) + " " + FsTypeName(p.fsType);
        std::fprintf(out, "%s %-12s %-12s %12llu %10s %9s %11llu %13llu\n", p.suggestion != 0 ? "*" : " ",
                     name.c_str(), support::Utf16ToUtf8(p.Label()).c_str(),
                     static_cast<unsigned long long>(p.startSector),
                     recover::FormatSize(p.sectorCount * kSectorSize).c_str(), SuggestedText(p.rank).c_str(),
                     static_cast<unsigned long long>(p.filesMatched),
                     static_cast<unsigned long long>(p.foldersMatched));
    }
    std::fprintf(out, "(* suggested)\n");
}

// Holds the same rows and 1-based index as the table, plus the raw rank. Invalid UTF-8 in labels
// is replaced rather than thrown on.
std::string CandidatesJson(const PartitionCandidates& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CSearchedPartitionInfo& p = *list[i];
        array.push_back({{"index", i + 1},
                         {"fs", FsTypeName(p.fsType)},
                         {"start", p.startSector},
                         {"sectors", p.sectorCount},
                         {"label", support::Utf16ToUtf8(p.Label())},
                         {"rank", p.rank},
                         {"suggested", p.suggestion != 0},
                         {"files", p.filesMatched},
                         {"folders", p.foldersMatched}});
    }
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each comma-separated extension is looked up as the file name "x.<ext>", so the type table
// matches it by extension. An empty or unknown name fails, and the error lists the known
// extensions. Codes are kept in first-seen order without repeats.
bool ParseTypeList(const std::string& list, std::vector<std::int32_t>& codes, std::string& error) {
    codes.clear();
    const RawTypeTable& table = RawTypeTable::Get();
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(',', begin), list.size());
        const std::string name = list.substr(begin, end - begin);
        const RawTypeEntry* entry =
            name.empty() ? nullptr : table.FindByName(support::Utf8ToUtf16("x." + name));
        if (entry == nullptr) {
            error =
                "unknown file type '" + name + "' in --types (known: " + KnownExtensions() + ")";
            return false;
        }
        if (std::find(codes.begin(), codes.end(), entry->code) == codes.end())
            codes.push_back(entry->code);
        begin = end + 1;
    }
    return true;
}

BuiltTree BuildWholeDeviceTree(const ScanArgs& args, IStorageDev& device, const volume::Session* resumeFrom) {
    BuiltTree built;
    volume::WholeDeviceRequest request;
    request.device = &device;
    // Any mode other than media or partition scans in full mode.
    request.mode = args.mode == "media" ? kModeDigitalMedia : args.mode == "partition" ? kModePartition : kModeFull;
    request.options = GetScanOptions();
    request.options.rawOnly = args.rawOnly ? 1 : 0;
    request.options.scanLanes = args.workers;
    // rawTypeList is replaced, not merged, and stays empty unless --types names types.
    request.options.rawTypeList.clear();
    // --types, --pick and --fat-copy are all checked before the interrupt handler is installed and
    // before the scan reads anything, so bad input costs no scan time.
    if (!args.types.empty()) {
        std::string error;
        if (!ParseTypeList(args.types, request.options.rawTypeList, error)) {
            std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
            built.exitCode = kExitUsage;
            return built;
        }
    }
    std::vector<std::size_t> picks;
    if (args.pick) {
        std::string error;
        if (!ParsePicks(*args.pick, picks, error)) {
            std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
            built.exitCode = kExitUsage;
            return built;
        }
    }
    if (!args.fatCopy.empty() && args.fatCopy != "1" && args.fatCopy != "2") {
        std::fprintf(stderr, "halyard-cli: --fat-copy takes 1 or 2, not '%s'\n", args.fatCopy.c_str());
        built.exitCode = kExitUsage;
        return built;
    }
    InstallInterruptHandler();
    // progress must live until the scan returns, because request holds its address.
    TerminalScanProgress progress(device.GetSectorCount());
    request.progress = &progress;
    // A carving-only scan kept in a session file keeps its checkpoints there.
    const std::string& checkpointPath = !args.resume.empty() ? args.resume : args.saveSession;
    // Checkpointing needs a file, plus a mode and options that RefuseCheckpoint accepts. Otherwise
    // the plain scan runs and checkpoints is never filled in.
    const bool checkpointing = !checkpointPath.empty() && !volume::RefuseCheckpoint(request.mode, request.options);
    volume::CheckpointRecord checkpoints;
    volume::WholeDeviceScan scan =
        checkpointing ? volume::ScanWholeDeviceWithCheckpoints(request, checkpointPath, volume::CheckpointInterval(),
                                                               resumeFrom, checkpoints)
                      : volume::ScanWholeDevice(request);
    progress.Finish();
    const WholeScanReport& report = scan.report;
    if (checkpoints.failure) {
        std::fprintf(stderr, "halyard-cli: the checkpoint could not be kept: %s\n", checkpoints.failure->reason.c_str());
    }
    if (!report.started) {
        std::fprintf(
            stderr,
            "halyard-cli: the scan could not start (no memory for its read-ahead buffers)\n");
        built.exitCode = kExitFailure;
        return built;
    }
    // When a stopped scan's checkpoint was saved, the user is told how to resume and
    // keepSessionFile is set for the caller.
    if (report.cancelled && checkpoints.stoppedKept) {
        std::fprintf(stderr,
                     "halyard-cli: the scan was kept in %s at sector %llu; take it up with "
                     "'halyard-cli scan %s --resume %s' and the same options\n",
                     checkpointPath.c_str(), static_cast<unsigned long long>(checkpoints.lastSector),
                     args.source.c_str(), checkpointPath.c_str());
        built.keepSessionFile = true;
    }
    // Cancellation does not end the command here: the exit code becomes kExitFailure, but the
    // finds are still reported and the tree is still built.
    if (report.cancelled) {
        std::fprintf(
            stderr, "halyard-cli: scan stopped after %llu of %llu blocks; showing what was found\n",
            static_cast<unsigned long long>(report.blocksScanned),
            static_cast<unsigned long long>(report.blocks));
        built.exitCode = kExitFailure;
    }
    PrintFinds(scan);
    volume::WholeDeviceBuildRequest build;
    if (!report.partitions.empty()) {
        std::fprintf(stderr, "Found partitions:\n");
        PrintCandidates(stderr, report.partitions);
        if (args.pick) {
            std::vector<volume::PartitionChoice> choice;
            for (const std::size_t p : picks) {
                // Picks can only be checked against the scan's own partition count, so an
                // out-of-range number is caught only now. It ends the command with kExitUsage
                // after the whole scan.
                if (p >= report.partitions.size()) {
                    std::fprintf(stderr, "halyard-cli: no found partition %zu (the scan found %zu)\n", p + 1,
                                 report.partitions.size());
                    built.exitCode = kExitUsage;
                    return built;
                }
                // Each pick starts with FAT copy 0 and mftOnly false; the loop below fills both in
                // from the options.
                choice.push_back({p, 0, false});
            }
            build.choice = std::move(choice);
        } else {
            // Without --pick, the scan's own suggestions are used.
            build.choice = volume::SuggestedChoice(scan);
        }
        // The Options column for every chosen row: the FAT copy and $MFT only.
        for (volume::PartitionChoice& c : *build.choice) {
            // With no --fat-copy the value is 0; the earlier check has already limited any other
            // value to "1" or "2".
            c.fatCopy = args.fatCopy.empty() ? 0 : args.fatCopy == "1" ? 1 : 2;
            c.mftOnly = args.mftOnly;
        }
    }
    // treeProgress watches the shared interrupt flag directly, so a Ctrl-C after the scan stops
    // the builds.
    TerminalProgress treeProgress;
    treeProgress.SetExternalCancel(&InterruptFlag());
    build.progress = &treeProgress;
    volume::WholeDeviceTree trees = volume::BuildWholeDeviceTree(scan, build);
    treeProgress.Finish();
    // A refused build returns no tree at all, and the message points the user to --pick.
    if (trees.outcome == volume::BuildOutcome::kRefused) {
        std::fprintf(stderr, "halyard-cli: %s (none is suggested; choose with --pick)\n",
                     LoadText(kStrCheckPartitions));
        built.exitCode = kExitFailure;
        return built;
    }
    for (const std::string& note : trees.notes) std::fprintf(stderr, "halyard-cli: %s\n", note.c_str());
    // Failed partitions are held 0-based and shown 1-based. Each one sets the exit code to
    // kExitFailure, but the trees that were built are still returned.
    for (const std::size_t f : trees.failed) {
        std::fprintf(stderr, "halyard-cli: found partition %zu could not be read\n", f + 1);
        built.exitCode = kExitFailure;
    }
    if (trees.cancelled) {
        std::fprintf(stderr, "halyard-cli: building the trees was cancelled; showing the volumes built%s\n",
                     trees.carved ? " (none: the files found by content)" : "");
        built.exitCode = kExitFailure;
    }
    // The session's partitions and finds come from the scan report whatever the cancellation or
    // failures were.
    built.report.tree = std::move(trees.tree);
    built.partitions = volume::SessionPartitionsOf(scan.report);
    built.finds = volume::SessionFindsOf(scan.report);
    return built;
}

} // namespace cli

namespace cli {

// Scans in partition mode only to list the candidates; no tree is built. json chooses the output:
// null prints only the table and stdout prints only the JSON. Any other stream gets the JSON while
// the table goes to standard output.
int ListFoundPartitions(const ScanArgs& args, std::FILE* json) {
    std::string error;
    OpenedSource source = OpenSource(args.source, error);
    if (!source.device) {
        std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
        return kExitFailure;
    }
    volume::WholeDeviceRequest request;
    request.device = source.device.get();
    request.mode = kModePartition;
    request.options = GetScanOptions();
    request.options.rawTypeList.clear();
    // Of the scan arguments, only source and types are read here.
    if (!args.types.empty() && !ParseTypeList(args.types, request.options.rawTypeList, error)) {
        std::fprintf(stderr, "halyard-cli: %s\n", error.c_str());
        return kExitUsage;
    }
    InstallInterruptHandler();
    TerminalScanProgress progress(source.device->GetSectorCount());
    request.progress = &progress;
    const volume::WholeDeviceScan scan = volume::ScanWholeDevice(request);
    progress.Finish();
    const WholeScanReport& report = scan.report;
    if (!report.started) {
        std::fprintf(stderr, "halyard-cli: the scan could not start (no memory for its read-ahead buffers)\n");
        return kExitFailure;
    }
    int code = kExitOk;
    // A cancelled scan still prints what it found, but returns kExitFailure.
    if (report.cancelled) {
        std::fprintf(stderr, "halyard-cli: scan stopped after %llu of %llu blocks; showing what was found\n",
                     static_cast<unsigned long long>(report.blocksScanned),
                     static_cast<unsigned long long>(report.blocks));
        code = kExitFailure;
    }
    if (json != nullptr) {
        std::fprintf(json, "%s\n", CandidatesJson(report.partitions).c_str());
    }
    if (json != stdout) {
        if (report.partitions.empty()) {
            std::printf("No partitions found.\n");
        } else {
            PrintCandidates(stdout, report.partitions);
        }
    }
    return code;
}

} // namespace cli

namespace cli {

// Runs the full-mode deep scan over the device, or over one partition when partition is given. It
// uses the same two progress objects and shared interrupt flag as the whole-device path.
BuiltTree BuildDeepScanTree(const ScanArgs& args, IStorageDev& device, std::optional<std::size_t> partition) {
    BuiltTree built;
    ScanOptions options = GetScanOptions();
    SetMode(kModeFull, options);
    InstallInterruptHandler();
    TerminalScanProgress progress(device.GetSectorCount());
    TerminalProgress treeProgress;
    treeProgress.SetExternalCancel(&InterruptFlag());
    volume::DeepScanReport deep = volume::RunDeepScan(&device, options, &progress, &treeProgress, partition);
    progress.Finish();
    treeProgress.Finish();
    // When a partition was asked for, a scan that did not start is taken to mean the index does
    // not exist, which is a usage error. Otherwise it is reported as a memory failure.
    if (!deep.scan.started) {
        std::fprintf(stderr, "halyard-cli: %s\n",
                     partition ? "no such partition (see 'partitions')"
                               : "the scan could not start (no memory for its read-ahead buffers)");
        built.exitCode = partition ? kExitUsage : kExitFailure;
        return built;
    }
    // A cancelled scan or a cancelled rebuild marks the run failed, but the tree is still
    // returned.
    if (deep.scan.cancelled || deep.cancelled) {
        std::fprintf(stderr, "halyard-cli: the deep scan was cancelled; showing what was found\n");
        built.exitCode = kExitFailure;
    }
    (void)args;
    // chosen holds the partitions that were rebuilt; when it is empty, the tree lists the files
    // found by content.
    std::fprintf(stderr, "Deep scan: %zu found partitions, %zu rebuilt as the scanned volumes%s\n",
                 deep.scan.partitions.size(), deep.chosen.size(),
                 deep.chosen.empty() ? "; the files found by content are listed" : "");
    built.report.tree = std::move(deep.tree);
    built.partitions = volume::SessionPartitionsOf(deep.scan);
    built.finds = volume::SessionFindsOf(deep.scan);
    return built;
}

} // namespace cli
