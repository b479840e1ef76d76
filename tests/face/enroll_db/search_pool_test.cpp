// The search pool: every iteration runs once, loops nest on the same pool
// without waiting on themselves, and a failure reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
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
