/*
 * Runs an asio io_context on one thread as an event loop. run() keeps it alive with a work guard
 * and re-enters it after a handler throws; post() and runInLoop() hand work to it. Timers are
 * steady_timers kept in a map that only the loop thread touches, so setTimeout, setInterval and
 * killTimer all reach it through runInLoop. EventLoopThread owns a thread that calls run(), and
 * its start() waits until that loop has executed a first posted task before returning.
 */
#include "qelt/net/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "qelt/common/logging.h"

namespace qelt::net {

namespace asio = boost::asio;

struct EventLoop::Impl {
    // A concurrency hint of 1: all handlers run on the single thread that calls run().
    asio::io_context context{1};
    std::atomic<bool> running{false};
    // Set by run() and cleared when it returns; before run() or after it, no thread counts as the
    // loop thread, so runInLoop queues.
    std::atomic<std::thread::id> loopThread{};
    std::atomic<TimerId> nextTimerId{0};
    // Touched only on the loop thread.
    std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers;

    TimerId add(EventLoop &loop, std::chrono::milliseconds period, std::function<void()> fn, bool repeat) {
        // The id is taken on the caller's thread so it can be returned at once; a killTimer for it
        // from the same thread is posted behind this setup and so finds the entry.
        const TimerId id = ++nextTimerId;
        auto shared = std::make_shared<std::function<void()>>(std::move(fn));
        loop.runInLoop([this, id, period, shared, repeat] {
            auto timer = std::make_shared<asio::steady_timer>(context, period);
            timers[id] = timer;
            arm(id, timer, period, shared, repeat);
        });
        return id;
    }

    void arm(TimerId id, const std::shared_ptr<asio::steady_timer> &timer, std::chrono::milliseconds period,
             const std::shared_ptr<std::function<void()>> &fn, bool repeat) {
        timer->async_wait([this, id, timer, period, fn, repeat](const boost::system::error_code &ec) {
            if (ec) {
                return;
            }
            // Only a timer still registered under its id fires: one killed after its wait had
            // already completed is gone from the map and is skipped here.
            auto it = timers.find(id);
            if (it == timers.end() || it->second != timer) {
                return;
            }
            // A repeating timer is re-armed before the callback, so the callback may kill it; a
            // one-shot entry is erased first, so a killTimer inside it finds nothing.
            if (repeat) {
                timer->expires_after(period);
                arm(id, timer, period, fn, repeat);
            } else {
                timers.erase(it);
            }
            (*fn)();
        });
    }
};

EventLoop::EventLoop() : impl(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
    impl->context.stop();
    impl->timers.clear();
}

void EventLoop::run() {
    // The guard keeps run() from returning while the queue is empty; only stop() ends it.
    auto work = asio::make_work_guard(impl->context);
    // A context stopped earlier must be restarted, or run() would return at once.
    if (impl->context.stopped()) {
        impl->context.restart();
    }
    impl->loopThread = std::this_thread::get_id();
    impl->running = true;
    for (;;) {
        try {
            // An exception thrown by a handler leaves run(); it is logged and the loop re-enters
            // run() to go on with the remaining work.
            impl->context.run();
            break;
        } catch (const std::exception &e) {
            VX_LOG_ERROR("event loop task failed: {}", e.what());
        } catch (...) {
            VX_LOG_ERROR("event loop task failed with an unknown exception");
        }
    }
    impl->running = false;
    impl->loopThread = std::thread::id{};
}

void EventLoop::stop() {
    if (impl->running && !isInLoopThread()) {
        // Behind the work already queued, so that a close handed over just
        // before still runs.
        asio::post(impl->context, [this] { impl->context.stop(); });
    } else {
        impl->context.stop();
    }
}

bool EventLoop::isRunning() const { return impl->running; }

bool EventLoop::isInLoopThread() const { return impl->loopThread.load() == std::this_thread::get_id(); }

void EventLoop::post(std::function<void()> fn) { asio::post(impl->context, std::move(fn)); }

void EventLoop::runInLoop(std::function<void()> fn) {
    // On the loop thread the function runs inside this call, before runInLoop returns; elsewhere
    // it is queued.
    if (isInLoopThread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

TimerId EventLoop::setTimeout(std::chrono::milliseconds delay, std::function<void()> fn) {
    return impl->add(*this, delay, std::move(fn), false);
}

TimerId EventLoop::setInterval(std::chrono::milliseconds period, std::function<void()> fn) {
    return impl->add(*this, period, std::move(fn), true);
}

void EventLoop::killTimer(TimerId id) {
    runInLoop([this, id] {
        auto it = impl->timers.find(id);
        if (it != impl->timers.end()) {
            it->second->cancel();
            impl->timers.erase(it);
        }
    });
}

asio::io_context &EventLoop::context() { return impl->context; }

EventLoopThread::EventLoopThread(std::shared_ptr<EventLoop> loop)
    : eventLoop(loop ? std::move(loop) : std::make_shared<EventLoop>()) {}

EventLoopThread::~EventLoopThread() {
    stop();
    join();
    // join() skips the loop's own thread, so a destructor running on it leaves a joinable thread
    // that must be detached rather than destroyed.
    if (thread.joinable()) {
        thread.detach();  // destroyed from its own loop: the thread ends by itself
    }
}

void EventLoopThread::start() {
    if (thread.joinable()) {
        if (eventLoop->isRunning()) {
            return;
        }
        // A loop that was stopped: collect its thread before starting anew.
        join();
    }
    struct StartGate {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
    };
    auto gate = std::make_shared<StartGate>();
    // Queued before the thread exists; it runs only once run() processes handlers, by which point
    // running is true, so isRunning() holds when start() returns.
    eventLoop->post([gate] {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->started = true;
        gate->cv.notify_all();
    });
    auto loop = eventLoop;
    thread = std::thread([loop] { loop->run(); });
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->started; });
}

void EventLoopThread::stop() { eventLoop->stop(); }

void EventLoopThread::join() {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

bool EventLoopThread::isRunning() const { return eventLoop->isRunning(); }

}  // namespace qelt::net
