/*
 * Tracks the progress of a tree build and answers cancel requests. CProgressState stores a stage's
 * text, range and position, and each of BeginStage, Advance, SetPosition and EndStage ends by
 * calling Poll. Poll calls the Refresh hook when at least 500 ms of the coarse clock have passed
 * since the last refresh. It then reports kCancelled if either its own flag or an optional
 * external flag is set. TickCountMs times stages on the fine clock, and FormatElapsed turns
 * milliseconds into hours, minutes and seconds.
 */
#include "model/build_callback.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "support/string_table.h"

std::string IDIRBuildCallback::LoadText(std::int32_t id) { return ::LoadText(id); }

std::uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string FormatElapsed(std::uint64_t ms) {
    // Whole seconds are split into hours, minutes and seconds; 3723456 ms gives s = 3723 and
    // "01:02:03". Hours do not wrap, so 100 hours prints three digits.
    const std::uint64_t s = ms / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>((s / 60) % 60),
                  static_cast<unsigned long long>(s % 60));
    return text;
}

std::int32_t CProgressState::BeginStage(const std::string& text, std::uint64_t stageTotal) {
    stage = text;
    total = stageTotal;
    position = 0;
    stageStartMs = TickCountMs();
    // Zero makes the Poll just below refresh at once, since the coarse clock has almost surely
    // passed 500 ms.
    lastRefreshMs = 0;
    return Poll();
}

std::int32_t CProgressState::Advance(std::uint64_t delta) {
    position += delta;
    return Poll();
}

std::int32_t CProgressState::SetPosition(std::uint64_t value) {
    position = value;
    return Poll();
}

std::int32_t CProgressState::EndStage() {
    position = total;
    // The refresh here is unconditional, so the hook always sees position equal to total before
    // Poll decides about the next one.
    Refresh();
    return Poll();
}

namespace {

// Milliseconds of the same clock as TickCountMs, read at a few milliseconds' resolution: far
// cheaper, and Poll runs once per file while trees are built.
std::uint64_t CoarseTickCountMs() {
    timespec now{};
    // If the coarse clock cannot be read, the fine clock is used instead.
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return TickCountMs();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace

std::int32_t CProgressState::Poll() {
    const std::uint64_t now = CoarseTickCountMs();
    // lastRefreshMs is only ever set from this same coarse reading, so the unsigned difference
    // cannot go below zero.
    if (now - lastRefreshMs >= 500) {
        lastRefreshMs = now;
        Refresh();
    }
    // Cancel is checked after the refresh, so the hook still runs on the Poll that reports
    // cancelling.
    if (cancel.load() || (externalCancel != nullptr && externalCancel->load())) return kCancelled;
    return 0;
}

// Both ends of this difference come from TickCountMs, not the coarse clock.
std::uint64_t CProgressState::StageElapsedMs() const { return TickCountMs() - stageStartMs; }
