// MNN stand-in API: interpreter and session life cycle, session inputs and
// outputs, host tensors in both layouts, and the image conversion.
#include <gtest/gtest.h>

#include <MNN/ImageProcess.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include "mnn_test_util.h"

namespace {

using model_fixtures::MnnModelWriter;
using mnn_test::Runner;
namespace mm = vexa::mnn_model;

// x (1x3x2x3) -> relu -> "b"; x -> sigmoid -> "mid" -> tanh -> "a"; unused input "spare".
std::string TwoOutputModel(bool listOutputs) {
    // x has 1 * 3 * 2 * 3 = 18 values. "spare" is declared but never read by any op.
    MnnModelWriter w;
    w.Input("x", {1, 3, 2, 3});
    w.Input("spare", {1, 1, 1, 1});
    w.Plain(mm::OpType::ReLU, "relu", {"x"}, {"b"});
    w.Plain(mm::OpType::Sigmoid, "sigmoid", {"x"}, {"mid"});
    w.Plain(mm::OpType::TanH, "tanh", {"mid"}, {"a"});
    // With the list, the model names "mid" as an output even though tanh reads it. Without the
    // list, the session falls back to the tensors that no op reads.
    if (listOutputs) w.Outputs({"b", "mid", "a"});
    return w.Bytes();
}

// std::map iterates its keys in sorted order, so the names come back alphabetical whatever order
// the model declares them in.
std::vector<std::string> Names(const std::map<std::string, MNN::Tensor*>& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) names.push_back(entry.first);
    return names;
}

// Checks input lookup by name and by null, the outputs chosen with and without a declared list,
// and the values a run produces.
TEST(MnnApi, SessionInputsAndOutputs) {
    Runner runner;
    ASSERT_TRUE(runner.Load(TwoOutputModel(false)));
    auto& net = *runner.interpreter;
    MNN::Tensor* x = net.getSessionInput(runner.session, "x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->shape(), (std::vector<int>{1, 3, 2, 3}));
    EXPECT_EQ(x->getDimensionType(), MNN::Tensor::CAFFE);
    // A null name yields the same tensor as "x", while an unknown name yields nullptr.
    EXPECT_EQ(net.getSessionInput(runner.session, nullptr), x);
    EXPECT_EQ(net.getSessionInput(runner.session, "nope"), nullptr);
    // An input that no op reads still gets a session input.
    EXPECT_NE(net.getSessionInput(runner.session, "spare"), nullptr);
    // Without an output list: the tensors no op reads, with shapes before any run.
    const auto& outputs = net.getSessionOutputAll(runner.session);
    // "mid" is left out because tanh reads it, and "spare" is left out although it is never read.
    // The outputs already carry their shapes before any run.
    EXPECT_EQ(Names(outputs), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(outputs.at("a")->shape(), (std::vector<int>{1, 3, 2, 3}));
    // A null session is refused with INVALID_VALUE instead of running.
    EXPECT_EQ(net.runSession(nullptr), MNN::INVALID_VALUE);

    Runner listed;
    ASSERT_TRUE(listed.Load(TwoOutputModel(true)));
    // Once listed, "mid" joins the outputs beside the two leaves.
    EXPECT_EQ(Names(listed.interpreter->getSessionOutputAll(listed.session)),
              (std::vector<std::string>{"a", "b", "mid"}));
    std::map<std::string, mnn_test::Blob> out;
    // 18 values fill x; Run copies them in and reads every session output into out.
    const auto values = mnn_test::Pattern(18, 3);
    ASSERT_TRUE(listed.Run({{"x", values}}, out));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The expected values are computed on the host: mid is sigmoid of the input, a is tanh of
        // mid, and b is relu of the input.
        const float mid = 1.0f / (1.0f + std::exp(-values[i]));
        EXPECT_NEAR(out["mid"].values[i], mid, 1e-5f);
        EXPECT_NEAR(out["a"].values[i], std::tanh(mid), 1e-5f);
        EXPECT_FLOAT_EQ(out["b"].values[i], std::max(values[i], 0.0f));
    }
}

// Outputs listed by name that Const ops produce, as detector fixtures declare
// them: read back in their declared shapes, with or without computed outputs.
struct ConstantOutputCase {
    const char* label;
    // Adds the inputs, ops and output list to the fresh writer that each case starts from.
    std::function<void(MnnModelWriter&)> build;
    std::map<std::string, mnn_test::Blob> expected;  // every output of the session
};

// Each case is loaded and run twice. The output map must match exactly, in names, shapes and
// values.
TEST(MnnApi, ConstantOutputs) {
    const std::vector<float> x = mnn_test::Pattern(48, 5);
    std::vector<float> relu(x.size());
    std::vector<float> doubled(x.size());
    // relu and doubled hold the expected "y" for the cases that compute it from x.
    std::transform(x.begin(), x.end(), relu.begin(), [](float v) { return std::max(v, 0.0f); });
    std::transform(x.begin(), x.end(), doubled.begin(), [](float v) { return 2.0f * v; });
    const std::vector<ConstantOutputCase> cases = {
        {"constants only, beside an unused input",
         [](MnnModelWriter& w) {
             w.Input("x", {1, 3, 4, 4});
             w.Const("anchors", {1, 2, 3}, mnn_test::Iota(6, 0.5f));
             // An empty shape gives a scalar constant holding one value.
             w.Const("scale", {}, {7.0f});
             w.Outputs({"anchors", "scale"});
         },
         {{"anchors", {{1, 2, 3}, mnn_test::Iota(6, 0.5f)}}, {"scale", {{}, {7.0f}}}}},
        {"mixed with a computed output",
         [](MnnModelWriter& w) {
             w.Input("x", {1, 3, 4, 4});
             w.Const("k", {4}, {1.0f, -2.0f, 3.0f, -4.0f});
             w.Plain(mm::OpType::ReLU, "relu", {"x"}, {"y"});
             w.Outputs({"k", "y"});
         },
         {{"k", {{4}, {1.0f, -2.0f, 3.0f, -4.0f}}}, {"y", {{1, 3, 4, 4}, relu}}}},
        {"a constant an op also reads",
         [](MnnModelWriter& w) {
             w.Input("x", {1, 3, 4, 4});
             w.Const("k", {1}, {2.0f});
             // k feeds the multiply and is also listed as an output, so a constant with a reader
             // must still come out unchanged.
             w.BinaryOp("mul", "x", "k", "y", mm::BinaryOpOperation::MUL);
             w.Outputs({"y", "k"});
         },
         {{"k", {{1}, {2.0f}}}, {"y", {{1, 3, 4, 4}, doubled}}}},
        {"NCHW constant named like the net's own placeholder",
         [](MnnModelWriter& w) {
             w.Input("x", {1, 3, 4, 4});
             // Both names start with '#', as the net's own placeholder does. They must still come
             // out as these constants' own values and shapes.
             w.Const("#unused", {1, 2, 1, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
             w.Const("#unused#sink", {1, 1}, {5.0f});
             w.Outputs({"#unused", "#unused#sink"});
         },
         {{"#unused", {{1, 2, 1, 2}, {1.0f, 2.0f, 3.0f, 4.0f}}}, {"#unused#sink", {{1, 1}, {5.0f}}}}},
    };
    for (const auto& tc : cases) {
        MnnModelWriter w;
        tc.build(w);
        Runner runner;
        ASSERT_TRUE(runner.Load(w.Bytes())) << tc.label;
        // The session's inputs are the model's, whatever the outputs need.
        EXPECT_EQ(Names(runner.interpreter->getSessionInputAll(runner.session)), (std::vector<std::string>{"x"}))
            << tc.label;
        // A null name still resolves to x when the outputs are constants.
        EXPECT_EQ(runner.interpreter->getSessionInput(runner.session, nullptr),
                  runner.interpreter->getSessionInput(runner.session, "x"))
            << tc.label;
        // Running twice shows that constant and computed outputs keep their values on a rerun, not
        // only after the first run.
        for (int run = 0; run < 2; ++run) {
            std::map<std::string, mnn_test::Blob> out;
            ASSERT_TRUE(runner.Run({{"x", x}}, out)) << tc.label;
            // Comparing sizes first means an extra or missing output fails the case before any
            // values are compared.
            ASSERT_EQ(out.size(), tc.expected.size()) << tc.label;
            for (const auto& [name, blob] : tc.expected) {
                EXPECT_EQ(out[name].shape, blob.shape) << tc.label << ": " << name;
                // Asserted, not expected, so the loop below never indexes past a shorter result.
                ASSERT_EQ(out[name].values.size(), blob.values.size()) << tc.label << ": " << name;
                for (std::size_t i = 0; i < blob.values.size(); ++i) {
                    EXPECT_FLOAT_EQ(out[name].values[i], blob.values[i]) << tc.label << ": " << name << " at " << i;
                }
            }
        }
    }
}

// The inputs are built with RawOp so that their declared data format and extents can be set
// directly.
TEST(MnnApi, InputShapes) {
    MnnModelWriter w;
    auto& b = w.Builder();
    // nhwc is declared in N, H, W, C order; unknown holds a -1 and a 0 extent.
    const std::vector<int> nhwc = {1, 4, 5, 3}, unknown = {-1, 2, 0, 3};
    w.RawOp(static_cast<int>(mm::OpType::Input), "n", {}, {w.Tensor("n")}, mm::OpParameter::Input,
            mm::CreateInputDirect(b, &nhwc, mm::DataType::DT_FLOAT, mm::MNN_DATA_FORMAT::NHWC).Union());
    w.RawOp(static_cast<int>(mm::OpType::Input), "u", {}, {w.Tensor("u")}, mm::OpParameter::Input,
            mm::CreateInputDirect(b, &unknown, mm::DataType::DT_FLOAT, mm::MNN_DATA_FORMAT::NCHW).Union());
    w.Plain(mm::OpType::ReLU, "r1", {"n"}, {"y1"});
    w.Plain(mm::OpType::ReLU, "r2", {"u"}, {"y2"});
    Runner runner;
    ASSERT_TRUE(runner.Load(w.Bytes()));
    // NHWC declarations run as NCHW; unknown extents as 1.
    EXPECT_EQ(runner.interpreter->getSessionInput(runner.session, "n")->shape(), (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(runner.interpreter->getSessionInput(runner.session, "u")->shape(), (std::vector<int>{1, 2, 1, 3}));
}

TEST(MnnApi, BufferIsCopiedAndModelCanBeReleased) {
    std::string bytes = TwoOutputModel(false);
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    // Zeroing the caller's bytes after creation checks that the interpreter keeps its own copy;
    // the reported buffer size still equals the original length.
    std::fill(bytes.begin(), bytes.end(), '\0');
    EXPECT_EQ(net->getModelBuffer().second, bytes.size());
    MNN::Session* session = net->createSession(MNN::ScheduleConfig());
    ASSERT_NE(session, nullptr);
    // After releaseModel the buffer pointer reads null and new sessions are refused with a logged
    // reason.
    net->releaseModel();
    EXPECT_EQ(net->getModelBuffer().first, nullptr);
    {
        mnn_test::LogCapture log;
        EXPECT_EQ(net->createSession(MNN::ScheduleConfig()), nullptr);
        EXPECT_NE(log.Text().find("after the model was released"), std::string::npos);
    }
    // The session made before keeps running, and runs alike twice.
    MNN::Tensor* x = net->getSessionInput(session, "x");
    // Filling x with -2 makes mid = sigmoid(-2) = 1 / (1 + e^2), so a is tanh of that. Equal
    // results from two runs show that a rerun leaves the outputs unchanged.
    std::fill(x->host<float>(), x->host<float>() + x->elementSize(), -2.0f);
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    const float first = net->getSessionOutputAll(session).at("a")->host<float>()[0];
    ASSERT_EQ(net->runSession(session), MNN::NO_ERROR);
    EXPECT_EQ(net->getSessionOutputAll(session).at("a")->host<float>()[0], first);
    EXPECT_NEAR(first, std::tanh(1.0f / (1.0f + std::exp(2.0f))), 1e-6f);
    // A second release of the same session returns false.
    EXPECT_TRUE(net->releaseSession(session));
    EXPECT_FALSE(net->releaseSession(session));
}

TEST(MnnApi, FromFile) {
    // The process id in the file name keeps concurrent test processes from writing to the same
    // path.
    const auto path = (std::filesystem::temp_directory_path() / ("mnn_api_" + std::to_string(::getpid()) + ".mnn")).string();
    MnnModelWriter w;
    w.Input("x", {1, 1, 1, 2});
    w.Plain(mm::OpType::ReLU, "r", {"x"}, {"y"});
    w.Write(path);
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromFile(path.c_str()));
    // The file is removed before createSession, so the session is built without reading the file
    // again.
    std::filesystem::remove(path);
    ASSERT_NE(net, nullptr);
    // A model written by MnnModelWriter reads back this business code.
    EXPECT_STREQ(net->bizCode(), "vexa-fixture");
    EXPECT_NE(net->createSession(MNN::ScheduleConfig()), nullptr);
}

TEST(MnnApi, HostTensorLayouts) {
    std::vector<int> shape = {1, 2, 2, 3};
    auto values = mnn_test::Iota(12);
    // CAFFE is NCHW, so shape {1, 2, 2, 3} gives channel 2, height 2 and width 3.
    std::unique_ptr<MNN::Tensor> nchw(MNN::Tensor::create<float>(shape, values.data(), MNN::Tensor::CAFFE));
    ASSERT_NE(nchw, nullptr);
    EXPECT_EQ(nchw->channel(), 2);
    EXPECT_EQ(nchw->height(), 2);
    EXPECT_EQ(nchw->width(), 3);

    // A tensor built from another in TENSORFLOW (NHWC) order takes shape {1, 2, 3, 2} while
    // keeping the same channel and width.
    MNN::Tensor nhwc(nchw.get(), MNN::Tensor::TENSORFLOW);
    EXPECT_EQ(nhwc.shape(), (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(nhwc.channel(), 2);
    EXPECT_EQ(nhwc.width(), 3);
    // For example, h = 0, w = 1, c = 1 is NHWC slot (0 * 3 + 1) * 2 + 1 = 3 and NCHW slot (1 * 2 +
    // 0) * 3 + 1 = 7, so nhwc[3] must equal values[7].
    ASSERT_TRUE(nchw->copyToHostTensor(&nhwc));
    // NHWC element (h, w, c) is NCHW element (c, h, w).
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 3; ++w)
            for (int c = 0; c < 2; ++c) EXPECT_EQ(nhwc.host<float>()[(h * 3 + w) * 2 + c], values[(c * 2 + h) * 3 + w]);

    // Copying back into CAFFE order restores the original shape and every value, so the two
    // conversions undo each other.
    MNN::Tensor back(&nhwc, MNN::Tensor::CAFFE);
    EXPECT_EQ(back.shape(), shape);
    ASSERT_TRUE(nhwc.copyToHostTensor(&back));
    EXPECT_EQ(std::vector<float>(back.host<float>(), back.host<float>() + 12), values);

    // With false as the third argument the tensor gets no host memory, and copying into it fails.
    // Copying into a {1, 2, 2, 2} tensor fails too, since the shapes differ.
    MNN::Tensor noMemory(nchw.get(), MNN::Tensor::CAFFE, false);
    EXPECT_EQ(noMemory.host<float>(), nullptr);
    EXPECT_FALSE(nchw->copyToHostTensor(&noMemory));
    std::unique_ptr<MNN::Tensor> other(MNN::Tensor::create<float>({1, 2, 2, 2}, nullptr, MNN::Tensor::CAFFE));
    EXPECT_FALSE(nchw->copyToHostTensor(other.get()));
    // A zero extent makes create return nullptr.
    EXPECT_EQ(MNN::Tensor::create<float>({1, 0, 2}, nullptr), nullptr);
}

// sourceBytes is the byte width of one source pixel, used to find a pixel's offset in a row.
// tensorChannels is the C extent of the tensor being filled.
struct ConvertCase {
    const char* label;
    MNN::CV::ImageFormat source, dest;
    int sourceBytes, tensorChannels;
    MNN::ErrorCode result;
};

TEST(MnnApi, ImageProcessConvert) {
    // The widest source format needs 12 bytes per row, so every row has trailing bytes that
    // convert must step over by stride.
    const int W = 3, H = 2, stride = 16;  // rows padded past W * 4 bytes
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * H);
    // The bytes vary with position, so a wrong offset or channel shows up as a wrong value.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
    // Destination channel k is expected to hold (pixel - means[k]) * normals[k].
    const float means[] = {10.0f, 20.0f, 30.0f}, normals[] = {0.5f, 0.25f, 2.0f};
    const std::vector<ConvertCase> cases = {
        {"rgb to rgb", MNN::CV::RGB, MNN::CV::RGB, 3, 3, MNN::NO_ERROR},
        {"bgr to rgb", MNN::CV::BGR, MNN::CV::RGB, 3, 3, MNN::NO_ERROR},
        {"rgba to bgr", MNN::CV::RGBA, MNN::CV::BGR, 4, 3, MNN::NO_ERROR},
        {"gray to rgb", MNN::CV::GRAY, MNN::CV::RGB, 1, 3, MNN::NO_ERROR},
        {"gray to gray", MNN::CV::GRAY, MNN::CV::GRAY, 1, 1, MNN::NO_ERROR},
        {"rgb to gray", MNN::CV::RGB, MNN::CV::GRAY, 3, 1, MNN::NOT_SUPPORT},
        {"nv12", MNN::CV::YUV_NV12, MNN::CV::RGB, 1, 3, MNN::NOT_SUPPORT},
        {"channel count unlike the tensor's", MNN::CV::RGB, MNN::CV::RGB, 3, 4, MNN::INPUT_DATA_ERROR},
    };
    // Byte offset of red, green and blue in each 8-bit layout.
    auto offsets = [](MNN::CV::ImageFormat f) -> std::vector<int> {
        switch (f) {
            case MNN::CV::BGR: return {2, 1, 0};
            case MNN::CV::GRAY: return {0, 0, 0};
            // RGB and RGBA keep red, green and blue at offsets 0, 1, 2. GRAY reads byte 0 for
            // every colour.
            default: return {0, 1, 2};
        }
    };
    for (const auto& tc : cases) {
        std::unique_ptr<MNN::CV::ImageProcess> process(
            MNN::CV::ImageProcess::create(tc.source, tc.dest, means, 3, normals, 3));
        std::unique_ptr<MNN::Tensor> tensor(
            MNN::Tensor::create<float>({1, tc.tensorChannels, H, W}, nullptr, MNN::Tensor::CAFFE));
        ASSERT_EQ(process->convert(pixels.data(), W, H, stride, tensor.get()), tc.result) << tc.label;
        // Failing cases check only the returned code.
        if (tc.result != MNN::NO_ERROR) continue;
        const auto src = offsets(tc.source), dst = offsets(tc.dest);
        // Under 3 channels, colour is the index whose destination offset equals k. For RGBA to BGR
        // with k = 0, dst = {2, 1, 0} stops at colour 2 (blue), read from source offset src[2] = 2
        // in 4-byte pixels. With one channel, colour stays 0.
        for (int k = 0; k < tc.tensorChannels; ++k) {
            // Destination channel k holds colour `colour`; find where the source keeps it.
            int colour = 0;
            while (tc.tensorChannels == 3 && dst[static_cast<std::size_t>(colour)] != k) ++colour;
            for (int y = 0; y < H; ++y) {
                for (int x = 0; x < W; ++x) {
                    const float pixel = pixels[static_cast<std::size_t>(y) * stride + x * tc.sourceBytes + src[colour]];
                    // The tensor is NCHW, so channel k's plane starts at k * H * W and the pixel
                    // sits at (k * H + y) * W + x.
                    EXPECT_FLOAT_EQ(tensor->host<float>()[(k * H + y) * W + x], (pixel - means[k]) * normals[k])
                        << tc.label << " channel " << k;
                }
            }
        }
    }
}

TEST(MnnApi, ImageProcessEdges) {
    const std::uint8_t pixels[] = {1, 2, 3, 4, 5, 6};  // 2 x 1 rgb
    std::unique_ptr<MNN::CV::ImageProcess> process(MNN::CV::ImageProcess::create(MNN::CV::RGB, MNN::CV::RGB));
    std::unique_ptr<MNN::Tensor> tensor(MNN::Tensor::create<float>({1, 3, 2, 3}, nullptr, MNN::Tensor::CAFFE));
    // A null source, a zero width, and a stride of 5 below one 2 * 3 byte row each give
    // INPUT_DATA_ERROR. A stride of 0 is accepted below.
    EXPECT_EQ(process->convert(nullptr, 2, 1, 0, tensor.get()), MNN::INPUT_DATA_ERROR);
    EXPECT_EQ(process->convert(pixels, 0, 1, 0, tensor.get()), MNN::INPUT_DATA_ERROR);
    EXPECT_EQ(process->convert(pixels, 2, 1, 5, tensor.get()), MNN::INPUT_DATA_ERROR);  // stride below a row
    // A tensor larger than the image reads the image's edge.
    ASSERT_EQ(process->convert(pixels, 2, 1, 0, tensor.get()), MNN::NO_ERROR);
    const float* t = tensor->host<float>();
    // The image is 2 x 1 and the tensor 3 x 2. Row 0 holds red 1, 4 and a repeated 4 past the
    // right edge, and row 1 repeats row 0 past the bottom edge.
    EXPECT_EQ(std::vector<float>(t, t + 6), (std::vector<float>{1, 4, 4, 1, 4, 4}));  // red plane
    // An NHWC tensor receives interleaved values.
    std::unique_ptr<MNN::Tensor> nhwc(MNN::Tensor::create<float>({1, 1, 2, 3}, nullptr, MNN::Tensor::TENSORFLOW));
    ASSERT_EQ(process->convert(pixels, 2, 1, 0, nhwc.get()), MNN::NO_ERROR);
    // Shape {1, 1, 2, 3} in TENSORFLOW order is height 1, width 2, 3 channels. With no means or
    // normals given, the pixel bytes arrive unchanged in pixel order.
    EXPECT_EQ(std::vector<float>(nhwc->host<float>(), nhwc->host<float>() + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
