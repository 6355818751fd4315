// The found-file jobs of a browser: one file saved on its own, one file read into memory for
// its preview, and the files of 0 bytes left out of a tree before it is shown. Both front
// ends call these, so that a file reads the same way in a preview, a one-file save and a
// batch save (NTFS resident, compressed and sparse data included).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/file_node.h"
#include "model/run_on_worker.h"
#include "recover/destination.h"
#include "recover/file_writer.h"
#include "storage/storage_dev.h"

namespace volume {

struct SaveFileRequest {
    IStorageDev* device = nullptr;  // not owned: the source
    std::string sourcePath;         // the source's block device or image file
    CFileNode* node = nullptr;      // not owned: the file to save
    std::string target;             // the file to write (absolute); numbered when it exists
    bool force = false;             // the user agreed to a target on the source's disk
    IFileRecoverCallback* progress = nullptr;     // not owned; may be null
    recover::IDestinationFacts* facts = nullptr;  // not owned; the running system when none
    EventPump pump = SleepPump;
};

enum class SaveFileOutcome {
    kSaved,
    kOnSource,  // the target lies on the source's disk: ask the user, then again with force
    kRefused,   // the destination check failed (verdict says why); nothing was written
    kFailed,    // the file could not be read or written; nothing partial is left behind
    kCancelled,
};

struct SaveFileReport {
    SaveFileOutcome outcome = SaveFileOutcome::kSaved;
    recover::DestinationVerdict verdict;
    std::string written;  // the path written (numbered when the target existed)
    recover::RecoverTally tally;
};

// Checks the target and saves the file on a worker while pump runs.
SaveFileReport SaveFoundFile(const SaveFileRequest& request);

// Reads a found file into buffer, as saving would write it; false (buffer empty) when it
// cannot be read or is larger than limit bytes.
bool ReadFoundFile(IStorageDev* device, CFileNode* node, std::vector<std::uint8_t>& buffer, std::uint64_t limit);

// Before a tree built from file-system structures is shown: the files of 0 bytes below root's
// children are removed and the totals recomputed. Carved trees hold none.
void PruneForBrowsing(CFileSystemNode* root);

}  // namespace volume
