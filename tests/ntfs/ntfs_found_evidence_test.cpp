/*
 * Checks the recognisers for stray NTFS structures found on a disk: log-file restart pages, log
 * record pages, blocks of the stored $AttrDef and $UpCase tables, and index records. Each test
 * starts from a good form, taken from the ntfs_evidence_builder helpers or the standard tables. It
 * then flips single bytes or cuts the buffer and expects the recogniser to reject the result.
 * Changing one of a sector's last two bytes breaks that sector's seal, and the tests expect the
 * whole page or record to be refused when that happens.
 */
#include "ntfs/ntfs_found_evidence.h"

#include <gtest/gtest.h>

#include "ntfs_evidence_builder.h"

namespace {

using ntfs_test::IndexEntry;
using ntfs_test::Ref;

// Reads the little-endian 16-bit entry for character c in a table of two bytes per character; for
// 'a' (0x61) it combines bytes 0xC2 and 0xC3.
std::uint16_t Char(ntfs::Bytes table, std::size_t c) {
    return static_cast<std::uint16_t>(table[2 * c] | (table[2 * c + 1] << 8));
}

}  // namespace

TEST(NtfsFoundEvidence, LogPagesNeedTheirSignatureClientAndSealedSectors) {
    const auto restart = ntfs_test::RestartPage();
    const auto log = ntfs_test::LogPage();
    auto brokenTail = restart;
    // Byte 510 of the eighth sector is among the last two bytes that carry each sector's seal, so
    // the whole page must fail.
    brokenTail[7 * 512 + 510] ^= 1;
    auto otherClient = restart;
    // Changing the byte at 0x90 is expected to make the page belong to another client.
    otherClient[0x90] = 'X';
    auto logTail = log;
    logTail[3 * 512 + 511] ^= 1;
    auto logCount = log;
    // The word at 0x06 counts the update-sequence words, and 8 no longer matches the page's sector
    // count.
    logCount[0x06] = 8;
    const struct {
        const char* name;
        std::vector<std::uint8_t> page;
        bool restart, log;
    } cases[] = {
        {"restart page", restart, true, false},
        {"log page", log, false, true},
        {"restart page whose last sector is not sealed", brokenTail, false, false},
        {"restart page of another client", otherClient, false, false},
        {"log page whose fourth sector is not sealed", logTail, false, false},
        {"log page with 8 sequence words", logCount, false, false},
        {"restart page cut to 7 sectors", std::vector<std::uint8_t>(restart.begin(), restart.begin() + 3584), false, false},
    };
    // Each page goes to both recognisers, so a restart page is also shown not to pass as a log
    // record page, and the reverse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ntfs::IsLogFileRestartPage(c.page), c.restart);
        EXPECT_EQ(ntfs::IsLogRecordPage(c.page), c.log);
    }
}

TEST(NtfsFoundEvidence, StoredTablesMatchTheirOwnBlocksOnly) {
    const ntfs::Bytes attrDef = ntfs::StandardAttrDef();
    const ntfs::Bytes upCase = ntfs::StandardUpCase();
    // $AttrDef is five 512-byte blocks, and $UpCase holds 65536 two-byte entries.
    ASSERT_EQ(attrDef.size(), 2560u);
    ASSERT_EQ(upCase.size(), 131072u);
    // A few characters of the table: letters, the Latin-1 y with diaeresis, Greek, full width.
    EXPECT_EQ(Char(upCase, 'a'), 'A');
    EXPECT_EQ(Char(upCase, 'A'), 'A');
    EXPECT_EQ(Char(upCase, 0xFF), 0x178);
    EXPECT_EQ(Char(upCase, 0x3B1), 0x391);
    EXPECT_EQ(Char(upCase, 0xFF41), 0xFF21);
    // 0x4E00 has no upper-case form and maps to itself.
    EXPECT_EQ(Char(upCase, 0x4E00), 0x4E00);
    // The first $AttrDef entry: $STANDARD_INFORMATION, type 0x10, flags 0x40, 48 to 72 bytes.
    EXPECT_EQ(attrDef[0], '$');
    EXPECT_EQ(attrDef[0x80], 0x10);
    EXPECT_EQ(attrDef[0x8C], 0x40);
    EXPECT_EQ(attrDef[0x90], 48);
    EXPECT_EQ(attrDef[0x98], 72);
    // Every 512-byte block of $AttrDef is recognised on its own, and never as part of $UpCase.
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(ntfs::IsAttrDefBlock(attrDef.subspan(k * 512, 512)));
        EXPECT_FALSE(ntfs::IsUpCaseBlock(attrDef.subspan(k * 512, 512)));
    }
    // Block k holds the entries for characters k*256 to k*256+255; for example, block 0x4E starts
    // at character 0x4E00.
    for (const std::size_t k : {0u, 1u, 0x2Du, 0x4Eu, 0xFFu}) {  // 0x2D starts with 0x10A0
        SCOPED_TRACE(k);
        const ntfs::Bytes block = upCase.subspan(k * 512, 512);
        EXPECT_TRUE(ntfs::IsUpCaseBlock(block));
        EXPECT_FALSE(ntfs::IsAttrDefBlock(block));
        std::vector<std::uint8_t> changed(block.begin(), block.end());
        // Toggling 0x20 in byte 300, which is inside entry 150 of the block, alters one mapping,
        // and that alone must make the block fail.
        changed[300] ^= 0x20;
        EXPECT_FALSE(ntfs::IsUpCaseBlock(changed));
    }
    // An all-zero block matches neither table.
    EXPECT_FALSE(ntfs::IsUpCaseBlock(std::vector<std::uint8_t>(512, 0)));
    EXPECT_FALSE(ntfs::IsAttrDefBlock(std::vector<std::uint8_t>(512, 0)));
}

TEST(NtfsFoundEvidence, IndexRecordsNameOneFolderThroughSaneEntries) {
    const std::uint64_t folder = Ref(77, 3);
    // Every record is built at VCN 5 and is expected to name folder 77 with sequence 3. The flag
    // says whether ReadIndexRecord should accept the record.
    const struct {
        const char* name;
        std::vector<std::uint8_t> record;
        bool valid;
    } cases[] = {
        {"three entries of one folder", ntfs_test::IndexRecord(5, {{folder}, {folder, u"B.DOC"}, {folder, u"C"}}), true},
        {"an entry of another folder", ntfs_test::IndexRecord(5, {{folder}, {Ref(78, 3)}}), false},
        {"another use of the same record", ntfs_test::IndexRecord(5, {{folder}, {Ref(77, 4)}}), false},
        {"allocated size below the real size", ntfs_test::IndexRecord(5, {{folder}, {folder, u"X", 10, 11}}), false},
        {"an entry running past the bytes in use", ntfs_test::IndexRecord(5, {{folder, u"A", 8, 8, 0, 0x7000}}), false},
        {"an entry too short to move on", ntfs_test::IndexRecord(5, {{folder, u"A", 8, 8, 0, 8}}), false},
        {"an entry of length 0 ends the walk", ntfs_test::IndexRecord(5, {{folder}, {Ref(78), u"A", 8, 8, 0, 0}}), true},
        {"a subnode entry is not checked", ntfs_test::IndexRecord(5, {{folder}, {Ref(9), u"Z", 1, 2, 0x1}}), true},
        {"only the last entry", ntfs_test::IndexRecord(5, {}), false},
        {"no closing entry: the bytes in use end the walk", ntfs_test::IndexRecord(5, {{folder}}, false), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = ntfs::ReadIndexRecord(c.record);
        // ASSERT stops this case before the optional is dereferenced when acceptance differs from
        // the expectation.
        ASSERT_EQ(s.has_value(), c.valid);
        if (!s) continue;
        EXPECT_EQ(s->folder, 77);
        EXPECT_EQ(s->folderSequence, 3);
        EXPECT_EQ(s->vcn, 5u);
        // Every record built here is expected to report log sequence 0x1234.
        EXPECT_EQ(s->logSequence, 0x1234u);
    }
    auto unsealed = ntfs_test::IndexRecord(5, {{folder}});
    // Breaking the third sector's seal turns a record that would be accepted into one that is
    // refused.
    unsealed[2 * 512 + 510] ^= 1;
    EXPECT_FALSE(ntfs::ReadIndexRecord(unsealed));
    // One byte short of 4096, the record no longer fills its sectors and is refused.
    EXPECT_FALSE(ntfs::ReadIndexRecord(ntfs::Bytes(ntfs_test::IndexRecord(5, {{folder}})).first(4095)));
}
