// Runs small MNN fixture models through the stand-in for the MNN tests.
#pragma once

#include <MNN/Interpreter.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model_fixtures/mnn_writer.h"
#include "qelt/common/logging.h"

namespace mnn_test {

// Loads an MNN model from an in-memory byte string into an interpreter with a one-thread session,
// copies named float inputs into the session's input tensors, runs it, and gathers every session
// output as a shape plus a flat value list. Load must have returned true before Run is called,
// because Run uses the interpreter and session pointers it sets. Iota and Pattern make repeatable
// input values. LogCapture swaps the logger named by qelt::kSystemLogger for one that writes into
// a string stream, so a test can read the log text back with Text().
struct Blob {
    std::vector<int> shape;
    std::vector<float> values;
};

// Produces a ramp: Iota(3, 1.0f, 0.5f) gives {1.0, 1.5, 2.0}.
inline std::vector<float> Iota(std::size_t n, float start = 0.0f, float step = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

// Values in [-1, 1) from a fixed sequence, so tests see signs and fractions.
inline std::vector<float> Pattern(std::size_t n, unsigned seed = 1) {
    std::vector<float> v(n);
    // Unsigned arithmetic wraps modulo 2^32, so every seed, zero included, gives a defined
    // starting state.
    unsigned x = seed * 2654435761u + 1;
    for (auto& f : v) {
        x = x * 1664525u + 1013904223u;
        // The low 8 bits are dropped, and the remainder 0..1999 is mapped to [-1.0, 0.999]; for
        // example, 1500 becomes 0.5.
        f = static_cast<float>((x >> 8) % 2000) / 1000.0f - 1.0f;
    }
    return v;
}

// Replaces the "SYSTEM" logger, where the stand-in reports, for the life of the object.
class LogCapture {
public:
    LogCapture() {
        // spdlog refuses to register a second logger under a name it already holds, so any
        // existing one is dropped first.
        spdlog::drop(qelt::kSystemLogger);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l|%v");
        auto logger = std::make_shared<spdlog::logger>(qelt::kSystemLogger, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    // Dropping the logger leaves no logger under that name; the one dropped in the constructor is
    // not put back.
    ~LogCapture() { spdlog::drop(qelt::kSystemLogger); }
    std::string Text() const { return stream_.str(); }

private:
    // The ostream sink writes into this stream by reference, so the stream must outlive any use of
    // the logger.
    std::ostringstream stream_;
};

struct Runner {
    std::unique_ptr<MNN::Interpreter> interpreter;
    MNN::Session* session = nullptr;

    // False when the interpreter or the session cannot be made.
    bool Load(const std::string& bytes) {
        // createFromBuffer returns null when the bytes do not form a model, and reset takes
        // ownership of the interpreter.
        interpreter.reset(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
        if (!interpreter) return false;
        MNN::ScheduleConfig config;
        config.numThread = 1;
        session = interpreter->createSession(config);
        return session != nullptr;
    }

    bool Run(const std::map<std::string, std::vector<float>>& inputs, std::map<std::string, Blob>& outputs) {
        for (const auto& [name, values] : inputs) {
            MNN::Tensor* tensor = interpreter->getSessionInput(session, name.c_str());
            // An unknown name or a different element count stops Run before the session starts;
            // inputs copied in earlier iterations stay written.
            if (!tensor || tensor->elementSize() != static_cast<int>(values.size())) return false;
            std::copy(values.begin(), values.end(), tensor->host<float>());
        }
        if (interpreter->runSession(session) != MNN::NO_ERROR) return false;
        for (const auto& [name, tensor] : interpreter->getSessionOutputAll(session)) {
            Blob blob{tensor->shape(), {}};
            blob.values.assign(tensor->host<float>(), tensor->host<float>() + tensor->elementSize());
            // Each output is stored under its session name and overwrites any entry already in the
            // map.
            outputs[name] = blob;
        }
        return true;
    }
};

}  // namespace mnn_test
