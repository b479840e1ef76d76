// Grid-based (anchor-point) YOLOX detector for every model of the built-in
// YoloX records: classic rows with objectness, distance rows, raw-box rows
// and tag rows, chosen by fixed words of the model path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "detect_model_config.h"
#include "engine/engine_backend.h"
#include "qelt/optiva/object_detector.h"

namespace qelt {
namespace optiva {

struct AnchorPoint {
    int32_t gridX;
    int32_t gridY;
    int32_t stride;
};

class VxYoloXV2 : public ObjectDetector, public EngineBackend {
public:
    VxYoloXV2();
    ~VxYoloXV2() override;

    using ObjectDetector::Init;
    using ObjectDetector::Process;

    // `option` and `option2` are not read. A negative confidence selects the
    // per-class thresholds (one threshold, the smallest minConf, for face
    // models). Returns 0; failures are exceptions.
    int Init(const std::string &modelPath, int option, int option2, float confidence) override;
    int Process(const unsigned char *data, int width, int height, FrameColorFormat format,
                std::vector<VxObject> &objects) override;
    int Process(const unsigned char *data, int width, int height, FrameColorFormat format, uint64_t option,
                std::vector<VxObject> &objects) override;
    // Replaces `objects` with the detections, boxes clipped to the image.
    int Process(const unsigned char *data, int width, int height, const cv::Mat &aux, FrameColorFormat format,
                uint64_t option, std::vector<VxObject> &objects) override;

    void SetConfidence(float value) override;
    cv::Size GetInferSize() override;
    ClassConfidences GetClassConfidences(uint8_t sensitivity) override;
    std::map<VxObjectType, int32_t> GetDetectorIndices() override;

    // Copy of the built-in record chosen by `modelPath`, adjusted for "ptz"
    // paths; appends the record's suffix to the detector name.
    virtual YoloXV2Config GetDetectConfig(const std::string &modelPath);
    // Candidates of the last run in model-input pixels, appended.
    virtual void GenerateProposals(std::vector<VxObject> &proposals);
    // Tag rows of the last run, suppressed, into `objects`.
    void GenerateTags(std::vector<VxObject> &objects);

    std::vector<AnchorPoint> anchorPoints;
    YoloXV2Config config;
    int32_t fitInferW = 0;
    int32_t fitInferH = 0;
    bool isTagMode = false;
    bool isLtrbOutput = false;
    bool isRawBoxOutput = false;
    bool isFaceMode = false;
    int32_t numClasses = 0;
    float mean[3] = {0.0f, 0.0f, 0.0f};
    float scale[3] = {1.0f / 255.0f, 1.0f / 255.0f, 1.0f / 255.0f};
    std::map<VxObjectTypeExt, float> extClassConfs;

private:
    // One output of the last run with at least one row per anchor point, or
    // null after an error line.
    const float *OutputRows(const std::string &name, int32_t rowLength, int32_t pitch);
    void BuildAnchorGrid();

    bool ready = false;  // Init finished; Process refuses to run before
};

}  // namespace optiva
}  // namespace qelt
