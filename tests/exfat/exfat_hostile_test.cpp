// Damaged exFAT volumes: mutations of a hand-built volume, and the inputs kept from fuzzing
// (tests/regress/exfat), through the same exercise as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "exfat/exfat_image_builder.h"
#include "fuzz/exfat_exercise.h"
#include "testkit/fixtures.h"

namespace {

using exfat_test::ExFatImage;

// A small volume of 512-byte clusters with live and deleted files, a live folder chained over
// two clusters and a deleted folder.
std::vector<std::uint8_t> SeedVolume() {
    ExFatImage image(32, 9, 0);
    std::uint32_t slot = 3;
    slot = image.Put(2, slot, ExFatImage::EntrySet({.name = u"Folder", .size = 1024, .firstCluster = 6,
                                                    .deleted = false, .folder = true}));
    image.Put(2, slot, ExFatImage::EntrySet({.name = u"gone.txt", .size = 700, .firstCluster = 20}));
    image.Chain({6, 9});
    image.Chain({20, 22});
    image.Put(6, 0, ExFatImage::EntrySet({.name = u"Old", .size = 512, .firstCluster = 7, .folder = true}));
    image.Put(6, 3, ExFatImage::EntrySet({.name = u"a name of some length.txt", .size = 30, .firstCluster = 25,
                                          .noFatChain = true}));
    image.Put(9, 0, ExFatImage::EntrySet({.name = u"live.txt", .size = 10, .firstCluster = 26, .deleted = false}));
    image.Put(7, 0, ExFatImage::EntrySet({.name = u"inner.bin", .size = 2000, .firstCluster = 27}));
    image.SetFat(7, 0xFFFFFFFF);
    return image.Finish();
}

TEST(ExFatTree, MutatedVolumesKeepTheTreeSound) {
    const std::vector<std::uint8_t> seed = SeedVolume();
    ASSERT_TRUE(exfat_fuzz::ExerciseExFatVolume(seed));
    std::mt19937 random(20240101);
    // Bytes worth changing: the boot fields, the FAT, and the folders' clusters.
    const std::vector<std::pair<std::size_t, std::size_t>> regions = {
        {64, 48}, {24 * 512, 160}, {32 * 512, 512}, {36 * 512, 2048}};
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = seed;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            const auto& [start, length] = regions[random() % regions.size()];
            bytes[start + random() % length] = static_cast<std::uint8_t>(random());
        }
        if (!exfat_fuzz::ExerciseExFatVolume(bytes)) {
            ADD_FAILURE() << "round " << round;
            break;
        }
    }
}

TEST(ExFatTree, RegressionInputsAreHandled) {
    const std::filesystem::path dir = std::filesystem::path(testkit::SourceDir()) / "tests/regress/exfat";
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "the kept inputs are committed";
    int replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(exfat_fuzz::ExerciseExFatVolume(bytes));
        ++replayed;
    }
    EXPECT_GE(replayed, 5);
}

}  // namespace
