/*
 * Selects a bounded set of faces from detections, and supplies the rectangle geometry used around
 * face crops: scaling about the origin or the centre, squaring, shifting inside a frame, flipping,
 * and enlarging a box to cover a rotation toward the frame centre. BoxSelection passes each object
 * of the requested types through IsCandidate and strips every object of those types from the input
 * list. It then keeps at most maxFaces candidates, ranked by relative area times confidence. The
 * int and float overloads share their logic through the MakeSquare and ShiftInside templates.
 * ExpandRectForRotation chains ShiftRectInside, RotatedBounds and ScaleRectAboutCenter.
 */
#include "qelt/optiva/face_rect_ops.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>

#include "qelt/common/logging.h"

namespace qelt {
namespace optiva {

// Rejects NaN or infinite coordinates and zero or negative sizes, so callers can divide by width
// and height, as the aspect-ratio test and the relative-area score do.
bool IsUsableBox(const cv::Rect2f &box) {
    return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height) &&
           box.width > 0.0f && box.height > 0.0f;
}

namespace {

bool IsMasked(const VxObject &object) {
    // Built once, on the first call; std::map::at throws std::out_of_range if face_mask has no
    // entry in the table.
    static const std::string kMaskName = s_VxObjectTypeToString.at(VxObjectType::face_mask);
    // A missing faceMask attribute is compared as empty text.
    return object.GetAttributeText(ObjectAttrType::faceMask).value_or(std::string()) == kMaskName;
}

// Whether the object stays a candidate; the first rule that applies drops it.
bool IsCandidate(const BoxSelectionParams &params, const VxObject &object, const std::set<VxObjectType> &types,
                 bool skipMasked, bool checkLargeFaces, int detWidth, int detHeight) {
    if (types.count(object.type) == 0 || !IsUsableBox(object.box)) {
        return false;
    }
    // For example, a 100 x 40 box has ratio 2.5 and is dropped, while a 100 x 60 box has ratio
    // 1.67 and stays.
    const float ratio = object.box.width / object.box.height;
    if (ratio > 2.0f || ratio < 0.5f) {
        return false;
    }
    if (checkLargeFaces) {
        cv::Rect2f scaled = object.box;
        // Maps the box into a 1000 x 1000 reference frame so the 150 limit does not depend on
        // detector resolution. In a 1920-wide frame, a 200-px-wide face becomes about 104 and
        // passes. A 320-px face becomes about 167 and must reach largeFaceMinConfidence.
        ScaleRect(scaled, 1000.0f / static_cast<float>(detWidth), 1000.0f / static_cast<float>(detHeight));
        VX_LOG_DEBUG("checkBox: {} x {}, wh: {} x {}", scaled.width, scaled.height, detWidth, detHeight);
        if ((scaled.width > 150.0f || scaled.height > 150.0f) && params.largeFaceMinConfidence > object.confidence) {
            VX_LOG_DEBUG("Skip large face with confidence: {}", object.confidence);
            return false;
        }
    }
    if (skipMasked && IsMasked(object)) {
        return false;
    }
    if (params.minDetectionConfidence > object.confidence) {
        return false;
    }
    // Direct detection in automatic recognition adds a further confidence floor on top of
    // minDetectionConfidence.
    if (params.directDetection && params.recognitionLevel == RecognitionLevel::automatic &&
        params.directDetectionMinConfidence > object.confidence) {
        return false;
    }
    return true;
}

}  // namespace

// Overwrites `selected`. Whatever the outcome, `objects` loses every object whose type is in
// `types`, candidate or not, and the other objects keep their order.
void BoxSelection(const BoxSelectionParams &params, uint32_t maxFaces, std::vector<VxObject> &objects,
                  const std::set<VxObjectType> &types, bool skipMasked, bool checkLargeFaces,
                  std::vector<VxObject> &selected, int detWidth, int detHeight) {
    std::vector<VxObject> candidates;
    for (const VxObject &object : objects) {
        if (IsCandidate(params, object, types, skipMasked, checkLargeFaces, detWidth, detHeight)) {
            candidates.push_back(object);
        }
    }
    // Runs after the candidates have been copied out, so erasing cannot disturb them.
    objects.erase(std::remove_if(objects.begin(), objects.end(),
                                 [&types](const VxObject &o) { return types.count(o.type) != 0; }),
                  objects.end());
    // When everything fits, no ranking is done and the candidates keep their input order.
    if (candidates.size() <= maxFaces) {
        selected = std::move(candidates);
        return;
    }

    std::vector<float> scores(candidates.size());
    float maxArea = 0.0f;
    for (const VxObject &c : candidates) {
        maxArea = std::max(maxArea, c.box.width * c.box.height);
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        // The largest candidate gets relative area 1.0. For example, areas 100 and 400 with
        // confidences 0.9 and 0.5 give relative areas 0.25 and 1.0, and scores 0.225 and 0.5, so
        // the bigger, less confident face ranks first.
        const float relativeArea = candidates[i].box.width * candidates[i].box.height / maxArea;
        scores[i] = relativeArea * candidates[i].confidence;
        VX_LOG_DEBUG("Obj[{}] = {} x {} = {}", i, candidates[i].confidence, relativeArea, scores[i]);
    }
    // Highest first; a NaN score would break the ordering, so non-finite
    // scores go last and ties keep their input order.
    std::vector<size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Finite scores come before non-finite ones, and finite scores sort in descending order.
    // Because std::stable_sort is used, pairs the comparator cannot order keep their original
    // index order.
    std::stable_sort(order.begin(), order.end(), [&scores](size_t a, size_t b) {
        const bool fa = std::isfinite(scores[a]), fb = std::isfinite(scores[b]);
        if (fa != fb) {
            return fa;
        }
        return fa && scores[a] > scores[b];
    });
    selected.clear();
    // Reached only when candidates.size() > maxFaces, so every order[k] read here is in range.
    for (uint32_t k = 0; k < maxFaces; ++k) {
        selected.push_back(candidates[order[k]]);
        VX_LOG_DEBUG("prominentObjs[{}] = {}", k, scores[order[k]]);
    }
}

// Grows or shrinks the box around its centre by shifting the corner by half the size change. For
// example, a 40-wide box at x=100 with sx 1.5 becomes x=90, width 60. The int casts truncate
// toward zero, so the centre can move by a pixel.
void ScaleRectAboutCenter(cv::Rect &rect, float sx, float sy) {
    if (sy == 0.0f) {
        sy = sx;
    }
    const float w = static_cast<float>(rect.width), h = static_cast<float>(rect.height);
    rect.x -= static_cast<int>((sx - 1.0f) * w * 0.5f);
    rect.width = static_cast<int>(w * sx);
    rect.y -= static_cast<int>((sy - 1.0f) * h * 0.5f);
    rect.height = static_cast<int>(h * sy);
}

void ScaleRectAboutCenter(cv::Rect2f &rect, float sx, float sy) {
    if (sy == 0.0f) {
        sy = sx;
    }
    const float w = rect.width, h = rect.height;
    rect.x -= (sx - 1.0f) * w * 0.5f;
    rect.width = w * sx;
    rect.y -= (sy - 1.0f) * h * 0.5f;
    rect.height = h * sy;
}

// Scales about the origin rather than the centre, which converts a box between frames of different
// resolution. An sy of 0 means uniform scaling by sx.
void ScaleRect(cv::Rect &rect, float sx, float sy) {
    if (sy == 0.0f) {
        sy = sx;
    }
    rect.x = static_cast<int>(static_cast<float>(rect.x) * sx);
    rect.width = static_cast<int>(static_cast<float>(rect.width) * sx);
    rect.y = static_cast<int>(static_cast<float>(rect.y) * sy);
    rect.height = static_cast<int>(static_cast<float>(rect.height) * sy);
}

void ScaleRect(cv::Rect2f &rect, float sx, float sy) {
    if (sy == 0.0f) {
        sy = sx;
    }
    rect.x *= sx;
    rect.width *= sx;
    rect.y *= sy;
    rect.height *= sy;
}

namespace {

// Grows the shorter side to match the longer one, keeping the centre, then shrinks the square
// about its centre if it exceeds maxSide. For example, 40 x 100 at x=50 becomes x=20, width 100.
// With maxSide 80, x and y then each move by 10 and the side becomes 80.
template <typename T>
void MakeSquare(cv::Rect_<T> &rect, T maxSide) {
    if (rect.width > rect.height) {
        rect.y -= (rect.width - rect.height) / 2;
        rect.height = rect.width;
    } else if (rect.height > rect.width) {
        rect.x -= (rect.height - rect.width) / 2;
        rect.width = rect.height;
    }
    const T side = rect.width;
    if (side > maxSide) {
        rect.x += (side - maxSide) / 2;
        rect.y += (side - maxSide) / 2;
        rect.width = maxSide;
        rect.height = maxSide;
    }
}

// Moves the box without resizing it: first clamps left and top to 0, then pulls it back by any
// overshoot past W or H. For example, x=90 with width 30 in W=100 becomes x=70. A box wider than W
// ends with a negative x.
template <typename T>
void ShiftInside(cv::Rect_<T> &rect, T W, T H) {
    rect.x = std::max(rect.x, T(0));
    rect.x -= std::max(rect.x + rect.width - W, T(0));
    rect.y = std::max(rect.y, T(0));
    rect.y -= std::max(rect.y + rect.height - H, T(0));
}

constexpr double kPi = 3.141592653589793;

// Bounding box of a w x h rectangle turned through `degrees`.
cv::Size2d RotatedBounds(double w, double h, double degrees) {
    const double rad = degrees * kPi / 180.0;
    const double c = std::cos(rad), s = std::sin(rad);
    return {std::fabs(w * c) + std::fabs(h * s), std::fabs(w * s) + std::fabs(h * c)};
}

}  // namespace

void MakeSquareRect(cv::Rect &rect, int maxSide) { MakeSquare(rect, maxSide); }
void MakeSquareRect(cv::Rect2f &rect, float maxSide) { MakeSquare(rect, maxSide); }
void ShiftRectInside(cv::Rect &rect, int W, int H) { ShiftInside(rect, W, H); }
void ShiftRectInside(cv::Rect2f &rect, float W, float H) { ShiftInside(rect, W, H); }

// Mirrors across the vertical axis of a W-wide frame: x=10, width 20, W=100 gives x=70.
void FlipRectHorizontal(cv::Rect2f &rect, float W) { rect.x = W - (rect.x + rect.width); }
void FlipRectVertical(cv::Rect2f &rect, float H) { rect.y = H - (rect.y + rect.height); }

// Does nothing for an empty or inverted rectangle.
void ExpandRectForRotation(cv::Rect &rect, int W, int H, float minRatio) {
    if (!(rect.width > 0 && rect.height > 0)) {
        return;
    }
    int cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
    const float minW = static_cast<float>(W) * minRatio, minH = static_cast<float>(H) * minRatio;
    // Only when both sides fall below minRatio of the frame is the box replaced by a
    // minRatio-sized box on the same centre. It is then pushed inside the frame, and the centre is
    // re-read after that shift.
    if (minW > static_cast<float>(rect.width) && minH > static_cast<float>(rect.height)) {
        const int w = static_cast<int>(minW), h = static_cast<int>(minH);
        rect = cv::Rect(cx - w / 2, cy - h / 2, w, h);
        ShiftRectInside(rect, W, H);
        cx = rect.x + rect.width / 2;
        cy = rect.y + rect.height / 2;
    }
    // The angle in degrees of the box centre as seen from the frame centre, plus 90. A box
    // straight above the centre (dx=0, dy<0) gives atan2 = -90°, so a = 0. A box straight right of
    // the centre gives 90°.
    const double a = (std::atan2(static_cast<double>(cy - H / 2), static_cast<double>(cx - W / 2)) + kPi / 2) *
                     180.0 / kPi;
    cv::Size2d b1 = RotatedBounds(rect.width, rect.height, a);
    // This int version rounds after each rotation; the float overload does not. For example, a 100
    // x 100 box at 45° gives b1 = 141 x 141 and then b2 = 199 x 199. At 0°, b2 equals the box and
    // nothing changes.
    b1 = cv::Size2d(std::round(b1.width), std::round(b1.height));
    cv::Size2d b2 = RotatedBounds(b1.width, b1.height, -a);
    b2 = cv::Size2d(std::round(b2.width), std::round(b2.height));
    // The factors b2/size grow the box about its centre. ScaleRectAboutCenter truncates the result
    // back to int.
    ScaleRectAboutCenter(rect, static_cast<float>(b2.width / rect.width), static_cast<float>(b2.height / rect.height));
}

void ExpandRectForRotation(cv::Rect2f &rect, float W, float H, float minRatio) {
    if (!IsUsableBox(rect)) {
        return;
    }
    float cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
    if (W * minRatio > rect.width && H * minRatio > rect.height) {
        const float w = W * minRatio, h = H * minRatio;
        rect = cv::Rect2f(cx - w / 2, cy - h / 2, w, h);
        ShiftRectInside(rect, W, H);
        cx = rect.x + rect.width / 2;
        cy = rect.y + rect.height / 2;
    }
    const double a = (static_cast<double>(std::atan2(cy - H / 2, cx - W / 2)) + kPi / 2) * 180.0 / kPi;
    const cv::Size2d b1 = RotatedBounds(rect.width, rect.height, a);
    const cv::Size2d b2 = RotatedBounds(b1.width, b1.height, -a);
    ScaleRectAboutCenter(rect, static_cast<float>(b2.width / rect.width), static_cast<float>(b2.height / rect.height));
}

// Flips in place. cv::flip code -1 flips both axes, 1 mirrors left-right and 0 mirrors top-bottom.
// With both flags false the image is untouched.
void FlipImage(cv::Mat &image, bool flipHorizontal, bool flipVertical) {
    if (flipHorizontal && flipVertical) {
        cv::flip(image, image, -1);
    } else if (flipHorizontal) {
        cv::flip(image, image, 1);
    } else if (flipVertical) {
        cv::flip(image, image, 0);
    }
}

}  // namespace optiva
}  // namespace qelt
