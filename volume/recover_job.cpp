/*
 * Drives a batch save of a tree's ticked files. RecoverTree counts the ticked files, checks the
 * destination, optionally records each saved file, saves each volume, and then builds the summary
 * lines and the outcome, in that order. It stops early with kNoFolder or kRefused, and otherwise
 * carries the save tally into the summary and outcome. CheckReportPath lets a caller validate a
 * report path before the save, and WriteSaveReport writes the recorded entries as CSV or DFXML
 * through WriteFileAtomically.
 */
#include "volume/recover_job.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "ntfs/ntfs_data_hooks.h"
#include "support/string_table.h"

namespace volume {

namespace {

// The volumes of a tree whose root only joins found volumes: none for any other tree.
std::vector<CFileNode*> JoinedVolumes(CFileSystemNode* root) {
    std::vector<CFileNode*> volumes;
    // Any other volume kind, or any child that is not a volume node, returns an empty list, and
    // the caller then treats the root as one volume.
    if (root->GetVolumeKind() != 2) return volumes;
    for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        if (!c->IsFileSystemNode()) return {};
        volumes.push_back(c);
    }
    return volumes;
}

}  // namespace

RecoverReport RecoverTree(const RecoverRequest& request) {
    RecoverReport report;
    CFileSystemNode* root = request.root;
    if (root == nullptr || request.device == nullptr) {
        report.outcome = RecoverOutcome::kNoFolder;
        return report;
    }
    // Unless the caller has already ticked files, the totals are recomputed and the root is set to
    // kChecked before counting.
    if (!request.alreadyTicked) {
        root->RecomputeStatistics();
        root->SetCheck(root, false, kChecked);
    }
    report.ticked = recover::CountTicked(root);

    recover::DestinationRequest check;
    check.destination = request.destination;
    check.source = request.sourcePath;
    check.force = request.force;
    // The check receives the ticked totals, the largest file and the encrypted count, so it can
    // judge the save before any byte is written.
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
    // options holds a pointer to this recorder, so it must stay alive through every SaveVolumeTree
    // call below.
    std::optional<recover::CSaveRecorder> recorder;
    if (request.record) {
        recorder.emplace(request.destination);
        if (request.conditions != nullptr) {
            // The lambda captures the table pointer by value. A node absent from the table records
            // an empty condition.
            recorder->conditionOf = [table = request.conditions](const CFileNode& node) {
                const auto it = table->find(&node);
                return it != table->end() ? std::string(ConditionText(it->second.condition)) : std::string();
            };
        }
        options.recorder = &*recorder;
    }
    std::int32_t result = recover::kWriteDone;
    // With no progress callback, the save proceeds. A callback that cancels at BeginRecover skips
    // every volume and ends as kCancelled.
    bool saved = request.progress == nullptr ||
                 request.progress->BeginRecover(report.ticked.files, report.ticked.bytes) != kRecoverCancelled;
    if (saved) {
        // A joined tree of found volumes saves each volume's folder directly under the
        // destination ("1 FAT16", "2 NTFS", ...); any other tree is one volume.
        std::vector<CFileNode*> volumes = JoinedVolumes(root);
        if (volumes.empty()) volumes.push_back(root);
        saved = false;
        std::vector<std::string> folders;
        for (CFileNode* v : volumes) {
            // When there are several volumes, one with nothing ticked is skipped. A lone volume is
            // always attempted.
            if (volumes.size() > 1 && recover::CountTicked(v).files == 0) continue;
            std::string folder;
            if (recover::SaveVolumeTree(request.progress, request.device, v, request.destination, folder, result,
                                        options)) {
                saved = true;
                folders.push_back(folder);
            }
            // Only a cancel stops the remaining volumes; any other result goes on to the next
            // volume.
            if (result == recover::kWriteCancelled) break;
        }
        // A single saved folder is reported as itself; zero or several saved folders report the
        // destination.
        report.folder = folders.size() == 1 ? folders.front() : request.destination;
    } else {
        result = recover::kWriteCancelled;
    }
    const bool cancelled = result == recover::kWriteCancelled;
    if (recorder) report.records = recorder->TakeRecords();
    // When nothing was saved and nothing was cancelled, the outcome is kNoFolder, though records
    // taken so far stay in the report.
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
        // A failure count replaces the first summary line. An unreadable-sector count then goes
        // second when a failure line is present, or first otherwise. For example, 2 failed files
        // and 1 damaged file give the failure line first, the unreadable line second, and the rest
        // unchanged.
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
    // The outcome's precedence is cancelled, then failures, then damaged files, then done.
    report.outcome = cancelled                               ? RecoverOutcome::kCancelled
                     : report.tally.filesFailed > 0         ? RecoverOutcome::kSomeFailed
                     : report.tally.filesWithUnreadable > 0 ? RecoverOutcome::kSomeDamaged
                                                             : RecoverOutcome::kDone;
    return report;
}

std::optional<std::string> CheckReportPath(const std::string& path,
                                           const std::vector<std::string>& sources, bool force,
                                           bool replace) {
    recover::OutputFileRequest request;
    request.path = path;
    if (!sources.empty()) {
        request.source = sources.front();
        // The first source is the main one and the rest go into moreSources. An empty list sets
        // neither.
        request.moreSources.assign(sources.begin() + 1, sources.end());
    }
    request.force = force;
    // An existing file is then acceptable: the report replaces it whole (it is never appended to).
    request.append = replace;
    recover::CLinuxDestinationFacts facts;
    if (auto refused = recover::CheckOutputFile(request, facts)) return refused;
    struct stat st {};
    // Beyond CheckOutputFile, an existing path that is not a regular file is refused with a
    // message. A path that does not exist passes.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return path + " is not a regular file";
    return std::nullopt;
}

bool WriteSaveReport(const RecoverReport& report, const recover::ReportHeader& header,
                     const std::string& path, recover::ReportFormat format, bool replace,
                     std::string& error) {
    // Any format other than kCsv is written as DFXML.
    const std::string text = format == recover::ReportFormat::kCsv
                                 ? recover::CsvText(header, report.records)
                                 : recover::DfxmlText(header, report.records);
    return recover::WriteFileAtomically(path, text, replace, error);
}

}  // namespace volume
