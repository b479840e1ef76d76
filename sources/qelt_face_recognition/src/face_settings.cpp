// Runtime settings: log level, the stored accuracy level, the confidence
// formula and the search and grouping thresholds.
#include "qelt/common/logging.h"
#include "qelt/common/service_utils.h"
#include "qelt/vexa/face_op.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace qelt {
namespace vexa {

namespace {

// A threshold: the leading number of the text, finite. NaN and infinities
// would make every comparison with the threshold false.
std::optional<float> ParseThreshold(const std::string &text) {
    // strtof skips leading whitespace and ignores what follows the number, so "0.6abc" yields 0.6.
    const char *begin = text.c_str();
    char *end = nullptr;
    // Cleared first so that a stale ERANGE from an earlier call is not read as this parse's error.
    errno = 0;
    const float value = std::strtof(begin, &end);
    if (end == begin) {
        VX_LOG_WARN("Failed to parse value: {}, error: {}", text, "not a number");
        return std::nullopt;
    }
    // ERANGE is set on underflow as well as overflow, so both are refused.
    if (errno == ERANGE || !std::isfinite(value)) {
        VX_LOG_WARN("Failed to parse value: {}, error: {}", text, "out of range");
        return std::nullopt;
    }
    return value;
}

// A count: leading decimal digits within 32 bits; a sign (a negative count
// would wrap to a huge one) or a larger value is refused.
std::optional<uint32_t> ParseCount(const std::string &text) {
    // Counts only leading digits, so "12x" gives 12 while " 12" or "+12" is refused.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        VX_LOG_WARN("Failed to parse value: {}, error: {}", text, "not an unsigned number");
        return std::nullopt;
    }
    uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checking after every digit keeps value under about 4.3e10, so no string of digits can
        // wrap the 64-bit accumulator. "4294967296" fails on its last digit.
        if (value > UINT32_MAX) {
            VX_LOG_WARN("Failed to parse value: {}, error: {}", text, "out of range");
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

// Tries high, then medium, then low, and returns the first level whose value does not exceed the
// given value. With levels 0.7/0.6/0.5, 0.65 gives "medium" and 0.4 gives "". at() throws if a
// name is absent from the table.
std::string FaceOp::SimThresValueToLevel(params::QueryType type, float value) {
    const auto &levels = type == params::QueryType::Unknown ? params::kSimThresUnknownLevelToValue
                                                             : params::kSimThresKnownLevelToValue;
    for (const char *name : {"high", "medium", "low"}) {
        if (value >= levels.at(name)) {
            return name;
        }
    }
    return "";
}

int FaceOp::GetLogLevel(const net::HttpRequest &, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    response.set("level", logLevel);
    response.set("available_levels", LogLevels);
    return ResponseStatus(&response, 200);
}

// A well-formed but unlisted level is not refused: it is replaced by DefaultLogLevel, applied, and
// answered with 200.
int FaceOp::SetLogLevel(const net::HttpRequest &request, net::HttpResponse &response) {
    if (request.contentType().find("application/json") == std::string::npos) {
        VX_LOG_WARN("Not a json application");
        return ResponseStatus(&response, 400, "not json application");
    }
    response.setJson(nlohmann::json::object());
    const nlohmann::json &body = request.json();
    if (!body.is_object() || !body.contains("level") || !body["level"].is_string()) {
        VX_LOG_WARN("Invalid json format from request");
        return ResponseStatus(&response, 400, "null reqJson");
    }
    std::string level = body["level"].get<std::string>();
    if (std::find(LogLevels.begin(), LogLevels.end(), level) == LogLevels.end()) {
        VX_LOG_ERROR("Invalid log level: {}", level);
        level = DefaultLogLevel;
    }
    // Applies the level to the logger before storing it, so GetLogLevel reports what was applied.
    LogSetLevel("CV", level);
    logLevel = level;
    response.set("level", level);
    return ResponseStatus(&response, 200);
}

int FaceOp::GetConfig(const net::HttpRequest &, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    if (!psqlManager) {
        return ResponseStatus(&response, 500, "No face store");
    }
    // A store that cannot be read is a failure, not the default level.
    pqxx::result row;
    // The selected row is not read; the reported level comes from GetAccuracyConfig.
    if (!psqlManager->Transaction("SELECT accuracy_config FROM vx_face_config WHERE uid = 1;", false, row)) {
        return ResponseStatus(&response, 500, "Failed to read the accuracy config from psql");
    }
    response.set("accuracy_config", psqlManager->GetAccuracyConfig());
    response.set("status", "success");
    return ResponseStatus(&response, 200);
}

// Unlike SetLogLevel, this does not check the content type. The store is written before memory, so
// a failed write leaves the running thresholds as they were.
int FaceOp::SetConfig(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const nlohmann::json &body = request.json();
    if (!body.is_object() || !body.contains("accuracy_config") || !body["accuracy_config"].is_string()) {
        VX_LOG_WARN("Invalid json format");
        return ResponseStatus(&response, 400);
    }
    const std::string level = body["accuracy_config"].get<std::string>();
    if (accuracyLevels.count(level) == 0) {
        VX_LOG_WARN("Invalid accuracy config: {}", level);
        return ResponseStatus(&response, 400);
    }
    // Success only when the configuration row itself changed.
    if (!psqlManager || !psqlManager->UpdateConfig(level, {"accuracy_config"})) {
        VX_LOG_WARN("Failed to set accuracy config to {}", level);
        return ResponseStatus(&response, 400);
    }
    {
        // The ChangingMemory guard lives only for this block, around applying the level.
        const auto memory = ChangingMemory();
        ApplyAccuracyLevel(level);
    }
    VX_LOG_INFO("Set accuracy config to {}, simThresUnknown: {}, simThresKnown: {}, recogThresKnown: {}", level,
                simThresUnknown, simThresKnown, recogThresKnown);
    response.set("accuracy_config", level);
    response.set("status", "success");
    return ResponseStatus(&response, 200);
}

int FaceOp::GetFaceConfidenceParams(const net::HttpRequest &, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    response.set("default_conf", static_cast<double>(defaultConf));
    response.set("slope", static_cast<double>(confSlope));
    response.set("bias", static_cast<double>(confBias));
    return ResponseStatus(&response, 200);
}

// Each setting is an optional request parameter. SafeParseFloat gets the setting's range and
// current value, and the response lists only the settings that were supplied.
int FaceOp::SetFaceConfidenceParams(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    struct Setting {
        const char *key;
        float *field;
        float minimum;
        float maximum;
        const char *line;
    };
    // Each row holds the parameter name, the field it writes, the allowed range and a log format.
    const Setting settings[] = {
        {"default_conf", &defaultConf, 0.0f, 1.0f, "Set default face confidence to {}"},
        {"slope", &confSlope, -10.0f, 10.0f, "Set sim2conf slope to {}"},
        {"bias", &confBias, -10.0f, 10.0f, "Set sim2conf bias to {}"},
    };
    for (const auto &s : settings) {
        const std::string text = request.getParam(s.key);
        if (text.empty()) {
            continue;
        }
        *s.field = SafeParseFloat(text, s.minimum, s.maximum, *s.field);
        // fmt::runtime is needed because the format comes from the table, not from a literal.
        VX_LOG_DEBUG(fmt::runtime(s.line), *s.field);
        response.set(s.key, static_cast<double>(*s.field));
    }
    return ResponseStatus(&response, 200);
}

// Also reports the large and small group thresholds, which SetSearchSettings neither sets nor
// echoes.
int FaceOp::GetSearchSettings(const net::HttpRequest &, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    response.set(params::kSimThresKnown, static_cast<double>(simThresKnown));
    response.set(params::kSimThresUnknown, static_cast<double>(simThresUnknown));
    response.set(params::kSimThresGroup, static_cast<double>(simThresGroup));
    response.set(params::kSimThresLargeGroup, static_cast<double>(simThresLargeGroup));
    response.set(params::kSimThresSmallGroup, static_cast<double>(simThresSmallGroup));
    response.set(params::kNumOfAutoEnroll, numAutoEnroll);
    response.set(params::kSimThresLevelKnown, SimThresValueToLevel(params::QueryType::Known, simThresKnown));
    response.set(params::kSimThresLevelUnknown, SimThresValueToLevel(params::QueryType::Unknown, simThresUnknown));
    return ResponseStatus(&response, 200);
}

// Every parameter is optional, and one that fails to parse keeps its old value without an error.
// The reply is always 200 with the resulting settings.
int FaceOp::SetSearchSettings(const net::HttpRequest &request, net::HttpResponse &response) {
    response.setJson(nlohmann::json::object());
    const std::string numEnroll = request.getParam("num_enroll");
    if (!numEnroll.empty()) {
        if (const auto value = ParseCount(numEnroll)) {
            numAutoEnroll = *value;
            VX_LOG_DEBUG("Set num inst of auto enroll to {}", numAutoEnroll);
        }
    }
    // An explicit threshold wins over a level name.
    const auto setThreshold = [&](const char *valueKey, const char *levelKey,
                                  const std::map<std::string, float> &levels, float &field, const char *line) {
        const std::string text = request.getParam(valueKey);
        // Once the numeric parameter is present, the level name is ignored even if the number
        // fails to parse. For example, unknown_thres=abc&unknown=high changes nothing.
        if (!text.empty()) {
            if (const auto value = ParseThreshold(text)) {
                field = *value;
                VX_LOG_DEBUG(fmt::runtime(line), field);
            }
            return;
        }
        // A missing or unlisted level name finds nothing and leaves the field alone.
        const auto it = levels.find(request.getParam(levelKey));
        if (it != levels.end()) {
            field = it->second;
            VX_LOG_DEBUG(fmt::runtime(line), field);
        }
    };
    setThreshold("unknown_thres", "unknown", params::kSimThresUnknownLevelToValue, simThresUnknown,
                 "Set unknown thres to {}");
    setThreshold("known_thres", "known", params::kSimThresKnownLevelToValue, simThresKnown, "Set known thres to {}");
    // The group threshold has no level names, only a number.
    const std::string group = request.getParam("group_thres");
    if (!group.empty()) {
        if (const auto value = ParseThreshold(group)) {
            simThresGroup = *value;
            VX_LOG_DEBUG("Set group thres to {}", simThresGroup);
        }
    }
    // Echoes the current values whether or not this request changed them.
    response.set(params::kSimThresKnown, static_cast<double>(simThresKnown));
    response.set(params::kSimThresUnknown, static_cast<double>(simThresUnknown));
    response.set(params::kSimThresGroup, static_cast<double>(simThresGroup));
    response.set(params::kNumOfAutoEnroll, numAutoEnroll);
    response.set(params::kSimThresLevelKnown, SimThresValueToLevel(params::QueryType::Known, simThresKnown));
    response.set(params::kSimThresLevelUnknown, SimThresValueToLevel(params::QueryType::Unknown, simThresUnknown));
    return ResponseStatus(&response, 200);
}

}  // namespace vexa
}  // namespace qelt
