// Helpers of the engine tests: a capture of the engine loggers and a minimal
// engine that records what the base hands to it.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "qelt/common/logging.h"

namespace engine_test {

// For the life of the object "CONSOLE", "SYSTEM" and "CV" write
// "<logger>|<level>|<message>" lines into one stream.
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%n|%l|%v");
        for (const char *name : {qelt::kConsoleLogger, qelt::kSystemLogger, qelt::kCvLogger}) {
            spdlog::drop(name);
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::trace);
            spdlog::register_logger(logger);
        }
    }
    ~LogCapture() {
        for (const char *name : {qelt::kConsoleLogger, qelt::kSystemLogger, qelt::kCvLogger}) {
            spdlog::drop(name);
        }
    }
    std::string Text() const { return stream_.str(); }
    bool Has(const std::string &line) const { return stream_.str().find(line) != std::string::npos; }
    size_t Count(const std::string &line) const {
        const std::string text = stream_.str();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
};

// Implements the engine operations with recorders; the base does the rest.
class RecordingEngine : public qelt::optiva::Engine {
public:
    bool Initialize(const std::string &) override { return true; }
    bool SetInferShape(const qelt::optiva::TensorDesc &) override {
        ++reshapes;
        return reshapeResult;
    }
    bool Release() override { return true; }
    bool CopyFrameToInputBuffer(const std::string &name, const float *mean, const float *scale) override {
        copies.push_back(name);
        lastMean = mean;
        lastScale = scale;
        return copyResult;
    }
    bool CopyFrameToInputBuffer(const std::string &name, uint32_t) override {
        copies.push_back(name);
        return copyResult;
    }
    bool CopyBufferToInputBuffer(const std::string &, const void *, size_t) override {
        Refuse("CopyBufferToInputBuffer");
    }
    bool Run() override { return true; }
    const float *GetOutputBuffer(const std::string &) override { return nullptr; }
    const float *GetOutputChannelBuffer(const std::string &, int32_t) override { return nullptr; }
    size_t GetOutputChannelLength(const std::string &, int32_t) override { return 0; }

    // One input named `name` of c x h x w, frames allocated with `pad`.
    void SetUpInput(const std::string &name, uint32_t c, uint32_t h, uint32_t w, uint8_t pad) {
        SetModelInputDesc({qelt::optiva::TensorDesc(name, {c, h, w})});
        SetIONames({name}, {"out"});
        AllocateInferFrame(pad);
    }

    std::vector<std::string> copies;
    const float *lastMean = nullptr;
    const float *lastScale = nullptr;
    bool copyResult = true;
    bool reshapeResult = true;
    int reshapes = 0;
};

}  // namespace engine_test
