// The filter of a listing or a save: name, type, size and date criteria, all of which must
// hold, and the states a file may be in. Ticks the files that pass.
#pragma once

#include <cstdint>
#include <vector>

#include "model/file_node.h"
#include "model/search.h"

class FoundFileFilter {
public:
    // The states a file may be in; none set lets every state pass.
    enum StateBit : std::uint32_t { kWantDeleted = 1, kWantLost = 2, kWantCarved = 4, kWantLive = 8 };

    void AddCriteria(SearchCriteria criteria) { criteria_.push_back(std::move(criteria)); }
    void WantStates(std::uint32_t mask) { stateMask = mask; }
    // Live files can pass, so a scan must keep them.
    [[nodiscard]] bool WantsLive() const { return (stateMask & kWantLive) != 0; }

    [[nodiscard]] bool Matches(const CFileNode* node) const;
    // Ticks every file that passes (nothing else is ticked before), then the folders above them
    // and the volume's totals; returns how many passed.
    std::size_t TickMatches(CFileSystemNode* root) const;

private:
    std::vector<SearchCriteria> criteria_;
    std::uint32_t stateMask = 0;
};
