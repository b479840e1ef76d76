// The SSDLite and YoloV5 face detectors on fixture models: decoding of known
// output rows against hand-computed boxes (threshold equality, ties,
// suppression on and off, non-finite rows), mapping back to the frame,
// configuration choice by path, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "model_fixtures/face_fixtures.h"
#include "log_capture.h"
#include "qelt/optiva/vx_face_ssdlite_detector.h"
#include "qelt/optiva/vx_face_yolov5_detector.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using face_fixtures::ConstOutput;
using face_fixtures::Format;

namespace {

// Drives the SSDLite and YoloV5 face detectors with constant-output fixture models written to a
// temporary directory, then checks what Process appends to the caller's vector. SsdOutputs lays
// out per-level classification and regression planes, Face plants one prior's score and offsets,
// and Write turns them into six named outputs; Row and WriteRows do the same for YoloV5's flat
// table of candidate rows. Every test calls Init on a written model before Process, and a detector
// whose Init never succeeded is expected to throw. Expected boxes are worked by hand from prior
// centres, the fitted input size and the frame-to-input scale.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kBackground = -20.0f;  // far below every threshold

// Builds a uniform image with h rows and w columns of 8-bit triples, stored in the order given, so
// a test that passes it as rgb puts the first value in the red channel.
cv::Mat Solid(int w, int h, cv::Vec3b rgb = {10, 20, 30}) {
    return cv::Mat(h, w, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2]));
}

// Each field is compared separately within 1e-3, so a failure names the coordinate that differs
// and float rounding in the scale-back is absorbed.
void ExpectBox(const cv::Rect2f &box, float x, float y, float w, float h) {
    EXPECT_NEAR(box.x, x, 1e-3);
    EXPECT_NEAR(box.y, y, 1e-3);
    EXPECT_NEAR(box.width, w, 1e-3);
    EXPECT_NEAR(box.height, h, 1e-3);
}

// Photographs of the engine tests (installed by scripts/install-deps.sh).
const char *const kPhotographs[] = {
    "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
    "/usr/share/doc/opencv-doc/examples/data/messi5.jpg",
};

// The part of a side x sideH input that a w x h image fills, aspect kept.
cv::Size Fitted(int side, int sideH, int w, int h) {
    // Whichever scale factor is larger marks the side with room to spare; the other side fills the
    // input and the spare one is truncated to int. For 1280 x 720 into 640 x 640: 640/720 >
    // 640/1280, so the result is 640 x int(0.5 * 720) = 640 x 360; for 1920 x 1080 into 640 x 384
    // it is also 640 x 360.
    if (float(sideH) / float(h) > float(side) / float(w)) {
        return {side, int(float(side) / float(w) * float(h))};
    }
    return {int(float(sideH) / float(h) * float(w)), sideH};
}

// ================================================================ SSDLite

// Outputs of the built-in configuration: per level, scores in channel 1 of
// the classification output, 4A regression planes.
struct SsdOutputs {
    // Feature map sides for strides 16, 32 and 64 on a 640 input, and anchors per cell, which give
    // 40*40*2 = 3200, 20*20*2 = 800 and 10*10*6 = 600 priors.
    static constexpr uint32_t kW[3] = {40, 20, 10}, kA[3] = {2, 2, 6};
    std::vector<float> cls[3], reg[3];
    // Optional (flat index, three channel weights) pairs per level, passed to ConstOutput; as the
    // colour test relies on, the weighted input channels are added to the constant at that index.
    std::vector<std::pair<size_t, std::array<float, 3>>> clsWeights[3];

    // Both classification channels start at kBackground, so only scores planted by Face can pass a
    // threshold; zero regression offsets decode to the prior box itself.
    SsdOutputs() {
        for (int i = 0; i < 3; ++i) {
            const size_t cells = size_t{kW[i]} * kW[i];
            cls[i].assign(2 * cells * kA[i], kBackground);
            reg[i].assign(4 * kA[i] * cells, 0.0f);
        }
    }
    // Channel 1 starts after cells*A values of channel 0; within it cells run row-major with
    // anchors innermost. Level 1, x = 5, y = 5, k = 1: 400*2 + (5*20 + 5)*2 + 1 = 1011.
    size_t ScoreAt(int level, uint32_t x, uint32_t y, uint32_t k) const {
        const size_t cells = size_t{kW[level]} * kW[level];
        return cells * kA[level] + (size_t{y} * kW[level] + x) * kA[level] + k;
    }
    // Regression is planar instead: plane 4k + c, then the row-major cell, so the four offsets of
    // one anchor sit in four separate planes.
    void Face(int level, uint32_t x, uint32_t y, uint32_t k, float score, std::array<float, 4> offsets = {}) {
        cls[level][ScoreAt(level, x, y, k)] = score;
        const size_t cells = size_t{kW[level]} * kW[level];
        for (uint32_t c = 0; c < 4; ++c)
            reg[level][(4 * k + c) * cells + y * kW[level] + x] = offsets[c];
    }
    // Regression outputs come before classification, each named by its stride; classification is
    // declared 2 channels of side x side*A so each channel holds cells*A values. A shortLevel
    // drops one row of that level's classification output so Process has to refuse it.
    std::string Write(Format f, const std::string &dir, const std::string &stem, int shortLevel = -1) const {
        static const uint32_t strides[3] = {16, 32, 64};
        std::vector<ConstOutput> outputs;
        for (int i = 0; i < 3; ++i) {
            ConstOutput r{"regression_stride_" + std::to_string(strides[i]),
                          int(4 * kA[i]),
                          int(kW[i]),
                          int(kW[i]),
                          reg[i],
                          {}};
            outputs.push_back(r);
        }
        for (int i = 0; i < 3; ++i) {
            ConstOutput c{"classification_stride_" + std::to_string(strides[i]),
                          2,
                          int(kW[i]),
                          int(kW[i] * kA[i]),
                          cls[i],
                          clsWeights[i]};
            if (i == shortLevel) {  // one row of the plane missing
                c.h -= 1;
                c.values.resize(size_t(2) * c.h * c.w);
            }
            outputs.push_back(c);
        }
        // The model takes an input named input of 640 x 640; the returned path is what Init is
        // given.
        return face_fixtures::WriteConstModel(f, dir, stem, "input", 640, 640, outputs);
    }
};

// Each test gets its own temporary directory for the written models.
class Ssd : public ::testing::Test {
protected:
    vexa_test::TempDir dir;
};

TEST_F(Ssd, InitBuildsThePriorGrid) {
    VxFaceSSDLiteDetector detector;
    EXPECT_EQ(detector.GetDetectorIndices(), (std::map<VxObjectType, int32_t>{{VxObjectType::face, 0}}));
    face_fixtures::LogCapture log;
    // The configuration chosen is logged at debug level as JSON, and its anchor counts begin with
    // 2.
    detector.Init(SsdOutputs().Write(Format::Ncnn, dir.path(), "Mirrim_enroll"), 1, 0, 0.1f);
    EXPECT_TRUE(log.Has("debug|Detect config:\n{\n    \"anchorNum\": [\n        2,"));
    const uint32_t sides[3] = {40, 20, 10};
    // 40*40*2, 20*20*2 and 10*10*6.
    const size_t priors[3] = {3200, 800, 600};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(detector.FeatureMapW(i), sides[i]);
        EXPECT_EQ(detector.FeatureMapH(i), sides[i]);
        EXPECT_EQ(detector.Anchors()[i].size(), priors[i]);
    }
    const BoxFloat &first = detector.Anchors()[0][0];
    // The first level-0 prior is centred at (0 + 0.5)/40 = 0.0125 of the input, and its width is
    // 32/640 = 0.05.
    EXPECT_FLOAT_EQ(first.cx, 0.0125f);
    EXPECT_FLOAT_EQ(first.w, 0.05f);
    // Anchor 5 of a level-2 cell spans 0.7 of the input, 448 px.
    EXPECT_FLOAT_EQ(detector.Anchors()[2][5].w, 0.7f);
    const ClassConfidences confs = detector.GetClassConfidences(0);
    ASSERT_EQ(confs.size(), 1u);
    const VxObjectConf &face = confs.at(VxObjectType::face);
    // The 0.1 given to Init is not what the face class reports.
    EXPECT_EQ(face.conf, 0.5f);
    EXPECT_EQ(face.minConf, 0.5f);
    EXPECT_EQ(face.onMonoTime, 300u);
    EXPECT_EQ(face.offMonoTime, 2000u);
}

// Level 0 prior (0, 0, 0): 32 px square centred at (8, 8). Level 1 prior
// (5, 5, anchor 1): 96 px square centred at (176, 176).
TEST_F(Ssd, DecodesThresholdsSuppressionAndBrokenRows) {
    SsdOutputs out;
    out.Face(0, 0, 0, 0, 0.95f);                               // A
    out.Face(0, 3, 0, 1, 0.9f);                                // exactly the threshold: not a face
    out.Face(1, 5, 5, 1, 0.99f, {1.0f, -1.0f, 0.0f, 0.0f});    // B: shifted by 9.6 px
    out.Face(1, 6, 5, 1, 0.93f, {-2.0f, -1.0f, 0.0f, 0.0f});   // C: overlaps B
    out.Face(2, 9, 9, 0, kInf);                                // infinite score
    out.Face(2, 0, 0, 0, kNaN);                                // NaN score
    out.Face(2, 1, 1, 0, 0.97f, {0.0f, 0.0f, 1000.0f, 0.0f});  // box overflows
    // B: the level-1 prior centre 176 = 5.5 * 32 moves by offset * 0.1 * 96 = 9.6 px, +9.6 in x
    // and -9.6 in y, and the top-left is then half the 96 px side further back.
    const float bx = 176.0f + 9.6f - 48.0f, by = 176.0f - 9.6f - 48.0f;
    // C: the column-6 prior is centred at 6.5 * 32 = 208, and offset -2 moves it by -19.2 px.
    const float cx = 208.0f - 19.2f - 48.0f;
    // Only ncnn is decoded here; an mnn model throws on Process, as Refusals shows.
    for (Format f : {Format::Ncnn}) {
        const std::string path = out.Write(f, dir.path(), "Mirrim_enroll");
        for (bool nms : {true, false}) {
            SCOPED_TRACE(nms ? "suppression on" : "suppression off");
            face_fixtures::LogCapture log;
            VxFaceSSDLiteDetector detector;
            detector.Init(path, 1, 0, 0.1f);
            detector.SetNmsEnabled(nms);
            const cv::Mat frame = Solid(640, 640);
            std::vector<VxObject> objects;
            detector.Process(frame.data, 640, 640, FrameColorFormat::rgb, 0, objects);
            // Suppression removes C, which overlaps B with a lower score; the row at the
            // threshold, the non-finite rows and the overflowing box never appear in either mode.
            ASSERT_EQ(objects.size(), nms ? 2u : 3u);
            if (nms) {  // by confidence
                EXPECT_FLOAT_EQ(objects[0].confidence, 0.99f);
                ExpectBox(objects[0].box, bx, by, 96, 96);
                EXPECT_FLOAT_EQ(objects[1].confidence, 0.95f);
                ExpectBox(objects[1].box, -8, -8, 32, 32);  // unclipped
            } else {                                        // level, row, column, anchor
                EXPECT_FLOAT_EQ(objects[0].confidence, 0.95f);
                EXPECT_FLOAT_EQ(objects[1].confidence, 0.99f);
                EXPECT_FLOAT_EQ(objects[2].confidence, 0.93f);
                ExpectBox(objects[2].box, cx, by, 96, 96);
            }
            for (const VxObject &o : objects) {
                EXPECT_EQ(o.type, VxObjectType::face);
                EXPECT_FALSE(o.identity);
            }
            // Rows whose score or box is not finite are logged and skipped instead of ending the
            // call.
            EXPECT_TRUE(log.Has("box is not finite"));
        }
    }
}

TEST_F(Ssd, ConfidenceComesOnlyFromSetConfidence) {
    SsdOutputs out;
    out.Face(0, 10, 10, 0, 0.6f);
    VxFaceSSDLiteDetector detector;
    detector.Init(out.Write(Format::Ncnn, dir.path(), "Mirrim_enroll"), 1, 0, 0.1f);
    const cv::Mat frame = Solid(640, 640);
    std::vector<VxObject> objects;
    detector.Process(frame.data, 640, 640, FrameColorFormat::rgb, 0, objects);
    // 0.6 is under the starting threshold; the decoding test shows a score of exactly 0.9 is
    // rejected.
    EXPECT_TRUE(objects.empty());
    const float before = detector.GetConfidence();
    detector.SetConfidence(0.5f);
    // Process appends, and objects was still empty, so the single entry comes from this call.
    detector.Process(frame.data, 640, 640, FrameColorFormat::rgb, 0, objects);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_FLOAT_EQ(objects[0].confidence, 0.6f);
    // SetConfidence changes the threshold used by Process but not the value GetConfidence reports.
    EXPECT_EQ(detector.GetConfidence(), before);
}

// A wide frame fills 640 x 360 of the input: boxes scale by frame / fitted.
// The face score follows the network's first channel (blue after the BGR
// swap) so that channel order, mean 127 and the padded rows show too.
TEST_F(Ssd, MapsBackOnlyTheNewFacesOfARealFrame) {
    struct Row {
        int w, h;
        float factor, filled;
    };
    // factor is frame width / 640; filled is the share of input rows that hold image, 360 of 640
    // for both wide frames, the rest being padding.
    const Row rows[] = {{1280, 720, 2.0f, 360.0f / 640}, {1920, 1080, 3.0f, 360.0f / 640}, {640, 640, 1.0f, 1.0f}};
    const cv::Vec3b rgb(40, 90, 200);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.w);
        SsdOutputs out;
        // A constant score of 2.0 at prior (0, 0, 0), to which clsWeights adds 0.01 times the
        // network's first input channel.
        out.Face(0, 0, 0, 0, 2.0f);
        out.clsWeights[0] = {{out.ScoreAt(0, 0, 0, 0), {0.01f, 0, 0}}};
        VxFaceSSDLiteDetector detector;
        detector.Init(out.Write(Format::Ncnn, dir.path(), "Mirrim_enroll"), 1, 0, 0.1f);
        const cv::Mat frame = Solid(row.w, row.h, rgb);
        VxObject earlier;
        earlier.box = cv::Rect2f(1, 2, 3, 4);
        std::vector<VxObject> objects{earlier};
        // objects already holds one entry; Process has to append after it and leave it as it was.
        detector.Process(frame.data, row.w, row.h, FrameColorFormat::rgb, 0, objects);
        ASSERT_EQ(objects.size(), 2u);
        ExpectBox(objects[0].box, 1, 2, 3, 4);
        // The level-0 prior (0, 0, 0) is (-8, -8, 32, 32) in the input; the image starts at the
        // input's top-left, so scaling by frame / fitted is all the mapping needed.
        ExpectBox(objects[1].box, -8 * row.factor, -8 * row.factor, 32 * row.factor, 32 * row.factor);
        // Channel mean over the whole input: image rows give blue 200 minus mean 127, padded rows
        // 0 - 127. For 1280 x 720: 0.5625 * 73 - 0.4375 * 127 = 41.06 - 55.56 = -14.5, so the
        // confidence is about 2.0 - 0.145.
        const float blue = row.filled * (200 - 127.0f) + (1 - row.filled) * (0 - 127.0f);
        EXPECT_NEAR(objects[1].confidence, 2.0f + 0.01f * blue, 5e-3);
    }
}

// A photograph given as BGR: the fitted size is not a whole fraction of the
// frame, and the boxes follow it unclipped.
TEST_F(Ssd, PhotographsEndToEnd) {
    SsdOutputs out;
    out.Face(1, 5, 5, 1, 0.95f);  // 96 px square at (128, 128) of the input
    VxFaceSSDLiteDetector detector;
    detector.Init(out.Write(Format::Ncnn, dir.path(), "Mirrim_enroll"), 1, 0, 0.1f);
    for (const char *path : kPhotographs) {
        SCOPED_TRACE(path);
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << "missing photograph";
        // Photographs are not 16:9, and the int truncation in Fitted makes fx and fy differ
        // slightly, which the expected box follows.
        const cv::Size fit = Fitted(640, 640, photo.cols, photo.rows);
        std::vector<VxObject> objects;
        // Given as bgr, unlike the solid frames of the other tests.
        detector.Process(photo.data, photo.cols, photo.rows, FrameColorFormat::bgr, 0, objects);
        ASSERT_EQ(objects.size(), 1u);
        const float fx = float(photo.cols) / fit.width, fy = float(photo.rows) / fit.height;
        ExpectBox(objects[0].box, 128 * fx, 128 * fy, 96 * fx, 96 * fy);
    }
}

TEST_F(Ssd, Refusals) {
    const cv::Mat frame = Solid(64, 64);
    std::vector<VxObject> objects;
    {
        face_fixtures::LogCapture log;
        VxFaceSSDLiteDetector detector;
        try {
            // Process before any Init throws a generic assertion error and logs at error level.
            detector.Process(frame.data, 64, 64, FrameColorFormat::rgb, 0, objects);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_TRUE(log.Has("error|"));
        // The overload without the fourth argument refuses in the same way.
        EXPECT_THROW(detector.Process(frame.data, 64, 64, FrameColorFormat::rgb, objects), std::runtime_error);
        // An Init that threw leaves it refusing as well.
        EXPECT_THROW(detector.Init(dir.file("Mirrim_enroll.mnn"), 1, 0, 0.1f), std::invalid_argument);
        EXPECT_THROW(detector.Process(frame.data, 64, 64, FrameColorFormat::rgb, 0, objects), std::runtime_error);
        // None of the refused calls adds an object.
        EXPECT_TRUE(objects.empty());
    }
    {  // a short classification output is refused like a missing one
        SsdOutputs out;
        out.Face(0, 0, 0, 0, 0.95f);
        VxFaceSSDLiteDetector detector;
        // shortLevel 1 shortens the stride-32 classification output.
        detector.Init(out.Write(Format::Ncnn, dir.path(), "Mirrim_enroll", 1), 1, 0, 0.1f);
        face_fixtures::LogCapture log;
        try {
            detector.Process(frame.data, 64, 64, FrameColorFormat::rgb, 0, objects);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            // The refusal names the output and compares its size with the configured layout.
            EXPECT_STREQ(e.what(), "Model output classification_stride_32 holds 760 floats, 800 expected");
        }
        EXPECT_TRUE(objects.empty());
    }
    {  // BGR input exists only on ncnn
        VxFaceSSDLiteDetector detector;
        detector.Init(SsdOutputs().Write(Format::Mnn, dir.path(), "Mirrim_enroll"), 1, 0, 0.1f);
        try {
            detector.Process(frame.data, 64, 64, FrameColorFormat::rgb, 0, objects);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Not implemented yet.");
        }
    }
}

// ================================================================ YoloV5

// One candidate row: box, objectness, five points, class scores.
std::vector<float> Row(float cx, float cy, float w, float h, float obj, std::vector<float> classes,
                       float point = 1.0f) {
    // Floats per candidate: cx, cy, w, h, objectness, ten point coordinates x1, y1 to x5, y5
    // valued point*1 to point*10, then the class scores, so 15 plus the class count.
    std::vector<float> r{cx, cy, w, h, obj};
    for (int i = 0; i < 10; ++i)
        r.push_back(point * (i + 1));
    r.insert(r.end(), classes.begin(), classes.end());
    return r;
}

std::string WriteRows(Format f, const std::string &dir, const std::string &stem, int side, int sideH,
                      const std::vector<std::vector<float>> &rows,
                      std::vector<std::pair<size_t, std::array<float, 3>>> weights = {}) {
    // The output is rows.size() x row-length floats named output, so rows has to be non-empty and
    // its rows of equal length; weights add an input-dependent term as in SsdOutputs.
    ConstOutput out{"output", 0, int(rows.size()), int(rows[0].size()), {}, std::move(weights)};
    for (const auto &r : rows)
        out.values.insert(out.values.end(), r.begin(), r.end());
    return face_fixtures::WriteConstModel(f, dir, stem, "input", side, sideH, {out});
}

class Yolo : public ::testing::Test {
protected:
    vexa_test::TempDir dir;
};

TEST_F(Yolo, ConfigurationAndThresholdByPath) {
    struct Case {
        std::string path;
        const char *config;  // nullptr: refused
    };
    // The configuration follows the file name: the mask stem wins even when the detect stem also
    // appears, a directory component counts, and matching is case-sensitive, so the lower-case
    // name is refused.
    const Case cases[] = {
        {"/models/Mirrim_mask_Mirrim_detect.param", "faceMask"},
        {"/models/Mirrim_detect_fast.mnn", "faceDetector"},
        {"/models/Mirrim_mask/any.mnn", "faceMask"},
        {"/models/mirrim_mask.mnn", nullptr},
        {"/models/face.param", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string name;
        if (c.config == nullptr) {
            face_fixtures::LogCapture log;
            EXPECT_THROW(VxFaceYoloV5Detector::DetermineConfigByModelName(c.path, name), std::runtime_error);
            EXPECT_TRUE(log.Has("info|DetermineConfigByModelName: Not implemented yet."));
            continue;
        }
        const YoloV5Config config = VxFaceYoloV5Detector::DetermineConfigByModelName(c.path, name);
        EXPECT_EQ(name, c.config);
        EXPECT_EQ(config.names.size(), name == "faceMask" ? 2u : 1u);
    }
    struct Threshold {
        const char *stem;
        int side, sideH, row;
        float conf, expected;
    };
    // conf -1 asks for the configuration's default (0.3 for mask, 0.45 for the detector), while 0
    // and 0.7 are kept as given; row is 15 plus the class count, 17 for two classes and 16 for
    // one.
    const Threshold thresholds[] = {{"Mirrim_mask", 96, 96, 17, -1.0f, 0.3f},
                                    {"Mirrim_mask", 96, 96, 17, 0.0f, 0.0f},
                                    {"Mirrim_mask", 96, 96, 17, 0.7f, 0.7f},
                                    {"Mirrim_detect_fast", 640, 384, 16, -1.0f, 0.45f}};
    for (const Threshold &t : thresholds) {
        VxFaceYoloV5Detector detector;
        // t.row - 15 class scores make the row width match the configuration.
        const std::vector<float> row = Row(1, 1, 1, 1, kBackground, std::vector<float>(t.row - 15, 0.5f));
        detector.Init(WriteRows(Format::Mnn, dir.path(), t.stem, t.side, t.sideH, {row, row, row}), 0, 0, t.conf);
        EXPECT_FLOAT_EQ(detector.GetConfidence(), t.expected);
        // Each class's conf equals its minConf.
        for (const auto &entry : detector.GetClassConfidences(100)) {
            EXPECT_EQ(entry.second.conf, entry.second.minConf);
        }
        EXPECT_EQ(detector.GetDetectorIndices(), detector.Config().indices);
        // Three rows were written, so there are three candidates.
        EXPECT_EQ(detector.CandidateNumber(), 3u);
        // The input size comes from the model, here including the non-square 640 x 384.
        EXPECT_EQ(detector.GetInferSize(), cv::Size(t.side, t.sideH));
    }
}

// faceMask on a 192 x 96 frame: fitted 96 x 48, so every coordinate doubles.
TEST_F(Yolo, DecodesRowsInBothFormats) {
    const std::vector<std::vector<float>> rows = {
        Row(20, 10, 8, 6, 0.9f, {0.5f, 0.5f}),         // tie: the later class, 0.45
        Row(60, 30, 10, 10, 1.0f, {0.3f, 0.1f}),       // exactly the threshold 0.3
        Row(70, 30, 10, 10, 1.0f, {0.29f, 0.1f}),      // below
        Row(21, 10, 8, 6, 0.8f, {0.5f, 0.1f}),         // overlaps the first, 0.4
        Row(40, 40, 4, 4, kNaN, {0.9f, 0.9f}),         // NaN objectness
        Row(40, 40, kInf, 4, 1.0f, {0.9f, 0.9f}),      // infinite box
        Row(50, 20, 4, 4, 1.0f, {kInf, 0.1f}),         // infinite score
        Row(10, 10, 4, 4, kBackground, {0.5f, 0.5f}),  // background
    };
    // Both formats have to decode to the same objects.
    for (Format f : {Format::Ncnn, Format::Mnn}) {
        const std::string path = WriteRows(f, dir.path(), "Mirrim_mask", 96, 96, rows);
        for (bool nms : {true, false}) {
            SCOPED_TRACE(std::string(face_fixtures::FormatName(f)) + (nms ? " nms" : " no nms"));
            VxFaceYoloV5Detector detector;
            // -1 selects faceMask's default threshold of 0.3.
            detector.Init(path, 0, 0, -1.0f);
            detector.SetNmsEnabled(nms);
            const cv::Mat frame = Solid(192, 96);
            std::vector<VxObject> objects;
            detector.Process(frame.data, 192, 96, FrameColorFormat::rgb, 0, objects);
            // Kept: the tie row, the row at the threshold (equal passes) and, without suppression
            // only, the overlapping 0.4 row; the others drop as below the threshold, not finite or
            // background.
            ASSERT_EQ(objects.size(), nms ? 2u : 3u);
            const VxObject &tie = objects[0];
            EXPECT_EQ(tie.type, VxObjectType::face_mask);
            // Confidence is objectness times the chosen class score: 0.9 * 0.5 = 0.45; the
            // overlapping row gives 0.8 * 0.5 = 0.4.
            EXPECT_FLOAT_EQ(tie.confidence, 0.45f);
            // Centre (20, 10) with size 8 x 6 gives top-left (16, 7); the 192 x 96 frame over a
            // fitted 96 x 48 doubles it to (32, 14, 16, 12).
            ExpectBox(tie.box, 32, 14, 16, 12);
            // Four of the five points are reported, in the order the expected table gives.
            ASSERT_EQ(tie.keypoints.size(), 4u);
            const float expected[4][2] = {{9, 10}, {1, 2}, {3, 4}, {7, 8}};  // points 5, 1, 2, 4
            for (int i = 0; i < 4; ++i) {
                EXPECT_FLOAT_EQ(tie.keypoints[i].x, expected[i][0] * 2);
                EXPECT_FLOAT_EQ(tie.keypoints[i].y, expected[i][1] * 2);
            }
            const VxObject &edge = objects[1];
            // This row's first class score is the larger, giving face, while the tie above gave
            // face_mask.
            EXPECT_EQ(edge.type, VxObjectType::face);
            EXPECT_FLOAT_EQ(edge.confidence, 0.3f);
            // (60 - 5, 30 - 5, 10, 10), doubled.
            ExpectBox(edge.box, 110, 50, 20, 20);
            if (!nms) {
                EXPECT_FLOAT_EQ(objects[2].confidence, 0.4f);
            }
        }
    }
}

TEST_F(Yolo, ThresholdAtMinusTwoPicksAScoredClass) {
    const std::vector<std::vector<float>> rows = {Row(20, 20, 8, 8, 1.0f, {-1.5f, -1.8f})};
    VxFaceYoloV5Detector detector;
    detector.Init(WriteRows(Format::Ncnn, dir.path(), "Mirrim_mask", 96, 96, rows), 0, 0, -1.0f);
    // Both class scores are negative; with a threshold of -2 the higher one, -1.5 for face, is
    // picked and multiplied by objectness 1.
    detector.SetConfidence(-2.0f);
    const cv::Mat frame = Solid(96, 96);
    std::vector<VxObject> objects;
    detector.Process(frame.data, 96, 96, FrameColorFormat::rgb, 0, objects);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].type, VxObjectType::face);
    EXPECT_FLOAT_EQ(objects[0].confidence, -1.5f);
}

// The detector on a full-HD frame: fitted 640 x 360 of 640 x 384, so x3.
// The objectness of the face follows the red channel (RGB order, scale 1/255).
TEST_F(Yolo, MapsBackOnlyTheNewFacesOfARealFrame) {
    // The first row's objectness is 0 plus an input-dependent term, and its points are scaled by
    // 2; the second row is background.
    const std::vector<std::vector<float>> rows = {Row(100, 50, 40, 20, 0.0f, {1.0f}, 2.0f),
                                                  Row(300, 300, 10, 10, kBackground, {1.0f})};
    const cv::Vec3b rgb(204, 0, 51);
    VxFaceYoloV5Detector detector;
    for (Format f : {Format::Ncnn, Format::Mnn}) {
        SCOPED_TRACE(face_fixtures::FormatName(f));
        // Weight {1, 0, 0} on flat index 4, the first row's objectness, ties it to the first input
        // channel. The same detector is initialised again for the second format.
        detector.Init(WriteRows(f, dir.path(), "Mirrim_detect_fast", 640, 384, rows, {{4, {1.0f, 0, 0}}}), 0, 0, 0.1f);
        const cv::Mat frame = Solid(1920, 1080, rgb);
        VxObject earlier;
        earlier.box = cv::Rect2f(1, 2, 3, 4);
        std::vector<VxObject> objects{earlier};
        detector.Process(frame.data, 1920, 1080, FrameColorFormat::rgb, 0, objects);
        ASSERT_EQ(objects.size(), 2u);
        ExpectBox(objects[0].box, 1, 2, 3, 4);
        // Centre (100, 50) with size 40 x 20 gives (80, 40, 40, 20) in the input, times 1920/640 =
        // 3.
        ExpectBox(objects[1].box, 240, 120, 120, 60);
        // The raw value 2 of this point, scaled by 3.
        EXPECT_FLOAT_EQ(objects[1].keypoints[1].x, 2.0f * 3);
        // Mean red over the input: 360 of 384 rows carry 204/255 = 0.8 and padding counts 0, so
        // 0.9375 * 0.8 = 0.75.
        const float red = 360.0f / 384 * 204 * 0.003921568f;  // padded rows count 0
        EXPECT_NEAR(objects[1].confidence, red, 2e-3);
    }
}

TEST_F(Yolo, PhotographsEndToEnd) {
    const std::vector<std::vector<float>> rows = {Row(100, 50, 40, 20, 0.9f, {1.0f}),
                                                  Row(300, 300, 10, 10, kBackground, {1.0f})};
    for (Format f : {Format::Ncnn, Format::Mnn}) {
        VxFaceYoloV5Detector detector;
        // Objectness 0.9 times class 1.0 passes the default 0.45.
        detector.Init(WriteRows(f, dir.path(), "Mirrim_detect_fast", 640, 384, rows), 0, 0, -1.0f);
        for (const char *path : kPhotographs) {
            SCOPED_TRACE(std::string(face_fixtures::FormatName(f)) + " " + path);
            const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
            ASSERT_FALSE(photo.empty()) << "missing photograph";
            const cv::Size fit = Fitted(640, 384, photo.cols, photo.rows);
            std::vector<VxObject> objects;
            detector.Process(photo.data, photo.cols, photo.rows, FrameColorFormat::bgr, 0, objects);
            ASSERT_EQ(objects.size(), 1u);
            const float fx = float(photo.cols) / fit.width, fy = float(photo.rows) / fit.height;
            // (100 - 20, 50 - 10) = (80, 40) in the input, scaled separately in x and y.
            ExpectBox(objects[0].box, 80 * fx, 40 * fy, 40 * fx, 20 * fy);
            // The first reported point is the fifth, x = 9, as in the decoding test.
            EXPECT_NEAR(objects[0].keypoints[0].x, 9 * fx, 1e-3);
        }
    }
}

TEST_F(Yolo, Refusals) {
    const cv::Mat frame = Solid(96, 96);
    std::vector<VxObject> objects;
    VxFaceYoloV5Detector detector;
    {
        face_fixtures::LogCapture log;
        try {
            detector.Process(frame.data, 96, 96, FrameColorFormat::rgb, 0, objects);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_TRUE(log.Has("error|"));
    }
    // A model that was never written makes Init throw, and the detector keeps refusing afterwards.
    EXPECT_THROW(detector.Init(dir.file("Mirrim_mask.mnn"), 0, 0, -1.0f), std::invalid_argument);
    EXPECT_THROW(detector.Process(frame.data, 96, 96, FrameColorFormat::rgb, 0, objects), std::runtime_error);
    // The cv::Mat overload reports the refusal by returning -1 instead of throwing.
    EXPECT_EQ(detector.Process(frame, 0, objects), -1);
    EXPECT_THROW(detector.Process(frame.data, 96, 96, FrameColorFormat::rgb, objects), std::runtime_error);
    // Rows of one class under the two-class configuration: 16 floats short per row.
    const std::vector<std::vector<float>> rows = {Row(20, 20, 8, 8, 1.0f, {0.9f}), Row(20, 20, 8, 8, 1.0f, {0.9f})};
    // Two rows of 16 floats give 32, where two classes need 17 per row, 34.
    detector.Init(WriteRows(Format::Ncnn, dir.path(), "Mirrim_mask", 96, 96, rows), 0, 0, -1.0f);
    objects.push_back(VxObject());
    try {
        detector.Process(frame.data, 96, 96, FrameColorFormat::rgb, 0, objects);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Model output output holds 32 floats, 34 expected");
    }
    // The refused call leaves the entry pushed beforehand and adds nothing.
    EXPECT_EQ(objects.size(), 1u);
}

}  // namespace
