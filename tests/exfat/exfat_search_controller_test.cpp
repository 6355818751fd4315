/*
 * Tests the exFAT search controller, which looks for boot regions over a whole device chunk by
 * chunk, and its boot-region classifier. ScanWith drives the controller in its needed order: set
 * the device and chunk size, call BeginSearch, search every chunk in turn, call EndSearch, then
 * collect the results. The tests copy the exfat fixture's boot regions onto larger disks, damaged,
 * wiped or repeated. They check the kind, evidence, position, length, label and relative score of
 * what is found.
 */
#include "exfat/exfat_search_controller.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/tree_helpers.h"

namespace {

// Twelve 512-byte sectors: the main boot region ends with its checksum sector 11, and the backup
// region follows at sector 12.
constexpr std::size_t kRegionBytes = 12 * 512;

std::vector<std::unique_ptr<CSearchedPartitionInfo>> ScanWith(CExFATSearchController& c, testkit::MemoryDev& dev) {
    constexpr std::uint32_t kBlock = 6144;
    c.SetDevice(&dev);
    c.SetChunkSectors(kBlock);
    c.BeginSearch();
    SearchStatistics stats;
    // Chunks of 6144 sectors cover the device back to back, and the last one is cut to what
    // remains. For example, 7000 sectors give chunks of 6144 and 856.
    for (std::uint64_t first = 0; first < dev.GetSectorCount(); first += kBlock) {
        c.SearchChunk(first, std::min<std::uint64_t>(kBlock, dev.GetSectorCount() - first), stats);
    }
    c.EndSearch();
    std::vector<std::unique_ptr<CSearchedPartitionInfo>> list;
    c.CollectResults(list);
    return list;
}

}  // namespace

TEST(ExFatSearchController, BootRegionsAreVerifiedByChecksumElseByTheirFields) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    const std::vector<std::uint8_t> volume = testkit::ReadAll(image);
    ASSERT_GE(volume.size(), 2 * kRegionBytes);
    const struct {
        const char* name;
        std::size_t offset;  // byte changed in the main region (none: SIZE_MAX)
        std::uint8_t value;
        int kind;
    } cases[] = {
        {"as formatted", SIZE_MAX, 0, 2},
        {"a byte of the boot code changed: checksum fails, fields still consistent", 3 * 512 + 100, 0x5A, 1},
        {"the volume flags (outside the checksum) changed", 106, 0x02, 2},
        {"the FAT offset inside the boot region", 80, 4, 0},
        {"an unknown revision", 105, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the main region is classified, from a fresh copy per case, so a change never
        // carries over into the next case.
        std::vector<std::uint8_t> region(volume.begin(), volume.begin() + kRegionBytes);
        if (c.offset != SIZE_MAX) {
            region[c.offset] = c.value;
            // The FAT offset is a 4-byte little-endian field at byte 80. Clearing bytes 81..83
            // makes it exactly 4, a sector inside the boot region itself.
            if (c.offset == 80) std::memset(region.data() + 81, 0, 3);
        }
        // Expected kinds: 2 when the checksum sector matches, 1 when the checksum fails but the
        // fields agree, 0 when refused. Byte 106 counts as outside the checksum, as it does in the
        // image builder's WriteChecksum.
        EXPECT_EQ(exfat::ClassifyBootRegion(region), c.kind);
    }
}

TEST(ExFatSearchController, AVolumeIsFoundFromEitherBootRegionWithItsLabel) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    const std::vector<std::uint8_t> volume = testkit::ReadAll(image);
    const struct {
        const char* name;
        bool wipeMain, wipeBackup;
        std::uint32_t evidence;
    } cases[] = {
        {"both regions", false, false, exfat::found::kMainVerified | exfat::found::kBackupVerified | exfat::found::kFatSeen},
        {"main region wiped", true, false, exfat::found::kBackupVerified | exfat::found::kFatSeen},
        {"backup region wiped", false, true, exfat::found::kMainVerified | exfat::found::kFatSeen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The volume at sector 2048 of a larger disk.
        std::vector<std::uint8_t> disk(2048 * 512, 0);
        disk.insert(disk.end(), volume.begin(), volume.end());
        // The disk is 2048 zero sectors, then the fixture volume, then 4096 zero sectors. Wiping
        // zeroes the 12 sectors of one region: the main at 2048 or the backup at 2060.
        disk.resize(disk.size() + 4096 * 512, 0);
        if (c.wipeMain) std::memset(disk.data() + 2048 * 512, 0, kRegionBytes);
        if (c.wipeBackup) std::memset(disk.data() + 2048 * 512 + kRegionBytes, 0, kRegionBytes);
        testkit::MemoryDev dev(std::move(disk));
        CExFATSearchController controller;
        const auto list = ScanWith(controller, dev);
        // The candidate with the highest structureScore is the one checked; every other candidate
        // must score strictly lower.
        const auto best = std::max_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a->structureScore < b->structureScore;
        });
        ASSERT_NE(best, list.end());
        const auto& p = dynamic_cast<const CSearchedExFatPartitionInfo&>(**best);
        EXPECT_EQ(p.startSector, 2048u);
        EXPECT_EQ(p.sectorCount, volume.size() / 512);
        // kFatSeen is expected in every case, and a verified bit only for each region left intact.
        EXPECT_EQ(p.evidence, c.evidence);
        EXPECT_EQ(p.label, u"FIXEXFAT");
        // A second reading (the lone backup read as a main region) ranks below.
        for (const auto& other : list) {
            if (other.get() != best->get()) {
                EXPECT_LT(other->structureScore, p.structureScore);
            }
        }
    }
}

TEST(ExFatSearchController, BootSectorsEverywhereStayBounded) {
    const std::string image = testkit::FixtureImage("exfat");
    if (image.empty()) GTEST_SKIP() << "fixture exfat absent";
    const std::vector<std::uint8_t> volume = testkit::ReadAll(image);
    // 8 MiB where every sector is the volume's boot sector.
    std::vector<std::uint8_t> disk(16384 * 512);
    // Each of the 16384 sectors is a copy of the fixture's sector 0.
    for (std::size_t s = 0; s < 16384; ++s) std::memcpy(disk.data() + s * 512, volume.data(), 512);
    testkit::MemoryDev dev(std::move(disk));
    CExFATSearchController controller;
    const auto list = ScanWith(controller, dev);
    // None verifies (no checksum sector follows); none fits a 12 MiB volume in 8 MiB with its
    // FAT: each one stays a weak candidate at most.
    for (const auto& p : list) EXPECT_LE(p->structureScore, 20);
}
