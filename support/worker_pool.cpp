/*
 * Runs one job on every lane: Run publishes the job under the lock with a new generation, wakes
 * the pool threads, runs lane 0 itself, then waits until running falls to zero; each pool thread
 * in Loop waits for a generation it has not seen, runs the job and counts itself out, keeping the
 * first exception.
 */
#include "support/worker_pool.h"

#include <algorithm>
#include <system_error>

namespace support {

WorkerPool::WorkerPool(unsigned lanes) {
    // A lanes value of 0 or 1 starts no thread.
    const unsigned extra = lanes > 1 ? lanes - 1 : 0;
    threads.reserve(extra);
    for (unsigned i = 0; i < extra; ++i) {
        try {
            threads.emplace_back([this, lane = i + 1] { Loop(lane); });
        } catch (const std::system_error&) {
            break;  // fewer lanes; the job still runs on the ones there are
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(lock);
        stopping = true;
    }
    start.notify_all();
    for (std::thread& t : threads)
        t.join();
}

unsigned WorkerPool::DefaultLanes() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 16u);
}

void WorkerPool::Run(const std::function<void(unsigned)>& job) {
    {
        std::lock_guard guard(lock);
        current = &job;
        // Only pool threads are counted; lane 0's call has already returned on this thread before
        // the wait.
        running = static_cast<unsigned>(threads.size());
        failure = nullptr;
        ++generation;
    }
    start.notify_all();
    std::exception_ptr own;
    try {
        job(0);
    } catch (...) {
        own = std::current_exception();
    }
    std::unique_lock guard(lock);
    done.wait(guard, [this] { return running == 0; });
    current = nullptr;
    // Lane 0's own exception wins over one from a pool thread.
    if (!own) own = failure;
    guard.unlock();
    if (own) std::rethrow_exception(own);
}

void WorkerPool::Loop(unsigned lane) {
    // Starting at 0, as generation does, a new thread waits for the first Run.
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned)>* job = nullptr;
        {
            std::unique_lock guard(lock);
            start.wait(guard, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            job = current;
        }
        std::exception_ptr thrown;
        try {
            (*job)(lane);
        } catch (...) {
            thrown = std::current_exception();
        }
        {
            std::lock_guard guard(lock);
            if (thrown && !failure) failure = thrown;
            if (--running == 0) done.notify_one();
        }
    }
}

}  // namespace support
