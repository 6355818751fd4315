// halyard-cli recover: ticks every found file, checks the destination and saves the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output_files.h"
#include "cli/progress.h"
#include "cli/scan_command.h"
#include "cli/source.h"
#include "cli/tree_output.h"
#include "cli/unreadable_report.h"
#include "cli/verdicts.h"
#include "model/build_callback.h"
#include "volume/content_name.h"
#include "volume/drive_list.h"
#include "volume/recover_job.h"
#include "support/string_table.h"
#include "support/utf16.h"

namespace cli {

namespace {

// Progress of a save: files, bytes, speed and remaining time, redrawn at most twice a second
// on a terminal; Ctrl-C cancels. Remembers the files that began and never finished.
class SaveProgress : public IFileRecoverCallback {
public:
    SaveProgress() : terminal(::isatty(STDERR_FILENO) == 1) {}

    std::int32_t BeginRecover(std::int32_t fileCount, std::uint64_t bytes) override {
        totalFiles = fileCount;
        totalBytes = bytes;
        startMs = TickCountMs();
        return Answer();
    }
    std::int32_t FileDone(std::int32_t count) override {
        filesDone += count;
        return Refresh();
    }
    std::int32_t BytesDone(std::uint64_t bytes) override {
        written += bytes;
        return Refresh();
    }
    std::int32_t BytesUndone(std::uint32_t bytes) override {
        written = bytes > written ? 0 : written - bytes;
        return Answer();
    }
    std::int32_t BeginFile(const char16_t* /*name*/) override { return Refresh(); }
    std::int32_t CheckCancel() override { return Answer(); }

    void Finish() {
        if (drawn) std::fprintf(stderr, "\r\033[K");
        drawn = false;
    }

private:
    std::int32_t Answer() const { return InterruptFlag().load() ? kRecoverCancelled : 0; }

    std::int32_t Refresh() {
        const std::uint64_t now = TickCountMs();
        if (terminal && now - lastDrawMs >= 500) {
            lastDrawMs = now;
            const double seconds = static_cast<double>(now - startMs) / 1000.0;
            const double speed = seconds > 0 ? static_cast<double>(written) / seconds : 0.0;
            const std::string remaining = recover::BatchRemainingText(now - startMs, written, totalBytes);
            std::fprintf(stderr, "\r\033[K%d/%d files  %s/%s  %s/s  remaining %s", filesDone, totalFiles,
                         recover::FormatSize(written).c_str(), recover::FormatSize(totalBytes).c_str(),
                         recover::FormatSize(static_cast<std::uint64_t>(speed)).c_str(), remaining.c_str());
            drawn = true;
        }
        return Answer();
    }

    bool terminal;
    bool drawn = false;
    std::int32_t totalFiles = 0;
    std::int32_t filesDone = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t written = 0;
    std::uint64_t startMs = 0;
    std::uint64_t lastDrawMs = 0;
};

}  // namespace

namespace {

// The Part's "Invalid path!" with the reason a user can act on.
std::string InvalidPathReason(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path + " does not exist (create the folder first)";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (path.find("/.") != std::string::npos) return "a folder name in " + path + " begins with a dot";
    return path;
}

// Prints the files saved with unreadable sectors: the first 20 and how many more.
void PrintDamaged(const recover::RecoverTally& tally) {
    if (tally.filesWithUnreadable <= 0) return;
    std::printf("%d files were saved with %" PRIu64 " sectors the source could not give (zeros in their place):\n",
                tally.filesWithUnreadable, tally.unreadableSectors);
    constexpr std::size_t kShown = 20;
    for (std::size_t i = 0; i < tally.damaged.size() && i < kShown; ++i) {
        std::printf("  %s: %s\n", EscapeControls(tally.damaged[i].name).c_str(), tally.damaged[i].reason.c_str());
    }
    if (static_cast<std::size_t>(tally.filesWithUnreadable) > kShown) {
        std::printf("  ... and %zu more\n", static_cast<std::size_t>(tally.filesWithUnreadable) - kShown);
    }
}

// Prints the failed files with their reasons: the first 20 and how many more.
void PrintFailures(const recover::RecoverTally& tally) {
    if (tally.filesFailed <= 0) return;
    std::printf("%d files could not be saved:\n", tally.filesFailed);
    constexpr std::size_t kShown = 20;
    for (std::size_t i = 0; i < tally.failures.size() && i < kShown; ++i) {
        std::printf("  %s: %s (%s)\n", EscapeControls(tally.failures[i].name).c_str(), LoadText(kStrFailedToRecover),
                    tally.failures[i].reason.c_str());
    }
    if (static_cast<std::size_t>(tally.filesFailed) > kShown) {
        std::printf("  ... and %zu more (the log names them all)\n",
                    static_cast<std::size_t>(tally.filesFailed) - kShown);
    }
}

// The reports the command was asked for: each path with its format.
struct ReportTarget {
    const char* option;
    std::string path;
    recover::ReportFormat format;
};

std::vector<ReportTarget> ReportTargets(const RecoverArgs& args) {
    std::vector<ReportTarget> targets;
    if (!args.report.empty())
        targets.push_back({"--report", args.report, recover::ReportFormat::kDfxml});
    if (!args.reportCsv.empty())
        targets.push_back({"--report-csv", args.reportCsv, recover::ReportFormat::kCsv});
    return targets;
}

// Refuses report paths before any work: on the source, an existing file (unless forced), a
// missing folder, or both options naming one file. The message, or none.
std::optional<std::string> RefusedReport(const RecoverArgs& args) {
    const std::vector<ReportTarget> targets = ReportTargets(args);
    if (targets.size() == 2) {
        std::error_code ec;
        const auto a = std::filesystem::weakly_canonical(targets[0].path, ec);
        const auto b = std::filesystem::weakly_canonical(targets[1].path, ec);
        if (a == b) return std::string("--report and --report-csv name the same file");
    }
    const std::vector<std::string> sources =
        SourceFilesOf(args.scan.source, args.scan.disks, args.scan.imagesOnly);
    for (const ReportTarget& t : targets) {
        if (auto refused = volume::CheckReportPath(t.path, sources, args.scan.force)) {
            return std::string(t.option) + ": " + *refused;
        }
    }
    return std::nullopt;
}

// Writes the asked-for reports; false after a message when one could not be written.
bool WriteReports(const RecoverArgs& args, const volume::RecoverReport& report,
                  const recover::ReportHeader& header) {
    bool ok = true;
    for (const ReportTarget& t : ReportTargets(args)) {
        std::string error;
        if (!volume::WriteSaveReport(report, header, t.path, t.format, args.scan.force, error)) {
            std::fprintf(stderr, "halyard-cli: %s: %s\n", t.option, error.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int Recover(const RecoverArgs& args) {
    // Report paths are checked before anything is read or written.
    if (const auto refused = RefusedReport(args)) {
        std::fprintf(stderr, "halyard-cli: %s\n", refused->c_str());
        return kExitUsage;
    }
    recover::ReportHeader header;
    header.version = HALYARD_VERSION;
    header.commandLine = args.commandLine;
    header.startTime = static_cast<std::int64_t>(std::time(nullptr));
    const bool reporting = !ReportTargets(args).empty();
    // A command line takes relative paths: DIR is made absolute against the working folder
    // before the destination checks, which work on absolute paths.
    std::string destination = args.out;
    if (!destination.empty()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(destination, ec).lexically_normal();
        destination = absolute.string();
        while (destination.size() > 1 && destination.back() == '/') destination.pop_back();
    }
    BuiltTree built = OpenAndBuild(args.scan);
    if (!built.report.tree) return built.exitCode;
    {
        // A file named relative to the working folder is given whole: the report outlives the
        // folder.
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(built.source.path, ec);
        header.imageFilename = ec ? built.source.path : absolute.lexically_normal().string();
    }
    header.imageSize = built.source.device->GetSectorCount() * kSectorSize;
    auto* root = static_cast<CFileSystemNode*>(built.report.tree.get());
    // Nothing to save still leaves reports (without files) for a script to find.
    if (root->GetFirstChild() == nullptr) {
        // Nothing found where sectors could not be read is a failure to read, not an empty disk.
        std::printf("%s\n", LoadText(kStrNoFilesFound));
        const bool reported = !reporting || WriteReports(args, volume::RecoverReport{}, header);
        return PrintUnreadableSummary() || !reported ? kExitFailure : kExitOk;
    }
    if (built.report.filtered && built.report.matches == 0) {
        std::printf("%s\n", LoadText(kStrNoMatchingFiles));
        return !reporting || WriteReports(args, volume::RecoverReport{}, header) ? kExitOk
                                                                                 : kExitFailure;
    }

    // A source from the disk or drive list: the destination's file system is looked up in the
    // mount table and compared with the source's disk and sectors.
    if (built.source.inventory && !args.scan.force) {
        const Inventory& inventory = *built.source.inventory;
        const bool shares = volume::ShareSourceDisk(built.source.drive, destination,
                                                    built.source.drive != nullptr ? -1 : built.source.diskIndex,
                                                    inventory.drives, inventory.mounts);
        if (shares) {
            std::fprintf(stderr, "halyard-cli: The destination path you have selected is on the source partition/disk. "
                                 "We strongly suggest you use another drive.\n");
            std::fprintf(stderr, "halyard-cli: use --force to save there all the same\n");
            return kExitUsage;
        }
    }

    InstallInterruptHandler();
    SaveProgress progress;
    volume::RecoverRequest request;
    if (args.nameFromContent) (void)volume::NameCarvedFilesFromContent(built.source.device.get(), root);
    request.device = built.source.device.get();
    request.sourcePath = built.source.path;
    request.root = root;
    request.alreadyTicked = built.report.filtered;
    request.destination = destination;
    request.force = args.scan.force;
    request.progress = &progress;
    request.record = reporting;
    if (!built.conditions.empty()) request.conditions = &built.conditions;
    const volume::RecoverReport report = volume::RecoverTree(request);
    progress.Finish();
    // What was saved, also after Ctrl-C (and none when the volume folder could not be made); no
    // report when the destination was refused, as nothing else is written then.
    const bool reported = !reporting || report.outcome == volume::RecoverOutcome::kRefused ||
                          WriteReports(args, report, header);

    using volume::RecoverOutcome;
    if (report.outcome == RecoverOutcome::kRefused) {
        const recover::DestinationVerdict& verdict = report.verdict;
        const bool pathCode = verdict.code == recover::DestinationCode::kInvalidPath ||
                              verdict.code == recover::DestinationCode::kNotAbsolute;
        std::fprintf(stderr, "halyard-cli: %s%s\n", verdict.text.c_str(),
                     pathCode ? (" " + InvalidPathReason(destination)).c_str() : "");
        if (verdict.code == recover::DestinationCode::kOnSourceDisk) {
            std::fprintf(stderr, "halyard-cli: use --force to save there all the same\n");
        }
        if (verdict.code == recover::DestinationCode::kEncryptedNeedsNtfs) {
            std::fprintf(stderr, "halyard-cli: or leave the %d encrypted files out with --no-encrypted\n",
                         report.ticked.encryptedFiles);
        }
        return kExitUsage;
    }
    if (report.outcome == RecoverOutcome::kNoFolder) {
        std::fprintf(stderr, "halyard-cli: cannot create the volume folder in %s\n", destination.c_str());
        return kExitFailure;
    }
    for (const std::string& line : report.summary) std::printf("%s\n", line.c_str());
    if (report.tally.encryptedAsEfs > 0) {
        std::printf("%d encrypted files were saved as their raw backup stream (NAME.EFS).\n",
                    report.tally.encryptedAsEfs);
    }
    if (!report.tally.interrupted.empty()) {
        std::printf("Interrupted while saving %s; its partial copy was removed.\n",
                    EscapeControls(report.tally.interrupted).c_str());
    }
    PrintFailures(report.tally);
    PrintDamaged(report.tally);
    PrintSavedConditions(stdout, root, built.conditions);
    const bool unreadable = PrintUnreadableSummary();
    const bool written = FinishStandardOutput();
    if (report.outcome != RecoverOutcome::kDone || !written || unreadable || !reported)
        return kExitFailure;
    return kExitOk;
}

}  // namespace cli
