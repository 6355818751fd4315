// Replays the inputs kept in tests/regress/raw through the carving scan the fuzz target drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/raw_carving_exercise.h"
#include "testkit/fixtures.h"

TEST(RawSearchController, RegressionInputsAreHandled) {
    const std::filesystem::path dir =
        std::filesystem::path(testkit::SourceDir()) / "tests/regress/raw";
    std::size_t replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        // Only .bin files are replayed; any other file in the directory is skipped.
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        // Reads the whole file as raw bytes, with no newline translation.
        const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(raw_fuzz::ExerciseCarving(bytes));
        ++replayed;
    }
    // Without this, an empty directory would pass with nothing checked.
    EXPECT_GE(replayed, 1U);
}
