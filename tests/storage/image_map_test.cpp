/*
 * Exercises CImageMap, a per-sector status map, and its text form. The tests cover Set merging and
 * splitting blocks, counts and lookups, parsing of map text in the format other tools write,
 * refusal of malformed text with the offending line named, and the round trip through ToText and
 * the map file. Text offsets are in bytes, while the map holds 512-byte sectors.
 */
#include "storage/image_map.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/fixtures.h"

namespace {

using storage::MapBlock;

// Reads the whole file contents as a string, to compare with ToText.
std::string Text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(ImageMap, SetKeepsNeighboursOfOneStatusAsOneBlockAndCounts) {
    storage::CImageMap map(100);
    map.Set(10, 5, '+');
    map.Set(15, 5, '+'); // joins the block before
    map.Set(50, 10, '-');
    map.Set(55, 2, '+');  // splits it
    map.Set(95, 50, '*'); // clipped at the end
    // Set(55, 2, '+') cuts the '-' block 50-59 into 50-54, 55-56 and 57-59. Set(95, 50) is cut to
    // the last 5 sectors, so '?' keeps 10 + 30 + 35 = 75.
    const std::vector<MapBlock> want = {{0, 10, '?'}, {10, 10, '+'}, {20, 30, '?'}, {50, 5, '-'},
                                        {55, 2, '+'}, {57, 3, '-'},  {60, 35, '?'}, {95, 5, '*'}};
    EXPECT_EQ(map.Blocks(), want);
    EXPECT_EQ(map.Count('+'), 12u);
    EXPECT_EQ(map.Count('-'), 8u);
    EXPECT_EQ(map.Count('?'), 75u);
    EXPECT_EQ(map.Count('*'), 5u);
    EXPECT_EQ(map.StatusAt(56), '+');
    // NextWith looks beyond the given sector. From 56, inside '+', it finds the '-' block at 57;
    // from 12 it skips the '?' block at 0 and finds the one at 20. A status with no block gives
    // nothing.
    ASSERT_TRUE(map.NextWith('-', 56));
    EXPECT_EQ(*map.NextWith('-', 56), (MapBlock{57, 3, '-'}));
    EXPECT_EQ(*map.NextWith('?', 12), (MapBlock{20, 30, '?'}));
    EXPECT_FALSE(map.NextWith('/', 0));
    EXPECT_FALSE(map.Done());
    map.Set(0, 100, '+');
    EXPECT_TRUE(map.Done());
    EXPECT_EQ(map.Blocks(), (std::vector<MapBlock>{{0, 100, '+'}}));
}

TEST(ImageMap, ReadsMapsInTheFormatOtherToolsWrite) {
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t bytes;
        char phase;
        std::uint64_t position; // sector
        int pass;
        std::vector<MapBlock> blocks;
    };
    // Byte values become sectors: a position of 0x100000 bytes is sector 0x800, and 0x400 is
    // sector 2. A map without current_pass reads as pass 1.
    const Case cases[] = {
        {"a finished copy, with the header comments and current_pass",
         "# Mapfile. Created by GNU ddrescue version 1.27\n"
         "# Command line: ddrescue /dev/sdb disk.img disk.map\n"
         "# Start time:   2024-03-01 10:00:00\n"
         "# Current time: 2024-03-01 10:05:00\n"
         "# Finished\n"
         "# current_pos  current_status  current_pass\n"
         "0x00100000     +               1\n"
         "#      pos        size  status\n"
         "0x00000000  0x00100000  +\n",
         0x100000,
         '+',
         0x800,
         1,
         {{0, 2048, '+'}}},
        {"an older map without current_pass, every block status",
         "# Rescue Logfile.\n"
         "0x00000400     /\n"
         "0x00000000  0x00000200  +\n"
         "0x00000200  0x00000400  -\n"
         "0x00000600  0x00000200  /\n"
         "0x00000800  0x00000200  *\n"
         "0x00000A00  0x00000600  ?\n",
         0x1000,
         '/',
         2,
         1,
         {{0, 1, '+'}, {1, 2, '-'}, {3, 1, '/'}, {4, 1, '*'}, {5, 3, '?'}}},
        {"blank lines, CRLF, lower-case hex, decimal, an inline comment, a later pass",
         "\r\n0x0 * 3\r\n\n0x0 0x3ff +   # good\r\n  0x3ff  1  -\r\n1024 0xc00 ?\r\n",
         0x1000,
         '*',
         0,
         3,
         {{0, 1, '+'}, {1, 1, '-'}, {2, 6, '?'}}},
        {"blocks off sector boundaries: a shared sector takes the less advanced status",
         "0x0 ? 1\n0x0 0x300 +\n0x300 0x100 -\n0x400 0x80 +\n0x480 0x380 ?\n",
         0x800,
         '?',
         0,
         1,
         {{0, 1, '+'}, {1, 1, '-'}, {2, 2, '?'}}},
        {"every phase a status line may hold",
         "0x200 G 1\n0x0 0x400 +\n",
         0x400,
         'G',
         1,
         1,
         {{0, 2, '+'}}},
        {"a status line and no block", "0x0 ? 1\n", 0, '?', 0, 1, {}},
    };
    // In the off-boundary case, sector 1 (0x200-0x3FF) holds both '+' and '-' and becomes '-'.
    // Sector 2 holds '+' and '?' and becomes '?'. In the CRLF case, the single '-' byte at 0x3FF
    // makes sector 1 '-'.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto parsed = storage::ParseImageMap(c.text, error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(parsed->bytes, c.bytes);
        EXPECT_EQ(parsed->map.phase, c.phase);
        EXPECT_EQ(parsed->map.position, c.position);
        EXPECT_EQ(parsed->map.pass, c.pass);
        EXPECT_EQ(parsed->map.Blocks(), c.blocks);
    }
}

TEST(ImageMap, RefusesMalformedMapsNamingTheLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    // In the past-the-largest-size case, the second block would end at 0x7FFFFFFFFFFFFFFF + 1,
    // beyond a signed 64-bit offset. Numbers wider than 64 bits and negative sizes fail earlier,
    // as not a block line.
    const Case cases[] = {
        {"no status line", "# only comments\n\n", "no status line"},
        {"a bad phase", "0x0 X 1\n0x0 0x200 +\n", "line 1: not a status line"},
        {"a status line of one word", "0x0\n", "not a status line"},
        {"a gap", "0x0 ? 1\n0x0 0x200 +\n0x400 0x200 -\n", "line 3: a gap before this block"},
        {"an overlap", "0x0 ? 1\n0x0 0x400 +\n0x200 0x200 -\n", "line 3: this block overlaps"},
        {"a first block not at 0", "0x0 ? 1\n0x200 0x200 +\n", "line 2: a gap"},
        {"a bad block status", "0x0 ? 1\n0x0 0x200 x\n", "'x' is not a block status"},
        {"a status of two characters", "0x0 ? 1\n0x0 0x200 ++\n", "'++' is not a block status"},
        {"an empty block", "0x0 ? 1\n0x0 0x0 +\n", "an empty block"},
        {"a word too many", "0x0 ? 1\n0x0 0x200 + 7\n", "not a block line"},
        {"a word missing", "0x0 ? 1\n0x0 +\n", "not a block line"},
        {"not a number", "0x0 ? 1\n0x0 0x2g0 +\n", "not a block line"},
        {"a negative size", "0x0 ? 1\n0x0 -0x200 +\n", "not a block line"},
        {"past the largest size", "0x0 ? 1\n0x0 0x7FFFFFFFFFFFFFFF +\n0x7FFFFFFFFFFFFFFF 0x1 +\n",
         "past the largest size"},
        {"a number wider than 64 bits", "0x0 ? 1\n0x0 0x10000000000000000 +\n", "not a block line"},
        {"a huge pass", "0x0 ? 99999\n", "current_pass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(storage::ParseImageMap(c.text, error));
        // Only part of each message is checked, so the wording around it may change.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(ImageMap, WrittenMapReadsBackTheSame) {
    storage::CImageMap map(5000);
    map.Set(0, 1000, '+');
    map.Set(1000, 1, '-');
    map.Set(1001, 99, '/');
    map.Set(1100, 3, '-');
    map.Set(1103, 200, '*');
    map.Set(2000, 2500, '+');
    map.phase = '/';
    map.position = 1050;
    map.pass = 2;
    const std::string text = map.ToText();
    // Block offsets and sizes are written in bytes as ten-column hex: 1000 sectors are 0x7D000 =
    // 512000 bytes.
    EXPECT_NE(text.find("\n0x00000000  0x0007D000  +\n"), std::string::npos) << text;
    // The status line holds position 1050 sectors as 0x83400 = 537600 bytes, then the phase and
    // the pass.
    EXPECT_NE(text.find("\n0x00083400     /               2\n"), std::string::npos) << text;
    std::string error;
    const auto parsed = storage::ParseImageMap(text, error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->bytes, 5000u * 512);
    EXPECT_EQ(parsed->map.Blocks(), map.Blocks());
    EXPECT_EQ(parsed->map.phase, '/');
    EXPECT_EQ(parsed->map.position, 1050u);
    EXPECT_EQ(parsed->map.pass, 2);
    // Writing the parsed map again must give the same text, byte for byte.
    EXPECT_EQ(parsed->map.ToText(), text);
}

TEST(ImageMap, FileIsReplacedWholeAndNothingIsLeftBeside) {
    const std::string dir = testkit::TempDir() + "/image-map-write";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/disk.map";
    storage::CImageMap map(64);
    std::string error;
    ASSERT_TRUE(storage::WriteImageMapFile(path, map, error)) << error;
    map.Set(0, 64, '+');
    map.phase = '+';
    ASSERT_TRUE(storage::WriteImageMapFile(path, map, error)) << error;
    EXPECT_EQ(Text(path), map.ToText());
    // Only disk.map is left in the folder, so replacing the file leaves no temporary or backup
    // file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    const auto read = storage::ReadImageMapFile(path, error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->map.Blocks(), map.Blocks());

    // Writing into a folder that does not exist fails with "cannot create"; reading a missing file
    // or a folder fails too.
    EXPECT_FALSE(storage::WriteImageMapFile(dir + "/missing/disk.map", map, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
    EXPECT_FALSE(storage::ReadImageMapFile(dir + "/none.map", error));
    EXPECT_FALSE(storage::ReadImageMapFile(dir, error));
    std::filesystem::remove_all(dir);
}
