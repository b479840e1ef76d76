// Scripted models for the frame-by-frame recognition tests: a mask detector
// with a real confidence threshold, a pose model with a scripted roll and the
// crop verifiers with scripted scores; the other kinds come from FakeFactory.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "recognizer_fakes.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {

using qelt::optiva::FaceVerifyType;

// State shared by the scripted models and the test: fields set before a call decide what the
// models report, the others record what they were given.
struct RoiScript {
    // Written into every pose record, whatever the crop.
    float roll = 0.0f;
    std::vector<VxObject> masks;  // the mask detector's detections
    bool maskThrows = false;
    // The confidence in force at each Process call, so a test can see a threshold changed only for
    // that call.
    std::vector<float> maskThresholdsSeen;
    // Copied score by score into the record's verifier_score by the crop-quality verifier;
    // nonFaceScores serves the non-face verifier the same way.
    std::map<FaceVerifyType, float> cropScores;
    std::map<FaceVerifyType, float> nonFaceScores;
    // Deep copies of the pose crops, comparable pixel by pixel with the frame.
    std::vector<cv::Mat> poseCrops;
    std::vector<cv::Size> maskCrops;
};

class ScriptedMask : public ObjectDetector {
public:
    explicit ScriptedMask(std::shared_ptr<RoiScript> script) : script(std::move(script)) {}
    // A non-positive value, such as -1, falls back to 0.6.
    int Init(const std::string &, int, int, float value) override {
        confidence = value > 0 ? value : 0.6f;
        return 0;
    }
    using ObjectDetector::Init;
    using ObjectDetector::Process;
    int Process(const unsigned char *, int width, int height, FrameColorFormat, uint64_t,
                std::vector<VxObject> &objects) override {
        // Recorded before the throw, so a failing call is still counted.
        script->maskThresholdsSeen.push_back(confidence);
        script->maskCrops.emplace_back(width, height);
        if (script->maskThrows) {
            throw std::runtime_error("mask model failed");
        }
        // Appends the scripted detections without clearing what the caller already put in the
        // list.
        objects.insert(objects.end(), script->masks.begin(), script->masks.end());
        return 0;
    }
    void SetConfidence(float value) override { confidence = value; }
    qelt::optiva::ClassConfidences GetClassConfidences(uint8_t) override { return {}; }
    std::shared_ptr<RoiScript> script;
};

class ScriptedAttr : public AttrModel {
public:
    ScriptedAttr(FaceModelKind kind, std::shared_ptr<RoiScript> script) : kind(kind), script(std::move(script)) {}
    int Init(const std::string &, int) override { return 0; }
    int Reset() override { return 0; }
    // The pose kind saves its crop and sets the roll; both verifier kinds copy their scripted
    // scores; RoiFactory makes this class for no other kind.
    int Process(const uint8_t *data, int width, int height, FrameColorFormat, VxObject &object) override {
        ObjectIDs &record = Record(object);
        if (kind == FaceModelKind::pose) {
            // clone copies the pixels out of the caller's buffer, so the saved crop does not
            // depend on that buffer staying alive.
            script->poseCrops.push_back(cv::Mat(height, width, CV_8UC3, const_cast<uint8_t *>(data)).clone());
            record.roll = script->roll;
        } else {
            const auto &scores = kind == FaceModelKind::cropQualityVerifier ? script->cropScores : script->nonFaceScores;
            for (const auto &[type, score] : scores) {
                record.verifier_score[type] = score;
            }
        }
        return 0;
    }
    cv::Size GetInferSize() override { return cv::Size(64, 64); }
    FaceModelKind kind;
    std::shared_ptr<RoiScript> script;
};

// Replaces the mask detector and the pose and two verifier models with scripted ones; every other
// kind comes from FakeFactory, which still records its calls in the shared Script.
class RoiFactory : public FakeFactory {
public:
    RoiFactory(std::shared_ptr<Script> script, std::shared_ptr<RoiScript> roi)
        : FakeFactory(std::move(script)), roi(std::move(roi)) {}
    std::unique_ptr<ObjectDetector> MakeDetector(FaceModelKind kind) override {
        if (kind == FaceModelKind::maskDetector) {
            return std::make_unique<ScriptedMask>(roi);
        }
        return FakeFactory::MakeDetector(kind);
    }
    std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind) override {
        if (kind == FaceModelKind::pose || kind == FaceModelKind::cropQualityVerifier ||
            kind == FaceModelKind::nonFaceVerifier) {
            return std::make_unique<ScriptedAttr>(kind, roi);
        }
        return FakeFactory::MakeAttrModel(kind);
    }
    std::shared_ptr<RoiScript> roi;
};

}  // namespace recognizer_test
