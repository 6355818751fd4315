// Saving a found tree as a job: tick (everything, unless a filter ticked already), check the
// destination, save on a worker, and report what was saved, what failed and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/file_node.h"
// The saving API of the front ends: the destination checks and sizes, the guard of their own
// output files, the writer's progress interface and the batch progress they draw.
#include "recover/batch_progress.h"
#include "recover/destination.h"
#include "recover/file_writer.h"
#include "recover/output_guard.h"
#include "recover/save_report.h"
#include "storage/storage_dev.h"
#include "volume/find_condition.h"

namespace volume {

struct RecoverRequest {
    IStorageDev* device = nullptr;        // not owned: the source
    std::string sourcePath;               // the source's block device or image file
    CFileSystemNode* root = nullptr;      // not owned: the tree to save
    bool alreadyTicked = false;           // a filter chose the files; else everything is saved
    std::string destination;              // absolute folder path
    bool force = false;                   // allow a destination on the source's disk
    IFileRecoverCallback* progress = nullptr;        // not owned
    recover::IDestinationFacts* facts = nullptr;     // not owned; the running system when none
    EventPump pump = SleepPump;
    // Keep a record of every file tried, with the digests of what was written, for a report.
    bool record = false;
    // The judged files' conditions, for the report (not owned; none: every file "unchecked").
    const FindConditionTable* conditions = nullptr;
};

enum class RecoverOutcome {
    kDone,         // every ticked file saved
    kSomeFailed,   // finished; failures lists why
    kSomeDamaged,  // finished, every file saved, some with unreadable sectors as zeros (damaged lists them)
    kRefused,      // the destination check failed (verdict says why); nothing was written
    kNoFolder,     // the volume folder could not be made in the destination
    kCancelled,
};

struct RecoverReport {
    RecoverOutcome outcome = RecoverOutcome::kDone;
    recover::DestinationVerdict verdict;
    recover::TickedTotals ticked;
    recover::RecoverTally tally;  // counts, bytes, failures with reasons, the interrupted file
    std::string folder;           // where the files went
    // The summary lines ("Saving is completed." only when nothing failed).
    std::vector<std::string> summary;
    // With RecoverRequest::record: one record per file tried, in the order they were written
    // (also when the save was cancelled: what was saved until then).
    std::vector<recover::SavedFileRecord> records;
};

RecoverReport RecoverTree(const RecoverRequest& request);

// Whether a report may be written to path: checked as every output the user names is (never the
// source; not on its disk unless forced; not over an existing file unless forced or replace, when
// the user agreed to replace it already). The reason when it may not; none when it may.
// sources: every device and file the source reads.
std::optional<std::string> CheckReportPath(const std::string& path,
                                           const std::vector<std::string>& sources, bool force,
                                           bool replace = false);

// Writes the report of a save to path: DFXML, or CSV when format says so. Written through a
// temporary file renamed into place; replace allows an existing file to be replaced. False with
// the reason in error.
bool WriteSaveReport(const RecoverReport& report, const recover::ReportHeader& header,
                     const std::string& path, recover::ReportFormat format, bool replace,
                     std::string& error);

}  // namespace volume
