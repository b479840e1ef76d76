// Readiness and keep-alive messages to the service manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qelt::vexa {

// sd_notify with the environment's notification socket left in place: > 0
// when sent, 0 when no service manager listens, < 0 on error.
int NotifySystemd(const char *state);

// Sends "WATCHDOG=1" at once and then once per interval, on its own thread,
// until destroyed. The daemon never stops it; the stop exists so that a
// failed start-up can unwind.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds interval);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Waits until the watchdog stops, which the daemon never asks for.
    void Join();

private:
    void Loop();

    const std::chrono::milliseconds interval;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

}  // namespace qelt::vexa
