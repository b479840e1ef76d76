// Helpers of the engine tests: a capture of the engine loggers, a minimal
// engine that records what the base hands to it, and the pieces the engine
// kinds' own tests share.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_backend.h"
#include "qelt/common/logging.h"
#include "vexa_test/log_capture.h"

namespace engine_test {

// "<logger>|<level>|<message>" lines of "CONSOLE", "SYSTEM" and "CV".
class LogCapture : public vexa_test::LogCapture {
public:
    LogCapture() : vexa_test::LogCapture("%n|%l|%v") {}
};

// EngineBackend with its engine in reach of the test.
class ExposedBackend : public qelt::optiva::EngineBackend {
public:
    using EngineBackend::engine;
};

// w x h rgb image with pixel (x, y) = (x + 10 * y, 100 + x, 200 - y).
inline cv::Mat Gradient(int w, int h) {
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            m.at<cv::Vec3b>(y, x) = cv::Vec3b(x + 10 * y, 100 + x, 200 - y);
        }
    }
    return m;
}

// Expects `call` to throw an exception whose text is `text`.
inline void ExpectThrowText(const std::function<void()> &call, const std::string &text) {
    try {
        call();
        FAIL() << "no exception, expected " << text;
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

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
