/*
 * Tests the rules that turn found names into output names. SafeComponent makes a UTF-16 name into
 * one UTF-8 path component; ShortenName and NumberedFileName keep a name within a byte limit while
 * keeping its extension. NumberedFolderName numbers a folder without treating dots as an
 * extension, and NameRoom gives the bytes left for a name under a folder path of a given length.
 */
#include "recover/output_names.h"

#include <gtest/gtest.h>

#include "support/utf16.h"

namespace {

TEST(OutputNames, FoundNamesBecomeSafeComponents) {
    struct Case {
        const char* name;
        std::u16string found;
        std::string safe;
    };
    // Slash, NUL and control characters each become "_", as does each dot of "." and "..", while
    // "..." stays a name; empty becomes "unnamed", and an unpaired surrogate becomes U+FFFD's
    // UTF-8 bytes.
    const Case cases[] = {
        {"plain", u"report.doc", "report.doc"},
        {"slashes", u"../etc/passwd", ".._etc_passwd"},
        {"dot", u".", "_"},
        {"dot dot", u"..", "__"},
        {"three dots are a name", u"...", "..."},
        {"empty", u"", "unnamed"},
        {"NUL", std::u16string(u"a\0b", 3), "a_b"},
        {"backslash is an ordinary character here", u"a\\b", "a\\b"},
        {"newline and escape sequence", u"a\nb\x1b[31mc", "a_b_[31mc"},
        {"DEL and tab", u"a\x7f\tb", "a__b"},
        {"unpaired surrogate", u"x\xd800y", "x\xef\xbf\xbdy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recover::SafeComponent(c.found), c.safe);
    }
}

TEST(OutputNames, LongNamesAreCutKeepingTheExtensionAndWholeCharacters) {
    std::u16string found;
    // 200 three-byte characters make 600 bytes plus ".jpeg", so the name must be cut on character
    // boundaries and still end in ".jpeg".
    for (int i = 0; i < 200; ++i) found += u'\u20ac';  // 3 bytes each
    found += u".jpeg";
    const std::string safe = recover::SafeComponent(found);
    EXPECT_LE(safe.size(), recover::kMaxComponentBytes);
    EXPECT_EQ(safe.substr(safe.size() - 5), ".jpeg");
    EXPECT_EQ(support::Utf8ToUtf16(safe).find(u'\ufffd'), std::u16string::npos);
    EXPECT_EQ((safe.size() - 5) % 3, 0u) << "no character split";

    const std::string noDot(400, 'x');
    EXPECT_EQ(recover::ShortenName(noDot, 255), std::string(255, 'x'));
    const std::string hugeExtension = "a." + std::string(300, 'e');
    // An extension longer than half the limit is shortened as well, so the result is exactly 255
    // bytes.
    EXPECT_EQ(recover::ShortenName(hugeExtension, 255).size(), 255u) << "an extension past half is cut too";
}

TEST(OutputNames, NumberedNamesKeepTheExtensionWithinTheLimit) {
    struct Case {
        const char* name;
        std::string base;
        int index;
        std::size_t room;
        std::string numbered;
    };
    // In "cut to fit", 257 bytes plus "_002" would overflow, so the stem drops to 249 bytes: 249 +
    // 4 + 2 = 255; index 1000 simply takes four digits.
    const Case cases[] = {
        {"with extension", "a.txt", 0, 255, "a_000.txt"},
        {"second", "a.txt", 1, 255, "a_001.txt"},
        {"no extension", "README", 0, 255, "README_000"},
        {"hidden file", ".profile", 0, 255, "_000.profile"},
        {"last dot", "a.tar.gz", 7, 255, "a.tar_007.gz"},
        {"cut to fit", std::string(255, 'n') + ".c", 2, 255, std::string(249, 'n') + "_002.c"},
        {"four digits", "f", 1000, 255, "f_1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recover::NumberedFileName(c.base, c.index, c.room), c.numbered);
    }
    EXPECT_EQ(recover::NumberedFolderName("1 FAT32", 0), "1 FAT32_000");
    EXPECT_EQ(recover::NumberedFolderName("v.1", 3), "v.1_003") << "folders keep their dots";
}

TEST(OutputNames, RoomShrinksWithTheFolderPath) {
    // NameRoom is capped at kMaxComponentBytes for short paths; for 4000 it is 4096 - 4000 - 2 =
    // 94, and for 4094 nothing is left.
    EXPECT_EQ(recover::NameRoom(10), recover::kMaxComponentBytes);
    EXPECT_EQ(recover::NameRoom(4000), 4096u - 4000u - 2u);
    EXPECT_EQ(recover::NameRoom(4094), 0u);
}

}  // namespace
