// MNNEngine through the back-end: loading from files, session tensors checked
// against the configured names and shapes, output descriptors and host
// outputs, image conversion, the built-in image selection when the file is
// missing (empty images in this binary), failures and release.
#include "impl_mnn/mnn_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "engine/engine_backend.h"
#include "engine_test_util.h"
#include "model_fixtures/mnn_writer.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using engine_test::ExpectThrowText;
using engine_test::Gradient;
using engine_test::LogCapture;
namespace mf = model_fixtures;
namespace mm = MNN;

namespace {

// Input "in" of 1 x 3 x h x w, then a pass-through to each named output.
std::string WritePassThrough(const std::string &path, int w, int h, const std::vector<std::string> &outputs = {"out"}) {
    // Every requested output gets its own pass-through fed by "in", so each output carries the
    // same 1 x 3 x h x w data. The path is returned unchanged so a test can write the model and
    // use its path in one expression.
    mf::MnnModelWriter writer;
    writer.Input("in", {1, 3, h, w});
    for (const std::string &out : outputs) {
        writer.PassThrough("drop_" + out, "in", out);
    }
    writer.Write(path);
    return path;
}

using Backend = engine_test::ExposedBackend;

// Wraps CreateEngine with automatic engine choice, model name "M", the single input "in" and three
// channels. The log lines checked below contain "M" and "in", so renaming either means changing
// the expected text.
bool Create(Backend &backend, const std::string &path, int w, int h, const std::vector<std::string> &outputs = {"out"},
            InputChannelOrder order = InputChannelOrder::rgb) {
    return backend.CreateEngine(NeuralEngineType::automatic, "M", path, {"in"}, outputs, w, h, 3, order, 0);
}

}  // namespace

TEST(MNNEngine, LoadsAndDescribesSessionTensors) {
    vexa_test::TempDir dir;
    // The file lists its outputs as b then a, while the engine is asked for a then b. The
    // descriptor order checked below therefore cannot come from the file's output order.
    const std::string path = WritePassThrough(dir.file("pass.mnn"), 5, 4, {"b", "a"});
    LogCapture log;
    Backend backend;
    ASSERT_TRUE(Create(backend, path, 5, 4, {"a", "b"}));
    EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::mnn);
    // (1, e0, e1, e2) of the 1 x 3 x 4 x 5 output, in name order.
    ASSERT_EQ(backend.engine->outputDescs.size(), 2u);
    EXPECT_EQ(backend.engine->outputDescs[0].name, "a");
    EXPECT_EQ(backend.engine->outputDescs[1].name, "b");
    // For the 1x3x4x5 output this gives 1, 1, 3, 4: a leading 1 and then the first three extents,
    // so the width 5 does not appear.
    EXPECT_EQ(backend.GetOutputDims("a"), (std::vector<uint32_t>{1, 1, 3, 4}));
    EXPECT_TRUE(log.Has("debug|Input tensor shape: 1x3x4x5"));
    EXPECT_TRUE(log.Has("debug|Dimension type: "));
    EXPECT_TRUE(log.Has("debug|Output name: a"));
    EXPECT_TRUE(log.Has("debug|Tensor shape: 1x3x4"));
    EXPECT_TRUE(log.Has("info|Initialize::M"));
    // Comparing the positions of the two log lines checks that a is described before b, matching
    // the descriptor order.
    EXPECT_LT(log.Text().find("Output name: a"), log.Text().find("Output name: b"));
}

TEST(MNNEngine, ConvertsWithTheFirstMeanAndScale) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir.file("pass.mnn"), 5, 4);
    Backend backend;
    ASSERT_TRUE(Create(backend, path, 5, 4));
    const cv::Mat image = Gradient(5, 4);
    const float mean[3] = {1.0f, 2.0f, 3.0f};
    const float scale[3] = {0.5f, 2.0f, -1.0f};
    const float otherMean[3] = {50.0f, 50.0f, 50.0f};
    const TensorDesc desc("in", {3, 4, 5});
    int32_t w = 0, h = 0;
    // The same engine loads the image twice, first with mean and then with otherMean. The expected
    // values use mean both times, so the second load must still subtract the first mean.
    for (const float *m : {mean, otherMean}) {
        ASSERT_TRUE(backend.LoadInputFrame(image.data, desc, FrameColorFormat::rgb, m, scale, w, h));
        // Only on the first pass: before any run the host output is null, yet the channel buffer
        // of the output already exists.
        if (m == mean) {
            EXPECT_EQ(backend.engine->GetOutputBuffer("out"), nullptr);  // no run yet
            EXPECT_NE(backend.engine->GetOutputChannelBuffer("out", 0), nullptr);
        }
        ASSERT_TRUE(backend.RunEngine());
        const float *out = backend.GetOutputBuffer("out", 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(backend.GetOutputBuffer("out", 2), out);  // channel ignored: planes indexed by the caller
        // 60 floats are 3 channels x 4 rows x 5 columns, which is the whole NCHW output rather
        // than one plane.
        ASSERT_EQ(backend.GetOutputBufferLength("out", 0), 60u);
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 20; ++i) {
                // Pixel i lies at row i / 5 and column i % 5 of the 5-wide image. For example, i =
                // 7 is row 1, column 2, and its channel k lands at out[k * 20 + 7].
                const float x = image.at<cv::Vec3b>(i / 5, i % 5)[k];
                ASSERT_FLOAT_EQ(out[k * 20 + i], (x - mean[k]) * scale[k]) << k << " " << i;
            }
        }
    }
    // An output name that was never configured makes GetOutputBuffer throw std::out_of_range
    // instead of returning null.
    EXPECT_THROW(backend.GetOutputBuffer("unknown", 0), std::out_of_range);
}

TEST(MNNEngine, RawInputAndRefusedOrders) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir.file("pass.mnn"), 2, 2);
    Backend raw;
    // The engine is built in two steps so that the 3x2x2 input TensorDesc and the raw order are
    // passed directly instead of through CreateEngine.
    raw.InitEngine(NeuralEngineType::mnn, "Raw", path);
    ASSERT_TRUE(raw.BindEngineParams(path, {"in"}, {"out"}, {TensorDesc("in", {3, 2, 2})}, {},
                                     {InputChannelOrder::raw}, 0));
    std::vector<float> values(12);
    for (int i = 0; i < 12; ++i) values[i] = i * 0.25f;
    const float mean[3] = {100, 100, 100};
    // The 12 floats fill 3 x 2 x 2 and a mean of 100 is passed, yet the output must equal the
    // input: raw input gets no mean here, and the scale is null.
    ASSERT_TRUE(raw.engine->LoadInputFrame(values.data(), TensorDesc("in", {3, 2, 2}), nullptr, mean, nullptr, false));
    ASSERT_TRUE(raw.RunEngine());
    const float *out = raw.GetOutputBuffer("out", 0);
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(out[i], i * 0.25f);  // no mean applied

    LogCapture log;
    Backend bgr;
    // Creation accepts the bgr order; the failure only shows when a frame is converted.
    ASSERT_TRUE(Create(bgr, path, 2, 2, {"out"}, InputChannelOrder::bgr));
    const cv::Mat image = Gradient(2, 2);
    int32_t w = 0, h = 0;
    ExpectThrowText([&] { bgr.LoadInputFrame(image.data, TensorDesc("in", {3, 2, 2}), FrameColorFormat::rgb, nullptr,
                                             nullptr, w, h); },
                    "Not implemented yet.");
    EXPECT_TRUE(log.Has("info|CopyFrameToInputBuffer: Not implemented yet."));
    // An input name that was not configured is rejected with an assertion error, and the name is
    // logged in an error line.
    ExpectThrowText([&] { bgr.engine->CopyFrameToInputBuffer("other", nullptr, nullptr); }, "Assertion error.");
    EXPECT_TRUE(log.Has("error|Input name other does not exists"));
    // For the calls shown, these three entry points throw "Not implemented yet."
    ExpectThrowText([&] { bgr.engine->SetInferShape(TensorDesc("in", {3, 2, 2})); }, "Not implemented yet.");
    ExpectThrowText([&] { bgr.engine->CopyFrameToInputBuffer("in", 0u); }, "Not implemented yet.");
    ExpectThrowText([&] { bgr.engine->CopyBufferToInputBuffer("in", nullptr, 0); }, "Not implemented yet.");
}

TEST(MNNEngine, ConfiguredTensorsTheModelLacks) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir.file("pass.mnn"), 5, 4);
    struct LackCase {
        std::vector<std::string> inputs, outputs;
        int w, h;
        std::string line;
    };
    // Each case breaks one thing against the written 1x3x4x5 model: the input name, the output
    // name, or the width and height swapped, which configures it as 1x3x5x4.
    const LackCase cases[] = {
        {{"image"}, {"out"}, 5, 4, "error|Input image does not exist in model M"},
        {{"in"}, {"scores"}, 5, 4, "error|Output scores does not exist in model M"},
        {{"in"}, {"out"}, 4, 5, "error|Input in of model M is 1x3x4x5, configured as 1x3x5x4"},
    };
    for (const LackCase &c : cases) {
        LogCapture log;
        Backend backend;
        ExpectThrowText([&] { backend.CreateEngine(NeuralEngineType::automatic, "M", path, c.inputs, c.outputs, c.w,
                                                   c.h, 3, InputChannelOrder::rgb, 0); },
                        "Engine Initialization Failed");
        EXPECT_TRUE(log.Has(c.line)) << log.Text();
        // After a failed creation the engine object still exists but has no session. Input copies
        // throw, and RunEngine returns false with a not-ready error.
        EXPECT_THROW(backend.engine->CopyFrameToInputBuffer(c.inputs[0], nullptr, nullptr), std::runtime_error);
        EXPECT_FALSE(backend.RunEngine());
        EXPECT_TRUE(log.Has("error|MNN session of model M is not ready"));
    }
}

TEST(MNNEngine, MissingFilesAndBuiltInSelection) {
    vexa_test::TempDir dir;
    struct PathCase {
        std::string path;
        std::vector<std::string> lines;
    };
    // Only some missing paths fall back to a built-in model chosen from words in the path, and
    // these fail because this build has none. PTZ.mnn and lowercase keensight.mnn only report the
    // missing path.
    const PathCase cases[] = {
        {"/nonexistent/ptz/KeenSight.mnn",
         {"info|Model path /nonexistent/ptz/KeenSight.mnn does not exist, use built-in PTZ model",
          "error|Built-in PTZ model is not available in this build"}},
        {"/nonexistent/KeenSight_v2.mnn",
         {"info|Model path /nonexistent/KeenSight_v2.mnn does not exist, use built-in KeenSight model",
          "error|Built-in KeenSight model is not available in this build"}},
        {"/nonexistent/PTZ.mnn", {"error|Model path /nonexistent/PTZ.mnn does not exist!"}},
        {"/nonexistent/keensight.mnn", {"error|Model path /nonexistent/keensight.mnn does not exist!"}},
    };
    for (const PathCase &c : cases) {
        LogCapture log;
        MNNEngine engine;
        EXPECT_FALSE(engine.Initialize(c.path));
        for (const std::string &line : c.lines) {
            EXPECT_TRUE(log.Has(line)) << log.Text();
        }
        // Cases with a single expected line are the ones without a fallback, so no mention of
        // "built-in" may appear at all.
        if (c.lines.size() == 1) {
            EXPECT_FALSE(log.Has("built-in"));
        }
    }

    // A file that opens is used whatever words its path holds.
    const std::string named = WritePassThrough(dir.file("ptz_KeenSight.mnn"), 3, 3);
    LogCapture log;
    Backend backend;
    ASSERT_TRUE(Create(backend, named, 3, 3));
    EXPECT_FALSE(log.Has("built-in"));

    // A file holding text that is not a model makes creation throw after the interpreter cannot be
    // built.
    std::ofstream(dir.file("garbage.mnn")) << "not a model at all";
    Backend garbage;
    ExpectThrowText([&] { Create(garbage, dir.file("garbage.mnn"), 3, 3); }, "Engine Initialization Failed");
    EXPECT_TRUE(log.Has("error|Failed to create MNN interpreter"));
}

TEST(MNNEngine, ReleaseDropsTheSession) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir.file("pass.mnn"), 3, 3);
    LogCapture log;
    Backend backend;
    ASSERT_TRUE(Create(backend, path, 3, 3));
    ASSERT_TRUE(backend.RunEngine());
    // Release drops the session but keeps the configured names. Afterwards there is no channel
    // buffer, runs fail, the output length reads 0 and input copies throw.
    EXPECT_TRUE(backend.engine->Release());
    EXPECT_TRUE(log.Has("info|ReleaseEngine::M"));
    EXPECT_EQ(backend.engine->GetOutputChannelBuffer("out", 0), nullptr);
    EXPECT_EQ(backend.engine->inputNames, std::vector<std::string>{"in"});  // names stay
    EXPECT_FALSE(backend.RunEngine());
    EXPECT_EQ(backend.GetOutputBufferLength("out", 0), 0u);
    ExpectThrowText([&] { backend.engine->CopyFrameToInputBuffer("in", nullptr, nullptr); }, "Assertion error.");
}
