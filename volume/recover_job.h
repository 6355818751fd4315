// Saving a found tree as a job: tick (everything, unless a filter ticked already), check the
// destination, save on a worker, and report what was saved, what failed and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/file_node.h"
// The saving API of the front ends: the destination checks and sizes, the guard of their own
// output files, the writer's progress interface and the batch progress they draw.
#include "recover/batch_progress.h"
#include "recover/destination.h"
#include "recover/file_writer.h"
#include "recover/output_guard.h"
#include "storage/storage_dev.h"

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
};

RecoverReport RecoverTree(const RecoverRequest& request);

}  // namespace volume
