#include "cli/scan_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/output_files.h"
#include "cli/fullscan_command.h"
#include "cli/progress.h"
#include "cli/source.h"
#include "cli/unreadable_report.h"
#include "cli/tree_output.h"
#include "volume/content_name.h"
#include "model/volume_tree.h"
#include "volume/recover_job.h"
#include "cli/verdicts.h"
#include "volume/scan_checkpoint.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace cli {

namespace {

void Error(const std::string& text) { std::fprintf(stderr, "halyard-cli: %s\n", text.c_str()); }

void ListPartitionsTo(std::FILE* out, const PartitionList& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::fprintf(out, "  %zu: start %llu, %llu sectors, %s %s\n", i,
                     static_cast<unsigned long long>(list[i].firstSector),
                     static_cast<unsigned long long>(list[i].sectorCount), FsTypeName(list[i].fsType),
                     support::Utf16ToUtf8(list[i].label).c_str());
    }
}

// The exit code of a failed scan, after its message.
int ReportFailure(const ScanArgs& args, const volume::ScanReport& report) {
    using volume::ScanOutcome;
    switch (report.outcome) {
    case ScanOutcome::kBadRequest:
        Error(report.message + (report.partitions.empty() ? "" : "; the partitions of " + args.source + " are:"));
        ListPartitionsTo(stderr, report.partitions);
        return kExitUsage;
    case ScanOutcome::kUnrecognised:
        Error(report.message);
        if (report.partitions.empty()) return kExitFailure;
        std::fprintf(stderr, "%s holds partitions; choose one with --partition N:\n", args.source.c_str());
        ListPartitionsTo(stderr, report.partitions);
        return kExitUsage;
    case ScanOutcome::kCancelled:
    case ScanOutcome::kUnreadable:
    case ScanOutcome::kFailed:
        Error(report.message);
        return kExitFailure;
    case ScanOutcome::kDone: break;
    }
    return kExitOk;
}

// Exit codes of a session that cannot be reopened: another source is a usage error, as is a
// file that is not a session or comes from a newer release; a damaged file fails.
int SessionExitCode(const volume::SessionResult& result) {
    switch (result.outcome) {
    case volume::SessionOutcome::kOtherSource:
    case volume::SessionOutcome::kNotASession:
    case volume::SessionOutcome::kNewerSchema: return kExitUsage;
    default: return kExitFailure;
    }
}

// The tree kept in args.openSession, over the opened source, with the filter's ticks.
BuiltTree ReopenSession(const ScanArgs& args, BuiltTree built, const FoundFileFilter* filter) {
    volume::Session session;
    const volume::SessionResult result = volume::OpenSession(args.openSession, built.source.device.get(), session);
    if (!result.Ok()) {
        Error("--open-session: " + result.reason);
        built.exitCode = SessionExitCode(result);
        return built;
    }
    if (session.checkpoint) {
        Error("--open-session: " + args.openSession + " holds a scan that did not finish; take it up with --resume " +
              args.openSession + " and the options it was started with");
        built.exitCode = kExitUsage;
        return built;
    }
    built.partitions = std::move(session.partitions);
    built.finds = std::move(session.finds);
    built.report.tree = std::move(session.tree);
    if (!built.report.tree) {
        // A scan that found nothing keeps an empty root.
        built.report.tree.reset(MakeVolumeRoot(std::make_unique<CMyFileProperties>(LoadTextW(kStrRoot), kAttrDirectory),
                                               0, 0, kFsUnknown));
    }
    if (filter != nullptr) {
        built.report.filtered = true;
        built.report.matches = filter->TickMatches(static_cast<CFileSystemNode*>(built.report.tree.get()));
    }
    return built;
}

// --resume: the scan checkpointed in args.resume taken up where it stopped, or, when the file
// holds a finished scan, that scan reopened.
BuiltTree ResumeScan(const ScanArgs& args, BuiltTree built, const FoundFileFilter* filter) {
    volume::Session kept;
    const volume::SessionResult result = volume::OpenSession(args.resume, built.source.device.get(), kept);
    if (!result.Ok()) {
        Error("--resume: " + result.reason);
        built.exitCode = SessionExitCode(result);
        return built;
    }
    if (!kept.checkpoint) {
        std::fprintf(stderr, "halyard-cli: %s holds a finished scan; opening it\n", args.resume.c_str());
        ScanArgs reopen = args;
        reopen.openSession = args.resume;
        built = ReopenSession(reopen, std::move(built), filter);
        built.keepSessionFile = true;
        return built;
    }
    if (!IsWholeDeviceMode(args.mode)) {
        Error("--resume: " + args.resume + " holds an unfinished scan of --mode " + kept.mode +
              "; give the options it was started with");
        built.exitCode = kExitUsage;
        return built;
    }
    const std::int32_t mode = args.mode == "media" ? kModeDigitalMedia : args.mode == "partition" ? kModePartition : kModeFull;
    ScanOptions options = GetScanOptions();
    options.rawOnly = args.rawOnly ? 1 : 0;
    options.rawTypeList.clear();
    std::string error;
    if (!args.types.empty() && !ParseTypeList(args.types, options.rawTypeList, error)) {
        Error(error);
        built.exitCode = kExitUsage;
        return built;
    }
    if (const auto refused = volume::RefuseCheckpoint(mode, options)) {
        Error("--resume: " + *refused);
        built.exitCode = kExitUsage;
        return built;
    }
    if (const auto other = volume::CheckpointMismatch(kept, mode, options)) {
        Error("--resume: " + *other + "; give the options the scan was started with");
        built.exitCode = kExitUsage;
        return built;
    }
    BuiltTree whole = BuildWholeDeviceTree(args, *built.source.device, &kept);
    whole.source = std::move(built.source);
    if (whole.report.tree && filter != nullptr) {
        whole.report.filtered = true;
        whole.report.matches = filter->TickMatches(static_cast<CFileSystemNode*>(whole.report.tree.get()));
    }
    return whole;
}

// Why args.saveSession may not be written, checked as every output is before any work: never
// the source or a file on its disk, never an existing file unless forced; none when it may.
std::optional<std::string> RefuseSessionPath(const ScanArgs& args) {
    recover::OutputFileRequest request;
    request.path = args.saveSession;
    const std::vector<std::string> sources = SourceFilesOf(args.source, args.disks, args.imagesOnly);
    if (!sources.empty()) {
        request.source = sources.front();
        request.moreSources.assign(sources.begin() + 1, sources.end());
    }
    request.force = args.force;
    recover::CLinuxDestinationFacts facts;
    return recover::CheckOutputFile(request, facts);
}

// Keeps the built tree in args.saveSession (or the file --resume took the scan from); a
// failure is said and makes the exit code 1.
void SaveBuiltTree(const ScanArgs& args, BuiltTree& built) {
    const std::string& path = !args.resume.empty() ? args.resume : args.saveSession;
    if (path.empty() || built.keepSessionFile || !built.report.tree || !built.source.device) return;
    volume::Session session;
    session.mode = IsWholeDeviceMode(args.mode) ? args.mode : "deleted";
    session.source = volume::FingerprintSource(*built.source.device);
    session.partitions = built.partitions;
    session.finds = built.finds;
    session.tree = std::move(built.report.tree);
    const volume::SessionResult result = volume::SaveSession(path, session);
    built.report.tree = std::move(session.tree);
    if (!result.Ok()) {
        Error((args.resume.empty() ? "--save-session: " : "--resume: ") + result.reason);
        if (built.exitCode == kExitOk) built.exitCode = kExitFailure;
    }
}

}  // namespace

std::optional<std::uint64_t> ParseCount(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace {

BuiltTree BuildTree(const ScanArgs& args) {
    BuiltTree built;
    auto fail = [&](int code, const std::string& text) {
        if (!text.empty()) Error(text);
        built.exitCode = code;
        return std::move(built);
    };
    const bool wholeDevice = IsWholeDeviceMode(args.mode);
    if (args.mode != "deleted" && !wholeDevice) {
        return fail(kExitUsage, "unknown mode '" + args.mode + "' (available: deleted, media, full, partition)");
    }
    if (args.deep && args.mode != "deleted") {
        return fail(kExitUsage, "--deep follows a Deleted Recovery: use it with --mode deleted");
    }
    if (wholeDevice && (args.partition || args.offset)) {
        return fail(kExitUsage, "--mode " + args.mode + " scans the whole source; --partition and --offset do not apply");
    }
    volume::ScanRequest request;
    if (args.offset) {
        const auto v = ParseCount(*args.offset);
        if (!v) return fail(kExitUsage, "--offset takes a sector number from 0 to 18446744073709551615, not '" + *args.offset + "'");
        request.offset = *v;
    }
    if (args.partition) {
        const auto v = ParseCount(*args.partition);
        if (!v || *v > 1'000'000) return fail(kExitUsage, "--partition takes a partition index (see 'partitions'), not '" + *args.partition + "'");
        request.partition = static_cast<std::size_t>(*v);
    }
    if (args.partition && args.offset) return fail(kExitUsage, "--partition and --offset cannot be used together");
    std::string error;
    FoundFileFilter filter;
    if (args.filter.Any()) {
        if (!BuildFilter(args.filter, filter, error)) return fail(kExitUsage, error);
        request.filter = &filter;
    }
    built.source = OpenSource(args.source, error, args.disks, args.imagesOnly);
    if (!built.source.device) return fail(kExitFailure, error);
    if (!args.openSession.empty()) return ReopenSession(args, std::move(built), request.filter);
    if (!args.resume.empty()) return ResumeScan(args, std::move(built), request.filter);
    if (wholeDevice) {
        BuiltTree whole = BuildWholeDeviceTree(args, *built.source.device);
        whole.source = std::move(built.source);
        if (whole.report.tree && request.filter != nullptr) {
            whole.report.filtered = true;
            whole.report.matches = filter.TickMatches(static_cast<CFileSystemNode*>(whole.report.tree.get()));
        }
        return whole;
    }
    if (args.deep) {
        if (args.offset) return fail(kExitUsage, "--deep scans the whole source; --offset does not apply (use --partition N)");
        BuiltTree deep = BuildDeepScanTree(args, *built.source.device, request.partition);
        deep.source = std::move(built.source);
        if (deep.report.tree && request.filter != nullptr) {
            deep.report.filtered = true;
            deep.report.matches = filter.TickMatches(static_cast<CFileSystemNode*>(deep.report.tree.get()));
        }
        return deep;
    }
    request.device = built.source.device.get();
    request.keepLive = args.includeLive;
    request.liveClusters = args.filter.Judging();
    InstallInterruptHandler();
    TerminalProgress progress;
    progress.SetExternalCancel(&InterruptFlag());
    request.progress = &progress;
    try {
        built.report = volume::ScanVolume(request);
    } catch (const std::exception& e) {
        built.report = volume::FailedScan(e.what());
    }
    progress.Finish();
    built.exitCode = ReportFailure(args, built.report);
    return built;
}

}  // namespace

BuiltTree OpenAndBuild(const ScanArgs& args) {
    if (!args.resume.empty()) {
        // The file names the scan and receives it once finished: no other session file, and no
        // option that makes another kind of scan.
        const char* other = !args.openSession.empty() ? "--open-session" : !args.saveSession.empty() ? "--save-session"
                            : args.offset ? "--offset" : args.partition ? "--partition" : args.deep ? "--deep" : nullptr;
        if (other != nullptr) {
            Error(std::string("--resume takes up the scan kept in its file and keeps the finished scan there; ") + other +
                  " does not apply");
            BuiltTree refused;
            refused.exitCode = kExitUsage;
            return refused;
        }
    }
    if (!args.openSession.empty()) {
        // The session says what was scanned: the options that choose a scan do not apply.
        const char* scanOption = args.offset ? "--offset" : args.partition ? "--partition" : args.deep ? "--deep"
                                 : args.pick ? "--pick" : !args.types.empty() ? "--types" : args.rawOnly ? "--raw-only"
                                 : args.includeLive ? "--include-live" : nullptr;
        if (scanOption != nullptr) {
            Error(std::string("--open-session reopens a scan as it was made; ") + scanOption + " does not apply");
            BuiltTree refused;
            refused.exitCode = kExitUsage;
            return refused;
        }
    }
    if (!args.saveSession.empty() && args.openSession.empty()) {
        if (const auto refused = RefuseSessionPath(args)) {
            Error("--save-session: " + *refused);
            BuiltTree refusedTree;
            refusedTree.exitCode = kExitUsage;
            return refusedTree;
        }
    }
    BuiltTree built = BuildTree(args);
    JudgeBuiltTree(args, built);
    if (args.openSession.empty()) SaveBuiltTree(args, built);
    return built;
}

int Scan(const ScanArgs& args) {
    // The listing file is made before the scan: a script always finds it, empty when nothing
    // was found, and a path that cannot be written fails before any work.
    OutputFile json;
    if (!args.json.empty() && args.json != "-") {
        std::string error;
        if (!json.Open(args.json, SourceFilesOf(args.source, args.disks, args.imagesOnly), args.force, false, error)) {
            Error("--json: " + error);
            return kExitUsage;
        }
    }
    if (args.mode == "partition" && !args.pick && args.openSession.empty() && args.resume.empty()) {
        if (!args.saveSession.empty()) {
            Error("--save-session keeps a tree of files: with --mode partition choose the partitions with --pick");
            json.Discard();
            return kExitUsage;
        }
        // The found partitions alone: the table, or one JSON array.
        std::FILE* out = args.json == "-" ? stdout : json.Stream();
        const int code = ListFoundPartitions(args, out);
        if (json.IsOpen() && !json.Close()) {
            Error("--json: writing " + args.json + " failed: " + json.Error());
            return kExitFailure;
        }
        return FinishStandardOutput() ? code : kExitFailure;
    }
    BuiltTree built = OpenAndBuild(args);
    if (!built.report.tree) {
        json.Discard();
        return built.exitCode;
    }
    CFileNode* root = built.report.tree.get();
    const bool filtered = built.report.filtered;
    const bool nothing = root->GetFirstChild() == nullptr || (filtered && built.report.matches == 0);
    std::FILE* jsonOut = args.json == "-" ? stdout : json.Stream();
    // With a listing file the terminal listing is written beside it, on a second thread: both
    // only read the finished tree, each into its own stream.
    std::optional<TreeSummary> summary;
    std::thread terminal;
    const volume::FindConditionTable* conditions = built.conditions.empty() ? nullptr : &built.conditions;
    const bool listOnTerminal = args.json != "-" && !nothing;
    if (listOnTerminal && jsonOut != nullptr) {
        terminal = std::thread([&] { summary = PrintTree(stdout, root, filtered, conditions); });
    }
    if (jsonOut != nullptr && !nothing) {
        IStorageDev* device = built.source.device.get();
        WriteJsonLines(jsonOut, root, filtered, conditions,
                       [device](const CFileNode& node) { return volume::ContentNameOf(device, node); });
    }
    if (terminal.joinable()) terminal.join();
    if (jsonOut != nullptr) WriteUnreadableJson(jsonOut);
    if (json.IsOpen() && !json.Close()) {
        Error("--json: writing " + args.json + " failed: " + json.Error());
        return kExitFailure;
    }
    if (args.json != "-") {
        if (root->GetFirstChild() == nullptr) {
            std::printf("%s\n", LoadText(kStrNoFilesFound));
        } else if (nothing) {
            std::printf("%s\n", LoadText(kStrNoMatchingFiles));
        } else {
            if (!summary) summary = PrintTree(stdout, root, filtered, conditions);
            PrintSummary(stdout, *summary);
            PrintConditionSummary(stdout, built.conditions);
        }
    }
    // Sectors the source could not give were read as zeros: the listing may miss what they
    // held, and the exit code says so.
    const bool unreadable = PrintUnreadableSummary(args.json == "-" ? stderr : stdout);
    // A whole-device scan stopped by Ctrl-C lists what it found, and says by its exit code that
    // the source was not read to its end.
    const bool written = FinishStandardOutput();
#ifndef __SANITIZE_ADDRESS__
    // The process ends now: freeing a tree of millions of nodes one by one would only delay
    // the exit (the sanitizer build frees it, so leaks stay visible there).
    (void)built.report.tree.release();
#endif
    if (!written) return kExitFailure;
    return unreadable && built.exitCode == kExitOk ? kExitFailure : built.exitCode;
}

}  // namespace cli
