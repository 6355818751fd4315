// The rules a directory entry keeps, and the dot entries.
#include "fat/fat_directory_entry.h"

#include <gtest/gtest.h>

#include "fat/fat_volume_builder.h"
#include "model/file_node.h"
#include "testkit/memory_dev.h"
#include "testkit/sector_builder.h"

TEST(FatDirectoryEntry, DirectoryEntryRules) {
    using fattest::ShortEntry;
    using fattest::ShortSpec;
    // Builds a short entry from a plain file spec (README.TXT, attribute 0x20, cluster 5, 100
    // bytes) after change edits the spec.
    const auto file = [](auto change) {
        ShortSpec s{"README  TXT", 0x20, 5, 100};
        change(s);
        return ShortEntry(s);
    };
    // e is taken by value, so the returned copy has one byte set and the argument stays untouched.
    const auto with = [](fattest::Entry e, std::size_t off, std::uint8_t value) {
        e[off] = value;
        return e;
    };
    const fattest::Entry plain = file([](ShortSpec&) {});
    struct Case {
        const char* name;
        fattest::Entry entry;
        bool strict;
        bool valid;
    };
    // Strict mode alone refuses a size without a cluster, a cluster without a size, and a folder
    // whose cluster has a high word (0x10005); an empty file with no cluster and a folder with a
    // size but a low cluster pass. Bad dates and times, attribute bit 0x40, a leading space, name
    // bytes 25 and 0xFF, '?' and '|' fail even when loose, while byte 26, zero dates and times,
    // and a volume label holding '*' pass.
    const Case cases[] = {
        {"a plain file", plain, true, true},
        {"a long-name part", with(fattest::Entry{}, 11, 0x0F), true, true},
        {"a deleted entry", with(plain, 0, 0xE5), true, true},
        {"an all-zero entry", fattest::Entry{}, false, false},
        {"strict: size without a cluster", file([](ShortSpec& s) { s.cluster = 0; }), true, false},
        {"loose: size without a cluster", file([](ShortSpec& s) { s.cluster = 0; }), false, true},
        {"strict: cluster without a size", file([](ShortSpec& s) { s.size = 0; }), true, false},
        {"strict: empty file without a cluster", file([](ShortSpec& s) { s.size = s.cluster = 0; }), true, true},
        {"strict: folder with a size and a high cluster word",
         file([](ShortSpec& s) { s.attributes = 0x10; s.cluster = 0x10005; }), true, false},
        {"strict: folder with a size and a low cluster", file([](ShortSpec& s) { s.attributes = 0x10; }), true, true},
        {"month 13", file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 13, 1); }), false, false},
        {"day 0", file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 5, 0); }), false, false},
        {"hour 24", file([](ShortSpec& s) { s.time = fattest::DosTime(24, 0, 0); }), false, false},
        {"minute 60", file([](ShortSpec& s) { s.time = fattest::DosTime(3, 60, 0); }), false, false},
        {"two-second count 30", file([](ShortSpec& s) { s.time = fattest::DosTime(3, 0, 60); }), false, false},
        {"zero dates and times", file([](ShortSpec& s) { s.date = s.time = 0; }), false, true},
        {"attribute bit 0x40", file([](ShortSpec& s) { s.attributes = 0x60; }), false, false},
        {"a volume label with any name", with(file([](ShortSpec& s) { s.attributes = 0x08; }), 1, '*'), false, true},
        {"name starts with a space", with(plain, 0, ' '), false, false},
        {"name byte 25", with(plain, 3, 25), false, false},
        {"name byte 26 passes", with(plain, 3, 26), false, true},
        {"name byte 0xFF", with(plain, 9, 0xFF), false, false},
        {"name byte '?'", with(plain, 2, '?'), false, false},
        {"name byte '|'", with(plain, 8, '|'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two arguments switch the date and time checks; every row keeps both on, and the
        // two checks below turn one off each.
        EXPECT_EQ(fat::IsValidEntry(c.entry, c.strict, true, true), c.valid);
    }
    const fattest::Entry badDate = file([](ShortSpec& s) { s.date = fattest::DosDate(2024, 13, 1); });
    EXPECT_TRUE(fat::IsValidEntry(badDate, false, false, true)) << "date check off";
    const fattest::Entry badTime = file([](ShortSpec& s) { s.time = fattest::DosTime(24, 0, 0); });
    EXPECT_TRUE(fat::IsValidEntry(badTime, false, true, false)) << "time check off";
}

TEST(FatDirectoryEntry, DotEntries) {
    // Dot(5) is "." and DotDot(5) is ".."; neither counts as the other.
    EXPECT_TRUE(fat::IsDotEntry(fattest::Dot(5)));
    EXPECT_FALSE(fat::IsDotEntry(fattest::DotDot(5)));
    // A ".." entry with cluster 0 still counts as a dot-dot entry.
    EXPECT_TRUE(fat::IsDotDotEntry(fattest::DotDot(0)));
    EXPECT_FALSE(fat::IsDotEntry(fattest::File(".          ", 5, 0)));  // no directory bit
    // A folder named ".X" is no dot entry: after the dot the name must be blank.
    EXPECT_FALSE(fat::IsDotEntry(fattest::Folder(".X         ", 5)));
    // The first cluster joins high word 2 and low word 5 into 0x20005.
    EXPECT_EQ(fat::EntryFirstCluster(fattest::Folder("DIR        ", 0x20005)), 0x20005U);
}
