/*
 * Turns a scan's candidate partitions into ranks and a suggested set. CandidateWeight gives each
 * candidate a saturating integer weight, RankCandidates scales its logarithm against the largest
 * weight, SortByRank orders the list, and SuggestCandidates walks it greedily over a list of free
 * sector ranges. RankSortAndSuggest runs them in that order, because SuggestCandidates reads the
 * ranks that RankCandidates sets.
 */
#include "fullscan/partition_ranking.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>


namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// a x b + c for non-negative a, b; saturating.
std::int64_t MulAdd(std::uint64_t a, std::uint64_t b, std::int64_t c) {
    // The division test catches a x b overflowing before it happens, and any overflow here or in
    // adding c yields kMax instead of wrapping.
    if (b != 0 && a > static_cast<std::uint64_t>(kMax) / b) return kMax;
    const auto product = static_cast<std::int64_t>(a * b);
    if (c > 0 && product > kMax - c) return kMax;
    return product + c;
}

// Below 2 the value itself is used, so a weight of 1 ranks above 0 instead of at ln 1 = 0.
double Log(std::int64_t x) { return x < 2 ? static_cast<double>(x) : std::log(static_cast<double>(x)); }

struct FreeRange {
    std::uint64_t first;
    std::uint64_t length;
};

// The free range that wholly holds the candidate, or none.
std::vector<FreeRange>::iterator Holder(std::vector<FreeRange>& free, const CSearchedPartitionInfo& c) {
    const std::uint64_t start = c.startSector;
    // A candidate whose end would pass 2^64 fits in no range.
    if (c.sectorCount > std::numeric_limits<std::uint64_t>::max() - start) return free.end();
    const std::uint64_t end = start + c.sectorCount;
    return std::find_if(free.begin(), free.end(),
                        [&](const FreeRange& r) { return start >= r.first && end <= r.first + r.length; });
}

}  // namespace

// Example: 3 folders, 10 files and a structure score of 5 give 45, then 55, then 115.
std::int64_t CandidateWeight(const CSearchedPartitionInfo& candidate) {
    const std::int64_t folders = MulAdd(candidate.foldersMatched, 15, 0);
    const std::int64_t inner = MulAdd(candidate.filesMatched, 1, folders);
    return MulAdd(static_cast<std::uint64_t>(inner), 2, candidate.structureScore);
}

void RankCandidates(PartitionCandidates& candidates) {
    std::int64_t maxWeight = 0;
    for (const auto& c : candidates)
        maxWeight = std::max(maxWeight, CandidateWeight(*c));
    // Example: weights 115 and 20 give a divisor of ln 115 ≈ 4.745, so their ranks are 1.0 and ln
    // 20 / 4.745 ≈ 0.63.
    const double divisor = maxWeight < 2 ? 1.0 : std::log(static_cast<double>(maxWeight));
    for (auto& c : candidates) {
        const std::int64_t weight = CandidateWeight(*c);
        c->rank = weight <= 0 ? 0.0 : Log(weight) / divisor;
    }
}

void SortByRank(PartitionCandidates& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a->rank > b->rank; });
}

void SuggestCandidates(PartitionCandidates& candidates, std::uint64_t diskSectors) {
    std::vector<CSearchedPartitionInfo*> working;
    for (auto& c : candidates)
        working.push_back(c.get());
    std::vector<FreeRange> free{{0, diskSectors}};
    while (!working.empty()) {
        auto best = working.end();
        for (auto it = working.begin(); it != working.end(); ++it) {
            // The strict > keeps the earliest of equal ranks, since working starts in the
            // candidates' order.
            if ((*it)->rank <= 0.0 || Holder(free, **it) == free.end()) continue;
            if (best == working.end() || (*it)->rank > (*best)->rank) best = it;
        }
        if (best == working.end()) return;
        CSearchedPartitionInfo* chosen = *best;
        chosen->suggestion = 1;
        working.erase(best);
        const auto range = Holder(free, *chosen);
        // The range is copied because the erase below invalidates it. Example: on a disk of 1000
        // sectors, choosing [100, 300) leaves [0, 100) and [300, 1000), inserted where the old
        // range was so the list stays in sector order.
        const FreeRange r = *range;
        const std::uint64_t end = chosen->startSector + chosen->sectorCount;
        std::vector<FreeRange> parts;
        if (chosen->startSector > r.first) parts.push_back({r.first, chosen->startSector - r.first});
        if (end < r.first + r.length) parts.push_back({end, r.first + r.length - end});
        const auto at = free.erase(range);
        free.insert(at, parts.begin(), parts.end());
        // Each pass removes at least the chosen candidate, so the loop ends. Rank-0 candidates
        // stay in the list but are skipped, so the loop ends through the return above.
        std::erase_if(working, [&](const CSearchedPartitionInfo* c) { return Holder(free, *c) == free.end(); });
    }
}

void RankSortAndSuggest(PartitionCandidates& candidates, std::uint64_t diskSectors) {
    RankCandidates(candidates);
    SortByRank(candidates);
    SuggestCandidates(candidates, diskSectors);
}

std::string SuggestedText(double rank) {
    char text[32];
    // A rank of 0.631 gives 63.6, shown as "63%".
    std::snprintf(text, sizeof text, "%d%%", static_cast<int>(rank * 100 + 0.5));
    return text;
}

std::string RankDetailText(double rank) {
    char text[40];
    std::snprintf(text, sizeof text, "Rank: %.2f%%", rank * 100);
    return text;
}
