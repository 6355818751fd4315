/*
 * Tests CutOffClusters, which walks a qcow2 file's L1 and L2 tables through a read callback and
 * returns the ranges of the virtual disk whose clusters lie past a given file length, or no result
 * when it will not read the file. QcowFile builds a small in-memory file of 512-byte clusters, Be
 * writes big-endian fields into it, and Read serves the callback from those bytes, failing past
 * their end.
 */
#include "storage/image_qcow_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testkit/sector_builder.h"

namespace {

// A qcow2 file of 512-byte clusters in memory: header, L1 at cluster 1, L2 at cluster 2.
struct QcowFile {
    // Three clusters: the header at 0, L1 at 512 and L2 at 1024.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(3 * 512, 0);
    QcowFile() {
        Be(0x00, 0x514649fb, 4);
        Be(storage::qcow::kVersion, 3, 4);
        Be(storage::qcow::kClusterBits, 9, 4);
        Be(storage::qcow::kVirtualSize, 64 * 512, 8); // one L2 table maps 64 clusters
        Be(storage::qcow::kL1Size, 1, 4);
        Be(storage::qcow::kL1Offset, 512, 8);
        Be(512, 1024, 8); // L1[0] -> L2 at 1024
    }
    void Be(std::size_t off, std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) {
            bytes[off + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
        }
    }
    // L2 entries are 8 bytes each from 1024; entry index maps the virtual bytes from index × 512
    // up to (index + 1) × 512.
    void L2(std::size_t index, std::uint64_t entry) { Be(1024 + index * 8, entry, 8); }
    static bool Read(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
        const auto& b = static_cast<QcowFile*>(context)->bytes;
        // offset is checked first, so the remaining-length subtraction cannot wrap and offset +
        // length is never computed.
        if (offset > b.size() || length > b.size() - offset) return false;
        std::memcpy(buffer, b.data() + offset, length);
        return true;
    }
    std::optional<std::vector<storage::qcow::ByteRange>> Cut(std::uint64_t fileBytes) {
        return storage::qcow::CutOffClusters(bytes, fileBytes, &QcowFile::Read, this);
    }
};

} // namespace

TEST(ImageQcowMap, ClustersPastTheFileEndAreFound) {
    struct Case {
        const char* name;
        std::uint64_t entry;     // L2 entry 5
        std::uint64_t fileBytes; // the file's length
        bool cut;
    };
    const Case cases[] = {
        {"data cluster wholly inside", 0x8000000000000000 | 1536, 2048, false},
        {"data cluster ending exactly at the end", 1536, 2048, false},
        {"data cluster cut by the end", 1536, 2000, true},
        {"data cluster wholly past the end", 4096, 2048, true},
        {"compressed cluster past the end (its size is its own)",
         storage::qcow::kL2Compressed | 4096, 2048, false},
        {"unallocated", 0, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QcowFile f;
        f.L2(5, c.entry);
        // Grows the buffer to 2048 so reads of the first four clusters succeed; whether a cluster
        // counts as cut is judged from fileBytes, not from the buffer's size.
        f.bytes.resize(std::max<std::size_t>(f.bytes.size(), 2048));
        const auto cut = f.Cut(c.fileBytes);
        ASSERT_TRUE(cut.has_value());
        if (!c.cut) {
            EXPECT_TRUE(cut->empty());
            continue;
        }
        ASSERT_EQ(cut->size(), 1u);
        EXPECT_EQ((*cut)[0].first, 5u * 512);
        EXPECT_EQ((*cut)[0].end, 6u * 512);
    }
}

TEST(ImageQcowMap, CutOffTableRefusesAllItMapsAndVersionOneIsNotRead) {
    QcowFile f;
    // 1200 bytes end inside the L2 table at 1024..1535, so everything it maps, all 64 × 512 bytes
    // of the disk, comes back as one range.
    const auto cut = f.Cut(1200); // the L2 table at 1024..1535 is cut
    ASSERT_TRUE(cut.has_value());
    ASSERT_EQ(cut->size(), 1u);
    EXPECT_EQ((*cut)[0].first, 0u);
    EXPECT_EQ((*cut)[0].end, 64u * 512);

    QcowFile many; // a long L1 naming one table again and again is read once
    many.Be(storage::qcow::kL1Size, 64, 4);
    for (std::size_t i = 0; i < 64; ++i)
        many.Be(512 + i * 8, 1024, 8);
    // Entry 0 points at 8192, past the 1536-byte file; one range is expected even though 64 L1
    // entries name the table.
    many.L2(0, 8192);
    const auto repeated = many.Cut(1536);
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(repeated->size(), 1u);

    // Version 1 yields no result at all, which differs from an empty list of ranges.
    QcowFile v1;
    v1.Be(storage::qcow::kVersion, 1, 4);
    EXPECT_FALSE(v1.Cut(1536).has_value());
}
