#include "ntfs/ntfs_search_controller.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ntfs_record_builder.h"
#include "testkit/memory_dev.h"

namespace {

using ntfs_test::ValidNtfsBootSector;

void Put(testkit::MemoryDev& dev, std::uint64_t sector, std::span<const std::uint8_t> bytes) {
    std::memcpy(dev.Bytes().data() + sector * kSectorSize, bytes.data(), bytes.size());
}

// One controller over the whole device, block by block, as the scan drives it.
std::vector<std::unique_ptr<CSearchedPartitionInfo>> ScanWith(CNTFSSearchController& c, testkit::MemoryDev& dev) {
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

const CSearchedNTFSPartitionInfo& Ntfs(const std::unique_ptr<CSearchedPartitionInfo>& p) {
    return dynamic_cast<const CSearchedNTFSPartitionInfo&>(*p);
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
