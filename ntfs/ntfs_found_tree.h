// The tree of an NTFS volume found by a whole-disk scan, rebuilt from the file records the scan
// saw inside it: records within a located $MFT join that MFT's tree (their numbers from their
// place in it), the others are listed under the lost files; duplicates (a record seen twice,
// through two MFTs) are removed by sorting; the carved finds in clusters no file uses follow
// under "Raw Files".
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/run_on_worker.h"
#include "ntfs/ntfs_tree.h"

class CFileSystemNode;
class CRawResultSet;
class IDIRBuildCallback;
class IStorageDev;

namespace ntfs {

// What the scan knows of the volume.
struct FoundPartition {
    std::uint64_t firstSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint64_t sectorCount = 0;
    std::uint64_t mftRecordSector = kUnknownSector;
    bool joinMft = true;         // records join the tree of the MFT whose runs hold them
    bool onlyInsideMft = false;  // records outside every located MFT are left out
    std::int32_t index = 0;      // the root is "%d NTFS" with index + 1
};

// Runs of sectors (first, count) cut to the partition and into windows of at most 128 sectors.
inline constexpr std::uint64_t kWindowSectors = 128;
using SectorWindow = std::pair<std::uint64_t, std::uint64_t>;
[[nodiscard]] std::vector<SectorWindow> RecordWindows(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& recordRuns,
                                                      std::uint64_t firstSector, std::uint64_t sectorCount);

// The MFT locations that fit the partition: the $MFT record lies at its own first cluster and
// its last mapped cluster ends inside the partition.
[[nodiscard]] std::vector<MftLocation> FittingMfts(const std::vector<MftLocation>& mfts, const FoundPartition& p);

// Sorts entries by (record number, name, parent, folders first, extents) and keeps the last of
// each run of equal entries; entries of size 0 compare equal whatever their extents.
void RemoveDuplicateEntries(std::vector<std::unique_ptr<CCommonFileRecordInfo>>& entries);

// Where the carved finds for "Raw Files" come from: the scan's result set (may be null), the
// carved types shown and whether carving ran.
struct FoundRawFinds {
    CRawResultSet* results = nullptr;  // not owned
    std::vector<std::int32_t> types;
    bool carving = false;
};

// Builds the tree on a worker thread; the caller owns the result. None when nothing was found
// or the user cancelled.
[[nodiscard]] CFileSystemNode* BuildFoundPartitionTree(const FoundPartition& partition,
                                                       const std::vector<MftLocation>& mfts,
                                                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& recordRuns,
                                                       IStorageDev* device, const FoundRawFinds& raw,
                                                       IDIRBuildCallback* progress, const EventPump& pump = SleepPump);

}  // namespace ntfs
