// YOLOv5-style face detector: one list of candidate rows (box, objectness,
// five landmarks, class scores). Two built-in configurations, chosen by the
// model path: the 96 x 96 face-mask classifier and the 640 x 384 detector.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "detect_model_config.h"
#include "engine/engine_backend.h"
#include "nms.h"
#include "qelt/optiva/object_detector.h"

namespace qelt {
namespace optiva {

// The named configurations "faceMask" and "faceDetector".
const YoloV5Config &BuiltinYoloV5Config(const std::string &name);

class VxFaceYoloV5Detector : public ObjectDetector, public EngineBackend {
public:
    VxFaceYoloV5Detector() = default;
    ~VxFaceYoloV5Detector() override;

    // A negative `conf` takes the smallest per-class minimum (not above 1).
    int Init(const std::string &modelPath, int option, int option2, float conf) override;
    using ObjectDetector::Init;
    using ObjectDetector::Process;
    int Process(const unsigned char *data, int width, int height, FrameColorFormat format, uint64_t option,
                std::vector<VxObject> &objects) override;
    int Process(const cv::Mat &image, uint64_t option, std::vector<VxObject> &objects) override;
    // Appends the detections to `objects`; only those are mapped to the frame.
    int Process(const unsigned char *data, int width, int height, const cv::Mat &aux, FrameColorFormat format,
                uint64_t option, std::vector<VxObject> &objects) override;
    void SetConfidence(float value) override { confidence = value; }
    cv::Size GetInferSize() override { return cv::Size(GetInputWidth(), GetInputHeight()); }
    ClassConfidences GetClassConfidences(uint8_t sensitivity) override;
    std::map<VxObjectType, int32_t> GetDetectorIndices() override { return config.indices; }
    // Raw per-level maps: no configuration produces them; nothing calls this.
    virtual void DecodeProposals(const float *values, int rows, int columns, int pitch, int anchorGroup,
                                 const std::vector<float> &anchors, int stride, std::vector<VxObject> &candidates);

    // "faceMask" or "faceDetector"; throws "Not implemented yet." for any other path.
    static YoloV5Config DetermineConfigByModelName(const std::string &modelPath, std::string &configName);

    const YoloV5Config &Config() const { return config; }
    uint64_t CandidateNumber() const { return candidateNum; }

private:
    void CalculateFeatureMapSize(uint32_t height, uint32_t width);
    void CalculateCandidateNumber();
    void PostProcess(std::vector<VxObject> &objects);
    void MultiLabelDecode(const std::string &output, const float *values, std::vector<VxObject> &candidates);

    YoloV5Config config;
    uint64_t candidateNum = 0;
    float nmsThreshold = 0.5f;
    std::array<uint32_t, 3> featureMapW{};
    std::array<uint32_t, 3> featureMapH{};
    std::array<uint32_t, 3> featureMapPitch{};
    std::array<uint32_t, 3> featureMapStride{};
    float mean[3] = {0.0f, 0.0f, 0.0f};
    float scale[3] = {0.003921568f, 0.003921568f, 0.003921568f};
    bool ready = false;
};

}  // namespace optiva
}  // namespace qelt
