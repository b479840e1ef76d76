// Each ncnn layer kind through the stand-in against the same arithmetic done
// with plain loops here, over small tables of parameter sets.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "ncnn_test_util.h"

namespace {

using model_fixtures::NcnnLayerOf;
using model_fixtures::NcnnModel;
using model_fixtures::NcnnStorage;
using model_fixtures::NcnnWeights;
using ncnn_test::Random;
using ncnn_test::RandomValues;
using ncnn_test::RunModel;
using ncnn_test::Tensor;

// Checks each ncnn layer kind run through RunModel against results computed here with plain loops,
// over small random tensors and parameter tables. Chain builds a model whose first layer is an
// Input named "in", shaped like the given tensor, followed by the given layers. P writes one
// "id=value" parameter, and ExpectNear compares the blob RunModel returns with the loop result.
// Convolve, Pool, BinaryRef and Bilinear spell out the arithmetic, including padding rules,
// broadcasting and resize sampling. For Fp16 storage the reference rounds the weights the same way
// the file stores them.
NcnnModel Chain(const Tensor &in, std::vector<model_fixtures::NcnnLayer> layers) {
    NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("in", in.w, in.h, in.c));
    for (auto &l : layers) {
        m.layers.push_back(std::move(l));
    }
    return m;
}

std::string P(int id, double v) {
    char buf[64];
    if (v == std::floor(v) && std::abs(v) < 1e9) {
        std::snprintf(buf, sizeof buf, "%d=%d", id, static_cast<int>(v));
    } else {
        std::snprintf(buf, sizeof buf, "%d=%.9e", id, v);
    }
    return buf;
}

// --- convolution --------------------------------------------------------------

struct ConvCase {
    // The tables below fill these fields in this order, so reordering them changes every case.
    int inC, h, w, outC, kw, kh, sw, sh, dw, dh, pl, pr, pt, pb, group;
    bool bias;
    int activation;  // fused: 0 none, 1 relu, 2 leaky 0.1, 3 clip [-0.2, 0.3], 4 sigmoid
};

// Weights are indexed as [out][in within group][kh][kw]. Each output value is the bias plus the
// weighted taps, and then the fused activation.
Tensor Convolve(const Tensor &in, const ConvCase &k, const std::vector<float> &wt, const std::vector<float> &bias) {
    // The kernel covers dw*(kw-1)+1 columns. For example, width 9 with pads 2 and 2, kernel 3 and
    // dilation 2 gives a span of 5, so (9 + 4 - 5)/1 + 1 = 9 outputs.
    const int ow = (in.w + k.pl + k.pr - (k.dw * (k.kw - 1) + 1)) / k.sw + 1;
    const int oh = (in.h + k.pt + k.pb - (k.dh * (k.kh - 1) + 1)) / k.sh + 1;
    Tensor out(k.outC, oh, ow);
    const int inPerGroup = k.inC / k.group, outPerGroup = k.outC / k.group;
    for (int o = 0; o < k.outC; ++o) {
        // Output channel o reads only the input channels of group g. For example, with inC 4, outC
        // 8 and group 2, outputs 4..7 read inputs 2 and 3.
        const int g = o / outPerGroup;
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                // The sum is kept in double and rounded to float once.
                double sum = bias.empty() ? 0.0 : bias[o];
                for (int i = 0; i < inPerGroup; ++i) {
                    for (int ky = 0; ky < k.kh; ++ky) {
                        for (int kx = 0; kx < k.kw; ++kx) {
                            const int iy = y * k.sh - k.pt + ky * k.dh, ix = x * k.sw - k.pl + kx * k.dw;
                            // Taps that fall in the padding add nothing, which is the same as
                            // padding with zeros.
                            if (iy < 0 || iy >= in.h || ix < 0 || ix >= in.w) {
                                continue;
                            }
                            sum += wt[((static_cast<size_t>(o) * inPerGroup + i) * k.kh + ky) * k.kw + kx] *
                                   in.at(g * inPerGroup + i, iy, ix);
                        }
                    }
                }
                float v = static_cast<float>(sum);
                // Activation 0 matches no case and leaves v unchanged.
                switch (k.activation) {
                    case 1:
                        v = std::max(v, 0.f);
                        break;
                    case 2:
                        v = v < 0 ? v * 0.1f : v;
                        break;
                    case 3:
                        v = std::min(0.3f, std::max(-0.2f, v));
                        break;
                    case 4:
                        v = 1.f / (1.f + std::exp(-v));
                        break;
                }
                out.at(o, y, x) = v;
            }
        }
    }
    return out;
}

class ConvolutionTest : public ::testing::TestWithParam<std::tuple<ConvCase, NcnnStorage>> {};

TEST_P(ConvolutionTest, MatchesPlainLoops) {
    const auto [k, storage] = GetParam();
    const Tensor in = Random(k.inC, k.h, k.w, 1);
    // The weight count is outC * (inC / group) * kw * kh. The input, weights and bias use seeds 1,
    // 2 and 3 so they differ.
    std::vector<float> wt = RandomValues(static_cast<size_t>(k.outC) * (k.inC / k.group) * k.kw * k.kh, 2);
    const std::vector<float> bias = k.bias ? RandomValues(k.outC, 3) : std::vector<float>{};
    // Ids as written: 0 outputs, 1/11 kernel width/height, 2/12 dilation, 3/13 stride, 4/15/14/16
    // pads left/right/top/bottom, 5 bias flag, 6 weight count.
    std::vector<std::string> params{P(0, k.outC),
                                    P(1, k.kw),
                                    P(11, k.kh),
                                    P(2, k.dw),
                                    P(12, k.dh),
                                    P(3, k.sw),
                                    P(13, k.sh),
                                    P(4, k.pl),
                                    P(15, k.pr),
                                    P(14, k.pt),
                                    P(16, k.pb),
                                    P(5, k.bias),
                                    P(6, static_cast<double>(wt.size()))};
    // A group above 1 selects ConvolutionDepthWise, which also needs the group count in 7.
    if (k.group > 1) {
        params.push_back(P(7, k.group));
    }
    if (k.activation != 0) {
        params.push_back(P(9, k.activation));
        if (k.activation == 2) {
            // Activation arguments go in the array parameter -23310 as a count followed by the
            // values: 0.1 for leaky, and -0.2 and 0.3 for clip.
            params.push_back("-23310=1,1.0e-1");
        } else if (k.activation == 3) {
            params.push_back("-23310=2,-2.0e-1,3.0e-1");
        }
    }
    // Only wt is flagged true. Below, only wt is rounded for Fp16 and bias is left as is, so the
    // flag marks the blob that takes the chosen storage.
    std::vector<NcnnWeights> weights{{true, wt}};
    if (k.bias) {
        weights.push_back({false, bias});
    }
    const auto model = Chain(in, {NcnnLayerOf(k.group > 1 ? "ConvolutionDepthWise" : "Convolution", "conv", {"in"},
                                              {"out"}, params, weights)});
    // The model already holds the full-precision weights, and the file writer applies the storage.
    // Only the reference copy is rounded afterwards.
    if (storage == NcnnStorage::Fp16) {
        for (auto &x : wt) {
            x = model_fixtures::Fp16Round(x);
        }
    }
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out", storage), Convolve(in, k, wt, bias));
}

// Six cases times two storages give 12 tests. The cases cover a 1x1 kernel without padding, an
// uneven kernel with uneven strides and pads plus leaky ReLU, dilation 2 with clip, depthwise with
// group 4 equal to inC and outC plus sigmoid, and group 2 with 8 outputs.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConvolutionTest,
    ::testing::Combine(::testing::Values(ConvCase{3, 7, 9, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, 0},
                                         ConvCase{2, 8, 8, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, false, 1},
                                         ConvCase{3, 9, 10, 2, 3, 2, 2, 1, 1, 1, 0, 1, 1, 0, 1, true, 2},
                                         ConvCase{2, 9, 9, 2, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, 1, true, 3},
                                         ConvCase{4, 8, 8, 4, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 4, true, 4},
                                         ConvCase{4, 6, 6, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 2, false, 0}),
                       ::testing::Values(NcnnStorage::Fp32, NcnnStorage::Fp16)));

// --- pooling ------------------------------------------------------------------

struct PoolCase {
    // type 0 is max and 1 is average, as Pool's last step shows. padMode picks one of the four
    // sizing rules in plan.
    int type, kernel, stride, pl, pr, pt, pb, padMode;
    bool includePad;
    int h, w;
};

// ncnn's pooling: full padding adds bottom/right cells until the last window fits.
Tensor Pool(const Tensor &in, const PoolCase &k) {
    // plan returns the output count along one axis and sets where the first window starts in front
    // of the data. Mode 0 rounds the span up to a whole stride: extent 7, kernel 2, stride 2 gives
    // span 5 and tail 1, so (5 + 1)/2 + 1 = 4 outputs. Mode 1 rounds down.
    auto plan = [&](int extent, int before, int after, int &start) {
        if (k.padMode == 0) {
            const int span = extent + before + after - k.kernel;
            const int tail = span % k.stride == 0 ? 0 : k.stride - span % k.stride;
            start = before;
            return (span + tail) / k.stride + 1;
        }
        if (k.padMode == 1) {
            start = before;
            return (extent + before + after - k.kernel) / k.stride + 1;
        }
        // Modes 2 and 3 pad just enough for ceil(extent/stride) outputs. With extent 7, kernel 2
        // and stride 2, pad = 2 + 6 - 7 = 1. Mode 2 puts that cell after the data (start 0) and
        // mode 3 puts it before (start 1); both give (7 + 1 - 2)/2 + 1 = 4.
        const int pad = std::max(0, k.kernel + (extent - 1) / k.stride * k.stride - extent);
        start = k.padMode == 2 ? pad / 2 : pad - pad / 2;
        return (extent + pad - k.kernel) / k.stride + 1;
    };
    int x0 = 0, y0 = 0;
    const int ow = plan(in.w, k.pl, k.pr, x0), oh = plan(in.h, k.pt, k.pb, y0);
    Tensor out(in.c, oh, ow);
    for (int q = 0; q < in.c; ++q) {
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                float best = -FLT_MAX, sum = 0.f;
                int count = 0;
                for (int ky = 0; ky < k.kernel; ++ky) {
                    for (int kx = 0; kx < k.kernel; ++kx) {
                        const int iy = y * k.stride - y0 + ky, ix = x * k.stride - x0 + kx;
                        // Only cells inside the input count toward max, sum and count; padded
                        // cells are skipped.
                        if (iy >= 0 && iy < in.h && ix >= 0 && ix < in.w) {
                            best = std::max(best, in.at(q, iy, ix));
                            sum += in.at(q, iy, ix);
                            ++count;
                        }
                    }
                }
                // For average, includePad divides by all kernel cells, and otherwise by the cells
                // inside. For example, a 3x3 corner window with 4 cells inside divides by 9 or by
                // 4.
                out.at(q, y, x) = k.type == 0 ? best : sum / (k.includePad ? k.kernel * k.kernel : count);
            }
        }
    }
    return out;
}

class PoolingTest : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolingTest, MatchesPlainLoops) {
    const PoolCase k = GetParam();
    const Tensor in = Random(3, k.h, k.w, 4);
    const auto model = Chain(in, {NcnnLayerOf("Pooling", "pool", {"in"}, {"out"},
                                              {P(0, k.type), P(1, k.kernel), P(2, k.stride), P(3, k.pl), P(14, k.pr),
                                               P(13, k.pt), P(15, k.pb), P(5, k.padMode), P(6, k.includePad)})});
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), Pool(in, k));
}

INSTANTIATE_TEST_SUITE_P(
    PadModes, PoolingTest,
    ::testing::Values(
        // full padding: a tail cell is added (7 -> 4 outputs with k 2 s 2)
        PoolCase{0, 2, 2, 0, 0, 0, 0, 0, false, 7, 7}, PoolCase{1, 2, 2, 0, 0, 0, 0, 0, false, 7, 7},
        PoolCase{1, 3, 2, 1, 1, 1, 1, 0, true, 8, 6},
        // a window starting in the padding is kept (OpenCV's ceil mode drops it)
        PoolCase{0, 3, 2, 2, 2, 2, 2, 0, false, 4, 4}, PoolCase{1, 3, 2, 1, 1, 1, 1, 0, false, 8, 8},
        // valid, same-upper and same-lower
        PoolCase{0, 3, 2, 1, 1, 1, 1, 1, false, 9, 8}, PoolCase{1, 3, 1, 1, 1, 1, 1, 1, false, 5, 5},
        PoolCase{0, 2, 2, 0, 0, 0, 0, 2, false, 7, 6}, PoolCase{0, 2, 2, 0, 0, 0, 0, 3, false, 7, 6},
        PoolCase{1, 3, 2, 0, 0, 0, 0, 3, false, 8, 8}));

// With 4=1 the layer reduces each channel to one value, so a 4x5x6 input gives a 4-vector. Each
// channel has 5 * 6 = 30 cells, laid out consecutively.
TEST(PoolingGlobal, GivesAVectorOfChannels) {
    const Tensor in = Random(4, 5, 6, 5);
    for (int type : {0, 1}) {
        const auto model = Chain(in, {NcnnLayerOf("Pooling", "pool", {"in"}, {"out"}, {P(0, type), P(4, 1)})});
        Tensor want = Tensor::Vec(4);
        for (int q = 0; q < 4; ++q) {
            float best = -FLT_MAX, sum = 0.f;
            for (int i = 0; i < 30; ++i) {
                best = std::max(best, in.v[q * 30 + i]);
                sum += in.v[q * 30 + i];
            }
            want.v[q] = type == 0 ? best : sum / 30.f;
        }
        ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), want);
    }
}

// --- elementwise activations ---------------------------------------------------

struct UnaryCase {
    std::string type;
    std::vector<std::string> params;
    // A plain function pointer; the captureless lambdas in the table convert to it.
    float (*f)(float);
};

class UnaryTest : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryTest, MatchesPlainLoops) {
    const UnaryCase &k = GetParam();
    // The range [-4, 4) puts values on both sides of every activation's bends and clip limits.
    const Tensor in = Random(3, 4, 5, 6, -4.f, 4.f);
    Tensor want = in;
    for (auto &v : want.v) {
        v = k.f(v);
    }
    const auto model = Chain(in, {NcnnLayerOf(k.type, "act", {"in"}, {"out"}, k.params)});
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), want);
}

// Types repeat in the table, so the index is appended to the name, as in "ReLU1". HardSwish
// defaults to 0.2 and 0.5. Dropout passes values through, or scales them by 0.5 when 0=0.5 is
// given.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UnaryTest,
    ::testing::Values(UnaryCase{"ReLU", {}, [](float x) { return std::max(x, 0.f); }},
                      UnaryCase{"ReLU", {"0=2.5e-1"}, [](float x) { return x < 0 ? 0.25f * x : x; }},
                      UnaryCase{"Clip", {"0=-1.0", "1=2.0"}, [](float x) { return std::min(2.f, std::max(-1.f, x)); }},
                      UnaryCase{"Sigmoid", {}, [](float x) { return 1.f / (1.f + std::exp(-x)); }},
                      UnaryCase{"Swish", {}, [](float x) { return x / (1.f + std::exp(-x)); }},
                      UnaryCase{"TanH", {}, [](float x) { return std::tanh(x); }},
                      UnaryCase{
                          "HardSwish", {}, [](float x) { return x * std::min(1.f, std::max(0.f, 0.2f * x + 0.5f)); }},
                      UnaryCase{"HardSwish",
                                {"0=1.666667e-01", "1=0.5"},
                                [](float x) { return x * std::min(1.f, std::max(0.f, x / 6.f + 0.5f)); }},
                      UnaryCase{"Dropout", {}, [](float x) { return x; }},
                      UnaryCase{"Dropout", {"0=0.5"}, [](float x) { return 0.5f * x; }}),
    [](const auto &info) { return info.param.type + std::to_string(info.index); });

// --- per-channel layers --------------------------------------------------------

TEST(PerChannel, PReLUBatchNormScale) {
    const Tensor in = Random(3, 4, 4, 7);
    const std::vector<float> slope{0.1f, 0.2f, 0.3f}, mean{0.5f, -0.5f, 0.f}, var{1.f, 4.f, 0.25f}, bias{1.f, 2.f, 3.f},
        scale{2.f, -1.f, 0.5f};
    struct Case {
        model_fixtures::NcnnLayer layer;
        float (*f)(float, int, const std::vector<std::vector<float>> &);
    };
    // The lambdas read this table by position: 0 slope, 1 mean, 2 var, 3 bias, 4 scale.
    // BatchNorm's first blob reuses slope. For example, channel 1 of BatchNorm gives 0.2 * (x +
    // 0.5) / sqrt(4 + 0.001) + 2. The second PReLU case shares one slope across all channels.
    const std::vector<std::vector<float>> w{slope, mean, var, bias, scale};
    const std::vector<Case> cases{
        {NcnnLayerOf("PReLU", "l", {"in"}, {"out"}, {"0=3"}, {{false, slope}}),
         [](float x, int q, const auto &w) { return x < 0 ? x * w[0][q] : x; }},
        {NcnnLayerOf("PReLU", "l", {"in"}, {"out"}, {"0=1"}, {{false, {0.3f}}}),
         [](float x, int, const auto &) { return x < 0 ? x * 0.3f : x; }},
        {NcnnLayerOf("BatchNorm", "l", {"in"}, {"out"}, {"0=3", "1=1.0e-3"},
                     {{false, slope}, {false, mean}, {false, var}, {false, bias}}),
         [](float x, int q, const auto &w) { return w[0][q] * (x - w[1][q]) / std::sqrt(w[2][q] + 1e-3f) + w[3][q]; }},
        {NcnnLayerOf("Scale", "l", {"in"}, {"out"}, {"0=3", "1=1"}, {{false, scale}, {false, bias}}),
         [](float x, int q, const auto &w) { return x * w[4][q] + w[3][q]; }},
        {NcnnLayerOf("Scale", "l", {"in"}, {"out"}, {"0=3", "1=0"}, {{false, scale}}),
         [](float x, int q, const auto &w) { return x * w[4][q]; }},
    };
    for (const auto &k : cases) {
        Tensor want = in;
        for (int q = 0; q < 3; ++q) {
            for (int i = 0; i < 16; ++i) {
                // Each channel of the 3x4x4 input is 16 consecutive values, so q*16 + i covers
                // channel q.
                want.v[q * 16 + i] = k.f(in.v[q * 16 + i], q, w);
            }
        }
        SCOPED_TRACE(k.layer.type);
        ncnn_test::ExpectNear(RunModel(Chain(in, {k.layer}), {{"in", in}}, "out"), want);
    }
}

// --- binary operations with broadcasting ----------------------------------------

float BinaryRef(int op, float a, float b) {
    // Codes 7 to 9 are the reversed forms of 1, 3 and 6; the default branch serves 9.
    switch (op) {
        case 0:
            return a + b;
        case 1:
            return a - b;
        case 2:
            return a * b;
        case 3:
            return a / b;
        case 4:
            return std::max(a, b);
        case 5:
            return std::min(a, b);
        case 6:
            return std::pow(a, b);
        case 7:
            return b - a;
        case 8:
            return b / a;
        default:
            return std::pow(b, a);
    }
}

TEST(BinaryOp, EveryOperationWithAScalar) {
    // Values in [0.5, 2) keep divisors away from zero and pow bases positive.
    const Tensor in = Random(2, 3, 4, 8, 0.5f, 2.f);
    for (int op = 0; op <= 9; ++op) {
        // With 1=1 the second operand is the scalar from 2=1.5. For example, op 8 gives 1.5 / x.
        const auto model = Chain(in, {NcnnLayerOf("BinaryOp", "op", {"in"}, {"out"}, {P(0, op), "1=1", "2=1.5"})});
        Tensor want = in;
        for (auto &v : want.v) {
            v = BinaryRef(op, v, 1.5f);
        }
        SCOPED_TRACE(op);
        ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), want);
    }
}

TEST(BinaryOp, BroadcastsPerChannelPerRowAndSingleValues) {
    struct Case {
        Tensor b;
        int op;
        bool swap;  // the smaller operand first
    };
    const Tensor a = Random(3, 4, 5, 9, 0.5f, 2.f);
    Tensor perChannel = Tensor::Vec(3);
    perChannel.v = {1.f, 2.f, 3.f};
    Tensor planes = Random(3, 1, 1, 10, 0.5f, 2.f);
    Tensor rows = Random(3, 4, 1, 11, 0.5f, 2.f);
    Tensor single = Tensor::Vec(1);
    single.v = {0.75f};
    // The cases cover equal shapes, a per-channel vector (multiply, and subtract swapped), a 3x1x1
    // plane per channel (divide), one column per row (max), a single value (reversed subtract),
    // and a full second tensor (reversed divide).
    const std::vector<Case> cases{{a, 0, false},
                                  {perChannel, 2, false},
                                  {perChannel, 1, true},
                                  {planes, 3, false},
                                  {rows, 4, false},
                                  {single, 7, false},
                                  {Random(3, 4, 5, 12, 0.5f, 2.f), 8, false}};
    for (const auto &k : cases) {
        NcnnModel model = Chain(a, {});
        model.layers.push_back(model_fixtures::NcnnInput("b", k.b.w, k.b.h, k.b.c));
        const std::vector<std::string> order =
            k.swap ? std::vector<std::string>{"b", "in"} : std::vector<std::string>{"in", "b"};
        model.layers.push_back(NcnnLayerOf("BinaryOp", "op", order, {"out"}, {P(0, k.op)}));
        Tensor want = a;
        for (int q = 0; q < a.c; ++q) {
            for (int y = 0; y < a.h; ++y) {
                for (int x = 0; x < a.w; ++x) {
                    float bv = 0.f;
                    // A one-element vector applies everywhere, and a longer vector applies one
                    // value per channel.
                    if (k.b.dims == 1) {
                        bv = k.b.v.size() == 1 ? k.b.v[0] : k.b.v[q];
                    } else {
                        // An extent of 1 in b repeats along that axis.
                        bv = k.b.at(q, k.b.h == 1 ? 0 : y, k.b.w == 1 ? 0 : x);
                    }
                    // swap makes b the first operand, in the same way the layer's bottoms are
                    // ordered.
                    want.at(q, y, x) = k.swap ? BinaryRef(k.op, bv, a.at(q, y, x)) : BinaryRef(k.op, a.at(q, y, x), bv);
                }
            }
        }
        SCOPED_TRACE(k.op);
        ncnn_test::ExpectNear(RunModel(model, {{"in", a}, {"b", k.b}}, "out"), want);
    }
}

// Inputs of unknown rank (graph inputs) and inputs known to be planes take two paths.
TEST(Eltwise, ProductSumWithCoefficientsAndMax) {
    const Tensor a = Random(2, 3, 3, 13), b = Random(2, 3, 3, 14);
    for (bool planes : {false, true}) {
        struct Case {
            std::vector<std::string> params;
            float (*f)(float, float);
        };
        // Op 0 is product, 1 is sum, and 2 is max. The array -23301 gives per-input coefficients,
        // so 2*x - 0.5*y.
        const std::vector<Case> cases{{{"0=0"}, [](float x, float y) { return x * y; }},
                                      {{"0=1"}, [](float x, float y) { return x + y; }},
                                      {{"0=1", "-23301=2,2.0,-0.5"}, [](float x, float y) { return 2 * x - 0.5f * y; }},
                                      {{"0=2"}, [](float x, float y) { return std::max(x, y); }}};
        for (const auto &k : cases) {
            NcnnModel model = Chain(a, {});
            model.layers.push_back(model_fixtures::NcnnInput("b", 3, 3, 2));
            std::vector<std::string> inputs{"in", "b"};
            if (planes) {
                // 1x1 pooling passes values through and marks them as planes
                model.layers.push_back(NcnnLayerOf("Pooling", "pa", {"in"}, {"pa"}, {"0=0", "1=1", "2=1", "5=1"}));
                model.layers.push_back(NcnnLayerOf("Pooling", "pb", {"b"}, {"pb"}, {"0=0", "1=1", "2=1", "5=1"}));
                inputs = {"pa", "pb"};
            }
            model.layers.push_back(NcnnLayerOf("Eltwise", "e", inputs, {"out"}, k.params));
            Tensor want = a;
            for (size_t i = 0; i < want.v.size(); ++i) {
                want.v[i] = k.f(a.v[i], b.v[i]);
            }
            SCOPED_TRACE(planes);
            ncnn_test::ExpectNear(RunModel(model, {{"in", a}, {"b", b}}, "out"), want);
        }
    }
}

// --- shape layers ----------------------------------------------------------------

TEST(Shape, ConcatOnEachAxis) {
    const Tensor a = Random(2, 3, 4, 15), b = Random(2, 3, 4, 16);
    for (int axis : {0, 1, 2, -1}) {
        NcnnModel model = Chain(a, {});
        model.layers.push_back(model_fixtures::NcnnInput("b", 4, 3, 2));
        // b is declared 4 wide, 3 high and 2 channels, the same shape as a.
        model.layers.push_back(NcnnLayerOf("Concat", "cat", {"in", "b"}, {"out"}, {P(0, axis)}));
        // For a three-dimensional input, axis -1 means width.
        const int ax = axis < 0 ? 2 : axis;
        Tensor want(ax == 0 ? 4 : 2, ax == 1 ? 6 : 3, ax == 2 ? 8 : 4);
        for (int q = 0; q < want.c; ++q) {
            for (int y = 0; y < want.h; ++y) {
                for (int x = 0; x < want.w; ++x) {
                    // Indices past the first operand's extent wrap into b; for example, with axis
                    // 1, y = 4 reads b's row 1.
                    const int qq = ax == 0 ? q % 2 : q, yy = ax == 1 ? y % 3 : y, xx = ax == 2 ? x % 4 : x;
                    const bool second = (ax == 0 && q >= 2) || (ax == 1 && y >= 3) || (ax == 2 && x >= 4);
                    want.at(q, y, x) = (second ? b : a).at(qq, yy, xx);
                }
            }
        }
        SCOPED_TRACE(axis);
        ncnn_test::ExpectNear(RunModel(model, {{"in", a}, {"b", b}}, "out"), want);
    }
}

TEST(Shape, SliceSizesAndEvenSplit) {
    const Tensor in = Random(6, 2, 3, 17);
    // sizes 1, 2 and the rest on channels; even split in three on channels
    for (const auto &slices : {std::string("-23300=3,1,2,-233"), std::string("-23300=3,-233,-233,-233")}) {
        const auto model = Chain(in, {NcnnLayerOf("Slice", "s", {"in"}, {"o0", "o1", "o2"}, {slices, "1=0"})});
        const bool even = slices.find(",1,") == std::string::npos;
        const std::vector<int> starts = even ? std::vector<int>{0, 2, 4, 6} : std::vector<int>{0, 1, 3, 6};
        for (int part = 0; part < 3; ++part) {
            Tensor want(starts[part + 1] - starts[part], 2, 3);
            // Each channel holds 2 * 3 = 6 values, so channel starts are multiplied by 6.
            std::copy(in.v.begin() + starts[part] * 6, in.v.begin() + starts[part + 1] * 6, want.v.begin());
            SCOPED_TRACE(slices + " part " + std::to_string(part));
            ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "o" + std::to_string(part)), want);
        }
    }
}

TEST(Shape, SliceOnWidth) {
    const Tensor in = Random(2, 2, 5, 18);
    // 1=2 slices along width: 2 columns, then the remaining 3. Only the second part is checked,
    // and it starts at column 2.
    const auto model = Chain(in, {NcnnLayerOf("Slice", "s", {"in"}, {"o0", "o1"}, {"-23300=2,2,-233", "1=2"})});
    Tensor want(2, 2, 3);
    for (int q = 0; q < 2; ++q) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                want.at(q, y, x) = in.at(q, y, x + 2);
            }
        }
    }
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "o1"), want);
}

TEST(Shape, ReshapeFlattenSplitNoop) {
    const Tensor in = Random(2, 3, 4, 19);
    Tensor flat = Tensor::Vec(24);
    flat.v = in.v;
    Tensor plane = Tensor::Plane(6, 4);
    plane.v = in.v;
    Tensor cube(4, 3, 2);
    cube.v = in.v;
    struct Case {
        model_fixtures::NcnnLayer layer;
        Tensor want;
    };
    // 24 values in total. 0=-1 gives a flat 24-vector, "0=4 1=-1" gives 4 wide by 6 high, and "0=2
    // 1=3 2=-1" gives 2 wide, 3 high and 4 channels. The value order never changes. Split's first
    // top and Noop both equal the input.
    const std::vector<Case> cases{
        {NcnnLayerOf("Reshape", "r", {"in"}, {"out"}, {"0=-1"}), flat},
        {NcnnLayerOf("Reshape", "r", {"in"}, {"out"}, {"0=4", "1=-1"}), plane},
        {NcnnLayerOf("Reshape", "r", {"in"}, {"out"}, {"0=2", "1=3", "2=-1"}), cube},
        {NcnnLayerOf("Flatten", "f", {"in"}, {"out"}), flat},
        {NcnnLayerOf("Split", "s", {"in"}, {"out", "other"}), in},
        {NcnnLayerOf("Noop", "n", {"in"}, {"out"}), in},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.layer.type);
        ncnn_test::ExpectNear(RunModel(Chain(in, {k.layer}), {{"in", in}}, "out"), k.want);
    }
}

TEST(Shape, PermuteEveryOrder) {
    const Tensor in = Random(2, 3, 4, 20);
    for (int order = 0; order < 6; ++order) {
        // output (w, h, c) named from the input's (w, h, c)
        static const int kFrom[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
        const int ext[3] = {in.w, in.h, in.c};
        Tensor want(ext[kFrom[order][2]], ext[kFrom[order][1]], ext[kFrom[order][0]]);
        for (int q = 0; q < want.c; ++q) {
            for (int y = 0; y < want.h; ++y) {
                for (int x = 0; x < want.w; ++x) {
                    int src[3];
                    src[kFrom[order][0]] = x;
                    src[kFrom[order][1]] = y;
                    // src collects the input coordinate for each axis, which in.at then reads as
                    // (channel, row, column).
                    src[kFrom[order][2]] = q;
                    want.at(q, y, x) = in.at(src[2], src[1], src[0]);
                }
            }
        }
        SCOPED_TRACE(order);
        ncnn_test::ExpectNear(
            RunModel(Chain(in, {NcnnLayerOf("Permute", "p", {"in"}, {"out"}, {P(0, order)})}), {{"in", in}}, "out"),
            want);
    }
}

TEST(Shape, CropAndPadding) {
    const Tensor in = Random(3, 5, 6, 21);
    Tensor cropped(2, 2, 3);
    for (int q = 0; q < 2; ++q) {
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                cropped.at(q, y, x) = in.at(q + 1, y + 2, x + 1);
            }
        }
    }
    // As the reference shows: offsets width 1, height 2, channel 1, and an output 3 wide, 2 high
    // with 2 channels.
    ncnn_test::ExpectNear(
        RunModel(Chain(in, {NcnnLayerOf("Crop", "c", {"in"}, {"out"}, {"0=1", "1=2", "2=1", "3=3", "4=2", "5=2"})}),
                 {{"in", in}}, "out"),
        cropped);
    // Params: top 1, bottom 2, left 3, right 0, type 0 (constant) with value 0.5. The output is 8
    // high and 9 wide, and the input lands at row offset 1 and column offset 3.
    Tensor padded(3, 5 + 1 + 2, 6 + 3 + 0, 0.f);
    for (auto &v : padded.v) {
        v = 0.5f;
    }
    for (int q = 0; q < 3; ++q) {
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 6; ++x) {
                padded.at(q, y + 1, x + 3) = in.at(q, y, x);
            }
        }
    }
    ncnn_test::ExpectNear(
        RunModel(
            Chain(in, {NcnnLayerOf("Padding", "p", {"in"}, {"out"}, {"0=1", "1=2", "2=3", "3=0", "4=0", "5=0.5"})}),
            {{"in", in}}, "out"),
        padded);
}

// --- vectors ------------------------------------------------------------------------

TEST(Vector, InnerProductWithActivationAndSoftmax) {
    const Tensor in = Random(2, 3, 3, 22);
    for (NcnnStorage storage : {NcnnStorage::Fp32, NcnnStorage::Fp16}) {
        // 5 outputs over the 2*3*3 = 18 flattened inputs. 9=1 adds a ReLU before the softmax over
        // the 5 values.
        std::vector<float> wt = RandomValues(5 * 18, 23);
        const std::vector<float> bias = RandomValues(5, 24);
        auto fc = model_fixtures::NcnnInnerProduct("fc", "in", "fc", 5, wt, bias);
        fc.params.push_back("9=1");
        const auto model = Chain(in, {fc, NcnnLayerOf("Softmax", "sm", {"fc"}, {"out"}, {"0=0"})});
        if (storage == NcnnStorage::Fp16) {
            for (auto &x : wt) {
                x = model_fixtures::Fp16Round(x);
            }
        }
        Tensor relu = Tensor::Vec(5), soft = Tensor::Vec(5);
        float total = 0.f, top = -FLT_MAX;
        for (int o = 0; o < 5; ++o) {
            double sum = bias[o];
            for (int i = 0; i < 18; ++i) {
                sum += wt[o * 18 + i] * in.v[i];
            }
            relu.v[o] = std::max(0.f, static_cast<float>(sum));
            // The largest value is subtracted before exp; this gives the same softmax and keeps
            // exp from overflowing.
            top = std::max(top, relu.v[o]);
        }
        for (int o = 0; o < 5; ++o) {
            soft.v[o] = std::exp(relu.v[o] - top);
            total += soft.v[o];
        }
        for (auto &v : soft.v) {
            v /= total;
        }
        // Both blobs come from the same model; the first check covers the intermediate
        // InnerProduct result.
        ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "fc", storage), relu);
        ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out", storage), soft);
    }
}

TEST(Vector, SoftmaxOverChannelsAndWidth) {
    const Tensor in = Random(3, 2, 4, 25, -3.f, 3.f);
    for (int axis : {0, 2}) {
        Tensor want = in;
        for (int q = 0; q < 3; ++q) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 4; ++x) {
                    float sum = 0.f;
                    // Axis 0 normalizes each cell over the 3 channels, and axis 2 over the 4
                    // columns of its row.
                    const int n = axis == 0 ? 3 : 4;
                    for (int i = 0; i < n; ++i) {
                        sum += std::exp(axis == 0 ? in.at(i, y, x) : in.at(q, y, i));
                    }
                    want.at(q, y, x) = std::exp(in.at(q, y, x)) / sum;
                }
            }
        }
        SCOPED_TRACE(axis);
        ncnn_test::ExpectNear(RunModel(Chain(in, {NcnnLayerOf("Softmax", "s", {"in"}, {"out"}, {P(0, axis), "1=1"})}),
                                       {{"in", in}}, "out"),
                              want);
    }
}

TEST(Vector, NormalizeAcrossChannels) {
    const Tensor in = Random(3, 2, 2, 26);
    const std::vector<float> scale{1.f, 2.f, 3.f};
    Tensor want = in;
    // With 0=0 each of the 4 positions is normalized over its 3 channels: eps 1e-4 is added inside
    // the square root, and each channel is multiplied by its scale (3=3 scale values).
    for (int i = 0; i < 4; ++i) {
        float sum = 0.f;
        for (int q = 0; q < 3; ++q) {
            sum += in.v[q * 4 + i] * in.v[q * 4 + i];
        }
        for (int q = 0; q < 3; ++q) {
            want.v[q * 4 + i] = in.v[q * 4 + i] / std::sqrt(sum + 1e-4f) * scale[q];
        }
    }
    ncnn_test::ExpectNear(RunModel(Chain(in, {NcnnLayerOf("Normalize", "n", {"in"}, {"out"},
                                                          {"0=0", "1=0", "2=1.0e-4", "3=3", "4=1"}, {{false, scale}})}),
                                   {{"in", in}}, "out"),
                          want);
}

TEST(Vector, MemoryDataFeedsABinaryOp) {
    const Tensor in = Random(2, 2, 3, 27);
    const std::vector<float> data = RandomValues(12, 28);
    // MemoryData with width 3, height 2 and 2 channels holds 12 values, the same shape as in, so
    // the add pairs the values in flat order.
    NcnnModel model = Chain(in, {NcnnLayerOf("MemoryData", "m", {}, {"m"}, {"0=3", "1=2", "2=2"}, {{false, data}}),
                                 NcnnLayerOf("BinaryOp", "add", {"in", "m"}, {"out"}, {"0=0"})});
    Tensor want = in;
    for (size_t i = 0; i < want.v.size(); ++i) {
        want.v[i] += data[i];
    }
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), want);
}

// --- resizing -------------------------------------------------------------------------

float Bilinear(const Tensor &in, int q, float fy, float fx) {
    // Indices before the first row or column clamp to 0, and those at or past the last clamp to
    // n-1, both with weight 0. For example, f = -0.25 reads index 0 only, and f = 2.5 with n = 3
    // reads index 2 only.
    auto axis = [](float f, int n, int &i0, float &t) {
        i0 = static_cast<int>(std::floor(f));
        t = f - i0;
        if (i0 < 0) {
            i0 = 0;
            t = 0.f;
        }
        if (i0 >= n - 1) {
            i0 = n - 1;
            t = 0.f;
        }
    };
    int y0, x0;
    float ty, tx;
    axis(fy, in.h, y0, ty);
    axis(fx, in.w, x0, tx);
    const int y1 = std::min(y0 + 1, in.h - 1), x1 = std::min(x0 + 1, in.w - 1);
    const float top = in.at(q, y0, x0) * (1 - tx) + in.at(q, y0, x1) * tx;
    const float bottom = in.at(q, y1, x0) * (1 - tx) + in.at(q, y1, x1) * tx;
    return top * (1 - ty) + bottom * ty;
}

TEST(Interp, NearestAndBilinear) {
    const Tensor in = Random(2, 3, 4, 29);
    struct Case {
        std::vector<std::string> params;
        int oh, ow, type;
        bool align;
    };
    // Interp 0 is the type (1 nearest, 2 bilinear), 1/2 are scale factors, 3/4 are output
    // height/width, and 6=1 aligns corners. The cases are doubling, resizing 3x4 to 5x7 with and
    // without align, and nearest to 6x2.
    const std::vector<Case> cases{{{"0=1", "1=2.0", "2=2.0"}, 6, 8, 1, false},
                                  {{"0=2", "1=2.0", "2=2.0"}, 6, 8, 2, false},
                                  {{"0=2", "3=5", "4=7"}, 5, 7, 2, false},
                                  {{"0=2", "3=5", "4=7", "6=1"}, 5, 7, 2, true},
                                  {{"0=1", "3=6", "4=2"}, 6, 2, 1, false}};
    for (const auto &k : cases) {
        Tensor want(2, k.oh, k.ow);
        for (int q = 0; q < 2; ++q) {
            for (int y = 0; y < k.oh; ++y) {
                for (int x = 0; x < k.ow; ++x) {
                    // sy is input rows per output row; for example, 3 to 6 gives 0.5.
                    const float sy = static_cast<float>(in.h) / k.oh, sx = static_cast<float>(in.w) / k.ow;
                    if (k.type == 1) {
                        // Nearest truncates y*sy, clamped to the last row; for example, y = 5 with
                        // sy = 0.5 reads row 2.
                        want.at(q, y, x) = in.at(q, std::min(static_cast<int>(y * sy), in.h - 1),
                                                 std::min(static_cast<int>(x * sx), in.w - 1));
                    } else if (k.align) {
                        // Align corners maps the first and last outputs onto the first and last
                        // inputs.
                        want.at(q, y, x) =
                            Bilinear(in, q, y * (in.h - 1.f) / (k.oh - 1), x * (in.w - 1.f) / (k.ow - 1));
                    } else {
                        // Half-pixel centres: y = 0 with sy = 0.5 gives -0.25, which clamps to row
                        // 0.
                        want.at(q, y, x) = Bilinear(in, q, (y + 0.5f) * sy - 0.5f, (x + 0.5f) * sx - 0.5f);
                    }
                }
            }
        }
        SCOPED_TRACE(k.params[0] + " " + std::to_string(k.oh) + "x" + std::to_string(k.ow));
        ncnn_test::ExpectNear(
            RunModel(Chain(in, {NcnnLayerOf("Interp", "i", {"in"}, {"out"}, k.params)}), {{"in", in}}, "out"), want);
    }
}

}  // namespace

namespace {

// Padding -233: "same" output size, the odd cell of padding at the bottom/right.
TEST(ConvolutionSame, PadsLikeSameUpper) {
    for (int stride : {1, 2}) {
        const Tensor in = Random(2, 7, 6, 40);
        ConvCase k{2, 7, 6, 3, 3, 3, stride, stride, 1, 1, 0, 0, 0, 0, 1, true, 0};
        auto pads = [&](int extent, int &before, int &after) {
            // Same-upper pads, as in Pool's mode 2. With stride 2, width 6 gives pad 3 + 4 - 6 = 1
            // (0 before, 1 after), and height 7 gives 3 + 6 - 7 = 2 (1 and 1). With stride 1,
            // width 6 gives 2.
            const int pad = std::max(0, 3 + (extent - 1) / stride * stride - extent);
            before = pad / 2;
            after = pad - pad / 2;
        };
        pads(in.w, k.pl, k.pr);
        pads(in.h, k.pt, k.pb);
        const std::vector<float> wt = RandomValues(3 * 2 * 9, 41), bias = RandomValues(3, 42);
        const auto model = Chain(
            in, {NcnnLayerOf("Convolution", "conv", {"in"}, {"out"},
                             {"0=3", "1=3", P(3, stride), "4=-233", "5=1", "6=54"}, {{true, wt}, {false, bias}})});
        SCOPED_TRACE(stride);
        ncnn_test::ExpectNear(RunModel(model, {{"in", in}}, "out"), Convolve(in, k, wt, bias));
    }
}

TEST(FusedActivation, MishAndHardSwishAfterInnerProduct) {
    const Tensor in = Random(1, 1, 6, 43, -2.f, 2.f);
    const std::vector<float> wt = RandomValues(4 * 6, 44);
    // 9=5 is mish and 9=6 is hard swish, with arguments 1/6 and 0.5 in -23310. The reference adds
    // no bias.
    for (int kind : {5, 6}) {
        auto fc = model_fixtures::NcnnInnerProduct("fc", "in", "out", 4, wt);
        fc.params.push_back(P(9, kind));
        if (kind == 6) {
            fc.params.push_back("-23310=2,1.666667e-01,5.0e-01");
        }
        Tensor want = Tensor::Vec(4);
        for (int o = 0; o < 4; ++o) {
            float x = 0.f;
            for (int i = 0; i < 6; ++i) {
                x += wt[o * 6 + i] * in.v[i];
            }
            want.v[o] = kind == 5 ? x * std::tanh(std::log1p(std::exp(x)))
                                  : x * std::min(1.f, std::max(0.f, x * 0.1666667f + 0.5f));
        }
        SCOPED_TRACE(kind);
        ncnn_test::ExpectNear(RunModel(Chain(in, {fc}), {{"in", in}}, "out"), want);
    }
}

TEST(Shape, ReflectPadding) {
    const Tensor in = Random(2, 4, 5, 45);
    Tensor want(2, 4 + 2, 5 + 3);
    // Reflection does not repeat the edge: -1 maps to 1, and with n = 5, 5 maps to 3.
    auto reflect = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); };
    for (int q = 0; q < 2; ++q) {
        for (int y = 0; y < want.h; ++y) {
            for (int x = 0; x < want.w; ++x) {
                want.at(q, y, x) = in.at(q, reflect(y - 1, 4), reflect(x - 2, 5));
            }
        }
    }
    // Params: top 1, bottom 1, left 2, right 1, type 2 (reflect). The output is 4 + 2 high and 5 +
    // 3 wide.
    ncnn_test::ExpectNear(
        RunModel(Chain(in, {NcnnLayerOf("Padding", "p", {"in"}, {"out"}, {"0=1", "1=1", "2=2", "3=1", "4=2"})}),
                 {{"in", in}}, "out"),
        want);
}

}  // namespace

namespace {

TEST(PerChannel, ScaleFromASecondBlob) {
    const Tensor in = Random(3, 2, 2, 46);
    Tensor scale = Tensor::Vec(3);
    scale.v = {2.f, -1.f, 0.5f};
    NcnnModel model = Chain(in, {});
    model.layers.push_back(model_fixtures::NcnnInput("s", 3, 1, 1));
    // Replacing the params leaves only 0=3, so s is a 3-wide vector.
    model.layers.back().params = {"0=3"};
    // 0=-233 makes Scale take its factors from the second bottom rather than stored weights; 1=0
    // means no bias.
    model.layers.push_back(NcnnLayerOf("Scale", "scale", {"in", "s"}, {"out"}, {"0=-233", "1=0"}));
    Tensor want = in;
    for (int q = 0; q < 3; ++q) {
        for (int i = 0; i < 4; ++i) {
            want.v[q * 4 + i] *= scale.v[q];
        }
    }
    ncnn_test::ExpectNear(RunModel(model, {{"in", in}, {"s", scale}}, "out"), want);
}

TEST(Vector, NormalizeAcrossSpatialWithASharedScale) {
    // With 0=1 and 1=1 the whole tensor is divided by one norm and multiplied by the single scale
    // 3.
    const Tensor in = Random(2, 2, 3, 47);
    float sum = 0.f;
    for (float v : in.v) {
        sum += v * v;
    }
    Tensor want = in;
    for (auto &v : want.v) {
        v = v / std::sqrt(sum + 1e-4f) * 3.f;
    }
    ncnn_test::ExpectNear(RunModel(Chain(in, {NcnnLayerOf("Normalize", "n", {"in"}, {"out"},
                                                          {"0=1", "1=1", "2=1.0e-4", "3=1", "4=1"}, {{false, {3.f}}})}),
                                   {{"in", in}}, "out"),
                          want);
}

}  // namespace

namespace {

// A large plane's mean is summed in double precision.
TEST(PoolingGlobal, AverageOfALargePlaneIsExact) {
    // Each channel has 640 * 640 = 409600 values. The reference sums in double, and the 1e-6
    // tolerance fails a float sum that drifts.
    const Tensor in = Random(2, 640, 640, 48, 0.f, 1.f);
    Tensor want = Tensor::Vec(2);
    for (int q = 0; q < 2; ++q) {
        double sum = 0.0;
        for (int i = 0; i < 640 * 640; ++i) {
            sum += in.v[static_cast<size_t>(q) * 640 * 640 + i];
        }
        want.v[q] = static_cast<float>(sum / (640.0 * 640.0));
    }
    ncnn_test::ExpectNear(
        RunModel(Chain(in, {NcnnLayerOf("Pooling", "gap", {"in"}, {"out"}, {"0=1", "4=1"})}), {{"in", in}}, "out"),
        want, 1e-6f);
}

}  // namespace
