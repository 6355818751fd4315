// FAT copies: entries of each width, their sanity tests, the window of sizes each reads.
#include "fat/fat_table.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

using fattest::FatVolumeBuilder;

namespace {

// Each table is whole 512-byte sectors of zeros, so any entry a test leaves unset reads as 0
// (free). Zeros(12) gives 6144 bytes.
std::vector<std::uint8_t> Zeros(std::size_t sectors) { return std::vector<std::uint8_t>(sectors * 512, 0); }

// Stores entry c little-endian at byte 2c: Put16(t, 3, 0xFFF8) puts 0xF8 at byte 6 and 0xFF at
// byte 7. Only the low 16 bits of v are kept, and c must stay below t.size() / 2.
void Put16(std::vector<std::uint8_t>& t, std::uint32_t c, std::uint32_t v) {
    t[c * 2] = static_cast<std::uint8_t>(v);
    t[c * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Works like Put16 with four bytes at 4c, so all 32 bits of v reach the table, top bits included.
void Put32(std::vector<std::uint8_t>& t, std::uint32_t c, std::uint32_t v) {
    for (std::uint32_t i = 0; i < 4; ++i) t[c * 4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A FAT16 copy of 12 sectors (3072 entries) with its start marks and the given entries.
std::vector<std::uint8_t> Fat16Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    // 12 sectors × 512 bytes / 2 bytes per entry gives 3072 entries, numbered 0..3071.
    std::vector<std::uint8_t> t = Zeros(12);
    // Entries 0 and 1 are the start marks that Validate checks. The given entries are written
    // after them, so a pair for cluster 0 or 1 would overwrite a mark.
    Put16(t, 0, 0xFFF8);
    Put16(t, 1, 0xFFFF);
    for (const auto& [c, v] : entries) Put16(t, c, v);
    return t;
}

// Builds a FAT32 copy of 256 sectors (256 × 512 / 4 = 32768 entries), with start marks in entries
// 0 and 1 and the given entries written after them.
std::vector<std::uint8_t> Fat32Bytes(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
    std::vector<std::uint8_t> t = Zeros(256);
    Put32(t, 0, 0x0FFFFFF8);
    Put32(t, 1, 0x0FFFFFFF);
    for (const auto& [c, v] : entries) Put32(t, c, v);
    return t;
}

}  // namespace

// GetNextCluster puts every width on one scale. An all-ones entry gives 0xFFFFFFFF, and
// FAT12/FAT16 end marks (0xFFFE included) give 0x0FFFFFF8. Bad-cluster values come back as stored,
// FAT32 values come back raw with their top bits, and a cluster at or past EntryCount gives 0.
TEST(FatTable, EntryDecodingByWidth) {
    // FAT12 bytes: entries 2..5 = 0x003, 0xFFF, 0xFF8, 0xFF7; entry 6 = 0x123.
    std::vector<std::uint8_t> t12 = Zeros(3);
    // Two 12-bit entries share three bytes, and entry n starts at byte n × 3 / 2. Even entries
    // take the low 12 bits, so entry 2 reads bytes 3..4 as 0xF003 & 0xFFF = 0x003. Odd entries
    // take the high 12 bits, so entry 3 reads bytes 4..5 as 0xFFF0 >> 4 = 0xFFF.
    const std::uint8_t head[] = {0xF8, 0xFF, 0xFF, 0x03, 0xF0, 0xFF, 0xF8, 0x7F, 0xFF, 0x23, 0x01};
    std::copy(std::begin(head), std::end(head), t12.begin());
    // LoadFromBytes fills the table, so no device is passed. The last argument is the copy's
    // length in sectors, and it sets EntryCount.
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
    // EntryCount is the copy's bytes × 8 / entry width: 1536 × 8 / 12 = 1024, 6144 / 2 = 3072 and
    // 131072 / 4 = 32768.
    EXPECT_EQ(f12.EntryCount(), 1024U);
    EXPECT_EQ(f16.EntryCount(), 3072U);
    EXPECT_EQ(f32.EntryCount(), 32768U);
}

// For FAT16 and FAT32, Validate refuses a wrong start mark, an entry of 1, an entry pointing at
// itself or at EntryCount and beyond, two entries naming one cluster, and any cycle. Free gaps and
// 0xFFF7 pass.
TEST(FatTable, ValidateRefusesDamagedCopies) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> fat16;
        bool valid;
    };
    std::vector<std::uint8_t> wrongStart = Fat16Bytes({});
    // Entry 0 keeps 0xFFF8, so only the second start mark is wrong.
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
             // The chain runs 2999 → 2998 → … → 2 → end mark: about 3000 links, each to a lower
             // cluster, which must pass without being taken for a loop or a meeting.
             std::vector<std::uint8_t> t = Fat16Bytes({{2, 0xFFFF}});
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
    // Entry 2 is 0x003 from bytes 3..4, and entry 3 is 0x0020 >> 4 = 0x002 from bytes 4..5.
    const std::uint8_t loop[] = {0xF8, 0xFF, 0xFF, 0x03, 0x20, 0x00};  // 2 -> 3 -> 2
    std::copy(std::begin(loop), std::end(loop), t12.begin());
    CFAT12Table f12(nullptr, 0, 3);
    ASSERT_TRUE(f12.LoadFromBytes(t12));
    EXPECT_TRUE(f12.Validate());
    // Clearing byte 0 breaks only the first start mark, and that alone makes Validate refuse the
    // FAT12 copy.
    t12[0] = 0x00;
    CFAT12Table bad12(nullptr, 0, 3);
    ASSERT_TRUE(bad12.LoadFromBytes(t12));
    EXPECT_FALSE(bad12.Validate());
}

// CreateFATTable gives nullptr for a sector count outside the window of its type, or for a type
// that is not FAT12, FAT16 or FAT32.
TEST(FatTable, CopiesAreLoadedOnlyInsideTheirWindow) {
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
        // These bytes are valid start marks for each width: F8 FF FF gives FAT12 0xFF8/0xFFF and
        // FAT16 0xFFF8/0xFFFF. With byte 3 set to 0x0F, FAT32 entry 0 becomes 0x0FFFFFF8.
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
    // Both refusals happen before any read, so the counter stays 0.
    EXPECT_EQ(dev.reads, 0);
}

// The volume is FAT16 with 4096 sectors and 1 sector per cluster. The chain 3 → 4 → 9 is in both
// copies, and only copy 0 is then damaged.
TEST(FatTable, SecondCopyIsReadOnlyWhenTheFirstFails) {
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
        // With the last flag false, a failed first copy is not replaced by the second.
        const auto two = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, false);
        EXPECT_EQ(two->GetNextCluster(4), 0U) << "no usable copy answers 0";
    }
    v.SetFatCopy(0, 20, 0);
    v.dev.reads = 0;
    const auto two = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, true);
    EXPECT_NE(two->First(), nullptr);
    EXPECT_EQ(two->Second(), nullptr);
    // A sound first copy is loaded in a single device read, and the second copy is never read.
    EXPECT_EQ(v.dev.reads, 1);
    // An unreadable first copy is discarded like a damaged one.
    v.dev.FailSector(v.FirstFat() + 3);
    const auto fallback = CreateTwoFATTable(&v.dev, v.FirstFat(), kFsFat16, v.spf, true, true);
    EXPECT_EQ(fallback->First(), nullptr);
    EXPECT_NE(fallback->Second(), nullptr);
}
