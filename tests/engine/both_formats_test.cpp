// One small network written in both model formats gives the same outputs
// through the ncnn and the MNN engine, and both match a plain-loop reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/engine_backend.h"
#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
namespace mf = model_fixtures;
namespace mm = MNN;

namespace {

// Input side for both engines; the stride-2 layer maps it to (10 + 2*1 - 3) / 2 + 1 = 5, so every
// output plane holds 5 x 5 = 25 values, the count read back per channel below.
constexpr int kSide = 10;

// Planar c x h x w tensor.
struct Planes {
    int c, h, w;
    std::vector<float> v;
    // Channel-major index (k*h + y)*w + x; on a 10 x 10 tensor, channel 1, row 2, column 3 lands
    // at (10 + 2)*10 + 3 = 123.
    float &at(int k, int y, int x) { return v[(size_t(k) * h + y) * w + x]; }
    float at(int k, int y, int x) const { return v[(size_t(k) * h + y) * w + x]; }
};

// Square kernel, zero padding, weights [out][in/group][k][k].
Planes Convolve(const Planes &in, int outputs, int kernel, int stride, int pad, int group,
                const std::vector<float> &weights, const std::vector<float> &bias, bool relu) {
    // Output side (in + 2*pad - kernel) / stride + 1: a 3 x 3 kernel with pad 1 and stride 1 keeps
    // 10, and the 1 x 1 kernel with pad 0 keeps 5.
    Planes out{outputs, (in.h + 2 * pad - kernel) / stride + 1, (in.w + 2 * pad - kernel) / stride + 1, {}};
    out.v.assign(size_t(out.c) * out.h * out.w, 0.0f);
    // With group 4 over 4 channels each output reads exactly one input channel, so its weight
    // block is a single 3 x 3 slice, which is why w2 holds 4 * 9 values.
    const int inPerGroup = in.c / group, outPerGroup = outputs / group;
    for (int o = 0; o < outputs; ++o) {
        const int g = o / outPerGroup;
        for (int y = 0; y < out.h; ++y) {
            for (int x = 0; x < out.w; ++x) {
                // Sums start from the bias and run in double, so the reference rounds only once,
                // when it is stored as float.
                double sum = bias[o];
                for (int i = 0; i < inPerGroup; ++i) {
                    for (int ky = 0; ky < kernel; ++ky) {
                        for (int kx = 0; kx < kernel; ++kx) {
                            const int sy = y * stride - pad + ky, sx = x * stride - pad + kx;
                            // Taps outside the input are skipped rather than read, which is what
                            // zero padding amounts to.
                            if (sy < 0 || sx < 0 || sy >= in.h || sx >= in.w) continue;
                            sum += double(weights[((size_t(o) * inPerGroup + i) * kernel + ky) * kernel + kx]) *
                                   in.at(g * inPerGroup + i, sy, sx);
                        }
                    }
                }
                // ReLU clamps after narrowing to float, applied only to the first layer, matching
                // the fused ReLU in both model files.
                out.at(o, y, x) = relu ? std::max(0.0f, float(sum)) : float(sum);
            }
        }
    }
    return out;
}

// A fixed seed gives the same values on every run; each tensor of Net uses its own seed so no two
// share data.
std::vector<float> Random(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

struct Net {
    // Sizes follow [out][in/group][k][k]: layer 1 is 4 x 3 x 3 x 3, layer 2 is depthwise 4 x 1 x 3
    // x 3, layer 3 is a 1 x 1 map from 4 to 2 channels.
    std::vector<float> w1 = Random(4 * 3 * 9, 1), b1 = Random(4, 2);
    std::vector<float> w2 = Random(4 * 9, 3), b2 = Random(4, 4);
    std::vector<float> w3 = Random(2 * 4, 5), b3 = Random(2, 6);
};

std::string WriteNcnn(const Net &n, const std::string &base) {
    mf::NcnnModel m;
    m.layers.push_back(mf::NcnnInput("in", kSide, kSide, 3));
    m.layers.push_back(mf::NcnnConvolution("c1", "in", "c1", 4, 3, 1, 1, 1, n.w1, n.b1, {"9=1"}));  // fused ReLU
    m.layers.push_back(mf::NcnnConvolution("c2", "c1", "c2", 4, 3, 2, 1, 4, n.w2, n.b2));
    // The last layer names its blob "out", the output name the test asks both engines for.
    m.layers.push_back(mf::NcnnConvolution("c3", "c2", "out", 2, 1, 1, 0, 1, n.w3, n.b3));
    mf::WriteNcnnModel(m, base, mf::NcnnStorage::Fp32);
    // The returned ".param" path is what the engine is given, so the engine kind is judged from
    // that path.
    return base + ".param";
}

std::string WriteMnn(const Net &n, const std::string &path) {
    mf::MnnModelWriter w;
    w.Input("in", {1, 3, kSide, kSide});
    mf::MnnConv c1;
    c1.outputs = 4, c1.kernelX = c1.kernelY = 3, c1.padX = c1.padY = 1, c1.relu = true, c1.weights = n.w1,
    c1.bias = n.b1;
    w.Convolution("c1", "in", "c1", c1);
    mf::MnnConv c2;
    c2.outputs = 4, c2.kernelX = c2.kernelY = 3, c2.strideX = c2.strideY = 2, c2.padX = c2.padY = 1, c2.group = 4,
    c2.weights = n.w2, c2.bias = n.b2;
    w.Convolution("c2", "c1", "c2", c2, true);
    mf::MnnConv c3;
    // Only outputs, weights and bias are set, so this layer relies on MnnConv's defaults giving
    // the same 1 x 1, stride 1, pad 0, single-group layer as the reference.
    c3.outputs = 2, c3.weights = n.w3, c3.bias = n.b3;
    w.Convolution("c3", "c2", "out", c3);
    w.Write(path);
    return path;
}

}  // namespace

TEST(BothFormats, SameNetworkSameOutputs) {
    vexa_test::TempDir dir;
    const Net net;
    // Index 0 is the ncnn model and index 1 the MNN model; the engine loop below expects the
    // engine kinds in that order.
    const std::string paths[2] = {WriteNcnn(net, dir.file("net")), WriteMnn(net, dir.file("net.mnn"))};

    cv::Mat image(kSide, kSide, CV_8UC3);
    // The upper bound is exclusive, so the pixels span the full 0..255 range.
    cv::randu(image, 0, 256);
    const float mean[3] = {127.5f, 120.0f, 110.0f};
    const float scale[3] = {1 / 127.5f, 1 / 60.0f, 1 / 50.0f};
    Planes input{3, kSide, kSide, std::vector<float>(3 * kSide * kSide)};
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) input.at(k, y, x) = (image.at<cv::Vec3b>(y, x)[k] - mean[k]) * scale[k];
    const Planes reference =
        Convolve(Convolve(Convolve(input, 4, 3, 1, 1, 1, net.w1, net.b1, true), 4, 3, 2, 1, 4, net.w2, net.b2, false),
                 2, 1, 1, 0, 1, net.w3, net.b3, false);
    // Guards the fixed plane length of 25 used when reading the engine outputs.
    ASSERT_EQ(reference.h, 5);

    std::vector<float> results[2];
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE(paths[e]);
        EngineBackend backend;
        ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::automatic, "Net", paths[e], {"in"}, {"out"}, kSide, kSide,
                                         3, InputChannelOrder::rgb, 0));
        EXPECT_EQ(backend.GetEngineType(), e == 0 ? NeuralEngineType::ncnn : NeuralEngineType::mnn);
        int32_t w = 0, h = 0;
        ASSERT_TRUE(backend.LoadInputFrame(image.data, TensorDesc("in", {3, kSide, kSide}), FrameColorFormat::rgb,
                                           mean, scale, w, h));
        ASSERT_TRUE(backend.RunEngine());
        // ncnn: one pointer per channel plane; MNN: one NCHW buffer.
        for (int k = 0; k < 2; ++k) {
            // For k = 1 the MNN pointer is offset by one plane of 25 floats into its single
            // buffer.
            const float *plane = e == 0 ? backend.GetOutputBuffer("out", k) : backend.GetOutputBuffer("out", 0) + k * 25;
            ASSERT_NE(plane, nullptr);
            results[e].insert(results[e].end(), plane, plane + 25);
        }
    }
    // Both vectors get 2 x 25 values from the same loop, so sizing one against the reference
    // covers both.
    ASSERT_EQ(results[0].size(), reference.v.size());
    for (size_t i = 0; i < reference.v.size(); ++i) {
        EXPECT_NEAR(results[0][i], reference.v[i], 1e-4) << "ncnn " << i;
        EXPECT_NEAR(results[1][i], reference.v[i], 1e-4) << "MNN " << i;
        // Besides matching the reference within 1e-4, the two engines must agree with each other
        // within the tighter 1e-5.
        EXPECT_NEAR(results[0][i], results[1][i], 1e-5) << i;
    }
}
