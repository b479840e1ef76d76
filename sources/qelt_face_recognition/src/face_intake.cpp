// Face instances from request JSON: tolerant readers that take a default and
// log, never throw, for anything they cannot read.
#include "qelt/common/json_limits.h"
#include "qelt/common/logging.h"
#include "qelt/vexa/face_op.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

namespace qelt {
namespace vexa {

using optiva::ObjectIDs;

namespace {

// A JSON number as a float; a value no float can hold (1e39) is unreadable
// rather than infinite.
float ToFloat(const nlohmann::json &value) {
    // Booleans are read as numbers here, so true gives 1.0 and false gives 0.0 wherever a float or
    // a float list is expected.
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0f : 0.0f;
    }
    // Strings, arrays and objects make the library's get throw its type error. A number such as
    // 1e39 is a finite double but lies above FLT_MAX (about 3.4e38), so it throws out_of_range
    // instead of being cast to infinity. The callers catch both and use their default.
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
        throw std::out_of_range("number " + DescribeJsonValue(value) + " is no finite float");
    }
    return static_cast<float>(d);
}

// Only the four specializations below give this template a body, so SafeParseJsonValue works only
// for float, std::vector<float>, bool and std::string.
template <typename T>
T Convert(const nlohmann::json &value);

template <>
float Convert<float>(const nlohmann::json &value) {
    return ToFloat(value);
}

// The list is all or nothing. Each element goes through ToFloat, so one unreadable element throws,
// and the caller then returns its default instead of a partial vector. For example, [0.5, "x", 2]
// reads as {}.
template <>
std::vector<float> Convert<std::vector<float>>(const nlohmann::json &value) {
    if (!value.is_array()) {
        return value.get<std::vector<float>>();  // throws the library's type error
    }
    std::vector<float> out;
    out.reserve(value.size());
    for (const auto &element : value) {
        out.push_back(ToFloat(element));
    }
    return out;
}

// This reader is strict: a number such as 1 is not a boolean, so the library throws and the
// caller's default is used.
template <>
bool Convert<bool>(const nlohmann::json &value) {
    return value.get<bool>();
}

// This reader is strict as well: a number is not converted to text, so the library throws and the
// default is used.
template <>
std::string Convert<std::string>(const nlohmann::json &value) {
    return value.get<std::string>();
}

// Three outcomes: a container that is not an object, or a key that is missing or null, gives the
// default silently. A value of the wrong type or out of range gives the default after a warning.
template <typename T>
T SafeParseJsonValue(const nlohmann::json &object, const std::string &key, T defaultValue) {
    if (!object.is_object()) {
        return defaultValue;
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return defaultValue;
    }
    try {
        return Convert<T>(*it);
    } catch (const std::exception &e) {
        VX_LOG_WARN("Failed to parse json value for key {}: {}", key, e.what());
        return defaultValue;
    }
}

// The member `key` of an object, or null when it is missing or null. The
// request's own value, never a copy: a request value is as large as its body.
const nlohmann::json *MemberOf(const nlohmann::json &object, const std::string &key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    // The returned pointer points into `object`, so it is valid only while that document lives.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Iterating the object `topk` yields its values. Each value's items() are its named members when
// it is an object, "0", "1", ... when it is an array, or one empty-named item when it is a number
// or text. Keys come in the sorted order of nlohmann::json's object map.
void ReadTopK(uint32_t trackerId, const nlohmann::json &topk, ObjectIDs &face) {
    for (const auto &candidates : topk) {
        for (const auto &item : candidates.items()) {
            if (item.value().is_number()) {
                float score = 0.0f;
                try {
                    // A number that no float can hold, such as 1e39, drops only this candidate.
                    // The loop then goes on with the rest.
                    score = ToFloat(item.value());
                } catch (const std::exception &e) {
                    VX_LOG_WARN("Failed to parse json value for key {}: {}", item.key(), e.what());
                    continue;
                }
                // The candidate's key becomes its name and the number becomes its score; the other
                // fields are fixed values.
                face.topk.emplace_back(item.key(), score, std::vector<cv::Point2f>{}, 1, 1.0f, 0);
            } else {
                VX_LOG_WARN("Skip non-numeric topKCandidate value for {}: {}", item.key(),
                            DescribeJsonValue(item.value()));
            }
        }
    }
}

}  // namespace

// std::stof parses a leading prefix, so "0.5abc" reads as 0.5. Text with no digits, or text that
// overflows a float, throws and gives the default with a warning.
float FaceOp::SafeParseFloat(const std::string &text, float minimum, float maximum, float defaultValue) {
    if (text.empty()) {
        return defaultValue;
    }
    float value = defaultValue;
    try {
        value = std::stof(text);
    } catch (const std::exception &e) {
        VX_LOG_WARN("Failed to parse value: {}, error: {}", text, e.what());
        return defaultValue;
    }
    // The range test is written as a negation so that NaN, which fails every comparison, also
    // falls back to the default. A value outside [minimum, maximum] falls back silently; for
    // example, "2" with range 0..1 gives defaultValue.
    if (!(value >= minimum && value <= maximum)) {
        return defaultValue;
    }
    return value;
}

void FaceOp::ConvertJsonToFaceInstanceMap(const nlohmann::json &document, InstanceMap &instances,
                                          EmbeddingMap &personEmbeddingMap) {
    // Any document is walked member by member: an array's members are named
    // "0", "1", ...; a single number, text or boolean is one member with an
    // empty name, which names no tracker.
    for (const auto &[name, value] : document.items()) {
        int64_t parsed = 0;
        try {
            // std::stoll skips leading whitespace and ignores trailing characters, so a key
            // "12abc" reads as tracker 12.
            parsed = std::stoll(name);
        } catch (const std::exception &e) {
            VX_LOG_WARN("Invalid tracker ID key '{}': {}", name, e.what());
            continue;
        }
        if (!value.is_object()) {
            VX_LOG_WARN("Skip tracker {}: its value is {}, not an object", name, value.type_name());
            continue;
        }
        // The cast keeps the low 32 bits: "-1" becomes 4294967295 and "4294967297" becomes 1. Two
        // different keys can therefore name the same tracker, and the later one replaces the
        // earlier one at the end of the loop.
        const auto trackerId = static_cast<uint32_t>(parsed);
        auto face = std::make_shared<ObjectIDs>();
        face->tid = static_cast<int32_t>(trackerId);
        face->embed = SafeParseJsonValue<std::vector<float>>(value, "embedding", {});
        // An entry is written for every tracker. A missing or unreadable person_embedding stores
        // an empty vector there, replacing whatever the map held for that id.
        personEmbeddingMap[trackerId] = SafeParseJsonValue<std::vector<float>>(value, "person_embedding", {});
        face->blurness = SafeParseJsonValue<float>(value, "blurness", 0.0f);

        const nlohmann::json *maskValue = MemberOf(value, "faceMask");
        if (maskValue && maskValue->is_object()) {
            const nlohmann::json &mask = *maskValue;
            // A mask without "val" looks up "none" in the same table that a sent value would use.
            const std::string val = SafeParseJsonValue<std::string>(mask, "val", "none");
            const auto it = optiva::s_StringToVxObjectType.find(val);
            if (it == optiva::s_StringToVxObjectType.end()) {
                VX_LOG_WARN("Unknown faceMask value: {}", val);
                face->mask.val = optiva::VxObjectType::none;
            } else {
                face->mask.val = it->second;
            }
            face->mask.confidence = SafeParseJsonValue<float>(mask, "confidence", 0.0f);
        }

        face->camera_id = SafeParseJsonValue<std::string>(value, "camera_id", "");

        const auto landmarks = SafeParseJsonValue<std::vector<float>>(value, "faceLandmarks", {});
        // The list is flat, as x0, y0, x1, y1, ... Four values give two points. Five values, or
        // none, give no landmarks at all, not a truncated set.
        if (!landmarks.empty() && landmarks.size() % 2 == 0) {
            for (std::size_t k = 0; k < landmarks.size(); k += 2) {
                face->landmarks.emplace_back(landmarks[k], landmarks[k + 1]);
            }
        }

        const nlohmann::json *poseValue = MemberOf(value, "facePose");
        // When facePose is missing or is not an object, roll, pitch and yaw are left as the new
        // ObjectIDs has them.
        if (poseValue && poseValue->is_object()) {
            const nlohmann::json &pose = *poseValue;
            face->roll = SafeParseJsonValue<float>(pose, "roll", 0.0f);
            face->pitch = SafeParseJsonValue<float>(pose, "pitch", 0.0f);
            face->yaw = SafeParseJsonValue<float>(pose, "yaw", 0.0f);
            VX_LOG_DEBUG("facePose: roll: {} pitch: {} yaw: {}", face->roll, face->pitch, face->yaw);
        }

        const nlohmann::json *verify = MemberOf(value, "faceVerifyStatus");
        if (verify && verify->is_array()) {
            for (const auto &element : *verify) {
                // An element that is not an object reads as type "", fails the lookup and is
                // skipped with a warning. If a type is repeated, its last confidence wins.
                const std::string type = SafeParseJsonValue<std::string>(element, "verifyType", "");
                const auto it = optiva::s_StringToFaceVerifyType.find(type);
                if (it == optiva::s_StringToFaceVerifyType.end()) {
                    VX_LOG_WARN("Unknown faceVerifyType: {}", type);
                    continue;
                }
                face->verifier_score[it->second] = SafeParseJsonValue<float>(element, "confidence", 0.0f);
            }
        }

        face->instance_name = SafeParseJsonValue<std::string>(value, "matchedName", "");
        // A missing flag counts as a valid embedding. A flag that is present but not boolean is
        // logged and also counts as valid.
        face->is_valid_embed = SafeParseJsonValue<bool>(value, "isValidEmbed", true);

        const std::string objectType = SafeParseJsonValue<std::string>(value, "objectType", "");
        // A mismatched objectType is only logged; the instance is still stored.
        if (!objectType.empty() && objectType != "face") {
            VX_LOG_ERROR("instance {} has objectType {} but not face", face->tid, objectType);
        }

        const nlohmann::json *topk = MemberOf(value, "topKCandidate");
        if (topk && topk->is_object()) {
            ReadTopK(trackerId, *topk, *face);
        }

        // A tracker id that was already in the map, from an earlier call or an earlier key, is
        // replaced here.
        instances[trackerId] = std::move(face);
    }
}

}  // namespace vexa
}  // namespace qelt
