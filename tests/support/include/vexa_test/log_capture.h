// Replaces the "CONSOLE", "SYSTEM" and "CV" loggers with one capturing sink
// for the life of the object, then puts the replaced ones back.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

#include "qelt/common/logging.h"
#include "vexa_test/logger_swap.h"

namespace vexa_test {

class LogCapture {
public:
    // `pattern` is the spdlog pattern of each captured line.
    explicit LogCapture(const std::string &pattern) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern(pattern);
        for (const char *name : {qelt::kConsoleLogger, qelt::kSystemLogger, qelt::kCvLogger}) {
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::trace);
            swap_.Replace(logger);
        }
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string Text() const { return stream_.str(); }
    bool Has(const std::string &text) const { return stream_.str().find(text) != std::string::npos; }
    // Occurrences of `text`, overlapping ones included.
    std::size_t Count(const std::string &text) const {
        const std::string all = stream_.str();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    std::ostringstream stream_;
    LoggerSwap swap_;  // after the stream its loggers write to
};

}  // namespace vexa_test
