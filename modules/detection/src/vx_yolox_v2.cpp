/*
 * Runs the grid-based YoloX detector. Init picks a built-in record through the first table word
 * found in the model path, sets the row-decoding switches and thresholds from that path, creates
 * the engine, and builds one anchor point per output row. Process loads the frame, runs the
 * engine, and decodes each output row into a candidate or a tag. It then suppresses boxes that
 * overlap above IoU 0.45 and scales the survivors back to frame pixels. The anchor grid, switches
 * and thresholds are shared state that only Init sets, so Process refuses to run before a
 * successful Init.
 */
#include "vx_yolox_v2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "nms.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"
#include "yolox_v2_configs.h"

namespace qelt {
namespace optiva {

namespace {

// IoU above which NonMaxSuppression drops the lower-scored box of a pair, whatever the classes of
// the two boxes.
constexpr float kNmsThreshold = 0.45f;

// Plain substring test with no word boundaries, so "KeenSight_enhance" also matches every
// "KeenSight_enhance_fast..." path.
bool Contains(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

bool ContainsAny(const std::string &text, std::initializer_list<const char *> words) {
    for (const char *word : words) {
        if (Contains(text, word)) {
            return true;
        }
    }
    return false;
}

// Very negative inputs overflow exp to infinity and give exactly 0; a NaN input gives NaN.
float Sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Nanoseconds are cut to whole microseconds before the division. For example, 1,234,567 ns becomes
// 1234 µs, which returns 1.234 ms.
float MillisecondsSince(std::chrono::system_clock::time_point start) {
    const auto elapsed = std::chrono::system_clock::now() - start;
    return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000) /
           1000.0f;
}

// Best of `count` logits after the sigmoid: the first index of the largest
// value, starting from score 0 at index 0. The sigmoid is monotone, so only
// the largest logit and the values that tie with it are transformed.
struct BestClass {
    int32_t index;
    float score;
};

BestClass BestOfLogits(const float *logits, int32_t count) {
    float top = -std::numeric_limits<float>::infinity();
    for (int32_t j = 0; j < count; ++j) {
        if (logits[j] > top) {
            top = logits[j];
        }
    }
    const float score = Sigmoid(top);  // 0 when no logit is a number
    // The test catches both 0 and NaN. A row whose logits are all NaN never raises `top`, so it
    // ends at the sigmoid of minus infinity, which is 0.
    if (!(score > 0.0f)) {
        return {0, 0.0f};
    }
    for (int32_t j = 0; j < count; ++j) {
        // Ties are judged after the sigmoid, so distinct large logits that both round to 1.0 count
        // as equal, and the first of them wins.
        if (Sigmoid(logits[j]) == score) {
            return {j, score};
        }
    }
    return {0, score};  // not reached
}

bool AllFinite(float a, float b, float c, float d, float e) {
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e);
}

// One row of the selection table.
struct ConfigRow {
    const char *word;
    const char *message;
    // Record 0 stands for a row that covers two records and is resolved by GetDetectConfig.
    int record;  // 1-based
    // When set and the path also holds "ptz", GetDetectConfig raises the person minConf to 0.5.
    // For record 1 it also sets the input size to 320x192.
    bool ptz;
    // Appended to the detector name, which the engine is created under.
    const char *suffix;
};

// The first row whose word occurs in the path wins, so each word must come before any shorter word
// it contains. For example, "KeenSight_enhance_fast_person" comes before "KeenSight_enhance_fast",
// which comes before "KeenSight_enhance". Plain "KeenSight" is last because every KeenSight path
// contains it.
const ConfigRow kConfigRows[] = {
    {"Mirrim_antispoof_attack", "Load Halvo antispoof attack model configs", 16, false, "_v11_antispoof_attack"},
    {"KeenSight_normal", "Load Halvo model configs", 5, false, "_v6_kolvbmf"},
    {"KeenSight_enhance_fast_person", "Load Halvo enhance fast person model configs", 11, true, "_v11_fast_person"},
    {"KeenSight_enhance_fast_vehicle", "Load Halvo enhance fast vehicle model configs", 10, false,
     "_v11_fast_vehicle"},
    {"KeenSight_enhance_fast_nir", "Load Halvo enhance fast NIR model configs", 12, false, "_v9_fast_nir"},
    {"KeenSight_enhance_fast_overhead", "Load Halvo enhance fast overhead model configs", 13, false,
     "_v9_fast_overhead"},
    {"KeenSight_enhance_fast", "Load Halvo enhance fast model configs", 4, true, "_v11n_fast"},
    {"KeenSight_enhance", nullptr, 0, true, nullptr},  // two records, by "_druv"
    {"Mirrim_detect_fast", "Load cam enhanced face detect fast model configs", 15, false, "_v11_fast_facedet"},
    {"KeenSight_face_enhance", "Load Pellund enhanced face detect model configs", 14, false, "_v9_fast_facedet"},
    {"KeenSight_zarno_enhance", "Load Vesk zarno model configs", 3, false, "_v9_kolvbmf"},
    {"KeenSight_zarno", "Load Vesk zarno model configs", 2, true, "_v6_kolv"},
    {"KeenSight_tag_enhance", "Load KeenSight Tag Enhance model", 6, false, "_v9_tag"},
    {"KeenSight_gun_enhance", "Load KeenSight Gun Enhance model", 8, false, "_v9_gun"},
    {"KeenSight_fire_enhance", "Load KeenSight Fire Enhance model", 7, false, "_v9_fire"},
    {"KeenSight", "Load Tarn memory built-in model", 1, true, "_v6_tarn_kolv"},
};

// Chosen for the "KeenSight_enhance" row when the path also holds "_druv".
const ConfigRow kEnhanceDruv = {"KeenSight_enhance", "Load x86 Orvell-style Halvo enhance model configs", 5, true,
                                "_v11_kolvbmf"};
const ConfigRow kEnhance = {"KeenSight_enhance", "Load x86 Halvo enhance model configs", 9, true, "_v9_kolvbmfg"};
// Used when no row word occurs in the path: record 1, logged as a warning, and never adjusted for
// "ptz".
const ConfigRow kFallback = {"", "Unrecognized model to get detect config, use standard tarn config instead", 1, false,
                             "_v6_tarn_kolv"};

// Class names the tag output renames; any name not listed is written unchanged.
const std::map<std::string, std::string> kTagLabels = {
    {"skis", "ski"},       {"potted plant", "plant pot"}, {"cell phone", "cellphone"}, {"scissors", "scissor"},
    {"hot dog", "hotdog"}, {"sports ball", "ball"},       {"hair drier", "tool"},
};

}  // namespace

// Base name; each GetDetectConfig call appends the chosen record's suffix to it.
VxYoloXV2::VxYoloXV2() { name = "YoloXV2"; }

VxYoloXV2::~VxYoloXV2() = default;

YoloXV2Config VxYoloXV2::GetDetectConfig(const std::string &modelPath) {
    VX_LOG_INFO("Load Model Config with Model: {}", modelPath);
    const ConfigRow *row = &kFallback;
    for (const ConfigRow &candidate : kConfigRows) {
        if (Contains(modelPath, candidate.word)) {
            row = &candidate;
            break;
        }
    }
    // Record 0 marks the enhance row. A path with "_druv" picks record 5, and any other path picks
    // record 9.
    if (row->record == 0) {
        row = Contains(modelPath, "_druv") ? &kEnhanceDruv : &kEnhance;
    }
    // Compared by address because only the fallback row is logged as a warning.
    if (row == &kFallback) {
        VX_LOG_WARN("{}", row->message);
    } else {
        VX_LOG_INFO("{}", row->message);
    }

    // A copy, so the adjustments below never reach the shared built-in record.
    YoloXV2Config selected = BuiltinYoloXV2Configs().at(row->record - 1);
    if (row->ptz && Contains(modelPath, "ptz")) {
        const auto person = selected.multiLabelConfs.find(VxObjectType::person);
        if (person != selected.multiLabelConfs.end()) {
            person->second.minConf = 0.5f;
        }
        if (row->record == 1) {
            selected.modelInputW = 320;
            selected.modelInputH = 192;
        }
    }
    // Record 6, the KeenSight_tag_enhance record, gets the first 80 extended types appended to its
    // copy. Each type gets threshold 0.75 and an index equal to its value.
    if (row->record == 6) {
        for (uint32_t i = 0; i < 80; ++i) {
            const auto type = static_cast<VxObjectTypeExt>(i);
            selected.extClassConfs[type] = 0.75f;
            selected.extNames.push_back(type);
            selected.extIndices[type] = static_cast<int32_t>(i);
        }
    }
    name += row->suffix;
    return selected;
}

int VxYoloXV2::Init(const std::string &modelPath, int, int, float confidenceArg) {
    // Cleared first, so an exception part way through Init leaves Process refusing to run.
    ready = false;
    config = GetDetectConfig(modelPath);
    VX_LOG_DEBUG("Detect config:\n{}", nlohmann::json(config).dump(4));

    // Per-class thresholds read later by GenerateProposals and GetClassConfidences.
    classConfs = config.multiLabelConfs;
    numClasses = static_cast<int32_t>(config.names.size());
    for (VxObjectType type : config.names) {
        VX_LOG_INFO("name: {}", static_cast<int>(type));
    }

    // For a "ptz" path that holds a dot, everything from the last underscore is cut. For example,
    // "m/KeenSight_v6_ptz.bin" becomes "m/KeenSight_v6". The record is still chosen from the full
    // path, but the switches below are read from the cut one.
    std::string enginePath = modelPath;
    if (Contains(enginePath, "ptz") && Contains(enginePath, ".")) {
        const size_t underscore = enginePath.rfind('_');
        if (underscore != std::string::npos) {
            enginePath.erase(underscore);
        }
    }

    // Every switch follows the path of this Init: switches left from an
    // earlier model would decode rows of the wrong length or class list.
    isLtrbOutput = ContainsAny(
        enginePath, {"KeenSight_enhance", "KeenSight_zarno_enhance", "KeenSight_face_enhance", "Mirrim_detect"});
    // Raw-box rows hold left, top, width and height in model pixels, followed by class scores that
    // are used without a sigmoid.
    isRawBoxOutput = Contains(enginePath, "Mirrim_antispoof_attack");
    isTagMode = ContainsAny(enginePath, {"KeenSight_tag_enhance", "KeenSight_gun_enhance", "KeenSight_fire_enhance"});
    // Face models are scaled back by the model input size instead of the fitted size, and they
    // never use per-class thresholds.
    isFaceMode = ContainsAny(enginePath, {"KeenSight_face_enhance", "Mirrim_detect"});
    extClassConfs.clear();
    // In tag mode the overall threshold is the smallest class threshold, capped at 1.0. With every
    // type at 0.75 it becomes 0.75, and with no types it stays 1.0.
    if (isTagMode) {
        extClassConfs = config.extClassConfs;
        multiLabelMode = true;
        numClasses = static_cast<int32_t>(config.extNames.size());
        confidence = 1.0f;
        for (const auto &entry : extClassConfs) {
            confidence = std::min(confidence, entry.second);
        }
    } else if (confidenceArg < 0.0f) {
        VX_LOG_INFO("Multi label confidence mode");
        multiLabelMode = !isFaceMode;
        confidence = 1.0f;
        for (const auto &entry : classConfs) {
            confidence = std::min(confidence, entry.second.minConf);
        }
    } else {
        multiLabelMode = false;
        confidence = confidenceArg;
        VX_LOG_INFO("Single Detector Confidence Mode. Threshold: {}", confidence);
    }

    CreateEngine(NeuralEngineType::automatic, name, enginePath, config.inPortNames, config.outPortNames,
                 static_cast<int32_t>(config.modelInputW), static_cast<int32_t>(config.modelInputH), 3,
                 InputChannelOrder::rgb, 0);
    // Must follow CreateEngine, because the grid is built from the engine's input size.
    BuildAnchorGrid();
    ready = true;
    VX_LOG_INFO("Successfully Initialized detector: {}", name);
    return 0;
}

// Points run stride by stride, then row by row, then column by column, and this order must match
// the order of the output rows. Integer division drops partial cells. For example, a 320x192 input
// with strides 8, 16 and 32 gives 40*24 + 20*12 + 10*6 = 1260 points.
void VxYoloXV2::BuildAnchorGrid() {
    anchorPoints.clear();
    const int32_t width = GetInputWidth();
    const int32_t height = GetInputHeight();
    for (int32_t stride : config.strides) {
        // Skipped to avoid dividing by zero or walking a negative grid.
        if (stride <= 0) {
            continue;
        }
        const int32_t rows = height / stride;
        const int32_t columns = width / stride;
        for (int32_t y = 0; y < rows; ++y) {
            for (int32_t x = 0; x < columns; ++x) {
                anchorPoints.push_back(AnchorPoint{x, y, stride});
            }
        }
    }
}

int VxYoloXV2::Process(const unsigned char *data, int width, int height, FrameColorFormat format,
                       std::vector<VxObject> &objects) {
    // Forwards with option 0 and an empty auxiliary image, neither of which the full overload
    // reads.
    return Process(data, width, height, format, 0, objects);
}

int VxYoloXV2::Process(const unsigned char *data, int width, int height, FrameColorFormat format, uint64_t option,
                       std::vector<VxObject> &objects) {
    return Process(data, width, height, cv::Mat(), format, option, objects);
}

int VxYoloXV2::Process(const unsigned char *data, int width, int height, const cv::Mat &, FrameColorFormat format,
                       uint64_t, std::vector<VxObject> &objects) {
    // Without Init the anchor grid and the engine would not match any model.
    if (!ready) {
        VX_LOG_ERROR("Process called without a successful Init");
        throw std::runtime_error("Assertion error.");
    }
    // Describes the caller's frame as channels, height and width under the first input port name.
    const TensorDesc frame(config.inPortNames[0],
                           {3u, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
    // Cleared before decoding, so the result replaces the caller's vector instead of extending it.
    objects.clear();
    if (isFaceMode) {
        LoadInputFrame(data, frame, format, mean, scale, 1);
    } else {
        // Raw-box (attack) rows are mapped back like every other fitted
        // model: letterbox in, divide by the fitted size out.
        LoadInputFrame(data, frame, format, mean, scale, fitInferW, fitInferH);
    }
    if (!RunEngine()) {
        // The outputs would still hold the previous run.
        VX_LOG_ERROR("VxYoloXV2::Process RunEngine failed");
        throw std::runtime_error("VxYoloXV2::Process RunEngine failed");
    }

    // Factor from model pixels to frame pixels. A 1920-wide frame over a fitted width of 320 gives
    // sx = 6, so a box at x 10 with width 50 maps to x 60 with width 300.
    const float sx = isFaceMode ? static_cast<float>(width) / static_cast<float>(config.modelInputW)
                                : static_cast<float>(width) / static_cast<float>(fitInferW);
    const float sy = isFaceMode ? static_cast<float>(height) / static_cast<float>(config.modelInputH)
                                : static_cast<float>(height) / static_cast<float>(fitInferH);
    const cv::Rect2f frameRect(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    auto mapBack = [&](VxObject &object) {
        object.box.x *= sx;
        object.box.width *= sx;
        object.box.y *= sy;
        object.box.height *= sy;
        object.box = squeezeRect(object.box, frameRect);
    };

    // GenerateTags has already suppressed the tags, so they only need scaling.
    if (isTagMode) {
        GenerateTags(objects);
        for (VxObject &object : objects) {
            mapBack(object);
        }
        return 0;
    }

    auto start = std::chrono::system_clock::now();
    std::vector<VxObject> proposals;
    GenerateProposals(proposals);
    VX_LOG_DEBUG("Extract time: {} ms", MillisecondsSince(start));

    start = std::chrono::system_clock::now();
    VX_LOG_DEBUG("proposals num: {}", proposals.size());
    // Suppression works in model pixels across all classes and outputs, before the boxes are
    // scaled.
    NonMaxSuppression(proposals, objects, kNmsThreshold);
    for (VxObject &object : objects) {
        mapBack(object);
        // Pet detections are reported as animal only after suppression, so pets and animals
        // compete as separate classes in no way.
        if (object.type == VxObjectType::pet) {
            object.type = VxObjectType::animal;
        }
    }
    VX_LOG_DEBUG("NMS time: {} ms", MillisecondsSince(start));
    return 0;
}

const float *VxYoloXV2::OutputRows(const std::string &outputName, int32_t rowLength, int32_t pitch) {
    const float *rows = GetOutputBuffer(outputName, 0);
    if (rows == nullptr) {
        VX_LOG_ERROR("Output {} has no buffer; skipped", outputName);
        return nullptr;
    }
    const size_t found = GetOutputBufferLength(outputName, 0);
    // The last row needs only its own values and not its padding. With 1260 points, rows of 6 and
    // a pitch of 8, this is 1259 * 8 + 6 = 10078 values. With no points, 0 values are expected.
    const size_t expected =
        anchorPoints.empty() ? 0 : (anchorPoints.size() - 1) * static_cast<size_t>(pitch) + rowLength;
    if (found < expected) {
        VX_LOG_ERROR("Output {} holds {} values, {} expected ({} rows of {}); skipped", outputName, found, expected,
                     anchorPoints.size(), rowLength);
        return nullptr;
    }
    return rows;
}

void VxYoloXV2::GenerateProposals(std::vector<VxObject> &proposals) {
    VX_LOG_DEBUG("num anchors: {}", anchorPoints.size());
    // Rows with four box values have no objectness column; classic rows carry the box and then
    // objectness in column 4.
    const bool fourBoxValues = isLtrbOutput || isRawBoxOutput;
    // Capped by the name list, so a larger numClasses never indexes past config.names; the row
    // length below still uses numClasses.
    const int32_t classes = std::min<int32_t>(numClasses, static_cast<int32_t>(config.names.size()));
    const int32_t rowLength = numClasses + (fourBoxValues ? 4 : 5);
    const int32_t pitch = AlignOutputStride(rowLength);
    const int32_t firstClass = fourBoxValues ? 4 : 5;

    // Threshold of each class channel; a row below the lowest of them cannot
    // pass, whatever its class.
    std::vector<float> thresholds(classes, confidence);
    std::vector<bool> missing(classes, false);
    float lowest = std::numeric_limits<float>::infinity();
    bool nanThreshold = false;  // a NaN threshold lets every score through
    // In multi-label mode each class takes its minConf. A class with no entry is marked and left
    // out of `lowest`.
    for (int32_t k = 0; k < classes; ++k) {
        if (multiLabelMode) {
            const auto entry = classConfs.find(config.names[k]);
            if (entry == classConfs.end()) {
                missing[k] = true;
                continue;
            }
            thresholds[k] = entry->second.minConf;
        }
        nanThreshold = nanThreshold || std::isnan(thresholds[k]);
        lowest = std::min(lowest, thresholds[k]);
    }
    // std::min skips a NaN threshold, and a NaN threshold lets any score pass its class test. The
    // prefilter is therefore disabled so that it cannot reject such rows.
    if (nanThreshold) {
        lowest = -std::numeric_limits<float>::infinity();
    }

    // Each output is decoded on its own against the same anchor grid and must hold one row per
    // point.
    for (const std::string &outputName : GetOutputNames()) {
        const float *rows = OutputRows(outputName, rowLength, pitch);
        if (rows == nullptr || classes == 0) {
            continue;
        }
        for (size_t i = 0; i < anchorPoints.size(); ++i) {
            const float *p = rows + i * static_cast<size_t>(pitch);
            float objectness = 1.0f;
            if (!fourBoxValues) {
                objectness = Sigmoid(p[4]);
                // The objectness gate uses the overall threshold even in multi-label mode.
                if (confidence > objectness) {
                    continue;
                }
            }
            BestClass best;
            // Raw scores: the largest score above 0 wins, with the first one kept on ties. A row
            // with no positive score gives class 0 with score 0.
            if (isRawBoxOutput) {
                best = {0, 0.0f};
                for (int32_t j = 0; j < classes; ++j) {
                    if (p[firstClass + j] > best.score) {
                        best = {j, p[firstClass + j]};
                    }
                }
            } else {
                best = BestOfLogits(p + firstClass, classes);
                // For example, objectness 0.8 and a best class sigmoid of 0.9 give a score of
                // 0.72.
                best.score *= objectness;
            }
            if (best.score < lowest) {
                continue;
            }
            const VxObjectType type = config.names[best.index];
            // Rows whose best class is gun are dropped here and never reach the caller.
            if (type == VxObjectType::gun) {
                continue;
            }
            if (missing[best.index]) {
                // A best class without a threshold aborts the whole run instead of skipping the
                // row.
                throw std::out_of_range("map::at");
            }
            // A score equal to the threshold passes.
            if (thresholds[best.index] > best.score) {
                continue;
            }
            const AnchorPoint &anchor = anchorPoints[i];
            const float s = static_cast<float>(anchor.stride);
            const float gx = static_cast<float>(anchor.gridX);
            const float gy = static_cast<float>(anchor.gridY);
            float left, top, width, height;
            if (isLtrbOutput) {
                // Distances from the cell centre, in stride units. With gx 10, s 8, p[0] 2 and
                // p[2] 3, the box runs from 68 to 108, which makes the width 40.
                left = (gx - p[0] + 0.5f) * s;
                top = (gy - p[1] + 0.5f) * s;
                width = (gx + p[2] + 0.5f) * s - left;
                height = (gy + p[3] + 0.5f) * s - top;
            } else if (isRawBoxOutput) {
                left = p[0];
                top = p[1];
                width = p[2];
                height = p[3];
            } else {
                // Centre offset from the cell corner and log size. With gx 10, p[0] 0.5, p[2] 0
                // and s 8, the width is 8, the centre is 84 and the left edge is 80.
                width = std::exp(p[2]) * s;
                height = std::exp(p[3]) * s;
                left = (gx + p[0]) * s - 0.5f * width;
                top = (gy + p[1]) * s - 0.5f * height;
            }
            // NaN scores pass the threshold test and large offsets overflow
            // exp: neither may reach the suppression or the caller.
            if (!AllFinite(best.score, left, top, width, height)) {
                continue;
            }
            proposals.emplace_back();
            VxObject &object = proposals.back();
            object.type = type;
            object.confidence = best.score;
            object.box = cv::Rect2f(left, top, width, height);
        }
    }
}

void VxYoloXV2::GenerateTags(std::vector<VxObject> &objects) {
    VX_LOG_DEBUG("num anchors: {}", anchorPoints.size());
    const int32_t classes = std::min<int32_t>(numClasses, static_cast<int32_t>(config.extNames.size()));
    // Tag rows are four distances followed by one logit per extended type, with no objectness
    // column.
    const int32_t rowLength = numClasses + 4;
    const int32_t pitch = AlignOutputStride(rowLength);
    std::vector<VxObject> tags;
    for (const std::string &outputName : GetOutputNames()) {
        const float *rows = OutputRows(outputName, rowLength, pitch);
        if (rows == nullptr || classes == 0) {
            continue;
        }
        for (size_t i = 0; i < anchorPoints.size(); ++i) {
            const float *p = rows + i * static_cast<size_t>(pitch);
            const BestClass best = BestOfLogits(p + 4, classes);
            const VxObjectTypeExt type = config.extNames[best.index];
            // After a tag-mode Init this is always the per-type threshold, and at() throws for a
            // type with no entry.
            const float threshold = multiLabelMode ? extClassConfs.at(type) : confidence;
            if (threshold > best.score) {
                continue;
            }
            const AnchorPoint &anchor = anchorPoints[i];
            const float s = static_cast<float>(anchor.stride);
            const float gx = static_cast<float>(anchor.gridX);
            const float gy = static_cast<float>(anchor.gridY);
            const float left = (gx - p[0] + 0.5f) * s;
            const float top = (gy - p[1] + 0.5f) * s;
            const float width = (gx + p[2] + 0.5f) * s - left;
            const float height = (gy + p[3] + 0.5f) * s - top;
            if (!AllFinite(best.score, left, top, width, height)) {
                continue;
            }
            const std::string &modelName = s_VxObjectTypeExtToString.at(type);
            const auto alias = kTagLabels.find(modelName);
            tags.emplace_back();
            VxObject &object = tags.back();
            // The class travels in `tag`, so the type stays none.
            object.type = VxObjectType::none;
            object.confidence = best.score;
            object.box = cv::Rect2f(left, top, width, height);
            object.tag = alias != kTagLabels.end() ? alias->second : modelName;
        }
    }
    // Tags of all classes compete in a single suppression, and the survivors are appended to
    // `objects`.
    NonMaxSuppression(tags, objects, kNmsThreshold);
}

// Sets the overall threshold only; in multi-label mode the per-class minConf values still decide
// each class.
void VxYoloXV2::SetConfidence(float value) { confidence = value; }

cv::Size VxYoloXV2::GetInferSize() { return cv::Size(GetInputWidth(), GetInputHeight()); }

// Sensitivity 0 returns the thresholds unchanged.
ClassConfidences VxYoloXV2::GetClassConfidences(uint8_t sensitivity) {
    return ClassConfidencesBySensitivity(classConfs, sensitivity);
}

std::map<VxObjectType, int32_t> VxYoloXV2::GetDetectorIndices() { return config.indices; }

}  // namespace optiva
}  // namespace qelt
