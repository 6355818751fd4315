/*
 * Reports the unreadable sectors recorded by the storage layer, either as one text line or as one
 * JSON line. Both functions take a fresh snapshot of the sectors seen so far and write nothing
 * when it is empty.
 */
#include "cli/unreadable_report.h"

#include <nlohmann/json.hpp>

#include <string>

#include "storage/read_guard.h"

namespace cli {

bool PrintUnreadableSummary(std::FILE* out) {
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    if (seen.Empty()) return false;
    std::fprintf(out, "Unreadable: %s\n", seen.Describe().c_str());
    return true;
}

void WriteUnreadableJson(std::FILE* out) {
    const storage::UnreadableSummary seen = storage::UnreadableSectorsSeen();
    // A null stream is allowed here and gives no output, unlike the text form.
    if (seen.Empty() || out == nullptr) return;
    nlohmann::json runs = nlohmann::json::array();
    for (const auto& [device, run] : seen.firstRuns) {
        runs.push_back({{"device", device}, {"first", run.first}, {"count", run.count}});
    }
    const nlohmann::json line = {{"unreadable_sectors", seen.sectors}, {"unreadable_runs", runs}};
    // The replace error handler turns invalid UTF-8 in a device name into U+FFFD instead of
    // throwing, so the last line of a listing is always written.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace cli
