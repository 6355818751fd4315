#include "storage/image_split_raw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testkit/fixtures.h"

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

TEST(ImageSplitRaw, SetReadsAcrossPiecesOfUnequalSize) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testkit::TempDir()) / "split-unequal";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 3 sectors, 1 sector and 2.5 sectors: reads must cross both joins, one in mid-sector.
    const std::size_t sizes[] = {3 * 512, 512, 1280};
    std::vector<std::uint8_t> whole;
    char suffix = 'a';
    for (const std::size_t size : sizes) {
        std::vector<std::uint8_t> piece(size);
        for (std::size_t i = 0; i < size; ++i)
            piece[i] = static_cast<std::uint8_t>((whole.size() + i) * 7);
        std::ofstream((dir / (std::string("d.a") + suffix++)).string(), std::ios::binary)
            .write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(size));
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    std::string error;
    auto dev = CSplitRawImageDev::Open((dir / "d.aa").string(), error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->GetSectorCount(), 6u); // the half sector at the end is not a sector
    std::vector<std::uint8_t> buffer(6 * 512);
    ASSERT_TRUE(dev->ReadSectors(buffer.data(), 0, 6));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.begin()));
    ASSERT_TRUE(dev->ReadSectors(buffer.data(), 2, 3));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3 * 512, whole.begin() + 2 * 512));
}

TEST(ImageSplitRaw, MissingMiddlePieceIsNamedAndSinglePieceIsNotASet) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testkit::TempDir()) / "split-missing";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* name : {"d.001", "d.003", "e.001"}) {
        std::ofstream((dir / name).string(), std::ios::binary) << std::string(1024, 'x');
    }
    std::string error;
    EXPECT_EQ(CSplitRawImageDev::Open((dir / "d.001").string(), error), nullptr);
    EXPECT_NE(error.find("piece d.002 is missing"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(CSplitRawImageDev::Open((dir / "e.001").string(), error), nullptr);
    EXPECT_TRUE(error.empty()) << error;
}
