#include "ntfs/ntfs_search_controller.h"
#include "ntfs/ntfs_found_evidence.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ntfs_evidence_builder.h"
#include "ntfs_record_builder.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"

namespace {

using ntfs_test::ValidNtfsBootSector;

void Put(testkit::MemoryDev& dev, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    std::memcpy(dev.Bytes().data() + sector * kSectorSize, bytes.data(), bytes.size());
}

// One controller over the whole device, block by block, as the scan drives it.
std::vector<std::unique_ptr<CSearchedPartitionInfo>> ScanWith(CNTFSSearchController& c, testkit::MemoryDev& dev,
                                                              std::uint32_t kBlock = 6144) {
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

const CSearchedNTFSPartitionInfo& Ntfs(const std::unique_ptr<CSearchedPartitionInfo>& p) {
    return dynamic_cast<const CSearchedNTFSPartitionInfo&>(*p);
}

// The candidate starting at first with the cluster size, or null.
const CSearchedNTFSPartitionInfo* At(const std::vector<std::unique_ptr<CSearchedPartitionInfo>>& list,
                                     std::uint64_t first, std::int32_t sectorsPerCluster = 8) {
    for (const auto& p : list) {
        if (p->firstSector == first && p->sectorsPerCluster == sectorsPerCluster) return &Ntfs(p);
    }
    return nullptr;
}

// A metafile record (hidden and system) whose $DATA holds `clusters` 4 KiB clusters at `cluster`.
std::vector<std::uint8_t> Metafile(std::uint32_t n, std::u16string_view name, std::uint8_t cluster,
                                   std::uint16_t clusters) {
    const auto low = static_cast<std::uint8_t>(clusters), high = static_cast<std::uint8_t>(clusters >> 8);
    const std::vector<std::uint8_t> runs =
        high == 0 ? std::vector<std::uint8_t>{0x11, low, cluster} : std::vector<std::uint8_t>{0x12, low, high, cluster};
    return ntfs_test::RecordBuilder(1024, ntfs::rec::kInUse, n)
        .StandardInfo({}, 0x6)
        .FileName(ntfs_test::Ref(5, 5), name, 3, clusters * 4096ULL, 0x6)
        .NonResident(ntfs::attr::kData, runs, 0, clusters - 1ULL, clusters * 4096ULL)
        .Build();
}

}  // namespace

TEST(NtfsSearchController, BootSectorAndBackupMakeOneCandidateOfTheVolumesSize) {
    constexpr std::uint64_t kDevice = 20000;
    const struct {
        const char* name;
        bool primary, backup;
        std::uint64_t total;
        std::int32_t evidence;
        std::uint64_t sectors;
        std::size_t candidates;
    } cases[] = {
        {"boot sector and backup", true, true, 9999, 0x03, 10000, 1},
        {"boot sector alone", true, false, 9999, 0x01, 10000, 1},
        // The lone backup is also read as the first sector of a volume (which overlaps the
        // real one and ranks below it).
        {"backup alone (the volume's first sector wiped)", false, true, 9999, 0x02, 10000, 2},
        {"a declared size past the device: cut at its end", true, false, 1ULL << 63, 0x01, kDevice - 100, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(kDevice);
        const auto boot = ValidNtfsBootSector(8, c.total);
        if (c.primary) Put(dev, 100, boot.Bytes());
        if (c.backup) Put(dev, 100 + c.total, boot.Bytes());
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev);
        ASSERT_EQ(list.size(), c.candidates);
        EXPECT_EQ(list[0]->startSector, 100u);
        EXPECT_EQ(list[0]->sectorCount, c.sectors);
        EXPECT_EQ(list[0]->fsType, 3);
        EXPECT_EQ(Ntfs(list[0]).evidence, c.evidence);
        EXPECT_EQ(list[0]->structureScore, ntfs::EvidenceScore(c.evidence));
    }
}

TEST(NtfsSearchController, ANextVolumesBootSectorIsNotTakenForABackup) {
    // Two volumes of 1000 sectors back to back: the second one's boot sector at 1100 would be
    // the backup of a volume at 101 were the first one's backup not seen at 1099.
    testkit::MemoryDev dev(5000);
    const auto boot = ValidNtfsBootSector(8, 999);
    for (const std::uint64_t s : {100ULL, 1099ULL, 1100ULL, 2099ULL}) Put(dev, s, boot.Bytes());
    CNTFSSearchController controller;
    const auto list = ScanWith(controller, dev);
    std::vector<std::pair<std::uint64_t, std::int32_t>> got;
    for (const auto& p : list) got.emplace_back(p->startSector, Ntfs(p).evidence);
    EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::int32_t>>{{100, 0x03}, {1100, 0x03}}));
}

TEST(NtfsSearchController, PastTheFirstThousandOnlyStrongCandidatesStay) {
    CNTFSSearchController controller;
    controller.SetDeviceSectors(1'000'000);
    // Boot sectors claiming more sectors than lie before them: primary readings only.
    const auto boot = ValidNtfsBootSector(8, 100'000'000);
    for (std::uint64_t s = 0; s < 1500; ++s) controller.BootSectorFound(s, boot.Bytes());
    ASSERT_EQ(controller.Candidates().size(), 1500u);
    ASSERT_TRUE(controller.MergeEvidence({1400, 8}, ntfs::found::kBootBackup, 0));
    controller.EndSearch();
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> list;
    controller.CollectResults(list);
    ASSERT_EQ(list.size(), 1001u);
    EXPECT_EQ(list[999]->startSector, 999u);
    EXPECT_EQ(list[1000]->startSector, 1400u);  // score 20 > 10
}

TEST(NtfsSearchController, MergingAwayTheLastEvidenceFreesTheCandidate) {
    CNTFSSearchController controller;
    controller.SetDeviceSectors(100'000);
    controller.BootSectorFound(50, ValidNtfsBootSector(8, 1'000'000).Bytes());
    EXPECT_FALSE(controller.MergeEvidence({50, 4}, 0x02, 0));  // another cluster size: no such key
    EXPECT_TRUE(controller.MergeEvidence({50, 8}, 0, 0x01));
    EXPECT_TRUE(controller.Candidates().empty());
}

TEST(NtfsSearchController, SectorsFullOfFileRecordHeadersFindNothingAndEnd) {
    // Every record of 16 MiB is a well-formed record 0 without attributes: each is examined
    // and none is an $MFT.
    testkit::MemoryDev dev(32768);
    ntfs_test::RecordBuilder record;
    const std::vector<std::uint8_t> bytes = record.Build();
    for (std::uint64_t s = 0; s + 2 <= dev.GetSectorCount(); s += 2) Put(dev, s, bytes);
    CNTFSSearchController controller;
    EXPECT_TRUE(ScanWith(controller, dev).empty());
}

TEST(NtfsSearchController, RestartPagesWhereALogFileRecordPutsThemMarkItsVolume) {
    // A volume at 1000 (4 KiB clusters) whose $LogFile starts at cluster 100: its restart
    // pages at 1800 and 1808. The record is seen before the pages or after them.
    constexpr std::uint64_t kFirst = 1000, kPage = 1800;
    const struct {
        const char* name;
        std::uint64_t record;
        bool page1, page2;
        std::int32_t atVolume;  // evidence of the candidate at 1000
    } cases[] = {
        {"record, then both pages", 1100, true, true, 0xC0},
        {"both pages, then the record", 1900, true, true, 0xC0},
        {"record, then the first page alone", 1100, true, false, 0x40},
        {"the first page alone, then the record", 1900, true, false, 0x40},
        // A lone page might be either; read as the second, it points at the volume.
        {"record, then the second page alone", 1100, false, true, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(20000);
        Put(dev, c.record, Metafile(2, u"$LogFile", 100, 16));
        if (c.page1) Put(dev, kPage, ntfs_test::RestartPage());
        if (c.page2) Put(dev, kPage + 8, ntfs_test::RestartPage());
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev);
        const auto* volume = At(list, kFirst);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->evidence, c.atVolume);
        EXPECT_EQ(volume->structureScore, ntfs::EvidenceScore(c.atVolume));
        if (c.page1 && c.page2) {
            // A pair settles which page is the first: no candidate reads either page otherwise.
            EXPECT_EQ(At(list, kFirst - 8), nullptr);
            EXPECT_EQ(At(list, kFirst + 8), nullptr);
        }
    }
}

TEST(NtfsSearchController, IndexRecordsMappedByTheirFolderMarkItsVolume) {
    // Folder 77's index lies in clusters 200 and 201 of a volume at 1000: index records at
    // 2600 (VCN 0) and 2608 (VCN 1).
    const std::uint64_t folder = ntfs_test::Ref(77);
    const struct {
        const char* name;
        std::uint64_t record;
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> indexes;
        bool found;
        std::uint64_t foldersMatched;
    } cases[] = {
        {"folder, then its two index records", 1200,
         {{2600, ntfs_test::IndexRecord(0, {{folder}})}, {2608, ntfs_test::IndexRecord(1, {{folder}})}}, true, 1},
        {"index records, then their folder", 3000,
         {{2600, ntfs_test::IndexRecord(0, {{folder}})}, {2608, ntfs_test::IndexRecord(1, {{folder}})}}, true, 1},
        {"one index record", 1200, {{2608, ntfs_test::IndexRecord(1, {{folder}})}}, true, 0},
        {"a VCN the folder does not map", 1200, {{2600, ntfs_test::IndexRecord(7, {{folder}})}}, false, 0},
        {"an index record of another folder", 1200, {{2600, ntfs_test::IndexRecord(0, {{ntfs_test::Ref(78)}})}}, false, 0},
        {"the root folder's index record", 1200, {{2600, ntfs_test::IndexRecord(0, {{ntfs_test::Ref(5, 5)}})}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(20000);
        Put(dev, c.record, ntfs_test::FolderRecord(77, {0x21, 0x02, 0xC8, 0x00}, 2));
        for (const auto& [sector, bytes] : c.indexes) Put(dev, sector, bytes);
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev);
        const auto* volume = At(list, 1000);
        ASSERT_EQ(volume != nullptr, c.found);
        if (volume == nullptr) continue;
        EXPECT_EQ(volume->evidence, ntfs::found::kIndexRecord);
        EXPECT_EQ(volume->foldersMatched, c.foldersMatched);
        EXPECT_EQ(volume->structureScore, 0);
    }
    // The root folder never makes one, whatever its index records say.
    testkit::MemoryDev dev(20000);
    Put(dev, 1200, ntfs_test::FolderRecord(5, {0x21, 0x02, 0xC8, 0x00}, 2));
    Put(dev, 2600, ntfs_test::IndexRecord(0, {{ntfs_test::Ref(5, 5)}}));
    CNTFSSearchController controller;
    EXPECT_TRUE(ScanWith(controller, dev).empty());
}

TEST(NtfsSearchController, MetafileContentWhereTheRecordsPutItConfirmsTheVolume) {
    // A volume at 1000 whose $MFT record lies at cluster 4 (1032): $LogFile, $AttrDef and
    // $UpCase records at their places after it, their data at clusters 100, 40 and 60.
    constexpr std::uint64_t kFirst = 1000, kMft = kFirst + 32;
    const ntfs::Bytes attrDef = ntfs::StandardAttrDef();
    const ntfs::Bytes upCase = ntfs::StandardUpCase();
    const struct {
        const char* name;
        std::uint64_t attrDefBlocks, upCaseBlocks, logPages;
        std::uint64_t attrDef, upCase, log;
        std::int64_t content;
    } cases[] = {
        {"all the content", 5, 256, 1250, 5, 256, 10000, 30},
        {"four $AttrDef blocks, half the $UpCase, fewer log pages", 4, 128, 1249, 4, 128, 9992, 0},
        {"no content", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(40000);
        Put(dev, kMft, Metafile(0, u"$MFT", 4, 4));
        Put(dev, kMft + 4, Metafile(2, u"$LogFile", 100, 1250));
        Put(dev, kMft + 8, Metafile(4, u"$AttrDef", 40, 1));
        Put(dev, kMft + 20, Metafile(10, u"$UpCase", 60, 32));
        Put(dev, kFirst + 40 * 8, attrDef.first(c.attrDefBlocks * 512));
        Put(dev, kFirst + 60 * 8, upCase.first(c.upCaseBlocks * 512));
        const auto page = ntfs_test::LogPage();
        for (std::uint64_t i = 0; i < c.logPages; ++i) Put(dev, kFirst + 100 * 8 + 8 * i, page);
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev, 1000);  // pages and blocks straddle the chunks
        const auto* volume = At(list, kFirst);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->confirmedAttrDefSectors, c.attrDef);
        EXPECT_EQ(volume->confirmedUpCaseSectors, c.upCase);
        EXPECT_EQ(volume->confirmedLogSectors, c.log);
        EXPECT_EQ(volume->attrDefRecordSector, kMft + 8);
        EXPECT_EQ(volume->upCaseRecordSector, kMft + 20);
        EXPECT_EQ(volume->logFileRecordSector, kMft + 4);
        EXPECT_EQ(volume->structureScore, ntfs::EvidenceScore(volume->evidence) + c.content);
    }
}

TEST(NtfsSearchController, RecordsAndPagesAcrossChunkBoundariesAreFoundAsWithin) {
    // The $MFT record (with its 16 sectors), a folder's index record and a restart page each
    // placed so that they begin 1 to 15 sectors before a chunk's end.
    for (const std::uint64_t before : {1u, 2u, 7u, 8u, 15u, 16u}) {
        SCOPED_TRACE(before);
        constexpr std::uint32_t kBlock = 512;
        testkit::MemoryDev dev(8192);
        // Volume at 1000: $MFT at cluster 4 puts its record at 1032; move the volume instead.
        const std::uint64_t mft = 2 * kBlock - before;
        Put(dev, mft, Metafile(0, u"$MFT", 4, 4));
        Put(dev, mft + 2, Metafile(1, u"$MFTMirr", 2, 1));
        const std::uint64_t index = 4 * kBlock - before;  // folder 77's VCN 0 at cluster 200
        Put(dev, 3000 + 1, ntfs_test::FolderRecord(77, {0x21, 0x02, 0xC8, 0x00}, 2));
        Put(dev, index, ntfs_test::IndexRecord(0, {{ntfs_test::Ref(77)}}));
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev, kBlock);
        const auto* byMft = At(list, mft - 32);
        ASSERT_NE(byMft, nullptr);
        EXPECT_EQ(byMft->evidence & ntfs::found::kMftRecord, ntfs::found::kMftRecord);
        EXPECT_EQ(byMft->mftRecordSector, mft);
        const auto* byIndex = At(list, index - 1600);
        ASSERT_NE(byIndex, nullptr);
        EXPECT_EQ(byIndex->evidence, ntfs::found::kIndexRecord);
    }
}

TEST(NtfsSearchController, FixtureVolumesShowTheStoredTablesWhereTheirRecordsSayTheyAre) {
    // mkntfs wrote the $AttrDef and $UpCase content that the scan compares with.
    const std::string image = testkit::FixtureImage("lost-mbr");
    if (image.empty()) GTEST_SKIP() << "fixture lost-mbr absent";
    testkit::MemoryDev dev(testkit::ReadAll(image));
    CNTFSSearchController controller;
    const auto list = ScanWith(controller, dev);
    const auto* volume = At(list, 96256);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->confirmedAttrDefSectors, 5u);
    EXPECT_EQ(volume->confirmedUpCaseSectors, 256u);
    EXPECT_EQ(volume->structureScore, ntfs::EvidenceScore(volume->evidence) + 20);
}

TEST(NtfsSearchController, DisksFullOfPairedEvidenceEndWithAFewStrongCandidates) {
    // 24 MiB where every 10 sectors hold a record and a 4096-byte structure that pairs with
    // every record before it: folder 77 and its index record, or a $LogFile record and a
    // restart page. Each structure is paired with a bounded number of the stored ones, and
    // past the first thousand only candidates scoring above 10 stay.
    const struct {
        const char* name;
        std::vector<std::uint8_t> record, page;
        std::int64_t bestScore;
    } cases[] = {
        {"folders and their index records", ntfs_test::FolderRecord(77, {0x21, 0x02, 0xC8, 0x00}, 2),
         ntfs_test::IndexRecord(0, {{ntfs_test::Ref(77)}}), 0},
        {"$LogFile records and restart pages", Metafile(2, u"$LogFile", 100, 16), ntfs_test::RestartPage(), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev dev(49152);
        for (std::uint64_t s = 0; s + 10 <= dev.GetSectorCount(); s += 10) {
            Put(dev, s, c.record);
            Put(dev, s + 2, c.page);
        }
        CNTFSSearchController controller;
        const auto list = ScanWith(controller, dev, 1000);
        EXPECT_LE(list.size(), ntfs::kKeptCandidates);
        EXPECT_FALSE(list.empty());
        std::int64_t best = -1;
        for (const auto& p : list) best = std::max(best, p->structureScore);
        EXPECT_EQ(best, c.bestScore);
    }
}
