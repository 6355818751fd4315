/*
 * Checks the progress and text helpers of the recover step. The progress range counts in MiB once
 * the total passes one GiB, and the remaining time is shown as hh:mm:ss or "Calculating...". It
 * also checks percent done for a single file, size texts with singular or plural units, and how a
 * long destination folder is shortened for the summary.
 */
#include "recover/batch_progress.h"

#include <gtest/gtest.h>

#include "recover/destination.h"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(BatchProgress, RangeCountsBytesBelowOneGibibyteAndMebibytesAbove) {
    // 3584 MiB is 3.5 GiB, above the limit, so the range counts MiB. A position of 1024 MiB plus 5
    // bytes drops the stray bytes and reads 1024.
    const recover::ProgressRange big = recover::BatchProgressRange(3584 * kMiB);
    EXPECT_TRUE(big.inMiB);
    EXPECT_EQ(big.maximum, 3584u) << "3.5 GiB ticked";
    EXPECT_EQ(recover::BatchProgressPosition(big, 1024 * kMiB + 5), 1024u);
    // At 500 MiB the range stays in bytes, and positions pass through unchanged.
    const recover::ProgressRange small = recover::BatchProgressRange(500 * kMiB);
    EXPECT_FALSE(small.inMiB);
    EXPECT_EQ(small.maximum, 500 * kMiB);
    EXPECT_EQ(recover::BatchProgressPosition(small, 12345), 12345u);
    // An empty total still gets a maximum of 1, not 0.
    EXPECT_EQ(recover::BatchProgressRange(0).maximum, 1u);
}

TEST(BatchProgress, RemainingTime) {
    // Times are in milliseconds. At 2000 ms, or with nothing written yet, the batch estimate is
    // not shown.
    EXPECT_EQ(recover::BatchRemainingText(2000, 100, 400), "Calculating...");
    EXPECT_EQ(recover::BatchRemainingText(6000, 0, 400), "Calculating...");
    // Six seconds with a quarter written: three times the elapsed time is left, plus one second.
    EXPECT_EQ(recover::BatchRemainingText(6000, 100, 400), "00:00:19");
    EXPECT_EQ(recover::BatchRemainingText(3'600'000, 1, 2), "01:00:01") << "hours are not wrapped";
    // For a single file, 400 ms is too early to estimate. At 600 ms with nothing done it reads
    // 00:00:00, and at 1000 ms half done it reads 1 s left plus one, giving 00:00:02.
    EXPECT_EQ(recover::SingleFileRemainingText(400, 10, 100), "Calculating...");
    EXPECT_EQ(recover::SingleFileRemainingText(600, 0, 100), "00:00:00");
    EXPECT_EQ(recover::SingleFileRemainingText(1000, 50, 100), "00:00:02");
    EXPECT_EQ(recover::SingleFilePercent(25, 100), 25u);
    // A file with no bytes counts as complete.
    EXPECT_EQ(recover::SingleFilePercent(0, 0), 100u);
}

TEST(BatchProgress, SizeTextsAndSummaryFolder) {
    struct Case {
        std::uint64_t bytes;
        const char* batch;
        const char* single;
    };
    // Below 1024 bytes a whole count is shown; larger sizes use two decimals, so 1536 bytes is
    // 1.50 KB. The second form adds a plural "s" to every unit.
    const Case cases[] = {
        {1023, "1023 Byte", "1023 Bytes"},
        {1536, "1.50 KB", "1.50 KBs"},
        {0, "0 Byte", "0 Bytes"},
        {5 * kMiB / 2, "2.50 MB", "2.50 MBs"},
        {std::uint64_t{3} << 30, "3.00 GB", "3.00 GBs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(recover::FormatSize(c.bytes), c.batch);
        EXPECT_EQ(recover::FormatSize(c.bytes, true), c.single);
    }
    EXPECT_EQ(recover::SummaryFolderText("/short/folder"), "/short/folder");
    // The 38-character path is cut to its first 30 characters followed by "...".
    EXPECT_EQ(recover::SummaryFolderText("/a/rather/long/destination/folder/name"),
              "/a/rather/long/destination/fol...");
}

}  // namespace
