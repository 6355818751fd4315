/*
 * Tests how a folder tree is rebuilt for an NTFS partition found by scanning. It covers cutting
 * record runs into sector windows, dropping duplicate entries, picking the MFTs that fit a
 * partition, and joining records either to their MFT's tree or to the lost files. Entry parses a
 * VolumeBuilder record into an entry with properties, and Disk lays a VolumeBuilder volume at
 * sector 1000 of a 4096-sector device along with one record outside its MFT. The last test runs
 * the whole-device scan on a fixture image in which a FAT32 volume overwrote an older NTFS one. It
 * checks that most of the NTFS files come back with their content.
 */
#include "ntfs/ntfs_found_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fullscan/scan_mode.h"
#include "fullscan/whole_device_scan_job.h"
#include "ntfs/ntfs_properties.h"
#include "ntfs/ntfs_search_controller.h"
#include "storage/fs_type.h"
#include "ntfs_record_builder.h"
#include "support/utf16.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/saved_files.h"
#include "testkit/tree_helpers.h"

namespace {

using ntfs_test::Ref;
using ntfs_test::VolumeBuilder;

// The entry a record gives (record number n, its data in the clusters of runs when given).
std::unique_ptr<ntfs::CCommonFileRecordInfo> Entry(std::int64_t n, std::uint64_t parent, std::u16string_view name,
                                                   bool directory, std::vector<std::uint8_t> runs = {},
                                                   std::uint64_t size = 0) {
    auto b = VolumeBuilder::File(static_cast<std::uint32_t>(n), Ref(parent), name, directory, true, size);
    // Only when runs are given does the record get a non-resident $DATA at VCN 0 with that size,
    // so that its extents take part in the comparison of duplicates.
    if (!runs.empty()) b.NonResident(ntfs::attr::kData, runs, 0, 0, size);
    const auto bytes = b.Build();
    // The record object is made at sector 0 and used without a check, so the built bytes must form
    // a valid record.
    auto record = ntfs::RecordObject::Make(bytes, 0);
    auto e = ntfs::ParseRecordEntry(record->Base(), 0);
    // The number and properties are set after parsing, from n and from MakeNtfsProperties over the
    // same record.
    e->recordNumber = n;
    e->properties = MakeNtfsProperties(*record, 0).properties;
    return e;
}

// Turns entries into "number:name:size" strings so that a whole list compares in one assertion.
// The UTF-16 name is converted using the length the properties report.
std::vector<std::string> Names(const std::vector<std::unique_ptr<ntfs::CCommonFileRecordInfo>>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(std::to_string(e->recordNumber) + ":" +
                      support::Utf16ToUtf8({e->properties->GetName(), e->properties->GetNameLength()}) + ":" +
                      std::to_string(e->properties->GetSize()));
    }
    return out;
}

// A 4096-sector device holding VolumeBuilder's volume at sector 1000, with folder 30 "DIR",
// its file 31 "IN.TXT", file 32 "TOP.TXT" and a stray record "STRAY.TXT" outside the MFT.
constexpr std::uint64_t kFirst = 1000;
// Sector 2500 lies inside the 2048-sector volume (sectors 1000 to 3047) but after the MFT, which
// occupies sectors 1032 to 1159.
constexpr std::uint64_t kStray = kFirst + 1500;

std::vector<std::uint8_t> Disk() {
    VolumeBuilder v;
    v.Put(30, VolumeBuilder::File(30, Ref(5, 5), u"DIR", true).Build());
    v.Put(31, VolumeBuilder::File(31, Ref(30), u"IN.TXT").Build());
    v.Put(32, VolumeBuilder::File(32, Ref(5, 5), u"TOP.TXT").Build());
    // A zero-filled device of 4096 sectors of 512 bytes each.
    std::vector<std::uint8_t> disk(4096 * 512, 0);
    std::memcpy(disk.data() + kFirst * 512, v.bytes.data(), v.bytes.size());
    // Record 40 is written only to the raw device, not into the MFT, so only the run that covers
    // kStray reaches it.
    const auto stray = VolumeBuilder::File(40, Ref(5, 5), u"STRAY.TXT").Build();
    std::memcpy(disk.data() + kStray * 512, stray.data(), stray.size());
    return disk;
}

ntfs::MftLocation Mft() {
    ntfs::MftLocation m;
    // Cluster 4 times 8 sectors past the volume start gives sector 1032.
    m.record0Sector = kFirst + VolumeBuilder::kMftCluster * 8;
    // One run starting at cluster 4 that spans 64 / 4 = 16 clusters: 64 records of 1 KiB in
    // clusters of 4 KiB.
    m.runs = {{static_cast<std::int64_t>(VolumeBuilder::kMftCluster), 0, VolumeBuilder::kRecords / 4}};
    m.derivedSectorsPerCluster = 8;
    return m;
}

}  // namespace

TEST(NtfsFoundTree, RecordRunsAreCutToThePartitionIn128SectorWindows) {
    using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Runs are (first sector, record count) pairs with two sectors per record, clipped to the
    // partition's 1000 sectors from 1000. For example, 100 records at 1100 span 200 sectors, split
    // as 128 and 72, and 10 records at 990 keep only sectors 1000 to 1009. A count near the
    // maximum must not wrap when it is doubled; starting at 1500 it simply ends at sector 2000.
    const struct {
        const char* name;
        Runs runs;
        std::vector<ntfs::SectorWindow> windows;
    } cases[] = {
        {"a run inside", {{1100, 10}}, {{1100, 20}}},
        {"a run of 100 records: two windows", {{1100, 100}}, {{1100, 128}, {1228, 72}}},
        {"a run from before the partition", {{990, 10}}, {{1000, 10}}},
        {"a run past its end", {{1990, 10}}, {{1990, 10}}},
        {"runs over the partition and past it", {{0, 1000}, {2000, 5}},
         {{1000, 128}, {1128, 128}, {1256, 128}, {1384, 128}, {1512, 128}, {1640, 128}, {1768, 128}, {1896, 104}}},
        {"a count that would wrap", {{1500, ~std::uint64_t{0}}}, {{1500, 128}, {1628, 128}, {1756, 128}, {1884, 116}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntfs::RecordWindows(c.runs, 1000, 1000), c.windows);
    }
}

TEST(NtfsFoundTree, DuplicatesKeepOneEntryPerRecordNameParentKindAndExtents) {
    std::vector<std::unique_ptr<ntfs::CCommonFileRecordInfo>> entries;
    entries.push_back(Entry(40, 5, u"B.TXT", false, {0x11, 0x01, 0x20}, 10));
    entries.push_back(Entry(40, 5, u"B.TXT", false, {0x11, 0x01, 0x20}, 10));  // the same record twice
    entries.push_back(Entry(40, 5, u"B.TXT", false, {0x11, 0x01, 0x21}, 10));  // other extents
    entries.push_back(Entry(40, 5, u"A.TXT", false));
    entries.push_back(Entry(40, 6, u"A.TXT", false));                          // other parent
    entries.push_back(Entry(40, 5, u"A.TXT", true));                           // a folder
    entries.push_back(Entry(39, 5, u"A.TXT", false));
    entries.push_back(Entry(41, 5, u"E.TXT", false, {0x11, 0x01, 0x30}, 0));  // size 0: extents not compared
    entries.push_back(Entry(41, 5, u"E.TXT", false));
    ntfs::RemoveDuplicateEntries(entries);
    // Seven of the nine entries remain. The exact repeat of B.TXT goes, and the two E.TXT entries
    // merge because at size 0 the extents are ignored. The expected order is by record number,
    // then by name, with the folder first among the three 40:A.TXT entries.
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"39:A.TXT:0", "40:A.TXT:0", "40:A.TXT:0", "40:A.TXT:0",
                                                        "40:B.TXT:10", "40:B.TXT:10", "41:E.TXT:0"}));
    EXPECT_EQ(entries[1]->isDirectory, 1);  // folders first
}

TEST(NtfsFoundTree, RecordsJoinTheirMftsTreeAndTheOthersAreLost) {
    // The MFT's records are listed twice, so their duplicates must collapse; the third run reaches
    // only the stray record.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> runs = {
        {kFirst + 32, VolumeBuilder::kRecords}, {kFirst + 32, VolumeBuilder::kRecords}, {kStray, 1}};
    const struct {
        const char* name;
        bool mft, mftKnown, onlyInside;
        std::vector<std::string> paths;
    } cases[] = {
        {"an MFT that fits", true, true, false,
         {"DIR", "DIR/IN.TXT", "TOP.TXT", "LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/STRAY.TXT"}},
        {"only records inside the MFT", true, true, true, {"DIR", "DIR/IN.TXT", "TOP.TXT"}},
        // Without an MFT every record is lost; folders past the reserved records keep their files.
        {"no MFT", false, false, false,
         {"LostFiles", "LostFiles/DIR", "LostFiles/DIR/IN.TXT", "LostFiles/#Dir1", "LostFiles/#Dir1/STRAY.TXT",
          "LostFiles/#Dir1/TOP.TXT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(Disk());
        ntfs::FoundPartition p;
        p.firstSector = kFirst;
        p.sectorsPerCluster = 8;
        p.sectorCount = VolumeBuilder::kSectors;
        // Without a known record sector no volume label is read, so the label is checked only when
        // the sector is known.
        p.mftRecordSector = c.mftKnown ? Mft().record0Sector : ntfs::kUnknownSector;
        p.onlyInsideMft = c.onlyInside;
        std::vector<ntfs::MftLocation> mfts;
        if (c.mft) mfts.push_back(Mft());
        // The caller owns the returned tree and frees it with FreeTree.
        CFileSystemNode* root = ntfs::BuildFoundPartitionTree(p, mfts, runs, &dev, {}, nullptr);
        ASSERT_NE(root, nullptr);
        std::vector<std::string> paths;
        // The expected list is sorted before the comparison, so testkit::Paths must yield the
        // paths in sorted order.
        for (const auto& [path, node] : testkit::Paths(root)) paths.push_back(path);
        std::vector<std::string> expected = c.paths;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths, expected);
        if (c.mftKnown) {
            // The label VOL comes from record 3, the $Volume record that VolumeBuilder writes.
            EXPECT_EQ(support::Utf16ToUtf8(root->GetLabel()), "VOL");
        }
        FreeTree(root, true);
    }
}

TEST(NtfsFoundTree, AnMftThatDoesNotFitThePartitionIsNotUsed) {
    const struct {
        const char* name;
        std::uint64_t firstSector;
        std::uint64_t sectors;
        bool fits;
    } cases[] = {
        {"its record at its first cluster", kFirst, 2048, true},
        {"a partition starting elsewhere", kFirst + 8, 2040, false},
        {"a partition ending inside it", kFirst, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ntfs::FoundPartition p;
        p.firstSector = c.firstSector;
        p.sectorsPerCluster = 8;
        p.sectorCount = c.sectors;
        // Record 0 is at sector 1032, cluster 4 from 1000, and the MFT's run ends at sector 1159.
        // A start of 1008 would put cluster 4 at sector 1040, and a 100-sector partition ends
        // before the run does.
        EXPECT_EQ(ntfs::FittingMfts({Mft()}, p).size(), c.fits ? 1u : 0u);
    }
}

TEST(NtfsFoundTree, AnOldVolumeUnderANewerFat32OneGivesBackTheFilesWhoseRecordsSurvive) {
    // 640 files on an NTFS volume at 2048 (98,304 sectors); then a FAT32 volume of 69,632
    // sectors made at the same start by a new table. The NTFS boot sector and its folders'
    // records are gone; its backup boot sector, index records and most file records remain.
    const std::string image = testkit::FixtureImage("ntfs-under-fat32");
    const auto manifest = testkit::LoadManifest("ntfs-under-fat32");
    // The fixture image and its manifest may be absent, and then the test is skipped rather than
    // failed.
    if (image.empty() || !manifest) GTEST_SKIP() << "fixture ntfs-under-fat32 absent";
    testkit::MemoryDev dev(testkit::ReadAll(image));
    ScanOptions options = GetScanOptions();
    SetMode(kModePartition, options);
    options.rawScan = 0;
    WholeScanReport report = RunWholeScanJob(&dev, options, nullptr);
    // partitions.size() stands for "not found" until the NTFS entry at 2048 with 98,304 sectors
    // turns up.
    std::size_t ntfsIndex = report.partitions.size();
    bool fat32 = false;
    for (std::size_t i = 0; i < report.partitions.size(); ++i) {
        const auto& p = report.partitions[i];
        if (p->fsType == kFsNtfs && p->startSector == 2048 && p->sectorCount == 98304) ntfsIndex = i;
        fat32 = fat32 || (p->fsType == kFsFat32 && p->startSector == 2048 && p->sectorCount == 69632);
    }
    ASSERT_LT(ntfsIndex, report.partitions.size());
    EXPECT_TRUE(fat32);
    // dynamic_cast to a reference throws std::bad_cast if the chosen entry is of another type.
    const auto& ntfs = dynamic_cast<const CSearchedNTFSPartitionInfo&>(*report.partitions[ntfsIndex]);
    // The backup boot sector and index records must both be among the evidence bits set.
    EXPECT_EQ(ntfs.evidence & ntfs::found::kBootBackup, ntfs::found::kBootBackup);
    EXPECT_EQ(ntfs.evidence & ntfs::found::kIndexRecord, ntfs::found::kIndexRecord);

    // Trees are built for the NTFS partition only, then saved through the device into a folder.
    const FoundTrees trees = BuildFoundPartitionTrees(report, &dev, {ntfsIndex}, nullptr);
    ASSERT_NE(trees.tree, nullptr);
    const std::string folder = testkit::SaveWholeTree(dev, trees.tree.get(), "ntfs-under-fat32");
    ASSERT_FALSE(folder.empty());
    std::map<std::string, std::string> saved;  // file name -> where it went (the names are unique)
    for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
        if (f.is_regular_file()) saved[f.path().filename().string()] = f.path().string();
    }
    int files = 0, found = 0;
    for (const auto& e : manifest->entries) {
        // Only regular files under old/ in the manifest count; rfind with position 0 tests that
        // prefix.
        if (e.path.rfind("old/", 0) != 0 || e.dir) continue;
        ++files;
        const auto it = saved.find(std::filesystem::path(e.path).filename().string());
        if (it == saved.end()) continue;
        SCOPED_TRACE(e.path);
        // A file counts as found only when its saved copy matches the manifest. substr(4) below
        // drops the "old/" prefix before its folder is looked for under LostFiles.
        found += testkit::ExpectSavedAsManifest(it->second, e) ? 1 : 0;
        // No $MFT record locates them (the first records are gone): their folders are rebuilt
        // under the lost files.
        EXPECT_NE(it->second.find("/LostFiles/" + std::filesystem::path(e.path.substr(4)).parent_path().string() + "/"),
                  std::string::npos);
    }
    EXPECT_EQ(files, 640);
    EXPECT_GE(found, 631);  // the records of the other 9 lay where the FAT32 volume wrote
}
