/*
 * Tests the sector devices: a disk image opened by path, a volume device with a size override and
 * close, partition and volume windows over a parent device, the rule that picks a disk's sector
 * count from geometry, length and capacity answers, and the descriptor-text and bus-name helpers.
 * MakeImage builds image files whose bytes tell each sector's number, so a single byte checks
 * where a read came from. Windows over a parent use testkit::MemoryDev, whose read counter shows
 * whether a refused read ever reached the parent.
 */
#include "storage/devices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"

namespace {

// An image file whose sector n is filled with the byte n & 0xFF.
std::string MakeImage(const std::string& name, std::uint64_t sectors) {
    // The file goes in the test kit's temporary directory; the default output mode truncates, so a
    // second call with the same name replaces the file.
    const std::string path = testkit::TempDir() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        // The byte wraps every 256 sectors, so larger images would repeat their pattern; the tests
        // here use 16 and 8 sectors.
        const std::vector<char> sector(kSectorSize, static_cast<char>(s & 0xFF));
        out.write(sector.data(), kSectorSize);
    }
    // The stream is flushed and closed when out is destroyed on return, before the caller opens
    // the path.
    return path;
}

// A run from the last sector on is a failed read (the buffer's tail would otherwise pass for
// sectors of the disk); salvaged, the last sector is read and the rest is zeros.
TEST(Devices, DiskReadPastTheEndIsRefusedAndSalvagedToTheLastSector) {
    const std::string path = MakeImage("disk16.img", 16);
    CDiskDev disk(path);
    ASSERT_TRUE(disk.IsOpen());
    ASSERT_EQ(disk.GetSectorCount(), 16u);
    // Filled with 0xEE so any sector the salvaging read failed to overwrite would show as stale
    // instead of zero.
    std::vector<std::uint8_t> buf(8 * kSectorSize, 0xEE);
    // Sectors 15 to 22 on a 16-sector disk: only sector 15 exists, so the whole run is refused.
    EXPECT_FALSE(disk.ReadSectors(buf.data(), 15, 8));
    // Salvaging returns the count of sectors it could not read: 8 requested minus the one real
    // sector gives 7.
    EXPECT_EQ(disk.ReadSectorsSalvaging(buf.data(), 15, 8), 7u);
    EXPECT_EQ(buf[0], 15);
    EXPECT_EQ(buf[kSectorSize - 1], 15);
    EXPECT_EQ(buf[kSectorSize], 0) << "past the end is zeros, never stale bytes";
    EXPECT_FALSE(disk.ReadSectors(buf.data(), 16, 1));
    // A start of the largest 64-bit value plus a count of 2 wraps to 1; the read must still be
    // refused.
    EXPECT_FALSE(disk.ReadSectors(buf.data(), ~std::uint64_t{0}, 2));
}

TEST(Devices, VolumeDeviceOpensImageFilesAndHonoursSizeOverride) {
    const std::string path = MakeImage("vol8.img", 8);
    CVolumeDevice vol(path);
    ASSERT_TRUE(vol.IsOpen());
    EXPECT_EQ(vol.GetSectorCount(), 8u);
    std::vector<std::uint8_t> buf(2 * kSectorSize);
    // Sectors 6 and 7 are the last two of 8, so the run ends exactly at the end and succeeds;
    // buf[kSectorSize] is sector 7's first byte.
    EXPECT_TRUE(vol.ReadSectors(buf.data(), 6, 2));
    EXPECT_EQ(buf[kSectorSize], 7);
    EXPECT_FALSE(vol.ReadSectors(buf.data(), 7, 2)) << "a run past the end is not a partial success";
    // The override replaces the reported count; 4 is below the image's own 8.
    vol.SetSizeOverride(4);
    EXPECT_EQ(vol.GetSectorCount(), 4u);
    // After Close the count drops to 0 and reads are refused.
    EXPECT_TRUE(vol.Close());
    EXPECT_EQ(vol.GetSectorCount(), 0u);
    EXPECT_FALSE(vol.ReadSectors(buf.data(), 0, 1));

    CVolumeDevice missing(testkit::TempDir() + "/does-not-exist.img");
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.GetSectorCount(), 0u);
    // The test requires a drive-letter device to report 0 sectors here.
    CVolumeDevice letter('C');
    EXPECT_EQ(letter.GetSectorCount(), 0u);
}

TEST(Devices, PartitionWindowRefusesReadsPastItsEndWithoutTouchingTheParent) {
    // A 100-sector parent; the marks at 20 and 29 are the first and last sectors of the window
    // below.
    testkit::MemoryDev parent(std::uint64_t{100});
    parent.Sector(20)[0] = 0xAB;
    parent.Sector(29)[0] = 0xCD;
    // A window of 10 sectors from parent sector 20, so window sector n is parent sector 20 + n.
    CPartitionDevice part(&parent, 20, 10);
    EXPECT_EQ(part.GetSectorCount(), 10u);
    EXPECT_EQ(part.GetFirstSector(), 20u);
    EXPECT_EQ(part.GetDeviceType(), kDevPartition);
    std::vector<std::uint8_t> buf(2 * kSectorSize);
    EXPECT_TRUE(part.ReadSectors(buf.data(), 0, 1));
    EXPECT_EQ(buf[0], 0xAB);
    // Reset so the three refused reads that follow can be shown to make no parent read.
    parent.reads = 0;
    // 9 plus 2 crosses the end by one, 10 starts at the end, and a count of all ones would wrap 5
    // + count.
    EXPECT_FALSE(part.ReadSectors(buf.data(), 9, 2));
    EXPECT_FALSE(part.ReadSectors(buf.data(), 10, 1));
    EXPECT_FALSE(part.ReadSectors(buf.data(), 5, ~std::uint64_t{0}));
    EXPECT_EQ(parent.reads, 0);
    EXPECT_TRUE(part.ReadSectors(buf.data(), 9, 1));
    EXPECT_EQ(buf[0], 0xCD);
}

TEST(Devices, PartitionWithBackingReadsFromTheBacking) {
    testkit::MemoryDev parent(std::uint64_t{10});
    auto backing = std::make_unique<testkit::MemoryDev>(std::uint64_t{3});
    backing->Sector(0)[0] = 0x42;
    // With a backing device the size comes from the backing (3 sectors), not the 5 given, and
    // reads go to it.
    CPartitionDevice part(&parent, 5, 5, std::move(backing));
    EXPECT_EQ(part.GetSectorCount(), 3u);
    std::vector<std::uint8_t> buf(kSectorSize);
    EXPECT_TRUE(part.ReadSectors(buf.data(), 0, 1));
    EXPECT_EQ(buf[0], 0x42);
}

TEST(Devices, VolumeDevWindowRunsFromItsOffsetToTheParentsEnd) {
    testkit::MemoryDev parent(std::uint64_t{10});
    parent.Sector(4)[0] = 0x11;
    // From parent sector 4 to the parent's end: 10 - 4 = 6 sectors.
    CVolumeDev window(&parent, 4);
    EXPECT_EQ(window.GetSectorCount(), 6u);
    std::vector<std::uint8_t> buf(kSectorSize);
    EXPECT_TRUE(window.ReadSectors(buf.data(), 0, 1));
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_FALSE(window.ReadSectors(buf.data(), 6, 1));
    // An offset past the parent's end yields an empty window instead of a wrapped count.
    CVolumeDev beyond(&parent, 20);
    EXPECT_EQ(beyond.GetSectorCount(), 0u);
}

TEST(Devices, DiskSizeRule) {
    storage::platform::Geometry g;
    g.cylinders = 100;
    g.tracksPerCylinder = 16;
    g.sectorsPerTrack = 63;  // 100800 sectors, one cylinder is 1008
    struct Case {
        const char* name;
        std::optional<std::uint64_t> lengthSectors;
        // capA and capB are two capacity answers; 0 is an answer that was not given.
        std::uint64_t capA, capB, expected;
    };
    // Rule shown by the cases: a length of at least the geometry (100800) wins; otherwise the
    // first capacity above the geometry and below geometry plus one cylinder (101808) wins, so 5
    // is passed over for 101500 and 101808 itself is ignored.
    const Case cases[] = {
        {"length at least the geometry wins", 200000, 0, 0, 200000},
        {"length equal to the geometry", 100800, 0, 0, 100800},
        {"short length keeps the geometry", 90000, 0, 0, 100800},
        {"failed length query keeps the geometry", std::nullopt, 0, 0, 100800},
        {"capacity inside the next cylinder", 90000, 101000, 101000, 101000},
        {"capacity beyond the next cylinder is ignored", 90000, 101808, 101808, 100800},
        {"capacity equal to the geometry is ignored", 90000, 100800, 100800, 100800},
        {"first answer outside, second inside", 90000, 5, 101500, 101500},
        {"only the second answered", 90000, 0, 101001, 101001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::uint64_t> bytes;
        // Lengths are written in sectors and turned into bytes; nullopt is a failed length query.
        if (c.lengthSectors) bytes = *c.lengthSectors * kSectorSize;
        EXPECT_EQ(storage::ChooseDiskSectorCount(g, bytes, c.capA, c.capB), c.expected);
    }
    EXPECT_EQ(storage::ChooseDiskSectorCount(std::nullopt, 1 << 20, 0, 0), 0u)
        << "no geometry: size 0";
    // Past 2 TiB: sizes are held in 64 bits.
    const std::uint64_t big = std::uint64_t{5} << 40;
    // 5 TiB: the synthesized geometry with an equal length must give exactly big / kSectorSize
    // sectors.
    EXPECT_EQ(storage::ChooseDiskSectorCount(storage::SynthesizeGeometry(big), big, 0, 0),
              big / kSectorSize);
}

TEST(Devices, DescriptorTextsAndBusNames) {
    // Leading spaces are dropped and text from a run of two spaces on is cut; single inner spaces
    // are kept.
    EXPECT_EQ(CleanDescriptorText(" WDC WD10  padding"), "WDC WD10");
    EXPECT_EQ(CleanDescriptorText("Samsung SSD 870"), "Samsung SSD 870");
    EXPECT_EQ(CleanDescriptorText("   "), "");
    EXPECT_STREQ(BusTypeName(7), "USB Device");
    EXPECT_STREQ(BusTypeName(1), "SCSI Disk Device");
    // A bus code outside the known names, such as 17, gives an empty string.
    EXPECT_STREQ(BusTypeName(17), "");
    DiskInfo info;
    // Both 32 and -1 fail, leaving no info to report.
    EXPECT_FALSE(QueryDiskInfo(32, info));
    EXPECT_FALSE(QueryDiskInfo(-1, info));
}

}  // namespace
