// What a change replaced is freed on the releasing thread, in the order
// given, and nothing queued outlives the releaser.
#include "release_later.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Log {
    std::mutex mutex;
    std::vector<int> freed;
    std::vector<std::thread::id> threads;
};

struct Garbage {
    Log &log;
    int number;
    ~Garbage() {
        std::lock_guard<std::mutex> guard(log.mutex);
        log.freed.push_back(number);
        log.threads.push_back(std::this_thread::get_id());
    }
};

}  // namespace

TEST(ReleaseLater, FreesInOrderOffTheCallerAndAllBeforeItEnds) {
    Log log;
    {
        qelt::vexa::ReleaseLater releaser;
        for (int i = 0; i < 50; ++i) {
            releaser.Add(std::unique_ptr<Garbage>(new Garbage{log, i}));
        }
        releaser.Add(std::unique_ptr<Garbage>());  // nothing to free
    }
    ASSERT_EQ(log.freed.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(log.freed[i], i);
        EXPECT_NE(log.threads[i], std::this_thread::get_id());
    }
}
