// Faces, persons and embeddings for the tracker tests, and a capture of the
// "CV" and "SYSTEM" logs.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qelt/common/logging.h"
#include "qelt/optiva/vx_face_tracker.h"
#include "vexa_test/logger_swap.h"

namespace tracker_test {

using qelt::optiva::ObjectIDs;
using qelt::optiva::VxObject;
using qelt::optiva::VxObjectType;

constexpr std::size_t kDim = 512;

// Unit vector along axis i.
inline std::vector<float> Axis(std::size_t i) {
    std::vector<float> v(kDim, 0.0f);
    v[i % kDim] = 1.0f;
    return v;
}

// Unit vector whose dot product with Axis(i) is `dot`; the rest on Axis(j).
inline std::vector<float> Towards(std::size_t i, std::size_t j, float dot) {
    std::vector<float> v(kDim, 0.0f);
    v[i] = dot;
    v[j] = std::sqrt(1.0f - dot * dot);
    return v;
}

// `base` plus Gaussian noise of deviation `sigma` per component, renormalised.
inline std::vector<float> Noisy(const std::vector<float> &base, float sigma, std::mt19937 &rng) {
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> v = base;
    float norm = 0.0f;
    for (float &x : v) {
        x += normal(rng);
        norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float &x : v) {
        x /= norm;
    }
    return v;
}

inline std::vector<float> RandomUnit(std::mt19937 &rng) { return Noisy(std::vector<float>(kDim, 0.0f), 1.0f, rng); }

inline VxObject Object(VxObjectType type, uint32_t trackerId, cv::Rect2f box, float confidence = 0.9f) {
    VxObject o;
    o.type = type;
    o.trackerID = trackerId;
    o.box = box;
    o.confidence = confidence;
    return o;
}

// A face with an instance record holding `embed` (none when `embed` is empty
// and withRecord is false).
inline VxObject Face(cv::Rect2f box, std::vector<float> embed, float confidence = 0.9f, bool withRecord = true) {
    VxObject f = Object(VxObjectType::face, 0, box, confidence);
    if (withRecord) {
        f.identity = std::make_shared<ObjectIDs>();
        f.identity->embed = std::move(embed);
    }
    return f;
}

// A person box 4 face-heights wide and 8 tall, with the face in its upper part.
inline cv::Rect2f PersonAround(const cv::Rect2f &face) {
    return cv::Rect2f(face.x - 1.5f * face.width, face.y - 0.5f * face.height, 4.0f * face.width, 8.0f * face.height);
}

// Replaces the "CV" and "SYSTEM" loggers by ones writing "level|message"
// lines into memory, for the lifetime of the capture; then the replaced ones
// are back.
class LogCapture {
public:
    LogCapture() {
        for (const char *name : {qelt::kCvLogger, qelt::kSystemLogger}) {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream);
            sink->set_pattern(std::string(name) + "|%l|%v");
            auto logger = std::make_shared<spdlog::logger>(name, sink);
            logger->set_level(spdlog::level::debug);
            swap.Replace(logger);
        }
    }
    std::string Text() const { return stream.str(); }
    std::size_t Count(const std::string &needle) const {
        const std::string text = Text();
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    std::ostringstream stream;
    vexa_test::LoggerSwap swap;  // after the stream its loggers write to
};

}  // namespace tracker_test
