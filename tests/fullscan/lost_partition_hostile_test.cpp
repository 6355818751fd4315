// The lost-partition fuzz target's kept inputs, replayed through the same exercise.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/lost_partition_exercise.h"
#include "testkit/fixtures.h"
#include "testkit/tree_helpers.h"

// The test only needs each input to run through without crashing; nothing is checked about what is
// found. Empty files fail the test because they would exercise nothing, and at least two replays
// are required so that a missing or emptied folder fails instead of passing.
TEST(LostPartitions, RegressionInputsAreHandled) {
    const std::filesystem::path dir = std::filesystem::path(testkit::SourceDir()) / "tests/regress/lost";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".bin") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<std::uint8_t> bytes = testkit::ReadAll(entry.path().string());
        ASSERT_FALSE(bytes.empty());
        fuzz::ExerciseLostPartitions(bytes.data(), bytes.size());
        ++replayed;
    }
    EXPECT_GE(replayed, 2);
}
