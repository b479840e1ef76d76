#include "qelt/optiva/search_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

namespace qelt {
namespace optiva {

namespace {

constexpr std::size_t kMaxSearchThreads = 8;

}  // namespace

// Iterations are claimed by number, so a worker that joins after the last
// one was claimed leaves at once.
struct SearchPool::Loop {
    Loop(std::size_t n, const std::function<void(std::size_t)> &f) : count(n), body(&f) {}

    bool Claimed() const { return next.load() >= count; }
    std::size_t Left() const {
        const std::size_t claimed = next.load();
        return claimed >= count ? 0 : count - claimed;
    }

    // Runs iterations until all are claimed, or, between two, until
    // `leave` says so (an iteration claimed is always run).
    template <typename Leave>
    void Drain(Leave leave) {
        std::size_t finished = 0;
        for (std::size_t i = next++; i < count; i = leave() ? count : next++) {
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error || i < errorIndex) {
                    error = std::current_exception();
                    errorIndex = i;
                }
            }
            ++finished;
        }
        if (finished > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            done += finished;
            if (done == count) {
                allDone.notify_all();
            }
        }
    }

    const std::size_t count;
    const std::function<void(std::size_t)> *body;  // valid while the caller waits
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t done = 0;
    std::exception_ptr error;
    std::size_t errorIndex = 0;
};

SearchPool::SearchPool(std::size_t workers) {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads.emplace_back([this] { Work(); });
    }
}

SearchPool::~SearchPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (auto &thread : threads) {
        thread.join();
    }
}

SearchPool &SearchPool::Shared() {
    static SearchPool pool(std::min<std::size_t>(kMaxSearchThreads, std::max(1u, std::thread::hardware_concurrency())) -
                           1);
    return pool;
}

void SearchPool::Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !open.empty(); });
        if (open.empty()) {
            return;
        }
        // The loop with the fewest iterations left, the oldest of equals: a
        // single search arriving during a save's thousands of shard searches
        // gets the workers at its next iteration, while the save's caller
        // keeps working.
        auto chosen = open.begin();
        for (auto it = open.begin(); it != open.end(); ++it) {
            const std::size_t left = (*it)->Left();
            if (left != 0 && ((*chosen)->Left() == 0 || left < (*chosen)->Left())) {
                chosen = it;
            }
        }
        const std::shared_ptr<Loop> loop = *chosen;
        if (!loop->Claimed()) {
            const uint64_t seen = opened.load(std::memory_order_relaxed);
            lock.unlock();
            loop->Drain([this, seen] { return opened.load(std::memory_order_relaxed) != seen; });
            lock.lock();
        }
        // Claimed loops leave the list; their callers wait for them.
        open.erase(std::remove_if(open.begin(), open.end(), [](const std::shared_ptr<Loop> &l) { return l->Claimed(); }),
                   open.end());
    }
}

void SearchPool::Forget(const std::shared_ptr<Loop> &loop) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = std::find(open.begin(), open.end(), loop);
    if (it != open.end()) {
        open.erase(it);
    }
}

void SearchPool::ParallelFor(std::size_t count, const std::function<void(std::size_t)> &body) {
    if (count == 0) {
        return;
    }
    if (count == 1 || threads.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
        }
        return;
    }
    const auto loop = std::make_shared<Loop>(count, body);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open.push_back(loop);
        opened.fetch_add(1, std::memory_order_relaxed);
    }
    wake.notify_all();
    loop->Drain([] { return false; });
    Forget(loop);
    std::unique_lock<std::mutex> lock(loop->mutex);
    loop->allDone.wait(lock, [&] { return loop->done == count; });
    if (loop->error) {
        std::rethrow_exception(loop->error);
    }
}

}  // namespace optiva
}  // namespace qelt
