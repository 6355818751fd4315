// Partition Recovery on a disk whose MBR was zeroed (FAT16, FAT32, NTFS and exFAT partitions
// made by sfdisk and the formatting tools), intact and with more of its structures wiped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fullscan/partition_ranking.h"
#include "fullscan/scan_mode.h"
#include "fullscan/whole_device_scan_job.h"
#include "exfat/exfat_search_controller.h"
#include "fat/fat_candidate.h"
#include "ntfs/ntfs_search_controller.h"
#include "ntfs/ntfs_structures.h"
#include "storage/fs_type.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/saved_files.h"
#include "testkit/tree_helpers.h"

namespace {

struct Part {
    const char* prefix;
    std::int32_t fsType;
    std::uint64_t start;
    std::uint64_t sectors;
    const char* label;
};

// What sfdisk made, and the labels the formatting tools wrote.
constexpr Part kParts[] = {
    {"p0/", kFsFat16, 2048, 24576, "FIX"},
    {"p1/", kFsFat32, 26624, 69632, "FIX"},
    {"p2/", kFsNtfs, 96256, 16384, ""},
    {"p3/", kFsExFat, 112640, 16384, "FIXEXFAT"},
};

// The start sector of kParts[2]; the tests wipe sectors relative to it, and kNtfsStart + 16383 is
// the last sector of that 16384-sector partition.
constexpr std::uint64_t kNtfsStart = 96256;

// Sector and count are in kSectorSize units, and nothing is checked, so sector + count must stay
// within the disk (131072 sectors once SetUp has passed).
void Zero(std::vector<std::uint8_t>& disk, std::uint64_t sector, std::uint64_t count) {
    std::memset(disk.data() + sector * kSectorSize, 0, count * kSectorSize);
}

// The sector of the NTFS partition's $MFTMirr, from its boot sector.
std::uint64_t MirrorSector(const std::vector<std::uint8_t>& disk) {
    // Parses only the partition's first sector, so this must run on a disk whose NTFS boot sector
    // is still intact.
    const auto boot = ntfs::ReadBootSector(std::span(disk).subspan(kNtfsStart * kSectorSize, kSectorSize));
    // Worked example: with a mirror cluster of 2 and 8 sectors per cluster, the result is 96256 +
    // 16 = 96272. An unreadable boot sector gives 0, which callers reject by requiring a result
    // above kNtfsStart.
    return boot ? kNtfsStart + boot->mirrorCluster * boot->sectorsPerCluster : 0;
}

// Keeps the scanned device alive next to its report, because the tree builds later read through
// the same device. The unique_ptr keeps the device's address fixed when a Scanned is moved.
struct Scanned {
    std::unique_ptr<testkit::MemoryDev> dev;
    WholeScanReport report;
};

// Takes the disk by value, so callers either copy the fixture or move a damaged copy in.
Scanned Scan(std::vector<std::uint8_t> disk) {
    Scanned s;
    s.dev = std::make_unique<testkit::MemoryDev>(std::move(disk));
    ScanOptions options = GetScanOptions();
    SetMode(kModePartition, options);
    // With the raw scan off, partitions come only from file system structures, so carved files
    // cannot stand in for a missing volume.
    options.rawScan = 0;  // the file systems alone
    s.report = RunWholeScanJob(s.dev.get(), options, nullptr);
    return s;
}

// Returns the first suggested partition of the type in report order, or nullptr. The tests expect
// at most one suggestion per type, so the first is enough.
const CSearchedPartitionInfo* Suggested(const WholeScanReport& r, std::int32_t fsType) {
    for (const auto& p : r.partitions) {
        if (p->suggestion != 0 && p->fsType == fsType) return p.get();
    }
    return nullptr;
}

// The volume root of a joined tree whose name ends with the type's name.
CFileNode* VolumeOf(CFileNode* joined, std::int32_t fsType) {
    // Looks only at the direct children of the joined root and matches on file system type.
    for (CFileNode* c = joined->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        if (c->GetFileSystemType() == fsType) return c;
    }
    return nullptr;
}

// Every manifest entry of the partition is in its built volume, by path.
void ExpectManifestListed(CFileNode* volume, const testkit::Manifest& manifest, const Part& part) {
    ASSERT_NE(volume, nullptr);
    const auto paths = testkit::Paths(volume);
    int checked = 0;
    for (const auto& e : manifest.entries) {
        // rfind at position 0 is a prefix test: only entries under this partition's prefix are
        // checked.
        if (e.path.rfind(part.prefix, 0) != 0) continue;
        // Turns a manifest path such as "p1/a/b.txt" into "a/b.txt", the path form returned by
        // testkit::Paths.
        const std::string rel = e.path.substr(std::strlen(part.prefix));
        SCOPED_TRACE(rel);
        const auto it = paths.find(rel);
        // An ASSERT inside a void helper returns from the helper only; the calling test carries on
        // with its other partitions.
        ASSERT_NE(it, paths.end());
        // Only files have a size to compare; directories are matched by path alone.
        if (!e.dir) {
            EXPECT_EQ(it->second->GetProperties()->GetSize(), e.size);
        }
        ++checked;
    }
    // Requiring at least four matches stops a partition with no manifest entries from passing
    // without checking anything.
    EXPECT_GE(checked, 4);
}

class PartitionRecovery : public testing::Test {
protected:
    void SetUp() override {
        const std::string image = testkit::FixtureImage("lost-mbr");
        manifest = testkit::LoadManifest("lost-mbr");
        // Skips the tests, rather than failing them, when either the image or its manifest cannot
        // be loaded.
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture lost-mbr absent";
        disk = testkit::ReadAll(image);
        // 131072 sectors hold every partition in kParts: the last one ends at 112640 + 16384 =
        // 129024.
        ASSERT_EQ(disk.size(), 131072u * kSectorSize);
    }
    std::vector<std::uint8_t> disk;
    std::optional<testkit::Manifest> manifest;
};

}  // namespace

TEST_F(PartitionRecovery, SuggestsExactlyThePartitionsSfdiskMadeWithTheirLabels) {
    Scanned s = Scan(disk);
    ASSERT_TRUE(s.report.started);
    std::size_t suggested = 0;
    // Counts every suggestion, so an extra suggested volume fails the test even when all four
    // expected volumes are found.
    for (const auto& p : s.report.partitions) suggested += p->suggestion != 0 ? 1u : 0u;
    EXPECT_EQ(suggested, std::size(kParts));
    for (const Part& part : kParts) {
        SCOPED_TRACE(part.prefix);
        const CSearchedPartitionInfo* p = Suggested(s.report, part.fsType);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->startSector, part.start);
        EXPECT_EQ(p->sectorCount, part.sectors);
        EXPECT_EQ(support::Utf16ToUtf8(p->Label()), part.label);
        EXPECT_GT(p->rank, 0.8);
    }
    // Boot sector and backup, the $MFT and its mirror agreeing with the $MFT location.
    const auto* ntfs = dynamic_cast<const CSearchedNTFSPartitionInfo*>(Suggested(s.report, kFsNtfs));
    ASSERT_NE(ntfs, nullptr);
    EXPECT_EQ(ntfs->evidence, 0x01 | 0x02 | 0x04 | 0x08 | 0x10);
    const auto* fat32 = dynamic_cast<const CFATSearchedPartitionInfo*>(Suggested(s.report, kFsFat32));
    ASSERT_NE(fat32, nullptr);
    // The mask tests only these four bits; any other FAT evidence bits may be set or clear.
    EXPECT_EQ(fat32->evidenceFlags & 0x14C, 0x14Cu);  // boot, backup at +6, both FAT starts
    EXPECT_EQ(fat32->structureScore, 100);

    // DefaultPicks chooses which partitions to build; failed must be empty, so every picked volume
    // yields a tree.
    const FoundTrees trees = BuildFoundPartitionTrees(s.report, s.dev.get(), DefaultPicks(s.report), nullptr);
    ASSERT_NE(trees.tree, nullptr);
    EXPECT_TRUE(trees.failed.empty());
    for (const Part& part : kParts) {
        SCOPED_TRACE(part.prefix);
        ExpectManifestListed(VolumeOf(trees.tree.get(), part.fsType), *manifest, part);
    }
}

TEST_F(PartitionRecovery, VolumesWithDamagedBootSectorsAreFoundThroughWhatRemains) {
    const struct {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::int32_t fsType;
        bool exactSize;
    } cases[] = {
        {"NTFS boot sector wiped: its backup at the last sector",
         [](auto& d) { Zero(d, kNtfsStart, 1); }, kFsNtfs, true},
        {"NTFS boot sector and backup wiped: the $MFT and its mirror",
         [](auto& d) { Zero(d, kNtfsStart, 1); Zero(d, kNtfsStart + 16383, 1); }, kFsNtfs, false},
        {"FAT32 boot sector wiped: the backup six sectors in",
         [](auto& d) { Zero(d, 26624, 1); }, kFsFat32, true},
        {"exFAT main boot region wiped: the backup region",
         [](auto& d) { Zero(d, 112640, 12); }, kFsExFat, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh copy, so the wipes of earlier cases never carry over into
        // later ones.
        std::vector<std::uint8_t> damaged = disk;
        c.damage(damaged);
        Scanned s = Scan(std::move(damaged));
        // Dereferenced without a check: every case's type appears in kParts.
        const Part& part = *std::find_if(std::begin(kParts), std::end(kParts),
                                         [&](const Part& p) { return p.fsType == c.fsType; });
        const CSearchedPartitionInfo* p = Suggested(s.report, c.fsType);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->startSector, part.start);
        if (c.exactSize) {
            EXPECT_EQ(p->sectorCount, part.sectors);
        } else {
            // Sized by its $Bitmap: whole clusters, at most 63 more than the volume had.
            EXPECT_GE(p->sectorCount + 8, part.sectors - 1);
            EXPECT_LE(p->sectorCount, part.sectors + 64 * 8);
        }
        // The position of the suggested partition in the report, so that only that one tree is
        // built.
        const auto index = static_cast<std::size_t>(
            std::find_if(s.report.partitions.begin(), s.report.partitions.end(), [&](const auto& q) { return q.get() == p; }) -
            s.report.partitions.begin());
        const FoundTrees trees = BuildFoundPartitionTrees(s.report, s.dev.get(), {index}, nullptr);
        ASSERT_NE(trees.tree, nullptr);
        ExpectManifestListed(VolumeOf(trees.tree.get(), c.fsType), *manifest, part);
    }
}

TEST_F(PartitionRecovery, MftWithoutItsMirrorScoresLessAndStillSavesItsFiles) {
    std::vector<std::uint8_t> bootless = disk;
    // The mirror is located on the intact disk, before its boot sector and backup are wiped.
    const std::uint64_t mirror = MirrorSector(disk);
    ASSERT_GT(mirror, kNtfsStart);
    Zero(bootless, kNtfsStart, 1);
    Zero(bootless, kNtfsStart + 16383, 1);
    std::vector<std::uint8_t> mirrorless = bootless;
    // Removes only the mirror's copy of the $MFT record; the $MFT itself stays readable.
    Zero(mirrorless, mirror, 2);  // the mirror's copy of the $MFT record

    Scanned withMirror = Scan(std::move(bootless));
    Scanned without = Scan(std::move(mirrorless));
    const auto* a = dynamic_cast<const CSearchedNTFSPartitionInfo*>(Suggested(withMirror.report, kFsNtfs));
    const auto* b = dynamic_cast<const CSearchedNTFSPartitionInfo*>(Suggested(without.report, kFsNtfs));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->evidence, 0x04 | 0x08 | 0x10);
    // Only the $MFT bit remains once the mirror is gone.
    EXPECT_EQ(b->evidence, 0x08);
    // Agreement of $MFT, $MFTMirr and the location: +30; the mirror's copy seen: +10.
    EXPECT_EQ(a->structureScore - b->structureScore, 40);
    // The start sector is still found from the $MFT alone.
    EXPECT_EQ(b->startSector, kNtfsStart);

    const std::size_t index = static_cast<std::size_t>(
        std::find_if(without.report.partitions.begin(), without.report.partitions.end(),
                     [&](const auto& q) { return q.get() == b; }) -
        without.report.partitions.begin());
    const FoundTrees trees = BuildFoundPartitionTrees(without.report, without.dev.get(), {index}, nullptr);
    ASSERT_NE(trees.tree, nullptr);
    CFileNode* volume = VolumeOf(trees.tree.get(), kFsNtfs);
    ASSERT_NE(volume, nullptr);
    const std::string folder = testkit::SaveWholeTree(*without.dev, volume, "lost-ntfs-mft");
    ASSERT_FALSE(folder.empty());
    int checked = 0;
    for (const auto& e : manifest->entries) {
        // Checks only the NTFS partition's live files; folders and deleted entries are skipped.
        if (e.path.rfind("p2/", 0) != 0 || e.dir || e.deleted) continue;
        SCOPED_TRACE(e.path);
        // substr(3) strips the "p2/" prefix, so the manifest path maps into the saved folder.
        checked += testkit::ExpectSavedAsManifest(folder + "/" + e.path.substr(3), e) ? 1 : 0;
    }
    // Exactly two files must be saved with their manifest contents.
    EXPECT_EQ(checked, 2);
}

TEST_F(PartitionRecovery, ARawOnlyScanFindsNoPartitionAndListsTheCarvedFiles) {
    // Copies the fixture, because this test builds its device directly instead of going through
    // Scan.
    auto dev = std::make_unique<testkit::MemoryDev>(disk);
    ScanOptions options = GetScanOptions();
    SetMode(kModeFull, options);
    // In raw-only mode the full scan must carve files without reporting any partition, yet still
    // give a non-empty tree.
    options.rawOnly = 1;
    const WholeScanReport report = RunWholeScanJob(dev.get(), options, nullptr);
    EXPECT_TRUE(report.partitions.empty());
    ASSERT_NE(report.tree, nullptr);
    EXPECT_NE(report.tree->GetFirstChild(), nullptr);
}
