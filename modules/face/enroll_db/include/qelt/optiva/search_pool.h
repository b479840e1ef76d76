// A small fixed pool for the searches of one request. The calling thread
// works through its own loop too and waits only for iterations already
// running, so a loop body may start a loop of its own on the same pool: the
// threads that work never outnumber the pool plus its outside callers, and
// no thread waits for work that nobody has taken. Idle workers join the loop
// with the fewest iterations left to hand out (the oldest of equals), so a
// short search is not queued behind a long batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qelt {
namespace optiva {

class SearchPool {
public:
    // One caller plus `workers` threads; 0 runs every loop on the caller.
    explicit SearchPool(std::size_t workers);
    ~SearchPool();
    SearchPool(const SearchPool &) = delete;
    SearchPool &operator=(const SearchPool &) = delete;

    // The process's pool: as many threads as cores, caller included, at most 8.
    static SearchPool &Shared();

    // Runs body(0) ... body(count - 1), each once, on the caller and the
    // workers that are free; returns when all have run. The first exception by index is
    // rethrown after the others have finished.
    void ParallelFor(std::size_t count, const std::function<void(std::size_t)> &body);

    std::size_t Workers() const { return threads.size(); }

private:
    struct Loop;

    void Work();
    void Forget(const std::shared_ptr<Loop> &loop);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Loop>> open;  // loops that may have iterations left, oldest first
    std::atomic<uint64_t> opened{0};         // loops ever opened: a worker re-chooses when it moves
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace optiva
}  // namespace qelt
