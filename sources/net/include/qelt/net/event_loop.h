// Event loops: one Boost.Asio io_context driven by one thread. Everything
// posted to a loop, its timers and the callbacks of the clients built on it
// run on that thread, one at a time, in the order they became ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace boost {
namespace asio {
class io_context;
}  // namespace asio
}  // namespace boost

namespace qelt::net {

using TimerId = std::uint64_t;

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Runs the loop on the calling thread until stop(). A stopped loop may be
    // run again; work queued meanwhile is kept.
    void run();
    // Asks the loop to return from run(); callable from any thread, does not
    // wait. From another thread the stop queues behind the work posted
    // before it, which still runs.
    void stop();
    // True from the first turn of run() until it returns.
    bool isRunning() const;
    bool isInLoopThread() const;

    // Queues fn to run on the loop thread. Callable from any thread.
    void post(std::function<void()> fn);
    // Runs fn at once when called on the loop thread, else posts it.
    void runInLoop(std::function<void()> fn);

    // Timers run fn on the loop thread; callable from any thread. An exception
    // leaving fn is logged and the loop goes on.
    TimerId setTimeout(std::chrono::milliseconds delay, std::function<void()> fn);
    TimerId setInterval(std::chrono::milliseconds period, std::function<void()> fn);
    // Cancels a timer; unknown or finished ids are ignored.
    void killTimer(TimerId id);

    // The underlying io_context, for code of this layer.
    boost::asio::io_context &context();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// A thread that runs one EventLoop.
class EventLoopThread {
public:
    explicit EventLoopThread(std::shared_ptr<EventLoop> loop = nullptr);
    // Stops the loop and joins the thread.
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread &) = delete;
    EventLoopThread &operator=(const EventLoopThread &) = delete;

    const std::shared_ptr<EventLoop> &loop() const { return eventLoop; }

    // Starts the thread and returns once its loop runs; nothing happens when
    // it already runs. Throws std::system_error when no thread can be created.
    void start();
    // Asks the loop to stop without waiting for it.
    void stop();
    // Waits for the thread to end; no effect on the loop thread itself or
    // when no thread was started.
    void join();
    bool isRunning() const;

private:
    std::shared_ptr<EventLoop> eventLoop;
    std::thread thread;
};

}  // namespace qelt::net
