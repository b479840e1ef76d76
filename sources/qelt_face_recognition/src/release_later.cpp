/*
 * Destroys queued objects in order on one worker thread: Queue appends under the mutex and wakes
 * the worker, and the destructor sets stopping and joins once the queue has drained.
 */
#include "release_later.h"

#include <utility>

namespace qelt {
namespace vexa {

ReleaseLater::ReleaseLater() : worker([this] { Run(); }) {}

ReleaseLater::~ReleaseLater() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    wake.notify_one();
    worker.join();
}

void ReleaseLater::Queue(std::shared_ptr<void> garbage) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        queued.push_back(std::move(garbage));
    }
    wake.notify_one();
}

void ReleaseLater::Run() {
    std::unique_lock<std::mutex> guard(mutex);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !queued.empty(); });
        if (queued.empty()) {
            return;  // stopping, nothing left
        }
        std::shared_ptr<void> next = std::move(queued.front());
        queued.pop_front();
        // Freed with the mutex released, so Queue callers never wait behind a slow destructor.
        guard.unlock();
        next.reset();
        guard.lock();
    }
}

}  // namespace vexa
}  // namespace qelt
