// The ranking of the partitions a whole-device scan reconstructs, and the greedy choice of the
// best-ranked ones that do not overlap and fit on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/search_controller.h"

using PartitionCandidates = std::vector<std::unique_ptr<CSearchedPartitionInfo>>;

// At most this many found partitions are built at once.
inline constexpr std::size_t kMaxChosenPartitions = 8;

// (foldersMatched x 15 + filesMatched) x 2 + structureScore, saturating in 64 bits.
[[nodiscard]] std::int64_t CandidateWeight(const CSearchedPartitionInfo& candidate);

// rank = L(weight) / L(largest weight), L(x) = x below 2 and ln x from 2 on (the divisor is 1
// when the largest weight is below 2): the best candidate ranks 1.0, a weight of 0 ranks 0.
void RankCandidates(PartitionCandidates& candidates);

// Stable, highest rank first.
void SortByRank(PartitionCandidates& candidates);

// Marks (suggestion = 1) the greedy choice: repeatedly the highest-ranked candidate (the
// earliest on a tie, rank above 0) that lies wholly in one free range of [0, diskSectors), whose
// range is then cut out of the free space; candidates that no longer fit drop out.
void SuggestCandidates(PartitionCandidates& candidates, std::uint64_t diskSectors);

// The three in order, as the scan does after collecting its results.
void RankSortAndSuggest(PartitionCandidates& candidates, std::uint64_t diskSectors);

// Presentation: "Suggested" is the rank as "%d%%" of rank x 100 + 0.5 (truncated); the detail
// line "Rank: %.2f%%" with rank x 100.
[[nodiscard]] std::string SuggestedText(double rank);
[[nodiscard]] std::string RankDetailText(double rank);
