/*
 * Aligns a face to a fixed five-point landmark template and offers small checks on face pose and
 * on enrollment database folders. EstimateSimilarityTransform fits a least-squares similarity from
 * template points to image landmarks. TemplateToFrame feeds it the first five landmarks and
 * rejects non-finite results. AlignFaceWithTransform then warps the frame into template
 * coordinates. The pose helpers treat an object without identity as within limits and as zero
 * difference.
 */
#include "qelt/optiva/vx_face_utils.h"

#include <sys/stat.h>

#include <cmath>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"

namespace qelt {
namespace optiva {

const float FaceTemplate112[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                   71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
const float FaceTemplate96[10] = {32.8239f, 44.3111f, 63.0268f, 44.1439f, 48.0216f,
                                  61.4884f, 35.6136f, 79.1703f, 60.6255f, 79.0320f};

// `count` is the number of floats, so `n` is the number of points. It fits dst_x = p0*x + p1*y +
// p2 and dst_y = -p1*x + p0*y + p3: one uniform scale and rotation plus a shift, with no shear.
void EstimateSimilarityTransform(const float *src, int count, const float *dst, float *out) {
    const int n = count / 2;
    Eigen::MatrixXf a(2 * n, 4);
    Eigen::VectorXf r(2 * n);
    for (int i = 0; i < n; ++i) {
        const float x = src[2 * i], y = src[2 * i + 1];
        a.row(2 * i) << x, y, 1.0f, 0.0f;
        a.row(2 * i + 1) << y, -x, 0.0f, 1.0f;
        r(2 * i) = dst[2 * i];
        r(2 * i + 1) = dst[2 * i + 1];
    }
    const Eigen::Matrix4f normal = a.transpose() * a;
    const Eigen::Vector4f rhs = a.transpose() * r;
    // Solves the 4x4 normal equations AᵀA p = Aᵀr, which gives the least-squares fit over all
    // point pairs.
    const Eigen::Vector4f p = normal.ldlt().solve(rhs);
    out[0] = p(0);
    out[1] = p(1);
    out[2] = p(2);
    out[3] = -p(1);
    out[4] = p(0);
    out[5] = p(3);
}

namespace {

// The transform of the first five landmarks onto the template, or an empty
// matrix when the landmarks cannot define one.
cv::Mat TemplateToFrame(const std::vector<cv::Point2f> &landmarks, const float *templ) {
    if (landmarks.size() < 5) {
        VX_LOG_WARN("Alignment needs five landmarks, got {}", landmarks.size());
        return cv::Mat();
    }
    float points[10];
    for (size_t i = 0; i < 5; ++i) {
        points[2 * i] = landmarks[i].x;
        points[2 * i + 1] = landmarks[i].y;
    }
    cv::Mat m(2, 3, CV_32F);
    // The template is the source and the landmarks are the destination, so `m` maps template
    // coordinates into the frame.
    EstimateSimilarityTransform(templ, 10, points, m.ptr<float>());
    // Catches NaN or infinite entries, such as those a degenerate landmark set can produce.
    if (!cv::checkRange(m)) {
        VX_LOG_WARN("Alignment transform is not finite");
        return cv::Mat();
    }
    return m;
}

}  // namespace

bool AlignFaceWithTransform(const cv::Mat &image, cv::Mat &aligned, cv::Mat &transform,
                            const std::vector<cv::Point2f> &landmarks, const float *templ, cv::Size size) {
    cv::Mat m = TemplateToFrame(landmarks, templ);
    if (m.empty()) {
        // Both outputs are cleared, so a failed call leaves no stale crop or transform behind.
        aligned.release();
        transform.release();
        return false;
    }
    // Because `m` maps template to frame, WARP_INVERSE_MAP is needed to sample the frame for each
    // output pixel; areas outside the frame become zero.
    cv::warpAffine(image, aligned, m, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    transform = m;
    return true;
}

bool AlignFace(const cv::Mat &image, cv::Mat &aligned, const std::vector<cv::Point2f> &landmarks, const float *templ,
               cv::Size size) {
    cv::Mat transform;
    return AlignFaceWithTransform(image, aligned, transform, landmarks, templ, size);
}

bool IsInvalidPose(const VxObject &object, const PoseTriple &limits) {
    if (!object.identity) {
        return false;
    }
    const ObjectIDs &ids = *object.identity;
    // The limits are symmetric and inclusive: with a yaw limit of 30, a yaw of 30 passes and 30.5
    // or -30.5 fails.
    const bool invalid = ids.yaw > limits.yaw || ids.yaw < -limits.yaw || ids.pitch > limits.pitch ||
                         ids.pitch < -limits.pitch || ids.roll > limits.roll || ids.roll < -limits.roll;
    if (invalid) {
        VX_LOG_DEBUG("Detect large pose, yaw: {}, pitch: {}, roll: {}", ids.yaw, ids.pitch, ids.roll);
    }
    return invalid;
}

float PoseDifference(const VxObject &object, const PoseTriple &reference) {
    if (!object.identity) {
        return 0.0f;
    }
    const ObjectIDs &ids = *object.identity;
    // Sum of absolute angle differences; for example, roll 5, pitch -3 and yaw 10 against a zero
    // reference give 18.
    return std::fabs(ids.roll - reference.roll) + std::fabs(ids.pitch - reference.pitch) +
           std::fabs(ids.yaw - reference.yaw);
}

bool IsEnrollDBDirectory(const std::string &path) {
    struct stat st {};
    // The path must be a directory that holds both files.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && IsFileExist(path + "/vxface.db") &&
           IsFileExist(path + "/vxface.json");
}

}  // namespace optiva
}  // namespace qelt
