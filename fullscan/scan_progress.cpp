/*
 * Keeps the state a progress view draws from a whole-device scan's callbacks. SetRange resets
 * everything and starts the clock. OnProgress advances the block count and, when the throttle lets
 * it through, recomputes the bar position and the remaining time, then calls Refresh. SetRange
 * must come first, because OnProgress measures from its start time and range.
 */
#include "fullscan/scan_progress.h"

#include <chrono>
#include <cstdio>

#include "model/build_callback.h"

std::string FormatHms(std::uint64_t milliseconds) {
    const std::uint64_t seconds = milliseconds / 1000;
    char text[48];
    // There is no zero padding: 3,725,400 ms is 3725 s, shown as "1:2:5".
    std::snprintf(text, sizeof text, "%d:%d:%d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

std::uint64_t CScanProgressState::Now() const {
    return TickCountMs();
}

void CScanProgressState::SetRange(std::uint64_t lowValue, std::uint64_t highValue) {
    low = lowValue;
    high = highValue < lowValue ? lowValue : highValue;
    scale = 1;
    // Example: a span of 250,000 blocks gives a scale of 1000 and a bar of 250 steps.
    while ((high - low) / scale > 1000)
        scale *= 10;
    barMax = (high - low) / scale;
    barPosition = 0;
    blocksDone = 0;
    startMs = Now();
    clockStarted = false;
    remaining.clear();
}

void CScanProgressState::OnProgress(std::uint64_t position) {
    blocksDone = position + 1;
    const std::uint64_t now = Now();
    // The first call only starts the throttle clock and draws nothing.
    if (!clockStarted) {
        clockStarted = true;
        lastUpdateMs = now;
        return;
    }
    if (now - lastUpdateMs < kProgressThrottleMs) return;
    lastUpdateMs = now;
    barPosition = (position < low ? 0 : position - low) / scale;
    const std::uint64_t total = high - low;
    const std::uint64_t done = blocksDone < low ? 0 : blocksDone - low;
    const std::uint64_t elapsed = now - startMs;
    // Elapsed time counts from SetRange. Example: 60,000 ms with 100 of 400 blocks done gives
    // 180,000 ms, shown as "0:3:0".
    remainingMs = done == 0 || done >= total
                      ? 0
                      : static_cast<std::uint64_t>(static_cast<double>(elapsed) *
                                                   static_cast<double>(total - done) /
                                                   static_cast<double>(done));
    remaining = FormatHms(remainingMs);
    Refresh();
}
