/*
 * Runs single found-file jobs against a source device: a checked save of one file, a size-bounded
 * read of one file into memory, and pruning of empty files before a tree is browsed. SaveFoundFile
 * goes through a fixed order of checks: missing inputs, a target on the source disk unless forced,
 * the destination verdict, and only then the write. Each early exit leaves its reason in the
 * report's outcome. A failed or cancelled write removes whatever path it had already written.
 */
#include "volume/file_jobs.h"

#include <unistd.h>

#include <exception>

#include "ntfs/ntfs_data_hooks.h"
#include "recover/output_guard.h"
#include "support/log.h"

namespace volume {

SaveFileReport SaveFoundFile(const SaveFileRequest& request) {
    SaveFileReport report;
    if (request.device == nullptr || request.node == nullptr || request.target.empty()) {
        report.outcome = SaveFileOutcome::kFailed;
        return report;
    }
    recover::CLinuxDestinationFacts system;
    // A facts object supplied by the caller overrides the running system's facts. The system facts
    // live only for this call.
    recover::IDestinationFacts& facts = request.facts != nullptr ? *request.facts : system;
    if (!request.force && recover::LiesOnSource(request.target, request.sourcePath, facts)) {
        report.outcome = SaveFileOutcome::kOnSource;
        return report;
    }
    const IFileProperties* p = request.node->GetProperties();
    // A zero or negative size counts as 0 bytes for the destination check, so a file of unknown
    // size asks for no space.
    const std::uint64_t size = p != nullptr && p->GetSize() > 0 ? static_cast<std::uint64_t>(p->GetSize()) : 0;
    const bool encrypted = p != nullptr && (p->GetAttributes() & kAttrEncrypted) != 0;
    report.verdict = recover::CheckSingleFileDestination(request.target, size, encrypted, facts);
    if (!report.verdict.Ok()) {
        report.outcome = SaveFileOutcome::kRefused;
        return report;
    }
    // The same data hooks as a batch save: NTFS resident, compressed and sparse data.
    recover::SaveOptions options;
    options.ntfs = &ntfs::DataHooks();
    options.tally = &report.tally;
    options.pump = request.pump;
    const bool saved = recover::SaveSingleFile(request.progress, request.device, request.node, request.target,
                                               options, &report.written);
    if (saved) return report;
    // A file that failed or was cancelled half-way is not left behind as if it were whole.
    if (!report.written.empty()) ::unlink(report.written.c_str());
    // Cancellation is told apart from failure by asking the callback once more. With no callback,
    // a failed save is always reported as kFailed.
    const bool cancelled = request.progress != nullptr && request.progress->CheckCancel() == kRecoverCancelled;
    report.outcome = cancelled ? SaveFileOutcome::kCancelled : SaveFileOutcome::kFailed;
    return report;
}

bool ReadFoundFile(IStorageDev* device, CFileNode* node, std::vector<std::uint8_t>& buffer, std::uint64_t limit) {
    buffer.clear();
    if (device == nullptr || node == nullptr || node->GetProperties() == nullptr) return false;
    // Whatever the node claims when its size was not known, no more than the limit is read.
    const std::int64_t size = node->GetProperties()->GetSize();
    // A negative size is refused as well. With limit 0, only 0-byte files are read.
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) return false;
    CRecoverContext context;
    context.device = device;
    context.ntfs = &ntfs::DataHooks();
    try {
        // An exception from the read is logged and turned into false with an emptied buffer, so
        // the caller never sees a partial read.
        if (recover::ReadFoundFileToMemory(context, node, buffer)) return true;
    } catch (const std::exception& e) {
        LogA3("found file read fail: %s", e.what());
    }
    buffer.clear();
    return false;
}

void PruneForBrowsing(CFileSystemNode* root) {
    if (root == nullptr) return;
    if (CFileNode* first = root->GetFirstChild()) PruneEmptyFiles(first);
    // The totals are recomputed after pruning so the counts shown match the pruned tree.
    root->RecomputeStatistics();
}

}  // namespace volume
