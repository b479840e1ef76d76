// Single-class SSD-lite face detector (the enrolment detector): three stride
// levels of prior boxes, scores above a fixed threshold, suppression, boxes
// mapped back to the caller's frame and left unclipped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "detect_model_config.h"
#include "engine/engine_backend.h"
#include "nms.h"
#include "qelt/optiva/object_detector.h"

namespace qelt {
namespace optiva {

// The built-in configuration of the detector.
const SSDLiteConfig &BuiltinSSDLiteConfig();

class VxFaceSSDLiteDetector : public ObjectDetector, public EngineBackend {
public:
    VxFaceSSDLiteDetector() = default;
    ~VxFaceSSDLiteDetector() override;

    // Only the path is read; the confidence threshold stays as it is.
    int Init(const std::string &modelPath, int option, int option2, float confidence) override;
    using ObjectDetector::Init;
    using ObjectDetector::Process;
    int Process(const unsigned char *data, int width, int height, FrameColorFormat format, uint64_t option,
                std::vector<VxObject> &objects) override;
    // Appends the faces found to `objects`; only those are mapped to the frame.
    int Process(const unsigned char *data, int width, int height, const cv::Mat &aux, FrameColorFormat format,
                uint64_t option, std::vector<VxObject> &objects) override;
    void SetConfidence(float value) override { confThreshold = value; }
    ClassConfidences GetClassConfidences(uint8_t sensitivity) override;
    std::map<VxObjectType, int32_t> GetDetectorIndices() override;

    const SSDLiteConfig &Config() const { return config; }
    const std::vector<std::vector<BoxFloat>> &Anchors() const { return anchors; }
    uint32_t FeatureMapW(size_t level) const { return featureMapW[level]; }
    uint32_t FeatureMapH(size_t level) const { return featureMapH[level]; }

private:
    void CalculateFeatureMapSize(uint32_t height, uint32_t width);
    void GenerateAnchors(uint32_t height, uint32_t width);
    void RunPerStride(size_t level, std::vector<VxObject> &candidates);
    uint32_t GetAllPositiveClsResult(size_t level, float threshold);

    SSDLiteConfig config;
    std::vector<std::string> regPortNames;
    std::vector<std::string> clsPortNames;
    float confThreshold = 0.9f;
    float nmsThreshold = 0.4f;
    std::vector<uint32_t> anchorNum;
    std::vector<uint32_t> anchorStride;
    std::vector<std::vector<uint32_t>> anchorSize;
    std::vector<std::vector<BoxFloat>> anchors;
    std::vector<uint32_t> posAnchorIds;
    std::vector<std::pair<uint32_t, uint32_t>> posLocations;
    std::vector<float> posScores;
    std::array<uint32_t, 3> featureMapW{};
    std::array<uint32_t, 3> featureMapH{};
    std::array<uint32_t, 3> featureMapPitch{};
    uint32_t clsNumPitch = 0;
    float mean[3] = {127.0f, 127.0f, 127.0f};
    float scale[3] = {1.0f, 1.0f, 1.0f};
    bool ready = false;
};

}  // namespace optiva
}  // namespace qelt
