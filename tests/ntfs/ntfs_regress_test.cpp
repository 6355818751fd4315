// Replays the inputs kept in tests/regress/ntfs through the readers the fuzz target drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/ntfs_record_exercise.h"
#include "testkit/fixtures.h"

// Each .bin file in the directory is read whole and passed to the routine the fuzz target calls.
// SCOPED_TRACE tags any failure with the file name, so a failing input can be found.
TEST(NtfsStructures, RegressionInputsAreHandled) {
    const std::filesystem::path dir = std::filesystem::path(testkit::SourceDir()) / "tests/regress/ntfs";
    std::size_t replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (file.path().extension() != ".bin") continue;
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream in(file.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_TRUE(ntfs_fuzz::ExerciseNtfsRecord(bytes));
        ++replayed;
    }
    // Without this floor, a missing or misnamed set of inputs would let the loop pass with nothing
    // replayed.
    EXPECT_GE(replayed, 3U);
}
