/*
 * Checks the NTFS scanner against fixture images and a corpus volume, comparing the tree it builds
 * with each image's manifest of paths, sizes, states, flags and run lists. Scan turns one scan
 * into an owned tree plus a map from path to node. Find locates a manifest entry in that map,
 * falling back to lost-files groups for orphans. ExpectManifestListed uses both to run the
 * per-entry checks that most tests share. Further tests cover volume geometry, byte-identical
 * read-back, cancellation and progress stages, and unreadable sectors recovered from the mirror or
 * costing one batch.
 */
#include "ntfs/ntfs_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "model/build_callback.h"
#include "model/file_node.h"
#include "ntfs/ntfs_properties.h"
#include "recover/file_writer.h"
#include "ntfs/ntfs_data_hooks.h"
#include "support/byte_reader.h"
#include "support/string_table.h"
#include "support/utf16.h"
#include "testkit/cancel_at_stage.h"
#include "testkit/fixtures.h"
#include "testkit/tree_helpers.h"
#include "testkit/memory_dev.h"

namespace {

using testkit::Paths;
using testkit::CancelAtStage;
using testkit::ReadAll;
using testkit::UnixTime;

// Owns the scanned tree through root; the nodes in paths point into that tree and are valid only
// while root lives.
struct Scanned {
    TreePtr root;
    std::map<std::string, CFileNode*> paths;
};

// When the scan finds nothing readable, root is null and paths stays empty, so callers must check
// root before using the map. A null progress callback is allowed.
Scanned Scan(IStorageDev& dev, IDIRBuildCallback* progress = nullptr) {
    Scanned s;
    s.root.reset(ScanNtfsVolume(&dev, 0, progress));
    if (s.root) s.paths = Paths(s.root.get());
    return s;
}

// Where a manifest entry is expected: its own path, or under a lost-files group for an orphan.
CFileNode* Find(const Scanned& s, const testkit::ManifestEntry& e) {
    // The exact path is tried first. Only entries tagged orphan get the fallback search; any other
    // miss returns null and fails the caller's assert.
    if (auto it = s.paths.find(e.path); it != s.paths.end()) return it->second;
    if (!e.Has("orphan")) return nullptr;
    // Takes the last path component: "New Folder/plan.txt" gives "plan.txt". With no slash, rfind
    // gives npos, npos + 1 wraps to 0, and base is the whole path.
    const std::string base = e.path.substr(e.path.rfind('/') + 1);
    for (const auto& [path, node] : s.paths) {
        // Matches any group under LostFiles/#Dir whose path ends in "/" + base, e.g.
        // "LostFiles/#Dir1/plan.txt". The size check keeps the compare offset from underflowing.
        // The map is sorted, so with two orphans of one name, both resolve to the first match.
        if (path.rfind("LostFiles/#Dir", 0) == 0 && path.size() > base.size() &&
            path.compare(path.size() - base.size() - 1, std::string::npos, "/" + base) == 0) {
            return node;
        }
    }
    return nullptr;
}

// Its ASSERTs end only this helper, not the calling test, so callers keep running after a fatal
// failure here. It scans the device once, separately from any scan the caller makes.
void ExpectManifestListed(const std::string& name, IStorageDev& dev) {
    const auto manifest = testkit::LoadManifest(name);
    ASSERT_TRUE(manifest.has_value());
    const Scanned s = Scan(dev);
    ASSERT_NE(s.root, nullptr);
    for (const testkit::ManifestEntry& e : manifest->entries) {
        SCOPED_TRACE(e.path);
        if (e.Has("overwritten")) continue;  // its record now belongs to another folder
        CFileNode* node = Find(s, e);
        ASSERT_NE(node, nullptr);
        const IFileProperties* p = node->GetProperties();
        EXPECT_EQ(p->GetValidMask(), 0xFFU);
        // Deletion is tested as one bit, so other state bits on the node do not affect the check.
        EXPECT_EQ((p->GetState() & kStateDeleted) != 0, e.deleted);
        EXPECT_EQ(p->IsFolder(), e.dir);
        // Size, time, flag and run checks apply to files only; folders are checked only for state
        // and for being folders.
        if (!e.dir) {
            EXPECT_EQ(p->GetSize(), static_cast<std::int64_t>(e.size));
            // An entry without a recorded modification time skips this check.
            if (e.mtime) {
                EXPECT_EQ(UnixTime(p->GetModificationTime()), *e.mtime);
            }
            struct Flag {
                const char* note;
                std::uint16_t bit;
            };
            // Each bit must be set exactly when the manifest tags the entry with its note, so an
            // unexpected flag fails just as a missing one does.
            for (const Flag f : {Flag{"hidden", kAttrHidden}, Flag{"system", kAttrSystem},
                                 Flag{"readonly", kAttrReadOnly}, Flag{"compressed", kAttrCompressed}}) {
                // A resident file in a compressed folder carries the folder's flag on its $DATA.
                if (f.bit == kAttrCompressed && e.Has("resident")) continue;
                EXPECT_EQ((p->GetAttributes() & f.bit) != 0, e.Has(f.note)) << f.note;
            }
            const IDataRunList* runs = p->GetDataRunList();
            // Empty resident files are exempt from needing a run list.
            if (e.Has("resident") && e.size > 0) {
                ASSERT_NE(runs, nullptr);
                EXPECT_TRUE(runs->IsResident());
            }
            if (e.Has("sparse")) {
                ASSERT_NE(runs, nullptr);
                bool sparse = false;
                // Passes if any run is a hole; where the hole lies is not checked.
                for (const DataRun& r : runs->Runs()) sparse = sparse || r.start == kSparseRun;
                EXPECT_TRUE(sparse);
            }
        }
    }
}

}  // namespace

// Beyond the manifest, this test checks the root's name, type, label and geometry, the lost-files
// layout, and that metafiles stay hidden.
TEST(NtfsScan, BasicImageListsEveryManifestFile) {
    const std::string image = testkit::FixtureImage("ntfs-basic");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-basic absent";
    testkit::MemoryDev dev(ReadAll(image));
    ExpectManifestListed("ntfs-basic", dev);

    // A second scan is needed because ExpectManifestListed keeps its tree to itself.
    const Scanned s = Scan(dev);
    auto* root = static_cast<CFileSystemNode*>(s.root.get());
    EXPECT_EQ(root->GetProperties()->NameString(), u"1 NTFS");
    EXPECT_EQ(root->GetFileSystemType(), kFsNtfs);
    EXPECT_EQ(root->GetLabel(), u"FIX");
    // Seeded with 1 and 0, so the expectations prove that GetVolumeLocation wrote both values.
    std::uint64_t first = 1;
    std::int32_t perCluster = 0;
    root->GetVolumeLocation(first, perCluster);
    EXPECT_EQ(first, 0U);
    EXPECT_EQ(perCluster, 8);
    // The orphans of the reused folder record share one group; hidden metafiles never show.
    ASSERT_TRUE(s.paths.count("LostFiles"));
    EXPECT_EQ(s.paths.at("LostFiles")->GetProperties()->GetState(), kStateLost);
    ASSERT_TRUE(s.paths.count("LostFiles/#Dir1"));
    EXPECT_EQ(s.paths.at("LostFiles/#Dir1")->GetProperties()->GetState(), kStateGroup);
    EXPECT_TRUE(s.paths.count("LostFiles/#Dir1/plan.txt"));
    EXPECT_TRUE(s.paths.count("LostFiles/#Dir1/sketch.bin"));
    // The orphans must not also appear under the path of their old folder.
    EXPECT_FALSE(s.paths.count("New Folder/plan.txt"));
    for (const char* meta : {"$MFT", "$Bitmap", "$Volume", "$Boot", "."}) {
        SCOPED_TRACE(meta);
        EXPECT_FALSE(s.paths.count(meta));
    }
    // Fragmented data is one list ordered by VCN covering the whole file.
    const IDataRunList* frag = s.paths.at("Frag/fragmented.bin")->GetProperties()->GetDataRunList();
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(frag->Count(), 10U);
    // TotalUnits counts clusters here: 81920 / 4096 = 20 clusters, spread over 10 runs.
    EXPECT_EQ(frag->TotalUnits() * 4096, 81920U);
}

TEST(NtfsScan, DamagedMftRecordIsReadFromMirror) {
    const std::string image = testkit::FixtureImage("ntfs-mirror");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-mirror absent";
    testkit::MemoryDev dev(ReadAll(image));
    ExpectManifestListed("ntfs-mirror", dev);
}

TEST(NtfsScan, CompressedImageKeepsUnitsAndFlags) {
    const std::string image = testkit::FixtureImage("ntfs-compressed");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-compressed absent";
    testkit::MemoryDev dev(ReadAll(image));
    ExpectManifestListed("ntfs-compressed", dev);
    const Scanned s = Scan(dev);
    const auto* p = dynamic_cast<const CNTFSFileProperties*>(
        s.paths.at("Compressed/large log.txt")->GetProperties());
    ASSERT_NE(p, nullptr);
    // The compression unit is kept in clusters, 16 for this file.
    EXPECT_EQ(p->GetCompressionUnitClusters(), 16U);
}

// Made with 4096-byte sectors and 4096-byte records: positions, records and extents are all
// counted in 512-byte device sectors (8 per cluster).
TEST(NtfsScan, FourKilobyteSectorVolumeIsRead) {
    const std::string image = testkit::FixtureImage("ntfs-4k-record");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-4k-record absent";
    testkit::MemoryDev dev(ReadAll(image));
    ExpectManifestListed("ntfs-4k-record", dev);
    const Scanned s = Scan(dev);
    std::uint64_t first = 1;
    std::int32_t perCluster = 0;
    s.root->GetVolumeLocation(first, perCluster);
    EXPECT_EQ(perCluster, 8);
    const auto* p = dynamic_cast<const CNTFSFileProperties*>(s.paths.at("Data/report 4k.txt")->GetProperties());
    ASSERT_NE(p, nullptr);
    // 4096-byte records / 512-byte device sectors = 8 sectors per record.
    EXPECT_EQ(p->GetSectorsPerRecord(), 8U);
}

// Volumes of 4096-byte sectors and of 2 MiB clusters (sectors-per-cluster byte 0xF4): every
// file listed, and every file that was not overwritten reads back byte-identical.
TEST(NtfsScan, LargeSectorAndClusterVolumesReadBackByteIdentical) {
    struct Case {
        const char* image;
        std::int32_t sectorsPerCluster;  // 512-byte sectors
    };
    // Clusters are counted in 512-byte sectors: 8 × 512 = 4 KiB, 32 × 512 = 16 KiB, and 4096 × 512
    // = 2 MiB.
    const Case cases[] = {{"ntfs-4k-record", 8}, {"ntfs-4k-sector", 32}, {"ntfs-2m-cluster", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = testkit::FixtureImage(c.image);
        const auto manifest = testkit::LoadManifest(c.image);
        // GTEST_SKIP returns from the whole test, so a missing fixture also skips the cases after
        // it; cases already run keep their results.
        if (image.empty() || !manifest) GTEST_SKIP() << "fixture " << c.image << " absent";
        testkit::MemoryDev dev(ReadAll(image));
        ExpectManifestListed(c.image, dev);
        const Scanned s = Scan(dev);
        ASSERT_NE(s.root, nullptr);
        std::uint64_t first = 1;
        std::int32_t perCluster = 0;
        s.root->GetVolumeLocation(first, perCluster);
        EXPECT_EQ(perCluster, c.sectorsPerCluster);
        int deleted = 0;
        for (const testkit::ManifestEntry& e : manifest->entries) {
            if (e.dir || e.Has("overwritten")) continue;
            SCOPED_TRACE(e.path);
            // A fresh context per file holds only the device and the hooks. The bytes read back
            // must hash to the manifest's SHA-256.
            CRecoverContext context;
            context.device = &dev;
            context.ntfs = &ntfs::DataHooks();  // resident data
            std::vector<std::uint8_t> data;
            ASSERT_TRUE(recover::ReadFoundFileToMemory(context, s.paths.at(e.path), data));
            EXPECT_EQ(testkit::Sha256Hex(data), e.sha256);
            deleted += e.deleted ? 1 : 0;
        }
        // Requires at least three deleted files among those read back, so recovery of deleted data
        // is exercised on each geometry.
        EXPECT_GE(deleted, 3);
    }
}

TEST(NtfsScan, CancelWhileBuildingTreeReturnsNone) {
    const std::string image = testkit::FixtureImage("ntfs-basic");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-basic absent";
    testkit::MemoryDev dev(ReadAll(image));
    // For each stage, the callback is built with that stage's text. The scan must return null, and
    // the last reported stage must be the one cancelled at, so no later stage starts.
    for (const std::int32_t stage : {kStrReadingNtfsMeta, kStrBuildingNtfsTree}) {
        SCOPED_TRACE(stage);
        CancelAtStage progress(LoadText(stage));
        EXPECT_EQ(ScanNtfsVolume(&dev, 0, &progress), nullptr);
        EXPECT_EQ(progress.stages.back(), LoadText(stage));
    }
}

TEST(NtfsScan, ProgressReportsBothStages) {
    const std::string image = testkit::FixtureImage("ntfs-basic");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-basic absent";
    testkit::MemoryDev dev(ReadAll(image));
    // "never" is passed as the stage to cancel at; the scan must finish and report exactly these
    // two stages, in this order.
    CancelAtStage progress("never");
    TreePtr root(ScanNtfsVolume(&dev, 0, &progress));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(progress.stages, (std::vector<std::string>{LoadText(kStrReadingNtfsMeta),
                                                         LoadText(kStrBuildingNtfsTree)}));
}

// The sectors of $MFT's own record cannot be read: the record is taken from the mirror and the
// batch holding it is skipped (it holds only metafiles); every file is still found.
TEST(NtfsScan, UnreadableMftRecordFallsBackToMirror) {
    const std::string image = testkit::FixtureImage("ntfs-basic");
    if (image.empty()) GTEST_SKIP() << "fixture ntfs-basic absent";
    testkit::FaultyDev dev(ReadAll(image));
    // Reads the 64-bit little-endian $MFT cluster number at offset 0x30 of the boot sector.
    // Multiplying by 8 gives its first device sector, since this image has 8 sectors per cluster.
    const std::uint64_t mftCluster = support::LeReader({dev.Sector(0), 512}).U64(0x30);
    dev.FailSector(mftCluster * 8);
    ExpectManifestListed("ntfs-basic", dev);
}

// One unreadable sector costs the 128-sector batch that holds it (64 records of 1 KiB); the
// records of every other batch are still found.
TEST(NtfsScan, UnreadableMftBatchIsSkipped) {
    const std::string corpus = testkit::CorpusDir();
    const std::string path = corpus + "/ColinFinck+ntfs/testdata/testfs1";
    if (corpus.empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "corpus absent";
    const std::vector<std::uint8_t> bytes = ReadAll(path);
    testkit::MemoryDev clean(bytes);
    // The clean scan gives the full set of paths and the record sector of the target file.
    const Scanned whole = Scan(clean);
    ASSERT_NE(whole.root, nullptr);
    // many_subdirs/100 is record 168: the third batch holds records 128..191.
    const auto* lost = dynamic_cast<const CNTFSFileProperties*>(
        whole.paths.at("many_subdirs/100")->GetProperties());
    ASSERT_NE(lost, nullptr);
    testkit::FaultyDev faulty(bytes);
    // Failing the sector that holds record 168 costs its whole batch, while the mirror is not used
    // for these records.
    faulty.FailSector(lost->GetRecordSector());
    const Scanned s = Scan(faulty);
    ASSERT_NE(s.root, nullptr);
    std::size_t missing = 0;
    // Counts paths present in the clean scan but missing now. The test expects each of the batch's
    // 64 records to account for exactly one missing path.
    for (const auto& [p, node] : whole.paths) missing += s.paths.count(p) == 0 ? 1U : 0U;
    EXPECT_FALSE(s.paths.count("many_subdirs/100"));
    // Files on either side of the lost batch must still be found.
    EXPECT_TRUE(s.paths.count("many_subdirs/1"));
    EXPECT_TRUE(s.paths.count("many_subdirs/512"));
    EXPECT_EQ(missing, 64U);
}

TEST(NtfsScan, CorpusVolumeListsItsFiles) {
    const std::string corpus = testkit::CorpusDir();
    const std::string path = corpus + "/ColinFinck+ntfs/testdata/testfs1";
    if (corpus.empty() || !std::filesystem::exists(path)) GTEST_SKIP() << "corpus absent";
    testkit::MemoryDev dev(ReadAll(path));
    const Scanned s = Scan(dev);
    ASSERT_NE(s.root, nullptr);
    EXPECT_EQ(static_cast<CFileSystemNode*>(s.root.get())->GetLabel(), u"mylabel");
    struct Case {
        const char* path;
        std::int64_t size;
        bool resident;
    };
    // The two small files must be held inside their records and the larger two in clusters; every
    // case needs a run list, the empty file included.
    for (const Case& c : {Case{"empty-file", 0, true}, Case{"file-with-12345", 5, true},
                          Case{"1000-bytes-file", 1000, false}, Case{"sparse-file", 500005, false}}) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(s.paths.count(c.path));
        const IFileProperties* p = s.paths.at(c.path)->GetProperties();
        EXPECT_EQ(p->GetSize(), c.size);
        ASSERT_NE(p->GetDataRunList(), nullptr);
        EXPECT_EQ(p->GetDataRunList()->IsResident(), c.resident);
    }
    // 2021-01-01 13:37 local (12:37 UTC).
    EXPECT_EQ(UnixTime(s.paths.at("empty-file")->GetProperties()->GetModificationTime()), 1609504620);
    std::size_t subdirs = 0;
    // Only folder children are counted, so files in the same folder do not change the total of
    // 512.
    for (CFileNode* c = s.paths.at("many_subdirs")->GetFirstChild(); c; c = c->GetNextSibling()) {
        subdirs += c->IsFolder() ? 1U : 0U;
    }
    EXPECT_EQ(subdirs, 512U);
    // The sparse file: data at 0 and at 500000, a hole between.
    const IDataRunList* runs = s.paths.at("sparse-file")->GetProperties()->GetDataRunList();
    ASSERT_GE(runs->Count(), 3U);
    // The second run must be the hole between the two data regions.
    EXPECT_EQ(runs->Runs()[1].start, kSparseRun);
    // Checked as "at least", since the run list can cover more than the file's size.
    EXPECT_GE(runs->TotalUnits() * 512, 500005U);
}
