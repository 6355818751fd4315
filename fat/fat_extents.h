// The extents of a FAT file, built from its first cluster and size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fat/fat_table.h"
#include "model/data_run_list.h"

// The extents of a FAT file: start = cluster - 2, length in clusters.
class CFATDataRunList : public IDataRunList {};

namespace fat {

// Collects extents, merging one into the previous when it begins where that one ends.
class ExtentBuilder {
public:
    void Add(std::int64_t start, std::uint64_t length);
    [[nodiscard]] bool Empty() const { return runs.empty(); }
    [[nodiscard]] const std::vector<DataRun>& Runs() const { return runs; }
    [[nodiscard]] std::unique_ptr<CFATDataRunList> Take();

private:
    std::vector<DataRun> runs;
};

// What building a file's extents needs from the tree builder.
struct ClusterRunContext {
    const IFATTable* fat = nullptr;  // not owned; may be none
    std::uint32_t sectorsPerCluster = 1;
    std::uint64_t totalSectors = 0;         // the partition's size
    std::vector<bool>* clusterUse = nullptr;  // not owned; bit i = cluster i + 2; may be none
};

// Deleted file with a FAT: clusters from firstCluster on, skipping all-ones entries, until the
// size is covered or the partition ends. None when empty.
[[nodiscard]] std::unique_ptr<CFATDataRunList> CollectContiguousClusters(const ClusterRunContext& context,
                                                                         std::uint32_t firstCluster,
                                                                         std::uint64_t size);
// The extents of a file: its chain for a live file, a contiguous guess for a deleted one. None
// when an extent would end past the partition. Marks the clusters in the cluster-use bitmap.
[[nodiscard]] std::unique_ptr<CFATDataRunList> BuildClusterRunList(const ClusterRunContext& context,
                                                                   std::uint32_t firstCluster,
                                                                   std::uint64_t size, bool deleted);

}  // namespace fat
