/*
 * Tests for the partition ranking steps: the weight of one candidate, ranks taken from the
 * weights, the stable sort by rank, the greedy choice of non-overlapping suggestions, and the rank
 * texts. Make turns rows into a candidate list in the order given, copying a row's rank when one
 * is set so that the sorting and suggesting tests can skip ranking. Suggestions reads the flags
 * back in list order so a whole case compares in one step.
 */
#include "fullscan/partition_ranking.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A rank of -1 means the row sets no rank. structureScore defaults to 1.
struct CandidateRow {
    std::uint64_t start = 0;
    std::uint64_t sectors = 0;
    std::int64_t structureScore = 1;
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    double rank = -1;  // when set, used as is (no ranking)
};

PartitionCandidates Make(const std::vector<CandidateRow>& rows) {
    PartitionCandidates list;
    for (const CandidateRow& s : rows) {
        auto c = std::make_unique<CSearchedPartitionInfo>();
        c->startSector = s.start;
        c->sectorCount = s.sectors;
        c->structureScore = s.structureScore;
        c->filesMatched = s.files;
        c->foldersMatched = s.folders;
        if (s.rank >= 0) c->rank = s.rank;
        list.push_back(std::move(c));
    }
    return list;
}

std::vector<int> Suggestions(const PartitionCandidates& list) {
    std::vector<int> out;
    for (const auto& c : list) out.push_back(c->suggestion);
    return out;
}

}  // namespace

// The cases fit (files + 15 × folders) × 2 + score: 3 files and score 1 give 7, 2 folders give 60,
// and 5 files and 1 folder with score 96 give 136. All-ones counts are expected to stop at
// INT64_MAX.
TEST(PartitionRanking, WeightCountsFoldersFifteenFoldAndDoublesTheMatches) {
    const struct {
        std::uint64_t files, folders;
        std::int64_t score, weight;
    } cases[] = {
        {0, 0, 1, 1},
        {3, 0, 1, 7},
        {0, 2, 0, 60},
        {5, 1, 46 + 50, (15 + 5) * 2 + 96},
        {~0ULL, ~0ULL, 100, INT64_MAX},  // saturates instead of wrapping
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files " << c.folders << " folders");
        CSearchedPartitionInfo p;
        p.filesMatched = c.files;
        p.foldersMatched = c.folders;
        p.structureScore = c.score;
        EXPECT_EQ(CandidateWeight(p), c.weight);
    }
}

// Rows have no files or folders, so each score is its weight. 100 and 10 rank 1.0 and ln 10 / ln
// 100 = 0.5. Per the case names, a weight of 1 beside 100 gets 1 / ln 100 rather than 0, and when
// the largest weight is 1 or 0 the divisor is 1.
TEST(PartitionRanking, RanksAreLogarithmsOfTheWeightOverTheLargest) {
    const struct {
        const char* name;
        std::vector<std::int64_t> scores;
        std::vector<double> ranks;
    } cases[] = {
        {"weights 100 and 10", {100, 10}, {1.0, 0.5}},
        {"a single weight of 1", {1}, {1.0}},
        {"a single weight of 0", {0}, {0.0}},
        {"weights 1 and 0 (divisor 1)", {1, 0}, {1.0, 0.0}},
        {"weight 1 beside 100", {100, 1}, {1.0, 1.0 / std::log(100.0)}},
        {"the empty list", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CandidateRow> rows;
        for (const auto s : c.scores) rows.push_back({0, 10, s});
        PartitionCandidates list = Make(rows);
        RankCandidates(list);
        ASSERT_EQ(list.size(), c.ranks.size());
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_NEAR(list[i]->rank, c.ranks[i], 1e-12);
    }
}

// Equal ranks keep list order: the two 0.9 candidates stay 2 then 4, and the two 0.5 candidates
// stay 1 then 3.
TEST(PartitionRanking, SortIsStableAndHighestFirst) {
    PartitionCandidates list = Make({{1, 1, 0, 0, 0, 0.5}, {2, 1, 0, 0, 0, 0.9}, {3, 1, 0, 0, 0, 0.5}, {4, 1, 0, 0, 0, 0.9}});
    SortByRank(list);
    std::vector<std::uint64_t> order;
    for (const auto& c : list) order.push_back(c->startSector);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 4, 1, 3}));
}

// In the first case A covers sectors 2048 to 999,999, so B, starting at 500,000, overlaps it and
// is dropped; C, from 1,200,000 to 1,299,999, fits. 1000 + 1001 = 2001 passes a 2000-sector disk,
// and a start of 10 with ~0 sectors wraps around and must not fit.
TEST(PartitionRanking, SuggestionIsTheGreedyNonOverlappingChoice) {
    const struct {
        const char* name;
        std::vector<CandidateRow> rows;
        std::uint64_t disk;
        std::vector<int> suggested;
    } cases[] = {
        {"B overlaps A; C fits after A",
         {{2048, 997'952, 0, 0, 0, 0.9}, {500'000, 1'000'000, 0, 0, 0, 0.8}, {1'200'000, 100'000, 0, 0, 0, 0.1}},
         2'000'000,
         {1, 0, 1}},
        {"a candidate past the disk's end", {{1000, 1001, 0, 0, 0, 0.9}}, 2000, {0}},
        {"one ending exactly at the disk's end", {{1000, 1000, 0, 0, 0, 0.9}}, 2000, {1}},
        {"rank 0 is never suggested", {{0, 10, 0, 0, 0, 0.0}}, 100, {0}},
        {"a tie goes to the earlier one", {{0, 60, 0, 0, 0, 0.5}, {40, 60, 0, 0, 0, 0.5}}, 100, {1, 0}},
        {"the better of two overlapping ones wins whatever the order",
         {{40, 60, 0, 0, 0, 0.4}, {0, 60, 0, 0, 0, 0.5}},
         100,
         {0, 1}},
        {"adjacent ranges both fit", {{0, 50, 0, 0, 0, 0.5}, {50, 50, 0, 0, 0, 0.4}}, 100, {1, 1}},
        {"a range wrapping 64 bits never fits", {{10, ~0ULL, 0, 0, 0, 0.9}}, 100, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PartitionCandidates list = Make(c.rows);
        SuggestCandidates(list, c.disk);
        EXPECT_EQ(Suggestions(list), c.suggested);
    }
}

// The suggested text rounds to whole percents (0.995 gives 100%) while the detail keeps two
// decimals (99.50%).
TEST(PartitionRanking, PresentationTexts) {
    const struct {
        double rank;
        const char* suggested;
        const char* detail;
    } cases[] = {
        {1.0, "100%", "Rank: 100.00%"},
        {0.5, "50%", "Rank: 50.00%"},
        {0.1234, "12%", "Rank: 12.34%"},
        {0.995, "100%", "Rank: 99.50%"},
        {0.0, "0%", "Rank: 0.00%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rank);
        EXPECT_EQ(SuggestedText(c.rank), c.suggested);
        EXPECT_EQ(RankDetailText(c.rank), c.detail);
    }
}
