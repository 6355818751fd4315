/*
 * Tests the LDM database reader: finding and parsing the private header, decoding volume,
 * component, partition and disk records, joining multi-block records collected from a database
 * area, and recognising a dynamic disk. Records come either from LdmBuilder or from Record(),
 * which puts a zeroed 24-byte header before the data so decoders read fields at offset 24, as in
 * collected records. Table-driven tests name each case with SCOPED_TRACE so a failure shows which
 * input broke.
 */
#include "storage/ldm_database.h"

#include <gtest/gtest.h>

#include "testkit/ldm_builder.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

namespace {

using testkit::LdmBuilder;
using Data = LdmBuilder::Data;

// Turns pairs of hex digits into bytes. The loop needs two characters left, so a trailing odd
// digit is dropped, and a pair that is not hex makes std::stoi throw.
Data Hex(const std::string& hex) {
    Data d;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) d.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return d;
}

// Shapes a raw record the way CollectRecords returns one: type and flags set, 24 zero bytes
// standing for the header, then the data the decoders parse.
ldm::RawRecord Record(std::uint8_t type, std::uint8_t flags, const Data& data) {
    ldm::RawRecord r;
    r.type = type;
    r.flags = flags;
    r.bytes.assign(24, 0);
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    return r;
}

// The header's numbers are stored big-endian and must come back exactly; changing the first
// signature byte must make parsing fail.
TEST(LdmDatabase, PrivHeadFieldsAreBigEndian) {
    const Data sector = LdmBuilder::PrivHead("06495ab2-fbfd-11e1-8cf9-52540061f5db", "WIN-Dg0", 63, 100352);
    const auto h = ldm::ParsePrivHead(sector);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->versionMajor, 2);
    EXPECT_EQ(h->versionMinor, 12);
    EXPECT_EQ(h->diskGuid, "06495ab2-fbfd-11e1-8cf9-52540061f5db");
    EXPECT_EQ(h->groupName, "WIN-Dg0");
    EXPECT_EQ(h->logicalDiskStart, 63u);
    EXPECT_EQ(h->configStart, 100352u);
    // configSize is not an argument of PrivHead, so this value comes from the builder itself.
    EXPECT_EQ(h->configSize, 2048u);
    Data other = sector;
    other[0] = 'X';
    EXPECT_FALSE(ldm::ParsePrivHead(other));
}

TEST(LdmDatabase, PrivHeadIsLookedForAtTheLastSectorThenSixThen2081) {
    struct Case { const char* name; std::vector<std::uint64_t> at; std::uint64_t wantStart; };
    const Case cases[] = {
        {"last sector only", {4095}, 1},
        {"sector 6 only", {6}, 2},
        {"sector 2081 only", {2081}, 3},
        {"last sector wins over 6", {6, 4095}, 1},
        {"6 wins over 2081", {2081, 6}, 2},
    };
    // Each copy carries a distinct logicalDiskStart (1 for the last sector, 2 for sector 6, 3 for
    // sector 2081), so the parsed value shows which copy ReadPrivHead chose when several exist.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::MemoryDev disk(std::uint64_t{4096});
        for (const std::uint64_t s : c.at) {
            const std::uint64_t start = s == 4095 ? 1 : s == 6 ? 2 : 3;
            const Data head = LdmBuilder::PrivHead("g", "G", start, 0);
            std::copy(head.begin(), head.end(), disk.Sector(s));
        }
        const auto h = ldm::ReadPrivHead(&disk);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->logicalDiskStart, c.wantStart);
    }
    // A disk of zeros has a header at none of the three places, so the read must fail.
    testkit::MemoryDev none(std::uint64_t{4096});
    EXPECT_FALSE(ldm::ReadPrivHead(&none));
}

// Records captured from a member disk made by Windows Server 2008 R2 (the shared corpus's
// ldm-2008r2-raid5-1.img), data bytes after the 24-byte header.
TEST(LdmDatabase, DecodesRecordsAsWindowsWroteThem) {
    const auto volume = ldm::DecodeVolume(Record(0x51, 0x02, Hex(
        "011807566f6c756d65340572616964350041435449564500000000000000000401040000001101010000000000000023"
        "000000000000000003010000000000000706495ac0fbfd11e18cf952540061f5db02483a")));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->id, 0x18u);
    EXPECT_EQ(volume->name, "Volume4");
    EXPECT_EQ(volume->typeName, "raid5");
    EXPECT_EQ(volume->volumeType, 4);
    EXPECT_EQ(volume->childCount, 1u);
    EXPECT_EQ(volume->size, 0x10000u);
    EXPECT_EQ(volume->partitionType, 0x07);

    const auto component = ldm::DecodeComponent(Record(0x32, 0x10, Hex(
        "01190a566f6c756d65342d303106414354495645030000000001030000000000000021000000000000000001180001800103")));
    ASSERT_TRUE(component);
    EXPECT_EQ(component->name, "Volume4-01");
    EXPECT_EQ(component->layout, ldm::kLayoutRaid5);
    EXPECT_EQ(component->childCount, 3u);
    EXPECT_EQ(component->parentId, 0x18u);
    EXPECT_EQ(component->stripeSize, 128u);
    EXPECT_EQ(component->columns, 3u);

    const auto partition = ldm::DecodePartition(Record(0x33, 0x48, Hex(
        "011b084469736b382d303100000000000000000000001f000000000000005e000000000000000002800001190116010100")));
    ASSERT_TRUE(partition);
    EXPECT_EQ(partition->name, "Disk8-01");
    EXPECT_EQ(partition->start, 0x5Eu);
    EXPECT_EQ(partition->volumeOffset, 0u);
    EXPECT_EQ(partition->size, 0x8000u);
    EXPECT_EQ(partition->parentId, 0x19u);
    EXPECT_EQ(partition->diskId, 0x16u);
    EXPECT_EQ(partition->columnIndex, 1);

    const auto disk = ldm::DecodeDisk(Record(0x34, 0, Hex(
        "0102054469736b312430363439356138352d666266642d313165312d386366392d35323534303036316635646200000000")));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->name, "Disk1");
    EXPECT_EQ(disk->guidText, "06495a85-fbfd-11e1-8cf9-52540061f5db");
}

// A type 0x44 disk record holds the GUID as 16 raw bytes. The decoder must print it as the
// lower-case dashed text the private header uses, so both forms compare equal.
TEST(LdmDatabase, RawGuidOfRevision4IsFormattedAsThePrivHeadText) {
    const Data guid = Hex("06495a85fbfd11e18cf952540061f5db");
    const auto disk = ldm::DecodeDisk(Record(0x44, 0, LdmBuilder::Cat(LdmBuilder::Num(2), LdmBuilder::Text("Disk1"), guid)));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->guidText, "06495a85-fbfd-11e1-8cf9-52540061f5db");
}

TEST(LdmDatabase, NumberAndStringEncodingRules) {
    struct Case { const char* name; Data data; std::uint64_t id; std::string text; bool ok; };
    // Worked traces: "000141" has a zero-length number, read as all ones after one byte, then
    // string 01 41 gives "A". In "09010141" the length 9 overruns the record, so again one byte is
    // consumed and 01 41 becomes the one-character string "\x01".
    const Case cases[] = {
        {"one-byte number, text", Hex("01050341424300"), 5, "ABC", true},
        {"eight-byte number", Hex("0801020304050607080141"), 0x0102030405060708, "A", true},
        {"zero-length number is all ones, one byte", Hex("000141"), ~std::uint64_t{0}, "A", true},
        {"number longer than the record is all ones, one byte", Hex("09010141"), ~std::uint64_t{0}, "\x01", true},
        {"zero-length string is empty, one byte", Hex("010700"), 7, "", true},
        {"string longer than the record is empty", Hex("0107ff41"), 7, "", true},
        {"record ends before the string", Hex("0107"), 7, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A disk record of revision 3 reads a number and two strings; the alternate name may be cut.
        Data data = c.data;
        const auto disk = ldm::DecodeDisk(Record(0x34, 0, LdmBuilder::Cat(data, Hex("0000"))));
        ASSERT_EQ(disk.has_value(), c.ok);
        // A rejected record has no fields to compare.
        if (!c.ok) continue;
        EXPECT_EQ(disk->id, c.id);
        EXPECT_EQ(disk->name, c.text);
    }
}

TEST(LdmDatabase, MultiBlockRecordsAreJoinedOrDropped) {
    // The record's two 150-character strings push its data past two blocks.
    const std::string longGuid(150, 'g');  // makes the disk record three blocks long
    struct Case { const char* name; int count; long length; bool dropContinuation; bool kept; };
    const Case cases[] = {
        {"three blocks as built", -1, -1, false, true},
        {"a count that claims more blocks than there are", 4, -1, false, false},
        {"a count that claims fewer blocks than the record needs", 2, -1, false, false},
        {"a length longer than the blocks give", -1, 5000, false, false},
        {"a continuation block missing", -1, -1, true, false},
        {"a length past the database (4 GiB)", 1, 0xFFFFFFFF, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LdmBuilder b;
        b.Record(0x34, 0, LdmBuilder::Cat(LdmBuilder::Num(9), LdmBuilder::Text("Disk9"), LdmBuilder::Text(longGuid),
                                          LdmBuilder::Text(longGuid)), c.count, c.length);
        Data area = b.Area();
        // Zeroes the 128-byte block at offset 640, the first continuation after the record's first
        // block at 512.
        if (c.dropContinuation) std::fill(area.begin() + 512 + 128, area.begin() + 512 + 256, 0);
        const auto records = ldm::CollectRecords(area);
        // Any mismatch between count, length and blocks drops the record whole instead of
        // returning part of it.
        ASSERT_EQ(records.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        const auto disk = ldm::DecodeDisk(records[0]);
        ASSERT_TRUE(disk);
        EXPECT_EQ(disk->guidText, std::string(64, 'g'));  // cut to its field's capacity
    }
}

TEST(LdmDatabase, ContinuationsAreJoinedInOnePassInDatabaseOrder) {
    LdmBuilder b;
    std::string alt;
    // The alphabet cycles, so a join in the wrong order would change the compared tail.
    for (int i = 0; i < 200; ++i) alt.push_back(static_cast<char>('a' + i % 26));
    b.Record(0x34, 0, LdmBuilder::Cat(LdmBuilder::Num(1), LdmBuilder::Text("D"), LdmBuilder::Text(alt),
                                      LdmBuilder::Text(alt)));  // four blocks
    Data area = b.Area();
    const auto records = ldm::CollectRecords(area);
    ASSERT_EQ(records.size(), 1u);
    const Data data(records[0].bytes.begin() + 24, records[0].bytes.end());
    // The last 200 data bytes are the alternate string only if all four blocks were appended in
    // order.
    EXPECT_EQ(std::string(data.end() - 200, data.end()), alt);
    // Continuation 2 written before continuation 1: the pass takes 1 and never finds 2 after it.
    std::swap_ranges(area.begin() + 512 + 128, area.begin() + 512 + 256, area.begin() + 512 + 256);
    // Out-of-order continuations lose the whole record, not just its tail.
    EXPECT_TRUE(ldm::CollectRecords(area).empty());
}

TEST(LdmDatabase, IsLdmDiskByMbrTypeOrGptEntryName) {
    testkit::MemoryDev mbr(std::uint64_t{64});
    EXPECT_FALSE(ldm::IsLdmDisk(&mbr));
    // Offset 446 + 32 + 4 is the type byte of the third MBR entry; type 0x42 there is enough to
    // mark the disk as LDM.
    mbr.Sector(0)[446 + 16 * 2 + 4] = 0x42;
    EXPECT_TRUE(ldm::IsLdmDisk(&mbr));

    testkit::MemoryDev gpt(std::uint64_t{64});
    testkit::SectorBuilder entry;
    entry.Utf16(56, u"LDM metadata partition");
    // The name is written at offset 56 of the first GPT entry in sector 2.
    std::copy(entry.Bytes().begin(), entry.Bytes().end(), gpt.Sector(2));
    EXPECT_TRUE(ldm::IsLdmDisk(&gpt));
    // The name's 22 UTF-16 units end at offset 56 + 44; a character there makes the name longer,
    // and only an exact match counts.
    gpt.Sector(2)[56 + 2 * 22] = 'X';  // a longer name
    EXPECT_FALSE(ldm::IsLdmDisk(&gpt));
}

}  // namespace
