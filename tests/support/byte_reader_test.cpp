/*
 * Checks the little- and big-endian readers: multi-byte reads put bytes in the right order, and a
 * read past the end returns 0. That failure sets a flag that later good reads do not clear. The
 * free helpers InBounds and SignExtend are tested too: InBounds rejects offset and length sums
 * that overflow, and SignExtend extends a value from a given byte width.
 */
#include "support/byte_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

TEST(ByteReader, ReadsBothByteOrdersAndFailsStickyOutOfBounds) {
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    support::LeReader le(bytes);
    EXPECT_EQ(le.U16(0), 0x0201);
    EXPECT_EQ(le.U32(4), 0x88070605u);
    EXPECT_EQ(le.U64(0), 0x8807060504030201u);
    // Byte 0x88 read as a signed 8-bit value is 136 - 256 = -120.
    EXPECT_EQ(le.S8(7), -120);
    EXPECT_TRUE(le.Ok());
    EXPECT_EQ(le.U16(7), 0) << "one byte short";
    EXPECT_FALSE(le.Ok());
    EXPECT_EQ(le.U8(0), 1) << "later reads still work";
    EXPECT_FALSE(le.Ok()) << "the failure sticks";

    support::BeReader be(bytes);
    EXPECT_EQ(be.U16(0), 0x0102);
    EXPECT_EQ(be.U24(0), 0x010203u);
    // SIZE_MAX - 1 plus four bytes wraps to 2 in size_t, which would pass a naive offset + width
    // <= size test.
    EXPECT_EQ(be.U32(SIZE_MAX - 1), 0u);
    EXPECT_FALSE(be.Ok()) << "an offset near SIZE_MAX must not wrap around";
}

TEST(ByteReader, BoundsAndSignExtension) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Reaching exactly the end (10 of 10) passes; one byte more fails.
    EXPECT_TRUE(support::InBounds(10, 10, 0));
    EXPECT_TRUE(support::InBounds(10, 2, 8));
    EXPECT_FALSE(support::InBounds(10, 2, 9));
    EXPECT_FALSE(support::InBounds(10, 11, 0));
    EXPECT_FALSE(support::InBounds(10, kMax, 2));
    EXPECT_FALSE(support::InBounds(10, 2, kMax));
    // 0x800000 has bit 23 set, the top bit of a 3-byte value, so it becomes -2^23.
    EXPECT_EQ(support::SignExtend(0x800000, 3), -8388608);
    EXPECT_EQ(support::SignExtend(0x7FFFFF, 3), 8388607);
    EXPECT_EQ(support::SignExtend(0xFF, 1), -1);
    EXPECT_EQ(support::SignExtend(0x1FF, 1), -1) << "bits above the width are ignored";
}

}  // namespace
