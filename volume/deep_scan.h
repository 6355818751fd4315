// The deep scan offered after a Deleted Recovery: the whole-device scan of Full Recovery over
// the same source, then, without asking, the found partitions that are the scanned volume
// itself (or, on a disk, the volumes of its table), each within 128 sectors of its size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fullscan/whole_device_scan_job.h"
#include "model/build_callback.h"
#include "model/file_node.h"
#include "storage/partition_table.h"

namespace volume {

inline constexpr std::uint64_t kDeepScanSizeSlack = 128;

// The found partitions (indices into partitions, in the order built) that match: for a
// volume (entries empty), the first of its type starting at sector 0 whose size is within
// 128 sectors of volumeSectors; for a disk, for each entry in list order, every partition of
// its type starting at its first sector whose size is within 128 sectors of its own.
std::vector<std::size_t> ChooseDeepScanPartitions(const std::vector<std::unique_ptr<CSearchedPartitionInfo>>& partitions,
                                                  std::int32_t volumeType, std::uint64_t volumeSectors,
                                                  const PartitionList& entries);

struct DeepScanReport {
    WholeScanReport scan;
    std::vector<std::size_t> chosen;
    // The chosen partitions' trees under one root, else "Raw Files"; when the builds were
    // cancelled, the volumes built before the cancel, else "Raw Files".
    TreePtr tree;
    bool cancelled = false; // the builds of the chosen partitions were cancelled
};

// Scans device whole (progress may be null) and builds the chosen trees; a device whose
// sector 0 holds a file system is a volume, any other a disk whose table lists the entries
// (only entry `partition` when given; none past the list's end).
DeepScanReport RunDeepScan(IStorageDev* device, const ScanOptions& options, IIntelligentSearchCallback* progress,
                           IDIRBuildCallback* treeProgress, std::optional<std::size_t> partition = std::nullopt);

}  // namespace volume
