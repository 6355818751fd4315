// A fixed set of threads that all work on one job at a time: the calling thread is lane 0,
// the pool's threads are lanes 1..Size()-1. Run returns when every lane's call has returned,
// so what a job leaves behind is complete and visible to the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

class WorkerPool {
public:
    // lanes >= 1 (0 counts as 1); lanes - 1 threads are started. A thread that cannot be
    // started leaves the pool smaller: Size() tells how many lanes there are.
    explicit WorkerPool(unsigned lanes);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    [[nodiscard]] unsigned Size() const { return static_cast<unsigned>(threads.size()) + 1; }

    // Calls job(lane) once on every lane and waits for all of them. The first exception a
    // lane throws is thrown here once every lane has finished.
    void Run(const std::function<void(unsigned lane)>& job);

    // The lanes a scan uses when the user chose none: the processor's threads, at most 16.
    [[nodiscard]] static unsigned DefaultLanes();

private:
    void Loop(unsigned lane);

    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable start;
    std::condition_variable done;
    const std::function<void(unsigned)>* current = nullptr;  // the job of this generation
    std::uint64_t generation = 0;
    unsigned running = 0;  // pool threads still in this generation's job
    bool stopping = false;
    std::exception_ptr failure;
};

}  // namespace support
