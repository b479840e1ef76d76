// Real photographs through a pass-through model (Input, then Dropout) in every
// colour format: the engine's output planes must equal cv::resize of the
// photograph into the letterbox plus the mean/scale arithmetic.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/engine_backend.h"
#include "engine_test_util.h"
#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"
#include "qelt/optiva/object_detector.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
namespace mf = model_fixtures;

namespace {

// Both pass-through models take a 320 x 320 input, and every output plane is compared against a
// 320 x 320 expected image.
constexpr int kInput = 320;
// This padding value is given to CreateEngine. The expected image starts filled with it, so every
// pixel outside the resized photograph holds 114 in each channel before mean and scale.
constexpr uint8_t kPad = 114;

// The test asserts that each file can be read, so a missing photograph fails the test rather than
// skipping it.
const char *const kPhotographs[] = {
    "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
    "/usr/share/doc/opencv-doc/examples/data/messi5.jpg",
    "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
};

std::string WritePassThroughNcnn(const vexa_test::TempDir &dir) {
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", kInput, kInput, 3));
    model.layers.push_back(mf::NcnnLayerOf("Dropout", "drop", {"in"}, {"out"}));
    mf::WriteNcnnModel(model, dir.file("pass"));
    return dir.file("pass.param");
}

std::string WritePassThroughMnn(const vexa_test::TempDir &dir) {
    mf::MnnModelWriter writer;
    writer.Input("in", {1, 3, kInput, kInput});
    writer.PassThrough("drop", "in", "out");
    writer.Write(dir.file("pass.mnn"));
    return dir.file("pass.mnn");
}

struct Buffer {
    cv::Mat pixels;  // what the caller hands in
    cv::Mat rgb;     // the same frame in RGB order (three channels)
};

// The photograph in `format`, cut to even sizes (nv12 needs them).
Buffer MakeBuffer(const cv::Mat &bgr, FrameColorFormat format) {
    // rgb is the reference the expected letterbox is built from. For gray and nv12 it is converted
    // back from the reduced format, so it carries the same loss as the engine's input.
    Buffer b;
    switch (format) {
    case FrameColorFormat::rgb:
        cv::cvtColor(bgr, b.pixels, cv::COLOR_BGR2RGB);
        b.rgb = b.pixels;
        break;
    case FrameColorFormat::bgr:
        b.pixels = bgr.clone();
        cv::cvtColor(bgr, b.rgb, cv::COLOR_BGR2RGB);
        break;
    case FrameColorFormat::gray:
        cv::cvtColor(bgr, b.pixels, cv::COLOR_BGR2GRAY);
        cv::cvtColor(b.pixels, b.rgb, cv::COLOR_GRAY2RGB);
        break;
    case FrameColorFormat::nv12: {
        int w = 0, h = 0;
        // The w and h written by BGRToNV12 are not used here.
        BGRToNV12(bgr, b.pixels, w, h);
        cv::cvtColor(b.pixels, b.rgb, cv::COLOR_YUV2RGB_NV12);
        break;
    }
    }
    return b;
}

}  // namespace

// Channel k of the output: ncnn hands out each plane, MNN one NCHW buffer.
const float *Plane(EngineBackend &backend, int k) {
    // For MNN, channel k starts k * 320 * 320 floats into the single buffer; for example, k = 2
    // starts at 204800.
    if (backend.GetEngineType() == NeuralEngineType::ncnn) {
        return backend.GetOutputBuffer("out", k);
    }
    const float *all = backend.GetOutputBuffer("out", 0);
    return all ? all + size_t(k) * kInput * kInput : nullptr;
}

TEST(Photographs, LetterboxedThroughBothEngines) {
    vexa_test::TempDir dir;
    const std::string models[] = {WritePassThroughNcnn(dir), WritePassThroughMnn(dir)};
    const float mean[3] = {127.5f, 127.5f, 127.5f};
    const float scale[3] = {1 / 127.5f, 1 / 127.5f, 1 / 127.5f};
    const FrameColorFormat formats[] = {FrameColorFormat::rgb, FrameColorFormat::bgr, FrameColorFormat::gray,
                                        FrameColorFormat::nv12};
    for (const char *path : kPhotographs) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(photo.empty()) << path << " is missing (scripts/install-deps.sh installs it)";
        // Clearing the low bit rounds each side down to even, for example 513 to 512.
        const cv::Mat even = photo(cv::Rect(0, 0, photo.cols & ~1, photo.rows & ~1)).clone();
        for (const FrameColorFormat format : formats) {
            for (const std::string &model : models) {
                SCOPED_TRACE(std::string(path) + " format " + std::to_string(static_cast<int>(format)) + " " + model);
                const Buffer buffer = MakeBuffer(even, format);
                EngineBackend backend;
                ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::automatic, "Pass", model, {"in"}, {"out"}, kInput,
                                                 kInput, 3, InputChannelOrder::rgb, kPad));
                int32_t fitW = 0, fitH = 0;
                const TensorDesc frameDesc(
                    "in", {3, static_cast<uint32_t>(buffer.rgb.rows), static_cast<uint32_t>(buffer.rgb.cols)});
                ASSERT_TRUE(backend.LoadInputFrame(buffer.pixels.data, frameDesc, format, mean, scale, fitW, fitH));
                ASSERT_TRUE(backend.RunEngine());

                // The size from FitInferSize must match the one LoadInputFrame reported. The
                // resized photograph sits in the top-left corner, with padding to the right and
                // below.
                const cv::Size fit = FitInferSize(kInput, kInput, buffer.rgb.cols, buffer.rgb.rows);
                ASSERT_EQ(cv::Size(fitW, fitH), fit);
                cv::Mat expected(kInput, kInput, CV_8UC3, cv::Scalar::all(kPad));
                cv::Mat region = expected(cv::Rect(0, 0, fit.width, fit.height));
                cv::resize(buffer.rgb, region, fit, 0, 0, cv::INTER_LINEAR);
                std::vector<cv::Mat> planes;
                cv::split(expected, planes);

                for (int k = 0; k < 3; ++k) {
                    const float *out = Plane(backend, k);
                    ASSERT_NE(out, nullptr);
                    cv::Mat want;
                    planes[k].convertTo(want, CV_32F);
                    want = (want - mean[k]) * scale[k];
                    // The Mat wraps the engine's buffer without copying; const_cast is needed
                    // because this cv::Mat constructor takes a non-const pointer.
                    const cv::Mat got(kInput, kInput, CV_32F, const_cast<float *>(out));
                    // (p - 127.5) / 127.5 maps 0..255 to -1..1, and every value must match within
                    // 1e-5.
                    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-5) << "channel " << k;
                }
            }
        }
    }
}
