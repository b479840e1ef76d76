// The two locks of the face service: changing requests take turns in the
// order they arrive, and the in-memory state is shared by readers and taken
// whole by a writer only while it changes. Whoever takes both takes the turn
// first, then memory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace qelt {
namespace vexa {

// A mutex handed out in the order lock() was called (a ticket lock), so that
// waiting changes take effect in arrival order. A change may also take its
// place in the line on arrival and wait for its turn later (Place), doing
// meanwhile what no earlier change can alter.
class ArrivalOrderMutex {
public:
    // A place in the line, taken when made. Wait() blocks until every
    // earlier place has had its turn and then holds the turn until the
    // place is dropped; a place dropped without waiting gives its turn up,
    // so that the places behind it do not wait for it.
    class Place {
    public:
        explicit Place(ArrivalOrderMutex &line) : owner(&line), ticket(line.arrive()) {}
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;
        ~Place() {
            if (holding) {
                owner->unlock();
            } else {
                owner->forfeit(ticket);
            }
        }
        void Wait() {
            if (!holding) {
                owner->wait(ticket);
                holding = true;
            }
        }
        bool Holding() const { return holding; }
        // Places taken before this one whose turn has not ended yet (given
        // up ones among them until the turn reaches them).
        std::uint64_t Ahead() const { return owner->before(ticket); }
        std::uint64_t Number() const { return ticket; }
        // Tells the places behind that this one has published what it means
        // to change (the caller's own record of it), until it ends.
        void Publish() { owner->publish(ticket); }
        // Waits until every place ahead of this one has published or ended:
        // true then, false when this place's turn came meanwhile.
        bool WaitUntilAheadPublished() { return owner->waitAheadPublished(ticket); }

    private:
        ArrivalOrderMutex *owner;
        std::uint64_t ticket;
        bool holding = false;
    };

    void lock() { wait(arrive()); }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            published.erase(serving);
            ++serving;
            skipForfeited();
        }
        turn.notify_all();
    }

private:
    std::uint64_t arrive() {
        std::lock_guard<std::mutex> guard(mutex);
        return nextTicket++;
    }
    void wait(std::uint64_t ticket) {
        std::unique_lock<std::mutex> guard(mutex);
        turn.wait(guard, [&] { return serving == ticket; });
    }
    void publish(std::uint64_t ticket) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            published.insert(ticket);
        }
        turn.notify_all();
    }
    bool waitAheadPublished(std::uint64_t ticket) {
        std::unique_lock<std::mutex> guard(mutex);
        turn.wait(guard, [&] {
            for (std::uint64_t t = serving; t < ticket; ++t) {
                if (published.count(t) == 0 && forfeited.count(t) == 0) {
                    return false;
                }
            }
            return true;
        });
        return serving != ticket;
    }
    std::uint64_t before(std::uint64_t ticket) {
        std::lock_guard<std::mutex> guard(mutex);
        return ticket > serving ? ticket - serving : 0;
    }
    void forfeit(std::uint64_t ticket) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            published.erase(ticket);
            if (serving != ticket) {
                forfeited.insert(ticket);
                return;
            }
            ++serving;
            skipForfeited();
        }
        turn.notify_all();
    }
    void skipForfeited() {
        for (auto next = forfeited.find(serving); next != forfeited.end(); next = forfeited.find(serving)) {
            forfeited.erase(next);
            ++serving;
        }
    }

    std::mutex mutex;  // guards the fields below
    std::condition_variable turn;
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> forfeited;  // places given up before their turn
    std::set<std::uint64_t> published;  // places that published, until they end
};

// A shared mutex where a waiting writer stops new readers from entering, so a
// steady stream of searches cannot hold a change back for ever.
class WriterFirstSharedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex);
        ++writersWaiting;
        changed.wait(guard, [&] { return !writing && readers == 0; });
        --writersWaiting;
        writing = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            writing = false;
        }
        changed.notify_all();
    }
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return !writing && writersWaiting == 0; });
        ++readers;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard<std::mutex> guard(mutex);
            last = --readers == 0;
        }
        if (last) changed.notify_all();
    }

private:
    std::mutex mutex;  // guards the three counts below
    std::condition_variable changed;
    unsigned readers = 0;
    unsigned writersWaiting = 0;
    bool writing = false;
};

// A change that holds memory from start to end. The turn is always taken
// first and memory second, each in its own statement, so that no caller can
// take them the other way round (a change holding its turn waits for memory;
// anything holding memory and waiting for a turn would deadlock with it).
// Released in reverse: memory, then the turn.
class TurnThenMemory {
public:
    TurnThenMemory(ArrivalOrderMutex &change, WriterFirstSharedMutex &memoryLock)
        : turn(change, std::defer_lock), memory(memoryLock, std::defer_lock) {
        turn.lock();
        memory.lock();
    }

private:
    std::unique_lock<ArrivalOrderMutex> turn;
    std::unique_lock<WriterFirstSharedMutex> memory;  // declared last: released first
};

}  // namespace vexa
}  // namespace qelt
