// Detector configurations: the part every detector shares (class
// confidences, class order, reported indices), the three concrete records,
// the sensitivity mapping and the JSON print-out of a configuration.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/common/logging.h"
#include "qelt/optiva/vx_object_conf.h"
#include "qelt/optiva/vx_types.h"
#include "vx_object_type_ext.h"

namespace qelt {
namespace optiva {

using ClassConfMap = std::map<VxObjectType, VxObjectConf>;

struct DetectModelConfig {
    ClassConfMap multiLabelConfs;
    std::vector<VxObjectType> names;  // class of each output channel, in channel order
    std::map<VxObjectType, int32_t> indices;
};

// Every element of `names`, then every key of `indices`, must be a key of
// `confs`.
template <typename Class, typename Conf>
bool ConfigClassesHaveEntries(const std::map<Class, Conf> &confs, const std::vector<Class> &names,
                              const std::map<Class, int32_t> &indices) {
    for (const Class &name : names) {
        if (confs.count(name) == 0) {
            return false;
        }
    }
    for (const auto &entry : indices) {
        if (confs.count(entry.first) == 0) {
            return false;
        }
    }
    return true;
}

// The check is written out in each constructor so that the error line names it.
#define VX_DETECT_CONFIG_CHECK_(confs, names, indices)                  \
    do {                                                                \
        if (!::qelt::optiva::ConfigClassesHaveEntries(confs, names, indices)) { \
            VX_LOG_ERROR("");                                           \
            throw std::runtime_error("Assertion error.");               \
        }                                                               \
    } while (0)

struct SSDLiteConfig : DetectModelConfig {
    uint32_t modelInputW = 0;
    uint32_t modelInputH = 0;
    std::vector<uint32_t> anchorNum;
    std::vector<uint32_t> anchorStride;
    std::vector<std::vector<uint32_t>> anchorSize;
    std::vector<std::string> inPortNames;
    std::vector<std::string> outPortNames;  // regPortNames then clsPortNames
    std::vector<std::string> clsPortNames;
    std::vector<std::string> regPortNames;

    SSDLiteConfig() = default;
    SSDLiteConfig(uint32_t modelInputW, uint32_t modelInputH, ClassConfMap multiLabelConfs,
                  std::vector<VxObjectType> names, std::map<VxObjectType, int32_t> indices,
                  std::vector<uint32_t> anchorNum, std::vector<uint32_t> anchorStride,
                  std::vector<std::vector<uint32_t>> anchorSize, std::vector<std::string> inPortNames,
                  std::vector<std::string> regPortNames, std::vector<std::string> clsPortNames)
        : DetectModelConfig{std::move(multiLabelConfs), std::move(names), std::move(indices)},
          modelInputW(modelInputW),
          modelInputH(modelInputH),
          anchorNum(std::move(anchorNum)),
          anchorStride(std::move(anchorStride)),
          anchorSize(std::move(anchorSize)),
          inPortNames(std::move(inPortNames)),
          clsPortNames(std::move(clsPortNames)),
          regPortNames(std::move(regPortNames)) {
        VX_DETECT_CONFIG_CHECK_(this->multiLabelConfs, this->names, this->indices);
        outPortNames = this->regPortNames;
        outPortNames.insert(outPortNames.end(), this->clsPortNames.begin(), this->clsPortNames.end());
    }
};

struct YoloV5Config : DetectModelConfig {
    uint32_t modelInputW = 0;
    uint32_t modelInputH = 0;
    std::vector<float> anchors;  // (width, height) pairs, three per output level
    std::vector<std::string> inPortNames;
    std::vector<std::string> outPortNames;

    YoloV5Config() = default;
    YoloV5Config(uint32_t modelInputW, uint32_t modelInputH, ClassConfMap multiLabelConfs,
                 std::vector<VxObjectType> names, std::map<VxObjectType, int32_t> indices, std::vector<float> anchors,
                 std::vector<std::string> inPortNames, std::vector<std::string> outPortNames)
        : DetectModelConfig{std::move(multiLabelConfs), std::move(names), std::move(indices)},
          modelInputW(modelInputW),
          modelInputH(modelInputH),
          anchors(std::move(anchors)),
          inPortNames(std::move(inPortNames)),
          outPortNames(std::move(outPortNames)) {
        VX_DETECT_CONFIG_CHECK_(this->multiLabelConfs, this->names, this->indices);
    }
};

// A standard record fills the DetectModelConfig part; an extended (tag
// model) record fills the three ext containers instead.
struct YoloXV2Config : DetectModelConfig {
    uint32_t modelInputW = 0;
    uint32_t modelInputH = 0;
    std::vector<int32_t> strides;  // in the order the model lays out its rows
    std::vector<std::string> inPortNames;
    std::vector<std::string> outPortNames;
    std::map<VxObjectTypeExt, float> extClassConfs;
    std::vector<VxObjectTypeExt> extNames;
    std::map<VxObjectTypeExt, int32_t> extIndices;

    YoloXV2Config() = default;
    YoloXV2Config(uint32_t modelInputW, uint32_t modelInputH, ClassConfMap multiLabelConfs,
                  std::vector<VxObjectType> names, std::map<VxObjectType, int32_t> indices,
                  std::vector<int32_t> strides, std::vector<std::string> inPortNames,
                  std::vector<std::string> outPortNames)
        : DetectModelConfig{std::move(multiLabelConfs), std::move(names), std::move(indices)},
          modelInputW(modelInputW),
          modelInputH(modelInputH),
          strides(std::move(strides)),
          inPortNames(std::move(inPortNames)),
          outPortNames(std::move(outPortNames)) {
        VX_DETECT_CONFIG_CHECK_(this->multiLabelConfs, this->names, this->indices);
    }
    YoloXV2Config(uint32_t modelInputW, uint32_t modelInputH, std::map<VxObjectTypeExt, float> extClassConfs,
                  std::vector<VxObjectTypeExt> extNames, std::map<VxObjectTypeExt, int32_t> extIndices,
                  std::vector<int32_t> strides, std::vector<std::string> inPortNames,
                  std::vector<std::string> outPortNames)
        : modelInputW(modelInputW),
          modelInputH(modelInputH),
          strides(std::move(strides)),
          inPortNames(std::move(inPortNames)),
          outPortNames(std::move(outPortNames)),
          extClassConfs(std::move(extClassConfs)),
          extNames(std::move(extNames)),
          extIndices(std::move(extIndices)) {
        VX_DETECT_CONFIG_CHECK_(this->extClassConfs, this->extNames, this->extIndices);
    }
};

#undef VX_DETECT_CONFIG_CHECK_

// Threshold of `type` scaled by a 0-100 sensitivity: 100 gives minConf, 50
// conf, 0 gives 1.0; above 100 conf. Throws std::out_of_range when `type`
// has no entry.
float GetConfidenceBySensitivity(uint8_t sensitivity, VxObjectType type, const ClassConfMap &confidences);

// What every detector's GetClassConfidences hands out: a copy of `confidences`
// whose `conf` values are scaled by the sensitivity, unless it is 0.
ClassConfMap ClassConfidencesBySensitivity(const ClassConfMap &confidences, uint8_t sensitivity);

// Class name used by the configuration print-out: a fixed table of 14
// classes; any other class prints as "none".
const std::string &DetectConfigClassName(VxObjectType type);

// JSON forms. A float is widened to double as it is, so 0.45f prints as
// 0.44999998807907104.
void to_json(nlohmann::json &j, const VxObjectConf &conf);
void to_json(nlohmann::json &j, const SSDLiteConfig &config);
void to_json(nlohmann::json &j, const YoloV5Config &config);
void to_json(nlohmann::json &j, const YoloXV2Config &config);

}  // namespace optiva
}  // namespace qelt
