/*
 * Turns SIGINT and SIGTERM into one shared atomic flag, which TerminalProgress uses as its cancel
 * source. It redraws a single status line on standard error only when that is a terminal. Finish
 * erases the line, and the destructor calls Finish.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace cli {

std::atomic<bool>& InterruptFlag() {
    // Function-local static: the signal handler only stores into this flag.
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {
extern "C" void OnInterrupt(int) { InterruptFlag().store(true); }
}  // namespace

void InstallInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

TerminalProgress::TerminalProgress() : enabled(::isatty(STDERR_FILENO) == 1) {
    SetExternalCancel(&InterruptFlag());
}

TerminalProgress::~TerminalProgress() { Finish(); }

void TerminalProgress::Refresh() {
    if (!enabled || StageText().empty()) return;
    const std::uint64_t total = Total();
    // Position is clamped to total, and a zero total gives 0%; e.g. 50 of 200 shows 25%.
    const std::uint64_t pos = Position() > total ? total : Position();
    const unsigned percent = total == 0 ? 0u : static_cast<unsigned>(pos * 100 / total);
    std::fprintf(stderr, "\r\033[K%s  %3u%%  %s", StageText().c_str(), percent,
                 FormatElapsed(StageElapsedMs()).c_str());
    std::fflush(stderr);
    drawn = true;
}

void TerminalProgress::Finish() {
    // Erasing only after a draw leaves non-terminal stderr untouched, and clearing drawn makes the
    // destructor's second Finish do nothing.
    if (drawn) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn = false;
    }
}

}  // namespace cli
