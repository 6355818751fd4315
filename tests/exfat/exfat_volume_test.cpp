// Mounting hand-built exFAT volumes: boot-sector rules, the checksum, the root's metadata
// entries, the byte reader and its cache, and chains that loop.
#include "exfat/exfat_volume.h"

#include <gtest/gtest.h>

#include "exfat/exfat_directory.h"
#include "exfat/exfat_image_builder.h"
#include "exfat/exfat_scan.h"
#include "testkit/memory_dev.h"

namespace {

using exfat_test::ExFatImage;

// Wraps the image in a MemoryDev owned by keep, so the device outlives this call while the volume
// may still point at it; dev hands the raw pointer back for later probes, and the folder count
// that MountExFAT fills in is dropped.
std::int32_t MountResult(std::vector<std::uint8_t> bytes, CExFATVolume& volume, testkit::MemoryDev*& dev,
                         std::vector<std::unique_ptr<testkit::MemoryDev>>& keep) {
    keep.push_back(std::make_unique<testkit::MemoryDev>(std::move(bytes)));
    dev = keep.back().get();
    std::uint32_t folders = 0;
    return MountExFAT(volume, dev, folders);
}

TEST(ExFatVolume, BootSectorRules) {
    struct Case {
        const char* name;
        std::size_t off;
        std::uint64_t value;
        std::size_t width;
        bool checksumAfter;  // write the change after the checksum was made
        std::int32_t result;
    };
    // Most cases change one boot-sector field before the checksum is made, so only the field rule
    // can refuse them; checksumAfter cases leave the checksum stale instead. The shift case sets
    // the cluster shift to 17, which with the built sector shift of 9 makes 26.
    const Case cases[] = {
        {"valid as built", 0, 0xEB, 1, false, kExFatMounted},
        {"revision 1.1 is refused", 104, 1, 1, false, kExFatBadVolume},
        {"revision 2.0 is refused", 105, 2, 1, false, kExFatBadVolume},
        {"two FATs are refused", 110, 2, 1, false, kExFatBadVolume},
        {"another name is refused", 3, 'N', 1, false, kExFatBadVolume},
        {"shifts adding up to 26 are refused", 109, 17, 1, false, kExFatBadVolume},
        {"256-byte sectors are refused", 108, 8, 1, false, kExFatBadVolume},
        {"8 KiB sectors are refused", 108, 13, 1, false, kExFatBadVolume},
        {"a root cluster outside the heap is refused", 96, 0, 4, false, kExFatBadVolume},
        {"a byte changed after the checksum: fields still consistent", 120, 0x55, 1, true, kExFatMounted},
        {"checksum mismatch and no 0xAA55 signature", 510, 0, 2, true, kExFatBadVolume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        // Patched before Finish so the checksum that Finish computes covers the change.
        if (!c.checksumAfter) image.Override(c.off, c.value, c.width);
        std::vector<std::uint8_t> bytes = image.Finish();
        if (c.checksumAfter) {
            // Written little-endian, byte by byte, after Finish, so the stored checksum no longer
            // matches. With a mismatch the mount still succeeds when the fields stay consistent,
            // but not when the 0xAA55 signature at 510 is zeroed as well.
            for (std::size_t i = 0; i < c.width; ++i) bytes[c.off + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        }
        CExFATVolume volume;
        testkit::MemoryDev* dev = nullptr;
        std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
        EXPECT_EQ(MountResult(bytes, volume, dev, keep), c.result);
        // The root is set only by a successful mount.
        EXPECT_EQ(volume.root != nullptr, c.result == kExFatMounted);
    }
}

TEST(ExFatVolume, ChecksumLeavesOutVolumeFlagsAndPercentInUse) {
    ExFatImage image;
    std::vector<std::uint8_t> bytes = image.Finish();
    // The checksum is taken over the boot region with 512-byte sectors, and sector 11 (byte 5632)
    // holds it repeated, as the next check shows.
    const std::uint32_t sum = exfat::BootChecksum(bytes, 512);
    EXPECT_TRUE(exfat::ChecksumSectorMatches(exfat::Bytes(bytes).subspan(11 * 512, 512), sum));
    // Bytes 106, 107 and 112 are left out of the sum; XOR with 0x5A always changes the byte, so an
    // equal sum shows the byte is skipped.
    for (const std::size_t off : {106U, 107U, 112U}) {
        SCOPED_TRACE(off);
        std::vector<std::uint8_t> changed = bytes;
        changed[off] ^= 0x5A;
        EXPECT_EQ(exfat::BootChecksum(changed, 512), sum);
    }
    // Neighbours of the skipped bytes (105, 108, 111, 113), byte 0, a byte in sector 5 and the
    // last byte of sector 10 must all count. So the sum spans all eleven sectors before the
    // checksum sector.
    for (const std::size_t off : {0U, 105U, 108U, 111U, 113U, 5U * 512 + 7, 10U * 512 + 511}) {
        SCOPED_TRACE(off);
        std::vector<std::uint8_t> changed = bytes;
        changed[off] ^= 0x5A;
        EXPECT_NE(exfat::BootChecksum(changed, 512), sum);
    }
}

// Which boot region a mount uses: the main one when its checksum matches, else the backup at
// volume sector 12 when its checksum matches, else the main boot sector when its fields are
// consistent. The backup is told apart by its volume serial number.
TEST(ExFatVolume, BootRegionChoice) {
    enum class Damage { None, MainChecksum, MainBootSector };
    enum class Backup { None, Intact, BadChecksum };
    struct Case {
        const char* name;
        std::uint8_t sectorShift;
        Damage damage;
        Backup backup;
        std::uint64_t heapOffsetOverride;  // 0: as built
        std::int32_t result;
        std::uint32_t serial;  // of the boot sector the mount kept
    };
    constexpr std::uint32_t kMain = 0x12345678;
    constexpr std::uint32_t kBackup = 0xB0B0B0B0;
    const Case cases[] = {
        {"intact main region", 9, Damage::None, Backup::Intact, 0, kExFatMounted, kMain},
        {"main checksum sector patched: backup used", 9, Damage::MainChecksum, Backup::Intact, 0, kExFatMounted, kBackup},
        {"main checksum patched, 4 KiB sectors: backup at byte 49152", 12, Damage::MainChecksum, Backup::Intact, 0,
         kExFatMounted, kBackup},
        {"main boot sector destroyed: backup used", 9, Damage::MainBootSector, Backup::Intact, 0, kExFatMounted, kBackup},
        {"main boot sector destroyed, 4 KiB sectors: backup used", 12, Damage::MainBootSector, Backup::Intact, 0,
         kExFatMounted, kBackup},
        {"both checksums patched: consistent main used", 9, Damage::MainChecksum, Backup::BadChecksum, 0,
         kExFatMounted, kMain},
        {"main checksum patched, no backup: consistent main used", 9, Damage::MainChecksum, Backup::None, 0,
         kExFatMounted, kMain},
        {"both checksums patched, heap past the volume's end", 9, Damage::MainChecksum, Backup::BadChecksum, 600,
         kExFatBadVolume, 0},
        {"main boot sector destroyed, no backup", 9, Damage::MainBootSector, Backup::None, 0, kExFatBadVolume, 0},
        {"main boot sector destroyed, backup checksum patched", 9, Damage::MainBootSector, Backup::BadChecksum, 0,
         kExFatBadVolume, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image(64, c.sectorShift, 3);
        const std::size_t sb = static_cast<std::size_t>(image.SectorBytes());
        // Set before the backup is written, so the main and backup regions both carry the changed
        // heap offset.
        if (c.heapOffsetOverride != 0) image.Override(88, c.heapOffsetOverride, 4);
        // The backup region is first finished with the backup serial and copied to volume sector
        // 12. The serial is then put back to kMain, and the last Finish writes the main region's
        // own checksum. For 4 KiB sectors the backup starts at 12 * 4096 = 49152.
        if (c.backup != Backup::None) {
            image.Override(100, kBackup, 4);
            image.Finish();
            image.WriteBackup();
            // Sector 12 + 11 is the backup's checksum sector; flipping one byte there makes the
            // backup checksum fail.
            if (c.backup == Backup::BadChecksum) image.bytes[(12 + 11) * sb + 8] ^= 0xFF;
            image.Override(100, kMain, 4);
        }
        std::vector<std::uint8_t> bytes = image.Finish();
        // Flips a byte in the main checksum sector after Finish. The main boot sector's fields
        // stay consistent, so a mount may still fall back to it.
        if (c.damage == Damage::MainChecksum) bytes[11 * sb + 4] ^= 0xFF;
        // Only the first 512 bytes are overwritten, so for 4 KiB sectors the rest of sector 0
        // stays as built. The fill makes the main boot sector's fields fail their rules.
        if (c.damage == Damage::MainBootSector) std::fill_n(bytes.begin(), 512, std::uint8_t{0xF6});
        CExFATVolume volume;
        testkit::MemoryDev* dev = nullptr;
        std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
        ASSERT_EQ(MountResult(bytes, volume, dev, keep), c.result);
        if (c.result != kExFatMounted) continue;
        // Offset 100 holds the serial, which tells which region's boot sector the mount kept.
        EXPECT_EQ(support::LeReader(volume.bootSector).U32(100), c.serial);
        EXPECT_EQ(volume.boot.bytesPerSectorShift, c.sectorShift);
        EXPECT_EQ(volume.label, u"HANDMADE");
    }
}

// A boot sector that claims 2^32 - 16 clusters on a device that holds 64: the allocation
// bitmap read (and allocated) is the one of the clusters on the device.
TEST(ExFatVolume, BitmapFollowsTheClustersOnTheDevice) {
    ExFatImage image;
    // The cluster count (offset 92) and the volume length (offset 72) both claim far more than the
    // 64 clusters the image holds, so only the device size can bound the bitmap.
    image.Override(92, 0xFFFFFFF0, 4);
    image.Override(72, std::uint64_t{1} << 40, 8);
    std::vector<std::uint8_t>& bytes = image.Finish();
    // Root slot 1 is the bitmap entry, and its 8-byte data length at entry offset 24 is set to
    // 2^32 bytes.
    const std::uint64_t at = image.ClusterByte(ExFatImage::kRootCluster) + 32 * 1 + 24;
    for (std::size_t i = 0; i < 8; ++i) bytes[at + i] = static_cast<std::uint8_t>(0x0000000100000000ull >> (8 * i));
    CExFATVolume volume;
    testkit::MemoryDev* dev = nullptr;
    std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
    ASSERT_EQ(MountResult(bytes, volume, dev, keep), kExFatMounted);
    EXPECT_EQ(volume.usableClusters, 64U);
    // 64 clusters at one bit each give 8 bytes, not the length the entry claims.
    EXPECT_EQ(volume.bitmap.size(), 8U);
}

TEST(ExFatVolume, RootMustHoldBitmapAndUpcaseTable) {
    struct Case {
        const char* name;
        std::uint32_t slot;
        std::size_t off;
        std::uint64_t value;
        std::size_t width;
        std::int32_t result;
    };
    // Slot 1 holds the bitmap entry and slot 2 the up-case entry. Offset 0 is the entry type, 20
    // the first cluster and 24 the data length. A 6-byte bitmap is refused because 64 clusters
    // need 8 bytes. Up-case lengths must be even, nonzero and at most 131070.
    const Case cases[] = {
        {"no bitmap entry", 1, 0, 0x00, 1, kExFatBadVolume},
        {"no up-case entry", 2, 0, 0x00, 1, kExFatBadVolume},
        {"bitmap at the end marker", 1, 20, 0xFFFFFFFF, 4, kExFatBadVolume},
        {"bitmap too short for the clusters", 1, 24, 6, 8, kExFatBadVolume},
        {"bitmap longer than the volume, high half set", 1, 24, 0x0000000100000000ull, 8, kExFatMounted},
        {"up-case of odd length", 2, 24, 127, 8, kExFatBadVolume},
        {"up-case of 0 bytes", 2, 24, 0, 8, kExFatBadVolume},
        {"up-case above 131070 bytes", 2, 24, 131072, 8, kExFatBadVolume},
        {"a deleted bitmap entry does not count", 1, 0, 0x01, 1, kExFatBadVolume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        std::vector<std::uint8_t>& bytes = image.Finish();
        // Directory entries are 32 bytes, so slot n starts at 32 * n within the root cluster.
        const std::uint64_t at = image.ClusterByte(ExFatImage::kRootCluster) + 32 * c.slot + c.off;
        for (std::size_t i = 0; i < c.width; ++i) bytes[at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        CExFATVolume volume;
        testkit::MemoryDev* dev = nullptr;
        std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
        EXPECT_EQ(MountResult(bytes, volume, dev, keep), c.result);
    }
}

TEST(ExFatVolume, LabelRules) {
    struct Case {
        const char* name;
        std::u16string text;
        int count;
        std::u16string label;
    };
    // Fifteen characters is the longest count kept. Larger counts give an empty label while the
    // mount still succeeds, and a smaller count cuts the text.
    const Case cases[] = {
        {"as written", u"HANDMADE", -1, u"HANDMADE"},
        {"count shorter than the text", u"HANDMADE", 4, u"HAND"},
        {"fifteen characters", u"ABCDEFGHIJKLMNO", 15, u"ABCDEFGHIJKLMNO"},
        // A damaged count loses the label, not the volume.
        {"count of 16 is ignored", u"HANDMADE", 16, u""},
        {"count of 255 is ignored", u"HANDMADE", 255, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        image.Put(ExFatImage::kRootCluster, 0, ExFatImage::Label(c.text, c.count));
        CExFATVolume volume;
        testkit::MemoryDev* dev = nullptr;
        std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
        ASSERT_EQ(MountResult(image.Finish(), volume, dev, keep), kExFatMounted);
        EXPECT_EQ(volume.label, c.label);
        FsProbeResult probe;
        // Probing the same device as the mount must give the same label, so both paths apply the
        // same count rule.
        ASSERT_TRUE(ProbeExFat(dev, 0, probe));
        EXPECT_EQ(probe.label, c.label);
    }
}

TEST(ExFatVolume, ReadBytesMatchTheDeviceAtAnyAlignment) {
    ExFatImage image;
    std::vector<std::uint8_t> bytes = image.Finish();
    // The i * 31 term repeats every 256 bytes, and the i / 509 term shifts that pattern as the
    // offset grows. Bytes read from the wrong position therefore differ from the expected ones.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 509);
    testkit::MemoryDev dev(bytes);
    CExFATVolume volume;
    // No mount is done; the reads below use only the device pointer.
    volume.device = &dev;
    struct Case {
        const char* name;
        std::uint64_t position;
        std::size_t length;
        bool ok;
    };
    const std::uint64_t end = bytes.size();
    // Reads that run past the end return false. Bytes inside the device must still be copied, and
    // bytes beyond it must read as 0 rather than keep the 0xCC fill.
    const Case cases[] = {
        {"whole sectors", 1024, 1536, true},
        {"aligned start, ragged length", 512, 700, true},
        {"unaligned, inside one sector", 513, 10, true},
        {"unaligned, across sectors", 1000, 100, true},
        {"unaligned, longer than the cache", 100, 9 * 512 + 3, true},
        {"unaligned, the last bytes of the device", end - 5, 5, true},
        {"unaligned, past the device end", end - 5, 10, false},
        {"aligned, past the device end", end, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> got(c.length, 0xCC);
        EXPECT_EQ(ReadExFATBytes(volume, got, c.position), c.ok);
        for (std::size_t i = 0; i < c.length; ++i) {
            const std::uint64_t at = c.position + i;
            const std::uint8_t want = at < end ? bytes[at] : 0;
            if (got[i] != want) {
                ADD_FAILURE() << "byte " << i << " is " << int{got[i]} << ", not " << int{want};
                break;
            }
        }
    }
    // A FAT entry read twice from the same sector is read from the device once.
    const int before = dev.reads;
    std::array<std::uint8_t, 4> word{};
    ASSERT_TRUE(ReadExFATBytes(volume, word, 24 * 512 + 12));
    ASSERT_TRUE(ReadExFATBytes(volume, word, 24 * 512 + 16));
    EXPECT_EQ(dev.reads - before, 1);
}

TEST(ExFatVolume, UnreadableSectorReadsAsZerosAndIsReported) {
    ExFatImage image;
    std::vector<std::uint8_t> bytes = image.Finish();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = 0xAB;
    testkit::FaultyDev dev(bytes);
    // Sector 3 fails on every read from this device.
    dev.FailSector(3);
    CExFATVolume volume;
    volume.device = &dev;
    std::vector<std::uint8_t> got(600);
    // A failing sector is reported as false for the whole call, but its bytes come back as zeros
    // while the readable bytes of sector 2 are still copied.
    EXPECT_FALSE(ReadExFATBytes(volume, got, 3 * 512 - 88));  // 88 bytes of sector 2, then sector 3
    for (std::size_t i = 0; i < 88; ++i) ASSERT_EQ(got[i], 0xAB);
    for (std::size_t i = 88; i < 600; ++i) ASSERT_EQ(got[i], 0);
    // The same position read only within sector 2 succeeds, so the earlier failure does not spoil
    // later reads.
    EXPECT_TRUE(ReadExFATBytes(volume, std::span(got).first(88), 3 * 512 - 88));
}

TEST(ExFatVolume, LoopingChainsEnd) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fat;
        std::uint64_t rootClusters;
    };
    // The root starts at cluster 2, and its size counts the clusters reached before the chain
    // ends, repeats or leaves the valid range. For example, 2→9→10→11→9 counts 2, 9, 10 and 11,
    // stopping at the second 9, so 4 clusters. Links to a free entry (0), to 5000 or to the bad
    // marker stop after cluster 9, giving 2.
    const Case cases[] = {
        {"root of one cluster", {}, 1},
        {"root chained through two clusters", {{2, 9}, {9, 0xFFFFFFFF}}, 2},
        {"root chain back to itself", {{2, 2}}, 1},
        {"root chain looping after three", {{2, 9}, {9, 10}, {10, 11}, {11, 9}}, 4},
        {"root chain into a free entry", {{2, 9}, {9, 0}}, 2},
        {"root chain out of the volume", {{2, 9}, {9, 5000}}, 2},
        {"root chain at a bad cluster", {{2, 9}, {9, 0xFFFFFFF7}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExFatImage image;
        for (const auto& [cluster, value] : c.fat) image.SetFat(cluster, value);
        CExFATVolume volume;
        testkit::MemoryDev* dev = nullptr;
        std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
        ASSERT_EQ(MountResult(image.Finish(), volume, dev, keep), kExFatMounted);
        // Size is the counted clusters times the cluster size, so a loop cannot make it grow
        // without bound.
        EXPECT_EQ(volume.root->size, c.rootClusters * image.ClusterBytes());
    }
}

TEST(ExFatVolume, ChainWalkerStopsWhereTheChainComesBack) {
    ExFatImage image;
    image.Chain({20, 21, 30, 31});
    // Replaces the end of the chain 20→21→30→31 with a link back to 21.
    image.SetFat(31, 21);  // back into the chain
    CExFATVolume volume;
    testkit::MemoryDev* dev = nullptr;
    std::vector<std::unique_ptr<testkit::MemoryDev>> keep;
    ASSERT_EQ(MountResult(image.Finish(), volume, dev, keep), kExFatMounted);
    exfat::ChainWalker walk(volume, 20, false);
    // The walker starts on the first cluster, so it is taken before the first Next.
    std::vector<std::uint32_t> seen{walk.Cluster()};
    while (walk.Next()) seen.push_back(walk.Cluster());
    ASSERT_GE(seen.size(), 4U);
    EXPECT_EQ(std::vector<std::uint32_t>(seen.begin(), seen.begin() + 4), (std::vector<std::uint32_t>{20, 21, 30, 31}));
    // The walker may revisit some clusters before it notices the loop, but it must stop within 12
    // steps for this 4-cluster chain.
    EXPECT_LE(seen.size(), 12U);  // found within about twice the chain's length
}

}  // namespace
