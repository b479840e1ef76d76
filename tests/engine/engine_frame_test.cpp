// The engine base: input frames by descriptor, the letterbox and stretch
// loads in every colour format against cv::resize, fit sizes, regions of
// interest, refused images, raw loads and the base's refusals.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine_test_util.h"

using namespace qelt::optiva;
using engine_test::LogCapture;
using engine_test::RecordingEngine;

namespace {

// The fixed seed makes each test see the same pixels on every run. Each test passes its own seed
// so that its buffers differ. The UNIFORM range [0, 256) covers every 8-bit value.
cv::Mat RandomImage(int rows, int cols, int type, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The dims are ordered channels, height, width. Channels are always 3 here, whatever colour format
// the buffer is in.
TensorDesc FrameDesc(const std::string &name, int width, int height) {
    return TensorDesc(name, {3, static_cast<uint32_t>(height), static_cast<uint32_t>(width)});
}

// Max absolute difference; 0 for equal images.
double Diff(const cv::Mat &a, const cv::Mat &b) {
    // A size or type mismatch returns 1e9 instead of calling cv::norm, which raises an error on
    // mismatched inputs. That way an EXPECT_EQ(..., 0) fails with a message rather than throwing.
    if (a.size() != b.size() || a.type() != b.type()) return 1e9;
    return cv::norm(a, b, cv::NORM_INF);
}

cv::Mat Resized(const cv::Mat &src, int width, int height, int interpolation = cv::INTER_LINEAR) {
    cv::Mat out;
    cv::resize(src, out, cv::Size(width, height), 0, 0, interpolation);
    return out;
}

// reshape(1) views every channel as one plane, so a single channel that differs is counted. An
// empty region counts as equal.
bool AllEqual(const cv::Mat &m, uint8_t value) {
    if (m.empty()) return true;
    return cv::countNonZero(m.reshape(1) != value) == 0;
}

// rfind(text, 0) == 0 is a prefix test, so the message only has to start with `text`. This differs
// from the shared helper, which demands the whole text. Exceptions not derived from std::exception
// escape the catch.
void ExpectThrowText(const std::function<void()> &call, const std::string &text) {
    try {
        call();
        FAIL() << "no exception, expected " << text;
    } catch (const std::exception &e) {
        EXPECT_EQ(std::string(e.what()).rfind(text, 0), 0u) << e.what();
    }
}

}  // namespace

// Each case is checked twice: through the fit that a gray letterbox load writes back, and through
// FitInferSize called directly, so the two must agree. For example, 640x480 into 320x320 has width
// as the longer side, so the scale is 320/640 = 0.5 and the height is 480 * 0.5 = 240. The 1x1000
// case expects a width of 1, which shows the fit never drops a side to 0.
TEST(EngineFrames, FitSizes) {
    struct FitCase {
        int inW, inH, frameW, frameH, fitW, fitH;
    };
    const FitCase cases[] = {
        {320, 320, 640, 480, 320, 240},  // landscape: height shrinks
        {320, 320, 480, 640, 240, 320},  // portrait: width shrinks
        {300, 200, 600, 400, 300, 200},  // equal aspect takes the second branch
        {200, 200, 100, 50, 200, 100},   // enlarged
        {640, 640, 1, 1000, 1, 640},     // would truncate to 0
        {640, 640, 1000, 1, 640, 1},
        {640, 640, 1920, 1080, 640, 360},
    };
    for (const FitCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.frameW) + "x" + std::to_string(c.frameH));
        RecordingEngine engine;
        engine.SetUpInput("in", 3, c.inH, c.inW, 0);
        const cv::Mat gray = RandomImage(c.frameH, c.frameW, CV_8UC1, 1);
        // The -1 sentinels make a load that never writes the fit fail the comparison.
        int32_t fitW = -1, fitH = -1;
        ASSERT_TRUE(engine.LoadInputFrame(gray.data, FrameDesc("in", c.frameW, c.frameH), cv::Rect(),
                                          FrameColorFormat::gray, fitW, fitH, nullptr, nullptr));
        EXPECT_EQ(fitW, c.fitW);
        EXPECT_EQ(fitH, c.fitH);
        const cv::Size direct = FitInferSize(c.inW, c.inH, c.frameW, c.frameH);
        EXPECT_EQ(direct, cv::Size(c.fitW, c.fitH));
    }
}

// The expectations show how each format is handled. The bgr buffer must equal the resized rgb
// image, so the load converts to rgb. The gray buffer must equal its resized gray expanded to
// three equal channels. The nv12 buffer must match OpenCV's NV12-to-RGB conversion, then a resize.
TEST(EngineFrames, LetterboxEachColorFormatAgainstResize) {
    const int frameW = 640, frameH = 480, inW = 320, inH = 320;
    const cv::Mat rgb = RandomImage(frameH, frameW, CV_8UC3, 2);
    cv::Mat bgr, gray, nv12Source, nv12Rgb;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
    // NV12 takes frameH * 3 / 2 rows of frameW bytes: the full-size Y plane, then the interleaved
    // chroma at half height. For 640x480 that is 720 rows.
    nv12Source = RandomImage(frameH * 3 / 2, frameW, CV_8UC1, 3);
    cv::cvtColor(nv12Source, nv12Rgb, cv::COLOR_YUV2RGB_NV12);
    cv::Mat grayRgb;
    // 320x240 is the fit of 640x480 into 320x320, at a scale of 0.5.
    cv::cvtColor(Resized(gray, 320, 240), grayRgb, cv::COLOR_GRAY2RGB);

    struct FormatCase {
        FrameColorFormat format;
        const cv::Mat *buffer;
        cv::Mat expected;
    };
    const FormatCase cases[] = {
        {FrameColorFormat::rgb, &rgb, Resized(rgb, 320, 240)},
        {FrameColorFormat::bgr, &bgr, Resized(rgb, 320, 240)},
        {FrameColorFormat::gray, &gray, grayRgb},
        {FrameColorFormat::nv12, &nv12Source, Resized(nv12Rgb, 320, 240)},
    };
    // mean and scale are compared as pointers, so the base hands the caller's arrays on to
    // CopyFrameToInputBuffer as they are. Because the frame still equals a plain resize, they are
    // not applied while building it.
    const float mean[3] = {1, 2, 3};
    const float scale[3] = {4, 5, 6};
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        RecordingEngine engine;
        // A pad of 114 must fill rows 240 to 319, the 80 rows below the 240-row fitted image.
        engine.SetUpInput("in", 3, inH, inW, 114);
        const cv::Mat before = c.buffer->clone();
        int32_t fitW = 0, fitH = 0;
        ASSERT_TRUE(engine.LoadInputFrame(c.buffer->data, FrameDesc("in", frameW, frameH), cv::Rect(), c.format, fitW,
                                          fitH, mean, scale));
        EXPECT_EQ(fitW, 320);
        EXPECT_EQ(fitH, 240);
        const cv::Mat &frame = engine.inputFrames[0];
        EXPECT_EQ(Diff(frame(cv::Rect(0, 0, 320, 240)), c.expected), 0);
        EXPECT_TRUE(AllEqual(frame(cv::Rect(0, 240, 320, 80)), 114));
        EXPECT_EQ(Diff(*c.buffer, before), 0) << "caller's buffer written";
        // Each load makes exactly one copy, named after the input.
        EXPECT_EQ(engine.copies, std::vector<std::string>{"in"});
        EXPECT_EQ(engine.lastMean, mean);
        EXPECT_EQ(engine.lastScale, scale);
    }
}

// The 32x32 square fills the whole 64x64 frame. The 64x16 load then fits to 64x16, so rows 16 to
// 63 must hold the pad 7 again. A load that only wrote the fitted area would leave the square's
// pixels there.
TEST(EngineFrames, PadIsRefilledOnEveryLoad) {
    RecordingEngine engine;
    engine.SetUpInput("in", 3, 64, 64, 7);
    const cv::Mat square = RandomImage(32, 32, CV_8UC3, 4);
    const cv::Mat wide = RandomImage(16, 64, CV_8UC3, 5);
    int32_t w = 0, h = 0;
    engine.LoadInputFrame(square.data, FrameDesc("in", 32, 32), cv::Rect(), FrameColorFormat::rgb, w, h, nullptr,
                          nullptr);
    engine.LoadInputFrame(wide.data, FrameDesc("in", 64, 16), cv::Rect(), FrameColorFormat::rgb, w, h, nullptr,
                          nullptr);
    EXPECT_EQ(h, 16);
    EXPECT_TRUE(AllEqual(engine.inputFrames[0](cv::Rect(0, 16, 64, 48)), 7));
}

// `used` is the ROI clipped to the 200x100 frame. For example, (180, 90, 50, 50) keeps 20x10, and
// (-10, -10, 30, 20) keeps (0, 0, 20, 10). Some ROIs fall back to the whole frame: one that clips
// to nothing, has a zero or negative side, or whose x + width overflows int.
TEST(EngineFrames, RegionsOfInterest) {
    const cv::Mat rgb = RandomImage(100, 200, CV_8UC3, 6);
    struct RoiCase {
        const char *label;
        cv::Rect roi;
        cv::Rect used;  // part of the frame that is resized
    };
    const RoiCase cases[] = {
        {"inside", cv::Rect(10, 20, 50, 40), cv::Rect(10, 20, 50, 40)},
        {"partly outside", cv::Rect(180, 90, 50, 50), cv::Rect(180, 90, 20, 10)},
        {"negative origin", cv::Rect(-10, -10, 30, 20), cv::Rect(0, 0, 20, 10)},
        {"entirely outside", cv::Rect(300, 300, 10, 10), cv::Rect(0, 0, 200, 100)},
        {"zero width", cv::Rect(10, 10, 0, 10), cv::Rect(0, 0, 200, 100)},
        {"negative height", cv::Rect(10, 10, 10, -5), cv::Rect(0, 0, 200, 100)},
        {"overflowing extent", cv::Rect(INT_MAX - 5, 0, INT_MAX, 10), cv::Rect(0, 0, 200, 100)},
        {"huge from origin", cv::Rect(0, 0, INT_MAX, INT_MAX), cv::Rect(0, 0, 200, 100)},
    };
    for (const RoiCase &c : cases) {
        SCOPED_TRACE(c.label);
        RecordingEngine engine;
        engine.SetUpInput("in", 3, 80, 80, 0);
        int32_t fitW = 0, fitH = 0;
        ASSERT_TRUE(engine.LoadInputFrame(rgb.data, FrameDesc("in", 200, 100), c.roi, FrameColorFormat::rgb, fitW,
                                          fitH, nullptr, nullptr));
        // For the "inside" case, a 50x40 region into 80x80 fits to 80x64: width is the longer
        // side, and 40 * 80 / 50 = 64.
        const cv::Size fit = FitInferSize(80, 80, c.used.width, c.used.height);
        ASSERT_EQ(cv::Size(fitW, fitH), fit);
        EXPECT_EQ(Diff(engine.inputFrames[0](cv::Rect(0, 0, fitW, fitH)), Resized(rgb(c.used), fitW, fitH)), 0);
    }
}

// This overload takes no ROI and writes no fit: the whole frame is resized to 40 wide and 32 tall,
// so the pad 9 never shows. The bgr buffer must equal the rgb image resized with the same
// interpolation, for each of the three modes.
TEST(EngineFrames, StretchLoad) {
    const cv::Mat bgr = RandomImage(48, 100, CV_8UC3, 7);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    for (const int interpolation : {cv::INTER_LINEAR, cv::INTER_NEAREST, cv::INTER_AREA}) {
        RecordingEngine engine;
        engine.SetUpInput("in", 3, 32, 40, 9);
        ASSERT_TRUE(engine.LoadInputFrame(bgr.data, FrameDesc("in", 100, 48), FrameColorFormat::bgr, nullptr, nullptr,
                                          interpolation));
        EXPECT_EQ(Diff(engine.inputFrames[0], Resized(rgb, 40, 32, interpolation)), 0) << interpolation;
        EXPECT_EQ(engine.copies.size(), 1u);
    }
}

// Each case goes through both the letterbox overload (form 0) and the stretch overload (form 1).
// Both must throw std::invalid_argument with text starting with the case's text. After both, the
// frame must still hold pad 33, the fit must still be -1, and no copy may have been made. The
// "format 255" case also has null data and a 0x0 size, yet it reports the format. The "huge side"
// width is 1 << 21 = 2097152.
TEST(EngineFrames, RefusedImagesLeaveTheFrameUntouched) {
    const cv::Mat pixels = RandomImage(20, 20, CV_8UC3, 8);
    struct Refusal {
        const char *label;
        const uint8_t *data;
        int width, height;
        FrameColorFormat format;
        std::string text;
    };
    const Refusal cases[] = {
        {"format 3", pixels.data, 4, 4, static_cast<FrameColorFormat>(3), "Unsupport color format"},
        {"format 4", pixels.data, 4, 4, static_cast<FrameColorFormat>(4), "Unsupport color format"},
        {"format 255", nullptr, 0, 0, static_cast<FrameColorFormat>(255), "Unsupport color format"},
        {"null data", nullptr, 4, 4, FrameColorFormat::rgb, "Input frame data is null"},
        {"zero width", pixels.data, 0, 4, FrameColorFormat::gray, "Input frame width and height must be positive"},
        {"zero height", pixels.data, 4, 0, FrameColorFormat::rgb, "Input frame width and height must be positive"},
        {"odd nv12 width", pixels.data, 5, 4, FrameColorFormat::nv12, "nv12 frame width and height must be even"},
        {"odd nv12 height", pixels.data, 4, 3, FrameColorFormat::nv12, "nv12 frame width and height must be even"},
        {"huge side", pixels.data, 1 << 21, 1, FrameColorFormat::gray, "Input frame 2097152x1 exceeds"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.label);
        RecordingEngine engine;
        engine.SetUpInput("in", 3, 8, 8, 33);
        int32_t fitW = -1, fitH = -1;
        const TensorDesc desc("in", {3, static_cast<uint32_t>(c.height), static_cast<uint32_t>(c.width)});
        for (int form = 0; form < 2; ++form) {
            try {
                if (form == 0) {
                    engine.LoadInputFrame(c.data, desc, cv::Rect(), c.format, fitW, fitH, nullptr, nullptr);
                } else {
                    engine.LoadInputFrame(c.data, desc, c.format, nullptr, nullptr, cv::INTER_LINEAR);
                }
                FAIL() << "no exception";
            } catch (const std::invalid_argument &e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            }
        }
        EXPECT_TRUE(AllEqual(engine.inputFrames[0], 33));
        EXPECT_EQ(fitW, -1);
        EXPECT_TRUE(engine.copies.empty());
    }
}

TEST(EngineFrames, UnknownInputAndUnallocatedFrames) {
    const cv::Mat rgb = RandomImage(8, 8, CV_8UC3, 9);
    int32_t w = 0, h = 0;
    {
        LogCapture log;
        RecordingEngine engine;
        engine.SetUpInput("in", 3, 8, 8, 0);
        ExpectThrowText([&] { engine.LoadInputFrame(rgb.data, FrameDesc("other", 8, 8), cv::Rect(),
                                                    FrameColorFormat::rgb, w, h, nullptr, nullptr); },
                        "Assertion error.");
        EXPECT_TRUE(log.Has("error|other does not exists in input nodes"));
    }
    {
        // Names set, frames never allocated; and a float (one-channel) input.
        LogCapture log;
        RecordingEngine engine;
        // SetIONames alone creates the input frame slots, but AllocateInferFrame is never called,
        // so the frame is left unallocated.
        engine.SetIONames({"in"}, {"out"});
        ExpectThrowText([&] { engine.LoadInputFrame(rgb.data, FrameDesc("in", 8, 8), cv::Rect(),
                                                    FrameColorFormat::rgb, w, h, nullptr, nullptr); },
                        "Assertion error.");
        RecordingEngine single;
        // A one-channel descriptor allocates a CV_32FC1 frame, as AllocateByDescriptor shows. An
        // 8-bit image load into it is refused.
        single.SetUpInput("in", 1, 8, 8, 0);
        ExpectThrowText([&] { single.LoadInputFrame(rgb.data, FrameDesc("in", 8, 8), FrameColorFormat::rgb,
                                                    nullptr, nullptr, cv::INTER_LINEAR); },
                        "Assertion error.");
        EXPECT_TRUE(log.Has("error|Input frame of in is not an allocated 8-bit image"));
    }
}

// copyResult false makes the recorder's copy report failure. The base turns that false into a
// thrown error instead of returning false.
TEST(EngineFrames, FailedCopyThrows) {
    RecordingEngine engine;
    engine.SetUpInput("in", 3, 8, 8, 0);
    engine.copyResult = false;
    const cv::Mat rgb = RandomImage(8, 8, CV_8UC3, 10);
    int32_t w = 0, h = 0;
    ExpectThrowText([&] { engine.LoadInputFrame(rgb.data, FrameDesc("in", 8, 8), cv::Rect(), FrameColorFormat::rgb,
                                                w, h, nullptr, nullptr); },
                    "CopyFrameToInputBuffer Failed");
}

// The dims decide the frame. Three channels give CV_8UC3 of dims[1] rows and dims[2] columns. One
// or two channels give float frames with that many channels. A single dim {6} gives 6x1. {2, 6}
// gives 6 rows and 2 columns. Four dims give an n-dimensional CV_32F of the same sizes. Every
// element, float ones included, holds the pad 5.
TEST(EngineFrames, AllocateByDescriptor) {
    struct AllocCase {
        std::vector<uint32_t> dims;
        int type;
        std::vector<int> sizes;  // rows, cols (or n-dim sizes)
    };
    const AllocCase cases[] = {
        {{3, 4, 5}, CV_8UC3, {4, 5}},
        {{1, 4, 5}, CV_32FC1, {4, 5}},
        {{2, 4, 5}, CV_32FC2, {4, 5}},
        {{6}, CV_32FC1, {6, 1}},
        {{2, 6}, CV_32FC1, {6, 2}},
        {{1, 2, 3, 4}, CV_32F, {1, 2, 3, 4}},
    };
    for (const AllocCase &c : cases) {
        SCOPED_TRACE(c.dims.size());
        RecordingEngine engine;
        engine.SetModelInputDesc({TensorDesc("in", c.dims)});
        engine.SetIONames({"in"}, {"out"});
        ASSERT_TRUE(engine.AllocateInferFrame(5));
        const cv::Mat &frame = engine.inputFrames[0];
        EXPECT_EQ(frame.type(), c.type);
        EXPECT_EQ(std::vector<int>(frame.size.p, frame.size.p + frame.dims), c.sizes);
        cv::Mat flat = frame.reshape(1, 1);
        EXPECT_EQ(cv::countNonZero(flat != 5), 0);
        EXPECT_FALSE(engine.hasAuxInput);
        EXPECT_EQ(engine.padValue, 5);
    }

    // Two four-channel inputs keep a CV_8UC3 frame for the second input. They also set hasAuxInput
    // and add a one-channel auxFrame of the input's 8x6, filled with the pad 3.
    RecordingEngine four;
    four.SetModelInputDesc({TensorDesc("a", {4, 6, 8}), TensorDesc("b", {4, 6, 8})});
    four.SetIONames({"a", "b"}, {"out"});
    ASSERT_TRUE(four.AllocateInferFrame(3));
    EXPECT_TRUE(four.hasAuxInput);
    EXPECT_EQ(four.inputFrames[1].type(), CV_8UC3);
    EXPECT_EQ(four.auxFrame.type(), CV_8UC1);
    EXPECT_EQ(four.auxFrame.size(), cv::Size(8, 6));
    EXPECT_TRUE(AllEqual(four.auxFrame, 3));
}

// The auxiliary image is resized to the full 40x40 aux frame; the ROI is not applied to it. The
// main frame uses the square ROI, so its fit is 40x40.
TEST(EngineFrames, AuxiliaryImageIsResizedWhole) {
    RecordingEngine engine;
    engine.SetModelInputDesc({TensorDesc("in", {4, 40, 40})});
    engine.SetIONames({"in"}, {"out"});
    engine.AllocateInferFrame(0);
    const cv::Mat rgb = RandomImage(40, 80, CV_8UC3, 11);
    const cv::Mat aux = RandomImage(40, 80, CV_8UC1, 12);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(engine.SetInferFrame(rgb.data, FrameDesc("in", 80, 40), aux, cv::Rect(0, 0, 40, 40),
                                     FrameColorFormat::rgb, w, h));
    EXPECT_EQ(cv::Size(w, h), cv::Size(40, 40));
    EXPECT_EQ(Diff(engine.auxFrame, Resized(aux, 40, 40)), 0);

    // Passing an empty aux Mat logs a warning and leaves auxFrame all zero.
    LogCapture log;
    ASSERT_TRUE(engine.PrepareInputFrame(rgb.data, FrameDesc("in", 80, 40), cv::Mat(), FrameColorFormat::rgb, w, h,
                                         nullptr, nullptr));
    EXPECT_TRUE(log.Has("warning|Aux Image is empty, use black img instead"));
    EXPECT_TRUE(AllEqual(engine.auxFrame, 0));
}

// The last argument chooses whether SetInferShape runs. With false, reshapes stays 0. With true
// and reshapeResult false, the load throws.
TEST(EngineFrames, RawLoads) {
    RecordingEngine engine;
    engine.SetUpInput("in", 2, 3, 4, 0);
    std::vector<float> values(2 * 3 * 4, 1.5f);
    const TensorDesc desc("in", {2, 3, 4});
    ASSERT_TRUE(engine.LoadInputFrame(values.data(), desc, nullptr, nullptr, nullptr, false));
    // The frame points into `values`, so the caller's array must outlive any use of the frame.
    EXPECT_EQ(engine.inputFrames[0].data, reinterpret_cast<uchar *>(values.data()));  // a view
    EXPECT_EQ(engine.inputFrames[0].type(), CV_32FC2);
    EXPECT_EQ(engine.reshapes, 0);
    engine.reshapeResult = false;
    ExpectThrowText([&] { engine.LoadInputFrame(values.data(), desc, nullptr, nullptr, nullptr, true); },
                    "SetInferShape Failed");

    // Four int32 dims give a four-dimensional CV_32S frame.
    std::vector<int32_t> ints(2 * 3 * 4 * 5, 1);
    const TensorDesc four("in", {2, 3, 4, 5});
    ASSERT_TRUE(engine.SetInferFrame(ints.data(), four));
    EXPECT_EQ(engine.inputFrames[0].dims, 4);
    EXPECT_EQ(engine.inputFrames[0].depth(), CV_32S);

    // A five-dim descriptor only logs an error. SetInferFrame still returns true and keeps the
    // previous frame's data. A null float pointer throws instead.
    LogCapture log;
    const cv::Mat before = engine.inputFrames[0];
    ASSERT_TRUE(engine.SetInferFrame(ints.data(), TensorDesc("in", {1, 1, 2, 3, 4})));
    EXPECT_TRUE(log.Has("error|Create inference frame does not support dimension 5"));
    EXPECT_EQ(engine.inputFrames[0].data, before.data);
    EXPECT_THROW(engine.SetInferFrame(static_cast<const float *>(nullptr), desc), std::invalid_argument);
}

// Before any descriptor is set, the sizes are 0, and so is an index past the descriptors (index 2
// of two). An empty descriptor list is refused with a logged error.
TEST(EngineFrames, BaseDefaultsAndRefusals) {
    LogCapture log;
    RecordingEngine engine;
    EXPECT_EQ(engine.GetInputWidth(), 0u);
    EXPECT_EQ(engine.GetInputHeight(), 0u);
    EXPECT_EQ(engine.GetInputChannels(), 0u);
    EXPECT_EQ(engine.ReservedQuery(), 0);
    ExpectThrowText([&] { engine.SetModelInputDesc({}); }, "Assertion error.");
    EXPECT_TRUE(log.Has("error|SetModelInputDesc: empty tensor descs are not valid"));

    engine.SetModelInputDesc({TensorDesc("a", {3, 20, 30}), TensorDesc("b", {1, 5, 6})});
    EXPECT_EQ(engine.GetInputWidth(), 30u);
    EXPECT_EQ(engine.GetInputHeight(), 20u);
    EXPECT_EQ(engine.GetInputChannels(), 3u);
    EXPECT_EQ(engine.GetInputWidth(1u), 6u);
    EXPECT_EQ(engine.GetInputHeight(1u), 5u);
    EXPECT_EQ(engine.GetInputChannels(1u), 1u);
    EXPECT_EQ(engine.GetInputWidth(2u), 0u);
    // inferWidth takes the first descriptor's width, 30.
    EXPECT_EQ(engine.inferWidth, 30u);

    // SetIONames resizes inputFrames to the count of input names, growing to 3 and then shrinking
    // to 1.
    engine.SetIONames({"a", "b", "c"}, {"o"});
    EXPECT_EQ(engine.inputFrames.size(), 3u);
    engine.SetIONames({"a"}, {"o"});
    EXPECT_EQ(engine.inputFrames.size(), 1u);

    engine.SetModelOutputDesc({TensorDesc("o", {1, 2, 3, 4})});
    EXPECT_EQ(engine.GetOutputDims("o"), (std::vector<uint32_t>{1, 2, 3, 4}));
    // Output dims are found by name. An unknown name throws rather than returning an empty list.
    ExpectThrowText([&] { engine.GetOutputDims("x"); }, "failed to get output size");

    ExpectThrowText([&] { engine.GetCompactOutputBuffer("o"); }, "Not implemented yet.");
    ExpectThrowText([&] { engine.SetDynamicInferShape({}); }, "Not implemented yet.");
    EXPECT_TRUE(log.Has("info|GetCompactOutputBuffer: Not implemented yet."));
    // Each "Not implemented yet." message is logged exactly once to each of the three loggers: CV,
    // CONSOLE and SYSTEM.
    EXPECT_EQ(log.Count("CV|info|SetDynamicInferShape: Not implemented yet."), 1u);
    EXPECT_EQ(log.Count("CONSOLE|info|SetDynamicInferShape: Not implemented yet."), 1u);
    EXPECT_EQ(log.Count("SYSTEM|info|GetCompactOutputBuffer: Not implemented yet."), 1u);
}
