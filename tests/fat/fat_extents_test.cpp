// The extents of live and deleted files and the cluster-use bitmap they mark.
#include "fat/fat_extents.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

using fattest::FatVolumeBuilder;

namespace {

// A zero-filled buffer of the given number of 512-byte sectors.
std::vector<std::uint8_t> Zeros(std::size_t sectors) { return std::vector<std::uint8_t>(sectors * 512, 0); }

// Writes FAT16 entry c as a little-endian 16-bit value at byte 2c; the caller sizes t.
void Put16(std::vector<std::uint8_t>& t, std::uint32_t c, std::uint32_t v) {
    t[c * 2] = static_cast<std::uint8_t>(v);
    t[c * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
}
// A FAT16 copy of 12 sectors (3072 entries) with its start marks and the given entries.
std::vector<std::uint8_t> Fat16Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    // 12 sectors of 512 bytes hold 6144 / 2 = 3072 entries; entries 0 and 1 get the start marks
    // before the given ones.
    std::vector<std::uint8_t> t = Zeros(12);
    Put16(t, 0, 0xFFF8);
    Put16(t, 1, 0xFFFF);
    for (const auto& [c, v] : entries) Put16(t, c, v);
    return t;
}

using Extent = std::pair<std::int64_t, std::uint64_t>;

// A null list gives an empty vector, so cases with no extents compare against {}.
std::vector<Extent> RunsOf(const IDataRunList* list) {
    std::vector<Extent> out;
    if (list != nullptr) {
        for (const DataRun& r : list->Runs()) out.emplace_back(r.start, r.length);
    }
    return out;
}

}  // namespace

TEST(FatExtents, ExtentsOfLiveAndDeletedFiles) {
    // A table of 12 sectors with no device, loaded from bytes. Chains: 100→101, 110→200,
    // 400→401→402 and single-cluster 300; 51 holds all ones and 500 holds 0xFFF7. Extents count
    // from cluster 2, so cluster 100 is extent 98.
    CFAT16Table fat(nullptr, 0, 12);
    ASSERT_TRUE(fat.LoadFromBytes(Fat16Bytes({{100, 101}, {101, 0xFFFF}, {110, 200}, {200, 0xFFF8},
                                              {51, 0xFFFF}, {300, 0xFFFF}, {400, 401}, {401, 402},
                                              {402, 0xFFFF}, {500, 0xFFF7}})));
    const CTwoFATTable two(nullptr, nullptr);
    struct Case {
        const char* name;
        bool withFat;
        std::uint32_t first;
        std::uint64_t size;
        bool deleted;
        std::vector<Extent> runs;
        bool none;
    };
    // With 8 sectors per cluster a cluster is 4096 bytes, so 10,000 bytes need 3: chain 100→101
    // ends after 2 and the run goes on to 102, giving {98, 3}. A deleted file walks on from 50,
    // passing over 51 whose entry is all ones, so 50, 52, 53 give {48, 1}, {50, 2}. Cluster 4000
    // plus 10 clusters passes the 4000-cluster partition, so the list is null.
    const Case cases[] = {
        {"live chain 100 -> 101", true, 100, 10000, false, {{98, 3}}, false},
        {"live chain 110 -> 200", true, 110, 10000, false, {{108, 1}, {198, 2}}, false},
        {"deleted at 50 skips an all-ones entry", true, 50, 3 * 4096, true, {{48, 1}, {50, 2}}, false},
        {"live chain longer than the size is cut", true, 400, 4096, false, {{398, 1}}, false},
        {"live chain shorter than the size is extended", true, 300, 3 * 4096, false, {{298, 3}}, false},
        {"live file of 0 bytes keeps one empty extent", true, 300, 0, false, {{298, 0}}, false},
        {"no FAT: a live file is guessed contiguous", false, 100, 10000, false, {{98, 3}}, false},
        {"no FAT: a deleted file is guessed contiguous", false, 50, 3 * 4096, true, {{48, 3}}, false},
        {"first cluster 0 has no extents", true, 0, 100, false, {}, true},
        {"deleted first cluster 1 has no extents", true, 1, 100, true, {}, true},
        {"an extent past the partition", true, 4000, 40960, false, {}, true},
        {"deleted 0 bytes", true, 60, 0, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exposes the loaded CFAT16Table through the IFATTable interface the builder takes; it
        // holds a reference, so fat must outlive it.
        struct Adapter : IFATTable {
            explicit Adapter(const CFATTable& t) : t(t) {}
            std::uint32_t GetNextCluster(std::uint32_t cluster) const override { return t.GetNextCluster(cluster); }
            const CFATTable& t;
        } adapter(fat);
        fat::ClusterRunContext context;
        // A null table makes the builder guess the file contiguous from its first cluster.
        context.fat = c.withFat ? static_cast<const IFATTable*>(&adapter) : nullptr;
        context.sectorsPerCluster = 8;
        // 4000 clusters of 8 sectors: the size every extent is checked against.
        context.totalSectors = 4000 * 8;
        const auto list = fat::BuildClusterRunList(context, c.first, c.size, c.deleted);
        EXPECT_EQ(list == nullptr, c.none);
        EXPECT_EQ(RunsOf(list.get()), c.runs);
    }
}

TEST(FatExtents, LiveExtentsMarkTheClusterUseBitmap) {
    // A FAT12 volume of 2880 sectors with 1 sector per cluster, so 1500 bytes need 3 clusters:
    // chain 5, 6, 9 gives extents {3, 2} and {7, 1}.
    FatVolumeBuilder v(kFsFat12, 2880, 1);
    v.Chain({5, 6, 9});
    const auto fat = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat12, v.spf, true, true);
    // The bitmap is indexed by extent, cluster − 2, so clusters 5, 6 and 9 set entries 3, 4 and 7.
    std::vector<bool> used(20, false);
    const fat::ClusterRunContext context{fat.get(), 1, 2880, &used};
    const auto list = fat::BuildClusterRunList(context, 5, 1500, false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(RunsOf(list.get()), (std::vector<Extent>{{3, 2}, {7, 1}}));
    std::vector<bool> expected(20, false);
    expected[3] = expected[4] = expected[7] = true;
    EXPECT_EQ(used, expected);
    // The contiguous guess of a deleted file marks nothing.
    std::vector<bool> none(20, false);
    const fat::ClusterRunContext deleted{fat.get(), 1, 2880, &none};
    EXPECT_NE(fat::BuildClusterRunList(deleted, 12, 1500, true), nullptr);
    EXPECT_EQ(none, std::vector<bool>(20, false));
}

TEST(FatExtents, LoopingFat12ChainIsCutAtThePartitionSize) {
    FatVolumeBuilder v(kFsFat12, 2880, 1);
    v.SetFat(5, 7);
    v.SetFat(7, 5);  // FAT12 copies are not chain-tested: the loop reaches the builder
    const auto fat = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat12, v.spf, true, true);
    ASSERT_NE(fat->First(), nullptr);
    const fat::ClusterRunContext context{fat.get(), 1, 2880, nullptr};
    // Each jump adds one extent until the size is covered.
    const auto list = fat::BuildClusterRunList(context, 5, 100 * 512, false);
    ASSERT_NE(list, nullptr);
    // 5→7→5 alternates, so each 512-byte cluster starts a new extent: 100 extents cover 100
    // sectors.
    EXPECT_EQ(list->Count(), 100U);
    // A size no chain can cover: the walk stops after the partition's cluster count, and the
    // remaining size then reaches past the partition.
    EXPECT_EQ(fat::BuildClusterRunList(context, 5, 0xFFFFFFFF, false), nullptr);
}
