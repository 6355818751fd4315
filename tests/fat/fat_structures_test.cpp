/*
 * Checks the FAT on-disk structures in isolation: boot sector parsing and type detection, volume
 * geometry, FAT start marks, entry decoding for 12-, 16- and 32-bit tables, and chain validation.
 * It also covers loading one or two FAT copies from a device, cluster extents for live and deleted
 * files, directory entry rules and reading the volume label. Tables are either loaded straight
 * from byte vectors built with Put16 and Put32, or read from a FatVolumeBuilder device, whose read
 * counter and failing sectors show which sectors were touched. Extents are compared as (start,
 * length) pairs counted in clusters from cluster 2.
 */
#include "fat/fat_structures.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

using fattest::FatVolumeBuilder;

namespace {

// A FAT16 boot sector as a formatter writes it (512 root entries, 4 sectors per cluster).
testkit::SectorBuilder Fat16Boot() {
    // The 16-bit total at offset 19 is 0, so the total comes from the 32-bit field at offset 32.
    // The sector has one reserved sector, two FATs of 32 sectors and 512 root entries.
    testkit::SectorBuilder b;
    b.Raw(0, {0xEB, 0x3C, 0x90}).Le(11, 512, 2).Le(13, 4, 1).Le(14, 1, 2).Le(16, 2, 1).Le(17, 512, 2);
    b.Le(19, 0, 2).Le(22, 32, 2).Le(32, 32768, 4).Text(54, "FAT16   ").Raw(510, {0x55, 0xAA});
    return b;
}

// A FAT32 boot sector with 32 reserved sectors, two FATs of 625 sectors, no root entries and root
// cluster 2.
testkit::SectorBuilder Fat32Boot() {
    testkit::SectorBuilder b;
    b.Raw(0, {0xEB, 0x58, 0x90}).Le(11, 512, 2).Le(13, 1, 1).Le(14, 32, 2).Le(16, 2, 1).Le(17, 0, 2);
    b.Le(32, 81920, 4).Le(36, 625, 4).Le(44, 2, 4).Text(82, "FAT32   ").Raw(510, {0x55, 0xAA});
    return b;
}

std::vector<std::uint8_t> Zeros(std::size_t sectors) { return std::vector<std::uint8_t>(sectors * 512, 0); }

// Writes FAT16 entry c in little-endian order at byte c * 2.
void Put16(std::vector<std::uint8_t>& t, std::uint32_t c, std::uint32_t v) {
    t[c * 2] = static_cast<std::uint8_t>(v);
    t[c * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes FAT32 entry c in little-endian order at byte c * 4, keeping all 32 bits including the top
// four.
void Put32(std::vector<std::uint8_t>& t, std::uint32_t c, std::uint32_t v) {
    for (std::uint32_t i = 0; i < 4; ++i) t[c * 4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A FAT16 copy of 12 sectors (3072 entries) with its start marks and the given entries.
std::vector<std::uint8_t> Fat16Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    std::vector<std::uint8_t> t = Zeros(12);
    Put16(t, 0, 0xFFF8);
    Put16(t, 1, 0xFFFF);
    for (const auto& [c, v] : entries) Put16(t, c, v);
    return t;
}

// Builds a FAT32 copy of 256 sectors (32768 entries) whose entries 0 and 1 hold the start marks.
std::vector<std::uint8_t> Fat32Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    std::vector<std::uint8_t> t = Zeros(256);
    Put32(t, 0, 0x0FFFFFF8);
    Put32(t, 1, 0x0FFFFFFF);
    for (const auto& [c, v] : entries) Put32(t, c, v);
    return t;
}

using Extent = std::pair<std::int64_t, std::uint64_t>;

// Flattens an extent list into pairs; a null list yields an empty vector.
std::vector<Extent> RunsOf(const IDataRunList* list) {
    std::vector<Extent> out;
    if (list != nullptr) {
        for (const DataRun& r : list->Runs()) out.emplace_back(r.start, r.length);
    }
    return out;
}

}  // namespace

// FatType returns kFsFat12, kFsFat16 or kFsFat32, and 7 for every sector it refuses. It accepts
// the type text at offset 54 in either case but refuses FAT32 text there. It also refuses one FAT,
// a cluster size of 0 or 3, root counts that are not a multiple of 16 or exceed 2048, a zero FAT
// size and a wrong signature. FAT12 text with a 201-sector FAT, and a FAT16 root of 208 entries,
// are refused as well.
TEST(FatStructures, BootSectorClassification) {
    struct Case {
        const char* name;
        testkit::SectorBuilder sector;
        std::int32_t type;
    };
    const Case cases[] = {
        {"FAT16 with 512 root entries", Fat16Boot(), kFsFat16},
        {"FAT12 text and 9 sectors per FAT", Fat16Boot().Text(54, "FAT12   ").Le(22, 9, 2), kFsFat12},
        {"FAT12 text and 201 sectors per FAT is not FAT16", Fat16Boot().Text(54, "fat12   ").Le(22, 201, 2), 7},
        {"type text in lower case", Fat16Boot().Text(54, "fat16   "), kFsFat16},
        {"FAT32", Fat32Boot(), kFsFat32},
        {"one FAT", Fat16Boot().Le(16, 1, 1), 7},
        {"blank type text", Fat16Boot().Text(54, "        "), 7},
        {"3 sectors per cluster", Fat16Boot().Le(13, 3, 1), 7},
        {"0 sectors per cluster", Fat16Boot().Le(13, 0, 1), 7},
        {"root entry count not a multiple of 16", Fat16Boot().Le(17, 520, 2), 7},
        {"root entry count above 2048", Fat16Boot().Le(17, 2064, 2), 7},
        {"FAT16 root entry count 223", Fat16Boot().Le(17, 208, 2), 7},
        {"no sectors per FAT", Fat16Boot().Le(22, 0, 2), 7},
        {"FAT32 without sectors per FAT", Fat32Boot().Le(36, 0, 4), 7},
        {"no signature", Fat16Boot().Raw(510, {0x55, 0xAB}), 7},
        {"FAT32 text at the FAT16 place", Fat16Boot().Text(54, "FAT32   "), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFATBootSector(c.sector.Bytes()).FatType(), c.type);
    }
}

// Answers depend on the detected type. FAT12 reads only the 16-bit total, so it gives 0 here.
// FAT16 prefers a nonzero 16-bit total (20000) over the 32-bit one, and FAT32 ignores the 16-bit
// total. A refused sector reports 0 for its total and FAT size but still gives its raw root entry
// count, and a 100-byte buffer is refused.
TEST(FatStructures, BootSectorAnswersByType) {
    testkit::SectorBuilder fat12 = Fat16Boot().Text(54, "FAT12   ").Le(22, 9, 2).Le(19, 0, 2);
    const CFATBootSector b12(fat12.Bytes());
    EXPECT_EQ(b12.TotalSectors(), 0U) << "FAT12 never reads the 32-bit total";
    EXPECT_EQ(b12.RootCluster(), 0U);

    testkit::SectorBuilder fat16 = Fat16Boot();
    const CFATBootSector b16(fat16.Bytes());
    EXPECT_EQ(b16.TotalSectors(), 32768U);
    fat16.Le(19, 20000, 2);
    EXPECT_EQ(CFATBootSector(fat16.Bytes()).TotalSectors(), 20000U);
    EXPECT_EQ(b16.SectorsPerFat(), 32U);
    EXPECT_EQ(b16.ReservedSectors(), 1U);
    EXPECT_EQ(b16.SectorsPerCluster(), 4U);
    EXPECT_EQ(b16.RootEntryCount(), 512U);

    testkit::SectorBuilder fat32 = Fat32Boot().Le(19, 1234, 2);
    const CFATBootSector b32(fat32.Bytes());
    EXPECT_EQ(b32.TotalSectors(), 81920U);
    EXPECT_EQ(b32.SectorsPerFat(), 625U);
    EXPECT_EQ(b32.RootCluster(), 2U);

    testkit::SectorBuilder none = Fat16Boot().Le(16, 1, 1);
    const CFATBootSector b7(none.Bytes());
    EXPECT_EQ(b7.TotalSectors(), 0U);
    EXPECT_EQ(b7.SectorsPerFat(), 0U);
    EXPECT_EQ(b7.RootEntryCount(), 512U);

    const std::vector<std::uint8_t> shortBuffer(100, 0);
    EXPECT_EQ(CFATBootSector(shortBuffer).FatType(), 7);
}

// For a volume at 2048, the FATs start at 2048 + 1 and 2049 + 32. The fixed root of 512 * 32 / 512
// = 32 sectors starts at 2113, data starts at 2145, and cluster 3 lies at 2145 + (3 - 2) * 4 =
// 2149. FAT32 data starts at 32 + 2 * 625 = 1282, and cluster 0xFFFFFFFF maps to data +
// 0xFFFFFFFD, so the offset is computed without 32-bit wraparound.
TEST(FatStructures, GeometryOfFixedAndClusterRoots) {
    testkit::SectorBuilder s16 = Fat16Boot();
    const fat::FatGeometry g16 = fat::GeometryOf(CFATBootSector(s16.Bytes()), 2048);
    EXPECT_EQ(g16.firstFat, 2049U);
    EXPECT_EQ(g16.secondFat, 2081U);
    EXPECT_EQ(g16.rootDirectoryStart, 2113U);
    EXPECT_EQ(g16.rootDirectorySectors, 32U);
    EXPECT_EQ(g16.dataAreaStart, 2145U);
    EXPECT_EQ(g16.ClusterToSector(3), 2149U);

    testkit::SectorBuilder s32 = Fat32Boot();
    const fat::FatGeometry g32 = fat::GeometryOf(CFATBootSector(s32.Bytes()), 0);
    EXPECT_EQ(g32.dataAreaStart, 32U + 2 * 625);
    EXPECT_EQ(g32.rootCluster, 2U);
    EXPECT_EQ(g32.ClusterToSector(0xFFFFFFFF), g32.dataAreaStart + 0xFFFFFFFDULL);
}

// Clearing the first byte makes the boot sector absent. First bytes F0 and F8 followed by 0xFF
// bytes pass as FAT start marks, while E0 fails at every width. The leading bytes F8 FF FF already
// pass as FAT12 marks, which is why 0x07FFFFFF in FAT32 entry 1 is still accepted.
TEST(FatStructures, BootSectorPresenceAndFatStartSectors) {
    EXPECT_TRUE(IsBootSectorPresent(Fat16Boot().Bytes()));
    EXPECT_FALSE(IsBootSectorPresent(Fat16Boot().Raw(0, {0}).Bytes()));
    struct Case {
        const char* name;
        std::initializer_list<std::uint8_t> first8;
        bool start;
    };
    const Case cases[] = {
        {"FAT12 F0 FF FF", {0xF0, 0xFF, 0xFF, 0x00, 0, 0, 0, 0}, true},
        {"FAT12 F8 FF FF", {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0, 0, 0}, true},
        {"FAT12 E0 FF FF", {0xE0, 0xFF, 0xFF, 0x00, 0, 0, 0, 0}, false},
        {"FAT16 F8 FF FF FF", {0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true},
        {"FAT32 with top bits in entry 0", {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true},
        {"FAT32 entry 1 0x07FFFFFF passes only as FAT12 marks", {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x07}, true},
        {"E0 first byte fails every width", {0xE0, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, false},
        {"FAT32 entry 1 0x0FFFFFFF", {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},
        {"zeros", {0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SectorBuilder b;
        b.Raw(0, c.first8);
        EXPECT_EQ(IsFATStartSector(b.Bytes()), c.start);
    }
}

// GetNextCluster widens end marks: an all-ones entry becomes 0xFFFFFFFF, and 0xFF8, 0xFFF8 and
// 0xFFFE become 0x0FFFFFF8. The bad-cluster values 0xFF7 and 0xFFF7, and every FAT32 value, come
// back raw. A cluster past the loaded sectors gives 0. EntryCount is 3 * 512 * 2 / 3 = 1024 for
// FAT12, 12 * 256 for FAT16 and 256 * 128 for FAT32.
TEST(FatStructures, EntryDecodingByWidth) {
    // FAT12 bytes: entries 2..5 = 0x003, 0xFFF, 0xFF8, 0xFF7; entry 6 = 0x123.
    std::vector<std::uint8_t> t12 = Zeros(3);
    // Entry 2 takes byte 3 and the low nibble of byte 4: 0x03 | 0x0 << 8 = 0x003. Entry 3 takes
    // the high nibble of byte 4 and all of byte 5: 0xF | 0xFF << 4 = 0xFFF.
    const std::uint8_t head[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0xF8, 0x7F, 0xFF, 0x23, 0x01};
    std::copy(std::begin(head), std::end(head), t12.begin());
    // Tables here have no device and are filled from bytes; the last argument matches the sector
    // count of the byte vector each one loads.
    CFAT12Table f12(nullptr, 0, 3);
    ASSERT_TRUE(f12.LoadFromBytes(t12));
    CFAT16Table f16(nullptr, 0, 12);
    ASSERT_TRUE(f16.LoadFromBytes(Fat16Bytes({{2, 3}, {3, 0xFFFF}, {4, 0xFFF8}, {5, 0xFFF7}, {6, 0xFFFE}})));
    CFAT32Table f32(nullptr, 0, 256);
    ASSERT_TRUE(f32.LoadFromBytes(Fat32Bytes({{2, 3}, {3, 0xFFFFFFFF}, {4, 0x0FFFFFFF}, {5, 0xF0000007}})));
    struct Case {
        const char* name;
        const CFATTable& table;
        std::uint32_t cluster;
        std::uint32_t next;
    };
    const Case cases[] = {
        {"FAT12 even cluster", f12, 2, 3},
        {"FAT12 all ones", f12, 3, 0xFFFFFFFF},
        {"FAT12 end mark", f12, 4, 0x0FFFFFF8},
        {"FAT12 bad cluster is a next cluster", f12, 5, 0xFF7},
        {"FAT12 odd and even share a byte", f12, 6, 0x123},
        {"FAT12 past the table", f12, 1024, 0},
        {"FAT16 value", f16, 2, 3},
        {"FAT16 all ones", f16, 3, 0xFFFFFFFF},
        {"FAT16 end mark", f16, 4, 0x0FFFFFF8},
        {"FAT16 end mark FFFE", f16, 6, 0x0FFFFFF8},
        {"FAT16 bad cluster", f16, 5, 0xFFF7},
        {"FAT16 cluster / 256 past the sectors", f16, 12 * 256, 0},
        {"FAT32 raw value", f32, 2, 3},
        {"FAT32 all ones", f32, 3, 0xFFFFFFFF},
        {"FAT32 end mark", f32, 4, 0x0FFFFFFF},
        {"FAT32 top bits kept", f32, 5, 0xF0000007},
        {"FAT32 cluster / 128 past the sectors", f32, 256 * 128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.table.GetNextCluster(c.cluster), c.next);
    }
    EXPECT_EQ(f12.EntryCount(), 1024U);
    EXPECT_EQ(f16.EntryCount(), 3072U);
    EXPECT_EQ(f32.EntryCount(), 32768U);
}

// Validate checks FAT16 and FAT32 copies for their start marks, entries of 1, self links, links
// past the 3072-entry table, two chains joining and loops, whether a loop is entered at its head
// or from outside. A 3000-entry chain linked from high clusters to low ones is sound.
TEST(FatStructures, ValidateRefusesDamagedCopies) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> fat16;
        bool valid;
    };
    std::vector<std::uint8_t> wrongStart = Fat16Bytes({});
    Put16(wrongStart, 1, 0x7FFF);
    const Case cases[] = {
        {"sound chains", Fat16Bytes({{2, 3}, {3, 0xFFFF}, {4, 7}, {7, 0xFFF8}, {9, 0xFFF7}}), true},
        {"entries 0xFFF8 0x7FFF", wrongStart, false},
        {"an entry of 1", Fat16Bytes({{2, 1}}), false},
        {"an entry pointing at itself", Fat16Bytes({{5, 5}}), false},
        {"an entry past the table", Fat16Bytes({{5, 3072}}), false},
        {"two chains meet in one cluster", Fat16Bytes({{2, 4}, {3, 4}, {4, 0xFFFF}}), false},
        {"a chain 5 -> 6 -> 5", Fat16Bytes({{5, 6}, {6, 5}}), false},
        {"a loop entered from outside", Fat16Bytes({{2, 7}, {7, 8}, {8, 9}, {9, 7}}), false},
        {"a long chain walked backwards", [] {
             std::vector<std::uint8_t> t = Fat16Bytes({{2, 0xFFFF}});
             // Each cluster from 3 to 2999 links to the one below it, ending at cluster 2's end
             // mark.
             for (std::uint32_t c = 3; c < 3000; ++c) Put16(t, c, c - 1);
             return t;
         }(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFAT16Table t(nullptr, 0, 12);
        ASSERT_TRUE(t.LoadFromBytes(c.fat16));
        EXPECT_EQ(t.Validate(), c.valid);
    }
    CFAT32Table loop32(nullptr, 0, 256);
    ASSERT_TRUE(loop32.LoadFromBytes(Fat32Bytes({{10, 11}, {11, 12}, {12, 10}})));
    EXPECT_FALSE(loop32.Validate());
    CFAT32Table sound32(nullptr, 0, 256);
    ASSERT_TRUE(sound32.LoadFromBytes(Fat32Bytes({{2, 0x0FFFFFFF}, {10, 11}, {11, 0x0FFFFFFF}})));
    EXPECT_TRUE(sound32.Validate());

    // FAT12 copies are only checked for their start marks: a loop passes.
    std::vector<std::uint8_t> t12 = Zeros(3);
    // Entry 2 decodes to 0x003, and entry 3 decodes to (0x20 >> 4) | 0x00 << 4 = 2.
    const std::uint8_t loop[] = {0xF8, 0xFF, 0xFF, 0x03, 0x20, 0x00};  // 2 -> 3 -> 2
    std::copy(std::begin(loop), std::end(loop), t12.begin());
    CFAT12Table f12(nullptr, 0, 3);
    ASSERT_TRUE(f12.LoadFromBytes(t12));
    EXPECT_TRUE(f12.Validate());
    // Breaking the first start byte is enough to refuse a FAT12 copy.
    t12[0] = 0x00;
    CFAT12Table bad12(nullptr, 0, 3);
    ASSERT_TRUE(bad12.LoadFromBytes(t12));
    EXPECT_FALSE(bad12.Validate());
}

// CreateFATTable loads a copy only when its size suits its type. In these cases FAT12 copies of 12
// and 16 sectors load but 17 does not, and FAT16 and FAT32 copies of 256 sectors load but 11 and
// 200 do not. A FAT32 copy of 128001 sectors is refused, and type 7 gives no table.
TEST(FatStructures, CopiesAreLoadedOnlyInsideTheirWindow) {
    struct Case {
        const char* name;
        std::int32_t type;
        std::uint32_t sectorsPerFat;
        bool loads;
    };
    const Case cases[] = {
        {"FAT12 12 sectors", kFsFat12, 12, true},
        {"FAT12 16 sectors (two 4096-byte sectors)", kFsFat12, 16, true},
        {"FAT12 17 sectors", kFsFat12, 17, false},
        {"FAT16 11 sectors", kFsFat16, 11, false}, {"FAT16 256 sectors", kFsFat16, 256, true},
        {"FAT32 200 sectors", kFsFat32, 200, false}, {"FAT32 256 sectors", kFsFat32, 256, true},
        {"FAT32 128001 sectors", kFsFat32, 128001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(std::uint64_t{600});
        // Sector 1 opens with F8 and seven 0xFF bytes, the start marks for FAT12 and FAT16. For
        // FAT32, byte 3 becomes 0x0F, which gives entry 0 the value 0x0FFFFFF8.
        dev.Sector(1)[0] = 0xF8;
        for (int i = 1; i < 8; ++i) dev.Sector(1)[i] = 0xFF;
        if (c.type == kFsFat32) dev.Sector(1)[3] = 0x0F;
        const auto table = CreateFATTable(&dev, c.type, 1, c.sectorsPerFat);
        EXPECT_EQ(table != nullptr, c.loads);
    }
    testkit::MemoryDev dev(std::uint64_t{16});
    EXPECT_EQ(CreateFATTable(&dev, 7, 1, 4), nullptr);
    // A copy that would end past the device is neither allocated nor read.
    EXPECT_EQ(CreateFATTable(&dev, kFsFat32, 1, 128000), nullptr);
    EXPECT_EQ(dev.reads, 0);
}

// CreateTwoFATTable reads the first copy and falls back to the second only when the first fails
// validation or cannot be read. Entry 20 pointing at itself spoils only copy 0, so cluster 4 still
// leads to 9 through the second copy. When the last argument is false and the first copy is
// refused, no copy is usable and GetNextCluster answers 0.
TEST(FatStructures, SecondCopyIsReadOnlyWhenTheFirstFails) {
    FatVolumeBuilder v(kFsFat16, 4096, 1);
    v.Chain({3, 4, 9});
    v.SetFatCopy(0, 20, 20);  // first copy: a cluster pointing at itself
    {
        const auto two = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, true);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(two->First(), nullptr);
        ASSERT_NE(two->Second(), nullptr);
        EXPECT_EQ(two->GetNextCluster(4), 9U);
    }
    {
        const auto two = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, false);
        EXPECT_EQ(two->GetNextCluster(4), 0U) << "no usable copy answers 0";
    }
    v.SetFatCopy(0, 20, 0);
    v.dev.reads = 0;
    const auto two = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, true);
    EXPECT_NE(two->First(), nullptr);
    EXPECT_EQ(two->Second(), nullptr);
    EXPECT_EQ(v.dev.reads, 1);
    // An unreadable first copy is discarded like a damaged one.
    v.dev.FailSector(v.FirstFat() + 3);
    const auto fallback = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, true);
    EXPECT_EQ(fallback->First(), nullptr);
    EXPECT_NE(fallback->Second(), nullptr);
}

// With 8 sectors per cluster, a cluster holds 4096 bytes, so 10000 bytes need 3 clusters, and
// cluster 100 starts at 98. Live chains are followed, cut once the size is covered, and extended
// contiguously past their end mark, so 110 -> 200 gives {108, 1} and {198, 2}. A deleted file
// skips cluster 51, whose entry is all ones, and without a FAT both live and deleted files are
// guessed contiguous. Cluster 0, a deleted cluster 1, a deleted empty file and a run past 4000
// clusters give no list.
TEST(FatStructures, ExtentsOfLiveAndDeletedFiles) {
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
        // BuildClusterRunList takes an IFATTable, so the loaded CFATTable is wrapped and each
        // lookup is forwarded to it.
        struct Adapter : IFATTable {
            explicit Adapter(const CFATTable& t) : t(t) {}
            std::uint32_t GetNextCluster(std::uint32_t cluster) const override { return t.GetNextCluster(cluster); }
            const CFATTable& t;
        } adapter(fat);
        fat::ClusterRunContext context;
        context.fat = c.withFat ? static_cast<const IFATTable*>(&adapter) : nullptr;
        context.sectorsPerCluster = 8;
        // This gives 4000 clusters of 8 sectors, so the 10 clusters asked for at cluster 4000 run
        // past the end.
        context.totalSectors = 4000 * 8;
        const auto list = fat::BuildClusterRunList(context, c.first, c.size, c.deleted);
        EXPECT_EQ(list == nullptr, c.none);
        EXPECT_EQ(RunsOf(list.get()), c.runs);
    }
}

// Following chain 5 -> 6 -> 9 for 1500 bytes (three one-sector clusters) sets bits 3, 4 and 7 of
// the use bitmap, each bit being the cluster minus 2.
TEST(FatStructures, LiveExtentsMarkTheClusterUseBitmap) {
    FatVolumeBuilder v(kFsFat12, 2880, 1);
    v.Chain({5, 6, 9});
    const auto fat = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat12, v.spf, true, true);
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

// Chain 5 -> 7 -> 5 loops, and each jump starts a new extent, so 100 sectors of size give 100
// one-cluster extents.
TEST(FatStructures, LoopingFat12ChainIsCutAtThePartitionSize) {
    FatVolumeBuilder v(kFsFat12, 2880, 1);
    v.SetFat(5, 7);
    v.SetFat(7, 5);  // FAT12 copies are not chain-tested: the loop reaches the builder
    const auto fat = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat12, v.spf, true, true);
    ASSERT_NE(fat->First(), nullptr);
    const fat::ClusterRunContext context{fat.get(), 1, 2880, nullptr};
    // Each jump adds one extent until the size is covered.
    const auto list = fat::BuildClusterRunList(context, 5, 100 * 512, false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Count(), 100U);
    // A size no chain can cover: the walk stops after the partition's cluster count, and the
    // remaining size then reaches past the partition.
    EXPECT_EQ(fat::BuildClusterRunList(context, 5, 0xFFFFFFFF, false), nullptr);
}

// The second argument of IsValidEntry turns on the strict size and cluster rules, and the last two
// turn on the date and time checks, as the final checks show. Name byte 25, 0xFF, '?', '|' and a
// leading space are refused while 26 passes, and a volume label may carry any name. An all-zero
// entry is refused even in loose mode.
TEST(FatStructures, DirectoryEntryRules) {
    using fattest::ShortEntry;
    using fattest::ShortSpec;
    // Starts from a 100-byte file at cluster 5 and applies one change to it.
    const auto file = [](auto change) {
        ShortSpec s{"README  TXT", 0x20, 5, 100};
        change(s);
        return ShortEntry(s);
    };
    const auto with = [](fattest::Entry e, std::size_t off, std::uint8_t value) {
        e[off] = value;
        return e;
    };
    const fattest::Entry plain = file([](ShortSpec&) {});
    struct Case {
        const char* name;
        fattest::Entry entry;
        bool strict;
        bool valid;
    };
    const Case cases[] = {
        {"a plain file", plain, true, true},
        {"a long-name part", with(fattest::Entry{}, 11, 0x0F), true, true},
        {"a deleted entry", with(plain, 0, 0xE5), true, true},
        {"an all-zero entry", fattest::Entry{}, false, false},
        {"strict: size without a cluster", file([](ShortSpec& s) { s.cluster = 0; }), true, false},
        {"loose: size without a cluster", file([](ShortSpec& s) { s.cluster = 0; }), false, true},
        {"strict: cluster without a size", file([](ShortSpec& s) { s.size = 0; }), true, false},
        {"strict: empty file without a cluster", file([](ShortSpec& s) { s.size = s.cluster = 0; }), true, true},
        {"strict: folder with a size and a high cluster word",
         file([](ShortSpec& s) { s.attributes = 0x10; s.cluster = 0x10005; }), true, false},
        {"strict: folder with a size and a low cluster", file([](ShortSpec& s) { s.attributes = 0x10; }), true, true},
        {"month 13", file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 13, 1); }), false, false},
        {"day 0", file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 5, 0); }), false, false},
        {"hour 24", file([](ShortSpec& s) { s.time = fattest::DosTime(24, 0, 0); }), false, false},
        {"minute 60", file([](ShortSpec& s) { s.time = fattest::DosTime(3, 60, 0); }), false, false},
        {"two-second count 30", file([](ShortSpec& s) { s.time = fattest::DosTime(3, 0, 60); }), false, false},
        {"zero dates and times", file([](ShortSpec& s) { s.date = s.time = 0; }), false, true},
        {"attribute bit 0x40", file([](ShortSpec& s) { s.attributes = 0x60; }), false, false},
        {"a volume label with any name", with(file([](ShortSpec& s) { s.attributes = 0x08; }), 1, '*'), false, true},
        {"name starts with a space", with(plain, 0, ' '), false, false},
        {"name byte 25", with(plain, 3, 25), false, false},
        {"name byte 26 passes", with(plain, 3, 26), false, true},
        {"name byte 0xFF", with(plain, 9, 0xFF), false, false},
        {"name byte '?'", with(plain, 2, '?'), false, false},
        {"name byte '|'", with(plain, 8, '|'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fat::IsValidEntry(c.entry, c.strict, true, true), c.valid);
    }
    const fattest::Entry badDate = file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 13, 1); });
    EXPECT_TRUE(fat::IsValidEntry(badDate, false, false, true)) << "date check off";
    const fattest::Entry badTime = file([](ShortSpec& s) { s.time = fattest::DosTime(24, 0, 0); });
    EXPECT_TRUE(fat::IsValidEntry(badTime, false, true, false)) << "time check off";
}

// A dot entry needs both the directory bit and the exact name "."; the first cluster joins the
// high and low words, as 0x20005 shows.
TEST(FatStructures, DotEntries) {
    EXPECT_TRUE(fat::IsDotEntry(fattest::Dot(5)));
    EXPECT_FALSE(fat::IsDotEntry(fattest::DotDot(5)));
    EXPECT_TRUE(fat::IsDotDotEntry(fattest::DotDot(0)));
    EXPECT_FALSE(fat::IsDotEntry(fattest::File(".          ", 5, 0)));  // no directory bit
    EXPECT_FALSE(fat::IsDotEntry(fattest::Folder(".X         ", 5)));
    EXPECT_EQ(fat::EntryFirstCluster(fattest::Folder("DIR        ", 0x20005)), 0x20005U);
}

// For each FAT type, the root's first sector holds a long-name part, a deleted label and file
// entries. The live label waits in the root's second cluster (FAT32, chained 2 -> 7) or in its
// second sector (fixed roots). The reader walks past the first sector and returns the label
// without its trailing spaces. It gives up at an all-zero entry or at an unreadable sector.
TEST(FatStructures, VolumeLabelFromFixedAndClusterRoots) {
    for (const std::int32_t type : {kFsFat12, kFsFat16, kFsFat32}) {
        SCOPED_TRACE(type);
        FatVolumeBuilder v(type, type == kFsFat32 ? 70000 : 4096, 1);
        fattest::Entry label = fattest::File("BACKUP  2  ", 0, 0);
        label[11] = 0x08;
        fattest::Entry deletedLabel = label;
        deletedLabel[0] = 0xE5;
        // The label sits in the root's second cluster (FAT32) or second sector (fixed roots).
        const std::uint64_t second = type == kFsFat32 ? v.ClusterSector(7) : v.RootSector() + 1;
        if (type == kFsFat32) v.Chain({2, 7});
        std::vector<fattest::Entry> head = fattest::LongName(u"long name");
        head.push_back(deletedLabel);
        v.Put(v.RootSector(), 0, head);
        v.Put(v.RootSector(), 2, fattest::File("A       TXT", 3, 10));
        // Slots 3 to 15 fill the rest of the 16-entry sector, so the reader must move on to the
        // next one.
        for (std::size_t i = 3; i < 16; ++i) v.Put(v.RootSector(), i, fattest::File("B       TXT", 3, 10));
        v.Put(second, 0, label);
        std::u16string text;
        CFATVolumeLabelReader reader(&v.dev);
        ASSERT_TRUE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
        EXPECT_EQ(text, u"BACKUP  2");

        v.Put(second, 0, fattest::Entry{});  // the end of the folder comes first
        EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
        v.Put(second, 0, label);
        v.dev.FailSector(second);
        EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
    }
}

// Root chain 2 -> 7 -> 2 never ends and holds only file entries, yet the reader still stops,
// within 2 * 4096 + 2 reads.
TEST(FatStructures, VolumeLabelChainThatLoopsEnds) {
    FatVolumeBuilder v(kFsFat32, 70000, 1);
    v.SetFat(2, 7);
    v.SetFat(7, 2);
    for (std::size_t i = 0; i < 16; ++i) {
        v.Put(v.ClusterSector(2), i, fattest::File("A       TXT", 3, 10));
        v.Put(v.ClusterSector(7), i, fattest::File("B       TXT", 3, 10));
    }
    std::u16string text;
    CFATVolumeLabelReader reader(&v.dev);
    EXPECT_FALSE(reader.ReadVolumeLabel(0, std::span(v.dev.Sector(0), 512), text));
    EXPECT_LE(v.dev.reads, 2 * 4096 + 2);
}
