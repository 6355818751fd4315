// The arithmetic of a save's progress: the bar's range, its position, the elapsed and
// remaining times, and the folder text of the summary.
#pragma once

#include <cstdint>
#include <string>

namespace recover {

struct ProgressRange {
    std::uint64_t maximum = 1;
    bool inMiB = false;  // the bar counts MiB (totals of 1 GiB or more), else bytes
};

// 0..total bytes below 1 GiB, else 0..total / 2^20; 0..1 for an empty save.
ProgressRange BatchProgressRange(std::uint64_t totalBytes);
// The bar's position for the bytes written.
std::uint64_t BatchProgressPosition(const ProgressRange& range, std::uint64_t bytesWritten);

// The remaining time of a batch: "Calculating..." until more than 4999 ms have passed with
// bytes written, then (total - written) x elapsed / written / 1000 + 1 seconds as "%02d:%02d:%02d".
std::string BatchRemainingText(std::uint64_t elapsedMs, std::uint64_t written, std::uint64_t total);
// The same for a single file: from 500 ms on; "00:00:00" while nothing is done.
std::string SingleFileRemainingText(std::uint64_t elapsedMs, std::uint64_t done, std::uint64_t size);
// done x 100 / size, 100 for an empty file.
std::uint32_t SingleFilePercent(std::uint64_t done, std::uint64_t size);

// The summary's folder text: longer than 27 characters, its first 30 and "...".
std::string SummaryFolderText(const std::string& folder);

}  // namespace recover
