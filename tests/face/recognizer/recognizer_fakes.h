// Model classes the recognizer tests hand it through its model factory: they
// report scripted boxes, landmarks, poses and embeddings, and can be told to
// fail.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/face_model_factory.h"

namespace recognizer_test {

using qelt::optiva::AttrModel;
using qelt::optiva::FaceAttrModel;
using qelt::optiva::FaceModelKind;
using qelt::optiva::FrameColorFormat;
using qelt::optiva::ObjectDetector;
using qelt::optiva::ObjectIDs;
using qelt::optiva::VxObject;

// What the fakes do; shared by every model one factory builds.
struct Script {
    // Boxes of the enrolment and the primary detector, per call.
    std::function<std::vector<VxObject>(int width, int height)> enrollFaces;
    std::function<std::vector<VxObject>(int width, int height)> primaryFaces;
    // Landmarks in crop pixels (five points in the crop's 0..1 range, scaled).
    std::vector<cv::Point2f> landmarks = {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.8f}, {0.65f, 0.8f}};
    float yaw = 0.0f;
    // Kinds whose Init throws.
    std::set<FaceModelKind> failingInit;
    // Kinds whose Process throws.
    std::set<FaceModelKind> failingProcess;
    // Embedding of an aligned face; default: a function of its channel means.
    std::function<std::vector<float>(const cv::Mat &rgb)> embedding;
    // Every crop each attribute model saw (kind, object box, crop size).
    struct Seen {
        FaceModelKind kind;
        cv::Rect2f box;
        cv::Size crop;
    };
    std::vector<Seen> seen;
    std::map<FaceModelKind, int> builds;
};

// Returns the object's ObjectIDs record, creating an empty one first if the object has none, so a
// model can write its output into any object it is handed.
inline ObjectIDs &Record(VxObject &object) {
    if (!object.identity) {
        object.identity = std::make_shared<ObjectIDs>();
    }
    return *object.identity;
}

class FakeDetector : public ObjectDetector {
public:
    // The kind decides which failure set applies and which box source Process reads; the Script is
    // shared with the factory and every other model it builds.
    FakeDetector(FaceModelKind kind, std::shared_ptr<Script> script) : kind(kind), script(std::move(script)) {}
    // Throws only when this kind is listed in failingInit and returns 0 otherwise; the path is
    // used only in the error message, and the file is never opened.
    int Init(const std::string &path, int, int, float) override {
        if (script->failingInit.count(kind)) {
            throw std::runtime_error("cannot read " + path);
        }
        return 0;
    }
    using ObjectDetector::Init;
    using ObjectDetector::Process;
    // Ignores the pixels and appends the scripted boxes to whatever the caller already holds,
    // calling the box function with the frame width and height; an unset function adds nothing.
    int Process(const unsigned char *, int width, int height, FrameColorFormat, uint64_t,
                std::vector<VxObject> &objects) override {
        if (script->failingProcess.count(kind)) {
            throw std::runtime_error("detector failed");
        }
        // The enrolment detector reads enrollFaces, and every other kind reads primaryFaces.
        const auto &source = kind == FaceModelKind::enrollDetector ? script->enrollFaces : script->primaryFaces;
        if (source) {
            for (const VxObject &o : source(width, height)) {
                objects.push_back(o);
            }
        }
        return 0;
    }
    // Reports a single face entry whose first value is 0.25 plus the sensitivity, so sensitivity 0
    // gives 0.25 and sensitivity 2 gives 2.25.
    qelt::optiva::ClassConfidences GetClassConfidences(uint8_t sensitivity) override {
        qelt::optiva::ClassConfidences out;
        out.emplace(qelt::optiva::VxObjectType::face,
                    qelt::optiva::VxObjectConf(0.25f + sensitivity, 0.1f, {0, 0}));
        return out;
    }

    FaceModelKind kind;
    std::shared_ptr<Script> script;
};

class FakeAttrModel : public AttrModel {
public:
    FakeAttrModel(FaceModelKind kind, std::shared_ptr<Script> script) : kind(kind), script(std::move(script)) {}
    int Init(const std::string &path, int) override {
        if (script->failingInit.count(kind)) {
            throw std::runtime_error("cannot read " + path);
        }
        return 0;
    }
    int Reset() override { return 0; }
    int Process(const uint8_t *, int width, int height, FrameColorFormat, VxObject &object) override {
        if (script->failingProcess.count(kind)) {
            throw std::runtime_error("model failed");
        }
        // The crop is recorded before any output is written, so a model that throws in Process
        // leaves no entry in seen.
        script->seen.push_back({kind, object.box, cv::Size(width, height)});
        ObjectIDs &record = Record(object);
        // Scales each scripted point by the box the model was given and offsets it by that box's
        // origin: box (0, 400, 80, 80) and point (0.3, 0.4) give (24, 432). The previous landmarks
        // are cleared first.
        if (kind == FaceModelKind::landmark) {
            record.landmarks.clear();
            for (const cv::Point2f &p : script->landmarks) {
                record.landmarks.emplace_back(object.box.x + p.x * object.box.width,
                                              object.box.y + p.y * object.box.height);
            }
        } else if (kind == FaceModelKind::pose) {
            record.yaw = script->yaw;
        }
        return 0;
    }
    // Reports a 64x64 input size.
    cv::Size GetInferSize() override { return cv::Size(64, 64); }

    FaceModelKind kind;
    std::shared_ptr<Script> script;
};

class FakeAlignedModel : public FaceAttrModel {
public:
    FakeAlignedModel(FaceModelKind kind, std::shared_ptr<Script> script) : kind(kind), script(std::move(script)) {}
    int Init(const std::string &path, int) override {
        if (script->failingInit.count(kind)) {
            throw std::runtime_error("cannot read " + path);
        }
        return 0;
    }
    // Wraps the pixels as a height-by-width, three-channel, 8-bit Mat without copying them, so the
    // buffer must hold width*height*3 bytes.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat, VxObject &object) override {
        if (script->failingProcess.count(kind)) {
            throw std::runtime_error("model failed");
        }
        script->seen.push_back({kind, object.box, cv::Size(width, height)});
        const cv::Mat rgb(height, width, CV_8UC3, const_cast<uint8_t *>(data));
        std::vector<float> embedding;
        if (script->embedding) {
            embedding = script->embedding(rgb);
        } else {
            // Builds 512 values, each 1 + channel mean/255 + 0.001*(i%7), and divides them by
            // their L2 norm. Every value before scaling is at least 1, so the norm is never zero;
            // an all-black crop gives 1.000 to 1.006 before scaling.
            const cv::Scalar mean = cv::mean(rgb);
            embedding.assign(512, 0.0f);
            for (size_t i = 0; i < embedding.size(); ++i) {
                embedding[i] = static_cast<float>(1.0 + mean[i % 3] / 255.0 + 0.001 * static_cast<double>(i % 7));
            }
            double norm = 0;
            for (float v : embedding) {
                norm += double(v) * v;
            }
            for (float &v : embedding) {
                v = static_cast<float>(v / std::sqrt(norm));
            }
        }
        // Only the extractor stores the embedding; any other aligned kind discards it and sets age
        // to 30.
        if (kind == FaceModelKind::extractor) {
            Record(object).embed = embedding;
        } else {
            Record(object).age = 30;
        }
        return 0;
    }
    cv::Size GetInferSize() override { return cv::Size(112, 112); }
    // Returns a pointer into this model's own array, valid only while the model exists.
    const float *GetRefAnchor() override { return anchor; }

    FaceModelKind kind;
    std::shared_ptr<Script> script;
    float anchor[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                        71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
};

// Each Make call counts one build for its kind and hands the new model this factory's Script, so a
// test can read every model's calls and failures from one place.
class FakeFactory : public qelt::optiva::FaceModelFactory {
public:
    explicit FakeFactory(std::shared_ptr<Script> script) : script(std::move(script)) {}
    std::unique_ptr<ObjectDetector> MakeDetector(FaceModelKind kind) override {
        ++script->builds[kind];
        return std::make_unique<FakeDetector>(kind, script);
    }
    std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind) override {
        ++script->builds[kind];
        return std::make_unique<FakeAttrModel>(kind, script);
    }
    std::unique_ptr<FaceAttrModel> MakeAlignedModel(FaceModelKind kind) override {
        ++script->builds[kind];
        return std::make_unique<FakeAlignedModel>(kind, script);
    }
    std::shared_ptr<Script> script;
};

// Builds a face-typed object with the given box and a confidence of 0.95 unless one is passed.
inline VxObject FaceBox(float x, float y, float w, float h, float confidence = 0.95f) {
    VxObject face;
    face.type = qelt::optiva::VxObjectType::face;
    face.confidence = confidence;
    face.box = cv::Rect2f(x, y, w, h);
    return face;
}

}  // namespace recognizer_test
