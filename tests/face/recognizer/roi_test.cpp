// Recognition on detector output through scripted models: refused frames,
// box mapping into RGB and NV12 frames made from a photograph, the gates, the
// order of the analysis stages and what reaches the caller's list.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>
#include <fstream>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "log_capture.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/face_rect_ops.h"
#include "qelt/optiva/object_detector.h"
#include "roi_fakes.h"
#include "vexa_test/test_env.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// The full frame size; at scale 3 the detector space is 640 by 360.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The photograph (BGR) placed in a 1920 x 1080 picture, noise elsewhere.
cv::Mat ComposedFrameBgr() {
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    // A fixed seed makes the noise the same on every run, so crops can be compared to exact
    // pixels.
    cv::RNG rng(7);
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(230));
    const std::string path = pipeline_fixtures::GraceHopperPhoto();
    // Without the photograph the frame stays noise only.
    const cv::Mat photo = path.empty() ? cv::Mat() : cv::imread(path);
    if (!photo.empty()) {
        cv::Mat scaled;
        // The same factor on both axes brings the photo to 1000 rows and keeps its aspect.
        cv::resize(photo, scaled, cv::Size(), 1000.0 / photo.rows, 1000.0 / photo.rows);
        // Limits the width to 1820 so the photo placed at x 100 ends inside the 1920-wide frame;
        // at y 40 its 1000 rows end at 1040, inside 1080.
        scaled = scaled(cv::Rect(0, 0, std::min(scaled.cols, kWidth - 100), scaled.rows));
        scaled.copyTo(frame(cv::Rect(100, 40, scaled.cols, scaled.rows)));
    }
    return frame;
}

// A face box retyped as a person with tracker ID 77, so lists can hold objects the recognizer must
// pass over.
VxObject Person(float x, float y, float w, float h) {
    VxObject p = FaceBox(x, y, w, h, 0.9f);
    p.type = VxObjectType::person;
    p.trackerID = 77;
    return p;
}

struct Roi : ::testing::Test {
    void SetUp() override {
        // Eight models: no enroll detector and no anti-spoofing models, so those stages stay off.
        for (const char *stem : {"Mirrim_detect_fast", "Mirrim_mask", "Mirrim_lmk", "Mirrim_extract", "Mirrim_pose",
                                 "Mirrim_verifier", "Mirrim_nonface_verifier", "Mirrim_age"}) {
            std::ofstream(models.path() + "/" + stem + ".mnn") << "model";
        }
        // Built directly rather than through CreateFaceRecognizer, so the tests reach its members;
        // both scripts are shared with the fixture.
        rec = std::make_unique<VxFaceRecognizer>(InferOption{}, std::make_shared<RoiFactory>(script, roi));
        ASSERT_EQ(rec->Init(models.path(), 1, 0, -1.0f), 0);
        // The thresholds the gates below use come from the medium row of AccuracyTables.
        rec->SetRecognitionAccuracy("medium");
        // The recognizer uses the fixture's margin and limiter through these pointers, so tests
        // can read or preset their state.
        rec->boundaryMargin = &margin;
        rec->alignmentFailureLimiter = &limiter;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    }
    // Keeps the calls of one kind in the order they were made.
    std::vector<Script::Seen> SeenBy(FaceModelKind kind) const {
        std::vector<Script::Seen> out;
        for (const auto &s : script->seen) {
            if (s.kind == kind) {
                out.push_back(s);
            }
        }
        return out;
    }
    // Scale 3 maps detector boxes from 640 by 360 into the 1920 by 1080 RGB frame; stride 0 is
    // passed for the packed RGB buffer.
    void Run(std::vector<VxObject> &objects, uint64_t nowMs = 0, bool flipH = false, bool flipV = false) {
        rec->ProcessFaceRoI(rgb.data, nullptr, kWidth, kHeight, 0, 3.0f, 3.0f, flipH, flipV, FrameColorFormat::rgb,
                            nowMs, objects);
    }
    // The face, its crops and rectangles as ProcessFaceRoI hands them to the
    // analysis, for a face box given in frame pixels of `image`.
    void Analyze(VxObject &face, const cv::Mat &image, uint64_t nowMs = 0) {
        // Converting Rect2f to Rect rounds each value.
        const cv::Rect faceRect(face.box);
        cv::Rect2f region = face.box;
        // For box (300, 300, 100, 100) the 1.5 scaling about the centre (350, 350) gives a
        // 150-wide region at (275, 275).
        ScaleRectAboutCenter(region, 1.5f, 1.5f);
        const cv::Rect roiRect = cv::Rect(region) & cv::Rect(0, 0, image.cols, image.rows);
        const cv::Mat roiImage = image(roiRect).clone();
        // Continuing the example, the face sits at (25, 25, 100, 100) inside the region crop.
        const cv::Rect relative = (faceRect - roiRect.tl()) & cv::Rect(0, 0, roiRect.width, roiRect.height);
        // Calls the analysis directly with the region crop, its frame rectangle, the face
        // rectangle, the face rectangle relative to the region and a face crop, bypassing
        // ProcessFaceRoI's frame checks and box mapping.
        rec->AnalyzeFace(face, roiImage, roiRect, faceRect, relative, roiImage(relative).clone(), nowMs);
    }

    vexa_test::TempDir models;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<RoiScript> roi = std::make_shared<RoiScript>();
    std::unique_ptr<VxFaceRecognizer> rec;
    BoundaryMargin margin;
    AlignmentFailureLogLimiter limiter;
    cv::Mat bgr = ComposedFrameBgr();
    cv::Mat rgb;
};

TEST_F(Roi, EmptyAndFacelessListsReturnUnchanged) {
    std::vector<VxObject> objects;
    {
        face_fixtures::LogCapture log;
        // An empty list returns at once with a debug line.
        Run(objects);
        EXPECT_TRUE(objects.empty());
        EXPECT_TRUE(log.Has("debug|Skip ProcessFaceRoI due to empty objectList"));
    }
    // Only persons: nothing is recognised and the list comes back as given.
    objects = {Person(10, 10, 100, 200), Person(300, 10, 100, 200)};
    face_fixtures::LogCapture log;
    // Not even the colour format is looked at.
    rec->ProcessFaceRoI(rgb.data, nullptr, kWidth, kHeight, 0, 3, 3, false, false, FrameColorFormat::bgr, 0, objects);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].box.x, 300.0f);
    EXPECT_TRUE(log.Has("debug|Skip ProcessFaceRoI due to no face objects"));
    // No model was called in either case.
    EXPECT_TRUE(script->seen.empty());
}

// Each row is refused: the call logs the reason, throws runtime_error and leaves the person and
// the face in the list as they were.
TEST_F(Roi, RefusedFramesLeaveTheListAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        int width, height, stride;
        float sx, sy;
        FrameColorFormat format;
        const char *text;
    };
    // Unsupported formats are BGR and an unknown value; invalid frames include non-positive sizes,
    // scales that are NaN, zero, infinite or negative, a scale so large the detector space has no
    // width, an NV12 stride narrower than the width, and an NV12 frame of odd width.
    const Row rows[] = {
        {kWidth, kHeight, 0, 3, 3, FrameColorFormat::bgr, "Only support YUV / RGB input"},
        {kWidth, kHeight, 0, 3, 3, FrameColorFormat(9), "Only support YUV / RGB input"},
        {0, kHeight, 0, 3, 3, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, -2, 0, 3, 3, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, kHeight, 0, nan, 3, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, kHeight, 0, 3, 0, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, kHeight, 0, inf, 3, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, kHeight, 0, -3, 3, FrameColorFormat::rgb, "Invalid frame"},
        {kWidth, kHeight, 0, 1e9f, 3, FrameColorFormat::rgb, "Invalid frame"},  // detector space 0 wide
        {kWidth, kHeight, kWidth - 2, 3, 3, FrameColorFormat::nv12, "Invalid frame"},
        {kWidth - 1, kHeight, 0, 3, 3, FrameColorFormat::nv12, "Invalid frame"},
    };
    for (const Row &row : rows) {
        // The face gives the call work to do, so it reaches the frame checks that an empty or
        // faceless list skips.
        std::vector<VxObject> objects{Person(0, 0, 300, 300), FaceBox(100, 50, 30, 40)};
        face_fixtures::LogCapture log;
        try {
            rec->ProcessFaceRoI(rgb.data, nullptr, row.width, row.height, row.stride, row.sx, row.sy, false, false,
                                row.format, 0, objects);
            // Reached only if the call returned.
            ADD_FAILURE() << row.width << " " << row.sx;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_TRUE(log.Has(std::string("error|") + row.text)) << log.Text();
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(objects[1].type, VxObjectType::face);
    }
    // No row reached any model.
    EXPECT_TRUE(script->seen.empty());
}

TEST_F(Roi, BoxMappingAtScaleThreeWithFlips) {
    struct Row {
        bool flipH, flipV;
        cv::Rect faceRect, roiRect;
    };
    // Detector space 640 x 360; the face (100, 50, 30, 40).
    const Row rows[] = {
        {false, false, {300, 150, 90, 120}, {277, 120, 135, 180}},
        {true, false, {1530, 150, 90, 120}, {1507, 120, 135, 180}},
        {false, true, {300, 810, 90, 120}, {277, 780, 135, 180}},
        {true, true, {1530, 810, 90, 120}, {1507, 780, 135, 180}},
    };
    for (const Row &row : rows) {
        // Calls and crops are cleared per row so each row sees only its own face.
        script->seen.clear();
        roi->poseCrops.clear();
        std::vector<VxObject> objects{FaceBox(100, 50, 30, 40)};
        Run(objects, 0, row.flipH, row.flipV);
        const auto landmark = SeenBy(FaceModelKind::landmark);
        ASSERT_EQ(landmark.size(), 1u);
        EXPECT_EQ(cv::Rect(landmark[0].box), row.faceRect);
        // The landmark model receives a crop of exactly the face rectangle.
        EXPECT_EQ(landmark[0].crop, row.faceRect.size());
        ASSERT_EQ(roi->poseCrops.size(), 1u);
        cv::Mat expected = rgb(row.roiRect).clone();
        // The pose crop must equal the frame's region flipped the same way, pixel for pixel.
        FlipImage(expected, row.flipH, row.flipV);
        EXPECT_EQ(cv::norm(roi->poseCrops[0], expected, cv::NORM_INF), 0.0) << row.flipH << row.flipV;
        EXPECT_EQ(SeenBy(FaceModelKind::extractor).size(), 1u);
    }
}

TEST_F(Roi, Nv12FrameWithAWideStride) {
    cv::Mat nv12;
    int w = 0;
    int h = 0;
    // BGRToNV12 packs the frame into a single-channel matrix of height * 3 / 2 rows and reports
    // the size it used.
    BGRToNV12(bgr, nv12, w, h);
    ASSERT_EQ(w, kWidth);
    // 64 bytes of padding per row, filled with 255 so that reading padding as pixels would show in
    // the comparison below.
    const int stride = kWidth + 64;
    cv::Mat padded(kHeight * 3 / 2, stride, CV_8UC1, cv::Scalar(255));
    nv12.copyTo(padded(cv::Rect(0, 0, kWidth, kHeight * 3 / 2)));

    // Odd box values: times 3 they give (303, 153, 93, 123), checked below.
    std::vector<VxObject> objects{FaceBox(101, 51, 31, 41)};
    rec->ProcessFaceRoI(padded.data, nullptr, kWidth, kHeight, stride, 3, 3, false, false, FrameColorFormat::nv12, 0,
                        objects);
    const auto landmark = SeenBy(FaceModelKind::landmark);
    ASSERT_EQ(landmark.size(), 1u);
    EXPECT_EQ(cv::Rect(landmark[0].box), cv::Rect(303, 153, 93, 123));
    ASSERT_EQ(roi->poseCrops.size(), 1u);
    // The region (279.75, 122.25, 139.5, 184.5) truncated, then aligned to even edges.
    const cv::Mat crop = roi->poseCrops[0];
    EXPECT_EQ(crop.cols % 2, 0);
    EXPECT_EQ(crop.rows % 2, 0);
    // Up to 2 pixels off the truncated 139 by 184, allowing for the even alignment.
    EXPECT_NEAR(crop.cols, 139, 2);
    EXPECT_NEAR(crop.rows, 184, 2);
    // Close to the RGB frame's pixels there (NV12 keeps colour at half resolution).
    cv::Mat reference = rgb(cv::Rect(278, 122, crop.cols, crop.rows));
    // Mean absolute difference per pixel, summed over the three channels.
    EXPECT_LT(cv::norm(crop, reference, cv::NORM_L1) / crop.total(), 40.0);
}

TEST_F(Roi, SmallEmptyAndBoundaryGates) {
    rec->enableBoundaryFilter = true;
    // The margin for size 40 at 0.5 is 20, and later calls keep that value.
    ASSERT_EQ(margin.Get(40, 0.5f), 20);
    EXPECT_EQ(margin.Get(80, 0.5f), 20);  // fixed by the first use
    // Scale 1: the face rect is the box. x = 19 is too near the edge, 20 is not.
    for (int x : {19, 20}) {
        script->seen.clear();
        face_fixtures::LogCapture log;
        std::vector<VxObject> objects{FaceBox(static_cast<float>(x), 300, 60, 60)};
        rec->ProcessFaceRoI(rgb.data, nullptr, kWidth, kHeight, 0, 1, 1, false, false, FrameColorFormat::rgb, 0,
                            objects);
        // The face at x 19 lies within the 20-pixel margin, the one at x 20 does not.
        EXPECT_EQ(log.Has("Skip bbox nears the boundary"), x == 19);
        EXPECT_EQ(SeenBy(FaceModelKind::landmark).size(), x == 19 ? 0u : 1u);
    }
    rec->enableBoundaryFilter = false;
    // 10 x 10 at scale 3 is 30 x 30 < 38 x 35.
    face_fixtures::LogCapture log;
    std::vector<VxObject> objects{FaceBox(300, 100, 10, 10)};
    Run(objects);
    EXPECT_TRUE(log.Has("debug|Skip small face (30x30 < 38x35)")) << log.Text();
    // The small face was stopped before the pose model.
    EXPECT_TRUE(roi->poseCrops.size() == 1u);  // only the x = 20 face
}

TEST_F(Roi, FacesFollowTheOtherObjectsAndAModelFailureChangesNothing) {
    // Five faces with their persons, twice: the tracker reports from the second match.
    std::vector<VxObject> frame;
    // Faces at x 40, 160, 280, 400 and 520 in detector space, each with a person ten units to its
    // left, interleaved person then face.
    for (int i = 0; i < 5; ++i) {
        const float x = 40.0f + 120.0f * i;
        frame.push_back(Person(x - 10, 40, 60, 200));
        frame.back().trackerID = 10 + i;
        frame.push_back(FaceBox(x, 50, 36, 44));
    }
    std::vector<VxObject> objects = frame;
    Run(objects, 0);
    objects = frame;
    Run(objects, 100);
    // After the second frame the persons come first in their original order and keep their tracker
    // IDs, then each face with an identity and an embedding.
    ASSERT_GE(objects.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(objects[i].type, VxObjectType::person);
        EXPECT_EQ(objects[i].trackerID, 10u + i);
    }
    size_t faces = 0;
    for (size_t i = 5; i < objects.size(); ++i) {
        EXPECT_EQ(objects[i].type, VxObjectType::face);
        ASSERT_TRUE(objects[i].identity);
        EXPECT_FALSE(objects[i].identity->embed.empty());
        ++faces;
    }
    EXPECT_EQ(faces, 5u);

    // An extractor failure on the third frame reaches the caller as runtime_error, and the list
    // ends exactly as it was passed in, with every type and box unchanged.
    script->failingProcess.insert(FaceModelKind::extractor);
    objects = frame;
    EXPECT_THROW(Run(objects, 200), std::runtime_error);
    ASSERT_EQ(objects.size(), frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        EXPECT_EQ(objects[i].type, frame[i].type);
        EXPECT_EQ(objects[i].box, frame[i].box);
    }
}

TEST_F(Roi, BlurGateStopsBeforeThePose) {
    rec->enableBlurFilter = true;
    VxObject flat = FaceBox(100, 100, 80, 80);
    // A uniform grey image has no edges, so its blur score falls below 32 and analysis stops
    // before the pose model.
    const cv::Mat grey(400, 400, CV_8UC3, cv::Scalar(120, 120, 120));
    face_fixtures::LogCapture log;
    Analyze(flat, grey);
    ASSERT_TRUE(flat.identity);
    EXPECT_LT(flat.identity->blurness, 32.0f);
    EXPECT_TRUE(log.Has("debug|Skip due to blur score"));
    EXPECT_TRUE(roi->poseCrops.empty());

    // Full-range noise scores at least 32 and reaches the pose model.
    cv::Mat noise(400, 400, CV_8UC3);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
    VxObject sharp = FaceBox(300, 300, 100, 100);
    Analyze(sharp, noise);
    EXPECT_GE(sharp.identity->blurness, 32.0f);
    EXPECT_EQ(roi->poseCrops.size(), 1u);
    // Stopped faces reach the tracker without embedding; the validity rating drops them.
    std::vector<VxObject> faces{flat, sharp};
    // The flat face, stopped without an embedding, is removed; the sharp one at x 300 stays.
    rec->EvaluateValidityOfFaceEmbeddings(faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].box.x, 300.0f);
}

TEST_F(Roi, TiltedFaceHalvesTheMaskThresholdAndRestoresIt) {
    // The threshold the scripted detector got at Init; each call must leave it unchanged
    // afterwards.
    ObjectDetector &mask = *rec->maskDetector;
    const float configured = mask.GetConfidence();
    // A roll of 10 keeps the threshold; 30 and -25 halve it for that call only, so the rule is
    // |roll| >= 25, boundary included.
    for (float roll : {10.0f, 30.0f, -25.0f}) {
        roi->maskThresholdsSeen.clear();
        roi->roll = roll;
        VxObject face = FaceBox(300, 300, 100, 100);
        Analyze(face, rgb);
        ASSERT_EQ(roi->maskThresholdsSeen.size(), 1u);
        EXPECT_FLOAT_EQ(roi->maskThresholdsSeen[0], std::fabs(roll) >= 25.0f ? configured * 0.5f : configured);
        EXPECT_FLOAT_EQ(mask.GetConfidence(), configured);
        // Nothing detected: the quality flag is cleared, the mask value defaults.
        EXPECT_FALSE(face.validEmbedding);
        EXPECT_EQ(face.GetAttributeText(ObjectAttrType::faceMask).value_or(""), "face");
    }
    // When the mask model throws, the exception reaches the caller and the threshold is still put
    // back.
    roi->maskThrows = true;
    VxObject face = FaceBox(300, 300, 100, 100);
    EXPECT_THROW(Analyze(face, rgb), std::runtime_error);
    EXPECT_FLOAT_EQ(mask.GetConfidence(), configured);
}

TEST_F(Roi, MaskVerdictsAndTheMaskFilter) {
    // Two detections, a mask at 0.7 and a bare face at 0.9; the higher confidence decides the
    // verdict.
    VxObject masked = FaceBox(0, 0, 10, 10, 0.7f);
    masked.type = VxObjectType::face_mask;
    VxObject bare = FaceBox(0, 0, 10, 10, 0.9f);
    roi->masks = {masked, bare};
    // With the mask filter on, a face judged masked is not passed on to the landmark model.
    rec->enableMaskFilter = true;
    VxObject face = FaceBox(300, 300, 100, 100);
    face_fixtures::LogCapture log;
    Analyze(face, rgb);
    EXPECT_EQ(face.GetAttributeText(ObjectAttrType::faceMask).value_or(""), "face");
    EXPECT_TRUE(log.Has("debug|face mask detects 2 top =  face (0.9)"));

    // Only the mask detection remains, so the verdict becomes face_mask and the filter stops the
    // face.
    roi->masks = {masked};
    VxObject second = FaceBox(300, 300, 100, 100);
    Analyze(second, rgb);
    EXPECT_EQ(second.GetAttributeText(ObjectAttrType::faceMask).value_or(""), "face_mask");
    EXPECT_TRUE(log.Has("debug|Skip face due to mask conf = 0.7"));
    EXPECT_EQ(SeenBy(FaceModelKind::landmark).size(), 1u);  // the first face only

    // With mask detection off the attribute still exists, set to face with score 0.
    rec->enableMaskDetection = false;
    VxObject third = FaceBox(300, 300, 100, 100);
    Analyze(third, rgb);
    const auto &reading = third.attributes->at(ObjectAttrType::faceMask).primary;
    EXPECT_EQ(std::get<std::string>(reading.value), "face");
    EXPECT_EQ(reading.score, 0.0f);
}

TEST_F(Roi, CropVerdictCodesAndTheNonFaceCheck) {
    rec->enableMaskDetection = false;
    // Set here so the rows do not depend on the level's table.
    rec->verifierThresholds[FaceVerifyType::blur_motion] = 0.45f;
    rec->verifierThresholds[FaceVerifyType::occluded] = 0.65f;
    rec->verifierThresholds[FaceVerifyType::blur_focus] = 0.5f;
    rec->verifierThresholds[FaceVerifyType::non_face] = 0.5f;
    rec->enableCropQualityFilter = true;
    struct Row {
        std::map<FaceVerifyType, float> scores;
        const char *code;  // null: not stopped
    };
    // Scores above their thresholds stop the face with a seven-character code; an occluded score
    // alone does not stop it, and a score equal to its threshold does not count as above.
    const Row rows[] = {
        {{{FaceVerifyType::blur_focus, 0.9f}}, "0010000"},
        {{{FaceVerifyType::blur_motion, 0.7f}, {FaceVerifyType::occluded, 0.9f}}, "0001000"},
        {{{FaceVerifyType::occluded, 0.9f}}, nullptr},
        {{{FaceVerifyType::blur_focus, 0.5f}}, nullptr},  // equal to the threshold
    };
    for (const Row &row : rows) {
        script->seen.clear();
        roi->cropScores = row.scores;
        VxObject face = FaceBox(300, 300, 100, 100);
        face_fixtures::LogCapture log;
        Analyze(face, rgb);
        if (row.code) {
            EXPECT_TRUE(log.Has(std::string("debug|Skip due to invalid crop, code ") + row.code)) << log.Text();
        }
        EXPECT_EQ(SeenBy(FaceModelKind::landmark).size(), row.code ? 0u : 1u);
    }
    roi->cropScores.clear();

    // Non-face: a record without the score has no verdict.
    rec->EnableNonFaceFilter(true);
    // Without a non_face score the record gets no such entry and the face goes on to the landmark
    // model; with 0.9, above 0.5, it is stopped.
    for (bool scored : {false, true}) {
        script->seen.clear();
        roi->nonFaceScores.clear();
        if (scored) {
            roi->nonFaceScores[FaceVerifyType::non_face] = 0.9f;
        }
        VxObject face = FaceBox(300, 300, 100, 100);
        face_fixtures::LogCapture log;
        Analyze(face, rgb);
        EXPECT_EQ(log.Has("debug|Skip face due to non-face"), scored);
        EXPECT_EQ(face.identity->verifier_score.count(FaceVerifyType::non_face), scored ? 1u : 0u);
        EXPECT_EQ(SeenBy(FaceModelKind::landmark).size(), scored ? 0u : 1u);
    }
}

TEST_F(Roi, FailedAlignmentsAreLoggedOncePerInterval) {
    rec->enableMaskDetection = false;
    // With nothing to see, the aligned face fails the quality check with a Laplacian variance of
    // 0.
    const cv::Mat flat(400, 400, CV_8UC3, cv::Scalar(120, 120, 120));  // aligned face too blurry
    face_fixtures::LogCapture log;
    std::vector<size_t> lines;
    // Times go out of order: 3000 follows 6000, a clock going back.
    for (uint64_t t : {0u, 1000u, 6000u, 3000u}) {
        VxObject face = FaceBox(100, 100, 150, 150);
        Analyze(face, flat, t);
        // A failed alignment still leaves a 512-value embedding, only marked invalid.
        EXPECT_FALSE(face.validEmbedding);
        ASSERT_TRUE(face.identity);
        EXPECT_EQ(face.identity->embed.size(), 512u);
    }
    const std::string text = log.Text();
    auto count = [&](const std::string &s) {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
            ++n;
        }
        return n / 2;  // "CONSOLE" and "CV" share the capture
    };
    // Logged at 0, held back at 1000, logged at 6000 with that one, and at 3000
    // (the clock went back) at once.
    EXPECT_EQ(count("warning|Alignment quality check failed\n"), 2u);
    EXPECT_EQ(count("warning|Alignment quality check failed (suppressed 1 repeats)"), 1u);
    // Three warnings were written, each with its metrics.
    EXPECT_EQ(count("laplacian_var=0.00"), 3u);
    // The last logged time is 3000 and nothing is left held back.
    EXPECT_EQ(limiter.lastLogMs.load(), 3000u);
    EXPECT_EQ(limiter.suppressed.load(), 0u);
}

TEST_F(Roi, RecognitionNeedsFiveLandmarks) {
    rec->enableMaskDetection = false;
    // Four landmark points instead of five.
    script->landmarks.resize(4);
    VxObject face = FaceBox(300, 300, 100, 100);
    face_fixtures::LogCapture log;
    Analyze(face, rgb);
    EXPECT_TRUE(log.Has("warning|Skip recognition: fewer than five landmarks"));
    EXPECT_TRUE(SeenBy(FaceModelKind::extractor).empty());

    // With recognition disabled the landmark model is not run at all.
    rec->DisableFaceRecognition();
    script->seen.clear();
    Analyze(face, rgb);
    EXPECT_TRUE(SeenBy(FaceModelKind::landmark).empty());
}

TEST_F(Roi, FisheyeFramesDewarpTheFaceFirst) {
    rec->enableMaskDetection = false;
    // EPTZ frames are dewarped around the face before landmark detection.
    rec->EnableEPTZ(true);
    rec->SetEPTZMount("sideways");
    std::vector<VxObject> objects{FaceBox(300, 150, 40, 40)};
    // The sideways mount throws out_of_range from the processing call, leaves the dewarpers
    // unbuilt and the list unchanged.
    EXPECT_THROW(Run(objects), std::out_of_range);
    EXPECT_FALSE(rec->eptzDewarpersReady);
    ASSERT_EQ(objects.size(), 1u);

    rec->SetEPTZMount("ceiling");
    // With the ceiling mount the dewarpers are built on first use from the frame size.
    Run(objects);
    ASSERT_TRUE(rec->eptzDewarpersReady);
    EXPECT_EQ(rec->eptzDewarper112.centerX, kWidth / 2);
    // 1920 * 0.5 * 0.9896 is 950.016, truncated to 950.
    EXPECT_EQ(rec->eptzDewarper112.radius, static_cast<int>(kWidth * 0.5f * 0.9896f));
    EXPECT_EQ(rec->eptzDewarper96.outWidth, 96);
    const auto landmark = SeenBy(FaceModelKind::landmark);
    ASSERT_EQ(landmark.size(), 1u);
    // The landmark model receives the 96 by 96 dewarped view instead of a frame crop.
    EXPECT_EQ(landmark[0].crop, cv::Size(96, 96));
    EXPECT_EQ(SeenBy(FaceModelKind::extractor).size(), 1u);

    // Outside the lens circle no view pixel has a source: the face is not recognised.
    script->seen.clear();
    face_fixtures::LogCapture log;
    // At scale 3 the box is (6, 6, 60, 60), in the frame's corner.
    objects = {FaceBox(2, 2, 20, 20)};
    Run(objects);
    EXPECT_TRUE(log.Has("warning|Skip recognition: no valid dewarped pixels"));
    EXPECT_TRUE(SeenBy(FaceModelKind::landmark).empty());
}

TEST_F(Roi, RegionOutsideTheFrameAndStoppedFacesWithoutTheValidityRating) {
    {
        face_fixtures::LogCapture log;
        std::vector<VxObject> objects{FaceBox(700, 100, 20, 20)};  // x 2100 in a 1920 frame
        Run(objects);
        // The clipped region is empty, so the face is skipped before any model.
        EXPECT_TRUE(log.Has("debug|Skip empty ROI")) << log.Text();
        EXPECT_TRUE(roi->poseCrops.empty());
    }
    // Stopped by the blur gate, the faces still reach the tracker when the
    // validity rating is off: they come back from the second frame on.
    rec->enableBlurFilter = true;
    rec->enableEmbeddingValidity = false;
    // A uniform frame, so every face fails the blur gate.
    const cv::Mat flat(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 90, 90));
    const std::vector<VxObject> frame{Person(90, 40, 50, 200), FaceBox(100, 50, 30, 40)};
    std::vector<VxObject> objects;
    // Two frames so the tracker reports the face, as in
    // FacesFollowTheOtherObjectsAndAModelFailureChangesNothing.
    for (uint64_t t : {0u, 100u}) {
        objects = frame;
        rec->ProcessFaceRoI(flat.data, nullptr, kWidth, kHeight, 0, 3, 3, false, false, FrameColorFormat::rgb, t,
                            objects);
    }
    ASSERT_EQ(objects.size(), 2u);
    ASSERT_TRUE(objects[1].identity);
    // The face comes back without an embedding, and the pose model was never reached.
    EXPECT_TRUE(objects[1].identity->embed.empty());
    EXPECT_LT(objects[1].identity->blurness, 32.0f);
    EXPECT_TRUE(roi->poseCrops.empty());
}

TEST_F(Roi, EdgeFacesHandTheLandmarkModelTheRectangleActuallyCut) {
    // (-5, 100, 30, 40) times 3 is (-15, 300, 90, 120), clipped to 75 wide at x 0; (630, 330, 30,
    // 40) becomes (1890, 990, 90, 120), clipped to 30 by 90.
    for (const cv::Rect2f &box : {cv::Rect2f(-5, 100, 30, 40), cv::Rect2f(630, 330, 30, 40)}) {
        script->seen.clear();
        std::vector<VxObject> objects{FaceBox(box.x, box.y, box.width, box.height)};
        Run(objects);
        const auto landmark = SeenBy(FaceModelKind::landmark);
        ASSERT_EQ(landmark.size(), 1u);
        const cv::Rect cut(landmark[0].box);
        // The box handed to the landmark model is the clipped rectangle, the same size as its crop
        // and inside the frame.
        EXPECT_EQ(cut.size(), landmark[0].crop);
        EXPECT_EQ(cut & cv::Rect(0, 0, kWidth, kHeight), cut);
        EXPECT_LT(cut.width, 90);  // the face rectangle was 90 x 120 before clipping
    }
}

TEST(AlignmentFailureLimiter, OneLogPerIntervalAcrossThreads) {
    AlignmentFailureLogLimiter limiter;
    face_fixtures::LogCapture log;
    std::atomic<int> logged{0};
    std::vector<std::thread> threads;
    // 800 reports at the same time 10000 from eight threads: the test expects exactly one logged
    // and the other 799 counted as suppressed.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 100; ++k) {
                logged += limiter.Report(10000, AlignmentQualityMetrics{}) ? 1 : 0;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(logged.load(), 1);
    EXPECT_EQ(limiter.suppressed.load(), 799u);
    // 5000 ms later the next report is logged and carries the 799 suppressed repeats.
    EXPECT_TRUE(limiter.Report(15000, AlignmentQualityMetrics{}));
    EXPECT_TRUE(log.Has("warning|Alignment quality check failed (suppressed 799 repeats)"));
    // Default metrics print as -1 in every field.
    EXPECT_TRUE(log.Has("alignment_error=-1.000px max_landmark_error=-1.000px det=-1.000000 brightness=-1.00 "
                        "laplacian_var=-1.00"));
}

// The fixture models end to end: three photographs enrolled by the
// recognizer, loaded as its face database, then the first one found again in
// RGB and NV12 frames it was composed into.
TEST(RoiFixtureModels, RecognisesAnEnrolledPhotographInRgbAndNv12Frames) {
    // The three photographs, in the order of the names below.
    const std::vector<std::string> photos = pipeline_fixtures::Photographs();
    // Any missing photograph skips the whole test.
    for (const std::string &photo : photos) {
        if (photo.empty()) {
            GTEST_SKIP() << "photographs not installed";
        }
    }
    pipeline_fixtures::ModelDirectory models;
    const std::string images = models.root() + "/images";
    const std::vector<std::string> names = {"grace", "messi", "astronaut"};
    for (size_t i = 0; i < photos.size(); ++i) {
        // create_directories returns true only when it created the directory, so each name starts
        // empty.
        ASSERT_TRUE(std::filesystem::create_directories(images + "/" + names[i]));
        ASSERT_TRUE(cv::imwrite(images + "/" + names[i] + "/original.jpg", cv::imread(photos[i])));
    }
    const std::string dbDir = models.root() + "/db";
    const cv::Mat photo = cv::imread(photos[0]);
    // Solid background, with the first photograph pasted at (700, 300).
    cv::Mat bgr(kHeight, kWidth, CV_8UC3, cv::Scalar(60, 90, 120));
    const cv::Point offset(700, 300);
    photo.copyTo(bgr(cv::Rect(offset, photo.size())));
    // The face box in photo coordinates, moved by the paste offset into frame coordinates.
    cv::Rect2f box = pipeline_fixtures::EnrollBoxInFrame(photo.cols, photo.rows);
    box.x += offset.x;
    box.y += offset.y;
    VxObject person;
    person.type = VxObjectType::person;
    person.confidence = 0.9f;
    // A person box around the face: 40 wider on each side, 20 above, four face heights tall.
    person.box = cv::Rect2f(box.x - 40, box.y - 20, box.width + 80, box.height * 4);
    const std::vector<VxObject> frameObjects{person, FaceBox(box.x, box.y, box.width, box.height)};

    // The RGB pass runs first and writes the database that the NV12 pass only loads.
    for (bool nv12 : {false, true}) {
        // A new recognizer each pass, with the model factory on the fixture models.
        VxFaceRecognizer rec(InferOption{}, std::make_shared<FaceModelFactory>());
        ASSERT_EQ(rec.Init(models.path(), 1, 0, -1.0f), 0);
        rec.SetRecognitionAccuracy("medium");
        if (!nv12) {
            rec.RegisterFaceImages(images, dbDir);
        }
        ASSERT_TRUE(rec.LoadFaceDB(dbDir));
        cv::Mat frame;
        int stride = 0;
        if (nv12) {
            cv::Mat packed;
            int w = 0;
            int h = 0;
            BGRToNV12(bgr, packed, w, h);
            // Stride 32 wider than the frame, padded with zeros.
            stride = kWidth + 32;
            frame = cv::Mat(kHeight * 3 / 2, stride, CV_8UC1, cv::Scalar(0));
            packed.copyTo(frame(cv::Rect(0, 0, kWidth, kHeight * 3 / 2)));
        } else {
            cv::cvtColor(bgr, frame, cv::COLOR_BGR2RGB);
        }
        std::vector<VxObject> objects;
        // Three frames 100 ms apart so the tracker reports the face with its match.
        for (uint64_t t : {0u, 100u, 200u}) {
            objects = frameObjects;
            // Scale 1: the boxes are already in frame pixels.
            rec.ProcessFaceRoI(frame.data, nullptr, kWidth, kHeight, stride, 1.0f, 1.0f, false, false,
                               nv12 ? FrameColorFormat::nv12 : FrameColorFormat::rgb, t, objects);
        }
        ASSERT_EQ(objects.size(), 2u) << nv12;
        ASSERT_TRUE(objects[1].identity);
        EXPECT_EQ(objects[1].identity->embed.size(), 512u);
        // Both colour formats find the first photograph's name with a similarity above 1.9.
        EXPECT_EQ(objects[1].identity->subject_name, "grace") << nv12;
        EXPECT_GT(objects[1].identity->match_similarity, 1.9f) << nv12;
    }
}

}  // namespace
}  // namespace recognizer_test
