/*
 * Builds, before main, the lookup from each extended object type to the name that the tag output
 * prints.
 */
#include "vx_object_type_ext.h"

namespace qelt {
namespace optiva {

namespace {

std::map<VxObjectTypeExt, std::string> BuildNames() {
    static const char *const kNames[kVxObjectTypeExtCount] = {
        "person", "bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat", "traffic light",
        "fire hydrant", "stop sign", "parking meter", "bench", "bird", "cat", "dog", "horse", "sheep", "cow",
        "elephant", "bear", "zebra", "giraffe", "backpack", "umbrella", "handbag", "tie", "suitcase", "frisbee",
        "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard", "surfboard",
        "tennis racket", "bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl", "banana", "apple",
        "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake", "chair", "couch",
        "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote", "keyboard",
        "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator", "book", "clock", "vase", "scissors",
        "teddy bear", "hair drier", "toothbrush",
        "vehicle", "animal", "animal", "face", "gun", "fire",
    };
    std::map<VxObjectTypeExt, std::string> names;
    // A type's name is the table entry at its numeric value, so value 0 gets the first name. The
    // table and the enum must therefore stay in the same order, and two values share the name
    // "animal".
    for (uint32_t value = 0; value < kVxObjectTypeExtCount; ++value) {
        names.emplace(static_cast<VxObjectTypeExt>(value), kNames[value]);
    }
    return names;
}

}  // namespace

// GenerateTags in the YoloX detector reads this through at(), which throws for a value with no
// entry.
const std::map<VxObjectTypeExt, std::string> s_VxObjectTypeExtToString = BuildNames();

}  // namespace optiva
}  // namespace qelt
