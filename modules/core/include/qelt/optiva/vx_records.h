// Plain records that carry what the vision SDK learns about an image: the
// detected object, its face instance, top-k hits and object attributes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// One top-k candidate. Only `name` and `score` are read by the system; the
// remaining fields travel with the record.
struct AttrStatus {
    std::string name;
    float score = 0.0f;
    uint64_t extraId = 1;
    float extraScore = 1.0f;
    uint32_t extraFlags = 0;
    int32_t status = 1;  // always 1 once constructed
    std::vector<cv::Point2f> points;

    AttrStatus() = default;
    AttrStatus(std::string name, float score, std::vector<cv::Point2f> points = {}, uint64_t extraId = 1,
               float extraScore = 1.0f, uint32_t extraFlags = 0)
        : name(std::move(name)),
          score(score),
          extraId(extraId),
          extraScore(extraScore),
          extraFlags(extraFlags),
          status(1),
          points(std::move(points)) {}
};

// Value of one attribute reading: nothing yet, a free text label, or one of
// the enumerated answers.
using AttrValue = std::variant<std::monostate, std::string, AttrBool, AttrColor>;

struct AttrReading {
    AttrValue value;
    float score = 0.0f;
};

// Two readings of one attribute (the face pipeline uses only `primary`).
struct Attribute {
    AttrReading primary;
    AttrReading secondary;
};

using AttributeMap = std::unordered_map<ObjectAttrType, Attribute>;

// Mask verdict of a face: class (face / face_mask) and its confidence.
struct FaceMaskResult {
    VxObjectType val = VxObjectType::none;
    float confidence = 0.0f;
};

// Everything known about one face instance. Always held by shared pointer
// (std::make_shared<ObjectIDs>()). Field names follow the face table's
// columns and the service JSON.
struct ObjectIDs {
    uint64_t uid = 0;
    int32_t subject_id = -1;
    int32_t instance_id = -1;
    int32_t tid = -1;  // tracker id of the face
    bool is_verified = false;
    bool is_valid_embed = true;
    float match_similarity = -1.0f;
    float confidence = -1.0f;  // working value of one save request; never stored
    float blurness = -1.0f;
    std::vector<cv::Point2f> landmarks;
    std::vector<float> embed;
    std::vector<AttrStatus> topk;
    cv::Mat face_image;
    std::string subject_name;
    std::string instance_name;
    std::string camera_id;
    std::string access_face_token;
    float access_similarity = 0.0f;
    int32_t age = -1;
    std::map<FaceVerifyType, float> verifier_score;
    FaceMaskResult mask;
    int32_t gender = -1;  // 1 male, 0 female, -1 not estimated
    float roll = 0.0f;
    float pitch = 0.0f;
    float yaw = 0.0f;
    int8_t fas_status = 0;  // 1 bonafide, 0 none, -1 spoof
    float spoofnessFace = -1.0f;
    float spoofnessContext = -1.0f;
    int32_t attackType = -1;
    float attackScore = -1.0f;
    bool attack_object_found = false;
};

using ObjectIDsPtr = std::shared_ptr<ObjectIDs>;

// One detected object in one frame. Copies share `identity` and
// `attributes` with the source.
struct VxObject {
    VxObjectType type = VxObjectType::none;
    float confidence = 0.0f;
    uint32_t trackerID = 0;
    int32_t parentTrackerID = -1;               // track of the object containing this face
    VxObjectType parentType = VxObjectType::none;  // class of that object
    cv::Rect2f box;
    std::vector<cv::Point2f> keypoints;
    bool lost = false;  // the face tracker's lost marker
    bool excluded = false;  // left out of per-frame statistics
    bool stationary = false;
    bool pivotChanged = false;  // the track took a new reference face in this step
    bool validEmbedding = true;
    std::string tag;  // class label of a tag-model detection
    std::shared_ptr<ObjectIDs> identity;
    std::shared_ptr<AttributeMap> attributes;

    VxObject() = default;
    // Box from two opposite corners given in any order.
    VxObject(const cv::Point2f &corner1, const cv::Point2f &corner2, VxObjectType type, uint32_t trackerID,
             bool excluded, float confidence);
    VxObject(const cv::Point2f &topLeft, VxObjectType type, float width, float height, float confidence);

    // Text of the primary reading under `key`, when there is one.
    std::optional<std::string> GetAttributeText(ObjectAttrType key) const;
    // Stores text and confidence as the primary or secondary reading; the
    // other reading is left alone.
    void SetAttributeText(ObjectAttrType key, const std::string &text, bool primary, float confidence);
    void SetFaceMaskAttribute(const std::string &label, bool primary, float score) {
        SetAttributeText(ObjectAttrType::faceMask, label, primary, score);
    }
};

}  // namespace optiva
}  // namespace qelt
