// Replaces the SDK loggers with ones writing "level|message" lines into a
// string for the life of the object, then puts the replaced ones back.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "qelt/common/logging.h"
#include "vexa_test/logger_swap.h"

namespace detection_test {

class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l|%v");
        for (const char *name : kNames) {
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::trace);
            swap_.Replace(logger);
        }
    }
    std::string Text() const { return stream_.str(); }
    bool Has(const std::string &text) const { return stream_.str().find(text) != std::string::npos; }
    size_t Count(const std::string &text) const {
        const std::string all = stream_.str();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    static constexpr const char *kNames[] = {qelt::kConsoleLogger, qelt::kCvLogger, qelt::kSystemLogger};
    std::ostringstream stream_;
    vexa_test::LoggerSwap swap_;  // after the stream its loggers write to
};

}  // namespace detection_test
