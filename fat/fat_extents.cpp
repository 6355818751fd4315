/*
 * Turns a file's first cluster and size into extents of data-area clusters (start = cluster - 2):
 * a live file follows its FAT chain, and a deleted one gets a run guessed from its first cluster
 * on. ExtentBuilder joins touching runs and hands them over as a list, and extents are bounded by
 * the partition size.
 */
#include "fat/fat_extents.h"

#include <algorithm>

namespace fat {

void ExtentBuilder::Add(std::int64_t start, std::uint64_t length) {
    if (!runs.empty()) {
        DataRun& last = runs.back();
        // Negative starts never merge; (5, 3) then (8, 2) become (5, 5).
        if (last.start >= 0 && start >= 0 &&
            static_cast<std::uint64_t>(last.start) + last.length == static_cast<std::uint64_t>(start)) {
            last.length += length;
            return;
        }
    }
    runs.push_back({start, length});
}

std::unique_ptr<CFATDataRunList> ExtentBuilder::Take() {
    auto list = std::make_unique<CFATDataRunList>();
    list->Reserve(runs.size());
    for (const DataRun& r : runs) list->Append(r);
    runs.clear();
    return list;
}

namespace {

// The partition's cluster count, as a bound for walks (at least 1).
std::uint64_t ClusterBound(const ClusterRunContext& c) {
    // A sectors-per-cluster of 0 gives 1 instead of dividing by zero.
    return c.sectorsPerCluster == 0 ? 1 : c.totalSectors / c.sectorsPerCluster + 1;
}

// (start + length) x sectors per cluster lies past the partition.
bool EndsPastPartition(const ClusterRunContext& c, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;  // start < 2^32, length bounded by the size
    // The first test rejects any end past totalSectors before the product is formed; with 4
    // sectors per cluster and 1000 sectors, start 240 length 10 fits (1000), length 11 does not
    // (1004).
    return end > c.totalSectors || end * c.sectorsPerCluster > c.totalSectors;
}

void MarkClusters(const ClusterRunContext& c, const std::vector<DataRun>& runs) {
    if (c.clusterUse == nullptr) return;
    std::vector<bool>& bits = *c.clusterUse;
    for (const DataRun& r : runs) {
        if (r.start < 0) continue;
        const auto first = static_cast<std::uint64_t>(r.start);
        for (std::uint64_t k = 0; k < r.length && first + k < bits.size(); ++k) {
            bits[static_cast<std::size_t>(first + k)] = true;
        }
    }
}

}  // namespace

std::unique_ptr<CFATDataRunList> CollectContiguousClusters(const ClusterRunContext& c, std::uint32_t firstCluster,
                                                           std::uint64_t size) {
    ExtentBuilder runs;
    std::uint64_t collected = 0;
    const std::uint64_t clusterBytes = std::uint64_t{c.sectorsPerCluster} * kSectorSize;
    for (std::uint64_t cluster = firstCluster; cluster <= 0xFFFFFFFF; ++cluster) {
        if (collected >= size) break;
        // Formed in 64 bits: a first cluster of 0 or 1 lies past any partition.
        const std::uint64_t index = (cluster - 2) & 0xFFFFFFFF;
        if (index * c.sectorsPerCluster >= c.totalSectors) break;
        const std::uint32_t next = c.fat ? c.fat->GetNextCluster(static_cast<std::uint32_t>(cluster)) : 0;
        // Clusters whose entry is kAllOnes are passed over and not counted; without a FAT none
        // are.
        if (next == kAllOnes) continue;
        // Each cluster goes in singly and Add joins neighbours: 4096-byte clusters, size 10000,
        // clusters 100-102 give (98, 3), or (98, 1) and (100, 2) when 101 is skipped.
        runs.Add(static_cast<std::int64_t>(index), 1);
        collected += clusterBytes;
    }
    if (runs.Empty()) return nullptr;
    return runs.Take();
}

std::unique_ptr<CFATDataRunList> BuildClusterRunList(const ClusterRunContext& c, std::uint32_t firstCluster,
                                                     std::uint64_t size, bool deleted) {
    if (deleted && c.fat != nullptr) return CollectContiguousClusters(c, firstCluster, size);
    if (c.sectorsPerCluster == 0) return nullptr;
    const std::uint64_t clusterBytes = std::uint64_t{c.sectorsPerCluster} * kSectorSize;
    ExtentBuilder runs;
    std::uint64_t start = std::uint32_t(firstCluster - 2);  // 0 and 1 wrap past the partition
    std::uint64_t length = 1;
    std::uint64_t accumulated = 0;
    std::uint32_t current = firstCluster;
    // A chain cannot have more clusters than the partition: a looping chain is cut there.
    const std::uint64_t maxSteps = ClusterBound(c);
    for (std::uint64_t step = 0;; ++step) {
        // A deleted file without a FAT reads next as 0, giving one run from its first cluster
        // sized by the file.
        std::uint32_t next = (!deleted && c.fat != nullptr) ? c.fat->GetNextCluster(current) : 0;
        if (step >= maxSteps) next = 0;
        if (next < 2 || next > 0x0FFFFFF7) {
            const std::uint64_t remaining = size > accumulated ? size - accumulated : 0;
            // The last run's length comes from the bytes still needed, not the clusters counted:
            // 4096-byte clusters, size 10000, chain 50, 51, end give (48, 3).
            length = remaining / clusterBytes + (remaining % clusterBytes != 0 ? 1 : 0);
            if (EndsPastPartition(c, start, length)) return nullptr;
            runs.Add(static_cast<std::int64_t>(start), length);
            break;
        }
        if (next == current + 1) {
            ++length;
        } else {
            // A jump closes the current run: 512-byte clusters, size 1536, chain 10, 11, 20, end
            // give (8, 2), then (18, 1).
            if (EndsPastPartition(c, start, length)) return nullptr;
            runs.Add(static_cast<std::int64_t>(start), length);
            accumulated += length * clusterBytes;
            // Once the closed runs cover the size, the rest of the chain is ignored.
            if (accumulated >= size) break;
            start = next - 2;
            length = 1;
        }
        current = next;
    }
    MarkClusters(c, runs.Runs());
    return runs.Take();
}

}  // namespace fat
