// Frees what a change replaced on a thread of its own: the old shards of a
// save take milliseconds to give back, which neither the save's reply nor the
// next change in line should wait for.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qelt {
namespace vexa {

class ReleaseLater {
public:
    ReleaseLater();
    // Frees whatever is still queued before returning.
    ~ReleaseLater();
    ReleaseLater(const ReleaseLater &) = delete;
    ReleaseLater &operator=(const ReleaseLater &) = delete;

    // `garbage` is destroyed on the releasing thread, in the order given. Its
    // destructor must touch nothing that another thread may use.
    template <typename T>
    void Add(std::unique_ptr<T> garbage) {
        if (garbage) {
            Queue(std::shared_ptr<void>(std::move(garbage)));
        }
    }

private:
    void Queue(std::shared_ptr<void> garbage);
    void Run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<void>> queued;
    bool stopping = false;
    std::thread worker;  // last: started once the rest is built
};

}  // namespace vexa
}  // namespace qelt
