// Shared by the lost-partition fuzz target and its gtest replay: the FAT, NTFS and exFAT
// search controllers over a small disk made of the input, block by block, then ranking,
// suggestion and the tree build of every suggested partition.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "exfat/exfat_search_controller.h"
#include "fat/fat_search_controller.h"
#include "fullscan/partition_ranking.h"
#include "model/file_node.h"
#include "ntfs/ntfs_search_controller.h"
#include "raw/raw_result_set.h"
#include "testkit/memory_dev.h"

namespace fuzz {

inline void ExerciseLostPartitions(const std::uint8_t* data, std::size_t size) {
    testkit::MemoryDev disk(std::vector<std::uint8_t>(data, data + size));
    CRawResultSet raw;
    CFATSearchController fat;
    CNTFSSearchController ntfs;
    CExFATSearchController exfat;
    std::vector<IFileSystemSearchController*> controllers{&fat, &ntfs, &exfat};
    constexpr std::uint32_t kBlock = 64;  // small blocks: records and regions straddle them
    for (auto* c : controllers) {
        c->SetDevice(&disk);
        c->SetChunkSectors(kBlock);
        c->SetRawResultSet(&raw);
        c->BeginSearch();
    }
    SearchStatistics stats;
    for (std::uint64_t first = 0; first < disk.GetSectorCount(); first += kBlock) {
        for (auto* c : controllers) c->SearchChunk(first, std::min<std::uint64_t>(kBlock, disk.GetSectorCount() - first), stats);
    }
    PartitionCandidates found;
    for (auto* c : controllers) {
        c->EndSearch();
        c->CollectResults(found);
    }
    RankSortAndSuggest(found, disk.GetSectorCount());
    std::size_t built = 0;
    for (auto& p : found) {
        if (p->rank < 0.0 || p->rank > 1.0) __builtin_trap();
        if (p->suggestion == 0 || built == 8) continue;
        for (auto* c : controllers) {
            if (!c->Supports(p->fsType)) continue;
            if (CFileSystemNode* root = c->BuildTree(p.get(), &disk, static_cast<std::int32_t>(built), 0, 0, nullptr)) {
                FreeTree(root, true);
            }
            ++built;
            break;
        }
    }
}

}  // namespace fuzz
