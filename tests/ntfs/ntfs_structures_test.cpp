/*
 * Checks the NTFS structure readers one rule at a time: boot-sector validation and geometry,
 * record fix-ups and header bounds, the attribute walk, run-list decoding, VCN/LCN mapping,
 * metafile and label lookups, and index-record headers. Most tests start from a record or sector
 * that passes, overwrite one little-endian field, and expect the reader to accept or refuse it.
 * The last test reads two records of a fragmented $MFT from an external archive and compares the
 * combined, sorted runs with a golden mapping shipped beside them.
 */
#include "ntfs/ntfs_structures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "ntfs/ntfs_record_builder.h"
#include "testkit/fixtures.h"
#include "support/byte_reader.h"
#include "support/utf16.h"
#include "testkit/memory_dev.h"

using namespace ntfs;
using ntfs_test::RecordBuilder;
using ntfs_test::Ref;
using ntfs_test::ValidNtfsBootSector;

namespace {

// Reads the whole file into bytes; if the file cannot be opened, the stream buffer yields end at
// once and the result is empty.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The known-good base for the fix-up tests: a $STANDARD_INFORMATION and a $FILE_NAME whose parent
// is the root, Ref(5, 5), built to the given record size.
std::vector<std::uint8_t> PlainRecord(std::size_t size = 1024) {
    return RecordBuilder(size).StandardInfo({1, 2, 3}).FileName(Ref(5, 5), u"plain.txt").Build();
}

}  // namespace

// Each case writes value, width bytes little-endian at off, into an otherwise valid boot sector.
// The sectors-per-cluster byte above 0x80 is read as a negative shift, so 0xF4 gives 2^12 sectors;
// 0xF3 (2^13) and 0xE1 (2^31) are out of range.
TEST(NtfsStructures, BootSectorFieldRules) {
    struct Case {
        const char* name;
        std::size_t off;
        std::uint64_t value;
        std::size_t width;
        bool ok;
    };
    const Case cases[] = {
        {"valid as built", 0x0B, 512, 2, true},
        {"lower-case OEM name passes", 0x03, 0x202020207366746EULL, 8, true},
        {"1024-byte sectors pass", 0x0B, 1024, 2, true},
        {"2048-byte sectors pass", 0x0B, 2048, 2, true},
        {"4096-byte sectors (4Kn disks) pass", 0x0B, 4096, 2, true},
        {"8192-byte sectors are refused", 0x0B, 8192, 2, false},
        {"256-byte sectors are refused", 0x0B, 256, 2, false},
        {"a sector size that is not a power of two is refused", 0x0B, 1000, 2, false},
        {"3 sectors per cluster are refused", 0x0D, 3, 1, false},
        {"0 sectors per cluster are refused", 0x0D, 0, 1, false},
        {"128 sectors per cluster pass", 0x0D, 128, 1, true},
        {"0xF4: 2^12 sectors, a 2 MiB cluster, passes", 0x0D, 0xF4, 1, true},
        {"0xF3: 2^13 sectors, a 4 MiB cluster, is refused", 0x0D, 0xF3, 1, false},
        {"0xE1: 2^31 sectors is refused", 0x0D, 0xE1, 1, false},
        {"0x81..0xE0 mean nothing", 0x0D, 0xC0, 1, false},
        {"any media byte passes", 0x15, 0x12, 1, true},
        {"reserved sectors must be 0", 0x0E, 1, 2, false},
        {"number of FATs must be 0", 0x10, 2, 1, false},
        {"root entries must be 0", 0x11, 0x200, 2, false},
        {"16-bit total must be 0", 0x13, 1, 2, false},
        {"sectors per FAT must be 0", 0x16, 1, 2, false},
        {"32-bit total must be 0", 0x20, 1, 4, false},
        {"end marker required", 0x1FE, 0xAA56, 2, false},
        {"other OEM name refused", 0x03, 0x2020202054414658ULL, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SectorBuilder b = ValidNtfsBootSector();
        b.Le(c.off, c.value, c.width);
        EXPECT_EQ(IsNTFSBootSector(b.Bytes()), c.ok);
    }
    // A 511-byte span is shorter than a sector and is refused before any field is read. With
    // 512-byte sectors the declared total comes back unchanged.
    EXPECT_FALSE(IsNTFSBootSector(ValidNtfsBootSector().Bytes().first(511)));
    EXPECT_EQ(GetTotalSectors(ValidNtfsBootSector(8, 123456).Bytes()), 123456U);
}

// Cluster sizes and counts in 512-byte device sectors, whatever the volume's own sector size.
TEST(NtfsStructures, BootInfoCountsDeviceSectors) {
    // Every expected size is in 512-byte device sectors, so a declared total of 1000 sectors of
    // 4096 bytes becomes 8000.
    struct Case {
        const char* name;
        std::uint16_t bytesPerSector;
        std::uint8_t clusterField;
        std::uint64_t clusterBytes;
        std::uint32_t sectorsPerCluster;
        std::uint64_t totalSectors;  // for a declared total of 1000
    };
    // Trace of the 0xF7 case: the byte is a shift of 9, so 512 volume sectors of 4096 bytes make 2
    // MiB, which is 4096 device sectors. 0xFF is a shift of 1, giving 2 sectors.
    const Case cases[] = {
        {"512-byte sectors, 8 per cluster", 512, 8, 4096, 8, 1000},
        {"4096-byte sectors, 1 per cluster", 4096, 1, 4096, 8, 8000},
        {"4096-byte sectors, 4 per cluster", 4096, 4, 16384, 32, 8000},
        {"2048-byte sectors, 128 per cluster", 2048, 128, 262144, 512, 4000},
        {"512-byte sectors, 0xF4: 2 MiB clusters", 512, 0xF4, 2097152, 4096, 1000},
        {"4096-byte sectors, 0xF7: 2 MiB clusters", 4096, 0xF7, 2097152, 4096, 8000},
        {"512-byte sectors, 0xFF: 2 sectors", 512, 0xFF, 1024, 2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SectorBuilder b = ValidNtfsBootSector(8, 1000);
        b.Le(boot::kBytesPerSector, c.bytesPerSector, 2).Le(boot::kSectorsPerCluster, c.clusterField, 1);
        const auto info = ReadBootSector(b.Bytes());
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->bytesPerSector, c.bytesPerSector);
        EXPECT_EQ(info->clusterBytes, c.clusterBytes);
        EXPECT_EQ(info->sectorsPerCluster, c.sectorsPerCluster);
        EXPECT_EQ(info->totalSectors, c.totalSectors);
        EXPECT_EQ(GetTotalSectors(b.Bytes()), c.totalSectors);
    }
    // A quarter of the 64-bit range in 4096-byte sectors needs eight times as many device sectors
    // and would overflow; the result is expected to saturate at the maximum.
    testkit::SectorBuilder huge = ValidNtfsBootSector(8, ~std::uint64_t{0} / 4);
    huge.Le(boot::kBytesPerSector, 4096, 2);
    EXPECT_EQ(GetTotalSectors(huge.Bytes()), ~std::uint64_t{0});
}

// A positive clusters-per-record byte counts clusters; a byte read as negative n gives 2^n bytes,
// so 0xF6 gives 1024. A record size that cannot be used comes back as 0.
TEST(NtfsStructures, RecordBytesFromClustersPerRecord) {
    struct Case {
        const char* name;
        std::uint8_t perRecord;
        std::uint8_t sectorsPerCluster;
        std::uint32_t bytes;
    };
    // The last case multiplies through the cluster field: 0xF4 makes a cluster 4096 sectors of 512
    // bytes, so one cluster per record is 2 MiB.
    const Case cases[] = {
        {"0xF6 is 2^10", 0xF6, 8, 1024},       {"0 means 1024", 0x00, 8, 1024},
        {"2 clusters of 4 sectors", 2, 4, 4096}, {"0xF4 is 4096", 0xF4, 1, 4096},
        {"a shift of 128 is refused", 0x80, 8, 0},
        {"1 cluster of 2 MiB (field 0xF4)", 1, 0xF4, 2097152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SectorBuilder b = ValidNtfsBootSector(c.sectorsPerCluster);
        b.Le(boot::kClustersPerRecord, c.perRecord, 1);
        EXPECT_EQ(GetRecordBytes(b.Bytes()), c.bytes);
    }
}

// Both record sizes go through apply, undo and validate. The undo must write the sequence number
// back so that the buffer equals its on-disk form byte for byte.
TEST(NtfsStructures, FixupsApplyAndUndoRoundTrip) {
    for (std::size_t size : {std::size_t{1024}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> record = PlainRecord(size);
        const std::vector<std::uint8_t> onDisk = record;
        ASSERT_TRUE(FixupsMatch(record));
        ASSERT_TRUE(ApplyFixups(record));
        EXPECT_NE(record, onDisk);
        EXPECT_EQ(record[510], 0);  // the saved bytes are back
        UndoFixups(record);
        EXPECT_EQ(record, onDisk);
        // IsValidFileRecord checks the record's contents, yet the next line expects it to return
        // the caller's buffer unchanged.
        EXPECT_TRUE(IsValidFileRecord(record));
        EXPECT_EQ(record, onDisk) << "IsValidFileRecord must hand the buffer back as read";
    }
}

// Bytes 1022 and 1023 end the second sector, so flipping one of them breaks the match. ApplyFixups
// then changes nothing, validation still runs on the unfixed bytes, and FixedRecord reports that
// no fix-ups were applied.
TEST(NtfsStructures, FixupMismatchLeavesBufferAsRead) {
    std::vector<std::uint8_t> record = PlainRecord();
    record[1022] ^= 0xFF;  // sector 1 no longer ends in the sequence number
    const std::vector<std::uint8_t> onDisk = record;
    EXPECT_FALSE(FixupsMatch(record));
    EXPECT_FALSE(ApplyFixups(record));
    EXPECT_EQ(record, onDisk);
    EXPECT_TRUE(IsValidFileRecord(record)) << "still checked, unfixed";
    EXPECT_EQ(record, onDisk);
    EXPECT_FALSE(FixedRecord(record).FixupsApplied());
}

TEST(NtfsStructures, UpdateSequenceNamesNoSectorPastTheBuffer) {
    // A two-sector record as the scan holds it (fix-ups applied), followed by bytes it does
    // not own: an array of usc entries names usc - 1 sectors, at most the two in the buffer.
    struct Case {
        const char* name;
        std::uint16_t usc;
        bool undone;
    };
    const Case cases[] = {
        {"usc names both sectors", 3, true},
        {"usc names one sector past the buffer", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> memory = PlainRecord(1024);
        ASSERT_TRUE(ApplyFixups(memory));
        // Only the low byte of the count is written. A count of 3 is the sequence number plus two
        // sector entries; a count of 4 names a third sector, bytes 1024 to 1535.
        memory[rec::kUsaCount] = static_cast<std::uint8_t>(c.usc);
        // The 0xAB tail stands in for memory the record does not own, so any write past byte 1023
        // would show up in the comparison below.
        memory.resize(1024 + 512, 0xAB);
        const std::vector<std::uint8_t> before = memory;
        // The span passed to the readers ends at 1024, so the record's size comes from the span
        // and not from the vector.
        const MutableBytes record = MutableBytes(memory).first(1024);
        UndoFixups(record);
        // With a count of 4, the undo is expected to be skipped as a whole rather than done
        // partly.
        EXPECT_EQ(memory != before, c.undone);
        EXPECT_TRUE(std::equal(memory.begin() + 1024, memory.end(), before.begin() + 1024))
            << "the bytes past the record are untouched";
        EXPECT_EQ(FixupsMatch(record), c.undone);
    }
}

TEST(NtfsStructures, FileRecordHeaderBounds) {
    struct Case {
        const char* name;
        std::size_t off;
        std::uint64_t value;
        std::size_t width;
        bool ok;
    };
    // Offset 0x04 holds the update-sequence offset and 0x06 its count. The cases bound the offset
    // to 0x2A to 0x100 and the count to 16, and a count of 4 in a 1024-byte record names three
    // sectors where only two exist.
    const Case cases[] = {
        {"valid as built", 0x04, 0x30, 2, true},
        {"wrong signature", 0x00, 0x58444E49, 4, false},
        {"usc above 16", 0x06, 17, 2, false},
        {"usc names more sectors than the buffer", 0x06, 4, 2, false},
        {"uso below 0x2A", 0x04, 0x28, 2, false},
        {"uso above 0x100", 0x04, 0x102, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> record = PlainRecord();
        support::PutLe(record, c.off, c.value, c.width);
        EXPECT_EQ(IsFileRecordHeader(record), c.ok);
    }
}

TEST(NtfsStructures, ForbiddenNameCharacterInvalidatesRecord) {
    struct Case {
        std::u16string name;
        bool ok;
    };
    const Case cases[] = {{u"a:b", false}, {u"a*", false}, {u"?", false}, {u"x/y", false},
                          {u"back\\slash", false}, {u"pipe|", false}, {u"<>", false},
                          {u"quote\"", false}, {u"plain name.txt", true}, {u"\u00e9t\u00e9", true},
                          {u"ctrl\x01", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(support::Utf16ToUtf8(c.name));
        const auto record =
            RecordBuilder().StandardInfo({}).FileName(Ref(5), c.name).Build();
        EXPECT_EQ(IsValidFileRecord(record), c.ok);
    }
}

TEST(NtfsStructures, AttributeWalkStopsAtEveryEnd) {
    // A zero length ends the walk: the $FILE_NAME after it is never met.
    RecordBuilder zero;
    zero.StandardInfo({});
    const std::size_t at = zero.Cursor();
    zero.FileName(Ref(5), u"after");
    zero.Raw().Le(at + attr::kLength, 0, 4);
    auto record = zero.Build();
    EXPECT_EQ(CountAttributes(record, attr::kStandardInformation), 1U);
    EXPECT_EQ(CountAttributes(record, attr::kFileName), 0U);

    // A length past the record is met by the walk but fails IsSaneAttribute.
    RecordBuilder past;
    // The raw attribute claims 5000 bytes inside a 1024-byte record, so the walk counts it but the
    // sanity check rejects it.
    past.StandardInfo({}).RawAttribute(attr::kFileName, 5000, 8);
    record = past.Build();
    EXPECT_EQ(CountAttributes(record, attr::kFileName), 1U);
    EXPECT_FALSE(IsValidFileRecord(record));
    ASSERT_TRUE(FindAttribute(record, attr::kFileName).has_value());
    // FindAttribute still returns it, but its byte span is cut to the record rather than taken at
    // the declared 5000.
    EXPECT_LE(FindAttribute(record, attr::kFileName)->bytes.size(), record.size());

    // In a 1024-byte record nothing at or after byte 1016 is examined; a 4096-byte record is
    // walked to its own end.
    for (std::size_t size : {std::size_t{1024}, std::size_t{4096}}) {
        SCOPED_TRACE(size);
        // Pad with one 0x40 attribute to 1016, then a $FILE_NAME starts at 1016.
        RecordBuilder r(size);
        r.StandardInfo({});
        // The padding attribute is sized to end exactly at byte 1016, so the $FILE_NAME starts
        // there whatever the record size. It is counted in the 4096-byte record and skipped in the
        // 1024-byte one.
        const std::size_t pad = 1016 - r.Cursor();
        r.RawAttribute(0x40, static_cast<std::uint32_t>(pad), pad).FileName(Ref(5), u"late");
        record = r.Build();
        EXPECT_EQ(CountAttributes(record, attr::kFileName), size == 1024 ? 0U : 1U);
    }
}

TEST(NtfsStructures, RunListDecoding) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool valid;
        VcnRuns runs;
    };
    // Each header byte has a low nibble giving the byte count of the length and a high nibble
    // giving the byte count of the signed offset, relative to the previous LCN. Trace of the
    // second case: 0x30 clusters at 0x60, then 0x10 clusters at 0x60 + 0x100 = 0x160, starting at
    // VCN 0x30.
    const Case cases[] = {
        {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, true, {{0x5634, 0, 0x18}}},
        {"two runs, relative offsets",
         {0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00},
         true,
         {{0x60, 0, 0x30}, {0x160, 0x30, 0x10}}},
        {"3-byte offset 0x800000 is negative",
         {0x41, 0x01, 0x00, 0x00, 0x90, 0x00, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00},
         true,
         {{0x900000, 0, 1}, {0x900000 - 8388608, 1, 1}}},
        {"sparse run", {0x11, 0x04, 0x10, 0x01, 0x08, 0x11, 0x04, 0x02, 0x00}, true,
         {{0x10, 0, 4}, {-1, 4, 8}, {0x12, 12, 4}}},
        {"five-byte length header 0x15 is invalid", {0x15, 1, 2, 3, 4, 5, 6, 0x00}, false, {}},
        {"header 0x80 is invalid", {0x80, 0x00}, false, {}},
        {"no terminator", {0x11, 0x01, 0x02}, false, {{2, 0, 1}}},
        {"empty", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidRunList(c.bytes), c.valid);
        // Decoding is also checked for an invalid list that still yields runs: without a
        // terminator, the single run read before the end is kept.
        if (c.valid || !c.runs.empty()) {
            EXPECT_EQ(DecodeRunList(c.bytes), c.runs);
        }
    }
    // Counts are summed over all runs: 0x30 + 0x10 = 0x40.
    EXPECT_EQ(CountRunClusters(std::vector<std::uint8_t>{0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00}),
              0x40U);
    // VCNs of a later extent start at its first VCN.
    EXPECT_EQ(DecodeRunList(std::vector<std::uint8_t>{0x21, 0x18, 0x34, 0x56, 0x00}, 100)[0].vcn, 100U);
}

TEST(NtfsStructures, VcnMappingAndRecordPosition) {
    // The runs are out of VCN order and end in a sparse run, so SortByVcn must move VCN 0 to the
    // front before any lookup.
    VcnRuns runs{{200, 8, 8}, {100, 0, 8}, {-1, 16, 4}};
    SortByVcn(runs);
    EXPECT_EQ(runs[0].vcn, 0U);
    struct Case {
        std::uint64_t vcn;
        std::int64_t lcn;
    };
    // VCN 7 lies in the run {100, 0, 8}, giving 107. VCNs 16 to 19 are sparse and 99 is beyond
    // every run, so both give -1.
    for (const Case c : {Case{0, 100}, Case{7, 107}, Case{8, 200}, Case{15, 207}, Case{16, -1},
                         Case{99, -1}}) {
        SCOPED_TRACE(c.vcn);
        EXPECT_EQ(VcnToLcn(runs, c.vcn), c.lcn);
        if (c.lcn >= 0) {
            EXPECT_EQ(LcnToVcn(runs, static_cast<std::uint64_t>(c.lcn)),
                      static_cast<std::int64_t>(c.vcn));
        }
    }
    // LCN 150 lies in no run, so there is no VCN for it.
    EXPECT_EQ(LcnToVcn(runs, 150), -1);
    const MftGeometry g{1000, 8, 2};
    // Record 5 lies at VCN 1 (sectors 10..11): cluster 101, sector 2 of it.
    EXPECT_EQ(RecordSector(runs, g, 5), std::optional<std::uint64_t>(1000 + 101 * 8 + 2));
    EXPECT_EQ(RecordNumberAt(runs, g, 1000 + 101 * 8 + 2), 5);
    EXPECT_EQ(RecordNumberAt(runs, g, 1000 + 101 * 8 + 3), -1) << "not on a record boundary";
    EXPECT_EQ(RecordNumberAt(runs, g, 1000 + 150 * 8), -1) << "not a cluster of the MFT";
    // Record 64 starts at sector 128, which is VCN 16, the sparse run, so no sector is returned.
    EXPECT_EQ(RecordSector(runs, g, 64), std::nullopt) << "sparse";
    // The largest record number overflows when turned into a sector, and the lookup is expected to
    // return nothing rather than wrap.
    EXPECT_EQ(RecordSector(runs, g, ~std::uint64_t{0}), std::nullopt) << "overflow";
}

TEST(NtfsStructures, MetafileRules) {
    // The 0x6 flags passed to StandardInfo mark the hidden metafiles; $Boot is built with 0x20
    // instead.
    const auto mft = RecordBuilder().StandardInfo({}, 0x6).FileName(Ref(5, 5), u"$MFT").Build();
    const auto boot = RecordBuilder().StandardInfo({}, 0x20).FileName(Ref(5, 5), u"$Boot").Build();
    const auto ext = RecordBuilder(1024, rec::kInUse, 0, Ref(0)).StandardInfo({}, 0x6)
                         .FileName(Ref(5, 5), u"$MFT").Build();
    const auto ujrnl = RecordBuilder().StandardInfo({}, 0x6).FileName(Ref(11), u"$UsnJrnl").Build();
    // The number comes from the name under the root: $MFT gives 0 and $Boot gives 7. A record with
    // a base reference gives -1, and $UsnJrnl under parent 11 gives -2.
    EXPECT_EQ(MetafileNumber(mft), 0);
    EXPECT_TRUE(IsMetafile(mft, u"$MFT"));
    EXPECT_TRUE(IsHiddenMetafile(mft));
    EXPECT_EQ(MetafileNumber(boot), 7);
    EXPECT_FALSE(IsHiddenMetafile(boot)) << "a user file named $Boot without the flags";
    EXPECT_EQ(MetafileNumber(ext), -1) << "an extension record is no metafile";
    EXPECT_EQ(MetafileNumber(ujrnl), -2);
    // A 512-byte slice is too short to hold the record, so it is not taken as a hidden metafile.
    EXPECT_FALSE(IsHiddenMetafile(Bytes(mft).first(512)));
}

TEST(NtfsStructures, VolumeLabelFromVolumeRecord) {
    const std::u16string label = u"FIX-LABEL";
    // The label is stored as UTF-16 little-endian, low byte first for each character.
    std::vector<std::uint8_t> content;
    for (char16_t c : label) {
        content.push_back(static_cast<std::uint8_t>(c));
        content.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const auto volume = RecordBuilder().StandardInfo({}, 0x6).FileName(Ref(5, 5), u"$Volume")
                            .Resident(attr::kVolumeName, content).Build();
    EXPECT_EQ(ReadNtfsVolumeLabel(volume), label);
    // A capacity of 4 leaves room for three characters.
    EXPECT_EQ(ReadNtfsVolumeLabel(volume, 4), std::u16string(u"FIX")) << "capacity minus one";
    const auto other = RecordBuilder().StandardInfo({}, 0x6).FileName(Ref(5, 5), u"$Boot")
                           .Resident(attr::kVolumeName, content).Build();
    EXPECT_EQ(ReadNtfsVolumeLabel(other), std::nullopt);

    // On a device: the $Volume record is record 3 of a contiguous MFT.
    testkit::MemoryDev dev(std::uint64_t{200});
    const auto bootSector = ValidNtfsBootSector(8, 200, 4, 2);
    // The record goes to sector 4 * 8 + 3 * 2 = 38: record 3 of 2 sectors each, after an MFT at
    // cluster 4 with 8-sector clusters, as the boot sector is built.
    std::copy(volume.begin(), volume.end(), dev.Sector(4 * 8 + 3 * 2));
    EXPECT_EQ(ReadNtfsVolumeLabelAt(&dev, bootSector.Bytes(), 0), label);
}

TEST(NtfsStructures, IndexRecordHeaderRules) {
    auto make = [](std::uint32_t allocated, std::uint16_t usc, std::uint16_t uso) {
        testkit::SectorBuilder b(4096);
        b.Le(0, indx::kSignature, 4).Le(indx::kUsaOffset, uso, 2).Le(indx::kUsaCount, usc, 2);
        b.Le(indx::kFirstEntry, 0x28, 4).Le(indx::kBytesInUse, 0x100, 4);
        b.Le(indx::kBytesAllocated, allocated, 4);
        return b;
    };
    // A 4096-byte index record passes with a count of 9, the sequence number plus one entry for
    // each of its 8 sectors; a count of 8 is refused. The 8192-byte size with 17 does not fit the
    // 4096-byte buffer, and an array offset of 0x20 is refused.
    EXPECT_TRUE(IsIndexRecordHeader(make(4072, 9, 0x28).Bytes()));
    EXPECT_FALSE(IsIndexRecordHeader(make(4072, 8, 0x28).Bytes())) << "usc must match the size";
    EXPECT_FALSE(IsIndexRecordHeader(make(8192, 17, 0x28).Bytes()));
    EXPECT_FALSE(IsIndexRecordHeader(make(4072, 9, 0x20).Bytes()));
}

// Real records of a 7 GB volume whose $MFT is fragmented over records 0 and 15 (public test
// data); the expected mapping comes with them.
TEST(NtfsStructures, FragmentedMftRunsMatchReference) {
    const std::string corpus = testkit::CorpusDir();
    const std::filesystem::path archive =
        std::filesystem::path(corpus) / "Velocidex+go-ntfs/tests/highly_fragmented_mft.tar.xz";
    // The test is skipped when the archive is not present. Otherwise it is unpacked by a shell tar
    // command, which must support xz.
    if (corpus.empty() || !std::filesystem::exists(archive)) GTEST_SKIP() << "corpus absent";
    const std::filesystem::path dir = std::filesystem::path(testkit::TempDir()) / "fragmented_mft";
    std::filesystem::create_directories(dir);
    const std::string cmd = "tar -xJf '" + archive.string() + "' -C '" + dir.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::filesystem::path base = dir / "highly_fragmented_mft";

    const auto bootSector = ReadFile(base / "0x00000000.bin");
    const auto bootInfo = ReadBootSector(bootSector);
    ASSERT_TRUE(bootInfo.has_value());
    EXPECT_EQ(bootInfo->sectorsPerCluster, 8U);
    EXPECT_EQ(bootInfo->recordBytes, 1024U);
    // Cluster 786432 of 4096 bytes is byte 0xC0000000, which is where the name of the first record
    // file below points.
    EXPECT_EQ(bootInfo->mftCluster, 786432U);

    VcnRuns runs;
    // 0xc0003c00 is 0x3c00 = 15 * 1024 bytes past record 0, that is, record 15, the $MFT's other
    // extent.
    for (const char* name : {"0xc0000000.bin", "0xc0003c00.bin"}) {
        SCOPED_TRACE(name);
        const auto bytes = ReadFile(base / name);
        ASSERT_TRUE(IsValidFileRecord(bytes));
        const FixedRecord fixed(bytes);
        EXPECT_TRUE(fixed.FixupsApplied());
        const auto data = FindAttribute(fixed.View(), attr::kData);
        ASSERT_TRUE(data.has_value());
        const auto header = ReadNonResidentHeader(data->bytes);
        ASSERT_TRUE(header.has_value());
        ASSERT_TRUE(IsValidRunList(RunListBytes(data->bytes)));
        // An extent's runs are numbered from its own first VCN, so the two extents interleave
        // correctly once sorted.
        const VcnRuns piece = DecodeRunList(RunListBytes(data->bytes), header->firstVcn);
        EXPECT_EQ(piece.back().vcn + piece.back().count, header->lastVcn + 1);
        runs.insert(runs.end(), piece.begin(), piece.end());
    }
    SortByVcn(runs);

    std::ifstream golden(base / "fixtures/runs.golden");
    const std::regex line(R"(FileOffset (\d+) -> DiskOffset (\d+) \(Length (\d+),)");
    VcnRuns expected;
    std::string text;
    while (std::getline(golden, text)) {
        std::smatch m;
        // Lines starting with "0 " are skipped. Each matching line becomes {disk offset, file
        // offset, length}, in the order the runs hold {lcn, vcn, count}.
        if (text.rfind("0 ", 0) == 0 || !std::regex_search(text, m, line)) continue;
        expected.push_back({std::stoll(m[2]), std::stoull(m[1]), std::stoull(m[3])});
    }
    ASSERT_EQ(expected.size(), 171U);
    EXPECT_EQ(runs, expected);

    // Record 0 names its extension records through a non-resident attribute list.
    const FixedRecord record0(ReadFile(base / "0xc0000000.bin"));
    EXPECT_TRUE(IsMetafile(record0.View(), u"$MFT"));
    const auto list = FindAttribute(record0.View(), attr::kAttributeList);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(IsNonResident(list->bytes));
    const auto listBytes = ReadFile(base / "0xca53a6000.bin");
    // Only the first 192 bytes of the attribute list's data are parsed. The record numbers repeat,
    // one for each entry, so record 0 appears three times.
    const auto numbers = AttributeListRecords(Bytes(listBytes).first(192));
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{0, 0, 0, 15, 16, 17}));
}
