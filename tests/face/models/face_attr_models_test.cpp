// The six face attribute models on fixture models in both formats: decoding
// of known outputs into the face record, the input path (channel order, mean,
// scale, fit) through models whose outputs follow the input, role and variant
// by path, and the refusals (no Init, short or non-finite outputs, MNN with
// BGR input, reference points).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <opencv2/core.hpp>

#include "model_fixtures/face_fixtures.h"
#include "log_capture.h"
#include "qelt/optiva/vx_face_age_gender.h"
#include "qelt/optiva/vx_face_antispoof_2d.h"
#include "qelt/optiva/vx_face_extractor.h"
#include "qelt/optiva/vx_face_landmark.h"
#include "qelt/optiva/vx_face_pose.h"
#include "qelt/optiva/vx_face_verifier.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using face_fixtures::ConstOutput;
using face_fixtures::Format;
using face_fixtures::LinearOutput;

namespace {

// Tests that loop over this run each case once with the ncnn fixture and once with the MNN
// fixture, so both loaders must decode the same outputs the same way.
const Format kBothFormats[] = {Format::Ncnn, Format::Mnn};

// A solid RGB image.
cv::Mat Solid(int w, int h, cv::Vec3b rgb = {10, 20, 30}) {
    // cv::Scalar fills channels 0, 1 and 2 with rgb[0], rgb[1] and rgb[2], so the bytes are in
    // red, green, blue order, which matches the rgb format Feed declares; the default colour is
    // used wherever only the size matters.
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

void Feed(FaceAttrModel &model, const cv::Mat &image, VxObject &object) {
    // Passes the raw pixel pointer with columns and rows, so it relies on a continuous
    // three-channel 8-bit buffer, which a Mat freshly built by Solid is.
    model.Process(image.data, image.cols, image.rows, FrameColorFormat::rgb, object);
}

ConstOutput Vec(const std::string &name, std::vector<float> values) {
    ConstOutput out;
    out.name = name;
    // The width is read before values is moved from, because the move may leave the source vector
    // empty; each output is one row of w floats.
    out.w = static_cast<int>(values.size());
    out.values = std::move(values);
    return out;
}

// Each test gets its own temporary directory, so model files written by Const in one test are
// never seen by another.
class FaceModels : public ::testing::Test {
protected:
    std::string Const(Format f, const std::string &stem, const std::string &input, int side,
                      const std::vector<ConstOutput> &outputs) {
        // Writes a model with a square side x side input of the given name and constant outputs,
        // and returns the path Init takes; the stem decides which role or variant Init picks.
        return face_fixtures::WriteConstModel(f, dir.path(), stem, input, side, side, outputs);
    }
    vexa_test::TempDir dir;
};

// ---------------------------------------------------------------- age / gender

TEST_F(FaceModels, AgeGenderDecodesTable) {
    // o is the fc1 output; age and gender are what the record must hold after Process.
    struct Row {
        std::vector<float> o;
        int age, gender;
    };
    // Age is the third value times 100, rounded half away from zero with no clamp: 0.125 gives
    // 12.5 and then 13, -0.125 gives -13, 1.234 gives 123. Gender is 0 only when the first score
    // exceeds the second, so a tie gives 1.
    const Row rows[] = {
        {{0.2f, 0.8f, 0.125f}, 13, 1},                                // 12.5 away from zero
        {{0.9f, 0.1f, 0.2849f}, 28, 0}, {{0.5f, 0.5f, 0.3f}, 30, 1},  // equal: male
        {{0.1f, 0.2f, 1.234f}, 123, 1},                               // not clamped
        {{0.1f, 0.2f, -0.004f}, 0, 1},  {{0.1f, 0.2f, -0.125f}, -13, 1},
    };
    for (Format f : kBothFormats) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(face_fixtures::FormatName(f)) + " age " + std::to_string(row.age));
            // A fresh model and a fresh object for each row, so nothing left by an earlier row can
            // satisfy a later check.
            VxFaceAgeGenderModel model;
            model.Init(Const(f, "Mirrim_age", "data", 96, {Vec("fc1", row.o)}), 1);
            VxObject object;
            Feed(model, Solid(96, 96), object);
            // Process creates the identity record when the object has none.
            ASSERT_TRUE(object.identity);
            EXPECT_EQ(object.identity->age, row.age);
            EXPECT_EQ(object.identity->gender, row.gender);
        }
    }
}

TEST_F(FaceModels, AgeOutsideIntegerRangeIsAFailure) {
    VxFaceAgeGenderModel model;
    // 100 times 3e8 is 3e10, beyond the range of a 32-bit int.
    model.Init(Const(Format::Ncnn, "Mirrim_age", "data", 96, {Vec("fc1", {0.2f, 0.8f, 3e8f})}), 1);
    VxObject object;
    object.identity = std::make_shared<ObjectIDs>();
    object.identity->age = 41;
    // The refusal comes before any write: the preset age 41 survives, and gender keeps the value
    // of a new record even though the gender scores are valid.
    EXPECT_THROW(Feed(model, Solid(96, 96), object), std::runtime_error);
    EXPECT_EQ(object.identity->age, 41);
    EXPECT_EQ(object.identity->gender, -1);
}

TEST_F(FaceModels, AgeGenderKeepsOtherFieldsAndHasItsTemplateBeforeInit) {
    VxFaceAgeGenderModel model;
    // The reference template is there before Init; index 9 is read, so it holds at least ten
    // floats.
    const float *anchor = model.GetRefAnchor();
    EXPECT_FLOAT_EQ(anchor[0], 32.8239f);
    EXPECT_FLOAT_EQ(anchor[9], 79.0320f);
    // The inference size stays 0 x 0 until Init reads the model's 96 x 96 input.
    EXPECT_EQ(model.GetInferSize(), cv::Size(0, 0));
    model.Init(Const(Format::Mnn, "Mirrim_age", "data", 96, {Vec("fc1", {0.9f, 0.1f, 0.2849f})}), 1);
    EXPECT_EQ(model.GetInferSize(), cv::Size(96, 96));
    VxObject object;
    object.identity = std::make_shared<ObjectIDs>();
    object.identity->yaw = 12.0f;
    object.identity->embed = {1.0f, 2.0f};
    // Process writes only age and gender, so the yaw and the two-float embed set before must come
    // through unchanged.
    Feed(model, Solid(96, 96), object);
    EXPECT_EQ(object.identity->age, 28);
    EXPECT_EQ(object.identity->yaw, 12.0f);
    EXPECT_EQ(object.identity->embed.size(), 2u);
}

// ---------------------------------------------------------------- anti-spoofing

TEST_F(FaceModels, AntiSpoofVariantsDecode) {
    struct Row {
        const char *stem;
        std::vector<float> o;
        bool context;
        float spoofness;
        int type;
        float score;
    };
    // In the context layout o[1] is the context spoofness and o[2..7] are attack scores. The type
    // is the position of the first largest score, so 0.6 at positions 1 and 2 gives 1, and the
    // score is that value. The second row, whose largest is 0, gives type -1 and score 0. The
    // plain layout has two floats, and its spoofness is o[1].
    const Row rows[] = {
        {"Mirrim_antispoof2d_context", {0.1f, 0.9f, 0.05f, 0.6f, 0.6f, 0.1f, 0.0f, 0.2f}, true, 0.9f, 1, 0.6f},
        {"Mirrim_antispoof2d_context", {0.1f, 0.4f, 0.0f, -1.0f, 0.0f, -2.0f, 0.0f, 0.0f}, true, 0.4f, -1, 0.0f},
        {"Mirrim_antispoof2d_context", {0.1f, 0.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f}, true, 0.4f, 5, 0.3f},
        {"Mirrim_antispoof2d", {0.3f, 0.7f}, false, 0.7f, 0, 0.0f},
    };
    for (Format f : kBothFormats) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(face_fixtures::FormatName(f)) + " " + row.stem);
            VxFaceAntiSpoofClassifier2D model;
            // The stem alone picks the variant here. The 300 x 200 image is not square, so the fit
            // path runs as well.
            model.Init(Const(f, row.stem, "actual_input_1", 224, {Vec("output1", row.o)}), 1);
            EXPECT_EQ(model.IsContext(), row.context);
            VxObject object;
            object.identity = std::make_shared<ObjectIDs>();
            // These preset values show which fields each variant writes: the context variant
            // overwrites type and score, and the plain one leaves them alone.
            object.identity->attackType = 4;
            object.identity->attackScore = 0.25f;
            Feed(model, Solid(300, 200), object);
            const ObjectIDs &ids = *object.identity;
            if (row.context) {
                EXPECT_FLOAT_EQ(ids.spoofnessContext, row.spoofness);
                EXPECT_EQ(ids.attackType, row.type);
                EXPECT_FLOAT_EQ(ids.attackScore, row.score);
                // Each variant leaves the other variant's spoofness at the fresh value -1.
                EXPECT_EQ(ids.spoofnessFace, -1.0f);
            } else {
                EXPECT_FLOAT_EQ(ids.spoofnessFace, row.spoofness);
                EXPECT_EQ(ids.spoofnessContext, -1.0f);
                EXPECT_EQ(ids.attackType, 4);
                EXPECT_EQ(ids.attackScore, 0.25f);
            }
        }
    }
}

TEST_F(FaceModels, AntiSpoofContextByWholePath) {
    vexa_test::TempDir parent;
    // The file stem lacks _context and only the directory name carries the word, so IsContext
    // being true shows that the whole path is searched.
    const std::string sub = parent.path() + "/context_models";
    // mkdir returns 0 on success; the directory must exist before the fixture writes into it.
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    VxFaceAntiSpoofClassifier2D model;
    model.Init(face_fixtures::WriteConstModel(Format::Mnn, sub, "Mirrim_antispoof2d", "actual_input_1", 224, 224,
                                              {Vec("output1", {0.0f, 0.5f, 0, 0, 0, 0, 0, 0})}),
               1);
    EXPECT_TRUE(model.IsContext());
}

// ---------------------------------------------------------------- verifiers

TEST_F(FaceModels, VerifierRolesWriteTheirOwnKeys) {
    const std::vector<std::string> cropNames = {"is_invalid_cropped", "occluded", "blur_motion", "blur_focus",
                                                "bad_pose"};
    for (Format f : kBothFormats) {
        SCOPED_TRACE(face_fixtures::FormatName(f));
        std::vector<ConstOutput> cropOutputs;
        for (size_t i = 0; i < cropNames.size(); ++i) {
            // Output i holds 0.1 * (i + 1) followed by 99, and bad_pose (i = 4) is shifted by -2
            // to -1.5. The checks below see only the first float, so the 99 would show up if a
            // later float were read.
            cropOutputs.push_back(Vec(cropNames[i], {0.1f * (i + 1) - (i == 4 ? 2.0f : 0.0f), 99.0f}));
        }
        // Both are the same class; the role comes from the path at Init and shows in DisplayName.
        VxFaceCropQualityVerifier crop, nonFace;
        crop.Init(Const(f, "Mirrim_verifier", "input", 64, cropOutputs), 1);
        EXPECT_EQ(crop.DisplayName(), "CropQualityVerifier");
        // The role word in a directory name counts as well.
        vexa_test::TempDir parent;
        const std::string sub = parent.path() + "/Mirrim_nonface_verifier_v2";
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        // The file is just named model, so the role word in the directory name is what selects the
        // non-face role.
        nonFace.Init(face_fixtures::WriteConstModel(f, sub, "model", "input", 64, 64, {Vec("non_face", {1.5f})}), 1);
        EXPECT_EQ(nonFace.DisplayName(), "NonFaceQualityVerifier");

        VxObject object;
        Feed(nonFace, Solid(64, 64), object);
        Feed(crop, Solid(80, 40), object);
        Feed(crop, Solid(80, 40), object);  // overwrites, never duplicates
        const auto &scores = object.identity->verifier_score;
        // One non_face key from the first model plus five crop keys, written twice by the second,
        // gives six entries, because both models share one score map keyed by type.
        ASSERT_EQ(scores.size(), 6u);
        EXPECT_FLOAT_EQ(scores.at(FaceVerifyType::non_face), 1.5f);  // raw, unclamped
        EXPECT_FLOAT_EQ(scores.at(FaceVerifyType::is_invalid_cropped), 0.1f);
        EXPECT_FLOAT_EQ(scores.at(FaceVerifyType::blur_focus), 0.4f);
        // bad_pose stays at 0.5 - 2 = -1.5, so crop scores are not clamped either.
        EXPECT_FLOAT_EQ(scores.at(FaceVerifyType::bad_pose), 0.5f - 2.0f);
    }
}

// ---------------------------------------------------------------- pose

TEST_F(FaceModels, PoseAnglesFromBins) {
    auto spike = [](int k, float height) {
        // 66 zero bins with one raised bin, which becomes a near one-hot distribution after
        // softmax.
        std::vector<float> s(66, 0.0f);
        s[k] = height;
        return s;
    };
    struct Row {
        std::vector<float> yaw, pitch, roll;
        float yawDeg, pitchDeg, rollDeg;
    };
    // Each angle is 3 times the expected bin index under a softmax of the 66 scores, minus 99. A
    // uniform row averages bin 32.5, giving 97.5 - 99 = -1.5. A tall spike gives 0 at bin 33, -99
    // at bin 0, 96 at bin 65 and 30 - 99 = -69 at bin 10. The row of 1000s must still give -1.5
    // even though exp(1000) overflows a float.
    const Row rows[] = {
        {std::vector<float>(66, 0.3f), spike(33, 100.0f), spike(0, 100.0f), -1.5f, 0.0f, -99.0f},
        {spike(65, 100.0f), spike(10, 1000.0f), std::vector<float>(66, 1000.0f), 96.0f, -69.0f, -1.5f},
    };
    for (const Row &row : rows) {
        VxFacePoseEstimator model;
        model.Init(Const(Format::Ncnn, "Mirrim_pose", "input", 64,
                         {Vec("fc_yaw", row.yaw), Vec("fc_pitch", row.pitch), Vec("fc_roll", row.roll)}),
                   1);
        VxObject object;
        // A non-square 50 x 70 image; the constant outputs make the angles independent of the
        // pixels.
        Feed(model, Solid(50, 70), object);
        EXPECT_NEAR(object.identity->yaw, row.yawDeg, 1e-3);
        EXPECT_NEAR(object.identity->pitch, row.pitchDeg, 1e-3);
        EXPECT_NEAR(object.identity->roll, row.rollDeg, 1e-3);
    }
}

// ---------------------------------------------------------------- landmarks

TEST_F(FaceModels, LandmarksMapOntoTheBox) {
    struct Row {
        int w, h;
        size_t pointsBefore;
    };
    // Wide box image: fitted 96 x 48, so y values are doubled before the box maps them.
    const Row rows[] = {{192, 96, 0}, {96, 96, 7}};
    // Five (x, y) pairs in the fitted input's unit square. The last pair, (-0.5, 1.5), falls
    // outside that square and must map through unclamped.
    const std::vector<float> out = {0.5f, 0.25f, 0.0f, 0.0f, 1.0f, 0.5f, 0.25f, 0.1f, -0.5f, 1.5f};
    for (const Row &row : rows) {
        VxFaceLandmark model;
        // The point count is 0 before Init and comes from the ten-float output, two floats per
        // point.
        EXPECT_EQ(model.PointCount(), 0u);
        model.Init(Const(Format::Ncnn, "Mirrim_lmk", "input.1", 96, {Vec("81", out)}), 1);
        EXPECT_EQ(model.PointCount(), 5u);
        VxObject object;
        object.box = cv::Rect2f(100.0f, 50.0f, static_cast<float>(row.w), static_cast<float>(row.h));
        object.identity = std::make_shared<ObjectIDs>();
        // Seven stale points in the second row show that Process replaces the list rather than
        // appending to it.
        object.identity->landmarks.assign(row.pointsBefore, cv::Point2f(-7, -7));
        Feed(model, Solid(row.w, row.h), object);
        const auto &points = object.identity->landmarks;
        ASSERT_EQ(points.size(), 5u);
        // For 192 x 96 the fitted height is 48, so scaleH is 96 / 48 = 2; for the square image it
        // is 1.
        const float scaleH = 96.0f / (96.0f * row.h / row.w);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_NEAR(points[i].x, 100.0f + out[2 * i] * row.w, 1e-3) << i;
            EXPECT_NEAR(points[i].y, 50.0f + out[2 * i + 1] * scaleH * row.h, 1e-3) << i;
        }
        if (row.w == 192) {
            // Worked case: the pair (0.5, 0.25) on the 192 x 96 box gives x = 100 + 96 = 196 and y
            // = 50 + 0.25 * 2 * 96 = 98, the centre of the box.
            EXPECT_NEAR(points[0].x, 100.0f + 0.5f * 192, 1e-3);
            EXPECT_NEAR(points[0].y, 50.0f + 0.5f * 96, 1e-3);
        }
    }
}

// ---------------------------------------------------------------- extractor

TEST_F(FaceModels, EmbeddingIsUnitLengthAndScaleInvariant) {
    std::vector<float> raw(512);
    // Varied values with a positive offset; raw[1] = sin(0.1) * 3 + 0.5 is positive, which the
    // sign check below relies on.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = std::sin(0.1f * i) * 3.0f + 0.5f;
    // The same vector scaled by 7.5 must give the same embedding once both are normalised to unit
    // length.
    std::vector<float> scaled = raw;
    for (float &v : scaled)
        v *= 7.5f;

    std::vector<std::vector<float>> embeds;
    for (const auto &values : {raw, scaled}) {
        VxFaceExtractor model;
        // The template is readable before Init.
        EXPECT_FLOAT_EQ(model.GetRefAnchor()[0], 38.2946f);
        model.Init(Const(Format::Ncnn, "Mirrim_extract", "input", 112, {Vec("embedding", values)}), 1);
        EXPECT_EQ(model.EmbeddingLength(), 512u);
        EXPECT_EQ(model.GetInferSize(), cv::Size(112, 112));
        VxObject object;
        object.identity = std::make_shared<ObjectIDs>();
        // This 128-float embed must be replaced by the 512-float result, not kept or merged with
        // it.
        object.identity->embed.assign(128, 1.0f);  // an older, shorter embedding
        Feed(model, Solid(112, 112), object);
        const auto &e = object.identity->embed;
        ASSERT_EQ(e.size(), 512u);
        // The inner product accumulates in double from 0.0, so float rounding in the sum does not
        // blur the unit-length check.
        EXPECT_NEAR(std::inner_product(e.begin(), e.end(), e.begin(), 0.0), 1.0, 1e-5);
        // Normalising must keep the sign of each value.
        EXPECT_GT(e[1] * raw[1], 0.0f);
        embeds.push_back(e);
    }
    for (size_t i = 0; i < 512; ++i)
        EXPECT_NEAR(embeds[0][i], embeds[1][i], 1e-6) << i;
}

TEST_F(FaceModels, ZeroEmbeddingStaysZeroWithAWarning) {
    face_fixtures::LogCapture log;
    VxFaceExtractor model;
    // An all-zero output has norm zero, so Process must not divide by it; it keeps the 512 zeros
    // and logs a warning instead.
    model.Init(Const(Format::Ncnn, "Mirrim_extract", "input", 112, {Vec("embedding", std::vector<float>(512, 0.0f))}),
               1);
    VxObject object;
    Feed(model, Solid(112, 112), object);
    ASSERT_EQ(object.identity->embed.size(), 512u);
    for (float v : object.identity->embed)
        ASSERT_EQ(v, 0.0f);
    EXPECT_TRUE(log.Has("warning|Embedding of 512 zeros left unscaled"));
}

// ---------------------------------------------------------------- input path

// Each model reads a function of the channel averages of what the engine
// loaded: a solid colour checks channel order, mean, scale and the fitted
// part of the input (the rest holds the padding value 0).
TEST_F(FaceModels, InputReachesEachModelNormalised) {
    // The pooling sums tens of thousands of floats: a few 1e-4 of rounding.
    constexpr float kPoolTolerance = 3e-3f;
    // Three distinct channel values, so any swap of channels changes the result.
    const cv::Vec3b rgb(200, 100, 40);
    // Averages seen by the network for a w x h image in a side x side input.
    auto seen = [&](bool bgr, const float mean[3], const float scale[3], int side, int w, int h) {
        // The fraction of the square input covered by the fitted image, using integer division as
        // in the fit: 96 x 48 in 96 gives 96 * 48 / 9216 = 0.5, and 32 x 64 in 64 also gives 0.5.
        const float filled =
            w >= h ? float(side * (side * h / w)) / (side * side) : float(side * (side * w / h)) / (side * side);
        std::array<float, 3> a{};
        for (int c = 0; c < 3; ++c) {
            const int source = bgr ? 2 - c : c;
            // Padding pixels are 0 before normalisation, so they contribute -mean * scale; for BGR
            // models network channel c reads source channel 2 - c.
            a[c] = filled * (rgb[source] - mean[c]) * scale[c] + (1 - filled) * (0 - mean[c]) * scale[c];
        }
        return a;
    };
    const std::vector<std::array<float, 3>> pick = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Linear fixture: each output value is a row of three weights applied to the channel averages
    // the network sees.
    auto Linear = [&](Format f, const std::string &stem, const std::string &input, int side,
                      std::vector<LinearOutput> outputs) {
        return face_fixtures::WriteLinearModel(f, dir.path(), stem, input, side, side, outputs);
    };

    for (Format f : kBothFormats) {
        SCOPED_TRACE(face_fixtures::FormatName(f));
        {  // age/gender: rgb, no normalisation; o[2] = red / 100
            const float none[3] = {0, 0, 0}, ones[3] = {1, 1, 1};
            VxFaceAgeGenderModel model;
            // The fc1 rows make o[0] the blue average, o[1] the red average and o[2] the red
            // average over 100.
            model.Init(Linear(f, "Mirrim_age", "data", 96, {{"fc1", {{0, 0, 1}, {1, 0, 0}, {0.01f, 0, 0}}, {}}}), 1);
            VxObject object;
            Feed(model, Solid(96, 48, rgb), object);
            const auto a = seen(false, none, ones, 96, 96, 48);
            EXPECT_EQ(object.identity->age, static_cast<int>(std::round(100.0f * 0.01f * a[0])));
            EXPECT_EQ(object.identity->age, 100);  // half of 200: the padded half counts 0
            // Gender is 0 only when o[0] exceeds o[1]; here blue 20 is against red 100, so gender
            // is 1.
            EXPECT_EQ(object.identity->gender, a[2] > a[0] ? 0 : 1);
        }
        {  // anti-spoofing: rgb with per-channel mean and scale
            VxFaceAntiSpoofClassifier2D model;
            const float mean[3] = {123.675f, 116.28f, 103.53f};
            const float scale[3] = {1.0f / 58.395f, 1.0f / 57.12f, 1.0f / 57.375f};
            // The plain stem without _context, so the sum of channel averages lands in
            // spoofnessFace; the image is square, so it fills the whole input.
            model.Init(Linear(f, "Mirrim_antispoof2d", "actual_input_1", 224,
                              {{"output1", {{0, 0, 0}, {1, 1, 1}}, {}}}),
                       1);
            VxObject object;
            Feed(model, Solid(224, 224, rgb), object);
            const auto a = seen(false, mean, scale, 224, 224, 224);
            EXPECT_NEAR(object.identity->spoofnessFace, a[0] + a[1] + a[2], kPoolTolerance);
        }
        {  // verifier: rgb, 127.5 and 1/57.12
            VxFaceCropQualityVerifier model;
            // Same class as the crop verifier, but the nonface stem gives the non_face key; the 32
            // x 64 image fills half of the 64 x 64 input.
            model.Init(Linear(f, "Mirrim_nonface_verifier", "input", 64, {{"non_face", {{0, 0, 1}}, {}}}), 1);
            VxObject object;
            Feed(model, Solid(32, 64, rgb), object);
            // 0.0175070017 is 1 / 57.12 written out.
            const float mean[3] = {127.5f, 127.5f, 127.5f}, scale[3] = {0.0175070017f, 0.0175070017f, 0.0175070017f};
            EXPECT_NEAR(object.identity->verifier_score.at(FaceVerifyType::non_face),
                        seen(false, mean, scale, 64, 32, 64)[2], kPoolTolerance);
        }
    }
    // The BGR models run on ncnn only.
    {  // landmarks: bgr, no normalisation; x0 = first network channel (blue) / 255
        VxFaceLandmark model;
        std::vector<std::array<float, 3>> rows(10, {0, 0, 0});
        // x0 weighs network channel 0 and y0 weighs network channel 2; with BGR input these are
        // blue 40 and red 200.
        rows[0] = {1 / 255.0f, 0, 0};
        rows[1] = {0, 0, 1 / 255.0f};
        model.Init(Linear(Format::Ncnn, "Mirrim_lmk", "input.1", 96, {{"81", rows, {}}}), 1);
        VxObject object;
        // A 96 x 96 box at the origin makes each landmark coordinate equal its normalised value
        // times 96.
        object.box = cv::Rect2f(0, 0, 96, 96);
        Feed(model, Solid(96, 96, rgb), object);
        EXPECT_NEAR(object.identity->landmarks[0].x, 40 / 255.0f * 96, 0.05);
        EXPECT_NEAR(object.identity->landmarks[0].y, 200 / 255.0f * 96, 0.05);
    }
    {  // pose: bgr, 127.5 and 1/128; a two-bin distribution gives a checkable mean
        VxFacePoseEstimator model;
        std::vector<std::array<float, 3>> rows(66, {0, 0, 0});
        rows[1] = {1, 0, 0};  // bin 1 score: blue channel
        std::vector<LinearOutput> outs;
        for (const char *name : {"fc_yaw", "fc_pitch", "fc_roll"})
            outs.push_back({name, rows, {}});
        model.Init(Linear(Format::Ncnn, "Mirrim_pose", "input", 64, outs), 1);
        VxObject object;
        Feed(model, Solid(64, 64, rgb), object);
        const float mean[3] = {127.5f, 127.5f, 127.5f}, scale[3] = {0.0078125f, 0.0078125f, 0.0078125f};
        // With BGR input network channel 0 is blue: (40 - 127.5) / 128, about -0.684.
        const float b = seen(true, mean, scale, 64, 64, 64)[0];
        ASSERT_NEAR(b, (40 - 127.5f) / 128, 1e-6);
        // 66 bins: 65 of score 0, bin 1 of score b.
        const float e = std::exp(b);
        // Bin indices 0 to 65 sum to 2145. Bin 1 weighs e and the other 65 bins weigh 1, so the
        // mean index is (2145 - 1 + e) / (65 + e), about 32.74, which gives an angle of about
        // -0.785.
        const float expected = 3.0f * ((2145.0f - 1.0f + e) / (65.0f + e)) - 99.0f;
        EXPECT_NEAR(object.identity->yaw, expected, 2e-3);
        EXPECT_NEAR(object.identity->roll, expected, 2e-3);
    }
    {  // extractor: bgr, 127.5 and 0.00784313; direction of (red, blue) after normalising
        VxFaceExtractor model;
        std::vector<std::array<float, 3>> rows(512, {0, 0, 0});
        // Value 0 weighs network channel 0 (blue under BGR) and value 1 weighs network channel 2
        // (red). All other values are zero, so the unit result is (blue, red) divided by their
        // length.
        rows[0] = {1, 0, 0};
        rows[1] = {0, 0, 1};
        model.Init(Linear(Format::Ncnn, "Mirrim_extract", "input", 112, {{"embedding", rows, {}}}), 1);
        VxObject object;
        Feed(model, Solid(112, 112, rgb), object);
        const float blue = (40 - 127.5f) * 0.00784313f, red = (200 - 127.5f) * 0.00784313f;
        const float n = std::sqrt(blue * blue + red * red);
        EXPECT_NEAR(object.identity->embed[0], blue / n, kPoolTolerance);
        EXPECT_NEAR(object.identity->embed[1], red / n, kPoolTolerance);
    }
}

// ---------------------------------------------------------------- refusals

// Each model with the stem, input and output that select and feed it.
struct ModelCase {
    const char *name;
    std::function<std::unique_ptr<FaceAttrModel>()> make;
    const char *stem;
    const char *input;
    int side;
    std::vector<std::pair<const char *, size_t>> outputs;  // name, floats read
    // Marks models that take BGR input; those refuse MNN fixtures.
    bool bgr;
};

// Built once on first use. Each entry names the model and gives a factory plus the path pieces and
// outputs that select and feed it.
const std::vector<ModelCase> &Cases() {
    // The antispoof entry uses the context stem, whose output is eight floats.
    static const std::vector<ModelCase> cases = {
        {"verifier",
         [] { return std::make_unique<VxFaceCropQualityVerifier>(); },
         "Mirrim_nonface_verifier",
         "input",
         64,
         {{"non_face", 1}},
         false},
        {"landmark",
         [] { return std::make_unique<VxFaceLandmark>(); },
         "Mirrim_lmk",
         "input.1",
         96,
         {{"81", 10}},
         true},
        {"extractor",
         [] { return std::make_unique<VxFaceExtractor>(); },
         "Mirrim_extract",
         "input",
         112,
         {{"embedding", 512}},
         true},
        {"pose",
         [] { return std::make_unique<VxFacePoseEstimator>(); },
         "Mirrim_pose",
         "input",
         64,
         {{"fc_yaw", 66}, {"fc_pitch", 66}, {"fc_roll", 66}},
         true},
        {"age", [] { return std::make_unique<VxFaceAgeGenderModel>(); }, "Mirrim_age", "data", 96, {{"fc1", 3}}, false},
        {"antispoof",
         [] { return std::make_unique<VxFaceAntiSpoofClassifier2D>(); },
         "Mirrim_antispoof2d_context",
         "actual_input_1",
         224,
         {{"output1", 8}},
         false},
    };
    return cases;
}

// The record the models write, compared field by field after a refusal.
void ExpectUntouched(const ObjectIDs &ids) {
    // A default-built record supplies the reference values for the scalar fields; the containers
    // must stay empty.
    const ObjectIDs fresh;
    EXPECT_TRUE(ids.landmarks.empty());
    EXPECT_TRUE(ids.embed.empty());
    EXPECT_TRUE(ids.verifier_score.empty());
    EXPECT_EQ(ids.yaw, fresh.yaw);
    EXPECT_EQ(ids.pitch, fresh.pitch);
    EXPECT_EQ(ids.roll, fresh.roll);
    EXPECT_EQ(ids.age, fresh.age);
    EXPECT_EQ(ids.gender, fresh.gender);
    EXPECT_EQ(ids.spoofnessContext, fresh.spoofnessContext);
    EXPECT_EQ(ids.attackType, fresh.attackType);
    EXPECT_EQ(ids.attackScore, fresh.attackScore);
}

TEST_F(FaceModels, ProcessWithoutInitIsRefused) {
    for (const ModelCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        face_fixtures::LogCapture log;
        // A model that is never given Init.
        auto model = c.make();
        VxObject object;
        try {
            Feed(*model, Solid(32, 32), object);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // The refusal throws runtime_error with this text and logs at error level.
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_TRUE(log.Has("error|"));
        // An Init that threw leaves the model refusing too.
        EXPECT_THROW(model->Init(dir.file("Mirrim_missing.mnn"), 1), std::invalid_argument);
        EXPECT_THROW(Feed(*model, Solid(32, 32), object), std::runtime_error);
        // No identity is created, so the refusal comes before Process touches the object.
        EXPECT_FALSE(object.identity);
    }
}

TEST_F(FaceModels, ShortOrNonFiniteOutputIsAFailedInference) {
    for (const ModelCase &c : Cases()) {
        for (const char *fault : {"short", "nan", "inf"}) {
            SCOPED_TRACE(std::string(c.name) + " " + fault);
            std::vector<ConstOutput> outputs;
            for (size_t i = 0; i < c.outputs.size(); ++i) {
                // Only the last output is faulty, so every earlier output is valid yet must not be
                // written.
                const bool faulty = i + 1 == c.outputs.size();  // the last output only
                std::vector<float> values(c.outputs[i].second, 0.25f);
                if (faulty && std::string(fault) == "short")
                    values.pop_back();
                if (faulty && std::string(fault) == "nan")
                    values.back() = std::nanf("");
                if (faulty && std::string(fault) == "inf")
                    values.back() = INFINITY;
                outputs.push_back(Vec(c.outputs[i].first, values));
            }
            // The verifier's single one-float output becomes empty when shortened, so that case is
            // skipped.
            if (outputs.back().values.empty())
                continue;  // a zero-length output cannot be written
            auto model = c.make();
            model->Init(Const(Format::Ncnn, c.stem, c.input, c.side, outputs), 1);
            face_fixtures::LogCapture log;
            VxObject object;
            // A box is set for the landmark model, which maps its points onto it.
            object.box = cv::Rect2f(0, 0, 32, 32);
            EXPECT_THROW(Feed(*model, Solid(32, 32), object), std::runtime_error);
            EXPECT_TRUE(log.Has("error|Model output " + std::string(c.outputs.back().first)));
            ASSERT_TRUE(object.identity);  // created before the outputs are read
            // The record exists but holds no result, because all outputs are checked before any
            // field is written.
            ExpectUntouched(*object.identity);
        }
    }
}

// The steps the models share log as the model that ran them: its own source
// file and "Init" or "Process", on success and on a failed inference.
TEST_F(FaceModels, SharedStepsLogAsTheModel) {
    const std::map<std::string, std::string> sources = {
        {"verifier", "vx_face_verifier.cpp"}, {"landmark", "vx_face_landmark.cpp"},
        {"extractor", "vx_face_extractor.cpp"}, {"pose", "vx_face_pose.cpp"},
        {"age", "vx_face_age_gender.cpp"},     {"antispoof", "vx_face_antispoof_2d.cpp"},
    };
    // The lines of "CV", the logger the models write to (the engines write to "SYSTEM").
    const auto cvLines = [](const vexa_test::LogCapture &log) {
        std::vector<std::string> lines;
        // Splits the captured text into lines and keeps those that start with the CV logger's
        // name.
        std::istringstream in(log.Text());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("CV|", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    for (const ModelCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string source = sources.at(c.name);
        for (const bool faulty : {false, true}) {
            std::vector<ConstOutput> outputs;
            for (const auto &[name, count] : c.outputs) {
                // In the faulty pass every output is one float short, not only the last.
                outputs.push_back(Vec(name, std::vector<float>(count - (faulty ? 1 : 0), 0.25f)));
            }
            // Skips the verifier's faulty pass, whose one output would be empty.
            if (outputs.back().values.empty()) {
                continue;
            }
            auto model = c.make();
            const std::string path = Const(Format::Ncnn, c.stem, c.input, c.side, outputs);
            // The pattern puts logger name, source file, function and level before each message,
            // in the order the prefix checks below read them.
            vexa_test::LogCapture log("%n|%s|%!|%l|%v");
            model->Init(path, 1);
            // Lines logged up to here come from Init; every later CV line must come from Process.
            const std::size_t initLines = cvLines(log).size();
            VxObject object;
            object.box = cv::Rect2f(0, 0, 32, 32);
            if (faulty) {
                EXPECT_THROW(Feed(*model, Solid(32, 32), object), std::runtime_error);
            } else {
                Feed(*model, Solid(32, 32), object);
            }
            const auto lines = cvLines(log);
            // Process must add at least one CV line of its own.
            ASSERT_GT(lines.size(), initLines);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string function = i < initLines ? "Init" : "Process";
                EXPECT_EQ(lines[i].rfind("CV|" + source + "|" + function + "|", 0), 0u) << lines[i];
            }
            // A successful run logs the post-processing time and a failed one logs the output
            // error; both log the engine run time.
            const std::string expected = faulty ? "error|Model output" : "debug|PostProcess Time";
            EXPECT_NE(log.Text().find("CV|" + source + "|Process|" + expected), std::string::npos) << log.Text();
            EXPECT_NE(log.Text().find("CV|" + source + "|Process|debug|Run Engine Time"), std::string::npos);
        }
    }
}

TEST_F(FaceModels, BgrModelsRefuseMnnAtFirstProcess) {
    for (const ModelCase &c : Cases()) {
        // Only the BGR models refuse MNN.
        if (!c.bgr)
            continue;
        SCOPED_TRACE(c.name);
        std::vector<ConstOutput> outputs;
        for (const auto &o : c.outputs)
            outputs.push_back(Vec(o.first, std::vector<float>(o.second, 0.5f)));
        auto model = c.make();
        // Init succeeds on the MNN fixture; the refusal comes only at the first Process.
        model->Init(Const(Format::Mnn, c.stem, c.input, c.side, outputs), 1);
        VxObject object;
        try {
            Feed(*model, Solid(c.side, c.side), object);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented yet.");
        }
    }
}

TEST_F(FaceModels, ReferencePointsOnlyWhereTheModelHasThem) {
    for (const ModelCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        auto model = c.make();
        // Only the extractor and the age/gender model carry a reference template.
        const bool has = std::string(c.name) == "extractor" || std::string(c.name) == "age";
        face_fixtures::LogCapture log;
        if (has) {
            EXPECT_NE(model->GetRefAnchor(), nullptr);
            continue;
        }
        try {
            model->GetRefAnchor();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented yet.");
        }
        // The refusal is also logged at info level under the method name.
        EXPECT_TRUE(log.Has("info|GetRefAnchor: Not implemented yet."));
    }
}

TEST_F(FaceModels, UnsupportedColourFormatIsRefusedBeforeTheRun) {
    VxFaceAgeGenderModel model;
    model.Init(Const(Format::Ncnn, "Mirrim_age", "data", 96, {Vec("fc1", {0.1f, 0.2f, 0.3f})}), 1);
    const cv::Mat image = Solid(96, 96);
    VxObject object;
    // A colour-format value cast from 3 is refused with invalid_argument and no identity is
    // created, so the check comes before the run.
    EXPECT_THROW(model.Process(image.data, 96, 96, static_cast<FrameColorFormat>(3), object), std::invalid_argument);
    EXPECT_FALSE(object.identity);
}

}  // namespace
