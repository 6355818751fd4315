/*
 * Checks the RawTypeTable singleton. It has six display groups, each with a string-table name id
 * and a fixed entry count, and every type code appears exactly once. Codes can be looked up to get
 * an extension and a description, with empty strings for unknown codes. A separate view-only list
 * holds three entries, and a file name can be mapped to a type by its extension.
 */
#include "raw/raw_type_table.h"

#include <gtest/gtest.h>

#include <set>

#include "support/string_table.h"

TEST(RawTypeTable, SixGroupsInDisplayOrder) {
    const RawTypeTable& t = RawTypeTable::Get();
    // Group name ids in display order; each name must equal the string-table text for that id.
    const std::int32_t names[] = {176, 173, 174, 175, 177, 178};
    // These counts sum to 77, which matches the number of distinct codes found below, so no code
    // is shared between groups.
    const std::size_t sizes[] = {21, 32, 13, 6, 2, 3};
    for (std::size_t g = 0; g < RawTypeTable::kGroupCount; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(t.GroupNameId(g), names[g]);
        EXPECT_EQ(t.GroupName(g), LoadTextW(names[g]));
        EXPECT_EQ(t.Group(g).size(), sizes[g]);
    }
    EXPECT_EQ(t.GroupName(0), u"Multimedia");
    EXPECT_EQ(t.Group(0).front().code, kRaw3GP);
    EXPECT_EQ(t.Group(1).front().code, kRawMAX);
    EXPECT_EQ(t.Group(5).back().code, kRawSQLite);
    // Index 6, one past the six groups checked above, yields an empty list.
    EXPECT_TRUE(t.Group(6).empty());
    // Every code appears once.
    std::set<std::int32_t> codes;
    for (std::size_t g = 0; g < RawTypeTable::kGroupCount; ++g) {
        // set::insert returns false in .second for a code already seen, which flags a duplicate
        // across or within groups.
        for (const RawTypeEntry& e : t.Group(g)) EXPECT_TRUE(codes.insert(e.code).second) << e.code;
    }
    EXPECT_EQ(codes.size(), 77U);
}

// Unknown codes and codes kept only outside the six groups yield empty extension and description
// strings rather than failing.
TEST(RawTypeTable, LookUpByCode) {
    struct Case {
        std::int32_t code;
        std::u16string extension;
        std::u16string description;
    };
    const Case cases[] = {
        {kRawJPG, u"JPG", u"JPEG Graphics file(.jpg.jpeg)"},
        {kRawFLV, u"FLV", u"Macromedia Flash Video file(.flv)"},
        {kRaw7Z, u"7Z", u"7zip archive file(.7z)"},
        {kRawMDB, u"MDB", u"Access Database file(.mdb)"},
        {kRawDNG, u"DNG", u"Cannon raw image(.dng)"},
        {kRawHTM, u"HTM", u"HTML Documents file(.htm/.html)"},
        {kRawOLE, u"", u""},   // reported by an analyser, never shown
        {kRawXLSX, u"", u""},  // the seventh list is not searched by code
        {3, u"", u""},
        {999, u"", u""},
    };
    const RawTypeTable& t = RawTypeTable::Get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(t.Extension(c.code), c.extension);
        EXPECT_EQ(t.Description(c.code), c.description);
    }
    // The view-only list is separate: XLSX first, DOCX second, and a third entry whose description
    // is only "(.wmv)".
    ASSERT_EQ(t.ViewOnly().size(), 3U);
    EXPECT_EQ(t.ViewOnly()[0].code, kRawXLSX);
    EXPECT_EQ(t.ViewOnly()[1].extension, u"DOCX");
    EXPECT_EQ(t.ViewOnly()[2].description, u"(.wmv)");
}

// Matching uses the text after the last dot, ignoring case. Aliases map to one type, such as jpeg
// to JPG, html to HTM and tiff to TIF. No dot, a trailing dot, an unlisted extension, or a
// view-only type like xlsx gives null.
TEST(RawTypeTable, TypeOfAFileName) {
    struct Case {
        std::u16string name;
        std::int32_t code;  // 0: none
    };
    const Case cases[] = {
        {u"photo.jpg", kRawJPG}, {u"PHOTO.JPG", kRawJPG}, {u"holiday.jpeg", kRawJPG},
        {u"index.html", kRawHTM}, {u"scan.tiff", kRawTIF},   {u"a.b.pdf", kRawPDF},
        {u"movie.webm", kRawWEBM}, {u"notes.txt", 0},          {u"README", 0},
        {u"trailing.", 0},         {u"book.xlsx", 0},         {u"backup.7z", kRaw7Z},
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to a char, which is enough for these ASCII names.
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        const RawTypeEntry* e = RawTypeTable::Get().FindByName(c.name);
        // A null result is compared as code 0.
        EXPECT_EQ(e ? e->code : 0, c.code);
    }
}
