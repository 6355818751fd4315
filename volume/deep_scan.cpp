/*
 * Runs the deep scan. It first decides whether the device is one volume (a file system at sector
 * 0) or a disk whose table lists entries, then scans the whole device. From the found partitions
 * it picks those matching that volume or those entries and builds their trees under one root. When
 * nothing matches, or the builds stop before any tree exists, the report falls back to the carved
 * files: the scan's own tree when it has one, otherwise a raw tree built from the scan results.
 * ChooseDeepScanPartitions only compares type, start and size, and reads nothing from the device.
 */
#include "volume/deep_scan.h"

#include "raw/raw_tree_builder.h"
#include "volume/fs_probe.h"
#include "volume/volume_list.h"

namespace volume {

namespace {

// Takes the absolute difference without unsigned wraparound: Near(1000, 900) gives 100 ≤ 128,
// true; Near(900, 1100) gives 200, false.
bool Near(std::uint64_t a, std::uint64_t b) {
    return (a > b ? a - b : b - a) <= kDeepScanSizeSlack;
}

}  // namespace

std::vector<std::size_t> ChooseDeepScanPartitions(const std::vector<std::unique_ptr<CSearchedPartitionInfo>>& partitions,
                                                  std::int32_t volumeType, std::uint64_t volumeSectors,
                                                  const PartitionList& entries) {
    std::vector<std::size_t> chosen;
    if (entries.empty()) {
        for (std::size_t i = 0; i < partitions.size(); ++i) {
            const CSearchedPartitionInfo& p = *partitions[i];
            if (p.fsType == volumeType && p.startSector == 0 && Near(p.sectorCount, volumeSectors)) {
                chosen.push_back(i);
                // A volume keeps only its first match, so a second find of the same volume is not
                // built again.
                break;
            }
        }
        return chosen;
    }
    // Indices come out grouped by entry in table order, and in partition order within each entry.
    for (const PartitionEntry& e : entries) {
        for (std::size_t i = 0; i < partitions.size(); ++i) {
            const CSearchedPartitionInfo& p = *partitions[i];
            if (p.fsType == e.fsType && p.startSector == e.firstSector && Near(p.sectorCount, e.sectorCount)) {
                chosen.push_back(i);
            }
        }
    }
    return chosen;
}

DeepScanReport RunDeepScan(IStorageDev* device, const ScanOptions& options, IIntelligentSearchCallback* progress,
                           IDIRBuildCallback* treeProgress, std::optional<std::size_t> partition) {
    DeepScanReport out;
    if (device == nullptr) return out;
    FsProbeResult probe;
    // A requested partition index means the device is treated as a disk, so sector 0 is not
    // probed.
    const bool isVolume = !partition && ProbeFileSystem(device, 0, probe);
    PartitionList entries;
    if (!isVolume) ListVolumes(device, entries);
    if (partition) {
        PartitionList one;
        // An index past the list's end leaves entries empty, and the report returns before any
        // scan runs.
        if (*partition < entries.size()) one.push_back(std::move(entries[*partition]));
        entries = std::move(one);
        if (entries.empty()) return out;
    }
    out.scan = RunWholeScanJob(device, options, progress);
    // A scan that did not start returns with chosen and tree still empty.
    if (!out.scan.started) return out;
    out.chosen = ChooseDeepScanPartitions(out.scan.partitions, probe.fsType, device->GetSectorCount(), entries);
    if (!out.chosen.empty()) {
        FoundTrees trees = BuildFoundPartitionTrees(out.scan, device, out.chosen, treeProgress);
        out.cancelled = trees.cancelled;
        out.tree = std::move(trees.tree);
        if (out.tree) return out;
        // Stopped before any volume was built: the carved files, listed without asking the
        // stopped progress again.
        treeProgress = nullptr;
    }
    // Nothing matched: the carved files.
    if (out.scan.tree) {
        out.tree = std::move(out.scan.tree);
    } else {
        RawTreeBuilder builder(options.rawTypeList, options.rawScan != 0);
        SetIterator it(*out.scan.results);
        CFileSystemNode* raw = builder.Build(device, it, nullptr, treeProgress, false);
        out.tree.reset(WrapInRoot(raw));
    }
    return out;
}

}  // namespace volume
