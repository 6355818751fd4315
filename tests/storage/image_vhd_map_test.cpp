/*
 * Tests DynamicMap, which reads a dynamic VHD's footer copy, dynamic header and block table
 * through a read callback, given the file's length and the disk size expected, and then serves
 * byte reads of the virtual disk. Each stored block begins with a bitmap sector: sectors whose bit
 * is set come from the block's data, and every other sector, like every block the table does not
 * place, reads as zeros. Read gives an empty result when the headers do not agree, and a block
 * placed past the file fails only the reads that reach it, with an error naming the block.
 */
#include "storage/image_vhd_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using storage::vhd::DynamicMap;

constexpr std::uint32_t kBlock = 4096;  // 8 sectors: a bitmap of one byte, stored in one sector

// Big-endian: the last byte of the field gets the low 8 bits of v, and each earlier byte the next
// 8.
void PutBe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v >>= 8)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
}

// A dynamic VHD of three blocks: block 0 written whole, block 1 never written, block 2 with
// only its sectors 0 and 7 present (the rest of its data area holds 0xEE, which must not show).
struct Vhd {
    std::vector<std::uint8_t> file;
    // Disk size handed to Read; it has to agree with the current size written at footer offset 48.
    std::uint64_t media = 3 * kBlock;

    Vhd() {
        // A 512-byte footer copy, a 1024-byte dynamic header at 512, a 512-byte table at 1536, two
        // stored blocks of one bitmap sector plus 4096 data bytes from 2048, and 512 bytes at the
        // end: 11776 bytes.
        file.assign(512 + 1024 + 512 + 2 * (512 + kBlock) + 512, 0);
        std::memcpy(file.data(), "conectix", 8);
        PutBe(file, 16, 512, 8);        // the dynamic header follows the footer copy
        PutBe(file, 48, media, 8);      // current size
        PutBe(file, 60, 3, 4);          // dynamic
        std::memcpy(file.data() + 512, "cxsparse", 8);
        PutBe(file, 512 + 16, 1536, 8);  // the table
        PutBe(file, 512 + 28, 3, 4);
        PutBe(file, 512 + 32, kBlock, 4);
        const std::uint64_t first = 2048;  // block 0: bitmap sector, then data
        // Block 2 starts after block 0's 512 + 4096 bytes, at 6656.
        const std::uint64_t second = first + 512 + kBlock;
        // Table entries hold sector numbers: 2048 / 512 = 4 for block 0 and 6656 / 512 = 13 for
        // block 2, while the all-ones entry leaves block 1 unplaced.
        PutBe(file, 1536, first / 512, 4);
        PutBe(file, 1540, 0xFFFFFFFF, 4);
        PutBe(file, 1544, second / 512, 4);
        // All eight bits set: every sector of block 0 is present.
        file[first] = 0xFF;
        for (std::uint32_t i = 0; i < kBlock; ++i) file[first + 512 + i] = static_cast<std::uint8_t>(i * 7);
        file[second] = 0x81;  // sectors 0 and 7
        std::memset(file.data() + second + 512, 0xEE, kBlock);
        // Sectors 0 and 7 get their own fill over the 0xEE, so any byte read from sectors 1 to 6
        // of this data area would show 0xEE.
        std::memset(file.data() + second + 512, 0x11, 512);
        std::memset(file.data() + second + 512 + 7 * 512, 0x77, 512);
    }
    static bool Read(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
        const auto& bytes = static_cast<const Vhd*>(context)->file;
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        std::memcpy(buffer, bytes.data() + offset, length);
        return true;
    }
};

TEST(VhdDynamicMap, ServesWrittenSectorsAndZerosTheRest) {
    Vhd vhd;
    const auto map = DynamicMap::Read(vhd.file.size(), vhd.media, Vhd::Read, &vhd);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->BlockBytes(), kBlock);
    EXPECT_EQ(map->Blocks(), 3u);

    // Filled with 0xAB so that any byte ReadAt leaves unwritten differs from want.
    std::vector<std::uint8_t> disk(vhd.media, 0xAB);
    std::string error;
    ASSERT_TRUE(map->ReadAt(disk.data(), disk.size(), 0, Vhd::Read, &vhd, error)) << error;
    std::vector<std::uint8_t> want(vhd.media, 0);
    for (std::uint32_t i = 0; i < kBlock; ++i) want[i] = static_cast<std::uint8_t>(i * 7);
    std::memset(want.data() + 2 * kBlock, 0x11, 512);
    std::memset(want.data() + 2 * kBlock + 7 * 512, 0x77, 512);
    EXPECT_EQ(disk, want);

    // A read that starts and ends inside sectors, across the blocks, gives the same bytes.
    for (const auto& [at, n] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {100, 5000}, {kBlock - 1, 2}, {2 * kBlock + 511, 514}, {2 * kBlock + 3000, kBlock - 3000}}) {
        // The ranges run from block 0 into block 1, straddle the block 0/1 border by one byte on
        // each side, go from the last byte of block 2's sector 0 through sector 1 into sector 2,
        // and cover sector 5 to the end of block 2.
        std::vector<std::uint8_t> part(n, 0xAB);
        ASSERT_TRUE(map->ReadAt(part.data(), n, at, Vhd::Read, &vhd, error)) << at;
        EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    }
    std::uint8_t byte = 0;
    // vhd.media is the first byte past the disk, so even a one-byte read there fails.
    EXPECT_FALSE(map->ReadAt(&byte, 1, vhd.media, Vhd::Read, &vhd, error));
}

// Each spoiled header or mismatched size must make Read give an empty result instead of a map.
TEST(VhdDynamicMap, HeadersThatDoNotHoldTogetherAreLeftToTheLibrary) {
    struct Case {
        const char* what;
        void (*spoil)(Vhd&);
    };
    const Case cases[] = {
        {"a fixed disk", [](Vhd& v) { PutBe(v.file, 60, 2, 4); }},
        {"a differencing disk", [](Vhd& v) { PutBe(v.file, 60, 4, 4); }},
        {"another size than the library's", [](Vhd& v) { v.media += 512; }},
        {"no dynamic header", [](Vhd& v) { v.file[512] = 'X'; }},
        {"a header past the file", [](Vhd& v) { PutBe(v.file, 16, ~0ull, 8); }},
        {"a block size that is not a power of two", [](Vhd& v) { PutBe(v.file, 512 + 32, 3 * 512, 4); }},
        {"a block size below a sector", [](Vhd& v) { PutBe(v.file, 512 + 32, 256, 4); }},
        {"a table too short for the disk", [](Vhd& v) { PutBe(v.file, 512 + 28, 2, 4); }},
        {"a table past the file", [](Vhd& v) { PutBe(v.file, 512 + 16, v.file.size() - 4, 8); }},
        {"a table offset that wraps", [](Vhd& v) { PutBe(v.file, 512 + 16, ~0ull - 2, 8); }},
    };
    for (const Case& c : cases) {
        Vhd vhd;
        c.spoil(vhd);
        EXPECT_FALSE(DynamicMap::Read(vhd.file.size(), vhd.media, Vhd::Read, &vhd)) << c.what;
    }
}

// Block 2's table entry is moved to sector 0xFFFFFFF0, far past the file; Read still builds the
// map, block 0 still reads, and a read into block 2 fails with an error naming the block.
TEST(VhdDynamicMap, ABlockPastTheFileFailsItsReadsOnly) {
    Vhd vhd;
    PutBe(vhd.file, 1544, 0xFFFFFFF0, 4);  // block 2 far past the end
    const auto map = DynamicMap::Read(vhd.file.size(), vhd.media, Vhd::Read, &vhd);
    ASSERT_TRUE(map);
    std::vector<std::uint8_t> part(kBlock);
    std::string error;
    EXPECT_TRUE(map->ReadAt(part.data(), part.size(), 0, Vhd::Read, &vhd, error));
    EXPECT_FALSE(map->ReadAt(part.data(), part.size(), 2 * kBlock, Vhd::Read, &vhd, error));
    EXPECT_NE(error.find("block 2"), std::string::npos) << error;
}

}  // namespace
