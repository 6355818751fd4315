// The progress-and-cancel sink every tree build reports through.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr std::int32_t kCancelled = -1;

class IDIRBuildCallback {
public:
    virtual ~IDIRBuildCallback() = default;
    // Starts a stage with its text and range [0, total]; returns Poll().
    virtual std::int32_t BeginStage(const std::string& text, std::uint64_t total) = 0;
    virtual std::int32_t Advance(std::uint64_t delta) = 0;
    virtual std::int32_t SetPosition(std::uint64_t position) = 0;
    // Moves the bar to the end of its range; returns Poll().
    virtual std::int32_t EndStage() = 0;
    // -1 once the user has asked to cancel, else 0.
    virtual std::int32_t Poll() = 0;
    virtual std::int32_t Reserved1() { return 1; }
    virtual std::int32_t Reserved2() { return 0; }
    virtual std::int32_t Reserved3() { return 0; }
    // The text of string-table entry id.
    virtual std::string LoadText(std::int32_t id);
};

// Formats elapsed milliseconds as "%02d:%02d:%02d".
std::string FormatElapsed(std::uint64_t milliseconds);

// A sink that keeps the stage and position, answers cancel when asked to, and calls an
// optional hook at most every 500 ms (the CLI's progress line, a test's recorder).
class CProgressState : public IDIRBuildCallback {
public:
    std::int32_t BeginStage(const std::string& text, std::uint64_t total) override;
    std::int32_t Advance(std::uint64_t delta) override;
    std::int32_t SetPosition(std::uint64_t position) override;
    std::int32_t EndStage() override;
    std::int32_t Poll() override;

    // Asks every later Poll to answer -1 (safe from any thread).
    void RequestCancel() { cancel = true; }
    [[nodiscard]] const std::string& StageText() const { return stage; }
    [[nodiscard]] std::uint64_t Total() const { return total; }
    [[nodiscard]] std::uint64_t Position() const { return position; }
    [[nodiscard]] std::uint64_t StageElapsedMs() const;

    // An external cancel source checked by every Poll (a signal flag); null for none.
    void SetExternalCancel(const std::atomic<bool>* flag) { externalCancel = flag; }

protected:
    // Called from Poll at most every 500 ms and at stage ends.
    virtual void Refresh() {}

private:
    const std::atomic<bool>* externalCancel = nullptr;
    std::string stage;
    std::uint64_t total = 0;
    std::uint64_t position = 0;
    std::uint64_t stageStartMs = 0;
    std::uint64_t lastRefreshMs = 0;
    std::atomic<bool> cancel{false};
};

// Milliseconds of a monotonic clock.
std::uint64_t TickCountMs();
