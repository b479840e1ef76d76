// The recognizer object: factory, model loading through the model factory,
// accuracy levels, anti-spoofing levels, stage switches and modes.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "log_capture.h"
#include "qelt/optiva/face_model_factory.h"
#include "recognizer_fakes.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// The model stems Init looks up, as the tests write them; FullDirectoryAndTwice writes all twelve
// and expects nine reported loaded, and ModelThatFailsToLoadCountsAsMissing expects two fewer when
// two kinds fail.
const std::vector<std::string> kAllStems = {
    "Mirrim_detect_fast", "Mirrim_enroll",         "Mirrim_mask",   "Mirrim_lmk",
    "Mirrim_extract",     "Mirrim_age",            "Mirrim_pose",   "Mirrim_antispoof2d",
    "Mirrim_antispoof2d_context", "Mirrim_antispoof_attack", "Mirrim_verifier", "Mirrim_nonface_verifier"};

// Creates or truncates the file with a five-byte body; the temporary stream flushes and closes at
// the end of the statement, so the file is complete before the next line looks for it.
void Touch(const std::string &path) { std::ofstream(path) << "model"; }

// Adds the ".mnn" extension to each stem, a form FindModelPath accepts as a model file.
void WriteStems(const std::string &dir, const std::vector<std::string> &stems) {
    for (const std::string &stem : stems) {
        Touch(dir + "/" + stem + ".mnn");
    }
}

// Keeps the Script that the fake factory reads next to the recognizer, so a test can script
// failures before Init and read build counts afterwards.
struct Made {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<FaceRecognitionSDK> sdk;
    // An unchecked downcast of the object created under the name "Vx".
    VxFaceRecognizer &r() { return static_cast<VxFaceRecognizer &>(*sdk); }
};

// The option values true, 7 and 9 differ from the defaults, so ConstructionValues can see them
// copied into inferOption; the factory shares made.script, and the shared pointer keeps it alive
// after the Made is returned.
Made MakeRecognizer() {
    Made made;
    made.sdk = CreateFaceRecognizer("Vx", InferOption{true, 7, 9}, std::make_shared<FakeFactory>(made.script));
    return made;
}

// Names are matched exactly: lower case, empty and a trailing space each throw invalid_argument
// whose message ends with the name as given.
TEST(RecognizerFactory, OnlyVxExists) {
    auto recognizer = CreateFaceRecognizer("Vx", InferOption{false, 1, 0});
    ASSERT_NE(recognizer, nullptr);
    // Comes from the overload without a factory, before any Init.
    EXPECT_FLOAT_EQ(recognizer->GetRecognitionThreshold(), 1.35f);
    for (const std::string name : {"vx", "", "Vx "}) {
        try {
            CreateFaceRecognizer(name, InferOption{});
            // Reached only if no exception was thrown; FAIL returns from the test body, so one
            // accepted name ends the loop.
            FAIL() << name;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(std::string(e.what()), "Unknown Recognizer Name: " + name);
        }
    }
}

// State before Init: no level set, seven saved switches in the pattern shown, and every query
// answered empty or null rather than failing.
TEST(RecognizerObject, ConstructionValues) {
    Made m = MakeRecognizer();
    VxFaceRecognizer &r = m.r();
    EXPECT_TRUE(r.inferOption.boolOption);
    EXPECT_EQ(r.inferOption.intOptionA, 7);
    EXPECT_EQ(r.verifierThresholds.size(), 6u);
    EXPECT_EQ(r.recognitionLevel, RecognitionLevel::none);
    EXPECT_EQ((std::array<bool, 7>{true, false, false, true, false, true, true}), r.savedSwitches);
    EXPECT_TRUE(r.GetClassConfidences(3).empty());  // no face detector yet
    EXPECT_EQ(r.GetTrackletObject(12345), nullptr);
    std::vector<VxObject> objects;
    // Null frame pointers and a zero-sized frame are accepted here because an empty object list
    // returns before the frame checks; RefusedFramesLeaveTheListAlone shows width 0 throwing once
    // a face is in the list.
    r.ProcessFaceRoI(nullptr, nullptr, 0, 0, 0, 1, 1, false, false, FrameColorFormat::rgb, 0, objects);
    EXPECT_TRUE(objects.empty());
    EXPECT_FALSE(r.LoadFaceDB("/nonexistent"));
}

// Init returns 0 with no models at all; only a model file that is present but fails to load makes
// it return -1.
TEST(RecognizerInit, EmptyDirectorySwitchesEveryStageOff) {
    vexa_test::TempDir dir;
    Made m = MakeRecognizer();
    // Set before Init so the test can show Init replacing it: the level moves from none to
    // automatic and the automatic row's recognition threshold, 1.35, is written over 1.5.
    m.sdk->SetRecognitionThreshold(1.5f);
    face_fixtures::LogCapture log;
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), 0);
    VxFaceRecognizer &r = m.r();
    EXPECT_FALSE(r.enableFaceDetection);
    EXPECT_FALSE(r.enableMaskDetection);
    EXPECT_FALSE(r.enablePoseEstimation);
    EXPECT_FALSE(r.enableAgeGender);
    EXPECT_FALSE(r.enableLiveness2D);
    EXPECT_FALSE(r.enableCropQualityVerifier);
    EXPECT_FALSE(r.enableNonFaceVerifier);
    EXPECT_FALSE(r.enableRecognition);
    EXPECT_TRUE(r.initialized);
    ASSERT_NE(r.faceDB, nullptr);
    ASSERT_NE(r.accessDB, nullptr);
    EXPECT_FLOAT_EQ(r.GetRecognitionThreshold(), 1.35f);
    EXPECT_EQ(r.recognitionLevel, RecognitionLevel::automatic);
    // The enroll path is stored as a bare stem although no file was found, and no detector is
    // built from it here.
    EXPECT_EQ(r.enrollDetectorModelPath, dir.path() + "/Mirrim_enroll");
    const std::string text = log.Text();
    // find gives npos, the largest size_t, for a missing line, so each EXPECT_LT below fails when
    // its first message is missing or comes later, but passes when only the second is missing.
    const auto at = [&text](const std::string &s) { return text.find(s); };
    // The detection model is reported before the mask model is looked up.
    EXPECT_LT(at("Face detection model: " + dir.path() + "/Mirrim_detect_fast doesn't exist!"),
              at("Face mask model:"));
    // The pipeline is disabled only after the last model, the non-face quality model, has been
    // checked.
    EXPECT_LT(at("Non-face quality assess model:"), at("critical|Disable face recognition pipeline"));
    EXPECT_TRUE(log.Has("info|  - Face Detector:        NO"));
    EXPECT_TRUE(log.Has("info|Total models loaded: 0"));
    // The base-class call gets the same empty answer, since no face detector exists.
    EXPECT_TRUE(m.sdk->GetClassConfidences(0).empty());
}

TEST(RecognizerInit, FullDirectoryAndTwice) {
    vexa_test::TempDir dir;
    WriteStems(dir.path(), kAllStems);
    Made m = MakeRecognizer();
    face_fixtures::LogCapture log;
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), 0);
    VxFaceRecognizer &r = m.r();
    // The four stages whose models loaded come on without any further switch.
    EXPECT_TRUE(r.enableFaceDetection && r.enableMaskDetection && r.enablePoseEstimation && r.enableRecognition);
    EXPECT_FALSE(r.enableAgeGender);  // loaded, but off until asked for
    // Nine of the twelve stems written count as loaded models.
    EXPECT_TRUE(log.Has("info|Total models loaded: 9"));
    EXPECT_TRUE(log.Has("Attack detector model: " + dir.path() + "/Mirrim_antispoof_attack.mnn initialized"));
    EXPECT_EQ(r.enrollDetector, nullptr);  // built only to enrol
    // The face detector answers for sensitivity 0 whatever is asked.
    EXPECT_FLOAT_EQ(r.GetClassConfidences(9).at(VxObjectType::face).conf, 0.25f);

    // Set after the first Init; the second Init keeps it because the level is already automatic,
    // so no table is applied and no level message is logged.
    r.SetRecognitionThreshold(1.6f);
    // Only log text after this length is searched below, so messages from the first Init do not
    // count.
    const std::string before = log.Text();
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), 0);
    EXPECT_FLOAT_EQ(r.GetRecognitionThreshold(), 1.6f);  // level still auto: not re-applied
    EXPECT_EQ(log.Text().find("Setting face recognition accuracy level", before.size()), std::string::npos);
    // The factory builds a new landmark model on each Init, so two calls give a count of two.
    EXPECT_EQ(m.script->builds[FaceModelKind::landmark], 2);
}

TEST(RecognizerInit, ModelThatFailsToLoadCountsAsMissing) {
    vexa_test::TempDir dir;
    WriteStems(dir.path(), kAllStems);
    Made m = MakeRecognizer();
    // The fake factory makes Init of these two kinds fail although their files exist.
    m.script->failingInit = {FaceModelKind::pose, FaceModelKind::extractor};
    face_fixtures::LogCapture log;
    // A present model that fails to load makes Init return -1, yet the recognizer still ends
    // initialized and keeps the models that did load.
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), -1);
    VxFaceRecognizer &r = m.r();
    EXPECT_EQ(r.poseModel, nullptr);
    EXPECT_FALSE(r.enablePoseEstimation);
    EXPECT_EQ(r.extractorModel, nullptr);
    EXPECT_FALSE(r.enableRecognition);
    EXPECT_NE(r.landmarkModel, nullptr);
    EXPECT_TRUE(r.initialized);
    EXPECT_TRUE(log.Has("error|Pose model: " + dir.path() + "/Mirrim_pose.mnn failed to load: cannot read"));
    // Nine loadable models minus the two that failed gives seven.
    EXPECT_TRUE(log.Has("info|Total models loaded: 7"));
}

// Two-dimensional liveness needs both the antispoof2d model and its context model; with only the
// first present neither pointer is kept, although the first file exists.
TEST(RecognizerInit, LivenessNeedsBothModels) {
    vexa_test::TempDir dir;
    WriteStems(dir.path(), {"Mirrim_antispoof2d"});
    Made m = MakeRecognizer();
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), 0);
    EXPECT_EQ(m.r().antiSpoofModel, nullptr);
    EXPECT_EQ(m.r().antiSpoofContextModel, nullptr);
    EXPECT_FALSE(m.r().enableLiveness2D);
    EXPECT_FALSE(m.r().enableAntiSpoofing);
}

TEST(RecognizerInit, FindModelPath) {
    vexa_test::TempDir dir;
    // With both a .param and a .bin file, FindModelPath answers with the .bin.
    Touch(dir.file("Mirrim_lmk.param"));
    Touch(dir.file("Mirrim_lmk.bin"));
    Touch(dir.file("Mirrim_pose"));
    Touch(dir.file("Mirrim_antispoof2d_context.mnn"));
    EXPECT_EQ(FindModelPath(dir.path(), "Mirrim_lmk"), dir.file("Mirrim_lmk.bin"));
    EXPECT_EQ(FindModelPath(dir.path(), "Mirrim_pose"), dir.file("Mirrim_pose"));
    // Only a longer name starting with the stem exists; it does not count, and the bare joined
    // path is returned though no such file exists.
    EXPECT_EQ(FindModelPath(dir.path(), "Mirrim_antispoof2d"), dir.file("Mirrim_antispoof2d"));
    Made m = MakeRecognizer();
    EXPECT_EQ(m.sdk->Init(dir.path(), 1, 0, -1.0f), 0);
    EXPECT_NE(m.r().poseModel, nullptr);  // a bare stem is a model file too
}

// Sixteen thresholds per level, read both straight from GetFaceLevelThreshold and through the
// fields SetRecognitionAccuracy fills; medium and auto share one row, high and critical another,
// and none gives all zeros.
TEST(RecognizerLevels, AccuracyTables) {
    struct Row {
        const char *name;
        RecognitionLevel level;
        std::array<float, 16> values;
    };
    const Row rows[] = {
        {"low", RecognitionLevel::low,
         {0.5f, 32, 32, 0.01f, 0.016f, 85, 80, 70, 0.985f, 0.65f, 0.65f, 0.85f, 1.0f, 0.45f, 1.3f, 1.35f}},
        {"medium", RecognitionLevel::medium,
         {0.5f, 40, 40, 0.02f, 0.033f, 45, 45, 45, 0.985f, 0.65f, 0.65f, 0.85f, 0.9f, 0.35f, 1.35f, 1.45f}},
        {"auto", RecognitionLevel::automatic,
         {0.5f, 40, 40, 0.02f, 0.033f, 45, 45, 45, 0.985f, 0.65f, 0.65f, 0.85f, 0.9f, 0.35f, 1.35f, 1.45f}},
        {"high", RecognitionLevel::high,
         {0.65f, 64, 64, 0.03f, 0.05f, 45, 30, 30, 0.985f, 0.65f, 0.45f, 0.65f, 0.8f, 0.25f, 1.45f, 1.67f}},
        {"critical", RecognitionLevel::critical,
         {0.65f, 64, 64, 0.03f, 0.05f, 45, 30, 30, 0.985f, 0.65f, 0.45f, 0.65f, 0.8f, 0.25f, 1.45f, 1.67f}},
        {"none", RecognitionLevel::none, {}},
    };
    Made m = MakeRecognizer();
    VxFaceRecognizer &r = m.r();
    r.SetRecognitionAccuracy("low");  // leave none first, so that "none" below is a change
    // Indices 3, 8, 9, 11 and 12 are checked only in the table, the rest also in the recognizer
    // fields below.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (int id = 0; id < 16; ++id) {
            EXPECT_FLOAT_EQ(GetFaceLevelThreshold(static_cast<FaceLevelThresholds::Name>(id), row.level),
                            row.values[id]);
        }
        r.SetRecognitionAccuracy(row.name);
        EXPECT_EQ(r.recognitionLevel, row.level);
        EXPECT_FLOAT_EQ(r.minDetectionConfidence, row.values[0]);
        // The integer fields truncate the table floats, so 32.0 becomes 32.
        EXPECT_EQ(r.minFaceWidth, static_cast<int>(row.values[1]));
        EXPECT_EQ(r.minFaceSideMax, static_cast<int>(row.values[2]));
        EXPECT_FLOAT_EQ(r.minFaceHeightRatio, row.values[4]);
        EXPECT_FLOAT_EQ(r.poseLimits.yaw, row.values[5]);
        EXPECT_FLOAT_EQ(r.poseLimits.roll, row.values[6]);
        EXPECT_FLOAT_EQ(r.poseLimits.pitch, row.values[7]);
        EXPECT_FLOAT_EQ(r.verifierThresholds.at(FaceVerifyType::blur_motion), row.values[10]);
        EXPECT_FLOAT_EQ(r.verifierThresholds.at(FaceVerifyType::non_face), row.values[13]);
        EXPECT_FLOAT_EQ(r.recognitionThreshold, row.values[14]);
        EXPECT_FLOAT_EQ(r.recognitionAcceptSimilarity, row.values[15]);
        // Strict tracking is on for every level except low, including none.
        EXPECT_EQ(r.tracker.strictMode, row.level != RecognitionLevel::low);
    }
    // An out-of-range level or threshold name yields 0 rather than an exception.
    EXPECT_FLOAT_EQ(GetFaceLevelThreshold(FaceLevelThresholds::recognitionThreshold, RecognitionLevel(9)), 0.0f);
    EXPECT_FLOAT_EQ(GetFaceLevelThreshold(FaceLevelThresholds::Name(16), RecognitionLevel::low), 0.0f);

    face_fixtures::LogCapture log;
    r.SetRecognitionAccuracy("high");
    // The levels are logged as numbers: none, set last in the loop, is 5 and high is 2.
    EXPECT_TRUE(log.Has("info|Setting face recognition accuracy level from 5 to 2"));
    // Level names are case-sensitive; the rejected name leaves the level at high.
    r.SetRecognitionAccuracy("AUTO");
    EXPECT_TRUE(log.Has("warning|Invalid face accuracy level: AUTO"));
    EXPECT_EQ(r.recognitionLevel, RecognitionLevel::high);
}

// Rows are applied one after another to the same recognizer, so the bogus name, which changes
// nothing, must show the values the auto row left; auto sets the same values as critical, and low
// switches both anti-spoofing stages off with counts of 1.
TEST(RecognizerLevels, AntiSpoofingRows) {
    struct Row {
        const char *name;
        bool stages;
        float fas, context, attackFree, minRatio, access;
        int maxCount, minCount;
        const char *message;
    };
    const Row rows[] = {
        {"medium", true, 0.5f, 0.5f, 0.5f, 0.065f, 1.35f, 10, 2, "MEDIUM"},
        {"high", true, 0.5f, 0.5f, 0.5f, 0.065f, 1.45f, 100, 3, "HIGH"},
        {"critical", true, 0.5f, 0.25f, 0.9f, 0.08f, 1.45f, 100, 5, "CRITICAL"},
        {"low", false, 0.5f, 0.25f, 0.9f, 0.05f, 1.45f, 1, 1, nullptr},
        {"auto", true, 0.5f, 0.25f, 0.9f, 0.08f, 1.45f, 100, 5, "CRITICAL"},
        {"bogus", true, 0.5f, 0.25f, 0.9f, 0.08f, 1.45f, 100, 5, nullptr},  // means auto: unchanged
    };
    Made m = MakeRecognizer();
    VxFaceRecognizer &r = m.r();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        face_fixtures::LogCapture log;
        // Reset each row because the tracker's threshold is expected to equal this field after the
        // call.
        r.fasScoreThreshold = 0.5f;
        r.SetAntiSpoofingAccuracy(row.name);
        EXPECT_EQ(r.enableLiveness2D, row.stages);
        EXPECT_EQ(r.enableAntiSpoofing, row.stages);
        EXPECT_FLOAT_EQ(r.contextSpoofThreshold, row.context);
        EXPECT_FLOAT_EQ(r.attackFreeScoreThreshold, row.attackFree);
        EXPECT_FLOAT_EQ(r.faceUnlockMinFaceRatio, row.minRatio);
        EXPECT_FLOAT_EQ(r.accessRecognitionThreshold, row.access);
        EXPECT_EQ(r.tracker.fasMaxCount, row.maxCount);
        EXPECT_EQ(r.tracker.fasMinCount, row.minCount);
        EXPECT_FLOAT_EQ(r.tracker.fasThreshold, r.fasScoreThreshold);
        // Low and the bogus name have no level message to check.
        if (row.message) {
            EXPECT_TRUE(log.Has(std::string("Setting face anti-spoofing accuracy level to ") + row.message));
        }
    }
    face_fixtures::LogCapture log;
    // None is announced, then rejected with a warning, yet antiSpoofingLevel reads none
    // afterwards.
    r.SetAntiSpoofingAccuracy("none");
    EXPECT_TRUE(log.Has("info|Settingface anti-spoofing accuracy level to: none"));
    EXPECT_TRUE(log.Has("warning|Invalid face anti-spoofing accuracy level: none"));
    EXPECT_EQ(r.antiSpoofingLevel, RecognitionLevel::none);
}

// Fake-face mode saves the switches it clears and puts them back when turned off; at level auto
// strict tracking comes back on.
TEST(RecognizerSwitches, FakeFaceSavesAndRestores) {
    Made m = MakeRecognizer();
    VxFaceRecognizer &r = m.r();
    r.SetRecognitionAccuracy("auto");
    // Turning the mode on clears all five switches checked below.
    r.EnableFakeFace(true);
    EXPECT_FALSE(r.enableSmallFaceFilter || r.enableMaskDetection || r.enableNonFaceCheck ||
                 r.enableEmbeddingValidity || r.tracker.strictMode);
    r.EnableFakeFace(true);  // saves the already cleared mask switch
    r.EnableFakeFace(false);
    EXPECT_TRUE(r.enableSmallFaceFilter && r.enableNonFaceCheck && r.enableEmbeddingValidity);
    EXPECT_FALSE(r.enableMaskDetection);
    EXPECT_TRUE(r.tracker.strictMode);

    Made fresh = MakeRecognizer();
    // Mask detection off and the blur filter on beforehand, so a restore from the initial saved
    // switches, or an untouched blur filter, would show.
    fresh.r().enableMaskDetection = false;
    fresh.r().enableBlurFilter = true;
    fresh.r().EnableFakeFace(false);  // without an earlier true: mask detection untouched
    EXPECT_FALSE(fresh.r().enableMaskDetection);
    EXPECT_FALSE(fresh.r().enableBlurFilter);
}

// With only the pose and age models loaded, SetSystemConfig turns a stage on only when its model
// exists, and logs the resulting table.
TEST(RecognizerSwitches, SystemConfigNeedsTheModels) {
    vexa_test::TempDir dir;
    WriteStems(dir.path(), {"Mirrim_pose", "Mirrim_age"});
    Made m = MakeRecognizer();
    m.sdk->Init(dir.path(), 1, 0, -1.0f);
    VxFaceRecognizer &r = m.r();
    face_fixtures::LogCapture log;
    r.SetSystemConfig({true, true, true});
    EXPECT_FALSE(r.enableMaskDetection);  // no mask model
    EXPECT_TRUE(r.enablePoseEstimation);
    EXPECT_TRUE(r.enableAgeGender);
    EXPECT_TRUE(log.Has("info|  - Mask Detection:       DISABLED"));
    // The second flag controls pose estimation, which turns off here while age stays requested.
    r.SetSystemConfig({false, false, true});
    EXPECT_FALSE(r.enablePoseEstimation);
    // Recognition needs both the landmark and the extractor model, neither of which was written,
    // so it stays off and the reason is logged.
    r.EnableFaceRecognition();
    EXPECT_FALSE(r.enableRecognition);
    EXPECT_TRUE(log.Has("Landmark or extractor are not initialized, enable recognition failed."));
}

// Face unlock widens the tracker window from 2000 to 5000 ms, drops strict mode and allocates a
// 540-row by 360-column frame; turning it off reverses all three.
TEST(RecognizerSwitches, FaceUnlockWindowAndStrictMode) {
    Made m = MakeRecognizer();
    VxFaceRecognizer &r = m.r();
    r.SetRecognitionAccuracy("auto");
    r.EnableFaceUnlock(true);
    EXPECT_EQ(r.tracker.trackWindowMs, 5000u);
    EXPECT_FALSE(r.tracker.strictMode);
    EXPECT_EQ(r.faceUnlockFrame.rows, 540);
    EXPECT_EQ(r.faceUnlockFrame.cols, 360);
    r.EnableFaceUnlock(false);
    EXPECT_EQ(r.tracker.trackWindowMs, 2000u);
    // Strict mode returns to the level's value, which is on for auto.
    EXPECT_TRUE(r.tracker.strictMode);
    EXPECT_TRUE(r.faceUnlockFrame.empty());
    // At low the level's value is off, so turning face unlock off leaves strict mode off.
    r.SetRecognitionAccuracy("low");
    r.EnableFaceUnlock(false);
    EXPECT_FALSE(r.tracker.strictMode);
}

}  // namespace
}  // namespace recognizer_test
