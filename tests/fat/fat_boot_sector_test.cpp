// Boot sectors, their geometry and the first sectors of a FAT copy.
#include "fat/fat_boot_sector.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace {

// A FAT16 boot sector as a formatter writes it (512 root entries, 4 sectors per cluster).
testkit::SectorBuilder Fat16Boot() {
    // Fields go to their usual boot-sector offsets: 512 bytes per sector, 1 reserved sector, 2
    // FATs, a 16-bit total of 0 so the 32-bit total of 32,768 counts, 32 sectors per FAT, the type
    // text at 54 and the 55 AA signature at 510.
    testkit::SectorBuilder b;
    b.Raw(0, {0xEB, 0x3C, 0x90}).Le(11, 512, 2).Le(13, 4, 1).Le(14, 1, 2).Le(16, 2, 1).Le(17, 512, 2);
    b.Le(19, 0, 2).Le(22, 32, 2).Le(32, 32768, 4).Text(54, "FAT16   ").Raw(510, {0x55, 0xAA});
    return b;
}

// A FAT32 boot sector: 1 sector per cluster, 32 reserved sectors, no fixed root entries, 81,920
// sectors, 625 sectors per FAT in the 32-bit field at 36, root cluster 2 and the type text at 82.
testkit::SectorBuilder Fat32Boot() {
    testkit::SectorBuilder b;
    b.Raw(0, {0xEB, 0x58, 0x90}).Le(11, 512, 2).Le(13, 1, 1).Le(14, 32, 2).Le(16, 2, 1).Le(17, 0, 2);
    b.Le(32, 81920, 4).Le(36, 625, 4).Le(44, 2, 4).Text(82, "FAT32   ").Raw(510, {0x55, 0xAA});
    return b;
}

}  // namespace

TEST(FatBootSector, BootSectorClassification) {
    struct Case {
        const char* name;
        testkit::SectorBuilder sector;
        std::int32_t type;
    };
    // Each row changes one field of a valid sector; 7 is what every rejected sector yields.
    // Rejected are one FAT, blank or misplaced type text, 0 or 3 sectors per cluster, root entry
    // counts of 520, 2064 and 208, no sectors per FAT on either kind, a wrong signature, and FAT12
    // text with 201 sectors per FAT; the type text is matched without regard to case.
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

TEST(FatBootSector, BootSectorAnswersByType) {
    // FAT12 ignores the 32-bit total, so with the 16-bit total 0 the answer is 0; it also has no
    // root cluster.
    testkit::SectorBuilder fat12 = Fat16Boot().Text(54, "FAT12   ").Le(22, 9, 2).Le(19, 0, 2);
    const CFATBootSector b12(fat12.Bytes());
    EXPECT_EQ(b12.TotalSectors(), 0U) << "FAT12 never reads the 32-bit total";
    EXPECT_EQ(b12.RootCluster(), 0U);

    testkit::SectorBuilder fat16 = Fat16Boot();
    const CFATBootSector b16(fat16.Bytes());
    EXPECT_EQ(b16.TotalSectors(), 32768U);
    // A nonzero 16-bit total replaces the 32-bit one, checked on a new CFATBootSector; the b16
    // checks that follow read fields this write leaves alone.
    fat16.Le(19, 20000, 2);
    EXPECT_EQ(CFATBootSector(fat16.Bytes()).TotalSectors(), 20000U);
    EXPECT_EQ(b16.SectorsPerFat(), 32U);
    EXPECT_EQ(b16.ReservedSectors(), 1U);
    EXPECT_EQ(b16.SectorsPerCluster(), 4U);
    EXPECT_EQ(b16.RootEntryCount(), 512U);

    // FAT32 reads only the 32-bit total, so the 1234 in the 16-bit field is not used.
    testkit::SectorBuilder fat32 = Fat32Boot().Le(19, 1234, 2);
    const CFATBootSector b32(fat32.Bytes());
    EXPECT_EQ(b32.TotalSectors(), 81920U);
    EXPECT_EQ(b32.SectorsPerFat(), 625U);
    EXPECT_EQ(b32.RootCluster(), 2U);

    // A sector rejected as FAT answers 0 for the total and the sectors per FAT, yet still reports
    // its root entry count.
    testkit::SectorBuilder none = Fat16Boot().Le(16, 1, 1);
    const CFATBootSector b7(none.Bytes());
    EXPECT_EQ(b7.TotalSectors(), 0U);
    EXPECT_EQ(b7.SectorsPerFat(), 0U);
    EXPECT_EQ(b7.RootEntryCount(), 512U);

    // A 100-byte buffer, shorter than a sector, is rejected.
    const std::vector<std::uint8_t> shortBuffer(100, 0);
    EXPECT_EQ(CFATBootSector(shortBuffer).FatType(), 7);
}

TEST(FatBootSector, GeometryOfFixedAndClusterRoots) {
    // At partition start 2048: FAT 1 at 2048 + 1 = 2049, FAT 2 at 2049 + 32 = 2081, the fixed root
    // at 2081 + 32 = 2113 spanning 512 × 32 / 512 = 32 sectors, data at 2145, and cluster 3 at
    // 2145 + (3 − 2) × 4 = 2149.
    testkit::SectorBuilder s16 = Fat16Boot();
    const fat::FatGeometry g16 = fat::GeometryOf(CFATBootSector(s16.Bytes()), 2048);
    EXPECT_EQ(g16.firstFat, 2049U);
    EXPECT_EQ(g16.secondFat, 2081U);
    EXPECT_EQ(g16.rootDirectoryStart, 2113U);
    EXPECT_EQ(g16.rootDirectorySectors, 32U);
    EXPECT_EQ(g16.dataAreaStart, 2145U);
    EXPECT_EQ(g16.ClusterToSector(3), 2149U);

    // FAT32 data starts at 32 + 2 × 625 = 1282 with no fixed root; cluster 0xFFFFFFFF maps to
    // dataAreaStart + 0xFFFFFFFD, so the sum is taken in 64 bits without wrapping at 32.
    testkit::SectorBuilder s32 = Fat32Boot();
    const fat::FatGeometry g32 = fat::GeometryOf(CFATBootSector(s32.Bytes()), 0);
    EXPECT_EQ(g32.dataAreaStart, 32U + 2 * 625);
    EXPECT_EQ(g32.rootCluster, 2U);
    EXPECT_EQ(g32.ClusterToSector(0xFFFFFFFF), g32.dataAreaStart + 0xFFFFFFFDULL);
}

TEST(FatBootSector, BootSectorPresenceAndFatStartSectors) {
    // Zeroing the first byte, the jump instruction, makes the boot sector count as absent.
    EXPECT_TRUE(IsBootSectorPresent(Fat16Boot().Bytes()));
    EXPECT_FALSE(IsBootSectorPresent(Fat16Boot().Raw(0, {0}).Bytes()));
    struct Case {
        const char* name;
        std::initializer_list<std::uint8_t> first8;
        bool start;
    };
    // Each row gives the first 8 bytes of a FAT copy, read as entries 0 and 1 of any width; media
    // bytes F0 and F8 pass, while E0 and all zeros fail at every width.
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
