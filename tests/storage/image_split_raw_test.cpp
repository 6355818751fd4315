/*
 * Tests split raw images: the rules that name the next piece and recognise a first piece, and
 * CSplitRawImageDev::Open, which joins pieces from one folder into one sector device. Open checks
 * the whole set before reading: pieces must follow each other without gaps, those in the middle
 * must match the first in size, the last may be shorter but not larger, and no piece may be empty.
 * A piece that is a link leading out of the folder is refused as well, and each refusal names the
 * piece at fault.
 */
#include "storage/image_split_raw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/fixtures.h"

// Suffixes of digits or of lowercase letters count up with carry, and past the last value the next
// name is empty. Only a suffix at the start of its count, such as 000, 001, 00, aa or aaa, marks a
// first piece; one character, mixed case, a suffix on a folder name or no suffix at all is not a
// split suffix.
TEST(ImageSplitRaw, PieceNamesFollowSplitSuffixes) {
    struct Case {
        const char* name;
        const char* next;
        bool first;
    };
    const Case cases[] = {
        {"disk.001", "disk.002", true},
        {"disk.000", "disk.001", true},
        {"disk.009", "disk.010", false},
        {"disk.00", "disk.01", true},
        {"disk.aa", "disk.ab", true},
        {"disk.az", "disk.ba", false},
        {"disk.aaa", "disk.aab", true},
        {"disk.999", "", false},
        {"disk.zz", "", false},
        {"disk.img", "disk.imh", false}, // letters: a later piece by the name alone
        {"disk.1", "", false},           // one character: not a split suffix
        {"disk.A1", "", false},
        {"dir.001/disk", "", false},
        {"disk", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage::NextSplitPieceName(c.name), c.next);
        EXPECT_EQ(storage::IsFirstSplitPieceName(c.name), c.first);
    }
}

// Pieces of 1000, 1000 and 700 bytes make 2700 bytes: five whole sectors of 512 (2560 bytes) and
// 140 left over. Sector 1 (512..1023) crosses the first join at 1000, and sector 3 (1536..2047)
// crosses the second at 2000.
TEST(ImageSplitRaw, SetReadsAcrossPiecesCutInMidSector) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testkit::TempDir()) / "split-midsector";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // split -b 1000: pieces of 1000, 1000 and 700 bytes; reads must cross both joins, each in
    // mid-sector.
    const std::size_t sizes[] = {1000, 1000, 700};
    std::vector<std::uint8_t> whole;
    char suffix = 'a';
    for (const std::size_t size : sizes) {
        std::vector<std::uint8_t> piece(size);
        // Each byte is its overall position times 7, kept to 8 bits, so a piece read at a shifted
        // offset shows up as a mismatch.
        for (std::size_t i = 0; i < size; ++i)
            piece[i] = static_cast<std::uint8_t>((whole.size() + i) * 7);
        // suffix++ names the pieces d.aa, d.ab and d.ac in turn.
        std::ofstream((dir / (std::string("d.a") + suffix++)).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(size));
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    std::string error;
    auto dev = CSplitRawImageDev::Open((dir / "d.aa").string(), error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->GetSectorCount(), 5u); // the 140 bytes at the end are not a sector
    std::vector<std::uint8_t> buffer(5 * 512);
    ASSERT_TRUE(dev->ReadSectors(buffer.data(), 0, 5));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.begin()));
    // A read starting at sector 1 must begin at byte 512 of the joined data, not at the start of a
    // piece.
    ASSERT_TRUE(dev->ReadSectors(buffer.data(), 1, 3));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3 * 512, whole.begin() + 512));
}

// A set whose pieces do not fit together would read with the files after the fault shifted
// (and be saved as if nothing were wrong): refused, naming the piece.
TEST(ImageSplitRaw, BrokenSetsAreRefusedWithThePieceNamed) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::size_t>> pieces; // name, bytes; the first is opened
        const char* reason;                                       // empty: a set that opens
    };
    const Case cases[] = {
        {"equal pieces and a shorter last one", {{"d.001", 1024}, {"d.002", 1024}, {"d.003", 100}}, ""},
        {"two missing middle pieces",
         {{"d.001", 1024}, {"d.002", 1024}, {"d.005", 1024}},
         "piece d.003 is missing (d.005 is present)"},
        {"letters: a missing middle piece",
         {{"x.aa", 1024}, {"x.ab", 1024}, {"x.ad", 1024}},
         "piece x.ac is missing (x.ad is present)"},
        {"a middle piece shorter than the first",
         {{"d.001", 1024}, {"d.002", 512}, {"d.003", 1024}},
         "piece d.002 is 512 bytes where the first piece is 1024 (cut short?)"},
        {"a middle piece longer than the first",
         {{"d.001", 1024}, {"d.002", 1536}, {"d.003", 1024}},
         "piece d.002 is 1536 bytes where the first piece is 1024"},
        {"an empty middle piece", {{"d.001", 1024}, {"d.002", 0}, {"d.003", 1024}}, "piece d.002 is empty"},
        {"an empty last piece", {{"d.001", 1024}, {"d.002", 0}}, "piece d.002 is empty"},
        {"an empty first piece", {{"d.001", 0}, {"d.002", 0}}, "piece d.001 is empty"},
        {"a last piece larger than the first",
         {{"d.001", 1024}, {"d.002", 2048}},
         "piece d.002 (the last) is larger than the first piece"},
    };
    // A fresh folder per case keeps one case's pieces out of the next.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fs::path(testkit::TempDir()) / ("split-broken-" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Only the pieces' sizes matter here, not their contents.
        for (const auto& [name, bytes] : c.pieces) {
            std::ofstream((dir / name).string(), std::ios::binary) << std::string(bytes, 'x');
        }
        std::string error;
        auto dev = CSplitRawImageDev::Open((dir / c.pieces.front().first).string(), error);
        // An empty reason marks the one set expected to open.
        if (std::string(c.reason).empty()) {
            EXPECT_NE(dev, nullptr) << error;
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

// d.002 is a symbolic link to a file in a sibling folder; it completes the set by name and size,
// yet the set is refused.
TEST(ImageSplitRaw, PieceLinkedOutOfTheFolderIsRefused) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testkit::TempDir()) / "split-link";
    const fs::path outside = fs::path(testkit::TempDir()) / "split-link-outside";
    fs::remove_all(dir);
    fs::remove_all(outside);
    fs::create_directories(dir);
    fs::create_directories(outside);
    std::ofstream((dir / "d.001").string(), std::ios::binary) << std::string(1024, 'x');
    std::ofstream((outside / "secret").string(), std::ios::binary) << std::string(1024, 's');
    fs::create_symlink(outside / "secret", dir / "d.002");
    std::string error;
    EXPECT_EQ(CSplitRawImageDev::Open((dir / "d.001").string(), error), nullptr);
    EXPECT_NE(error.find("piece d.002 leads out of the image's folder"), std::string::npos) << error;
}

TEST(ImageSplitRaw, MissingMiddlePieceIsNamedAndSinglePieceIsNotASet) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testkit::TempDir()) / "split-missing";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // d.001 and d.003 form a set with d.002 missing, while e.001 stands alone.
    for (const char* name : {"d.001", "d.003", "e.001"}) {
        std::ofstream((dir / name).string(), std::ios::binary) << std::string(1024, 'x');
    }
    std::string error;
    EXPECT_EQ(CSplitRawImageDev::Open((dir / "d.001").string(), error), nullptr);
    EXPECT_NE(error.find("piece d.002 is missing"), std::string::npos) << error;
    error.clear();
    // A lone first piece is not a set: Open returns null and leaves the error empty, unlike a set
    // with a missing piece.
    EXPECT_EQ(CSplitRawImageDev::Open((dir / "e.001").string(), error), nullptr);
    EXPECT_TRUE(error.empty()) << error;
}
