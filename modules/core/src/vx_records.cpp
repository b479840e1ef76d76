/*
 * Constructors and text-attribute accessors for VxObject. A box is built either from two corners
 * given in any order or from a top-left corner and a size. Attributes live in a shared map that is
 * created on the first write.
 */
#include "qelt/optiva/vx_records.h"

#include <algorithm>
#include <cmath>

namespace qelt {
namespace optiva {

// The order of the corners does not matter: (10,20) and (4,5) both give x=4, y=5, width 6, height
// 15.
VxObject::VxObject(const cv::Point2f &corner1, const cv::Point2f &corner2, VxObjectType type, uint32_t trackerID,
                   bool excluded, float confidence)
    : type(type),
      confidence(confidence),
      trackerID(trackerID),
      box(std::min(corner1.x, corner2.x), std::min(corner1.y, corner2.y), std::fabs(corner1.x - corner2.x),
          std::fabs(corner1.y - corner2.y)),
      excluded(excluded) {}

VxObject::VxObject(const cv::Point2f &topLeft, VxObjectType type, float width, float height, float confidence)
    : type(type), confidence(confidence), trackerID(0), box(topLeft.x, topLeft.y, width, height) {}

std::optional<std::string> VxObject::GetAttributeText(ObjectAttrType key) const {
    if (!attributes) {
        return std::nullopt;
    }
    auto it = attributes->find(key);
    if (it == attributes->end()) {
        return std::nullopt;
    }
    // Only the primary reading is read, and only when it holds a string; any other alternative
    // yields nullopt.
    if (const auto *text = std::get_if<std::string>(&it->second.primary.value)) {
        return *text;
    }
    return std::nullopt;
}

void VxObject::SetAttributeText(ObjectAttrType key, const std::string &text, bool primary, float confidence) {
    if (!attributes) {
        attributes = std::make_shared<AttributeMap>();
        attributes->max_load_factor(1.0f);
    }
    // operator[] creates an empty Attribute for a new key; a write then replaces only the chosen
    // reading's value and score.
    Attribute &attr = (*attributes)[key];
    AttrReading &reading = primary ? attr.primary : attr.secondary;
    reading.value = text;
    reading.score = confidence;
}

}  // namespace optiva
}  // namespace qelt
