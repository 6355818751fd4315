/*
 * Tests the dynamic volume devices that map volume sectors onto member disks: simple, spanned,
 * striped, RAID-5 and mirror. Stripe arithmetic is checked first through StripedPlace and
 * Raid5Place with 128-sector stripe units, then each device reads from NumberedDisk members, whose
 * sectors carry tag times 1,000,000 plus their own number so Tag can tell which disk and sector
 * filled each buffer slot. The Raid5 fixture lays random data and XOR parity onto three FaultyDev
 * columns with the same placement function, so reads with any one column missing can be compared
 * byte for byte with the source.
 */
#include "storage/dynamic_volume_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "testkit/memory_dev.h"

namespace {

using testkit::MemoryDev;

// A disk whose every sector holds its own number in its first 8 bytes.
std::unique_ptr<MemoryDev> NumberedDisk(std::uint64_t sectors, std::uint64_t tag) {
    auto d = std::make_unique<MemoryDev>(sectors);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        // E.g. tag 2, sector 50 gives 2,000,050; the disks stay below 1,000,000 sectors so tags of
        // different disks never collide.
        const std::uint64_t v = tag * 1'000'000 + s;
        // Stored in host byte order; Tag reads it back the same way.
        std::memcpy(d->Sector(s), &v, 8);
    }
    return d;
}

std::uint64_t Tag(const std::vector<std::uint8_t>& buffer, std::uint64_t sector) {
    std::uint64_t v = 0;
    // sector is a slot in the buffer, counted from the read's start, not a volume sector.
    std::memcpy(&v, buffer.data() + sector * kSectorSize, 8);
    return v;
}

DynamicVolumeInfo Info(std::uint64_t size) {
    DynamicVolumeInfo info;
    info.size = size;
    return info;
}

// diskStart is where the extent begins on its disk and volumeOffset where it begins in the volume;
// column defaults to 0, as the simple and spanned extents here use.
DynamicExtent Extent(IStorageDev* disk, std::uint64_t start, std::uint64_t offset, std::uint64_t size, int column = 0) {
    DynamicExtent e;
    e.disk = disk;
    e.diskStart = start;
    e.volumeOffset = offset;
    e.size = size;
    e.columnIndex = column;
    return e;
}

TEST(DynamicVolumeDev, StripeColumnArithmetic) {
    struct Case { std::uint64_t position; std::uint64_t columns; std::uint64_t column; std::uint64_t columnSector; std::uint64_t piece; };
    // With 128-sector units, column is (position / 128) mod columns, row is position / (128 *
    // columns), columnSector is row * 128 plus the offset in the unit, and piece is what is left
    // of the unit. E.g. 1000 over 4 columns: unit 7, column 3, row 1, offset 104, so columnSector
    // 232 and piece 24.
    const Case cases[] = {
        {0, 2, 0, 0, 128},
        {127, 2, 0, 127, 1},
        {128, 2, 1, 0, 128},
        {300, 2, 0, 128 + 44, 84},  // row 1, column 0, 44 sectors into the stripe
        {300, 3, 2, 44, 84},
        {1000, 4, 3, 128 + 104, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " of " + std::to_string(c.columns) + " columns");
        const StripePlace p = StripedPlace(c.position, c.columns);
        EXPECT_EQ(p.column, c.column);
        EXPECT_EQ(p.columnSector, c.columnSector);
        EXPECT_EQ(p.piece, c.piece);
    }
}

TEST(DynamicVolumeDev, Raid5LeftSymmetricRotation) {
    // Three columns: per row the parity column and the columns of the two data units in order.
    struct Case { std::uint64_t row; std::uint64_t parity; std::uint64_t first; std::uint64_t second; };
    // Parity starts on the last column and moves one column left per row; data begins on the
    // column after parity and wraps, so row 1 with parity 1 places data on 2 then 0. The pattern
    // repeats every three rows.
    const Case cases[] = {{0, 2, 0, 1}, {1, 1, 2, 0}, {2, 0, 1, 2}, {3, 2, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(c.row));
        // 99 is no column of three, so the check shows Raid5Place wrote the parity column.
        std::uint64_t parity = 99;
        // A row holds 256 volume sectors, two data units; the second call lands 5 sectors into the
        // second unit and asks for no parity.
        const StripePlace a = Raid5Place(c.row * 256, 3, &parity);
        const StripePlace b = Raid5Place(c.row * 256 + 128 + 5, 3);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(a.column, c.first);
        EXPECT_EQ(b.column, c.second);
        // Each row takes 128 sectors of every column, parity included.
        EXPECT_EQ(a.columnSector, c.row * 128);
        EXPECT_EQ(b.columnSector, c.row * 128 + 5);
    }
}

TEST(DynamicVolumeDev, SpannedReadCrossesExtents) {
    auto d1 = NumberedDisk(2000, 1);
    auto d2 = NumberedDisk(2000, 2);
    // Volume 0 to 999 lies on disk 1 from sector 100, 1000 to 1499 on disk 2 from sector 50; a
    // 20-sector read at 990 splits 10 and 10.
    CSpannedVolumeDevice dev(Info(1500), {Extent(d1.get(), 100, 0, 1000), Extent(d2.get(), 50, 1000, 500)});
    std::vector<std::uint8_t> buffer(20 * kSectorSize);
    ASSERT_TRUE(dev.ReadSectors(buffer.data(), 990, 20));
    EXPECT_EQ(Tag(buffer, 0), 1'000'000u + 100 + 990);
    EXPECT_EQ(Tag(buffer, 9), 1'000'000u + 100 + 999);
    EXPECT_EQ(Tag(buffer, 10), 2'000'000u + 50);
    EXPECT_EQ(Tag(buffer, 19), 2'000'000u + 59);
}

TEST(DynamicVolumeDev, SpannedHoleIsFalseAndMissingDiskLeavesZeros) {
    auto d1 = NumberedDisk(2000, 1);
    CSpannedVolumeDevice gap(Info(1500), {Extent(d1.get(), 0, 0, 1000)});
    std::vector<std::uint8_t> buffer(20 * kSectorSize);
    EXPECT_FALSE(gap.ReadSectors(buffer.data(), 990, 20));  // the extents run out at 1000

    // A missing member's sectors are a failed read, not content; salvaged, they are zeros.
    CSpannedVolumeDevice missing(Info(1500), {Extent(d1.get(), 0, 0, 1000), Extent(nullptr, 0, 1000, 500)});
    // ReadComplete refuses the run as well.
    EXPECT_FALSE(missing.ReadSectors(buffer.data(), 990, 20));
    EXPECT_FALSE(missing.ReadComplete(buffer.data(), 990, 20));
    // Ten of the 20 sectors lie on the missing member, so 10 are counted and zeroed while the
    // first ten still carry disk 1's tags.
    EXPECT_EQ(missing.ReadSectorsSalvaging(buffer.data(), 990, 20), 10u);
    EXPECT_EQ(Tag(buffer, 9), 1'000'000u + 999);
    EXPECT_EQ(Tag(buffer, 10), 0u);
}

TEST(DynamicVolumeDev, StripedReadsEachPieceFromItsColumn) {
    auto d1 = NumberedDisk(1000, 1);
    auto d2 = NumberedDisk(1000, 2);
    // Two columns of 512 sectors make a 1024-sector volume; column 0 starts at disk sector 10,
    // column 1 at 20.
    CStripedVolumeDevice dev(Info(1024), {Extent(d1.get(), 10, 0, 512, 0), Extent(d2.get(), 20, 0, 512, 1)});
    std::vector<std::uint8_t> buffer(400 * kSectorSize);
    // Volume 100 to 499 covers units 0 through 3, so the read alternates between the columns.
    ASSERT_TRUE(dev.ReadSectors(buffer.data(), 100, 400));
    EXPECT_EQ(Tag(buffer, 0), 1'000'000u + 10 + 100);       // volume 100: column 0, row 0
    EXPECT_EQ(Tag(buffer, 28), 2'000'000u + 20 + 0);        // volume 128: column 1, row 0
    EXPECT_EQ(Tag(buffer, 200), 1'000'000u + 10 + 128 + 44);  // volume 300: column 0, row 1
}

TEST(DynamicVolumeDev, ReadsOutsideTheVolume) {
    auto d1 = NumberedDisk(100, 1);
    // A 50-sector volume at disk sector 10, so volume sector 49 is disk sector 59.
    CSimpleVolumeDevice dev(Info(50), {Extent(d1.get(), 10, 0, 50)});
    std::vector<std::uint8_t> buffer(60 * kSectorSize, 0xAA);
    // A start at 51 and a count of 51 from 0 each go past the 50 sectors.
    EXPECT_FALSE(dev.ReadSectors(buffer.data(), 51, 1));
    EXPECT_FALSE(dev.ReadSectors(buffer.data(), 0, 51));
    EXPECT_FALSE(dev.ReadSectors(buffer.data(), 45, 10));  // past the end: never true
    EXPECT_EQ(dev.ReadSectorsSalvaging(buffer.data(), 45, 10), 5u);  // the 5 past the end are zeros
    // Slot 4 is volume sector 49, the last one; slot 5 held 0xAA and is now zero.
    EXPECT_EQ(Tag(buffer, 4), 1'000'000u + 59);
    EXPECT_EQ(Tag(buffer, 5), 0u);
    EXPECT_EQ(dev.GetDeviceType(), kDevDynamicVolume);
}

class Raid5 : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed seed gives the same volume content on every run.
        std::mt19937 rng(7);
        volume.resize(kSectors * kSectorSize);
        for (auto& b : volume) b = static_cast<std::uint8_t>(rng());
        // Each disk has 8 sectors beyond kColumn; the extents start at disk sector 4, so the 1024
        // column sectors fit.
        for (int c = 0; c < 3; ++c) disks.push_back(std::make_unique<testkit::FaultyDev>(std::uint64_t{kColumn + 8}));
        // Left-symmetric placement with parity, as the rotation test pins it.
        for (std::uint64_t row = 0; row < kColumn / 128; ++row) {
            std::uint64_t parity = 0;
            std::vector<std::uint8_t> x(128 * kSectorSize, 0);
            for (std::uint64_t d = 0; d < 2; ++d) {
                // Data unit d of a row starts at volume sector row * 256 + d * 128.
                const std::uint64_t position = row * 256 + d * 128;
                const StripePlace p = Raid5Place(position, 3, &parity);
                // The 4 matches the extents' diskStart.
                std::memcpy(disks[p.column]->Sector(4 + p.columnSector), volume.data() + position * kSectorSize, x.size());
                // x gathers the XOR of the row's two data units, which is its parity unit.
                for (std::size_t i = 0; i < x.size(); ++i) x[i] ^= volume[position * kSectorSize + i];
            }
            // Parity goes to the column Raid5Place reported, at the same column sectors as the
            // row's data units.
            std::memcpy(disks[parity]->Sector(4 + row * 128), x.data(), x.size());
        }
    }
    // -1 keeps all three columns; 0 to 2 gives that column a null disk.
    std::unique_ptr<CRaid5VolumeDevice> Device(int missing = -1) {
        std::vector<DynamicExtent> extents;
        for (int c = 0; c < 3; ++c) extents.push_back(Extent(c == missing ? nullptr : disks[static_cast<std::size_t>(c)].get(), 4, 0, kColumn, c));
        // Extents hold raw pointers to the fixture's disks, which must outlive the device.
        return std::make_unique<CRaid5VolumeDevice>(Info(kSectors), extents);
    }
    static constexpr std::uint64_t kColumn = 1024;
    // Two data columns of 1024 sectors give 2048 volume sectors, in 1024 / 128 = 8 rows.
    static constexpr std::uint64_t kSectors = 2048;
    std::vector<std::uint8_t> volume;
    std::vector<std::unique_ptr<testkit::FaultyDev>> disks;
};

TEST_F(Raid5, ReadsEveryColumnAndRebuildsAnyOneMissing) {
    // -1 reads with every column present; then each column in turn is dropped and its units
    // rebuilt from the other two.
    for (int missing = -1; missing < 3; ++missing) {
        SCOPED_TRACE("missing column " + std::to_string(missing));
        auto dev = Device(missing);
        std::vector<std::uint8_t> buffer(kSectors * kSectorSize);
        ASSERT_TRUE(dev->ReadSectors(buffer.data(), 0, kSectors));
        EXPECT_EQ(buffer, volume);
        std::vector<std::uint8_t> piece(300 * kSectorSize);
        // Starting at 77 for 300 sectors begins mid-unit and touches three units, so partial
        // pieces are rebuilt too.
        ASSERT_TRUE(dev->ReadSectors(piece.data(), 77, 300));
        EXPECT_EQ(0, std::memcmp(piece.data(), volume.data() + 77 * kSectorSize, piece.size()));
    }
}

TEST_F(Raid5, FailsWhenTwoColumnsOfAPieceAreUnreadable) {
    auto dev = Device(0);
    disks[1]->FailSector(4 + 3);  // row 0 of column 1 (data), column 0 missing
    std::vector<std::uint8_t> buffer(128 * kSectorSize);
    // Volume 0 to 127 is row 0's unit on column 0, which is missing; rebuilding it needs column
    // 1's failed sector, so the read fails.
    EXPECT_FALSE(dev->ReadSectors(buffer.data(), 0, 128));
    EXPECT_TRUE(dev->ReadSectors(buffer.data(), 256, 128));  // row 1 needs neither
}

TEST(DynamicVolumeDev, MirrorReadsThePlexThatGivesTheChunk) {
    auto a = NumberedDisk(200, 1);
    auto b = std::make_unique<testkit::FaultyDev>(std::uint64_t{200});
    std::memcpy(b->Bytes().data(), a->Bytes().data(), a->Bytes().size());
    a->Sector(0)[0] = 0xEE;
    // Each plex is a 100-sector simple volume from disk sector 10, so volume sector n reads disk
    // sector 10 + n.
    auto plex = [](IStorageDev* disk) { return std::make_unique<CSimpleVolumeDevice>(Info(100), std::vector{Extent(disk, 10, 0, 100)}); };

    // A null second plex: every chunk comes from the first.
    CMirrorVolumeDevice onlyFirst(Info(100), plex(a.get()), nullptr);
    std::vector<std::uint8_t> buffer(100 * kSectorSize);
    ASSERT_TRUE(onlyFirst.ReadSectors(buffer.data(), 0, 100));
    EXPECT_EQ(Tag(buffer, 99), 1'000'000u + 109);

    // The first plex's disk is gone: every chunk comes from the second.
    CMirrorVolumeDevice firstGone(Info(100), plex(nullptr), plex(b.get()));
    ASSERT_TRUE(firstGone.ReadSectors(buffer.data(), 0, 100));
    EXPECT_EQ(Tag(buffer, 50), 1'000'000u + 60);

    // Sectors neither plex gives are zeros; the rest of the chunk is read sector by sector.
    b->FailSector(15);
    CMirrorVolumeDevice bothBad(Info(100), plex(nullptr), plex(b.get()));
    // Disk sector 15 is volume sector 5, and the first plex has no disk, so that sector has no
    // source.
    EXPECT_FALSE(bothBad.ReadSectors(buffer.data(), 0, 63));  // a sector neither gives: not read
    // Only volume sector 5 is lost, so the count is 1 and sectors 4 and 6 keep their tags.
    EXPECT_EQ(bothBad.ReadSectorsSalvaging(buffer.data(), 0, 63), 1u);
    EXPECT_EQ(Tag(buffer, 5), 0u);
    EXPECT_EQ(Tag(buffer, 4), 1'000'000u + 14);
    EXPECT_EQ(Tag(buffer, 6), 1'000'000u + 16);

    std::vector<DynamicExtent> extents;
    // One extent per plex, including the plex whose disk is null.
    bothBad.GetExtents(extents);
    EXPECT_EQ(extents.size(), 2u);
}

TEST(DynamicVolumeDev, KindNames) {
    EXPECT_STREQ(DynamicVolumeKindName(kVolumeSimple), "SIMPLE");
    EXPECT_STREQ(DynamicVolumeKindName(kVolumeMirror), "MIRROR");
    EXPECT_STREQ(DynamicVolumeKindName(kVolumeSpanned), "SPANNED");
    EXPECT_STREQ(DynamicVolumeKindName(kVolumeStriped), "STRIPPED");
    EXPECT_STREQ(DynamicVolumeKindName(kVolumeRaid5), "RAID5");
    // A kind number outside the five known ones, such as 9, gives UNKNOWN.
    EXPECT_STREQ(DynamicVolumeKindName(9), "UNKNOWN");
}

}  // namespace
