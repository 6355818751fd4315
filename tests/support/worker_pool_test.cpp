/*
 * Tests support::WorkerPool, whose Run calls the job once per lane and returns after every lane
 * has finished. Lane 0 runs on the calling thread. An exception from any lane is rethrown from Run
 * only after the other lanes are done, and the pool stays usable afterwards. Zero lanes counts as
 * one.
 */
#include "support/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPool, EveryLaneRunsOncePerJobAndTheJobIsDoneOnReturn) {
    for (unsigned lanes : {1u, 2u, 4u}) {
        support::WorkerPool pool(lanes);
        ASSERT_EQ(pool.Size(), lanes);
        // Many jobs in a row: each sees every lane once, and all its writes are visible after Run.
        for (int job = 0; job < 200; ++job) {
            // Plain ints suffice because each lane writes only its own slot, and reading them
            // after Run relies on Run's return making those writes visible.
            std::vector<int> calls(lanes, 0);
            std::atomic<std::thread::id> lane0{};
            pool.Run([&](unsigned lane) {
                ++calls[lane];
                if (lane == 0) lane0 = std::this_thread::get_id();
            });
            for (unsigned i = 0; i < lanes; ++i)
                ASSERT_EQ(calls[i], 1) << "lanes " << lanes << " job " << job << " lane " << i;
            ASSERT_EQ(lane0.load(), std::this_thread::get_id()) << "lane 0 is the calling thread";
        }
    }
}

TEST(WorkerPool, ALaneThatThrowsFailsTheJobAfterEveryLaneFinished) {
    support::WorkerPool pool(3);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.Run([&](unsigned lane) {
                     if (lane == 2) throw std::runtime_error("lane 2");
                     // The sleep keeps lanes 0 and 1 running after lane 2 throws, so finished
                     // being 2 shows Run waited for them.
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     ++finished;
                 }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 2);
    // The pool still works after a failed job.
    std::atomic<int> again{0};
    pool.Run([&](unsigned) { ++again; });
    EXPECT_EQ(again.load(), 3);
}

TEST(WorkerPool, NoLanesCountsAsOne) {
    support::WorkerPool pool(0);
    EXPECT_EQ(pool.Size(), 1u);
    int calls = 0;
    // Any lane other than 0 would add 100, so a total of 1 shows only lane 0 ran.
    pool.Run([&](unsigned lane) { calls += lane == 0 ? 1 : 100; });
    EXPECT_EQ(calls, 1);
    EXPECT_GE(support::WorkerPool::DefaultLanes(), 1u);
}

}  // namespace
