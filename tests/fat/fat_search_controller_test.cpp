/*
 * Runs the FAT partition search over in-memory devices built sector by sector and checks what it
 * reports. Boot sectors are assembled field by field at fixed byte offsets and written into a
 * MemoryDev or SparseDev. ScanWith then drives the controller in the order it needs: SetDevice,
 * SetChunkSectors, BeginSearch, SearchChunk for each block, EndSearch and CollectResults. Other
 * tests call the free functions behind the search directly: building a candidate from one boot
 * sector, scoring its structure and classifying directory sectors. Evidence is compared as raw
 * flag bits and scores as plain numbers.
 */
#include "fat/fat_search_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/utf16.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace {

// Builds a FAT16 boot sector at the standard BPB offsets: 512-byte sectors, 4 sectors per cluster,
// 4 reserved sectors, 2 FATs, 512 root entries and the 0x55AA signature. With the defaults the
// data area starts 4 + 2 * 24 + 32 = 84 sectors into the volume, which the first test expects as
// 1000 + 84.
testkit::SectorBuilder Fat16Boot(std::uint32_t total = 24576, std::uint32_t sectorsPerFat = 24) {
    testkit::SectorBuilder b(512);
    b.Raw(0, {0xEB, 0x3C, 0x90}).Text(3, "mkfs.fat");
    b.Le(11, 512, 2).Le(13, 4, 1).Le(14, 4, 2).Le(16, 2, 1).Le(17, 512, 2).Le(21, 0xF8, 1);
    b.Le(22, sectorsPerFat, 2).Le(32, total, 4).Le(38, 0x29, 1).Text(54, "FAT16   ").Raw(510, {0x55, 0xAA});
    return b;
}

// Builds a FAT32 boot sector with 1 sector per cluster, 32 reserved sectors, 2 FATs of 540
// sectors, FSInfo at sector 1 and the backup boot sector at sector 6. Its data area starts 32 + 2
// * 540 = 1112 sectors in, so a volume at 1000 has its root cluster 2 at sector 2112.
testkit::SectorBuilder Fat32Boot(std::uint32_t total = 69632, std::uint32_t rootCluster = 2) {
    testkit::SectorBuilder b(512);
    b.Raw(0, {0xEB, 0x58, 0x90}).Text(3, "mkfs.fat");
    b.Le(11, 512, 2).Le(13, 1, 1).Le(14, 32, 2).Le(16, 2, 1).Le(21, 0xF8, 1);
    b.Le(32, total, 4).Le(36, 540, 4).Le(44, rootCluster, 4).Le(48, 1, 2).Le(50, 6, 2);
    b.Le(66, 0x29, 1).Text(82, "FAT32   ").Raw(510, {0x55, 0xAA});
    return b;
}

// Writes the bytes at the start of the given sector and leaves the rest of that sector as it was.
void Put(testkit::MemoryDev& dev, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    std::memcpy(dev.Bytes().data() + sector * kSectorSize, bytes.data(), bytes.size());
}

// The sparse variant writes through the pointer that Sector returns for that one sector.
void Put(testkit::SparseDev& dev, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    std::memcpy(dev.Sector(sector), bytes.data(), bytes.size());
}

// Runs one whole search in the order the controller needs and returns its candidates. The device
// is walked in blocks of 6144 sectors, and the last block is cut to what remains: 100000 sectors
// give 16 full blocks and one of 1696.
std::vector<std::unique_ptr<CSearchedPartitionInfo>> ScanWith(CFATSearchController& c, IStorageDev& dev) {
    constexpr std::uint32_t kBlock = 6144;
    c.SetDevice(&dev);
    c.SetChunkSectors(kBlock);
    c.BeginSearch();
    SearchStatistics stats;
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += kBlock) {
        c.SearchChunk(first, std::min<std::uint64_t>(kBlock, dev.GetSectorCount() - first), stats);
    }
    c.EndSearch();
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> list;
    c.CollectResults(list);
    return list;
}

// The first two FAT32 entries, 0x0FFFFFF8 and 0x0FFFFFFF, as they open a FAT copy. Placing them at
// the start of both copies is what lets the search keep a FAT32 boot sector as a candidate.
constexpr std::uint8_t kFat32Start[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};

}  // namespace

// Each candidate is built from one boot sector taken to lie at sector 1000. FAT16 clusters are
// (24576 - 84) / 4 = 6123 and FAT32 clusters are 69632 - 1112 = 68520. A FAT16 volume that runs
// past the device is refused, while a FAT32 one is shortened to the 69000 sectors that a
// 70000-sector device holds. A FAT of 10 sectors has 2560 16-bit entries, too few for 6123
// clusters.
TEST(FatSearchController, CandidatesFromBootSectorsFitTheirTypeAndTheDevice) {
    const struct {
        const char* name;
        testkit::SectorBuilder boot;
        bool backup;
        std::uint64_t device;
        bool made;
        std::int32_t type;
        std::uint64_t dataStart, sectors;
        std::uint32_t clusters, flags;
    } cases[] = {
        {"FAT16", Fat16Boot(), false, 100'000, true, 1, 1000 + 84, 24576, (24576 - 84) / 4, 0x002},
        {"FAT16 read as a backup has no boot evidence", Fat16Boot(), true, 100'000, true, 1, 1084, 24576, 6123, 0},
        {"FAT16 cut by the device's end below its cluster range", Fat16Boot(), false, 11'000, false, 0, 0, 0, 0, 0},
        {"FAT16 whose FAT cannot hold its clusters", Fat16Boot(24576, 10), false, 100'000, false, 0, 0, 0, 0, 0},
        {"FAT16 with no room for data", Fat16Boot(80), false, 100'000, false, 0, 0, 0, 0, 0},
        {"FAT32", Fat32Boot(), false, 100'000, true, 2, 1000 + 32 + 1080, 69632, 69632 - 1112, 0x004},
        {"FAT32 backup", Fat32Boot(), true, 100'000, true, 2, 2112, 69632, 68520, 0x008},
        {"FAT32 whose root cluster lies past its clusters", Fat32Boot(69632, 70000), false, 100'000, false, 0, 0, 0, 0, 0},
        {"FAT32 cut by the device's end: sized by what the device holds", Fat32Boot(), false, 70'000, true, 2, 2112,
         69'000, 69'000 - 1112, 0x004},
        {"FAT32 claiming 2^32 - 1 sectors with a FAT for far fewer", Fat32Boot(0xFFFFFFFF), false, 100'000, false, 0, 0,
         0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backup argument changes only the evidence bit: a FAT16 sector read as a backup gets
        // no flag, while a FAT32 backup gets 0x008 instead of 0x004.
        const auto made = fat::CandidateFromBootSector(c.boot.Bytes(), 1000, c.backup, c.device);
        ASSERT_EQ(made != nullptr, c.made);
        if (!made) continue;
        EXPECT_EQ(made->fsType, c.type);
        EXPECT_EQ(made->startSector, 1000u);
        EXPECT_EQ(made->firstSector, c.dataStart);
        EXPECT_EQ(made->sectorCount, c.sectors);
        EXPECT_EQ(made->clusterCount, c.clusters);
        EXPECT_EQ(made->evidenceFlags, c.flags);
    }
}

// Scores come from the fs type and the evidence bits alone. The cases pin the weights: dropping
// 0x008 from a full FAT32 set costs 4 points, and 0x010 on its own gives 30.
TEST(FatSearchController, StructureScoreAddsFatCopiesAndBootSectors) {
    const struct {
        std::int32_t type;
        std::uint32_t flags;
        std::int64_t score;
    } cases[] = {
        {2, 0x004 | 0x008 | 0x040 | 0x100, 100}, {2, 0x004 | 0x040 | 0x100, 96}, {2, 0x008 | 0x040, 92},
        {2, 0x010, 30},                          {1, 0x002 | 0x040 | 0x100, 100}, {0, 0x100, 61},
        {1, 0x010 | 0x040, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " flags " << c.flags);
        CFATSearchedPartitionInfo p;
        p.fsType = c.type;
        p.evidenceFlags = c.flags;
        EXPECT_EQ(fat::FatStructureScore(p), c.score);
    }
}

// A FAT32 volume at 1000 has its backup boot sector at 1006 and its FAT copies at 1032 and 1032 +
// 540. The primary and the backup merge into one candidate, and the backup alone still places the
// volume at 1000. Without FAT start marks, no candidate is reported.
TEST(FatSearchController, Fat32BootSectorAndItsBackupMakeOneCandidateConfirmedByItsFats) {
    const struct {
        const char* name;
        bool primary, backup, fats;
        std::size_t candidates;
        std::uint32_t flags;
    } cases[] = {
        {"boot sector, backup and both FATs", true, true, true, 1, 0x004 | 0x008 | 0x040 | 0x080 | 0x100 | 0x200},
        {"backup and both FATs", false, true, true, 1, 0x008 | 0x040 | 0x080 | 0x100 | 0x200},
        {"boot sector and backup without FATs: dropped", true, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(100'000);
        const auto boot = Fat32Boot();
        if (c.primary) Put(dev, 1000, boot.Bytes());
        if (c.backup) Put(dev, 1006, boot.Bytes());
        if (c.fats) {
            Put(dev, 1032, kFat32Start);
            Put(dev, 1032 + 540, kFat32Start);
        }
        CFATSearchController controller;
        const auto list = ScanWith(controller, dev);
        ASSERT_EQ(list.size(), c.candidates);
        if (list.empty()) continue;
        // The cast relies on the controller reporting candidates of its own FAT candidate type.
        const auto& f = dynamic_cast<const CFATSearchedPartitionInfo&>(*list[0]);
        EXPECT_EQ(f.startSector, 1000u);
        EXPECT_EQ(f.evidenceFlags, c.flags);
    }
}

// Root cluster 2 sits at sector 2112. A label that follows deleted entries (first byte 0xE5) is
// still found. A label in the next sector is not read, because with one sector per cluster that
// sector lies past the root's first cluster.
TEST(FatSearchController, TheLabelComesFromTheFirstRootClusterOnly) {
    const struct {
        const char* name;
        std::uint64_t at;  // sector of the label entry
        std::size_t slot;
        const char* label;
    } cases[] = {
        {"first entry of the root cluster", 2112, 0, "NEWLABEL"},
        {"after a deleted entry", 2112, 2, "NEWLABEL"},
        {"in the root's second cluster", 2113, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(100'000);
        Put(dev, 1000, Fat32Boot().Bytes());
        Put(dev, 1032, kFat32Start);
        Put(dev, 1032 + 540, kFat32Start);
        testkit::SectorBuilder root(512);
        // Fills every slot before the label with a deleted file entry.
        for (std::size_t i = 0; i < c.slot; ++i) root.Raw(32 * i, {0xE5, 'O', 'L', 'D'}).Le(32 * i + 11, 0x20, 1);
        // An 11-byte name padded with spaces, plus attribute 0x08, makes a volume label entry; the
        // reported label drops the padding.
        root.Text(32 * c.slot, "NEWLABEL   ").Le(32 * c.slot + 11, 0x08, 1);
        Put(dev, c.at, root.Bytes());
        CFATSearchController controller;
        const auto list = ScanWith(controller, dev);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(support::Utf16ToUtf8(list[0]->Label()), c.label);
    }
}

namespace {

// One 32-byte entry: name (11 bytes), attributes, first cluster and size; 2024-01-01 dates.
void Entry(testkit::SectorBuilder& b, std::size_t slot, const char* name, std::uint8_t attributes,
           std::uint32_t cluster, std::uint32_t size) {
    // Slots are 32 bytes wide, so slot 2 starts at byte 64. The cluster is split into its high
    // word at offset 20 and its low word at offset 26, and 0x5821 fills the creation, access and
    // write dates.
    const std::size_t at = slot * 32;
    b.Text(at, name).Le(at + 11, attributes, 1).Le(at + 16, 0x5821, 2).Le(at + 18, 0x5821, 2);
    b.Le(at + 20, cluster >> 16, 2).Le(at + 24, 0x5821, 2).Le(at + 26, cluster & 0xFFFF, 2).Le(at + 28, size, 4);
}

// Builds a folder's first sector: the dot entry names the folder's own cluster, the dotdot entry
// names its parent, and one 100-byte file at cluster own + 1 follows.
testkit::SectorBuilder FolderStart(std::uint32_t own, std::uint32_t parent) {
    testkit::SectorBuilder b(512);
    Entry(b, 0, ".          ", 0x10, own, 0);
    Entry(b, 1, "..         ", 0x10, parent, 0);
    Entry(b, 2, "NOTES   TXT", 0x20, own + 1, 100);
    return b;
}

}  // namespace

// Kind 2 is a folder's first sector and also yields its own and parent clusters; kind 1 is a
// sector of plain entries; kind 0 is refused. A single file is too little evidence, two live files
// may not share a first cluster, and a nonempty file at cluster 0 is refused. Garbage after the
// dot entries leaves a count of 0 but still keeps kind 2.
TEST(FatSearchController, DirectorySectorsAreClassifiedByTheirEntries) {
    const struct {
        const char* name;
        std::function<void(testkit::SectorBuilder&)> fill;
        int kind;
        std::uint32_t own, parent, count;
    } cases[] = {
        {"a folder's first sector", [](auto& b) { b = FolderStart(5, 0); }, 2, 5, 0, 1},
        {"two files, then the end", [](auto& b) {
             Entry(b, 0, "A       TXT", 0x20, 7, 10);
             Entry(b, 1, "B       TXT", 0x20, 9, 10);
         }, 1, 0, 0, 2},
        {"a deleted file counts", [](auto& b) {
             Entry(b, 0, "A       TXT", 0x20, 7, 10);
             Entry(b, 1, "\xE5" "B      TXT", 0x20, 7, 10);
         }, 1, 0, 0, 2},
        {"one file is too little", [](auto& b) { Entry(b, 0, "A       TXT", 0x20, 7, 10); }, 0, 0, 0, 1},
        {"two live files sharing a first cluster", [](auto& b) {
             Entry(b, 0, "A       TXT", 0x20, 7, 10);
             Entry(b, 1, "B       TXT", 0x20, 7, 10);
             Entry(b, 2, "C       TXT", 0x20, 9, 10);
         }, 0, 0, 0, 1},
        {"dot entries, then garbage", [](auto& b) {
             b = FolderStart(5, 3);
             b.Raw(64, {0x01, 0x02, 0x03}).Le(64 + 11, 0x40, 1);
         }, 2, 5, 3, 0},
        {"a file whose size and cluster disagree", [](auto& b) {
             Entry(b, 0, "A       TXT", 0x20, 0, 10);
             Entry(b, 1, "B       TXT", 0x20, 9, 10);
         }, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SectorBuilder b(512);
        c.fill(b);
        const fat::DirectorySector d = fat::ClassifyDirectorySector(b.Bytes());
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.ownCluster, c.own);
        EXPECT_EQ(d.parentCluster, c.parent);
        EXPECT_EQ(d.count, c.count);
    }
}

// With k sectors per cluster, folders at clusters 10 and 20 lie 8k and 18k sectors past the data
// start. The dotdot link from cluster 20 to cluster 10 fixes both the data start and k. The cases
// expect k up to 8 to be read as FAT32 and k of 16 or 32 as FAT16, each with flag 0x010 and score
// 30.
TEST(FatSearchController, TwoFoldersOfOneVolumeAgreeOnItsClusterSize) {
    constexpr std::uint64_t kData = 100'000;
    const struct {
        std::uint32_t k;
        std::int32_t type;
    } cases[] = {{2, 2}, {4, 2}, {8, 2}, {16, 1}, {32, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " sectors per cluster");
        testkit::SparseDev dev(1'000'000);
        Put(dev, kData + c.k * 8, FolderStart(10, 0).Bytes());   // cluster 10
        Put(dev, kData + c.k * 18, FolderStart(20, 10).Bytes());  // cluster 20
        CFATSearchController controller;
        const auto list = ScanWith(controller, dev);
        ASSERT_EQ(list.size(), 1u);
        const auto& f = dynamic_cast<const CFATSearchedPartitionInfo&>(*list[0]);
        EXPECT_EQ(f.firstSector, kData);
        EXPECT_EQ(f.sectorsPerCluster, static_cast<std::int32_t>(c.k));
        EXPECT_EQ(f.fsType, c.type);
        EXPECT_EQ(f.foldersMatched, 1u);
        EXPECT_EQ(f.evidenceFlags, 0x010u);
        EXPECT_EQ(f.structureScore, 30);
        // Two FATs and one reserved sector before the data (and a root folder on FAT16).
        EXPECT_EQ(f.startSector + 1 + 2 * f.sectorsPerFat + (c.type == 2 ? 0 : f.rootSectorsOrCluster), kData);
    }
}

// Every sector of a 65536-sector device is a folder's first sector, and the own clusters repeat
// after 60000 sectors. Each sector is still recorded as a directory sector, and any candidate that
// is reported must rest on at least one matched folder.
TEST(FatSearchController, DirectorySectorsEverywhereStayBounded) {
    // 32 MiB of folder first sectors, each naming another cluster.
    testkit::MemoryDev dev(65536);
    for (std::uint64_t s = 0; s < dev.GetSectorCount(); ++s) {
        Put(dev, s, FolderStart(static_cast<std::uint32_t>(s % 60000 + 2), 0).Bytes());
    }
    CFATSearchController controller;
    const auto list = ScanWith(controller, dev);
    EXPECT_EQ(controller.DirectorySectors().size(), 65536u);
    for (const auto& p : list) EXPECT_GE(p->foldersMatched, 1u);
}
