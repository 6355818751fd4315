/*
 * Tests MBR and GPT parsing by CPartitionTableAnalyze::ReadPartitionTable, volume listing by
 * volume::ListVolumes, and file-system detection by ProbeFileSystem, all on in-memory disks.
 * PutEntry writes MBR entries and PutNtfsBoot a minimal NTFS boot sector. gpt_test::PutGpt writes
 * a GPT header whose CRCs cover itself and its entry array. ReadPartitionTable reports what the
 * table says, while ListVolumes also probes each partition and takes the sector count its file
 * system declares.
 */
#include "storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/crc32.h"
#include "volume/fs_probe.h"
#include "volume/volume_list.h"
#include "testkit/fixtures.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace {

using testkit::MemoryDev;
using testkit::SectorBuilder;

// Fills MBR entry `index` (0 to 3) at 446 + 16 * index with the boot flag at byte 0, type at 4,
// and little-endian first sector and count at 8 and 12, leaving the CHS bytes as they are. Every
// call stamps the 0x55AA signature, so a test that wants it gone must clear it afterwards.
void PutEntry(std::uint8_t* sector, int index, std::uint8_t type, std::uint32_t first, std::uint32_t count,
              std::uint8_t boot = 0) {
    std::uint8_t* e = sector + 446 + 16 * index;
    e[0] = boot;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// A minimal NTFS boot sector declaring `total` sectors.
void PutNtfsBoot(std::uint8_t* sector, std::uint64_t total) {
    // Writes the OEM id, 512 bytes per sector, 8 sectors per cluster, the total at 0x28, MFT and
    // mirror clusters 4 and 8, the record-size byte 0xF6 and the boot signature, which is as much
    // as the probe reads.
    SectorBuilder b;
    b.Text(3, "NTFS    ").Le(0x0B, 512, 2).Le(0x0D, 8, 1).Le(0x28, total, 8).Le(0x30, 4, 8)
        .Le(0x38, 8, 8).Le(0x40, 0xF6, 1).Raw(0x1FE, {0x55, 0xAA});
    std::memcpy(sector, b.Bytes().data(), 512);
}

TEST(VolumeList, MbrPartitionTakesTheSizeItsFileSystemDeclares) {
    MemoryDev disk(std::uint64_t{3000});
    PutEntry(disk.Sector(0), 0, 0x07, 100, 1000);
    PutNtfsBoot(disk.Sector(100), 999);
    PartitionList table;
    ASSERT_EQ(CPartitionTableAnalyze::ReadPartitionTable(&disk, table), 1);
    EXPECT_EQ(table[0].sectorCount, 1000u) << "the table alone gives the entry's own size";
    EXPECT_EQ(table[0].fsType, kFsUnknown);
    // ListVolumes probes the NTFS boot sector at 100 and uses its 999 sectors over the entry's
    // 1000. It also hands back a device that starts at the partition.
    PartitionList list;
    ASSERT_EQ(volume::ListVolumes(&disk, list), 1);
    EXPECT_EQ(list[0].firstSector, 100u);
    EXPECT_EQ(list[0].sectorCount, 999u);
    EXPECT_EQ(list[0].fsType, 3);
    ASSERT_NE(list[0].device, nullptr);
    EXPECT_EQ(list[0].device->GetFirstSector(), 100u);
}

TEST(PartitionTable, MbrCases) {
    struct Case {
        const char* name;
        void (*build)(MemoryDev&);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    // Worked numbers: an entry of 5000 sectors at 1000 on a 2000-sector disk is cut to 1000
    // sectors, while one starting at 5000 is dropped outright.
    const Case cases[] = {
        {"past the end is clipped", [](MemoryDev& d) { PutEntry(d.Sector(0), 0, 0x83, 1000, 5000); },
         {{1000, 1000}}},
        {"starting beyond the end is dropped", [](MemoryDev& d) { PutEntry(d.Sector(0), 0, 0x83, 5000, 10); },
         {}},
        {"a dynamic-disk entry hands the disk over",
         [](MemoryDev& d) {
             // The 0x07 entry is lost too: one 0x42 entry leaves the whole list empty.
             PutEntry(d.Sector(0), 0, 0x07, 100, 10);
             PutEntry(d.Sector(0), 1, 0x42, 200, 10);
         },
         {}},
        {"a bad boot flag voids the sector",
         [](MemoryDev& d) { PutEntry(d.Sector(0), 0, 0x07, 100, 10, 0x81); }, {}},
        {"no signature, no table",
         [](MemoryDev& d) {
             PutEntry(d.Sector(0), 0, 0x07, 100, 10);
             // Clearing byte 511 breaks the signature PutEntry wrote, so the sector is not read as
             // a table.
             d.Sector(0)[511] = 0;
         },
         {}},
        {"logical partitions are relative to their EBR, links to the extended start",
         [](MemoryDev& d) {
             // Trace: the extended partition starts at 100. The EBR there lists a logical
             // partition at 100 + 63 = 163. Its link 500 is counted from the extended start,
             // giving the next EBR at 600, whose entry lies at 600 + 10 = 610.
             PutEntry(d.Sector(0), 0, 0x0F, 100, 1900);
             PutEntry(d.Sector(100), 0, 0x83, 63, 100);
             PutEntry(d.Sector(100), 1, 0x05, 500, 300);
             PutEntry(d.Sector(600), 0, 0x83, 10, 50);
         },
         {{163, 100}, {610, 50}}},
        {"a chain whose last link points back stops",
         [](MemoryDev& d) {
             PutEntry(d.Sector(0), 0, 0x05, 100, 1900);
             PutEntry(d.Sector(100), 0, 0x83, 63, 100);
             PutEntry(d.Sector(100), 1, 0x05, 500, 300);
             PutEntry(d.Sector(600), 0, 0x83, 10, 50);
             // A link of 0 resolves to 100, an EBR already visited, so the walk ends after the two
             // partitions it has.
             PutEntry(d.Sector(600), 1, 0x05, 0, 300);  // back to the first EBR
         },
         {{163, 100}, {610, 50}}},
        {"a chain that loops without adding anything ends",
         [](MemoryDev& d) {
             PutEntry(d.Sector(0), 0, 0x05, 100, 1900);
             PutEntry(d.Sector(100), 0, 0x05, 500, 300);
             // The two EBRs only link to each other, so the walk must stop with an empty list
             // instead of looping.
             PutEntry(d.Sector(600), 0, 0x05, 0, 300);
         },
         {}},
        {"an entry pointing at the table's own sector is not a partition",
         [](MemoryDev& d) {
             // This entry starts at sector 0, where the MBR sits, so only the entry at 100 is
             // listed.
             PutEntry(d.Sector(0), 0, 0x01, 0, 2000);
             PutEntry(d.Sector(0), 1, 0x83, 100, 50);
         },
         {{100, 50}}},
        {"type 0x85 is not extended", [](MemoryDev& d) { PutEntry(d.Sector(0), 0, 0x85, 100, 50); },
         {{100, 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDev disk(std::uint64_t{2000});
        c.build(disk);
        PartitionList list;
        // The count returned is not checked here; only the listed ranges are compared.
        CPartitionTableAnalyze::ReadPartitionTable(&disk, list);
        ASSERT_EQ(list.size(), c.expected.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].firstSector, c.expected[i].first);
            EXPECT_EQ(list[i].sectorCount, c.expected[i].second);
        }
    }
}

TEST(PartitionTable, GptListsKnownTypesOnly) {
    MemoryDev disk(std::uint64_t{4000});
    // The protective 0xEE entry sends the reader to GPT.
    PutEntry(disk.Sector(0), 0, 0xEE, 1, 3999);
    auto putGuid = [&](int index, const std::uint8_t (&guid)[16], std::uint64_t first, std::uint64_t last) {
        // Entries are written straight into sector 2 in 128-byte slots, with no GPT header in
        // sector 1.
        std::uint8_t* e = disk.Sector(2) + 128 * index;
        std::memcpy(e, guid, 16);
        for (int i = 0; i < 8; ++i) {
            e[32 + i] = static_cast<std::uint8_t>(first >> (8 * i));
            // First and last LBA are inclusive, so 100 to 199 is 100 sectors.
            e[40 + i] = static_cast<std::uint8_t>(last >> (8 * i));
        }
    };
    // EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 as stored on disk.
    const std::uint8_t basic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    // 0FC63DAF-8483-4772-8E79-3D69D8477DE4 (Linux file-system data).
    const std::uint8_t linux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                    0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    // 7C3457EF-0000-11AA-AA11-00306543ECAC (APFS): not a known type.
    const std::uint8_t apfs[16] = {0xEF, 0x57, 0x34, 0x7C, 0x00, 0x00, 0xAA, 0x11,
                                   0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    putGuid(0, basic, 100, 199);
    putGuid(1, apfs, 200, 299);
    putGuid(2, linux, 300, 399);
    // The first three groups are stored little-endian on disk, so the printed text reverses their
    // bytes.
    EXPECT_EQ(GuidText(basic), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    PartitionList list;
    // The entry at 200 has a type the reader does not know, so only two of the three entries are
    // listed.
    ASSERT_EQ(CPartitionTableAnalyze::ReadPartitionTable(&disk, list), 2);
    EXPECT_EQ(list[0].firstSector, 100u);
    EXPECT_EQ(list[0].sectorCount, 100u);
    EXPECT_EQ(list[0].typeName, "Basic data partition");
    EXPECT_EQ(list[1].firstSector, 300u);
    EXPECT_EQ(list[1].typeName, "Linux data partition");
}

TEST(VolumeList, DiskWithoutTableAndBitLockerSignatures) {
    MemoryDev disk(std::uint64_t{2000});
    // With no table, a boot sector at sector 0 makes the whole disk one volume of the 1999 sectors
    // it declares.
    PutNtfsBoot(disk.Sector(0), 1999);
    PartitionList list;
    ASSERT_EQ(volume::ListVolumes(&disk, list), 1);
    EXPECT_EQ(list[0].firstSector, 0u);
    EXPECT_EQ(list[0].sectorCount, 1999u);

    MemoryDev locked(std::uint64_t{10});
    // Copying 9 bytes also writes the string's terminating zero.
    std::memcpy(locked.Sector(0) + 3, "MSWIN4.1", 9);
    FsProbeResult probe;
    ASSERT_TRUE(ProbeFileSystem(&locked, 0, probe));
    EXPECT_EQ(probe.fsType, 9);
    std::memcpy(locked.Sector(1) + 3, "-FVE-FS-", 9);
    ASSERT_TRUE(ProbeFileSystem(&locked, 1, probe));
    EXPECT_EQ(probe.fsType, 9);
    EXPECT_FALSE(ProbeFileSystem(&locked, 2, probe));
    // A failed probe still leaves fsType set to 7.
    EXPECT_EQ(probe.fsType, 7);
}

TEST(VolumeList, DamagedBootSectorsGiveWayToTheirBackups) {
    {
        SCOPED_TRACE("NTFS: the backup in the volume's last sector");
        MemoryDev disk(std::uint64_t{2000});
        // Only the disk's last sector holds a boot sector. Its declared 1999 sectors from sector 0
        // end there, so the probe takes it as the backup.
        PutNtfsBoot(disk.Sector(1999), 1999);
        FsProbeResult probe;
        ASSERT_TRUE(ProbeFileSystem(&disk, 0, probe));
        EXPECT_EQ(probe.fsType, kFsNtfs);
        EXPECT_EQ(probe.totalSectors, 1999u);
    }
    {
        SCOPED_TRACE("NTFS in a partition: its backup at the partition's end, not the disk's");
        MemoryDev disk(std::uint64_t{3000});
        PutEntry(disk.Sector(0), 0, 0x07, 100, 1000);
        // 1099 = 100 + 999: the backup is sought at the end of the size the partition's file
        // system declares.
        PutNtfsBoot(disk.Sector(1099), 999);
        PartitionList list;
        ASSERT_EQ(volume::ListVolumes(&disk, list), 1);
        EXPECT_EQ(list[0].fsType, kFsNtfs);
        EXPECT_EQ(list[0].sectorCount, 999u);
    }
    {
        SCOPED_TRACE("another volume's backup at the disk's end is not this volume's");
        MemoryDev disk(std::uint64_t{3000});
        PutNtfsBoot(disk.Sector(2999), 1999);  // the backup of a volume at sector 1000
        FsProbeResult probe;
        EXPECT_FALSE(ProbeFileSystem(&disk, 100, probe));
        // 2999 = 1000 + 1999, so this copy fits a volume at sector 1000 and not one at 100.
        EXPECT_TRUE(ProbeFileSystem(&disk, 1000, probe));
    }
}

}  // namespace

namespace gpt_test {

// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 (basic data) as stored on disk.
constexpr std::uint8_t kBasic[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                     0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Stores the low `width` bytes of v in little-endian order.
void Le(std::uint8_t* p, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes a GPT header at byte offset headerAt whose entry array (count entries of size bytes,
// the first `used` of them basic-data partitions at 100 * (i + 1) logical sectors) starts at
// logical sector arrayLba of `logical` bytes.
void PutGpt(MemoryDev& disk, std::uint64_t headerAt, std::uint64_t arrayLba, std::uint32_t count,
            std::uint32_t size, int used, std::uint32_t logical = 512) {
    // Entry i spans 100 * (i + 1) to 100 * (i + 1) + 49 inclusive, 50 logical sectors. Unused
    // entries stay zero.
    std::vector<std::uint8_t> array(std::size_t{count} * size, 0);
    for (int i = 0; i < used; ++i) {
        std::uint8_t* e = array.data() + static_cast<std::size_t>(i) * size;
        std::memcpy(e, kBasic, 16);
        Le(e + 32, 100u * static_cast<std::uint64_t>(i + 1), 8);
        Le(e + 40, 100u * static_cast<std::uint64_t>(i + 1) + 49, 8);
    }
    // Offsets are in bytes from sector 0, so headers and arrays can sit on 512- or 4096-byte
    // logical sectors.
    std::uint8_t* base = disk.Sector(0);
    std::memcpy(base + arrayLba * logical, array.data(), array.size());
    std::uint8_t* h = base + headerAt;
    std::memset(h, 0, 92);
    std::memcpy(h, "EFI PART", 8);
    Le(h + 8, 0x00010000, 4);
    Le(h + 12, 92, 4);
    Le(h + 0x48, arrayLba, 8);
    Le(h + 0x50, count, 4);
    Le(h + 0x54, size, 4);
    Le(h + 0x58, support::Crc32(array), 4);
    // Computed last, while the CRC field at 0x10 is still zero from the memset, which is how the
    // header CRC is defined.
    Le(h + 0x10, support::Crc32(support::Bytes(h, 92)), 4);
}

// Reduces the result to (first, count) pairs and ignores the returned count.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Listed(MemoryDev& disk) {
    PartitionList list;
    CPartitionTableAnalyze::ReadPartitionTable(&disk, list);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& p : list) out.emplace_back(p.firstSector, p.sectorCount);
    return out;
}

}  // namespace gpt_test

TEST(PartitionTable, GptIsReadAsItsHeaderSays) {
    using namespace gpt_test;
    using List = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    {
        SCOPED_TRACE("entries of 256 bytes at sector 40, three of them used");
        MemoryDev disk(std::uint64_t{4000});
        PutEntry(disk.Sector(0), 0, 0xEE, 1, 3999);
        // Entries of 256 bytes at sector 40 must be found through the header, not at the usual
        // sector 2.
        PutGpt(disk, 512, 40, 8, 256, 3);
        EXPECT_EQ(Listed(disk), (List{{100, 50}, {200, 50}, {300, 50}}));
    }
    {
        SCOPED_TRACE("a damaged primary gives way to the backup at the last sector");
        MemoryDev disk(std::uint64_t{4000});
        PutEntry(disk.Sector(0), 0, 0xEE, 1, 3999);
        PutGpt(disk, 512, 2, 128, 128, 1);
        PutGpt(disk, 3999 * 512, 3960, 16, 128, 2);
        // Byte 0x20 lies inside the 92 bytes the header CRC covers, so the primary is refused and
        // the backup's two entries are listed.
        disk.Sector(1)[0x20] ^= 0xFF;  // the primary's CRC no longer holds
        EXPECT_EQ(Listed(disk), (List{{100, 50}, {200, 50}}));
    }
    {
        SCOPED_TRACE("an entry array whose CRC fails is not trusted either");
        MemoryDev disk(std::uint64_t{4000});
        PutEntry(disk.Sector(0), 0, 0xEE, 1, 3999);
        PutGpt(disk, 512, 40, 8, 128, 1);
        PutGpt(disk, 3999 * 512, 3960, 8, 128, 2);
        // Byte 200 falls in the second 128-byte entry, an unused one, yet the flip still breaks
        // the array CRC. The backup is read instead.
        disk.Sector(40)[200] ^= 1;
        EXPECT_EQ(Listed(disk), (List{{100, 50}, {200, 50}}));
    }
    {
        SCOPED_TRACE("4096-byte logical sectors: header at byte 4096, counts in 4 KiB units");
        MemoryDev disk(std::uint64_t{8 * 1000});
        PutEntry(disk.Sector(0), 0, 0xEE, 1, 999);
        PutGpt(disk, 4096, 2, 4, 128, 1, 4096);
        // The disk is 8000 512-byte sectors, 1000 logical ones. The entry at 100 to 149 becomes
        // 100 * 8 = 800 and 50 * 8 = 400 in 512-byte sectors.
        EXPECT_EQ(Listed(disk), (List{{800, 400}}));
    }
    {
        SCOPED_TRACE("a header claiming 2^32-1 entries is refused; the usual layout is read");
        MemoryDev disk(std::uint64_t{4000});
        PutEntry(disk.Sector(0), 0, 0xEE, 1, 3999);
        PutGpt(disk, 512, 2, 128, 128, 1);
        Le(disk.Sector(1) + 0x50, 0xFFFFFFFF, 4);
        Le(disk.Sector(1) + 0x10, 0, 4);
        // The CRC is recomputed with its field zeroed first, so the header passes its check. The
        // huge entry count alone must cause the refusal.
        Le(disk.Sector(1) + 0x10, support::Crc32(support::Bytes(disk.Sector(1), 92)), 4);
        // The one entry is still found at the usual 128 entries from sector 2.
        EXPECT_EQ(Listed(disk), (List{{100, 50}}));
    }
}
