// Boxes and greedy suppression shared by the detectors.
#pragma once

#include <vector>

#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace optiva {

// A prior box of the SSDLite detector, in units of the model input size.
struct BoxFloat {
    float cx;
    float cy;
    float w;
    float h;
};

// Greedy non-maximum suppression over `candidates` by confidence. Classes are
// not compared. `candidates` is reordered (highest confidence first, NaN
// confidences last) and never shortened; survivors are appended to `kept` in
// that order. A candidate is suppressed when its overlap with a kept one is
// strictly greater than `iouThreshold`; NaN confidences are never kept.
void NonMaxSuppression(std::vector<VxObject> &candidates, std::vector<VxObject> &kept, float iouThreshold);

// Intersection over union in single precision; 0 when either box has no
// positive width and height or the union is not positive.
float BoxOverlap(const cv::Rect2f &a, const cv::Rect2f &b);

}  // namespace optiva
}  // namespace qelt
