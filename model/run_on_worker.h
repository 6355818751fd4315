// Runs long work on one worker thread while the calling thread keeps pumping its events.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/log.h"

// Called repeatedly by the waiting thread until the job is done: the Qt application passes a
// function that waits for its next event and handles it, the command line a short sleep. A pump
// that blocks until something happens also gives a wake function, which the worker calls (on
// its own thread) once the result is stored, so that the last wait ends at once.
class EventPump {
public:
    EventPump() = default;
    // Any function without arguments, as a pump with no wake (it must return by itself).
    template <typename F>
        requires(!std::same_as<std::remove_cvref_t<F>, EventPump> && std::invocable<F&>)
    EventPump(F&& pump) : pump(std::forward<F>(pump)) {}  // NOLINT: plain functions are pumps
    EventPump(std::function<void()> pump, std::function<void()> wake) : pump(std::move(pump)), wake(std::move(wake)) {}

    void operator()() const {
        if (pump) pump();
    }
    explicit operator bool() const { return static_cast<bool>(pump); }
    // Ends the waiting thread's current wait; safe from any thread.
    void Wake() const {
        if (wake) wake();
    }

private:
    std::function<void()> pump;
    std::function<void()> wake;
};

// A pump that just waits a little.
inline void SleepPump() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// Runs job on a worker thread and returns its result. The worker stores the result, sets the
// done flag (release) and wakes the pump; the waiting side reads the flag (acquire) after each
// pump, so it sees the stored result. When no thread can be started, or the job throws, the
// result is a value-initialised R, and failure (when given) says why, so that a caller never
// takes an empty result for a finished job.
template <typename Job>
auto RunOnWorker(Job&& job, const EventPump& pump = SleepPump, std::string* failure = nullptr)
    -> decltype(job()) {
    using Result = decltype(job());
    Result result{};
    std::atomic<bool> done{false};
    try {
        std::jthread worker([&] {
            try {
                result = job();
            } catch (const std::exception& e) {
                LogA(3, "worker stopped by an exception: %s", e.what());
                result = Result{};
                if (failure != nullptr) *failure = e.what()[0] != '\0' ? e.what() : "an internal error";
            } catch (...) {
                LogA(3, "worker stopped by an unknown exception");
                result = Result{};
                if (failure != nullptr) *failure = "an internal error";
            }
            done.store(true, std::memory_order_release);
            // The jthread is joined before this function returns, so the pump outlives the call.
            pump.Wake();
        });
        while (!done.load(std::memory_order_acquire)) {
            if (pump) pump();
        }
    } catch (const std::system_error& e) {
        if (failure != nullptr) *failure = std::string("no worker thread could be started: ") + e.what();
        return Result{};
    }
    return result;
}
