/*
 * Single-class SSD-lite face detector. Init loads the built-in 640 x 640 configuration, checks
 * that it has three levels, precomputes normalised prior boxes per level, creates the engine and
 * derives each level's feature map size and plane row pitch. Process loads the frame and runs the
 * engine. Then, level by level, it collects the priors whose face score passes confThreshold into
 * the reusable pos* scratch vectors and decodes their boxes from the regression planes. Candidates
 * from all levels are pooled, optionally suppressed, and only the objects newly appended are
 * scaled from the fitted input back to frame pixels.
 */
#include "qelt/optiva/vx_face_ssdlite_detector.h"

#include <cmath>
#include <stdexcept>

#include "model_timing.h"
#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

namespace {

constexpr size_t kLevels = 3;

bool Finite(float a, float b, float c, float d) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

// Logs and throws when an output holds fewer floats than the layout needs.
[[noreturn]] void ShortOutput(const std::string &output, size_t expected, size_t found) {
    const std::string text = "Model output " + output + " holds " + std::to_string(found) + " floats, " +
                             std::to_string(expected) + " expected";
    VX_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
}

}  // namespace

const SSDLiteConfig &BuiltinSSDLiteConfig() {
    // The prior counts {2, 2, 6} match the lengths of the three size lists, which belong to
    // strides 16, 32 and 64; sizes are in input pixels.
    static const SSDLiteConfig config(640, 640, {{VxObjectType::face, VxObjectConf(0.5f, 0.5f, {300, 2000})}},
                                      {VxObjectType::face}, {{VxObjectType::face, 0}}, {2, 2, 6}, {16, 32, 64},
                                      {{32, 48}, {64, 96}, {128, 192, 256, 320, 384, 448}}, {"input"},
                                      {"regression_stride_16", "regression_stride_32", "regression_stride_64"},
                                      {"classification_stride_16", "classification_stride_32",
                                       "classification_stride_64"});
    return config;
}

namespace {
// Built before main like the other configurations.
const SSDLiteConfig &kBuiltAtStart = BuiltinSSDLiteConfig();
}  // namespace

VxFaceSSDLiteDetector::~VxFaceSSDLiteDetector() = default;

int VxFaceSSDLiteDetector::Init(const std::string &modelPath, int, int, float) {
    // Cleared first so that a throw further down leaves Process refusing to run.
    ready = false;
    config = BuiltinSSDLiteConfig();
    // Converted to JSON only so the configuration can be logged.
    nlohmann::json printed = config;
    VX_LOG_DEBUG("Detect config:\n{}", printed.dump(4));
    classConfs = config.multiLabelConfs;
    clsPortNames = config.clsPortNames;
    regPortNames = config.regPortNames;
    anchorNum = config.anchorNum;
    anchorStride = config.anchorStride;
    anchorSize = config.anchorSize;
    // Every per-level loop indexes these with 0 to 2, so a configuration with another level count
    // is rejected here.
    if (anchorNum.size() != kLevels || anchorStride.size() != kLevels || anchorSize.size() != kLevels ||
        clsPortNames.size() != kLevels || regPortNames.size() != kLevels) {
        VX_LOG_ERROR("SSDLite configuration needs {} levels", kLevels);
        throw std::runtime_error("Assertion error.");
    }
    GenerateAnchors(config.modelInputH, config.modelInputW);
    CreateEngine(NeuralEngineType::automatic, "SSDLiteFaceDetector", modelPath, config.inPortNames, config.outPortNames,
                 static_cast<int32_t>(config.modelInputW), static_cast<int32_t>(config.modelInputH), 3,
                 InputChannelOrder::bgr, 0);
    // Feature map sides come from the input size over the stride: 640 / 16 = 40, 640 / 32 = 20 and
    // 640 / 64 = 10 cells.
    CalculateFeatureMapSize(config.modelInputH, config.modelInputW);
    ready = true;
    return 0;
}

void VxFaceSSDLiteDetector::CalculateFeatureMapSize(uint32_t height, uint32_t width) {
    for (size_t i = 0; i < kLevels; ++i) {
        featureMapW[i] = width / anchorStride[i];
        featureMapH[i] = height / anchorStride[i];
        // The pitch is the row length used to index a regression plane; the width is the number of
        // cells actually in a row.
        featureMapPitch[i] = static_cast<uint32_t>(AlignOutputStride(static_cast<int32_t>(featureMapW[i])));
        VX_LOG_DEBUG("Feature map: {}, width: {}, pitch: {}", i, featureMapW[i], featureMapPitch[i]);
    }
    clsNumPitch = static_cast<uint32_t>(AlignOutputStride(2));
    VX_LOG_DEBUG("_clsNumPitch: {}", clsNumPitch);
}

// Each prior is centred in its cell, with its side length divided by the input side. For example,
// stride 16, column 2, row 0 on a 640 input gives cx = 2.5 * 16 / 640 = 0.0625 and cy = 0.0125,
// and size 32 gives w = h = 0.05. Priors are stored row, then column, then prior, the order
// RunPerStride indexes them in.
void VxFaceSSDLiteDetector::GenerateAnchors(uint32_t height, uint32_t width) {
    anchors.clear();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    for (size_t i = 0; i < kLevels; ++i) {
        const uint32_t stride = anchorStride[i];
        const uint32_t rows = height / stride, columns = width / stride;
        std::vector<BoxFloat> level;
        level.reserve(size_t{rows} * columns * anchorNum[i]);
        for (uint32_t j = 0; j < rows; ++j) {
            for (uint32_t k = 0; k < columns; ++k) {
                for (uint32_t l = 0; l < anchorNum[i]; ++l) {
                    // at() throws if a level lists fewer sizes than its prior count.
                    const float size = static_cast<float>(anchorSize[i].at(l));
                    level.push_back(BoxFloat{(static_cast<float>(k) + 0.5f) * static_cast<float>(stride) / w,
                                             (static_cast<float>(j) + 0.5f) * static_cast<float>(stride) / h, size / w,
                                             size / h});
                }
            }
        }
        anchors.push_back(std::move(level));
    }
}

int VxFaceSSDLiteDetector::Process(const unsigned char *data, int width, int height, FrameColorFormat format,
                                   uint64_t option, std::vector<VxObject> &objects) {
    // Delegates with an empty aux image, which the main overload ignores.
    return Process(data, width, height, cv::Mat(), format, option, objects);
}

int VxFaceSSDLiteDetector::Process(const unsigned char *data, int width, int height, const cv::Mat &,
                                   FrameColorFormat format, uint64_t, std::vector<VxObject> &objects) {
    if (!ready || !engine) {
        VX_LOG_ERROR("VxFaceSSDLiteDetector::Process called without a successful Init");
        throw std::runtime_error("Assertion error.");
    }
    // Described at the caller's frame size; the fitted size reported back is what the boxes are
    // mapped back through below.
    const TensorDesc desc(config.inPortNames[0], {3, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
    int32_t fitInferW = 0, fitInferH = 0;
    LoadInputFrame(data, desc, format, mean, scale, fitInferW, fitInferH);
    VX_LOG_DEBUG("data: w={}, h={}, fitInferW={}, fitInferH={}", width, height, fitInferW, fitInferH);

    int64_t start = ModelClockNs();
    if (!RunEngine()) {
        VX_LOG_ERROR("VxFaceSSDLiteDetector::Process RunEngine failed");
        throw std::runtime_error("VxFaceSSDLiteDetector::Process RunEngine failed");
    }
    VX_LOG_DEBUG("Run Engine Time: {} ms", ModelElapsedMs(start));

    start = ModelClockNs();
    std::vector<VxObject> candidates;
    for (size_t i = 0; i < kLevels; ++i) {
        RunPerStride(i, candidates);
    }
    // Objects already in the list belong to the caller and are not mapped again.
    const size_t first = objects.size();
    // Suppression sees candidates from all three levels at once, because they are pooled first.
    if (nmsEnabled) {
        NonMaxSuppression(candidates, objects, nmsThreshold);
    } else {
        objects.insert(objects.end(), candidates.begin(), candidates.end());
    }
    for (size_t n = first; n < objects.size(); ++n) {
        cv::Rect2f &box = objects[n].box;
        // For example, a frame 1280 wide fitted to a width of 640 gives a factor of 2, so x = 100
        // in input pixels becomes 200.
        box.x = box.x * static_cast<float>(width) / static_cast<float>(fitInferW);
        box.width = box.width * static_cast<float>(width) / static_cast<float>(fitInferW);
        box.y = box.y * static_cast<float>(height) / static_cast<float>(fitInferH);
        box.height = box.height * static_cast<float>(height) / static_cast<float>(fitInferH);
        VX_LOG_DEBUG("bbox: {}, {}, {}, {}, conf={}", box.x, box.y, box.width, box.height, objects[n].confidence);
    }
    VX_LOG_DEBUG("PostProcess Time: {} ms", ModelElapsedMs(start));
    return 0;
}

uint32_t VxFaceSSDLiteDetector::GetAllPositiveClsResult(size_t level, float threshold) {
    const std::string &output = clsPortNames[level];
    // Scores are contiguous per cell, ordered row, column, prior, unlike the pitched regression
    // planes.
    const float *scores = GetOutputBuffer(output, 1);
    if (scores == nullptr) {
        VX_LOG_ERROR("Invalid pointer for classification feature map {}", level);
        throw std::runtime_error("Invalid pointer for classification feature map");
    }
    const uint32_t w = featureMapW[level], h = featureMapH[level], a = anchorNum[level];
    const size_t needed = size_t{w} * h * a;
    const size_t found = GetOutputBufferLength(output, 1);
    // Checked before the scan so the loop never reads past the buffer.
    if (found < needed) {
        ShortOutput(output, needed, found);
    }
    uint32_t count = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const float *cell = scores + (size_t{y} * w + x) * a;
            for (uint32_t k = 0; k < a; ++k) {
                // An infinite score is a broken output, not a confident face.
                if (cell[k] > threshold && std::isfinite(cell[k])) {
                    // RunPerStride sized the scratch vectors to w * h * a beforehand, so count
                    // cannot pass their end; this method relies on that order of calls.
                    posLocations[count] = {x, y};
                    posAnchorIds[count] = k;
                    posScores[count] = cell[k];
                    ++count;
                }
            }
        }
    }
    return count;
}

void VxFaceSSDLiteDetector::RunPerStride(size_t level, std::vector<VxObject> &candidates) {
    const uint32_t w = featureMapW[level], h = featureMapH[level], a = anchorNum[level];
    // The upper bound on positives is every prior of every cell; level 0, for example, has 40 * 40
    // * 2 = 3200.
    const size_t most = size_t{w} * h * a;
    posAnchorIds.resize(most);
    posLocations.resize(most);
    posScores.resize(most);
    const uint32_t count = GetAllPositiveClsResult(level, confThreshold);
    VX_LOG_DEBUG("stride:{} => positive counts: {}", level, count);
    // With no positives, the regression outputs are never fetched.
    if (count == 0) {
        return;
    }

    // The 4A regression planes of the level, each checked once.
    const std::string &output = regPortNames[level];
    // The last cell is at row h - 1, column w - 1, so a plane needs pitch * (h - 1) + w floats; w
    // = h = 40 with pitch 40 gives 1600.
    const size_t planeLength = size_t{featureMapPitch[level]} * (h - 1) + w;
    std::vector<const float *> planes(4 * size_t{a});
    // Planes 4k to 4k + 3 hold dx, dy, dw and dh for prior k.
    for (uint32_t c = 0; c < 4 * a; ++c) {
        planes[c] = GetOutputBuffer(output, static_cast<int32_t>(c));
        if (planes[c] == nullptr) {
            VX_LOG_ERROR("Invalid pointer for regression feature map {}", level);
            throw std::runtime_error("Invalid pointer for regression feature map");
        }
        const size_t found = GetOutputBufferLength(output, static_cast<int32_t>(c));
        if (found < planeLength) {
            ShortOutput(output, planeLength, found);
        }
    }

    // The engine's input size turns normalised coordinates into input pixels.
    const float inputW = static_cast<float>(GetInputWidth()), inputH = static_cast<float>(GetInputHeight());
    for (uint32_t n = 0; n < count; ++n) {
        const uint32_t k = posAnchorIds[n];
        const uint32_t x = posLocations[n].first, y = posLocations[n].second;
        const size_t at = size_t{featureMapPitch[level]} * y + x;
        const float dx = planes[4 * k][at], dy = planes[4 * k + 1][at];
        const float dw = planes[4 * k + 2][at], dh = planes[4 * k + 3][at];

        // Same row, column, prior order as GenerateAnchors.
        const BoxFloat &prior = anchors[level][(size_t{y} * w + x) * a + k];
        // SSD-style decoding with 0.1 for centres and 0.2 for sizes. For example, with prior w =
        // 0.05, dx = 1 moves cx by 0.005, and dw = 0 keeps bw at 0.05, or 32 pixels at 640.
        const float cx = dx * 0.1f * prior.w + prior.cx;
        const float cy = dy * 0.1f * prior.h + prior.cy;
        const float bw = std::exp(0.2f * dw) * prior.w;
        const float bh = std::exp(0.2f * dh) * prior.h;
        float x1 = cx - 0.5f * bw, y1 = cy - 0.5f * bh;
        float x2 = x1 + bw, y2 = y1 + bh;
        x1 *= inputW, x2 *= inputW;
        y1 *= inputH, y2 *= inputH;
        // A large dw makes exp overflow to infinity; such boxes are dropped before suppression.
        if (!Finite(x1, y1, x2, y2)) {
            VX_LOG_WARN("Skipped a face whose box is not finite at level {}", level);
            continue;
        }
        // Corners are in input pixels, and the confidence is the raw classification score.
        candidates.emplace_back(cv::Point2f(x1, y1), cv::Point2f(x2, y2), VxObjectType::face, 0u, false, posScores[n]);
    }
}

ClassConfidences VxFaceSSDLiteDetector::GetClassConfidences(uint8_t sensitivity) {
    // classConfs holds the configuration's per-class settings, copied there by Init.
    return ClassConfidencesBySensitivity(classConfs, sensitivity);
}

// Returns a fixed map rather than reading the configuration.
std::map<VxObjectType, int32_t> VxFaceSSDLiteDetector::GetDetectorIndices() { return {{VxObjectType::face, 0}}; }

}  // namespace optiva
}  // namespace qelt
