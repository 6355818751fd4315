// Runs long work on one worker thread while the calling thread keeps pumping its events.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/log.h"

// Called repeatedly by the waiting thread: the Qt application passes a function that
// processes pending events, the command line a short sleep.
using EventPump = std::function<void()>;

// A pump that just waits a little.
inline void SleepPump() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// Runs job on a worker thread and returns its result. The worker stores the result and then
// sets the done flag (release); the waiting side reads it (acquire) after each pump, so it
// sees the stored result. When no thread can be started, or the job throws, the result is a
// value-initialised R, and failure (when given) says why, so that a caller never takes an
// empty result for a finished job.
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
