// Puts loggers in place of the registered ones of the same names, or takes
// them away, for the life of the object; then brings the replaced ones back.
// A name left missing would make the next library call create that logger on
// its default file.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexa_test {

class LoggerSwap {
public:
    LoggerSwap() = default;
    LoggerSwap(const LoggerSwap &) = delete;
    LoggerSwap &operator=(const LoggerSwap &) = delete;

    void Replace(std::shared_ptr<spdlog::logger> logger) {
        const std::string name = logger->name();
        replaced_.emplace_back(name, spdlog::get(name));
        spdlog::drop(name);
        spdlog::register_logger(std::move(logger));
    }

    // Whatever is registered under `name` at the end is dropped then.
    void Remove(const std::string &name) {
        replaced_.emplace_back(name, spdlog::get(name));
        spdlog::drop(name);
    }

    ~LoggerSwap() {
        for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
            spdlog::drop(it->first);
            if (it->second) {
                spdlog::register_logger(it->second);
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::shared_ptr<spdlog::logger>>> replaced_;
};

}  // namespace vexa_test
