// Per-class confidence entry of a detector.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace qelt {
namespace optiva {

struct VxObjectConf {
    float conf;        // threshold when no sensitivity is applied
    float minConf;     // threshold at sensitivity 100; never above conf
    float extraConf;   // carried with the entry, read by no detector
    uint64_t onMonoTime;
    uint64_t offMonoTime;

    // Throws std::invalid_argument when conf < minConf.
    VxObjectConf(float conf, float minConf, std::pair<uint64_t, uint64_t> monoTimes, float extraConf = 0.8f)
        : conf(conf), minConf(minConf), extraConf(extraConf), onMonoTime(monoTimes.first),
          offMonoTime(monoTimes.second) {
        if (conf < minConf) {
            throw std::invalid_argument("VxObjectConf: conf (" + std::to_string(conf) + ") must be >= minConf (" +
                                        std::to_string(minConf) + ")");
        }
    }
};

}  // namespace optiva
}  // namespace qelt
