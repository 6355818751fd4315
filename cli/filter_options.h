// The filters of scan and recover: which found files a command lists or saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/found_file_filter.h"

namespace CLI {
class App;
}

namespace cli {

struct FilterArgs {
    std::string name;                    // wildcard text ('report' finds 'Annual Report.doc')
    std::string type;                    // mask list: ".jpg;.jpeg" or "jpg;jpeg"
    std::string minSize, maxSize;        // bytes with optional K, M, G suffix
    std::string modified, created, accessed;  // FROM..TO dates (either side may be empty)
    std::vector<std::string> states;     // deleted, lost, carved, live
    bool matchCase = false;
    bool noEncrypted = false;
    // The conditions a file may be in: intact, damaged, overwritten, unchecked. Asking for
    // them (or for verdicts) reads every listed file to judge it.
    std::vector<std::string> conditions;
    bool verdicts = false;  // judge every listed file, without leaving any out

    // A name, type, size, date or state criterion is given (the conditions are apart: they
    // are judged once the tree is built).
    [[nodiscard]] bool Any() const;
    // The files are to be judged.
    [[nodiscard]] bool Judging() const { return verdicts || !conditions.empty(); }
    // The state filter asks for live files too (the scan must then keep them).
    [[nodiscard]] bool WantsLive() const;
};

void AddFilterOptions(CLI::App& cmd, FilterArgs& args);

// "10", "4K", "1.5M", "2G" -> bytes (binary units). None for text that is no size.
std::optional<std::uint64_t> ParseSize(const std::string& text);
// "2024-01-31" or "2024-01-31T12:00:00" (UTC) -> file time; endOfDay moves a bare date to its
// last tick. None for text that is no date.
std::optional<std::uint64_t> ParseDate(const std::string& text, bool endOfDay);

// The conditions --condition names as a mask of bits 1 << FindCondition; 0 (every condition)
// when none is named.
std::uint32_t ConditionMask(const std::vector<std::string>& conditions);

// Compiles the arguments into filter; false with a message naming the option when one is
// malformed.
bool BuildFilter(const FilterArgs& args, FoundFileFilter& filter, std::string& error);

}  // namespace cli
