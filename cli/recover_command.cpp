// halyard-cli recover: ticks every found file, checks the destination and saves the tree.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/scan_command.h"
#include "model/build_callback.h"
#include "recover/batch_progress.h"
#include "recover/destination.h"
#include "recover/file_writer.h"
#include "recover/ntfs_hooks.h"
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
        current.clear();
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
    std::int32_t BeginFile(const char16_t* name) override {
        if (!current.empty()) failed.push_back(current);
        current = name != nullptr ? support::Utf16ToUtf8(name) : std::string("?");
        return Refresh();
    }
    std::int32_t CheckCancel() override { return Answer(); }

    // The files that began but did not finish.
    std::vector<std::string> Failed() {
        if (!current.empty()) failed.push_back(current);
        current.clear();
        return failed;
    }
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
    std::string current;
    std::vector<std::string> failed;
};

}  // namespace

int Recover(const RecoverArgs& args) {
    BuiltTree built = OpenAndBuild(args.scan);
    if (!built.tree) return built.exitCode;
    auto* root = static_cast<CFileSystemNode*>(built.tree.get());
    if (root->GetFirstChild() == nullptr) {
        std::printf("%s\n", LoadText(kStrNoFilesFound));
        return kExitOk;
    }
    if (built.filtered && built.matches == 0) {
        std::printf("%s\n", LoadText(kStrNoMatchingFiles));
        return kExitOk;
    }
    if (!built.filtered) {
        root->RecomputeStatistics();
        root->SetCheck(root, false, kChecked);
    }

    const recover::TickedTotals ticked = recover::CountTicked(root);
    recover::DestinationRequest request;
    request.destination = args.out;
    request.source = built.source.path;
    request.force = args.force;
    request.tickedBytes = ticked.bytes;
    request.largestTickedFile = ticked.largestFile;
    request.tickedEncryptedFiles = ticked.encryptedFiles;
    recover::CLinuxDestinationFacts facts;
    const recover::DestinationVerdict verdict = recover::CheckDestination(request, facts);
    if (!verdict.Ok()) {
        std::fprintf(stderr, "halyard-cli: %s\n", verdict.text.c_str());
        if (verdict.code == recover::DestinationCode::kOnSourceDisk) {
            std::fprintf(stderr, "halyard-cli: use --force to save there all the same\n");
        }
        if (verdict.code == recover::DestinationCode::kEncryptedNeedsNtfs) {
            std::fprintf(stderr, "halyard-cli: or leave the %d encrypted files out with --no-encrypted\n",
                         ticked.encryptedFiles);
        }
        return kExitUsage;
    }

    InstallInterruptHandler();
    SaveProgress progress;
    recover::RecoverTally tally;
    recover::SaveOptions options;
    options.ntfs = &recover::NtfsEngineDataReader();
    options.tally = &tally;
    std::string folder;
    std::int32_t result = recover::kWriteDone;
    bool saved = progress.BeginRecover(ticked.files, ticked.bytes) != kRecoverCancelled;
    if (saved) {
        saved = recover::SaveVolumeTree(&progress, built.source.device.get(), root, args.out, folder,
                                        result, options);
    } else {
        result = recover::kWriteCancelled;
    }
    progress.Finish();
    if (!saved && result != recover::kWriteCancelled) {
        std::fprintf(stderr, "halyard-cli: cannot create the volume folder in %s\n", args.out.c_str());
        return kExitFailure;
    }
    const bool cancelled = result == recover::kWriteCancelled;
    if (folder.empty()) folder = args.out;
    for (const std::string& line : recover::SaveSummaryLines(cancelled, tally.filesWritten, tally.bytesWritten, folder)) {
        std::printf("%s\n", line.c_str());
    }
    if (tally.encryptedAsEfs > 0) {
        std::printf("%d encrypted files were saved as their raw backup stream (NAME.EFS).\n", tally.encryptedAsEfs);
    }
    const std::vector<std::string> failed = progress.Failed();
    if (tally.filesFailed > 0) {
        std::printf("%d files could not be saved:\n", tally.filesFailed);
        for (const std::string& name : failed) std::printf("  %s\n", name.c_str());
    }
    if (cancelled) return kExitFailure;
    return tally.filesFailed > 0 ? kExitFailure : kExitOk;
}

}  // namespace cli
