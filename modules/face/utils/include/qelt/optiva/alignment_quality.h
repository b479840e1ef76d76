// Whether a five-point alignment can be trusted (geometry of the transform and
// the landmark residuals) and whether the aligned face is usable (brightness,
// sharpness). Limits depend on the recognition level.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "qelt/optiva/frame_color_format.h"

namespace qelt {
namespace optiva {

// Filled by the checks; -1 for every value no step reached.
struct AlignmentQualityMetrics {
    float alignment_error = -1.0f;     // RMS landmark residual, aligned-image pixels
    float scale_x = -1.0f;
    float scale_y = -1.0f;
    float scale_diff = -1.0f;
    float det = -1.0f;
    float max_landmark_error = -1.0f;
    float landmark_error_std = -1.0f;
    float brightness = -1.0f;          // mean grey level of the aligned face
    float laplacian_var = -1.0f;
    bool alignment_ok = false;
};

struct AlignmentQualityThresholds {
    float alignment_error_limit;
    float landmark_error_limit;
    float landmark_error_std_limit;
    float brightness_min;
    float laplacian_var_min;
};

// Low (0) is the most tolerant, high (2) and critical (3) the strictest, any
// other level the middle row.
AlignmentQualityThresholds GetAlignmentQualityThresholds(int level);

// Geometric check of the similarity transform from `templ` (five points,
// null when absent) onto the first five landmarks. A non-finite transform or
// metric fails.
bool AssessAlignmentQuality(const std::vector<cv::Point2f> &landmarks, const float *templ, int level,
                            AlignmentQualityMetrics &metrics);

// Photometric check of the aligned face; landmarks, template and transform
// are not read.
bool AssessExtendedAlignmentQuality(const cv::Mat &aligned, const std::vector<cv::Point2f> &landmarks,
                                    const float *templ, const cv::Mat &transform, int level,
                                    AlignmentQualityMetrics &metrics, FrameColorFormat colorFormat);

// Variance of the Laplacian of the grey image; -1 for an unsupported format.
float LaplacianVariance(const cv::Mat &image, FrameColorFormat colorFormat);

// Both checks around the warp; the metrics are complete whenever the warp
// gave an image.
bool AlignFaceWithQuality(const cv::Mat &source, cv::Mat &aligned, cv::Mat &transform,
                          const std::vector<cv::Point2f> &landmarks, const float *templ, cv::Size outputSize,
                          int level, AlignmentQualityMetrics &metrics, FrameColorFormat colorFormat);

}  // namespace optiva
}  // namespace qelt
