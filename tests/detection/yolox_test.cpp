// The YoloX detector on fixture models in both formats: classic, distance,
// raw-box and tag rows written by hand, thresholds, suppression, mapping back
// to the frame, clipping, the input path (letterbox or stretch), and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "decoder_models.h"
#include "log_capture.h"
#include "vx_yolox_v2.h"
#include "yolox_v2_configs.h"

using namespace qelt::optiva;
using detection_test::LogCapture;
using detection_test::ModelDir;
using detection_test::ModelFormat;

namespace {

// Sig(-20) is about 2.1e-9, so a row filled with kOff scores nothing.
constexpr float kOff = -20.0f;  // a logit whose sigmoid passes no threshold

// Output rows of one grid model: one row per anchor point, in grid order.
class Rows {
public:
    // Grid sizes use integer division. For record 1 (384 x 224, strides 8, 16, 32) that is 48 x 28
    // + 24 x 14 + 12 x 7 = 1344 + 336 + 84 = 1764 rows. Each row starts with four zero box values,
    // and the rest hold the background.
    Rows(const YoloXV2Config &config, int length, float background = kOff)
        : width(config.modelInputW), height(config.modelInputH), strides(config.strides), length(length) {
        for (int s : strides) count += (height / s) * (width / s);
        values.assign(size_t(count) * length, background);
        for (int i = 0; i < count; ++i) std::fill_n(values.begin() + size_t(i) * length, 4, 0.0f);
    }
    // Grids are laid end to end in stride order, each row-major. So record 1's stride 32 cell (2,
    // 1) is row 1344 + 336 + 1 * 12 + 2 = 1694.
    int Index(int stride, int gx, int gy) const {
        int offset = 0;
        for (int s : strides) {
            if (s == stride) return offset + gy * (width / s) + gx;
            offset += (height / s) * (width / s);
        }
        // A stride the record lacks is an error in the test itself.
        throw std::invalid_argument("no such stride");
    }
    // Overwrites the first row.size() values of the row at that index.
    void Set(int index, const std::vector<float> &row) {
        std::copy(row.begin(), row.end(), values.begin() + size_t(index) * length);
    }
    void Set(int stride, int gx, int gy, const std::vector<float> &row) { Set(Index(stride, gx, gy), row); }

    int width, height;
    std::vector<int32_t> strides;
    int length;
    int count = 0;
    std::vector<float> values;
};

// A row of `length` values: box values, then `logits` at their class
// positions (from `first`), kOff elsewhere.
std::vector<float> Row(int length, std::vector<float> box, int first, std::map<int, float> logits,
                       float background = kOff) {
    std::vector<float> row(length, background);
    std::copy(box.begin(), box.end(), row.begin());
    // Logit keys are class positions, shifted by `first` past the box (and objectness) values.
    for (const auto &l : logits) row[first + l.first] = l.second;
    return row;
}

// Records are numbered from 1, as in the built-in table.
const YoloXV2Config &Record(int k) { return BuiltinYoloXV2Configs()[k - 1]; }

struct Expected {
    VxObjectType type;
    float confidence;
    cv::Rect2f box;
    std::string tag;
};

// Both lists are sorted by top-left corner, so the detector's output order does not matter. Boxes
// must match to 1e-3, and no object may carry an identity.
void ExpectObjects(std::vector<VxObject> objects, std::vector<Expected> expected) {
    auto byPlace = [](const cv::Rect2f &a, const cv::Rect2f &b) {
        return std::make_pair(a.x, a.y) < std::make_pair(b.x, b.y);
    };
    std::sort(objects.begin(), objects.end(), [&](const VxObject &a, const VxObject &b) { return byPlace(a.box, b.box); });
    std::sort(expected.begin(), expected.end(), [&](const Expected &a, const Expected &b) { return byPlace(a.box, b.box); });
    ASSERT_EQ(objects.size(), expected.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(objects[i].type, expected[i].type);
        EXPECT_FLOAT_EQ(objects[i].confidence, expected[i].confidence);
        EXPECT_NEAR(objects[i].box.x, expected[i].box.x, 1e-3);
        EXPECT_NEAR(objects[i].box.y, expected[i].box.y, 1e-3);
        EXPECT_NEAR(objects[i].box.width, expected[i].box.width, 1e-3);
        EXPECT_NEAR(objects[i].box.height, expected[i].box.height, 1e-3);
        EXPECT_EQ(objects[i].tag, expected[i].tag);
        EXPECT_EQ(objects[i].identity, nullptr);
    }
}

float Sig(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// A single-colour 8-bit three-channel frame; its content matters only where a pooled model reads
// it.
cv::Mat Frame(int width, int height, cv::Scalar colour = cv::Scalar(90, 120, 150)) {
    return cv::Mat(height, width, CV_8UC3, colour);
}

class YoloXTest : public ::testing::TestWithParam<ModelFormat> {
protected:
    // Writes `rows` as the record's single output under the file name `stem`.
    std::string Write(const std::string &stem, int record, const Rows &rows) {
        // The stem becomes the file name, so the path selects the record just as GetDetectConfig
        // does with real model names.
        const YoloXV2Config &r = Record(record);
        return detection_test::WriteConstantModel(GetParam(), dir.file(stem), r.inPortNames[0], rows.width,
                                                  rows.height,
                                                  {{r.outPortNames[0], rows.values}});
    }
    // Process must report 0, and this helper always hands the frame over as RGB.
    std::vector<VxObject> Run(VxYoloXV2 &detector, const cv::Mat &frame) {
        std::vector<VxObject> objects(3);  // replaced, not appended to
        EXPECT_EQ(detector.Process(frame.data, frame.cols, frame.rows, FrameColorFormat::rgb, objects), 0);
        return objects;
    }
    ModelDir dir;
};

// Classic rows decode as centre ((g + dx) * s, (g + dy) * s) and size exp(log w) * s. The score is
// sigmoid(objectness) * sigmoid(class). Stride 32 cell (2, 1) with dx = dy = 0.5 and log sizes 0
// gives centre (80, 48) and size 32. That is box (64, 32, 32, 32), doubled to (128, 64, 64, 64).
TEST_P(YoloXTest, ClassicRowsSingleThreshold) {
    // Record 1 (384 x 224): dx, dy, log w, log h, objectness, person, vehicle, animal, pet.
    Rows rows(Record(1), 9);
    auto row = [](std::vector<float> box, float objectness, std::map<int, float> logits) {
        box.push_back(objectness);
        return Row(9, box, 5, logits);
    };
    rows.Set(32, 2, 1, row({0.5f, 0.5f, 0, 0}, 20, {{0, 20}}));        // person 1.0
    rows.Set(32, 5, 1, row({0.5f, 0.5f, 0, 0}, 0, {{0, 20}}));         // score 0.5 = threshold
    rows.Set(32, 8, 1, row({0.5f, 0.5f, 0, 0}, 0, {{0, 0}}));          // 0.25: dropped
    rows.Set(32, 8, 3, row({0.5f, 0.5f, 0, 0}, -0.1f, {{0, 20}}));     // objectness below: dropped
    // Both classes have logit 3, so the score is sig(20) * sig(3) and the lower class index,
    // person, wins.
    rows.Set(32, 2, 4, row({0.5f, 0.5f, 0, 0}, 20, {{0, 3}, {1, 3}})); // tie: the first class
    rows.Set(32, 5, 4, row({0.5f, 0.5f, 0, 0}, 20, {{3, 20}}));        // pet reported as animal
    rows.Set(32, 8, 4, row({0.5f, 0.5f, 0, 0}, 20, {{1, 20}}));        // vehicle 1.0 ...
    // Shifted by 1 with log width log 2, stride 16 cell (16, 8) decodes to centre (272, 144) and
    // size 32. That is the same box as the stride 32 vehicle at (8, 4), so the weaker sig(2) row
    // is removed by suppression.
    rows.Set(16, 16, 8, row({1, 1, std::log(2.0f), std::log(2.0f)}, 20, {{0, 2}}));  // ... suppresses this one
    // Centre (0, 0) with size 32 is (-16, -16, 32, 32). Clipping to the frame leaves (0, 0, 16,
    // 16), which doubles to 32 x 32.
    rows.Set(32, 0, 0, row({0, 0, 0, 0}, 20, {{0, 20}}));              // clipped at the top left
    // exp(100) overflows float to infinity.
    rows.Set(32, 11, 6, row({0, 0, 100, 0}, 20, {{0, 20}}));           // infinite width: skipped
    rows.Set(32, 10, 6, row({0, 0, 0, 0}, NAN, {{0, 20}}));            // NaN score: skipped
    const std::string path = Write("plain_detector", 1, rows);

    VxYoloXV2 detector;
    // A positive last argument sets one threshold for every class instead of the per-class mode.
    ASSERT_EQ(detector.Init(path, 0, 0, 0.5f), 0);
    EXPECT_FALSE(detector.multiLabelMode);
    EXPECT_EQ(detector.confidence, 0.5f);
    EXPECT_EQ(detector.anchorPoints.size(), 1764u);
    detector.SetNmsEnabled(false);  // the YoloX detector suppresses regardless
    LogCapture log;
    // 768 x 448 fills the 384 x 224 input: everything doubles.
    ExpectObjects(Run(detector, Frame(768, 448)),
                  {{VxObjectType::person, 1.0f, {128, 64, 64, 64}, ""},
                   {VxObjectType::person, 0.5f, {320, 64, 64, 64}, ""},
                   {VxObjectType::person, Sig(3), {128, 256, 64, 64}, ""},
                   {VxObjectType::animal, 1.0f, {320, 256, 64, 64}, ""},
                   {VxObjectType::vehicle, 1.0f, {512, 256, 64, 64}, ""},
                   {VxObjectType::person, 1.0f, {0, 0, 32, 32}, ""}});
    EXPECT_TRUE(log.Has("debug|num anchors: 1764"));
    // The seven proposals are the six reported objects plus the suppressed stride-16 row. The
    // below-threshold, infinite and NaN rows never become proposals.
    EXPECT_TRUE(log.Has("debug|proposals num: 7"));
    EXPECT_TRUE(log.Has("debug|Extract time: "));
    EXPECT_TRUE(log.Has("debug|NMS time: "));
}

// Distance rows hold left, top, right and bottom distances from the cell centre in stride units,
// scored by sigmoid(class) alone. Face at stride 8 cell (10, 10) with distances 2 spans (10.5 - 2)
// * 8 = 68 to (10.5 + 2) * 8 = 100. That is box (68, 68, 32, 32), doubled to (136, 136, 64, 64).
TEST_P(YoloXTest, DistanceRowsPerClassThresholdsAndGun) {
    // Record 9 (640 x 384): l, t, r, b, then person, vehicle, animal, pet, bike, motorcycle, face, gun.
    Rows rows(Record(9), 12);
    rows.Set(8, 10, 10, Row(12, {2, 2, 2, 2}, 4, {{6, 20}}));                 // face 1.0
    // A gun row yields nothing here even at score 1. A row where gun outscores person also yields
    // nothing, rather than falling back to person.
    rows.Set(16, 20, 10, Row(12, {1, 1, 1, 1}, 4, {{7, 20}}));                // gun: dropped
    rows.Set(8, 70, 40, Row(12, {1, 1, 1, 1}, 4, {{7, 20}, {0, 5}}));         // gun beats person: dropped
    rows.Set(16, 20, 5, Row(12, {1, 1, 1, 1}, 4, {{1, 0}}));                  // vehicle 0.5 = its minConf
    rows.Set(32, 3, 3, Row(12, {1, 1, 1, 1}, 4, {{0, 0}}));                   // person 0.5 < 0.7: dropped
    rows.Set(32, 15, 8, Row(12, {0.5f, 0.5f, 0.5f, 0.5f}, 4, {{0, 1}}));      // person 0.73
    const std::string path = Write("KeenSight_enhance", 9, rows);

    LogCapture log;
    VxYoloXV2 detector;
    // A negative confidence selects the multi-label mode. Each class is held to its own minConf
    // (person 0.7, vehicle 0.5), and detector.confidence becomes 0.45, gun's minConf.
    ASSERT_EQ(detector.Init(path, 0, 0, -1.0f), 0);
    EXPECT_TRUE(detector.isLtrbOutput);
    EXPECT_FALSE(detector.isFaceMode);
    EXPECT_TRUE(detector.multiLabelMode);
    EXPECT_EQ(detector.confidence, 0.45f);
    EXPECT_EQ(detector.name, "YoloXV2_v9_kolvbmfg");
    EXPECT_TRUE(log.Has("info|Multi label confidence mode"));
    EXPECT_TRUE(log.Has("info|name: 17"));
    EXPECT_TRUE(log.Has("debug|Detect config:\n{"));
    EXPECT_TRUE(log.Has("info|Successfully Initialized detector: YoloXV2_v9_kolvbmfg"));
    EXPECT_EQ(detector.GetInferSize(), cv::Size(640, 384));
    EXPECT_EQ(detector.GetDetectorIndices(), Record(9).indices);
    // Sensitivity maps per class as ClassConfidencesBySensitivity does: 100 yields each minConf
    // (person 0.7, gun 0.45), and 0 keeps conf (person 0.75).
    const ClassConfidences full = detector.GetClassConfidences(100);
    EXPECT_EQ(full.at(VxObjectType::person).conf, 0.7f);
    EXPECT_EQ(full.at(VxObjectType::gun).conf, 0.45f);
    EXPECT_EQ(detector.GetClassConfidences(0).at(VxObjectType::person).conf, 0.75f);

    // 1280 x 720 is fitted as 640 x 360 (x2), 1920 x 1080 too (x3).
    ExpectObjects(Run(detector, Frame(1280, 720)), {{VxObjectType::face, 1.0f, {136, 136, 64, 64}, ""},
                                                    {VxObjectType::vehicle, 0.5f, {624, 144, 64, 64}, ""},
                                                    {VxObjectType::person, Sig(1), {960, 512, 64, 64}, ""}});
    // Fitting keeps the aspect ratio: min(640 / 1280, 384 / 720) = 0.5 gives 640 x 360.
    EXPECT_EQ(detector.fitInferW, 640);
    EXPECT_EQ(detector.fitInferH, 360);
    // 1920 x 1080 reaches the same fitted size at 1/3, so model boxes triple: 68 * 3 = 204 and 32
    // * 3 = 96.
    ExpectObjects(Run(detector, Frame(1920, 1080)), {{VxObjectType::face, 1.0f, {204, 204, 96, 96}, ""},
                                                     {VxObjectType::vehicle, 0.5f, {936, 216, 96, 96}, ""},
                                                     {VxObjectType::person, Sig(1), {1440, 768, 96, 96}, ""}});
    // A run logs three proposals, so the gun rows and rows under their class threshold are not
    // counted.
    EXPECT_TRUE(log.Has("debug|proposals num: 3"));

    // A single threshold from SetConfidence applies to every class.
    detector.multiLabelMode = false;
    // With one threshold of 0.6, the vehicle at 0.5 drops out, while the gun rows still produce
    // nothing.
    detector.SetConfidence(0.6f);
    ExpectObjects(Run(detector, Frame(1280, 720)), {{VxObjectType::face, 1.0f, {136, 136, 64, 64}, ""},
                                                    {VxObjectType::person, Sig(1), {960, 512, 64, 64}, ""}});
}

// Face models stretch the frame over the whole input instead of fitting it, so 1280 x 640 onto 640
// x 640 scales x by 2 and y by 1. Stride 8 cell (10, 10) with distances 2 is (68, 68, 32, 32),
// giving (136, 68, 64, 32).
TEST_P(YoloXTest, FaceModelStretchesAndUsesOneThreshold) {
    // Record 15 (640 x 640): l, t, r, b, face.
    Rows rows(Record(15), 5);
    rows.Set(8, 10, 10, Row(5, {2, 2, 2, 2}, 4, {{0, 0}}));     // 0.5 = threshold
    // Stride 32 cell (19, 19) spans 592 to 656 on both axes. Mapped to x 1184..1312 and y 592..656
    // and clipped to 1280 x 640, it keeps width 96 and height 48.
    rows.Set(32, 19, 19, Row(5, {1, 1, 1, 1}, 4, {{0, 20}}));   // past the frame's corner: clipped
    rows.Set(16, 5, 5, Row(5, {1, 1, 1, 1}, 4, {{0, -0.1f}}));  // below: dropped
    const std::string path = Write("Mirrim_detect_fast", 15, rows);

    VxYoloXV2 detector;
    // A face model gets one threshold, 0.5, even though the confidence passed is negative.
    ASSERT_EQ(detector.Init(path, 1, 0, -1.0f), 0);
    EXPECT_TRUE(detector.isFaceMode);
    EXPECT_TRUE(detector.isLtrbOutput);
    EXPECT_FALSE(detector.multiLabelMode);
    EXPECT_EQ(detector.confidence, 0.5f);
    // 1280 x 640 stretched onto 640 x 640: x doubles, y stays.
    ExpectObjects(Run(detector, Frame(1280, 640)), {{VxObjectType::face, 0.5f, {136, 68, 64, 32}, ""},
                                                    {VxObjectType::face, 1.0f, {1184, 592, 96, 48}, ""}});

    // Confidence 0 is a single threshold of 0, not the multi-label mode.
    VxYoloXV2 zero;
    // The return value is not checked; only the switches after Init matter here.
    zero.Init(path, 1, 0, 0.0f);
    EXPECT_FALSE(zero.multiLabelMode);
    EXPECT_EQ(zero.confidence, 0.0f);
}

// Raw-box rows hold the top-left corner and size in model pixels, plus untransformed class scores.
// So the background is 0 rather than a logit, and rows are set by plain index. 1280 x 720 fits as
// 640 x 360, doubling everything: (100, 50, 40, 30) becomes (200, 100, 80, 60).
TEST_P(YoloXTest, RawBoxRowsAreFittedAndMappedByTheFittedSize) {
    // Record 16 (640 x 640): x, y, w, h, then person, pad, mobile, face_mask, printPaper, doll (raw scores).
    Rows rows(Record(16), 10, 0.0f);
    rows.Set(0, Row(10, {100, 50, 40, 30}, 4, {{1, 0.9f}}, 0.0f));
    rows.Set(5, Row(10, {300, 100, 20, 20}, 4, {{4, 0.4f}}, 0.0f));    // printPaper at its minConf
    rows.Set(9, Row(10, {400, 100, 20, 20}, 4, {{5, 0.45f}}, 0.0f));   // doll below 0.5: dropped
    // (500, 300, 200, 100) doubles to (1000, 600, 400, 200) and is cut at 1280 x 720 to width 280
    // and height 120.
    rows.Set(12, Row(10, {500, 300, 200, 100}, 4, {{0, 0.7f}}, 0.0f)); // clipped
    rows.Set(20, Row(10, {NAN, 0, 10, 10}, 4, {{0, 0.9f}}, 0.0f));     // NaN box: skipped
    rows.Set(30, Row(10, {0, 200, 10, 10}, 4, {{3, INFINITY}}, 0.0f)); // infinite score: skipped
    const std::string path = Write("Mirrim_antispoof_attack", 16, rows);

    VxYoloXV2 detector;
    ASSERT_EQ(detector.Init(path, 1, 0, -1.0f), 0);
    EXPECT_TRUE(detector.isRawBoxOutput);
    EXPECT_FALSE(detector.isFaceMode);
    EXPECT_TRUE(detector.multiLabelMode);
    ExpectObjects(Run(detector, Frame(1280, 720)), {{VxObjectType::pad, 0.9f, {200, 100, 80, 60}, ""},
                                                    {VxObjectType::printPaper, 0.4f, {600, 200, 40, 40}, ""},
                                                    {VxObjectType::person, 0.7f, {1000, 600, 280, 120}, ""}});
    // Mapping uses the fitted height 360, not the model's 640.
    EXPECT_EQ(detector.fitInferH, 360);
}

// Tag rows report type none with the class name as tag. Some names are replaced: cell phone
// becomes cellphone, hair drier tool, skis ski, and potted plant plant pot. Each row sits at
// stride 32 cell (gx, 1) with distances 1. So the box is ((gx - 0.5) * 32, 16, 64, 64), doubled by
// the 1280 x 720 fit.
TEST_P(YoloXTest, TagRowsAreNamed) {
    // Record 6 with the 80 COCO classes (640 x 384): l, t, r, b, then 80 class logits.
    Rows rows(Record(6), 84);
    const std::pair<int, int> tags[] = {{1, 67}, {4, 78}, {7, 30}, {10, 16}, {13, 58}};
    for (const auto &t : tags) rows.Set(32, t.first, 1, Row(84, {1, 1, 1, 1}, 4, {{t.second, 2}}));
    rows.Set(32, 16, 1, Row(84, {1, 1, 1, 1}, 4, {{5, 1}}));  // 0.73 < 0.75: dropped
    const std::string path = Write("KeenSight_tag_enhance", 6, rows);

    VxYoloXV2 detector;
    // The tag record overrides the 0.3 passed in and holds every class to 0.75. So Sig(2) = 0.88
    // passes and Sig(1) = 0.73 does not.
    ASSERT_EQ(detector.Init(path, 0, 0, 0.3f), 0);
    EXPECT_TRUE(detector.isTagMode);
    EXPECT_TRUE(detector.multiLabelMode);
    EXPECT_EQ(detector.confidence, 0.75f);
    EXPECT_EQ(detector.numClasses, 80);
    // The tag record has no plain class table, so there is nothing to map.
    EXPECT_TRUE(detector.GetClassConfidences(50).empty());
    auto tag = [](int gx, const char *label) {
        return Expected{VxObjectType::none, Sig(2), {(gx - 0.5f) * 64, 32, 128, 128}, label};
    };
    ExpectObjects(Run(detector, Frame(1280, 720)), {tag(1, "cellphone"), tag(4, "tool"), tag(7, "ski"),
                                                    tag(10, "dog"), tag(13, "plant pot")});
}

// Each weight picks one channel mean for one output value, so the row's first three values read
// the red, green and blue means after scaling by 1/255. Letterboxing 384 x 112 into 384 x 224
// fills half the input, and the padding adds nothing, halving every mean. The face model stretches
// 320 x 160 over 640 x 640 and fills it all.
TEST_P(YoloXTest, ChannelOrderMeanScaleAndFitReachTheModel) {
    // Output = bias + weights x (per-channel input means): three values of
    // one row follow the red, green and blue means.
    struct Case {
        const char *stem;
        int record;
        int rowLength;
        int width, height;     // frame
        double fill;           // share of the model input the frame covers
        int stride, gx, gy;
    };
    const Case cases[] = {
        {"plain_detector", 1, 9, 384, 112, 0.5, 32, 1, 1},   // letterbox: half the input is padding
        {"Mirrim_detect_fast", 15, 5, 320, 160, 1.0, 8, 2, 3}, // stretched over the whole input
    };
    const cv::Scalar rgb(200, 100, 50);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stem);
        Rows rows(Record(c.record), c.rowLength);
        const bool classic = c.rowLength == 9;
        const int first = classic ? 5 : 4;
        const int at = rows.Index(c.stride, c.gx, c.gy);
        std::vector<float> bias = rows.values;
        // Objectness and the first class get logit 20 in this one row, so it is the only row that
        // passes 0.5.
        if (classic) bias[size_t(at) * c.rowLength + 4] = 20;
        bias[size_t(at) * c.rowLength + first] = 20;
        std::vector<float> weights(bias.size() * 3, 0.0f);
        // Weights are laid out by output value, then channel: entry v * 3 + k weighs channel k for
        // output value v.
        for (int k = 0; k < 3; ++k) weights[(size_t(at) * c.rowLength + k) * 3 + k] = 1.0f;  // value k = mean of channel k
        const YoloXV2Config &r = Record(c.record);
        const std::string path = detection_test::WritePooledModel(
            GetParam(), dir.file(c.stem), r.inPortNames[0], rows.width, rows.height, r.outPortNames[0], weights, bias);

        VxYoloXV2 detector;
        detector.Init(path, 0, 0, 0.5f);
        const std::vector<VxObject> objects = Run(detector, Frame(c.width, c.height, rgb));
        ASSERT_EQ(objects.size(), 1u);
        // For record 1, m is about (0.392, 0.196, 0.098). That gives width exp(0.098) * 32 = 35.3
        // and left (1 + 0.392) * 32 - 17.65 = 26.9.
        const double m[3] = {200 / 255.0 * c.fill, 100 / 255.0 * c.fill, 50 / 255.0 * c.fill};
        const double s = c.stride;
        double left, top, width, height;
        if (classic) {  // dx, dy, log w from R, G, B; log h 0
            width = std::exp(m[2]) * s;
            height = s;
            left = (c.gx + m[0]) * s - width / 2;
            top = (c.gy + m[1]) * s - height / 2;
        } else {  // l, t, r from R, G, B; b 0
            left = (c.gx - m[0] + 0.5) * s;
            top = (c.gy - m[1] + 0.5) * s;
            width = (c.gx + m[2] + 0.5) * s - left;
            height = (c.gy + 0.5) * s - top;
        }
        // Boxes map back by the fitted size. The letterbox fits to 384 x 112, so both scales are
        // 1. The stretch uses the whole 640 x 640, so the scales are 0.5 by 0.25.
        const double sx = double(c.width) / (classic ? 384 : 640), sy = double(c.height) / (classic ? 112 : 640);
        // The pooling sums in float: its mean over 640 x 640 is ~0.3% low.
        // A swapped channel, a missing scale or a wrong fill is off by far more.
        EXPECT_NEAR(objects[0].box.x, left * sx, 0.05);
        EXPECT_NEAR(objects[0].box.y, top * sy, 0.05);
        EXPECT_NEAR(objects[0].box.width, width * sx, 0.05);
        EXPECT_NEAR(objects[0].box.height, height * sy, 0.05);
    }
}

// Dropping the last row leaves 1763 * 9 = 15867 values against the expected 1764 * 9 = 15876.
// Process still returns 0, empties the objects and logs the mismatch.
TEST_P(YoloXTest, ShortOutputIsSkippedWithAnErrorLine) {
    Rows rows(Record(1), 9);
    rows.Set(0, Row(9, {0, 0, 0, 0, 20}, 5, {{0, 20}}));
    rows.count -= 1;
    rows.values.resize(size_t(rows.count) * 9);
    const std::string path = Write("plain_detector", 1, rows);
    VxYoloXV2 detector;
    detector.Init(path, 0, 0, 0.5f);
    LogCapture log;
    EXPECT_TRUE(Run(detector, Frame(384, 224)).empty());
    EXPECT_TRUE(log.Has("error|Output outputs holds 15867 values, 15876 expected")) << log.Text();
}

// Each Init appends the record suffix again, but the anchor grid is rebuilt rather than extended,
// so it stays at 1764. Background-only rows give no objects.
TEST_P(YoloXTest, InitTwiceAppendsTheSuffixAgainAndRebuildsTheGrid) {
    Rows rows(Record(1), 9);
    const std::string path = Write("plain_detector", 1, rows);
    VxYoloXV2 detector;
    detector.Init(path, 0, 0, 0.5f);
    detector.Init(path, 0, 0, 0.5f);
    EXPECT_EQ(detector.name, "YoloXV2_v6_tarn_kolv_v6_tarn_kolv");
    EXPECT_EQ(detector.anchorPoints.size(), 1764u);
    EXPECT_TRUE(Run(detector, Frame(384, 224)).empty());
}

// The second Init clears the tag switch and class count left by the first. Row 0 is stride 8 cell
// (0, 0): centre (4, 4) and size 8, so box (0, 0, 8, 8) at scale 1.
TEST_P(YoloXTest, SwitchesFollowTheLatestInit) {
    Rows tagRows(Record(6), 84);
    Rows plainRows(Record(1), 9);
    plainRows.Set(0, Row(9, {0.5f, 0.5f, 0, 0, 20}, 5, {{0, 20}}));
    const std::string tagPath = Write("KeenSight_tag_enhance", 6, tagRows);
    const std::string plainPath = Write("plain_detector", 1, plainRows);
    VxYoloXV2 detector;
    detector.Init(tagPath, 0, 0, 0.5f);
    detector.Init(plainPath, 0, 0, 0.5f);
    EXPECT_FALSE(detector.isTagMode);
    EXPECT_EQ(detector.numClasses, 4);
    ExpectObjects(Run(detector, Frame(384, 224)), {{VxObjectType::person, 1.0f, {0, 0, 8, 8}, ""}});
}

// A real photograph checks the mapping with a non-integer scale. The test is skipped where the
// OpenCV sample is absent.
TEST_P(YoloXTest, PhotographMapsBackToItsPixels) {
    const char *const kPhotograph = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";
    const cv::Mat photo = cv::imread(kPhotograph, cv::IMREAD_COLOR);
    if (photo.empty()) GTEST_SKIP() << kPhotograph << " is not installed";
    Rows rows(Record(9), 12);
    rows.Set(16, 10, 6, Row(12, {2, 2, 2, 2}, 4, {{0, 20}}));  // model box (136, 72, 64, 64)
    rows.Set(32, 19, 11, Row(12, {1, 1, 3, 3}, 4, {{6, 20}})); // reaches past the fitted image
    const std::string path = Write("KeenSight_enhance", 9, rows);
    VxYoloXV2 detector;
    detector.Init(path, 0, 0, -1.0f);
    std::vector<VxObject> objects;
    // The photograph is BGR as read, so it is passed with the BGR format.
    detector.Process(photo.data, photo.cols, photo.rows, FrameColorFormat::bgr, objects);
    // 548 x 342 is fitted by its height.
    ASSERT_EQ(detector.fitInferH, 384);
    // 548 * 384 / 342 in integers is 615. That leaves the stride 32 box at x 592..720 reaching
    // past the fitted width.
    ASSERT_EQ(detector.fitInferW, photo.cols * 384 / photo.rows);
    const float sx = float(photo.cols) / detector.fitInferW, sy = float(photo.rows) / detector.fitInferH;
    const float left = 18.5f * 32, top = 10.5f * 32;  // (592, 336) to (720, 464) in the model input
    // The second box is cut at the photograph's edges, so its size is what remains from its corner
    // to the right and bottom edges.
    ExpectObjects(objects, {{VxObjectType::person, 1.0f, {136 * sx, 72 * sy, 64 * sx, 64 * sy}, ""},
                            {VxObjectType::face, 1.0f,
                             {left * sx, top * sy, photo.cols - left * sx, photo.rows - top * sy}, ""}});
}

// Every YoloXTest runs once per format, and the runs are named ncnn and MNN.
INSTANTIATE_TEST_SUITE_P(BothFormats, YoloXTest, ::testing::Values(ModelFormat::Ncnn, ModelFormat::Mnn),
                         [](const auto &info) { return std::string(detection_test::FormatName(info.param)); });

struct SwitchRow {
    const char *file;
    bool ltrb, rawBox, tag, face;
};

// Init sets the switches before it creates the engine, so a missing file
// shows them as well.
TEST(YoloXSwitchesTest, ByPath) {
    // The switches follow the file name. "_enhance" names give distance rows unless they are tag,
    // gun or fire models, and face and Mirrim_detect names give face mode. antispoof gives raw
    // boxes, and tag, gun and fire give tag mode. Multi-label mode is on for every row except the
    // face models.
    const SwitchRow rows[] = {
        {"plain.mnn", false, false, false, false},
        {"KeenSight_normal.mnn", false, false, false, false},
        {"KeenSight_enhance.mnn", true, false, false, false},
        {"KeenSight_enhance_fast_person_ptz.mnn", true, false, false, false},
        {"KeenSight_zarno_enhance.mnn", true, false, false, false},
        {"KeenSight_zarno.mnn", false, false, false, false},
        {"KeenSight_face_enhance.mnn", true, false, false, true},
        {"KeenSight_face_enhance_ptz.mnn", true, false, false, true},
        {"Mirrim_detect_fast.mnn", true, false, false, true},
        {"Mirrim_detect.mnn", true, false, false, true},
        {"Mirrim_antispoof_attack.mnn", false, true, false, false},
        {"KeenSight_tag_enhance.mnn", false, false, true, false},
        {"KeenSight_gun_enhance.mnn", false, false, true, false},
        {"KeenSight_fire_enhance.mnn", false, false, true, false},
        {"KeenSight_ptz.mnn", false, false, false, false},
    };
    ModelDir dir;
    for (const SwitchRow &row : rows) {
        SCOPED_TRACE(row.file);
        VxYoloXV2 detector;
        // The temporary directory is empty, so each Init throws once the switches are set.
        EXPECT_ANY_THROW(detector.Init(dir.file(row.file), 0, 0, -1.0f));
        EXPECT_EQ(detector.isLtrbOutput, row.ltrb);
        EXPECT_EQ(detector.isRawBoxOutput, row.rawBox);
        EXPECT_EQ(detector.isTagMode, row.tag);
        EXPECT_EQ(detector.isFaceMode, row.face);
        EXPECT_EQ(detector.multiLabelMode, row.tag || !row.face);
    }
    // Before failing, Init already loads the gun record's eight extended classes and its 0.75
    // threshold, ignoring the 0.2 passed in.
    VxYoloXV2 gun;
    EXPECT_ANY_THROW(gun.Init(dir.file("KeenSight_gun_enhance.mnn"), 0, 0, 0.2f));
    EXPECT_EQ(gun.numClasses, 8);
    EXPECT_EQ(gun.confidence, 0.75f);
    EXPECT_EQ(gun.extClassConfs.size(), 8u);
}

// Process before a successful Init throws std::runtime_error "Assertion error." and logs an error
// line. An Init that failed on a missing file leaves the detector refusing with the same exception
// type.
TEST(YoloXRefusalTest, ProcessBeforeInitOrAfterAFailedInit) {
    const cv::Mat frame = Frame(64, 64);
    std::vector<VxObject> objects;
    VxYoloXV2 fresh;
    {
        LogCapture log;
        try {
            fresh.Process(frame.data, 64, 64, FrameColorFormat::rgb, objects);
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Assertion error.");
        }
        EXPECT_TRUE(log.Has("error|")) << log.Text();
    }
    ModelDir dir;
    VxYoloXV2 failed;
    EXPECT_ANY_THROW(failed.Init(dir.file("KeenSight_normal.mnn"), 0, 0, -1.0f));  // no such file
    EXPECT_THROW(failed.Process(frame.data, 64, 64, FrameColorFormat::rgb, objects), std::runtime_error);
    // Without Init the reported input size is 0 x 0.
    EXPECT_EQ(fresh.GetInferSize(), cv::Size(0, 0));
}

// A run that fails must not hand back what the previous run left in the
// outputs.
TEST(YoloXRefusalTest, FailedRunThrows) {
    ModelDir dir;
    // The plain name falls back to record 1, whose output port is "outputs". This model only has
    // one named "other", so running the engine fails.
    const std::string path = detection_test::WriteConstantModel(ModelFormat::Ncnn, dir.file("plain_detector"),
                                                                "image_arrays", 384, 224, {{"other", {0.0f}}});
    VxYoloXV2 detector;
    ASSERT_EQ(detector.Init(path, 0, 0, 0.5f), 0);
    const cv::Mat frame = Frame(384, 224);
    std::vector<VxObject> objects;
    LogCapture log;
    try {
        detector.Process(frame.data, frame.cols, frame.rows, FrameColorFormat::rgb, objects);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        // The failure is thrown rather than returned, so the caller gets no object list from this
        // run.
        EXPECT_STREQ(e.what(), "VxYoloXV2::Process RunEngine failed");
    }
    EXPECT_TRUE(log.Has("error|VxYoloXV2::Process RunEngine failed"));
}

// The overloads taking two paths or a cv::Mat throw and leave the name without a suffix. The
// detector's defaults are a scale of 1/255 and a mean of 0.
TEST(YoloXRefusalTest, UnusedSlotsRefuse) {
    VxYoloXV2 detector;
    EXPECT_THROW(detector.Init("a", "b", 0.5f), std::runtime_error);
    std::vector<VxObject> objects;
    EXPECT_THROW(detector.Process(cv::Mat(), 0, objects), std::runtime_error);
    EXPECT_EQ(detector.name, "YoloXV2");
    EXPECT_FLOAT_EQ(detector.scale[0], 0.003921569f);
    EXPECT_EQ(detector.mean[2], 0.0f);
}

}  // namespace
