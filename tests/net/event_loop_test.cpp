/*
 * Tests EventLoopThread: start runs a loop on its own thread, and post queues tasks that run there
 * in posting order. setTimeout and setInterval return ids that killTimer cancels. stop and join
 * let work already queued finish, and a stopped loop can be started again. A task that throws does
 * not end the loop. WaitFor polls a condition until it holds or gives up.
 */
#include "qelt/net/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "net_test_util.h"

using namespace std::chrono_literals;
using net_test::WaitFor;
using qelt::net::EventLoopThread;

TEST(EventLoopThread, StartRunsPostedWorkInOrderOnTheLoopThread) {
    EventLoopThread thread;
    EXPECT_FALSE(thread.isRunning());
    thread.start();
    EXPECT_TRUE(thread.isRunning());
    // A second start while running must neither fail nor start another thread.
    thread.start();  // already running: nothing happens

    std::mutex mutex;
    std::vector<int> order;
    std::atomic<bool> allOnLoop{true};
    for (int i = 0; i < 100; ++i) {
        thread.loop()->post([&, i] {
            // Each task records whether it really ran on the loop thread.
            allOnLoop = allOnLoop && thread.loop()->isInLoopThread();
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 100;
    }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnLoop);
    // The test thread itself must not count as the loop thread.
    EXPECT_FALSE(thread.loop()->isInLoopThread());

    // Work handed over just before stop() still runs.
    std::atomic<bool> last{false};
    // The sleep makes the task still be running when stop is called, so it finishing shows stop
    // does not cut queued work short.
    thread.loop()->post([&] {
        std::this_thread::sleep_for(5ms);
        last = true;
    });
    thread.stop();
    thread.join();
    EXPECT_TRUE(last);
    EXPECT_FALSE(thread.isRunning());

    // A stopped loop can be started again and keeps work queued meanwhile.
    std::atomic<bool> ran{false};
    // Posted while stopped, the task waits in the queue until start.
    thread.loop()->post([&] { ran = true; });
    thread.start();
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

TEST(EventLoopThread, TimersFireAndCanBeKilled) {
    EventLoopThread thread;
    thread.start();
    auto loop = thread.loop();

    std::atomic<int> once{0};
    std::atomic<int> ticks{0};
    std::atomic<int> killed{0};
    loop->setTimeout(10ms, [&] { ++once; });
    const auto interval = loop->setInterval(5ms, [&] { ++ticks; });
    const auto doomed = loop->setTimeout(50ms, [&] { ++killed; });
    loop->killTimer(doomed);
    loop->killTimer(987654);  // unknown ids are ignored

    // Needs at least 3 interval ticks and the one-shot timer fired once before the interval is
    // killed.
    ASSERT_TRUE(WaitFor([&] { return ticks.load() >= 3 && once.load() == 1; }));
    loop->killTimer(interval);
    std::atomic<bool> flushed{false};
    // A task posted after killTimer runs only once earlier queued work is done, so afterKill is
    // read after any tick already due.
    loop->post([&] { flushed = true; });
    ASSERT_TRUE(WaitFor([&] { return flushed.load(); }));
    const int afterKill = ticks;
    // 80 ms is 16 intervals of 5 ms and past the killed 50 ms timeout, so any leftover timer would
    // show here.
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(ticks.load(), afterKill);
    EXPECT_EQ(once.load(), 1);
    EXPECT_EQ(killed.load(), 0);
}

TEST(EventLoopThread, ThrowingTaskDoesNotEndTheLoop) {
    EventLoopThread thread;
    thread.start();
    std::atomic<bool> after{false};
    // The loop must catch the exception and go on to the next task.
    thread.loop()->post([] { throw std::runtime_error("boom"); });
    thread.loop()->post([&] { after = true; });
    EXPECT_TRUE(WaitFor([&] { return after.load(); }));
    EXPECT_TRUE(thread.isRunning());
}
