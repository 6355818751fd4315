// Copying a whole device into a raw image file, hashing on the way. Unreadable sectors are
// written as zeros and reported, so one bad area does not cost the rest of a failing disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/read_guard.h"
#include "storage/storage_dev.h"

namespace storage {

struct ImageCopyReport {
    std::uint64_t sectorsWritten = 0;      // read, or written as zeros
    std::uint64_t unreadableSectors = 0;   // written as zeros
    std::vector<SectorRun> unreadableRuns; // the first kMaxListedRuns runs, merged
    bool cancelled = false;
    std::string writeError; // set when a write failed; the copy stopped there
    std::string sha256;     // of everything written, when the copy finished
    [[nodiscard]] bool Complete() const { return !cancelled && writeError.empty(); }
};

inline constexpr std::size_t kMaxListedRuns = 1000;

// Called after each piece with sectors done and total; returning false cancels.
using CopyProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Reads every sector of source in 1 MiB pieces (a failed piece sector by sector) and writes
// them in order to outFd, checking every write.
ImageCopyReport CopyDeviceToFile(IStorageDev& source, int outFd, const CopyProgress& progress);

} // namespace storage
