// Replaces the "CONSOLE", "CV" and "SYSTEM" loggers with one capturing sink
// for the life of the object.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

#include "qelt/common/logging.h"

namespace face_fixtures {

class LogCapture {
public:
    // Any existing loggers of these names are dropped and replaced by new ones sharing one sink,
    // so every level down to trace lands in stream_ as "level|message", for example "info|ready".
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l|%v");
        for (const char *name : {qelt::kConsoleLogger, qelt::kSystemLogger, qelt::kCvLogger}) {
            spdlog::drop(name);
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::trace);
            spdlog::register_logger(logger);
        }
    }
    // Only drops the capturing loggers; the replaced ones are not restored, so these names stay
    // unregistered afterwards.
    ~LogCapture() {
        for (const char *name : {qelt::kConsoleLogger, qelt::kSystemLogger, qelt::kCvLogger}) {
            spdlog::drop(name);
        }
    }
    std::string Text() const { return stream_.str(); }
    // A substring search over everything captured.
    bool Has(const std::string &text) const { return stream_.str().find(text) != std::string::npos; }

private:
    std::ostringstream stream_;
};

}  // namespace face_fixtures
