/*
 * Decodes YOLOv5-style face and face-mask detector output into VxObjects, each with a box and four
 * keypoints scaled back to frame pixels. Two fixed configurations live as function-local statics
 * and are chosen by a substring of the model path. Init copies the chosen one, sets the confidence
 * floor, creates the engine, and derives feature-map sizes and the candidate count from the output
 * shape. Process loads the frame and runs the engine; PostProcess decodes each output through
 * MultiLabelDecode and optionally applies non-max suppression; Process then rescales the new
 * boxes. Process throws unless Init has finished, because ready is set last.
 */
#include "qelt/optiva/vx_face_yolov5_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "model_timing.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

// Each candidate row holds these 15 floats followed by one score per class; the row pitch is that
// count after AlignOutputStride.
constexpr size_t kRowHead = 15;  // box 4, objectness 1, landmarks 10

const YoloV5Config &FaceMaskConfig() {
    static const YoloV5Config config(96, 96,
                                     {{VxObjectType::face, VxObjectConf(0.5f, 0.3f, {500, 2000})},
                                      {VxObjectType::face_mask, VxObjectConf(0.5f, 0.4f, {500, 2000})}},
                                     {VxObjectType::face, VxObjectType::face_mask},
                                     {{VxObjectType::face, 0}, {VxObjectType::face_mask, 1}}, {}, {"input"},
                                     {"output"});
    return config;
}

const YoloV5Config &FaceDetectorConfig() {
    static const YoloV5Config config(640, 384, {{VxObjectType::face, VxObjectConf(0.5f, 0.45f, {250, 2000})}},
                                     {VxObjectType::face}, {{VxObjectType::face, 0}},
                                     {5, 6, 10, 13, 21, 26, 55, 72, 225, 304, 438, 553}, {"input"}, {"output"});
    return config;
}

// Built before main like the other configurations.
const YoloV5Config &kFaceMaskAtStart = FaceMaskConfig();
const YoloV5Config &kFaceDetectorAtStart = FaceDetectorConfig();

}  // namespace

// Any name other than the two built-ins throws std::out_of_range with the name in the message.
const YoloV5Config &BuiltinYoloV5Config(const std::string &name) {
    if (name == "faceMask") {
        return FaceMaskConfig();
    }
    if (name == "faceDetector") {
        return FaceDetectorConfig();
    }
    throw std::out_of_range("No YoloV5 configuration named " + name);
}

VxFaceYoloV5Detector::~VxFaceYoloV5Detector() { DestroyEngine(); }

YoloV5Config VxFaceYoloV5Detector::DetermineConfigByModelName(const std::string &modelPath, std::string &configName) {
    VX_LOG_DEBUG("Model: {}", modelPath);
    std::string chosen;
    // "Mirrim_mask" is tested first, so a path containing both substrings gets the mask
    // configuration.
    if (modelPath.find("Mirrim_mask") != std::string::npos) {
        VX_LOG_DEBUG("Load yolov5 face mask classifier model config");
        chosen = "faceMask";
    } else if (modelPath.find("Mirrim_detect") != std::string::npos) {
        VX_LOG_DEBUG("Load yolov5_face detector model config");
        chosen = "faceDetector";
    } else {
        VX_LOG_INFO("{}: Not implemented yet.", "DetermineConfigByModelName");
        throw std::runtime_error("Not implemented yet.");
    }
    configName = chosen;
    return BuiltinYoloV5Config(chosen);
}

int VxFaceYoloV5Detector::Init(const std::string &modelPath, int, int, float conf) {
    std::string configName;
    // The lookup runs before ready is cleared, so an unknown model path throws and leaves the
    // previous config and ready flag intact.
    YoloV5Config chosen = DetermineConfigByModelName(modelPath, configName);
    ready = false;
    config = std::move(chosen);
    VX_LOG_DEBUG("Model Name {}", configName);
    nlohmann::json printed = config;
    VX_LOG_DEBUG("Detect config:\n{}", printed.dump(4));
    classConfs = config.multiLabelConfs;
    // A negative conf selects the smallest minConf among the class entries; an empty class map
    // leaves the floor at 1.0.
    if (conf >= 0.0f) {
        confidence = conf;
    } else {
        float lowest = 1.0f;
        for (const auto &entry : classConfs) {
            lowest = std::min(lowest, entry.second.minConf);
        }
        confidence = lowest;
    }
    CreateEngine(NeuralEngineType::automatic, configName, modelPath, config.inPortNames, config.outPortNames,
                 static_cast<int32_t>(config.modelInputW), static_cast<int32_t>(config.modelInputH), 3,
                 InputChannelOrder::rgb, 0);
    // Height comes before width here, matching the parameter order.
    CalculateFeatureMapSize(config.modelInputH, config.modelInputW);
    CalculateCandidateNumber();
    ready = true;
    return 0;
}

// The three maps use strides 8, 16 and 32; a 640x384 input gives 80x48, 40x24 and 20x12, with the
// pitch being each width after AlignOutputStride.
void VxFaceYoloV5Detector::CalculateFeatureMapSize(uint32_t height, uint32_t width) {
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t stride = 8u << i;
        featureMapW[i] = width / stride;
        featureMapH[i] = height / stride;
        featureMapPitch[i] = static_cast<uint32_t>(AlignOutputStride(static_cast<int32_t>(featureMapW[i])));
        featureMapStride[i] = stride;
        VX_LOG_DEBUG("Feature map: {}, pitch: {}", i, featureMapPitch[i]);
    }
}

void VxFaceYoloV5Detector::CalculateCandidateNumber() {
    const std::vector<std::string> outputs = GetOutputNames();
    // With other than exactly one output, candidateNum keeps whatever value it had.
    if (outputs.size() != 1) {
        return;
    }
    const std::vector<uint32_t> dims = GetOutputDims(outputs[0]);
    if (dims.size() < 2) {
        VX_LOG_ERROR("Invalid shape size: shape size must >= 2, but got {}.", dims.size());
        throw std::runtime_error("Assertion error.");
    }
    // The second-to-last dimension is the row count; a shape of [1, N, 16] gives N candidates.
    candidateNum = dims[dims.size() - 2];
    VX_LOG_DEBUG("_candidateNum: {}", candidateNum);
}

int VxFaceYoloV5Detector::Process(const unsigned char *data, int width, int height, FrameColorFormat format,
                                  uint64_t option, std::vector<VxObject> &objects) {
    return Process(data, width, height, cv::Mat(), format, option, objects);
}

// This Mat-only overload is unsupported: it returns -1 and leaves objects untouched.
int VxFaceYoloV5Detector::Process(const cv::Mat &, uint64_t, std::vector<VxObject> &) { return -1; }

int VxFaceYoloV5Detector::Process(const unsigned char *data, int width, int height, const cv::Mat &,
                                  FrameColorFormat format, uint64_t, std::vector<VxObject> &objects) {
    if (!ready || !engine || config.inPortNames.empty()) {
        VX_LOG_ERROR("VxFaceYoloV5Detector::Process called without a successful Init");
        throw std::runtime_error("Assertion error.");
    }
    // The descriptor gives the input frame as 3 x height x width.
    const TensorDesc desc(config.inPortNames[0], {3, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
    int32_t fitInferW = 0, fitInferH = 0;
    // fitInferW and fitInferH come back from the load and serve below as the coordinate extent of
    // the decoded boxes.
    LoadInputFrame(data, desc, format, mean, scale, fitInferW, fitInferH);
    VX_LOG_DEBUG("data: w={}, h={}, fitInferW={}, fitInferH={}", width, height, fitInferW, fitInferH);

    int64_t start = ModelClockNs();
    if (!RunEngine()) {
        VX_LOG_ERROR("VxFaceYoloV5Detector::Process RunEngine failed");
        throw std::runtime_error("VxFaceYoloV5Detector::Process RunEngine failed");
    }
    VX_LOG_DEBUG("Run Engine Time: {} ms", ModelElapsedMs(start));

    start = ModelClockNs();
    // Objects already in the list belong to the caller and are not mapped again.
    const size_t first = objects.size();
    PostProcess(objects);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    const float iw = static_cast<float>(fitInferW), ih = static_cast<float>(fitInferH);
    // For example, with a 1280-pixel frame and fitInferW 640, a box at x 100 and width 50 becomes
    // x 200 and width 100.
    for (size_t n = first; n < objects.size(); ++n) {
        cv::Rect2f &box = objects[n].box;
        box.x = box.x * fw / iw;
        box.width = box.width * fw / iw;
        box.y = box.y * fh / ih;
        box.height = box.height * fh / ih;
        for (cv::Point2f &point : objects[n].keypoints) {
            point.x = point.x * fw / iw;
            point.y = point.y * fh / ih;
        }
    }
    VX_LOG_DEBUG("PostProcess Time: {} ms", ModelElapsedMs(start));
    VX_LOG_DEBUG("detect object num: {}", objects.size() - first);
    return 0;
}

void VxFaceYoloV5Detector::PostProcess(std::vector<VxObject> &objects) {
    std::vector<VxObject> candidates;
    const std::vector<std::string> outputs = GetOutputNames();
    // Candidates from every output are pooled first, so suppression works across outputs.
    for (size_t i = 0; i < outputs.size(); ++i) {
        const float *values = GetOutputBuffer(outputs[i], 0);
        if (values == nullptr) {
            VX_LOG_ERROR("Invalid pointer for overhead model feature map {}", i);
            throw std::runtime_error("Invalid pointer for overhead model feature map");
        }
        MultiLabelDecode(outputs[i], values, candidates);
    }
    if (nmsEnabled) {
        NonMaxSuppression(candidates, objects, nmsThreshold);
    } else {
        objects.insert(objects.end(), candidates.begin(), candidates.end());
    }
}

void VxFaceYoloV5Detector::MultiLabelDecode(const std::string &output, const float *values,
                                            std::vector<VxObject> &candidates) {
    const size_t classes = config.names.size();
    if (classes == 0) {
        return;
    }
    // One class gives 1 + 15 = 16 floats before alignment.
    const size_t pitch = static_cast<size_t>(AlignOutputStride(static_cast<int32_t>(classes + kRowHead)));
    VX_LOG_DEBUG("Pitch: {}", pitch);
    if (candidateNum == 0) {
        return;
    }
    // The last row needs only its header and class scores, not its padding; for example, 3 rows
    // with pitch 16 and 1 class need 2*16 + 16 = 48 floats.
    const size_t needed = (candidateNum - 1) * pitch + kRowHead + classes;
    const size_t found = GetOutputBufferLength(output, 0);
    if (found < needed) {
        const std::string text = "Model output " + output + " holds " + std::to_string(found) + " floats, " +
                                 std::to_string(needed) + " expected";
        VX_LOG_ERROR("{}", text);
        throw std::runtime_error(text);
    }
    for (uint64_t r = 0; r < candidateNum; ++r) {
        const float *s = values + r * pitch;
        // Starts at class 0 so that no threshold can pick a class that was never scored.
        size_t best = 0;
        // The class score is scaled by the objectness s[4]; because the comparison is >=, ties go
        // to the higher class index.
        float bestScore = s[kRowHead] * s[4];
        for (size_t k = 1; k < classes; ++k) {
            const float score = s[kRowHead + k] * s[4];
            if (score >= bestScore) {
                bestScore = score;
                best = k;
            }
        }
        // The negated comparison also rejects NaN scores.
        if (!(bestScore >= confidence) || !std::isfinite(bestScore)) {
            continue;
        }
        if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2]) || !std::isfinite(s[3])) {
            continue;
        }
        VxObject object;
        object.type = config.names[best];
        object.confidence = bestScore;
        // The row stores centre x, centre y, width and height; the box is converted to its
        // top-left corner.
        object.box = cv::Rect2f(s[0] - 0.5f * s[2], s[1] - 0.5f * s[3], s[2], s[3]);
        // Four landmark pairs are taken in the order (13,14), (5,6), (7,8), (11,12); pair (9,10)
        // is not copied.
        object.keypoints = {{s[13], s[14]}, {s[5], s[6]}, {s[7], s[8]}, {s[11], s[12]}};
        candidates.push_back(std::move(object));
    }
}

void VxFaceYoloV5Detector::DecodeProposals(const float *, int, int, int, int, const std::vector<float> &, int,
                                           std::vector<VxObject> &) {}

// Uses the classConfs copied from the configuration at Init.
ClassConfidences VxFaceYoloV5Detector::GetClassConfidences(uint8_t sensitivity) {
    return ClassConfidencesBySensitivity(classConfs, sensitivity);
}

}  // namespace optiva
}  // namespace qelt
