// The progress logic of the "Full Scan" view, without a toolkit: the bar's range scaled to at
// most 1000 steps, updates at most every 301 ms, the elapsed and remaining times as
// "%d:%d:%d", and the cancel flag with its confirmation texts. The CLI's progress line and
// the desktop dialog both draw from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fullscan/intelligent_search.h"

inline constexpr const char* kFullScanTitle = "Full Scan";
inline constexpr const char* kStopScanQuestion = "Do you want to stop scanning?";
inline constexpr const char* kStopScanCaption = "Scanning in progress";
inline constexpr const char* kCancellingText = "Cancelling...";
inline constexpr std::uint64_t kProgressThrottleMs = 301;

// Hours, minutes and seconds of a number of milliseconds as "%d:%d:%d".
std::string FormatHms(std::uint64_t milliseconds);

class CScanProgressState : public IIntelligentSearchCallback {
public:
    void OnProgress(std::uint64_t position) override;
    void SetRange(std::uint64_t low, std::uint64_t high) override;
    std::int32_t IsCancelled() override { return cancelled.load() ? 1 : 0; }
    void GetStats(SearchStatistics& out) override { out = stats; }
    void SetStats(const SearchStatistics& in) override { stats = in; }

    // The answer to the stop question: Yes sets the flag (the loop stops before its next
    // block), No changes nothing. Safe from any thread.
    void AnswerStopQuestion(bool yes) {
        if (yes) cancelled.store(true);
    }

    [[nodiscard]] std::uint64_t Scale() const { return scale; }
    [[nodiscard]] std::uint64_t BarMax() const { return barMax; }
    [[nodiscard]] std::uint64_t BarPosition() const { return barPosition; }
    [[nodiscard]] std::uint64_t BlocksDone() const { return blocksDone; }
    [[nodiscard]] std::uint64_t Blocks() const { return high - low; }
    [[nodiscard]] const SearchStatistics& Stats() const { return stats; }
    [[nodiscard]] std::string ElapsedText() const { return FormatHms(Now() - startMs); }
    [[nodiscard]] std::uint64_t ElapsedMs() const { return Now() - startMs; }
    // The estimate of the last update performed ("" before the first).
    [[nodiscard]] const std::string& RemainingText() const { return remaining; }
    [[nodiscard]] std::uint64_t RemainingMs() const { return remainingMs; }

protected:
    // Milliseconds of a monotonic clock; tests replace it.
    [[nodiscard]] virtual std::uint64_t Now() const;
    // Called after each update performed (at most every 301 ms): redraw.
    virtual void Refresh() {}

private:
    std::atomic<bool> cancelled{false};
    SearchStatistics stats;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t scale = 1;
    std::uint64_t barMax = 0;
    std::uint64_t barPosition = 0;
    std::uint64_t blocksDone = 0;
    std::uint64_t startMs = 0;
    std::uint64_t lastUpdateMs = 0;
    bool clockStarted = false;
    std::uint64_t remainingMs = 0;
    std::string remaining;
};
