// The search pool: every iteration runs once, loops nest on the same pool
// without waiting on themselves, a loop opened later gets the workers between
// two iterations of a long one, and a failure reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qelt/optiva/search_pool.h"

using qelt::optiva::SearchPool;

TEST(SearchPool, NestedLoopsRunEveryIterationOnce) {
    for (const std::size_t workers : {0u, 1u, 3u, 7u}) {
        SCOPED_TRACE(workers);
        SearchPool pool(workers);
        EXPECT_EQ(pool.Workers(), workers);
        constexpr std::size_t kOuter = 40, kInner = 35;
        std::vector<std::atomic<int>> runs(kOuter * kInner);
        for (auto &r : runs) r = 0;
        pool.ParallelFor(kOuter, [&](std::size_t i) {
            pool.ParallelFor(kInner, [&](std::size_t j) { ++runs[i * kInner + j]; });
        });
        for (std::size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i].load(), 1) << i;
        }
        pool.ParallelFor(0, [&](std::size_t) { FAIL(); });
    }
}

TEST(SearchPool, LaterLoopGetsWorkersBetweenIterationsOfALongOne) {
    // Both workers drain a loop that would keep them for minutes; a loop of
    // two iterations opened meanwhile needs a second thread to finish at all.
    SearchPool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::thread::id> inLong;
    std::atomic<bool> shortDone{false};
    std::thread longCaller([&] {
        pool.ParallelFor(1000000, [&](std::size_t) {
            if (shortDone) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (inLong.insert(std::this_thread::get_id()).second) {
                    changed.notify_all();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slice of work
        });
    });
    // Only a failure waits out the limits.
    constexpr auto kLimit = std::chrono::seconds(30);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return inLong.size() == 3; }));
    }
    int inside = 0;
    bool workerRan = false;
    const auto caller = std::this_thread::get_id();
    pool.ParallelFor(2, [&](std::size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        workerRan = workerRan || std::this_thread::get_id() != caller;
        changed.notify_all();
        changed.wait_for(lock, kLimit, [&] { return inside == 2; });
    });
    shortDone = true;
    longCaller.join();
    EXPECT_EQ(inside, 2);
    EXPECT_TRUE(workerRan);
}

TEST(SearchPool, FirstFailureByIndexIsRethrown) {
    SearchPool pool(3);
    std::atomic<int> ran{0};
    try {
        pool.ParallelFor(50, [&](std::size_t i) {
            ++ran;
            if (i == 17 || i == 31) {
                throw std::runtime_error("failed at " + std::to_string(i));
            }
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "failed at 17");
    }
    EXPECT_EQ(ran.load(), 50);
    // The pool is still usable afterwards.
    std::atomic<int> after{0};
    pool.ParallelFor(10, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 10);
}
