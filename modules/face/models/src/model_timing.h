// Wall-clock stamps of the run and post-processing times the detectors and
// models log: whole microseconds shown as float milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace qelt {
namespace optiva {

inline int64_t ModelClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline float ModelElapsedMs(int64_t startNs) { return static_cast<float>((ModelClockNs() - startNs) / 1000) / 1000.0f; }

}  // namespace optiva
}  // namespace qelt
