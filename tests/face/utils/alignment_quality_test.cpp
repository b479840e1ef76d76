// Alignment quality: the limits of each level, the geometric and photometric
// checks and what the metrics record holds after each kind of failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "log_capture.h"
#include "qelt/optiva/alignment_quality.h"
#include "qelt/optiva/vx_face_utils.h"

namespace {

using namespace qelt::optiva;

// The template scaled by s and shifted: a perfect similarity.
std::vector<cv::Point2f> Scaled(float s, float dx = 10.0f, float dy = 20.0f) {
    // FaceTemplate112 is read as five x, y pairs; with s = 2 each point is doubled and then
    // shifted by (10, 20), so the fitted transform has determinant s * s = 4.
    std::vector<cv::Point2f> out;
    for (int i = 0; i < 5; ++i) {
        out.emplace_back(FaceTemplate112[2 * i] * s + dx, FaceTemplate112[2 * i + 1] * s + dy);
    }
    return out;
}

// -1 marks a metric that was never measured; det is exempt when the failing check stored it before
// stopping.
void ExpectUntouched(const AlignmentQualityMetrics &m, bool detStored) {
    for (float v : {m.alignment_error, m.scale_x, m.scale_y, m.scale_diff, m.max_landmark_error,
                    m.landmark_error_std, m.brightness, m.laplacian_var}) {
        EXPECT_EQ(v, -1.0f);
    }
    if (!detStored) {
        EXPECT_EQ(m.det, -1.0f);
    }
    EXPECT_FALSE(m.alignment_ok);
}

TEST(AlignmentQuality, ThresholdsByLevel) {
    struct Row {
        int level;
        AlignmentQualityThresholds t;
    };
    // Levels 2 and 3 are the strictest, level 0 the loosest, and levels 1, 4, 5 and -1 share the
    // same middle values.
    const Row rows[] = {{0, {7.0f, 10.0f, 4.0f, 25.0f, 50.0f}},  {1, {4.5f, 6.0f, 3.0f, 28.0f, 70.0f}},
                        {2, {3.0f, 4.0f, 2.5f, 32.0f, 100.0f}},  {3, {3.0f, 4.0f, 2.5f, 32.0f, 100.0f}},
                        {4, {4.5f, 6.0f, 3.0f, 28.0f, 70.0f}},   {5, {4.5f, 6.0f, 3.0f, 28.0f, 70.0f}},
                        {-1, {4.5f, 6.0f, 3.0f, 28.0f, 70.0f}}};
    for (const Row &row : rows) {
        const AlignmentQualityThresholds t = GetAlignmentQualityThresholds(row.level);
        EXPECT_EQ(t.alignment_error_limit, row.t.alignment_error_limit) << row.level;
        EXPECT_EQ(t.landmark_error_limit, row.t.landmark_error_limit) << row.level;
        EXPECT_EQ(t.landmark_error_std_limit, row.t.landmark_error_std_limit) << row.level;
        EXPECT_EQ(t.brightness_min, row.t.brightness_min) << row.level;
        EXPECT_EQ(t.laplacian_var_min, row.t.laplacian_var_min) << row.level;
    }
}

TEST(AlignmentQuality, PerfectSimilarityPassesWithItsMetrics) {
    AlignmentQualityMetrics m;
    ASSERT_TRUE(AssessAlignmentQuality(Scaled(2.0f), FaceTemplate112, 2, m));
    EXPECT_NEAR(m.det, 4.0f, 1e-3);
    EXPECT_NEAR(m.alignment_error, 0.0f, 1e-3);
    EXPECT_NEAR(m.max_landmark_error, 0.0f, 1e-3);
    EXPECT_NEAR(m.scale_x, 2.0f, 1e-4);
    EXPECT_NEAR(m.scale_y, 2.0f, 1e-4);
    EXPECT_NEAR(m.scale_diff, 0.0f, 1e-4);
    // The geometric check alone leaves brightness unmeasured.
    EXPECT_EQ(m.brightness, -1.0f);
    EXPECT_TRUE(m.alignment_ok);
}

TEST(AlignmentQuality, InvalidInput) {
    for (bool fourPoints : {true, false}) {
        face_fixtures::LogCapture log;
        std::vector<cv::Point2f> points = Scaled(1.0f);
        if (fourPoints) {
            points.pop_back();
        }
        AlignmentQualityMetrics m;
        // Preset to 7 so the test can see it put back to -1.
        m.det = 7.0f;  // reset by the check
        // Two invalid inputs: four landmarks with a valid template, and five landmarks with a null
        // template.
        EXPECT_FALSE(AssessAlignmentQuality(points, fourPoints ? FaceTemplate112 : nullptr, 1, m));
        ExpectUntouched(m, false);
        EXPECT_TRUE(log.Has("warning|AlignmentQuality: Invalid input"));
    }
}

TEST(AlignmentQuality, SingularAndNearSingularTransforms) {
    {
        face_fixtures::LogCapture log;
        AlignmentQualityMetrics m;
        // Scale sqrt(0.05) gives det 0.05: det is stored and logged, and every later metric stays
        // -1.
        EXPECT_FALSE(AssessAlignmentQuality(Scaled(std::sqrt(0.05f)), FaceTemplate112, 0, m));
        EXPECT_NEAR(m.det, 0.05f, 1e-4);
        ExpectUntouched(m, true);
        EXPECT_TRUE(log.Has("debug|AlignmentQuality: Transform near-singular: det=0.050000"));
    }
    {
        face_fixtures::LogCapture log;
        AlignmentQualityMetrics m;
        // Scale 0 collapses all points, det 0, which is reported as singular rather than
        // near-singular.
        EXPECT_FALSE(AssessAlignmentQuality(Scaled(0.0f), FaceTemplate112, 0, m));
        EXPECT_TRUE(log.Has("warning|AlignmentQuality: Singular transformation matrix"));
    }
    // Just above the near-singular limit is accepted.
    AlignmentQualityMetrics m;
    // det 0.1001 passes, so the near-singular cut-off lies between 0.05 and 0.1001.
    EXPECT_TRUE(AssessAlignmentQuality(Scaled(std::sqrt(0.1001f)), FaceTemplate112, 0, m));
}

TEST(AlignmentQuality, NonFiniteLandmarksFail) {
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        face_fixtures::LogCapture log;
        std::vector<cv::Point2f> points = Scaled(1.0f);
        points[2].x = bad;
        AlignmentQualityMetrics m;
        EXPECT_FALSE(AssessAlignmentQuality(points, FaceTemplate112, 0, m));
        EXPECT_FALSE(m.alignment_ok);
        // A NaN or infinite landmark is reported with the same singular-matrix warning as det 0.
        EXPECT_TRUE(log.Has("warning|AlignmentQuality: Singular transformation matrix"));
    }
}

// Moving one landmark away from the fit raises the residuals: each level
// accepts exactly what its limits allow, checked in order.
TEST(AlignmentQuality, ResidualLimitsAtEachLevel) {
    for (float shift : {0.5f, 2.0f, 4.0f, 6.0f, 9.0f, 14.0f, 25.0f}) {
        std::vector<cv::Point2f> points = Scaled(1.0f);
        points[2].x += shift;
        AlignmentQualityMetrics reference;
        // Measured at level 0; the alignment error is expected to be the same at every level.
        AssessAlignmentQuality(points, FaceTemplate112, 0, reference);
        ASSERT_GT(reference.alignment_error, 0.0f);
        for (int level = 0; level <= 5; ++level) {
            face_fixtures::LogCapture log;
            const AlignmentQualityThresholds t = GetAlignmentQualityThresholds(level);
            AlignmentQualityMetrics m;
            const bool ok = AssessAlignmentQuality(points, FaceTemplate112, level, m);
            EXPECT_NEAR(m.alignment_error, reference.alignment_error, 1e-6);
            std::string reason;
            // The checks run in this order and stop at the first failure, which leaves the next
            // metric at -1; the message names landmark 2 because that is the point moved.
            if (m.alignment_error > t.alignment_error_limit) {
                reason = "Alignment error too high";
                EXPECT_EQ(m.max_landmark_error, -1.0f);
            } else if (m.max_landmark_error > t.landmark_error_limit) {
                reason = "Landmark 2 error too high";
                EXPECT_EQ(m.landmark_error_std, -1.0f);
            } else if (m.landmark_error_std > t.landmark_error_std_limit) {
                reason = "Landmark error std dev too high";
                EXPECT_EQ(m.scale_x, -1.0f);
            }
            EXPECT_EQ(ok, reason.empty()) << shift << " at " << level;
            EXPECT_EQ(m.alignment_ok, ok);
            if (!reason.empty()) {
                EXPECT_TRUE(log.Has("debug|AlignmentQuality: " + reason)) << log.Text();
            }
        }
    }
}

TEST(AlignmentQuality, LaplacianVariance) {
    const cv::Mat grey(40, 40, CV_8UC3, cv::Scalar(90, 90, 90));
    EXPECT_EQ(LaplacianVariance(grey, FrameColorFormat::rgb), 0.0f);
    // A 3-channel image passed as nv12 yields -1, since that path expects a single grey channel; a
    // uniform grey image in rgb yields 0.
    EXPECT_EQ(LaplacianVariance(grey, FrameColorFormat::nv12), -1.0f);
    cv::Mat board(40, 40, CV_8UC1);
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) {
            board.at<uint8_t>(y, x) = ((x + y) % 2) ? 200 : 0;
        }
    }
    // Every pixel's Laplacian is +-800 (4 neighbours differ by 200).
    EXPECT_NEAR(LaplacianVariance(board, FrameColorFormat::nv12), 640000.0f, 1.0f);
}

// OpenCV's aperture-1 Laplacian and population deviation, as the measure is defined.
float ReferenceLaplacianVariance(const cv::Mat &grey) {
    cv::Mat laplacian;
    // Aperture 1 is the 4-neighbour kernel; meanStdDev divides by N, so the squared deviation is
    // the population variance.
    cv::Laplacian(grey, laplacian, CV_64F, 1, 1, 0, cv::BORDER_REFLECT_101);
    cv::Scalar mean;
    cv::Scalar deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return static_cast<float>(deviation[0] * deviation[0]);
}

TEST(AlignmentQuality, LaplacianVarianceMatchesOpenCV) {
    // Sizes as small as 2 x 2 and 1 x 9 make every pixel lie on or near a border.
    const cv::Size sizes[] = {{112, 112}, {2, 2}, {3, 7}, {1, 9}, {64, 31}};
    for (const cv::Size &size : sizes) {
        cv::Mat rgb(size, CV_8UC3);
        // Seeded with the area, so each size gets reproducible noise; the upper bound 256 is
        // exclusive, giving 0 to 255.
        cv::RNG(size.area()).fill(rgb, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
        cv::Mat grey;
        cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
        const float expected = ReferenceLaplacianVariance(grey);
        EXPECT_NEAR(LaplacianVariance(rgb, FrameColorFormat::rgb), expected, 1e-4 * expected) << size;
        EXPECT_NEAR(LaplacianVariance(grey, FrameColorFormat::nv12), expected, 1e-4 * expected) << size;
        cv::Mat wide;
        // Scaled by 3 into 16 bits (values up to 765) to check that depths beyond 8 bits are
        // handled.
        grey.convertTo(wide, CV_16U, 3.0);
        EXPECT_NEAR(LaplacianVariance(wide, FrameColorFormat::rgb), ReferenceLaplacianVariance(wide),
                    1e-4 * ReferenceLaplacianVariance(wide))
            << size;
    }
}

TEST(AlignmentQuality, PhotometricChecks) {
    AlignmentQualityMetrics m;
    {
        face_fixtures::LogCapture log;
        EXPECT_FALSE(AssessExtendedAlignmentQuality(cv::Mat(), {}, nullptr, cv::Mat(), 1, m, FrameColorFormat::rgb));
        EXPECT_TRUE(log.Has("warning|ExtendedAlignmentQuality: Empty aligned image"));
    }
    const cv::Mat dark(20, 20, CV_8UC3, cv::Scalar(27, 27, 27));
    {
        face_fixtures::LogCapture log;
        // The photometric check refuses nv12 even for a valid image.
        EXPECT_FALSE(AssessExtendedAlignmentQuality(dark, {}, nullptr, cv::Mat(), 1, m, FrameColorFormat::nv12));
        EXPECT_TRUE(log.Has("warning|Unsupported color format"));
    }
    face_fixtures::LogCapture log;
    EXPECT_FALSE(AssessExtendedAlignmentQuality(dark, {}, nullptr, cv::Mat(), 1, m, FrameColorFormat::rgb));
    EXPECT_FLOAT_EQ(m.brightness, 27.0f);
    // A face that is too dark stops the check before sharpness is measured, leaving laplacian_var
    // at -1.
    EXPECT_EQ(m.laplacian_var, -1.0f);
    EXPECT_TRUE(log.Has("debug|ExtendedAlignmentQuality: Aligned face too dark: 27.00 (min: 28.00)"));
    // A uniform face at the brightness limit passes that test and fails as
    // too blurry, at every level.
    for (int level = 0; level <= 5; ++level) {
        const float limit = GetAlignmentQualityThresholds(level).brightness_min;
        // The limits 25, 28 and 32 are whole numbers, so the 8-bit image holds them exactly; at
        // the limit the brightness test passes, while a variance of 0 is below every level's
        // minimum of 50 to 100.
        const cv::Mat flat(20, 20, CV_8UC3, cv::Scalar::all(limit));
        EXPECT_FALSE(AssessExtendedAlignmentQuality(flat, {}, nullptr, cv::Mat(), level, m, FrameColorFormat::bgr));
        EXPECT_FLOAT_EQ(m.brightness, limit);
        EXPECT_EQ(m.laplacian_var, 0.0f);
    }
}

TEST(AlignmentQuality, AlignFaceWithQualityRunsBothChecks) {
    cv::Mat source(200, 200, CV_8UC3);
    // Random noise from 40 to 254 is bright and sharp enough to pass level 2.
    cv::randu(source, cv::Scalar::all(40), cv::Scalar::all(255));
    AlignmentQualityMetrics m;
    cv::Mat aligned;
    cv::Mat transform;
    EXPECT_TRUE(AlignFaceWithQuality(source, aligned, transform, Scaled(1.2f), FaceTemplate112, cv::Size(112, 112),
                                     2, m, FrameColorFormat::rgb));
    EXPECT_EQ(aligned.size(), cv::Size(112, 112));
    EXPECT_GT(m.laplacian_var, 100.0f);

    // A failed geometric check still warps and measures the face.
    std::vector<cv::Point2f> bad = Scaled(1.2f);
    // Moving landmark 0 by 30 pixels fails the geometric check.
    bad[0].y += 30.0f;
    EXPECT_FALSE(AlignFaceWithQuality(source, aligned, transform, bad, FaceTemplate112, cv::Size(112, 112), 2, m,
                                      FrameColorFormat::rgb));
    EXPECT_FALSE(aligned.empty());
    EXPECT_FALSE(m.alignment_ok);
    EXPECT_GT(m.brightness, 0.0f);
    EXPECT_GT(m.laplacian_var, 0.0f);

    // No warp (non-finite points): false, photometric values untouched.
    std::vector<cv::Point2f> nan = Scaled(1.2f);
    nan[1].x = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(AlignFaceWithQuality(source, aligned, transform, nan, FaceTemplate112, cv::Size(112, 112), 2, m,
                                      FrameColorFormat::rgb));
    EXPECT_TRUE(aligned.empty());
    // m held values from the previous call, so -1 here shows a failed warp resets the photometric
    // metrics.
    EXPECT_EQ(m.brightness, -1.0f);
    EXPECT_EQ(m.laplacian_var, -1.0f);
}

}  // namespace
