// Copying a whole device into a raw image file, keeping a map of what was read (image_map.h),
// so that one bad area does not cost the rest of a failing disk and a stopped copy resumes.
//
// The copy goes in passes over the map:
// - pass 1 reads the non-tried areas in pieces of 64 KiB, one attempt each; a piece that fails
//   becomes non-trimmed and the pass skips ahead, further while reads keep failing (the skipped
//   area stays non-tried), so that the good parts of the disk come first;
// - pass 2 goes back over what pass 1 skipped with the same reads, without skipping;
// - trimming reads each non-trimmed block sector by sector from both edges until one fails,
//   leaving the middle non-scraped;
// - scraping reads each non-scraped sector once: finished, or bad.
// Each piece is written at its own offset, so the file has the source's layout at every
// moment; bad sectors are written as zeros and reported (ReportUnreadable). The hash is of the
// file read back: a second thread reads the image from its start as far as the copy has
// finished it (from the page cache while it is fresh), and the rest once the copy is done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/image_map.h"
#include "storage/read_guard.h"
#include "storage/storage_dev.h"

namespace storage {

inline constexpr std::size_t kMaxListedRuns = 1000;

struct ImageCopyOptions {
    std::string mapPath;               // where the map is kept; empty: in memory only
    std::string deviceName = "source"; // names the bad sectors of a source without a guard
    std::uint64_t pieceSectors = 128;  // pass 1 and 2 read 64 KiB at a time
    std::uint64_t mapSeconds = 5;      // the map is written at least this often
};

struct ImageCopyReport {
    std::uint64_t sectors = 0;             // of the source
    std::uint64_t rescuedSectors = 0;      // finished in the map
    std::uint64_t unreadableSectors = 0;   // bad in the map, zeros in the image
    std::vector<SectorRun> unreadableRuns; // the first kMaxListedRuns of them
    std::uint64_t sectorsRead = 0;         // asked of the source by this run
    bool finished = false;                 // nothing left to try
    bool cancelled = false;
    std::string writeError; // a write to the image failed; the copy stopped there
    std::string mapError;   // the map could not be written; the copy stopped there
    std::string sha256;     // of the image file read back, when finished
    [[nodiscard]] bool Complete() const {
        return finished && writeError.empty() && mapError.empty();
    }
};

// Called after each read with the map as it stands; returning false stops the copy (the map
// is written first, so that the same copy resumes).
using CopyProgress = std::function<bool(const CImageMap& map)>;

// Copies every sector of source that map does not hold as finished or bad into outFd (opened
// for reading and writing: the image is read back for its hash), at the sector's own offset,
// growing a shorter regular file to the source's size first. map covers the source (a new
// CImageMap(source.GetSectorCount()) for a fresh copy) and is updated as the copy goes;
// with options.mapPath it is also written there every few seconds, at each change of
// phase and at the end, after the image's data has been flushed.
ImageCopyReport CopyDeviceToFile(IStorageDev& source, int outFd, CImageMap& map,
                                 const CopyProgress& progress,
                                 const ImageCopyOptions& options = {});

} // namespace storage
