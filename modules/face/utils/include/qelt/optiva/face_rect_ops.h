// Face box selection and the rectangle operations that move a box between a
// detector's coordinate space and the frame.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/vx_records.h"
#include "qelt/optiva/vx_types.h"

namespace qelt {
namespace optiva {

// The recognizer's values that box selection reads.
struct BoxSelectionParams {
    float minDetectionConfidence = 0.0f;
    float largeFaceMinConfidence = 0.8f;
    bool directDetection = false;
    RecognitionLevel recognitionLevel = RecognitionLevel::none;
    // Least confidence of a direct detection at level auto: the high table's
    // minimum detection confidence.
    float directDetectionMinConfidence = 0.65f;
};

// True when the box has finite values and a width and height above 0.
bool IsUsableBox(const cv::Rect2f &box);

// Drops implausible, doubtful and (with skipMasked) masked boxes of the
// classes in `types`, removes every object of those classes from `objects`
// and puts at most maxFaces of the rest into `selected`: all of them in input
// order when they fit, else the most prominent (relative area x confidence)
// first, ties in input order, non-finite scores last. Boxes that are not
// usable (IsUsableBox) are dropped.
void BoxSelection(const BoxSelectionParams &params, uint32_t maxFaces, std::vector<VxObject> &objects,
                  const std::set<VxObjectType> &types, bool skipMasked, bool checkLargeFaces,
                  std::vector<VxObject> &selected, int detWidth, int detHeight);

// Scales by (sx, sy) about the centre; sy 0 means sx. The integer variant
// truncates each product toward zero.
void ScaleRectAboutCenter(cv::Rect &rect, float sx, float sy = 0.0f);
void ScaleRectAboutCenter(cv::Rect2f &rect, float sx, float sy = 0.0f);
// Scales about the origin; sy 0 means sx.
void ScaleRect(cv::Rect &rect, float sx, float sy = 0.0f);
void ScaleRect(cv::Rect2f &rect, float sx, float sy = 0.0f);
// Grows the shorter side to the longer one about the centre, then shrinks a
// side above maxSide to maxSide about the centre.
void MakeSquareRect(cv::Rect &rect, int maxSide);
void MakeSquareRect(cv::Rect2f &rect, float maxSide);
// Moves the rectangle inside (0, 0, W, H) without resizing it; one wider than
// W ends with a negative x.
void ShiftRectInside(cv::Rect &rect, int W, int H);
void ShiftRectInside(cv::Rect2f &rect, float W, float H);
void FlipRectHorizontal(cv::Rect2f &rect, float W);
void FlipRectVertical(cv::Rect2f &rect, float H);
// Enlarges a fisheye face box by the bounding box of the box turned through
// the angle of its position around the frame centre.
void ExpandRectForRotation(cv::Rect &rect, int W, int H, float minRatio);
void ExpandRectForRotation(cv::Rect2f &rect, float W, float H, float minRatio);
// Mirrors in place: left-right, upside down, or both (a half turn).
void FlipImage(cv::Mat &image, bool flipHorizontal, bool flipVertical);

}  // namespace optiva
}  // namespace qelt
