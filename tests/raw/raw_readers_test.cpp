/*
 * Checks the sector-window reader, range reads and end-marker search against a memory device whose
 * bytes encode their own position. A pointer returned from any read can therefore be checked
 * against the device offset it should map to. Windows are opened at a starting sector and share
 * one buffer.
 */
#include "raw/raw_readers.h"

#include <gtest/gtest.h>

#include "testkit/memory_dev.h"

namespace {

// Byte i holds i % 251. Since 512 is not a multiple of 251, sector starts differ: sector 1 begins
// with 512 % 251 = 10, so a read from the wrong sector shows.
std::vector<std::uint8_t> Counting(std::uint64_t sectors) {
    std::vector<std::uint8_t> bytes(sectors * kSectorSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

} // namespace

TEST(RawReaders, WindowReadsAcrossItsEdgeAndStopsAtTheDevicesEnd) {
    testkit::MemoryDev dev(Counting(3000));
    RawWindowBuffer buffer;
    RawByteWindow window(&dev, 100, buffer); // the file's 2900 sectors: windows 0, 1, 2
    struct Case {
        const char* name;
        std::uint64_t offset, needed;
        bool ok;
    };
    // A request that runs even one byte past the device gives null, not a shortened read.
    const Case cases[] = {
        {"first byte", 0, 1, true},
        {"512 bytes past the window's end", kWindowBytes - 1, 513, true},
        {"inside the last, shortened window", 2 * kWindowBytes + 10, 100, true},
        {"last byte of the device", 2900 * 512 - 1, 1, true},
        {"one byte past the device", 2900 * 512 - 1, 2, false},
        {"beyond the device", 3000 * 512, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* p = window.At(c.offset, c.needed);
        EXPECT_EQ(p != nullptr, c.ok);
        if (p != nullptr) {
            // The window starts at sector 100, so offset 0 should read 51200 % 251 = 247.
            EXPECT_EQ(*p, static_cast<std::uint8_t>((100 * 512 + c.offset) % 251));
        }
    }
}

TEST(RawReaders, TwoFilesSharingABufferEachSeeTheirOwnBytes) {
    testkit::MemoryDev dev(Counting(100));
    RawWindowBuffer buffer;
    // Window b starts one sector later: its offset 600 is device byte 1112, which holds 108.
    RawByteWindow a(&dev, 0, buffer), b(&dev, 1, buffer);
    EXPECT_EQ(*a.At(600, 1), 600 % 251);
    EXPECT_EQ(*b.At(600, 1), (512 + 600) % 251);
    // Reading a again after b proves b's load into the shared buffer did not replace a's view.
    EXPECT_EQ(*a.At(600, 1), 600 % 251);
}

TEST(RawReaders, RangeReadNeverPassesTheDevicesEnd) {
    testkit::MemoryDev dev(Counting(10));
    std::vector<std::uint8_t> out(4096);
    EXPECT_EQ(RawRangeRead(&dev, 2, out.data(), 100, 2048), 2048u);
    EXPECT_EQ(out[0], (2 * 512 + 100) % 251);
    // Only sectors 8 and 9 remain, so the count is clipped to 1024 bytes.
    EXPECT_EQ(RawRangeRead(&dev, 8, out.data(), 0, 2048), 1024u);
    EXPECT_EQ(RawRangeRead(&dev, 8, out.data(), 1024, 10), 0u);
}

TEST(RawReaders, EndMarkerSearch) {
    testkit::MemoryDev dev(std::uint64_t{4});
    std::memcpy(dev.Sector(0) + 700, "END", 3);
    RawWindowBuffer buffer;
    RawByteWindow window(&dev, 0, buffer);
    const std::uint8_t end[] = {'E', 'N', 'D'};
    const std::uint8_t lower[] = {'e', 'n', 'd'};
    std::uint64_t size = 7;
    EXPECT_TRUE(FindEndMarker(window, end, 10'000, size));
    // The size ends just past the marker: 700 + 3.
    EXPECT_EQ(size, 703u);
    EXPECT_TRUE(FindEndMarker(window, end, 500, size));
    EXPECT_EQ(size, 500u); // the limit came first
    size = 7;
    EXPECT_FALSE(FindEndMarker(window, lower, 10'000, size));
    EXPECT_EQ(size, 7u); // the bytes ran out: unchanged
    EXPECT_TRUE(FindEndMarker(window, lower, 10'000, size, true));
    EXPECT_EQ(size, 703u);
}
