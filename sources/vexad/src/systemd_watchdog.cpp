/*
 * Wraps sd_notify and runs the keep-alive thread. The constructor starts Loop, which notifies and
 * then waits one interval or until the stop flag is set. The destructor sets the flag under the
 * mutex, wakes the thread and joins it.
 */
#include "qelt/vexad/systemd_watchdog.h"

#include <systemd/sd-daemon.h>

namespace qelt::vexa {

int NotifySystemd(const char *state) { return sd_notify(0, state); }

// The thread is declared last, so interval, the mutex and the flag exist before Loop starts.
Watchdog::Watchdog(std::chrono::milliseconds interval) : interval(interval), thread([this] { Loop(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    Join();
}

void Watchdog::Join() {
    // Joining from the watchdog thread itself would throw, so that case is skipped.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

void Watchdog::Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        NotifySystemd("WATCHDOG=1");
        wake.wait_for(lock, interval, [this] { return stopping; });
    }
}

}  // namespace qelt::vexa
