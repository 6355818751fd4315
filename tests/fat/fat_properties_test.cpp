/*
 * Tests how fat::PropertiesFromEntrySet turns a run of 32-byte directory entries, long-name parts
 * followed by one short entry, into file properties, and how fat::ShortNameText renders an 8.3
 * name. The helpers build entries byte by byte: Join lays them end to end as they sit on disk,
 * RawPart makes a long-name part with chosen characters, and FileTime gives expected timestamps in
 * 100-nanosecond ticks. The cases cover name assembly and fall-backs, deleted marks, the length
 * cap, case flags, code-page bytes and each field read from a short entry.
 */
#include "fat/fat_properties.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"

using fattest::Entry;

namespace {

std::vector<std::uint8_t> Join(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> out;
    for (const Entry& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}

std::vector<Entry> Plus(std::vector<Entry> run, const Entry& last) {
    run.push_back(last);
    return run;
}

// A long-name part holding the characters given (13 at most; the rest zero), no terminator added.
Entry RawPart(std::u16string_view given) {
    // Order byte 1 and attribute 0x0F make a long-name part; the 13 characters go to the slots of
    // 5, 6 and 2 UTF-16 units at bytes 1, 14 and 28, zero-padded with no 0xFFFF fill.
    std::u16string thirteen(given.substr(0, 13));
    thirteen.resize(13, u'\0');
    testkit::SectorBuilder b(32);
    b.Raw(0, {0x01}).Le(11, 0x0F, 1);
    const std::u16string_view t = thirteen;
    b.Utf16(1, t.substr(0, 5)).Utf16(14, t.substr(5, 6)).Utf16(28, t.substr(11, 2));
    Entry e{};
    std::copy(b.Vector().begin(), b.Vector().begin() + 32, e.begin());
    return e;
}

std::uint64_t FileTime(std::int64_t unixSeconds) {
    // Shifts Unix seconds by 11,644,473,600 and scales by 10,000,000 to the ticks the time getters
    // return.
    return static_cast<std::uint64_t>(unixSeconds + 11644473600LL) * 10'000'000ULL;
}

}  // namespace

TEST(FatProperties, NamesFromEntrySets) {
    const Entry shortFile = fattest::File("MYLONG~1TXT", 5, 10);
    const Entry deletedShort = fattest::File("\xE5OTO    JPG", 5, 10, true);
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::u16string text;
        std::uint16_t state;
    };
    // In "two parts in disk order" both parts carry order byte 1, yet the name reads "my long sto"
    // + "ry.txt": the part nearest the short entry gives the start. A long name with ':' or '?',
    // or an empty one, gives way to the short name; a deleted long name is kept whole, and a
    // 13-character part needs no terminator.
    const Case cases[] = {
        {"short entry alone", {shortFile}, u"MYLONG~1.TXT", 0},
        {"deleted short entry", {deletedShort}, u"#OTO.JPG", kStateDeleted},
        {"two parts in disk order", {RawPart(std::u16string_view(u"ry.txt\0\xFFFF\xFFFF\xFFFF\xFFFF\xFFFF\xFFFF", 13)), RawPart(u"my long sto"),
          shortFile},
         u"my long story.txt", 0},
        {"long name with a colon falls back", Plus(fattest::LongName(u"a:b.txt"), shortFile), u"MYLONG~1.TXT", 0},
        {"long name with '?' falls back", Plus(fattest::LongName(u"what?.txt"), shortFile), u"MYLONG~1.TXT", 0},
        {"empty long name falls back", {RawPart(std::u16string_view(u"\0\0\0\0\0\0\0\0\0\0\0\0\0", 13)), shortFile}, u"MYLONG~1.TXT", 0},
        {"deleted long name is kept whole", Plus(fattest::LongName(u"deleted note.txt", true), deletedShort),
         u"deleted note.txt", kStateDeleted},
        {"13 characters without terminator", {RawPart(u"thirteen char"), shortFile}, u"thirteen char", 0},
        {"non-ASCII long name", Plus(fattest::LongName(u"Ünïcode résumé.txt"), shortFile), u"Ünïcode résumé.txt", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = fat::PropertiesFromEntrySet(Join(c.entries));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->NameString(), c.text);
        EXPECT_EQ(p->GetNameLength(), c.text.size());
        EXPECT_EQ(p->GetState(), c.state);
    }
    // A run with no short entry, or no bytes at all, gives no properties.
    EXPECT_EQ(fat::PropertiesFromEntrySet(Join(fattest::LongName(u"no short entry"))), nullptr);
    EXPECT_EQ(fat::PropertiesFromEntrySet({}), nullptr);
}

TEST(FatProperties, FullShortNameFallsBackWhole) {
    // With all 11 short-name bytes used, the fall-back shows base, dot and extension in full.
    const auto p = fat::PropertiesFromEntrySet(Join(Plus(fattest::LongName(u"x:y"), fattest::File("ABCDEFGHIJK", 3, 1))));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->NameString(), u"ABCDEFGH.IJK");
}

TEST(FatProperties, OverlongLongNameRunsAreCut) {
    std::vector<Entry> run;
    // 100 parts of 13 characters make 1300, which is cut to kMaxName.
    for (int i = 0; i < 100; ++i) run.push_back(RawPart(u"abcdefghijklm"));
    run.push_back(fattest::File("SHORT   TXT", 3, 1));
    const auto p = fat::PropertiesFromEntrySet(Join(run));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetNameLength(), CFATFileProperties::kMaxName);
}

TEST(FatProperties, ShortNameTexts) {
    struct Case {
        const char* name;
        std::string name11;
        bool label;
        std::u16string text;
        std::uint8_t caseFlags = 0;  // byte 12
    };
    // Byte 12 flag 0x08 lowers the base and 0x10 the extension; only ASCII letters change, so É,
    // '#', digits and marks stay, and 0xE7 holds neither flag. A label joins base and extension
    // with no dot, drops trailing spaces and ignores the flags. Bytes 0xC9 and 0x80 become É and
    // €, as in code page 1252.
    const Case cases[] = {
        {"base and extension", "README  TXT", false, u"README.TXT"},
        {"no extension", "MAKEFILE   ", false, u"MAKEFILE"},
        {"inner space kept", "MY FILE TXT", false, u"MY FILE.TXT"},
        {"deleted", "\xE5OTO    JPG", false, u"#OTO.JPG"},
        {"full 8.3", "ABCDEFGHIJK", false, u"ABCDEFGH.IJK"},
        {"label with inner spaces", "BACKUP  2  ", true, u"BACKUP  2"},
        {"label across base and extension", "DATA_BACKUP", true, u"DATA_BACKUP"},
        {"ANSI byte", "CAF\xC9    TXT", false, u"CAFÉ.TXT"},
        {"ANSI 0x80", "\x80URO    TXT", false, u"€URO.TXT"},
        {"lower-case base and extension", "README  TXT", false, u"readme.txt", 0x18},
        {"lower-case base only", "README  TXT", false, u"readme.TXT", 0x08},
        {"lower-case extension only", "README  TXT", false, u"README.txt", 0x10},
        {"digits and marks stay", "NOTE_1~2TXT", false, u"note_1~2.txt", 0x18},
        {"deleted keeps its mark, the rest lowered", "\xE5ONE    TXT", false, u"#one.txt", 0x18},
        {"ANSI capitals stay", "CAF\xC9    TXT", false, u"caf\u00C9.txt", 0x18},
        {"other flag bits change nothing", "README  TXT", false, u"README.TXT", 0xE7},
        {"a label ignores the flags", "BACKUP  2  ", true, u"BACKUP  2", 0x18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fattest::Entry e = fattest::File(c.name11, 3, 1);
        e[12] = c.caseFlags;
        EXPECT_EQ(fat::ShortNameText(e, c.label), c.text);
    }
}

TEST(FatProperties, FieldsOfAShortEntry) {
    // Attributes 0x23 lack the folder bit 0x10, and cluster 0x12345 needs the high word.
    fattest::ShortSpec s{"REPORT  DOC", 0x23, 0x12345, 5000};
    s.date = fattest::DosDate(2024, 1, 1);
    s.time = fattest::DosTime(2, 46, 40);
    Entry e = fattest::ShortEntry(s);
    e[24] = 0;  // write date 0
    e[25] = 0;
    const auto p = fat::PropertiesFromEntrySet(e);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetSize(), 5000);
    EXPECT_EQ(p->GetAttributes(), 0x23);
    EXPECT_EQ(p->GetFirstCluster(), 0x12345U);
    EXPECT_EQ(p->GetParentCluster(), CFATFileProperties::kUnknownCluster);
    // 1704077200 is 1704067200 plus 10,000 seconds, that is 2 h 46 min 40 s into the day; the
    // access date has no time field, so it lands at the day's start.
    EXPECT_EQ(p->GetCreationTime(), FileTime(1704077200));
    EXPECT_EQ(p->GetModificationTime(), 0U) << "write date 0";
    EXPECT_EQ(p->GetAccessTime(), FileTime(1704067200)) << "access date with time 0";
    // The valid mask stays 0xFF although the write date is 0.
    EXPECT_EQ(p->GetValidMask(), 0xFFU);
    EXPECT_EQ(p->GetCheckState(), 0);
    EXPECT_EQ(p->GetMark(), 0);
    // Properties made from entries alone carry no run list.
    EXPECT_EQ(p->GetDataRunList(), nullptr);
    EXPECT_FALSE(p->IsFolder());
}
