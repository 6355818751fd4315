/*
 * Table-driven test of ChooseDeepScanPartitions. Given the partitions a deep scan found, it should
 * return the indices of those that are the scanned volume, matched by type and near size at sector
 * 0. For a disk, it should return those matching each partition-table entry. Six found partitions
 * are built once and every case is checked against them.
 */
#include "volume/deep_scan.h"

#include <gtest/gtest.h>

namespace {

// Only type, start and size are set; every other field keeps its default.
std::unique_ptr<CSearchedPartitionInfo> Found(std::int32_t fsType, std::uint64_t start, std::uint64_t sectors) {
    auto p = std::make_unique<CSearchedPartitionInfo>();
    p->fsType = fsType;
    p->startSector = start;
    p->sectorCount = sectors;
    return p;
}

}  // namespace

TEST(DeepScan, ChoosesTheFoundPartitionsThatAreTheScannedVolumes) {
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> found;
    found.push_back(Found(kFsNtfs, 0, 10'000));      // 0
    found.push_back(Found(kFsNtfs, 0, 10'100));      // 1
    found.push_back(Found(kFsFat32, 2048, 50'000));  // 2
    found.push_back(Found(kFsFat32, 2048, 50'129));  // 3: 129 sectors off
    found.push_back(Found(kFsNtfs, 60'000, 8000));   // 4
    found.push_back(Found(kFsNtfs, 60'000, 7900));   // 5
    // The disk's entries match found 2 and 4 exactly, and found 5 at 100 sectors short still
    // matches. Found 3, 129 sectors over, does not, so the expected result is {2, 4, 5}.
    PartitionList disk(2);
    disk[0].firstSector = 2048;
    disk[0].sectorCount = 50'000;
    disk[0].fsType = kFsFat32;
    disk[1].firstSector = 60'000;
    disk[1].sectorCount = 8000;
    disk[1].fsType = kFsNtfs;
    const struct {
        const char* name;
        std::int32_t type;
        std::uint64_t sectors;
        const PartitionList* entries;
        std::vector<std::size_t> chosen;
    } cases[] = {
        {"a volume: the first of its type at sector 0 within 128 sectors", kFsNtfs, 10'050, nullptr, {0}},
        {"a volume whose size no found one comes near", kFsNtfs, 20'000, nullptr, {}},
        {"a volume of another type", kFsExFat, 10'000, nullptr, {}},
        {"a disk: every match of each entry, entries in order", kFsUnknown, 0, &disk, {2, 4, 5}},
    };
    // Cases without entries get this empty list, because the function takes a reference.
    const PartitionList none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(volume::ChooseDeepScanPartitions(found, c.type, c.sectors, c.entries ? *c.entries : none), c.chosen);
    }
}
