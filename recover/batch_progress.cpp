/*
 * Turns byte counts and elapsed milliseconds into the save's progress display: a bar range that
 * switches to MiB at 1 GiB, a clamped position within that range, remaining-time texts, a
 * percentage and a shortened folder name.
 */
#include "recover/batch_progress.h"

#include "model/build_callback.h"
#include "support/string_table.h"

namespace recover {

namespace {
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// (left x elapsed / done / 1000 + 1) seconds, computed without overflow for any sizes.
std::string EstimateText(std::uint64_t elapsedMs, std::uint64_t done, std::uint64_t total) {
    const std::uint64_t left = total > done ? total - done : 0;
    // Callers ensure done > 0. Example: 10000 ms for 25 of 100 bytes gives 75 x 10000 / 25 / 1000
    // = 30 s, which is passed on as 31 s.
    const long double seconds =
        static_cast<long double>(left) * static_cast<long double>(elapsedMs) / static_cast<long double>(done) / 1000.0L;
    const auto whole = static_cast<std::uint64_t>(seconds) + 1;
    return FormatElapsed(whole * 1000);
}
}  // namespace

ProgressRange BatchProgressRange(std::uint64_t totalBytes) {
    if (totalBytes == 0) return {1, false};
    if (totalBytes < kGiB) return {totalBytes, false};
    // Example: a 3 GiB save gives a maximum of 3072, and the position is then counted in MiB.
    return {totalBytes / kMiB, true};
}

std::uint64_t BatchProgressPosition(const ProgressRange& range, std::uint64_t bytesWritten) {
    const std::uint64_t position = range.inMiB ? bytesWritten / kMiB : bytesWritten;
    // Clamped so that bytes written past the total cannot push the bar beyond its end.
    return position > range.maximum ? range.maximum : position;
}

std::string BatchRemainingText(std::uint64_t elapsedMs, std::uint64_t written, std::uint64_t total) {
    if (elapsedMs <= 4999 || written == 0) return LoadText(kStrCalculating);
    return EstimateText(elapsedMs, written, total);
}

std::string SingleFileRemainingText(std::uint64_t elapsedMs, std::uint64_t done, std::uint64_t size) {
    if (elapsedMs < 500) return LoadText(kStrCalculating);
    if (done == 0) return "00:00:00";
    return EstimateText(elapsedMs, done, size);
}

std::uint32_t SingleFilePercent(std::uint64_t done, std::uint64_t size) {
    if (size == 0) return 100;
    if (done >= size) return 100;
    // Long double avoids the overflow of done x 100. For example, 1 of 3 bytes gives 33.
    return static_cast<std::uint32_t>(static_cast<long double>(done) * 100.0L / static_cast<long double>(size));
}

std::string SummaryFolderText(const std::string& folder) {
    if (folder.size() <= 27) return folder;
    return folder.substr(0, 30) + "...";
}

}  // namespace recover
