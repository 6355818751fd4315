// What a command tells of the sectors the source could not give: the count and the first
// runs, on the summary and as the last line of a --json listing.
#pragma once

#include <cstdio>

namespace cli {

// One line "Unreadable: ..." on out when any sector could not be read; true when one could not.
bool PrintUnreadableSummary(std::FILE* out = stdout);

// {"unreadable_sectors":N,"unreadable_runs":[{"device":..,"first":..,"count":..},...]} as one
// JSON line when any sector could not be read; nothing otherwise.
void WriteUnreadableJson(std::FILE* out);

}  // namespace cli
