/*
 * Tests the default behaviour of the ObjectDetector base class through a minimal subclass, plus
 * the free helpers for confidence records, NV12 cropping and BGR to NV12 conversion. The base is
 * checked for its field defaults, the loggers it creates, the log lines it prints and the exact
 * exception each unimplemented operation throws. The frame tests build an NV12 buffer whose bytes
 * encode their own position. The first luma and chroma bytes of a crop therefore reveal where it
 * was taken.
 */
#include "qelt/optiva/object_detector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "qelt/common/logging.h"
#include "vexa_test/logger_swap.h"

using namespace qelt::optiva;

namespace {

// Keeps every default of the base.
class BareDetector : public ObjectDetector {
public:
    using ObjectDetector::Init;
    int Init(const std::string &, int, int, float) override { return 0; }
    // Returns the detector's own classConfs field.
    ClassConfidences GetClassConfidences(uint8_t) override { return classConfs; }
};

// A std::function lets each refusal be written as a lambda. An exception of any other type escapes
// the catch and errors the test.
void ExpectRefusal(const std::function<void()> &call) {
    try {
        call();
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Not implemented yet.");
    }
}

}  // namespace

TEST(ObjectDetector, DefaultsAndLoggers) {
    // A missing "CONSOLE" is made, the "CV" found is kept.
    const auto cv = spdlog::get("CV");
    ASSERT_TRUE(cv);
    // The swap removes the CONSOLE logger for this test, so the detector's constructor has to
    // create it.
    vexa_test::LoggerSwap swap;
    swap.Remove("CONSOLE");
    BareDetector d;
    EXPECT_TRUE(spdlog::get("CONSOLE"));
    // The CV logger is still the same object, so an existing logger is reused rather than
    // replaced.
    EXPECT_EQ(spdlog::get("CV"), cv);
    EXPECT_FALSE(d.multiLabelMode);
    EXPECT_TRUE(d.nmsEnabled);
    EXPECT_EQ(d.name, "ObjectDetectorBase");
    EXPECT_TRUE(d.classConfs.empty());
    EXPECT_FALSE(d.inferOption.boolOption);
    EXPECT_EQ(d.inferOption.intOptionA, 1);
    EXPECT_EQ(d.inferOption.intOptionB, 0);
    EXPECT_FLOAT_EQ(d.GetConfidence(), 0.0f);
    EXPECT_TRUE(d.GetImage().empty());
    d.SetNmsEnabled(false);
    EXPECT_FALSE(d.nmsEnabled);
    EXPECT_NO_THROW(d.SetInferSize(320, 240));
    EXPECT_NO_THROW(d.EnableEPTZ(true));
    EXPECT_NO_THROW(d.ReservedHookA());
    // GetConfidence returns the confidence field directly.
    d.confidence = 0.4f;
    EXPECT_FLOAT_EQ(d.GetConfidence(), 0.4f);
}

TEST(ObjectDetector, LogLines) {
    // Log output goes to stdout with a level tag such as <I> or <W>, and the capture collects it.
    testing::internal::CaptureStdout();
    BareDetector d;
    d.SetInferSize(1, 1);
    // GetDetectorIndices logs its line before throwing; the exception is swallowed so the capture
    // can still be read.
    try {
        d.GetDetectorIndices();
    } catch (const std::runtime_error &) {
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("<I>: Detector version: "), std::string::npos) << out;
    EXPECT_NE(out.find("<I>: Detector commit sha: "), std::string::npos) << out;
    EXPECT_NE(out.find("<W>: SetInferSize not implemented. Actual infer size depends on each detector's impl."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<I>: GetDetectorIndices: Not implemented yet. [object_detector.cpp:"), std::string::npos)
        << out;
}

TEST(ObjectDetector, OptionalOperationsRefuse) {
    BareDetector d;
    std::vector<VxObject> objects;
    const unsigned char pixel[3] = {0, 0, 0};
    // Each optional operation throws std::runtime_error with the same message.
    ExpectRefusal([&] { d.GetDetectorIndices(); });
    ExpectRefusal([&] { d.GetInferSize(); });
    ExpectRefusal([&] { d.SetConfidence(0.5f); });
    ExpectRefusal([&] { d.Init("m", "c", 0.5f); });
    ExpectRefusal([&] { d.Process(pixel, 1, 1, FrameColorFormat::bgr, objects); });
    ExpectRefusal([&] { d.Process(pixel, 1, 1, FrameColorFormat::bgr, 0, objects); });
    ExpectRefusal([&] { d.Process(pixel, 1, 1, cv::Mat(), FrameColorFormat::bgr, 0, objects); });
}

TEST(VxObjectConf, ConfMustNotBeBelowMinConf) {
    EXPECT_NO_THROW(VxObjectConf(0.5f, 0.5f, {0, 0}));
    const VxObjectConf c(0.5f, 0.3f, {1, 2});
    // extraConf is the sum 0.5 + 0.3 = 0.8, and offMonoTime is the second value of the pair.
    EXPECT_FLOAT_EQ(c.extraConf, 0.8f);
    EXPECT_EQ(c.offMonoTime, 2u);
    try {
        // A conf below minConf throws invalid_argument; the message prints both values with six
        // decimals.
        VxObjectConf(0.3f, 0.5f, {0, 0});
        FAIL() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "VxObjectConf: conf (0.300000) must be >= minConf (0.500000)");
    }
}

namespace {
// A 100 x 100 NV12 frame whose luma byte is (x + y) % 256 and whose chroma
// row r holds 200 + r % 50.
cv::Mat MakeNv12(int w, int h) {
    // Luma occupies the first h rows and chroma the next h / 2, giving 150 rows for a 100-row
    // frame.
    cv::Mat f(h * 3 / 2, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.at<uint8_t>(y, x) = static_cast<uint8_t>((x + y) % 256);
    for (int r = 0; r < h / 2; ++r) f.row(h + r).setTo(200 + r % 50);
    return f;
}
}  // namespace

TEST(CropNV12, AlignsRectangleToEvenEdges) {
    const cv::Mat frame = MakeNv12(100, 100);
    struct Case {
        cv::Rect roi;
        cv::Rect expected;
    };
    const Case cases[] = {
        {{3, 5, 7, 9}, {2, 4, 8, 10}},
        {{95, 0, 7, 4}, {94, 0, 6, 4}},
        {{-4, -4, 10, 10}, {0, 0, 6, 6}},
        {{99, 99, 1, 1}, {98, 98, 2, 2}},
    };
    // Edges move outwards to even values and are clipped to the frame. (3, 5, 7, 9) spans x 3..10
    // and y 5..14, so x drops to 2 and y to 4, giving 8 by 10. (95, 0, 7, 4) ends at 102, which is
    // clipped to 100, leaving width 6. The roi is updated in place.
    for (const auto &c : cases) {
        cv::Rect roi = c.roi;
        cv::Mat out;
        CropNV12(frame, out, cv::Size(100, 100), roi);
        EXPECT_EQ(roi, c.expected) << c.roi;
        ASSERT_EQ(out.cols, c.expected.width);
        ASSERT_EQ(out.rows, c.expected.height * 3 / 2);
        // The first luma byte encodes the crop origin as x + y. The first chroma byte, at row
        // height, encodes chroma row y / 2 of the frame.
        EXPECT_EQ(out.at<uint8_t>(0, 0), (c.expected.x + c.expected.y) % 256);
        EXPECT_EQ(out.at<uint8_t>(c.expected.height, 0), 200 + (c.expected.y / 2) % 50);
    }
}

TEST(CropNV12, OutsideFrameLeavesDestination) {
    const cv::Mat frame = MakeNv12(100, 100);
    cv::Mat out(3, 3, CV_8UC1, cv::Scalar(7));
    cv::Rect roi(200, 200, 10, 10);
    // A rectangle with no overlap zeroes the roi and leaves the destination untouched.
    CropNV12(frame, out, cv::Size(100, 100), roi);
    EXPECT_EQ(roi, cv::Rect(0, 0, 0, 0));
    EXPECT_EQ(out.rows, 3);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 7);
}

TEST(BGRToNV12, EvenSizeAndInterleavedChroma) {
    // The odd size 641 x 481 is trimmed to an even 640 x 480, giving 480 * 3 / 2 = 720 NV12 rows.
    cv::Mat bgr(481, 641, CV_8UC3, cv::Scalar(30, 90, 200));
    cv::Mat nv12;
    int w = 0, h = 0;
    BGRToNV12(bgr, nv12, w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    ASSERT_EQ(nv12.cols, 640);
    ASSERT_EQ(nv12.rows, 720);

    // Same planes as OpenCV's own I420 conversion, with U and V interleaved.
    cv::Mat i420;
    cv::cvtColor(bgr(cv::Rect(0, 0, 640, 480)), i420, cv::COLOR_BGR2YUV_I420);
    const size_t luma = 640 * 480, quarter = luma / 4;
    EXPECT_EQ(0, std::memcmp(nv12.data, i420.data, luma));
    // Sampling every 997th chroma position keeps the loop short. NV12 stores U and V alternately,
    // while I420 keeps them in separate quarter planes.
    for (size_t i = 0; i < quarter; i += 997) {
        EXPECT_EQ(nv12.data[luma + 2 * i], i420.data[luma + i]);
        EXPECT_EQ(nv12.data[luma + 2 * i + 1], i420.data[luma + quarter + i]);
    }
    // Round trip back to BGR stays close to the colour.
    cv::Mat back;
    cv::cvtColor(nv12, back, cv::COLOR_YUV2BGR_NV12);
    const cv::Vec3b px = back.at<cv::Vec3b>(100, 100);
    // A tolerance of 4 absorbs rounding in the two conversions.
    EXPECT_NEAR(px[0], 30, 4);
    EXPECT_NEAR(px[1], 90, 4);
    EXPECT_NEAR(px[2], 200, 4);

    // A single-row image trims to height 0, so nothing is produced.
    cv::Mat tiny(1, 5, CV_8UC3), out;
    BGRToNV12(tiny, out, w, h);
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(out.empty());
}
