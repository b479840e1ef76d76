// Detection and attribute stages through scripted models: which objects and
// crops reach each model, and the frames and boxes that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "log_capture.h"
#include "recognizer_fakes.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// Writes the nine model files Init looks for, but their contents are never parsed because
// FakeFactory supplies every model. Init must succeed before each test runs.
struct Stages : ::testing::Test {
    void SetUp() override {
        for (const char *stem : {"Mirrim_detect_fast", "Mirrim_lmk", "Mirrim_extract", "Mirrim_pose",
                                 "Mirrim_antispoof2d", "Mirrim_antispoof2d_context", "Mirrim_verifier",
                                 "Mirrim_nonface_verifier", "Mirrim_age"}) {
            std::ofstream(models.path() + "/" + stem + ".mnn") << "model";
        }
        sdk = CreateFaceRecognizer("Vx", InferOption{}, std::make_shared<FakeFactory>(script));
        ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
    }
    // Returns the crops seen by one model kind, in call order.
    std::vector<Script::Seen> SeenBy(FaceModelKind kind) const {
        std::vector<Script::Seen> out;
        for (const auto &s : script->seen) {
            if (s.kind == kind) {
                out.push_back(s);
            }
        }
        return out;
    }

    vexa_test::TempDir models;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<FaceRecognitionSDK> sdk;
    // The frame's three stored channels are 10, 120 and 200; the BGR test below expects them to
    // reach the model reversed.
    cv::Mat frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 120, 200));
};

TEST_F(Stages, RefusedFramesAndFormats) {
    std::vector<VxObject> objects{FaceBox(100, 100, 50, 50)};
    struct Row {
        int width, height;
        FrameColorFormat format;
    };
    // The rows use a gray format, an out-of-range format value, a zero width, a negative height,
    // and an odd width and an odd height with NV12. Each must throw "Assertion error." and log an
    // error.
    const Row rows[] = {
        {640, 480, FrameColorFormat::gray}, {640, 480, FrameColorFormat(9)}, {0, 480, FrameColorFormat::rgb},
        {640, -1, FrameColorFormat::bgr},   {639, 480, FrameColorFormat::nv12}, {640, 479, FrameColorFormat::nv12},
    };
    for (const Row &row : rows) {
        face_fixtures::LogCapture log;
        try {
            sdk->EstimateFacePose(frame.data, row.width, row.height, row.format, 0, objects);
            // Reached only when the call did not throw.
            ADD_FAILURE() << row.width << "x" << row.height;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_NE(log.Text().find("error|"), std::string::npos);
    }
    face_fixtures::LogCapture log;
    EXPECT_THROW(sdk->PredictFaceLandmark(frame.data, 640, 480, FrameColorFormat::gray, 0, objects),
                 std::runtime_error);
    EXPECT_TRUE(log.Has("error|Only support YUV / BGR / RGB input"));
    // None of the refused calls reached any model.
    EXPECT_TRUE(script->seen.empty());
}

TEST_F(Stages, UnusableBoxesAreSkippedByEveryStage) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The boxes cover a NaN origin and size, a zero and a negative size, an infinite or huge
    // origin, and a box wholly outside the 640x480 frame.
    std::vector<VxObject> objects{FaceBox(nan, 10, 50, 50), FaceBox(10, 10, nan, 50), FaceBox(10, 10, 0, 50),
                                  FaceBox(10, 10, 50, -5), FaceBox(inf, 10, 50, 50), FaceBox(1e30f, 10, 50, 50),
                                  FaceBox(700, 10, 50, 50)};  // wholly outside
    for (auto stage : {&FaceRecognitionSDK::PredictFaceLandmark, &FaceRecognitionSDK::EstimateFacePose,
                       &FaceRecognitionSDK::ExtractFaceFeature, &FaceRecognitionSDK::EstimateFaceAttribute,
                       &FaceRecognitionSDK::EstimateFaceLiveness2D, &FaceRecognitionSDK::VerifyFaceQuality,
                       &FaceRecognitionSDK::VerifyNonFace}) {
        ((*sdk).*stage)(frame.data, 640, 480, FrameColorFormat::bgr, 0, objects);
    }
    EXPECT_TRUE(script->seen.empty());
}

TEST_F(Stages, LandmarksOfAnEdgeFaceMapThroughTheCropItSees) {
    // The box overhangs the left edge by 20 and the bottom by 20, so the model is expected to see
    // (0, 400, 80, 80). Landmark 0 then maps to (0.3*80, 400 + 0.4*80) = (24, 432).
    std::vector<VxObject> objects{FaceBox(-20, 400, 100, 100)};
    sdk->PredictFaceLandmark(frame.data, 640, 480, FrameColorFormat::rgb, 0, objects);
    const auto seen = SeenBy(FaceModelKind::landmark);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].box, cv::Rect2f(0, 400, 80, 80));
    EXPECT_EQ(seen[0].crop, cv::Size(80, 80));
    EXPECT_EQ(objects[0].box, cv::Rect2f(-20, 400, 100, 100));  // the caller's box is unchanged
    ASSERT_TRUE(objects[0].identity);
    EXPECT_FLOAT_EQ(objects[0].identity->landmarks[0].x, 0.3f * 80);
    EXPECT_FLOAT_EQ(objects[0].identity->landmarks[0].y, 400 + 0.4f * 80);
}

TEST_F(Stages, CropsPerStage) {
    // For the 50x40 face, liveness expects a 150x150 crop (3 × 50) and pose a 75x60 crop (1.5 ×
    // each side). Only liveness skips the person object, so pose sees two crops.
    std::vector<VxObject> objects{FaceBox(100, 100, 50, 40)};
    VxObject person = FaceBox(0, 0, 10, 10);
    person.type = VxObjectType::person;
    objects.push_back(person);
    sdk->EstimateFaceLiveness2D(frame.data, 640, 480, FrameColorFormat::rgb, 0, objects);
    const auto liveness = SeenBy(FaceModelKind::antiSpoof);
    ASSERT_EQ(liveness.size(), 1u);  // faces only
    EXPECT_EQ(liveness[0].crop, cv::Size(150, 150));

    sdk->EstimateFacePose(frame.data, 640, 480, FrameColorFormat::rgb, 0, objects);
    const auto pose = SeenBy(FaceModelKind::pose);
    ASSERT_EQ(pose.size(), 2u);
    EXPECT_EQ(pose[0].crop, cv::Size(75, 60));
}

TEST_F(Stages, AlignmentNeedsFiveFiniteLandmarks) {
    // With only four scripted landmarks, no embedding is produced.
    script->landmarks.resize(4);
    std::vector<VxObject> objects{FaceBox(100, 100, 120, 120)};
    sdk->ExtractFaceFeature(frame.data, 640, 480, FrameColorFormat::rgb, 0, objects);
    ASSERT_TRUE(objects[0].identity);
    EXPECT_TRUE(objects[0].identity->embed.empty());

    // Five landmarks with a NaN coordinate also yield no embedding, and the extractor was never
    // called in either case.
    objects[0].identity->landmarks.assign(5, cv::Point2f(std::numeric_limits<float>::quiet_NaN(), 1.0f));
    sdk->ExtractFaceFeature(frame.data, 640, 480, FrameColorFormat::rgb, 0, objects);
    EXPECT_TRUE(objects[0].identity->embed.empty());
    EXPECT_TRUE(SeenBy(FaceModelKind::extractor).empty());

    // Restores the default five points and empties the record's landmarks before the third call.
    script->landmarks = Script().landmarks;
    objects[0].identity->landmarks.clear();
    // With thumbnails kept, the aligned face is stored at the aligned model's 112x112 input size.
    static_cast<VxFaceRecognizer &>(*sdk).keepThumbnails = true;
    sdk->ExtractFaceFeature(frame.data, 640, 480, FrameColorFormat::bgr, 0, objects);
    EXPECT_EQ(objects[0].identity->embed.size(), 512u);
    EXPECT_EQ(objects[0].identity->face_image.size(), cv::Size(112, 112));
    // A bgr frame reaches the model in RGB order.
    EXPECT_EQ(objects[0].identity->face_image.at<cv::Vec3b>(5, 5), cv::Vec3b(200, 120, 10));
}

TEST_F(Stages, DetectFaceReplacesOrAppends) {
    // The primary detector returns one face at (1, 1, 30, 30) on every call.
    script->primaryFaces = [](int, int) { return std::vector<VxObject>{FaceBox(1, 1, 30, 30)}; };
    VxObject person = FaceBox(0, 0, 100, 200);
    person.type = VxObjectType::person;
    std::vector<VxObject> objects{FaceBox(50, 50, 20, 20), person};
    // Without append, the existing face is replaced and the person is kept ahead of the new face.
    // With append, the new face is added after both, for three objects, and directDetection is
    // set.
    sdk->DetectFace(frame.data, 640, 480, FrameColorFormat::rgb, 0, false, objects);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].type, VxObjectType::person);
    EXPECT_EQ(objects[1].box, cv::Rect2f(1, 1, 30, 30));
    sdk->DetectFace(frame.data, 640, 480, FrameColorFormat::rgb, 0, true, objects);
    EXPECT_EQ(objects.size(), 3u);
    EXPECT_TRUE(static_cast<VxFaceRecognizer &>(*sdk).directDetection);

    // No person: the pyramid runs on the whole detection frame.
    std::vector<VxObject> faces{FaceBox(5, 5, 20, 20)};
    // The same frame is passed as both inputs at scale 1; the scripted box comes back unchanged in
    // place of the given face.
    sdk->DetectFacePyramid(frame.data, 640, 480, 640 * 3, frame.data, 640, 480, 640 * 3, FrameColorFormat::rgb, 0,
                           faces, 1.0f, 1.0f);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].box, cv::Rect2f(1, 1, 30, 30));
    // A zero, negative or NaN first scale must throw.
    for (float scale : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(sdk->DetectFacePyramid(frame.data, 640, 480, 640 * 3, frame.data, 640, 480, 640 * 3,
                                            FrameColorFormat::rgb, 0, faces, scale, 1.0f),
                     std::runtime_error);
    }
}

}  // namespace
}  // namespace recognizer_test
