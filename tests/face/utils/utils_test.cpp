// Five-point alignment, the similarity transform, pose limits and distance,
// and the enrolment-database directory test.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "qelt/optiva/vx_face_utils.h"
#include "vexa_test/test_env.h"

namespace {

using namespace qelt::optiva;

// Used both for non-finite landmarks and for missing pose angles.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The template is read as five x,y pairs, each scaled and then shifted, giving destination points
// that a known transform maps the template onto.
std::vector<cv::Point2f> TemplatePoints(const float *templ, float scale, cv::Point2f shift) {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 5; ++i)
        points.emplace_back(templ[2 * i] * scale + shift.x, templ[2 * i + 1] * scale + shift.y);
    return points;
}

// Each expected row is the 2x3 transform in row-major order; e.g. scale 2 with no shift puts 2 on
// both diagonal entries and 0 in the translation column.
TEST(FaceUtils, TransformIdentityScaleShiftAndRotation) {
    struct Row {
        const char *name;
        float scale;
        cv::Point2f shift;
        float expected[6];
    };
    const Row rows[] = {
        {"identity", 1.0f, {0, 0}, {1, 0, 0, 0, 1, 0}},
        {"twice", 2.0f, {0, 0}, {2, 0, 0, 0, 2, 0}},
        {"shifted", 1.0f, {10, 20}, {1, 0, 10, 0, 1, 20}},
        {"scaled and shifted", 0.5f, {-3, 7}, {0.5f, 0, -3, 0, 0.5f, 7}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<cv::Point2f> dst = TemplatePoints(FaceTemplate112, row.scale, row.shift);
        float out[6];
        // The count argument is the number of floats, not points: 10 here for five points and 6
        // below for three.
        EstimateSimilarityTransform(FaceTemplate112, 10, &dst[0].x, out);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(out[i], row.expected[i], 2e-3) << i;
    }
    // A quarter turn: x = -v, y = u, that is a = 0, b = -1.
    float src[6] = {0, 0, 10, 0, 0, 10}, dst[6] = {0, 0, 0, 10, -10, 0}, out[6];
    EstimateSimilarityTransform(src, 6, dst, out);
    const float expected[6] = {0, -1, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-5) << i;
}

// All source points coincide, so no scale can be fitted; the test only requires every output entry
// to be finite.
TEST(FaceUtils, DegeneratePointsGiveZerosNotNaN) {
    const float src[10] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    const float dst[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    float out[6];
    EstimateSimilarityTransform(src, 10, dst, out);
    for (float v : out)
        EXPECT_TRUE(std::isfinite(v));
}

// The aligned image samples the frame at twice its coordinates.
TEST(FaceUtils, AlignFaceSamplesThroughTheTransform) {
    // Each pixel stores its own column in channel 0 and its row in channel 1, so a sampled value
    // shows where in the frame it came from; all values stay below 224 and fit in a byte.
    cv::Mat frame(224, 224, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x)
            frame.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, (x + y) / 2);
    // Landmarks at twice the template make the transform a pure scale of 2, so aligned pixel (x,
    // y) reads frame pixel (2x, 2y); e.g. (60,100) reads (120,200), still inside the 224x224
    // frame.
    std::vector<cv::Point2f> landmarks = TemplatePoints(FaceTemplate112, 2.0f, {0, 0});
    landmarks.emplace_back(1000.0f, -1000.0f);  // a sixth point is not used
    cv::Mat aligned, transform;
    ASSERT_TRUE(AlignFaceWithTransform(frame, aligned, transform, landmarks, FaceTemplate112, cv::Size(112, 112)));
    ASSERT_EQ(aligned.size(), cv::Size(112, 112));
    ASSERT_EQ(aligned.type(), CV_8UC3);
    ASSERT_EQ(transform.type(), CV_32F);
    ASSERT_EQ(transform.size(), cv::Size(3, 2));
    EXPECT_NEAR(transform.at<float>(0, 0), 2.0f, 1e-3);
    EXPECT_NEAR(transform.at<float>(1, 1), 2.0f, 1e-3);
    for (const cv::Point p : {cv::Point(0, 0), cv::Point(10, 50), cv::Point(60, 100)}) {
        const cv::Vec3b px = aligned.at<cv::Vec3b>(p);
        // A tolerance of 1 allows for rounding in the interpolated sample.
        EXPECT_NEAR(px[0], 2 * p.x, 1) << p;
        EXPECT_NEAR(px[1], 2 * p.y, 1) << p;
    }
    cv::Mat plain;
    ASSERT_TRUE(AlignFace(frame, plain, landmarks, FaceTemplate112, cv::Size(112, 112)));
    // An infinity-norm of zero means the two functions produce bit-identical images.
    EXPECT_EQ(cv::norm(plain, aligned, cv::NORM_INF), 0.0);

    // Outside the frame the border is black.
    const std::vector<cv::Point2f> far = TemplatePoints(FaceTemplate96, 1.0f, {500, 500});
    ASSERT_TRUE(AlignFace(frame, plain, far, FaceTemplate96, cv::Size(96, 96)));
    EXPECT_EQ(cv::countNonZero(plain.reshape(1)), 0);
}

TEST(FaceUtils, TooFewOrNonFiniteLandmarksAreNotAligned) {
    const cv::Mat frame(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<cv::Point2f> four = TemplatePoints(FaceTemplate112, 1.0f, {0, 0});
    four.pop_back();
    std::vector<cv::Point2f> nan = TemplatePoints(FaceTemplate112, 1.0f, {0, 0});
    nan[2].x = kNaN;
    std::vector<cv::Point2f> inf = TemplatePoints(FaceTemplate112, 1.0f, {0, 0});
    inf[4].y = std::numeric_limits<float>::infinity();
    for (const auto &landmarks : {std::vector<cv::Point2f>{}, four, nan, inf}) {
        // Outputs start non-empty, so the empty checks prove that failure releases them rather
        // than leaving them untouched.
        cv::Mat aligned(3, 3, CV_8UC3), transform(2, 3, CV_32F);
        EXPECT_FALSE(AlignFaceWithTransform(frame, aligned, transform, landmarks, FaceTemplate112, {112, 112}));
        EXPECT_TRUE(aligned.empty());
        EXPECT_TRUE(transform.empty());
        EXPECT_FALSE(AlignFace(frame, aligned, landmarks, FaceTemplate112, {112, 112}));
    }
}

VxObject Posed(float pitch, float roll, float yaw) {
    VxObject face;
    face.identity = std::make_shared<ObjectIDs>();
    face.identity->pitch = pitch;
    face.identity->roll = roll;
    face.identity->yaw = yaw;
    return face;
}

// Each limit bounds the absolute angle: a value exactly on the limit passes and anything beyond it
// fails, for either sign.
TEST(FaceUtils, PoseLimitsAreStrict) {
    const PoseTriple limits{30.0f, 30.0f, 45.0f};
    struct Row {
        float pitch, roll, yaw;
        bool invalid;
    };
    const Row rows[] = {
        {0, 0, 45, false},    {0, 0, -45, false}, {0, 0, 45.5f, true},  {0, 0, -45.5f, true},
        {-31, 0, 0, true},    {30, 0, 0, false},  {0, 30.01f, 0, true}, {0, -30, 0, false},
        {kNaN, kNaN, kNaN, false},  // a missing angle passes its test
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.pitch << " " << row.roll << " " << row.yaw);
        EXPECT_EQ(IsInvalidPose(Posed(row.pitch, row.roll, row.yaw), limits), row.invalid);
    }
    // A face without an identity record is never invalid, even against limits of zero.
    EXPECT_FALSE(IsInvalidPose(VxObject(), PoseTriple{0, 0, 0}));
}

TEST(FaceUtils, PoseDifference) {
    // The difference is the sum of absolute per-angle differences: |10|+|-5|+|20| = 35 against the
    // zero triple, and 0+10+40 = 50 against {10, 5, -20}.
    EXPECT_FLOAT_EQ(PoseDifference(Posed(10, -5, 20), PoseTriple{}), 35.0f);
    EXPECT_FLOAT_EQ(PoseDifference(Posed(10, -5, 20), PoseTriple{10, 5, -20}), 50.0f);
    // With no record there are no angles, and the difference is 0.
    EXPECT_FLOAT_EQ(PoseDifference(VxObject(), PoseTriple{10, 10, 10}), 0.0f);
}

// A directory qualifies only when it contains both vxface.db and vxface.json; a missing path, an
// empty directory and a path to a file are all rejected.
TEST(FaceUtils, EnrollDBDirectoryNeedsBothFiles) {
    vexa_test::TempDir dir;
    EXPECT_FALSE(IsEnrollDBDirectory(dir.file("missing")));
    EXPECT_FALSE(IsEnrollDBDirectory(dir.path()));
    // The temporary stream writes and closes its file at the end of the statement, before the next
    // check runs.
    std::ofstream(dir.file("vxface.db")) << "x";
    EXPECT_FALSE(IsEnrollDBDirectory(dir.path()));
    EXPECT_FALSE(IsEnrollDBDirectory(dir.file("vxface.db")));  // a file
    std::ofstream(dir.file("vxface.json")) << "{}";
    EXPECT_TRUE(IsEnrollDBDirectory(dir.path()));
}

}  // namespace
