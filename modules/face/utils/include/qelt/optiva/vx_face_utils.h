// Five-point face alignment and head-pose tests shared by the face stages,
// the tracker and offline enrolment.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/vx_records.h"

namespace qelt {
namespace optiva {

// Pose limits or a reference pose, degrees.
struct PoseTriple {
    float pitch = 0.0f;
    float roll = 0.0f;
    float yaw = 0.0f;
};

// Five (x, y) points in pixels of the aligned image: eye centres, nose tip,
// mouth corners, left and right as seen in the image.
extern const float FaceTemplate112[10];
extern const float FaceTemplate96[10];

// Least-squares similarity transform [a, b, tx; -b, a, ty] (row-major, six
// floats) taking the `count` / 2 points of `src` onto those of `dst`. A
// degenerate point set gives 0 for the components it leaves undetermined.
void EstimateSimilarityTransform(const float *src, int count, const float *dst, float *out);

// Warps `image` so that the first five landmarks land on `templ`. False, with
// `aligned` emptied, when there are fewer than five landmarks or they are not
// all finite (the transform would be undefined).
bool AlignFace(const cv::Mat &image, cv::Mat &aligned, const std::vector<cv::Point2f> &landmarks,
               const float *templ, cv::Size size);
// As AlignFace; `transform` receives the 2 x 3 CV_32F map from aligned to
// frame pixels (emptied on refusal).
bool AlignFaceWithTransform(const cv::Mat &image, cv::Mat &aligned, cv::Mat &transform,
                            const std::vector<cv::Point2f> &landmarks, const float *templ, cv::Size size);

// True when the face's pose exceeds a limit (strictly); a face without an
// instance record is valid.
bool IsInvalidPose(const VxObject &object, const PoseTriple &limits);
// |roll - ref.roll| + |pitch - ref.pitch| + |yaw - ref.yaw|; 0 without a record.
float PoseDifference(const VxObject &object, const PoseTriple &reference);

// True when `path` is a directory holding both vxface.db and vxface.json.
bool IsEnrollDBDirectory(const std::string &path);

}  // namespace optiva
}  // namespace qelt
