#include "volume/recover_job.h"

#include <cstdio>

#include "ntfs/ntfs_data_hooks.h"
#include "support/string_table.h"

namespace volume {

RecoverReport RecoverTree(const RecoverRequest& request) {
    RecoverReport report;
    CFileSystemNode* root = request.root;
    if (root == nullptr || request.device == nullptr) {
        report.outcome = RecoverOutcome::kNoFolder;
        return report;
    }
    if (!request.alreadyTicked) {
        root->RecomputeStatistics();
        root->SetCheck(root, false, kChecked);
    }
    report.ticked = recover::CountTicked(root);

    recover::DestinationRequest check;
    check.destination = request.destination;
    check.source = request.sourcePath;
    check.force = request.force;
    check.tickedBytes = report.ticked.bytes;
    check.largestTickedFile = report.ticked.largestFile;
    check.tickedEncryptedFiles = report.ticked.encryptedFiles;
    recover::CLinuxDestinationFacts system;
    report.verdict = recover::CheckDestination(check, request.facts != nullptr ? *request.facts : system);
    if (!report.verdict.Ok()) {
        report.outcome = RecoverOutcome::kRefused;
        return report;
    }

    recover::SaveOptions options;
    options.ntfs = &ntfs::DataHooks();
    options.tally = &report.tally;
    options.pump = request.pump;
    std::int32_t result = recover::kWriteDone;
    bool saved = request.progress == nullptr ||
                 request.progress->BeginRecover(report.ticked.files, report.ticked.bytes) != kRecoverCancelled;
    if (saved) {
        saved = recover::SaveVolumeTree(request.progress, request.device, root, request.destination, report.folder,
                                        result, options);
    } else {
        result = recover::kWriteCancelled;
    }
    const bool cancelled = result == recover::kWriteCancelled;
    if (!saved && !cancelled) {
        report.outcome = RecoverOutcome::kNoFolder;
        return report;
    }
    if (report.folder.empty()) report.folder = request.destination;
    report.summary = recover::SaveSummaryLines(cancelled, report.tally.filesWritten, report.tally.bytesWritten,
                                               report.folder);
    if (!cancelled && !report.summary.empty()) {
        // "Saving is completed." only when it is: a failed file, or a file with sectors the
        // source could not give, each has its own line.
        char text[256];
        if (report.tally.filesFailed > 0) {
            std::snprintf(text, sizeof text, LoadText(kStrSavedWithFailures), report.tally.filesFailed);
            report.summary.front() = text;
        }
        if (report.tally.filesWithUnreadable > 0) {
            std::snprintf(text, sizeof text, LoadText(kStrSavedWithUnreadable), report.tally.filesWithUnreadable);
            if (report.tally.filesFailed > 0) {
                report.summary.insert(report.summary.begin() + 1, text);
            } else {
                report.summary.front() = text;
            }
        }
    }
    report.outcome = cancelled                               ? RecoverOutcome::kCancelled
                     : report.tally.filesFailed > 0         ? RecoverOutcome::kSomeFailed
                     : report.tally.filesWithUnreadable > 0 ? RecoverOutcome::kSomeDamaged
                                                             : RecoverOutcome::kDone;
    return report;
}

}  // namespace volume
