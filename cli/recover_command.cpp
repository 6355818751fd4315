// halyard-cli recover: ticks every found file, checks the destination and saves the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output_files.h"
#include "cli/progress.h"
#include "cli/scan_command.h"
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

}  // namespace

int Recover(const RecoverArgs& args) {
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
    auto* root = static_cast<CFileSystemNode*>(built.report.tree.get());
    if (root->GetFirstChild() == nullptr) {
        // Nothing found where sectors could not be read is a failure to read, not an empty disk.
        std::printf("%s\n", LoadText(kStrNoFilesFound));
        return PrintUnreadableSummary() ? kExitFailure : kExitOk;
    }
    if (built.report.filtered && built.report.matches == 0) {
        std::printf("%s\n", LoadText(kStrNoMatchingFiles));
        return kExitOk;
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
    const volume::RecoverReport report = volume::RecoverTree(request);
    progress.Finish();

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
    if (report.outcome != RecoverOutcome::kDone || !written || unreadable) return kExitFailure;
    return kExitOk;
}

}  // namespace cli
