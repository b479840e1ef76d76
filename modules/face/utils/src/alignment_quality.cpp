// Alignment quality: geometric check of the template-to-landmark transform,
// photometric check of the aligned face.
#include "qelt/optiva/alignment_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"
#include "qelt/optiva/vx_face_utils.h"

namespace qelt {
namespace optiva {

namespace {

// Only the first five landmarks are read by the geometric check; any further landmarks are
// ignored.
constexpr int kAlignmentPoints = 5;
// Below this |det| the transform counts as singular and is refused with a warning.
constexpr float kSingularDet = 0.000001f;
// For the [a, b; -b, a] linear part, det is a² + b², the square of the scale, so this limit
// refuses a template mapped at under about 0.32 times its size; the refusal is logged only at
// debug level.
constexpr float kNearSingularDet = 0.1f;
// Largest allowed |scale_x - scale_y| relative to the mean of the two scales.
constexpr float kMaxScaleRatio = 0.3f;

// Grey version of a three-channel image by its format; other channel counts
// are used as they are. False for an unsupported format.
bool ToGrey(const cv::Mat &image, FrameColorFormat colorFormat, cv::Mat &grey) {
    // Single- and four-channel images pass through sharing their data, so brightness then averages
    // only the first channel. A three-channel image needs its channel order from colorFormat.
    if (image.channels() != 3) {
        grey = image;
        return true;
    }
    if (colorFormat == FrameColorFormat::rgb) {
        cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
    } else if (colorFormat == FrameColorFormat::bgr) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
        return false;
    }
    return true;
}

// Reflect-101 neighbour index of i - 1 and i + 1 (n >= 2).
inline int Before(int i) { return i == 0 ? 1 : i - 1; }
// Border indices mirror without repeating the edge: for n = 5, Before(0) is 1 and After(4, 5) is
// 3. With n = 1 both would point outside the image, hence the size check below.
inline int After(int i, int n) { return i == n - 1 ? n - 2 : i + 1; }

// Variance of the aperture-1 Laplacian (4-neighbour, reflect-101 border) of a
// grey image. 8-bit images of at least 2 x 2 take one pass with exact integer
// sums; OpenCV's filter and meanStdDev give the same value at several times
// the cost.
float GreyLaplacianVariance(const cv::Mat &grey) {
    // Other depths, channel counts and images under 2 x 2 go through OpenCV with the same kernel
    // and border; the variance is the squared standard deviation of the first channel.
    if (grey.type() != CV_8UC1 || grey.rows < 2 || grey.cols < 2) {
        cv::Mat laplacian;
        cv::Laplacian(grey, laplacian, CV_64F, 1, 1, 0, cv::BORDER_REFLECT_101);
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(laplacian, mean, deviation);
        return static_cast<float>(deviation[0] * deviation[0]);
    }
    // With 8-bit input each response lies between -1020 and 1020, so a square is at most 1,040,400
    // and the 64-bit sums cannot overflow below about 8.8e12 pixels.
    int64_t sum = 0;
    int64_t squares = 0;
    const int rows = grey.rows;
    const int cols = grey.cols;
    for (int y = 0; y < rows; ++y) {
        const uint8_t *up = grey.ptr<uint8_t>(Before(y));
        const uint8_t *row = grey.ptr<uint8_t>(y);
        const uint8_t *down = grey.ptr<uint8_t>(After(y, rows));
        for (int x = 0; x < cols; ++x) {
            // Worked example: the 2 x 2 image [0 0; 0 4] gives responses 0, 8, 8 and -16, mean 0,
            // so the variance is 384 / 4 = 96.
            const int v = up[x] + down[x] + row[Before(x)] + row[After(x, cols)] - 4 * row[x];
            sum += v;
            squares += static_cast<int64_t>(v) * v;
        }
    }
    const double n = static_cast<double>(rows) * cols;
    const double mean = static_cast<double>(sum) / n;
    // Variance as E[v²] - mean²; the clamp keeps rounding from producing a small negative value.
    const double variance = std::max(static_cast<double>(squares) / n - mean * mean, 0.0);
    return static_cast<float>(variance);
}

}  // namespace

// Values follow the field order: RMS residual, per-landmark residual, residual spread, least
// brightness, least Laplacian variance. From level 0 to the middle row to levels 2 and 3, every
// residual limit tightens and both minimums rise.
AlignmentQualityThresholds GetAlignmentQualityThresholds(int level) {
    if (level == 0) {
        return {7.0f, 10.0f, 4.0f, 25.0f, 50.0f};
    }
    if (level == 2 || level == 3) {
        return {3.0f, 4.0f, 2.5f, 32.0f, 100.0f};
    }
    return {4.5f, 6.0f, 3.0f, 28.0f, 70.0f};
}

bool AssessAlignmentQuality(const std::vector<cv::Point2f> &landmarks, const float *templ, int level,
                            AlignmentQualityMetrics &metrics) {
    // Reset first, so a value no check reaches reads -1 and alignment_ok stays false on every
    // early return.
    metrics = AlignmentQualityMetrics{};
    if (landmarks.size() < static_cast<size_t>(kAlignmentPoints) || templ == nullptr) {
        VX_LOG_WARN("AlignmentQuality: Invalid input");
        return false;
    }
    const AlignmentQualityThresholds t = GetAlignmentQualityThresholds(level);
    float points[2 * kAlignmentPoints];
    for (int i = 0; i < kAlignmentPoints; ++i) {
        points[2 * i] = landmarks[i].x;
        points[2 * i + 1] = landmarks[i].y;
    }
    float m[6];
    // Maps the template onto the landmarks, so m takes aligned-image points to frame points.
    EstimateSimilarityTransform(templ, 2 * kAlignmentPoints, points, m);
    const float det = m[0] * m[4] - m[3] * m[1];
    metrics.det = det;
    // NaN compares false against every limit below, so a non-finite transform
    // would pass them all: refuse it like a singular one.
    bool finite = std::isfinite(det);
    for (float v : m) {
        finite = finite && std::isfinite(v);
    }
    // A NaN det or component fails the isfinite test and is refused here together with the
    // singular case.
    if (!finite || std::fabs(det) < kSingularDet) {
        VX_LOG_WARN("AlignmentQuality: Singular transformation matrix");
        return false;
    }
    if (std::fabs(det) < kNearSingularDet) {
        VX_LOG_DEBUG("AlignmentQuality: Transform near-singular: det={:.6f}", det);
        return false;
    }

    // Inverse of the linear part, used to carry each landmark back into template coordinates. With
    // m = [a, b, tx; -b, a, ty], a point maps to ((a dx - b dy) / det, (a dy + b dx) / det), where
    // dx = x - tx and dy = y - ty, so the residual is measured in aligned-image pixels.
    const float inv = 1.0f / (m[0] * m[4] - m[1] * m[3]);
    float errors[kAlignmentPoints];
    float sum = 0.0f;
    for (int i = 0; i < kAlignmentPoints; ++i) {
        const float dx = landmarks[i].x - m[2];
        const float dy = landmarks[i].y - m[5];
        const float tx = (m[4] * dx - m[1] * dy) * inv;
        const float ty = (m[0] * dy - m[3] * dx) * inv;
        const float ex = tx - templ[2 * i];
        const float ey = ty - templ[2 * i + 1];
        errors[i] = std::sqrt(ex * ex + ey * ey);
        sum += ex * ex + ey * ey;
    }
    // Example: residuals 3, 4, 0, 0, 0 give sqrt(25 / 5) = 2.24, within level 2's limit of 3. A
    // finite RMS also means every residual is finite, so the later comparisons need no NaN test.
    metrics.alignment_error = std::sqrt(sum / kAlignmentPoints);
    if (!std::isfinite(metrics.alignment_error) || metrics.alignment_error > t.alignment_error_limit) {
        VX_LOG_DEBUG("AlignmentQuality: Alignment error too high: {:.3f} (max: {:.3f})", metrics.alignment_error,
                     t.alignment_error_limit);
        return false;
    }
    float maxError = errors[0];
    for (float e : errors) {
        maxError = std::max(maxError, e);
    }
    // Recorded before the per-landmark test, so it is filled even when that test fails. The limit
    // is strict, so a residual of exactly 4 passes at level 2.
    metrics.max_landmark_error = maxError;
    for (int i = 0; i < kAlignmentPoints; ++i) {
        if (errors[i] > t.landmark_error_limit) {
            VX_LOG_DEBUG("AlignmentQuality: Landmark {} error too high: {:.3f} (max: {:.3f})", i, errors[i],
                         t.landmark_error_limit);
            return false;
        }
    }
    float mean = 0.0f;
    for (float e : errors) {
        mean += e;
    }
    mean /= kAlignmentPoints;
    float variance = 0.0f;
    for (float e : errors) {
        variance += (e - mean) * (e - mean);
    }
    // Population standard deviation over the five residuals: 3, 4, 0, 0, 0 have mean 1.4 and
    // standard deviation 1.74, under level 2's limit of 2.5.
    metrics.landmark_error_std = std::sqrt(variance / kAlignmentPoints);
    if (metrics.landmark_error_std > t.landmark_error_std_limit) {
        VX_LOG_DEBUG("AlignmentQuality: Landmark error std dev too high: {:.3f} (max: {:.3f})",
                     metrics.landmark_error_std, t.landmark_error_std_limit);
        return false;
    }
    metrics.scale_x = std::sqrt(m[0] * m[0] + m[3] * m[3]);
    metrics.scale_y = std::sqrt(m[1] * m[1] + m[4] * m[4]);
    metrics.scale_diff = std::fabs(metrics.scale_x - metrics.scale_y);
    // Relative difference of the column norms: scale_x 1.0 and scale_y 0.6 give 0.4 / 0.8 = 0.5,
    // which is above 0.3 and fails.
    const float ratio = metrics.scale_diff / ((metrics.scale_x + metrics.scale_y) * 0.5f);
    if (!std::isfinite(ratio) || ratio > kMaxScaleRatio) {
        VX_LOG_DEBUG("AlignmentQuality: Non-uniform scaling detected: {:.3f} (max: {:.3f})", ratio, kMaxScaleRatio);
        return false;
    }
    metrics.alignment_ok = true;
    return true;
}

float LaplacianVariance(const cv::Mat &image, FrameColorFormat colorFormat) {
    cv::Mat grey;
    if (!ToGrey(image, colorFormat, grey)) {
        return -1.0f;
    }
    return GreyLaplacianVariance(grey);
}

bool AssessExtendedAlignmentQuality(const cv::Mat &aligned, const std::vector<cv::Point2f> &, const float *,
                                    const cv::Mat &, int level, AlignmentQualityMetrics &metrics,
                                    FrameColorFormat colorFormat) {
    // Does not reset metrics and writes only brightness and laplacian_var. Called after
    // AssessAlignmentQuality, an unreached one of these stays -1 and the geometric values are
    // kept.
    if (aligned.empty()) {
        VX_LOG_WARN("ExtendedAlignmentQuality: Empty aligned image");
        return false;
    }
    const AlignmentQualityThresholds t = GetAlignmentQualityThresholds(level);
    cv::Mat grey;
    if (!ToGrey(aligned, colorFormat, grey)) {
        VX_LOG_WARN("Unsupported color format");
        return false;
    }
    // Mean of the first channel of the grey image, 0 to 255 for 8-bit input.
    metrics.brightness = static_cast<float>(cv::mean(grey)[0]);
    if (metrics.brightness < t.brightness_min) {
        VX_LOG_DEBUG("ExtendedAlignmentQuality: Aligned face too dark: {:.2f} (min: {:.2f})", metrics.brightness,
                     t.brightness_min);
        return false;
    }
    // Measured only on a bright enough face; the Laplacian variance is low for a blurred image.
    metrics.laplacian_var = GreyLaplacianVariance(grey);
    if (metrics.laplacian_var < t.laplacian_var_min) {
        VX_LOG_DEBUG("ExtendedAlignmentQuality: Face too blurry: {:.2f} (min: {:.2f})", metrics.laplacian_var,
                     t.laplacian_var_min);
        return false;
    }
    return true;
}

bool AlignFaceWithQuality(const cv::Mat &source, cv::Mat &aligned, cv::Mat &transform,
                          const std::vector<cv::Point2f> &landmarks, const float *templ, cv::Size outputSize,
                          int level, AlignmentQualityMetrics &metrics, FrameColorFormat colorFormat) {
    // The geometric check runs first because it resets metrics. Its result does not stop the warp,
    // so the photometric values are filled even when the geometry fails.
    const bool geometric = AssessAlignmentQuality(landmarks, templ, level, metrics);
    // Without a template there is nothing to warp onto, so both outputs are emptied and the call
    // fails below.
    if (templ != nullptr) {
        AlignFaceWithTransform(source, aligned, transform, landmarks, templ, outputSize);
    } else {
        aligned.release();
        transform.release();
    }
    // An empty result also comes from AlignFaceWithTransform refusing fewer than five landmarks or
    // landmarks that are not finite.
    if (aligned.empty()) {
        return false;
    }
    const bool photometric =
        AssessExtendedAlignmentQuality(aligned, landmarks, templ, transform, level, metrics, colorFormat);
    // Both checks must pass, but aligned and transform are returned even when the result is false.
    return geometric && photometric;
}

}  // namespace optiva
}  // namespace qelt
