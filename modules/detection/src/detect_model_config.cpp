/*
 * Maps a 0 to 255 sensitivity onto each class threshold and writes the three model configuration
 * kinds as JSON with shared members. The threshold scale runs from minConf at sensitivity 100,
 * through conf at 50, up to 1.0 at 0. The JSON writers turn every class key into its name through
 * one lookup table and print maps as [name, value] pairs in key order.
 */
#include "detect_model_config.h"

#include <algorithm>

namespace qelt {
namespace optiva {

using nlohmann::json;

// Throws std::out_of_range when `type` has no entry. Above 100 the stored conf is kept. From 51 to
// 100 the result moves linearly from conf towards minConf, and from 0 to 50 it rises towards 1.0.
// With conf 0.6 and minConf 0.4, sensitivity 75 gives 0.4 + 0.2 * 25 / 50 = 0.5, and sensitivity
// 25 gives 0.6 + 0.4 * 25 / 50 = 0.8.
float GetConfidenceBySensitivity(uint8_t sensitivity, VxObjectType type, const ClassConfMap &confidences) {
    const VxObjectConf &entry = confidences.at(type);
    if (sensitivity > 100) {
        return entry.conf;
    }
    if (sensitivity > 50) {
        return entry.minConf + (entry.conf - entry.minConf) * static_cast<float>(100 - sensitivity) / 50.0f;
    }
    return entry.conf + (1.0f - entry.conf) * static_cast<float>(50 - sensitivity) / 50.0f;
}

ClassConfMap ClassConfidencesBySensitivity(const ClassConfMap &confidences, uint8_t sensitivity) {
    ClassConfMap result = confidences;
    // Sensitivity 0 returns the copy untouched instead of raising every threshold to 1.0. Only
    // conf changes; minConf and the times keep their values.
    if (sensitivity != 0) {
        for (auto &entry : result) {
            entry.second.conf = GetConfidenceBySensitivity(sensitivity, entry.first, confidences);
        }
    }
    return result;
}

const std::string &DetectConfigClassName(VxObjectType type) {
    static const std::map<VxObjectType, std::string> kNames = {
        {VxObjectType::none, "none"},       {VxObjectType::person, "person"},
        {VxObjectType::face, "face"},       {VxObjectType::vehicle, "vehicle"},
        {VxObjectType::package, "package"}, {VxObjectType::animal, "animal"},
        {VxObjectType::car, "car"},         {VxObjectType::bus, "bus"},
        {VxObjectType::truck, "truck"},     {VxObjectType::van, "van"},
        {VxObjectType::suv, "suv"},         {VxObjectType::bike, "bike"},
        {VxObjectType::motorcycle, "motorcycle"}, {VxObjectType::gun, "gun"},
    };
    const auto found = kNames.find(type);
    // Types outside the table get the name of the table's first entry in key order.
    return found != kNames.end() ? found->second : kNames.begin()->second;
}

// The floats are widened to double before they reach the JSON value.
void to_json(json &j, const VxObjectConf &conf) {
    j = json{{"conf", static_cast<double>(conf.conf)},
             {"minConf", static_cast<double>(conf.minConf)},
             {"onMonoTime", conf.onMonoTime},
             {"offMonoTime", conf.offMonoTime}};
}

namespace {

// The members every configuration prints; the caller adds its own.
json CommonJson(const DetectModelConfig &config, uint32_t modelInputW, uint32_t modelInputH,
                const std::vector<std::string> &inPortNames, const std::vector<std::string> &outPortNames) {
    json confs = json::array();
    for (const auto &entry : config.multiLabelConfs) {
        // Each entry becomes a [name, object] pair, with the object written by the VxObjectConf
        // overload above.
        confs.push_back(json::array({DetectConfigClassName(entry.first), entry.second}));
    }
    json names = json::array();
    for (VxObjectType type : config.names) {
        names.push_back(DetectConfigClassName(type));
    }
    json indices = json::array();
    for (const auto &entry : config.indices) {
        indices.push_back(json::array({DetectConfigClassName(entry.first), entry.second}));
    }
    return json{{"modelInputW", modelInputW}, {"modelInputH", modelInputH}, {"multiLabelConfs", confs},
                {"names", names},             {"indices", indices},         {"inPortNames", inPortNames},
                {"outPortNames", outPortNames}};
}

}  // namespace

void to_json(json &j, const SSDLiteConfig &config) {
    j = CommonJson(config, config.modelInputW, config.modelInputH, config.inPortNames, config.outPortNames);
    j["anchorNum"] = config.anchorNum;
    j["anchorStride"] = config.anchorStride;
    j["anchorSize"] = config.anchorSize;
}

void to_json(json &j, const YoloV5Config &config) {
    j = CommonJson(config, config.modelInputW, config.modelInputH, config.inPortNames, config.outPortNames);
    json anchors = json::array();
    for (float a : config.anchors) {
        anchors.push_back(static_cast<double>(a));
    }
    j["anchors"] = anchors;
}

void to_json(json &j, const YoloXV2Config &config) {
    j = CommonJson(config, config.modelInputW, config.modelInputH, config.inPortNames, config.outPortNames);
    j["strides"] = config.strides;
}

}  // namespace optiva
}  // namespace qelt
