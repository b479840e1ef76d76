// MNN stand-in: each op kind against values computed here with plain loops,
// over small tables of parameter sets (padding modes, ceil rounding,
// broadcasting, axis numbering, fused activations).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "mnn_test_util.h"

namespace {

using model_fixtures::MnnConv;
using model_fixtures::MnnModelWriter;
using model_fixtures::MnnPool;
using mnn_test::Blob;
using mnn_test::Pattern;
namespace mm = vexa::mnn_model;

// Compares a run's output against reference values: it checks the shape first, then the element
// count, then each value. The per-element tolerance is absolute while the expected value's
// magnitude is at most 1 and relative above that, so with the default 1e-4 an expected 250 allows
// an error of 0.025 and an expected 0.3 allows 0.0001.
void ExpectNear(const Blob& actual, const std::vector<int>& shape, const std::vector<float>& expected,
                const std::string& label, float tolerance = 1e-4f) {
    // An ASSERT here returns only from this helper, not from the calling test, so the loop in the
    // caller still moves on to its next case after a mismatch.
    ASSERT_EQ(actual.shape, shape) << label;
    ASSERT_EQ(actual.values.size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The scale is max(1, |expected|), so values near zero are never held to a vanishing
        // relative bound.
        ASSERT_NEAR(actual.values[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i])))
            << label << " at " << i;
    }
}

// Runs a model with one input "x" and returns its output "y".
Blob RunOne(MnnModelWriter& writer, const std::vector<float>& x, const std::string& label) {
    // Failures in loading or running are reported with EXPECT rather than ASSERT, so one broken
    // case still lets the test move on to the others.
    mnn_test::Runner runner;
    EXPECT_TRUE(runner.Load(writer.Bytes())) << label;
    std::map<std::string, Blob> outputs;
    // The short-circuit keeps Run from being called when loading left no session.
    EXPECT_TRUE(runner.session && runner.Run({{"x", x}}, outputs)) << label;
    // A missing "y" yields a default Blob, whose shape then fails the first check in ExpectNear
    // instead of the test crashing on a missing key.
    return outputs.count("y") ? outputs["y"] : Blob{};
}

// ---- convolution ----------------------------------------------------------

struct ConvCase {
    // Used both as the gtest failure message and as the name passed to RunOne.
    const char* label;
    // Input channels, height and width of the single-batch NCHW input.
    int c, h, w;
    MnnConv conv;
    // When set, the reference treats every output channel as its own group, whatever conv.group
    // holds.
    bool depthwise;
};

// Builds a square convolution with equal stride and padding on both axes; dilation, pad mode,
// explicit pads and fused activations keep whatever MnnConv defaults to.
MnnConv Conv(int outputs, int k, int stride, int pad, int group = 1) {
    MnnConv c;
    c.outputs = outputs;
    c.kernelX = c.kernelY = k;
    c.strideX = c.strideY = stride;
    c.padX = c.padY = pad;
    c.group = group;
    return c;
}

// Plain-loop NCHW convolution that also reports the output height and width through OH and OW.
// Padding is resolved in order: symmetric padX/padY, then an explicit four-entry pads list (top,
// left, bottom, right), then VALID forces zero, and SAME overrides all of them.
std::vector<float> ReferenceConv(const std::vector<float>& x, int C, int H, int W, const MnnConv& c, bool depthwise,
                                 int& OH, int& OW) {
    const int group = depthwise ? c.outputs : c.group;
    // Dilated kernel span, for example kernel 3 with dilation 2 covers (3-1)*2+1 = 5 input
    // positions.
    const int ekx = (c.kernelX - 1) * c.dilateX + 1, eky = (c.kernelY - 1) * c.dilateY + 1;
    int t = c.padY, l = c.padX, b = c.padY, r = c.padX;
    if (c.pads.size() == 4) t = c.pads[0], l = c.pads[1], b = c.pads[2], r = c.pads[3];
    if (c.padMode == mm::PadMode::VALID) t = l = b = r = 0;
    if (c.padMode == mm::PadMode::SAME) {
        // SAME targets ceil(in / stride) outputs and derives the total padding from that, putting
        // the odd unit at the bottom or right. For H=6, stride 2, kernel 3: OH=3,
        // ph=max(2*2+3-6,0)=1, so t=0 and b=1.
        OH = (H + c.strideY - 1) / c.strideY;
        OW = (W + c.strideX - 1) / c.strideX;
        const int ph = std::max((OH - 1) * c.strideY + eky - H, 0), pw = std::max((OW - 1) * c.strideX + ekx - W, 0);
        t = ph / 2, b = ph - t, l = pw / 2, r = pw - l;
    }
    // Recomputed for every mode. Under SAME the pads chosen above make this floor formula
    // reproduce the ceil target, for example (6+0+1-3)/2+1 = 3.
    OH = (H + t + b - eky) / c.strideY + 1;
    OW = (W + l + r - ekx) / c.strideX + 1;
    // Input and output channels per group. The "two groups 1x1" case gives icg=2 and ocg=2, so
    // output 3 reads input channels 2 and 3.
    const int icg = C / group, ocg = c.outputs / group;
    std::vector<float> y(static_cast<std::size_t>(c.outputs) * OH * OW);
    for (int o = 0; o < c.outputs; ++o) {
        const int g = o / ocg;
        for (int oy = 0; oy < OH; ++oy) {
            for (int ox = 0; ox < OW; ++ox) {
                // Accumulates in double so the reference adds no float rounding of its own to the
                // comparison.
                double sum = c.bias.empty() ? 0.0 : c.bias[o];
                for (int i = 0; i < icg; ++i) {
                    for (int ky = 0; ky < c.kernelY; ++ky) {
                        for (int kx = 0; kx < c.kernelX; ++kx) {
                            const int iy = oy * c.strideY - t + ky * c.dilateY, ix = ox * c.strideX - l + kx * c.dilateX;
                            // Taps that land in the padding are skipped, which is the same as zero
                            // padding.
                            if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                            // Weights are laid out [output][input channel within group][ky][kx].
                            // The input channel is offset by the group, so each output only sees
                            // its own group's channels.
                            sum += x[(static_cast<std::size_t>(g * icg + i) * H + iy) * W + ix] *
                                   c.weights[((static_cast<std::size_t>(o) * icg + i) * c.kernelY + ky) * c.kernelX + kx];
                        }
                    }
                }
                float v = static_cast<float>(sum);
                // The relu clamp runs first and the relu6 clamp after it, matching whichever fused
                // activation the case switches on.
                if (c.relu) v = std::max(v, 0.0f);
                if (c.relu6) v = std::min(std::max(v, 0.0f), 6.0f);
                y[(static_cast<std::size_t>(o) * OH + oy) * OW + ox] = v;
            }
        }
    }
    return y;
}

TEST(MnnLayers, Convolution) {
    std::vector<ConvCase> cases;
    // With pad 1 and stride 1 a 3x3 kernel keeps the 6x5 plane size.
    cases.push_back({"3x3 pad 1", 3, 6, 5, Conv(4, 3, 1, 1), false});
    cases.push_back({"stride 2 no pad", 2, 7, 7, Conv(3, 3, 2, 0), false});
    {
        MnnConv c = Conv(2, 3, 1, 0);
        c.dilateX = c.dilateY = 2;
        cases.push_back({"dilation 2", 2, 7, 6, c, false});
    }
    {
        MnnConv c = Conv(4, 3, 2, 0);
        // Order is top, left, bottom, right. On a 6x6 input this gives (6+1+0-3)/2+1 = 3 rows and
        // (6+0+2-3)/2+1 = 3 columns.
        c.pads = {1, 0, 0, 2};
        cases.push_back({"asymmetric pads", 2, 6, 6, c, false});
    }
    {
        MnnConv c = Conv(4, 3, 2, 0);
        c.padMode = mm::PadMode::SAME;
        cases.push_back({"same padding", 2, 6, 7, c, false});
    }
    {
        // Pad 5 would grow the output if honoured; VALID must drop it, giving 3x4 from a 4x5 input
        // with a 2x2 kernel.
        MnnConv c = Conv(2, 2, 1, 5);
        c.padMode = mm::PadMode::VALID;
        cases.push_back({"valid padding ignores pads", 1, 4, 5, c, false});
    }
    {
        MnnConv c = Conv(4, 1, 1, 0, 2);
        cases.push_back({"two groups 1x1", 4, 3, 3, c, false});
    }
    // Input channels equal outputs in both depthwise cases, so each output reads exactly one input
    // channel.
    cases.push_back({"depthwise stride 1", 3, 5, 5, Conv(3, 3, 1, 1), true});
    cases.push_back({"depthwise stride 2", 4, 6, 6, Conv(4, 3, 2, 1), true});
    {
        MnnConv c = Conv(2, 3, 1, 1);
        c.relu = true;
        cases.push_back({"fused relu", 2, 4, 4, c, false});
    }
    {
        MnnConv c = Conv(2, 1, 1, 0);
        c.relu6 = true;
        cases.push_back({"fused relu6", 2, 4, 4, c, false});
    }
    for (auto& tc : cases) {
        // Weight count is outputs times input channels per group times kernel area; for "two
        // groups 1x1" that is 4*2*1*1 = 8.
        const int group = tc.depthwise ? tc.conv.outputs : tc.conv.group;
        tc.conv.weights = Pattern(static_cast<std::size_t>(tc.conv.outputs) * (tc.c / group) * tc.conv.kernelX *
                                      tc.conv.kernelY,
                                  3);
        for (auto& w : tc.conv.weights) w *= 4.0f;  // so relu6 clips somewhere
        // Weights and bias are written into tc.conv before both the writer and the reference read
        // it, so both see identical parameters.
        tc.conv.bias = Pattern(static_cast<std::size_t>(tc.conv.outputs), 5);
        MnnModelWriter writer;
        writer.Input("x", {1, tc.c, tc.h, tc.w});
        writer.Convolution("conv", "x", "y", tc.conv, tc.depthwise);
        const auto x = Pattern(static_cast<std::size_t>(tc.c) * tc.h * tc.w, 7);
        int oh = 0, ow = 0;
        const auto expected = ReferenceConv(x, tc.c, tc.h, tc.w, tc.conv, tc.depthwise, oh, ow);
        // The expected shape comes from the reference's own OH and OW, so a wrong output size in
        // the engine fails the shape check.
        ExpectNear(RunOne(writer, x, tc.label), {1, tc.conv.outputs, oh, ow}, expected, tc.label);
    }
}

// ---- pooling --------------------------------------------------------------

struct PoolCase {
    const char* label;
    int h, w;
    MnnPool pool;
    // Lets one case shift every input, keeping all values positive for the large global average.
    float offset = 0.0f;  // added to the input pattern
    // Per-case override of ExpectNear's relative tolerance.
    float tolerance = 1e-4f;
};

// Square pooling window with equal stride and padding; ceil selects rounding the output size up,
// which the reference honours only for the CAFFE pad type.
MnnPool Pool(bool average, int k, int stride, int pad, bool ceil) {
    MnnPool p;
    p.average = average;
    p.kernelX = p.kernelY = k;
    p.strideX = p.strideY = stride;
    p.padX = p.padY = pad;
    p.ceil = ceil;
    return p;
}

// Plain-loop pooling over each channel plane. The window, stride and padding are resolved first
// (global, VALID or SAME override the given ones), then the output extent, then the divisor rule
// for averages.
std::vector<float> ReferencePool(const std::vector<float>& x, int C, int H, int W, const MnnPool& p, int& OH, int& OW) {
    int kh = p.kernelY, kw = p.kernelX, sy = p.strideY, sx = p.strideX, t = p.padY, l = p.padX, b = p.padY, r = p.padX;
    // Global pooling becomes one window over the whole plane, giving a 1x1 output regardless of
    // the kernel set in the case.
    if (p.global) kh = H, kw = W, sy = sx = 1, t = l = b = r = 0;
    const bool ceil = p.ceil && !p.global && p.padType == mm::PoolPadType::CAFFE;
    if (p.padType == mm::PoolPadType::VALID) t = l = b = r = 0;
    if (p.padType == mm::PoolPadType::SAME) {
        // Outputs of ceil(in / stride), the padding split with the odd one at the end.
        const int oh = (H + sy - 1) / sy, ow = (W + sx - 1) / sx;
        const int ph = std::max((oh - 1) * sy + kh - H, 0), pw = std::max((ow - 1) * sx + kw - W, 0);
        t = ph / 2, b = ph - t, l = pw / 2, r = pw - l;
    }
    // Output count along one axis, from the padded span: floor, or ceil when ceil rounding
    // applies. For "max 3x3 stride 2" on 6 rows the span is 3, giving 2 outputs with floor and 3
    // with ceil.
    auto extent = [&](int in, int k, int s, int lo, int hi) {
        const int span = in + lo + hi - k;
        int out = (ceil ? (span + s - 1) / s : span / s) + 1;
        // With padding, ceil rounding can add a window that begins in the trailing padding; such a
        // window is dropped. For 7 rows, pad 1, kernel 3, stride 2: out=4 and (4-1)*2 = 6 < 8, so
        // all 4 stay.
        if (ceil && lo + hi > 0 && (out - 1) * s >= in + lo) --out;  // the last window starts inside
        return out;
    };
    OH = extent(H, kh, sy, t, b);
    OW = extent(W, kw, sx, l, r);
    // Averages divide by the window size including padding when asked explicitly, or by default
    // under the CAFFE pad type; otherwise they divide by the real elements covered.
    const bool countPadding = p.countType == mm::AvgPoolCountType::INCLUDE_PADDING ||
                              (p.countType == mm::AvgPoolCountType::DEFAULT && p.padType == mm::PoolPadType::CAFFE);
    std::vector<float> y(static_cast<std::size_t>(C) * OH * OW);
    for (int c = 0; c < C; ++c) {
        for (int oy = 0; oy < OH; ++oy) {
            for (int ox = 0; ox < OW; ++ox) {
                int y0 = oy * sy - t, x0 = ox * sx - l;
                // The window end is clipped to the padded plane before the padded count is taken,
                // so a ceil window that runs past the bottom padding is not counted at full size.
                int y1 = std::min(y0 + kh, H + b), x1 = std::min(x0 + kw, W + r);
                const int padded = (y1 - y0) * (x1 - x0);
                // After clipping to the real plane, the sum and max see only real inputs. With
                // 3x3, stride 2, pad 1 on 5x5, the corner window covers 2x2 real values, so it
                // divides by 9 when counting padding and by 4 otherwise.
                y0 = std::max(y0, 0), x0 = std::max(x0, 0), y1 = std::min(y1, H), x1 = std::min(x1, W);
                double sum = 0.0;
                // Starts below any input so the first real element always wins.
                float best = -INFINITY;
                for (int iy = y0; iy < y1; ++iy) {
                    for (int ix = x0; ix < x1; ++ix) {
                        const float v = x[(static_cast<std::size_t>(c) * H + iy) * W + ix];
                        sum += v;
                        best = std::max(best, v);
                    }
                }
                const int count = countPadding ? padded : (y1 - y0) * (x1 - x0);
                y[(static_cast<std::size_t>(c) * OH + oy) * OW + ox] =
                    p.average ? static_cast<float>(sum / count) : best;
            }
        }
    }
    return y;
}

TEST(MnnLayers, Pooling) {
    std::vector<PoolCase> cases = {
        {"max 2x2 stride 2", 4, 6, Pool(false, 2, 2, 0, false)},
        {"max 3x3 stride 2 ceil", 6, 6, Pool(false, 3, 2, 0, true)},
        {"max 3x3 stride 2 floor", 6, 6, Pool(false, 3, 2, 0, false)},
        {"max 3x3 pad 1 ceil", 7, 5, Pool(false, 3, 2, 1, true)},
        {"average 3x3 pad 1 counts padding", 5, 5, Pool(true, 3, 2, 1, false)},
        {"average 2x2 ceil", 5, 5, Pool(true, 2, 2, 0, true)},
    };
    {
        MnnPool p = Pool(true, 3, 2, 1, false);
        p.countType = mm::AvgPoolCountType::EXCLUDE_PADDING;
        cases.push_back({"average excluding padding", 5, 6, p});
    }
    {
        MnnPool p = Pool(true, 1, 1, 0, false);
        p.global = true;
        cases.push_back({"global average", 3, 5, p});
        // a float sum comes out visibly low over this many positive values
        cases.push_back({"global average of a 640x640 plane", 640, 640, p, 1.0f, 1e-6f});
    }
    {
        // Ceil is set, but the reference applies it only to the CAFFE pad type, so under SAME it
        // has no effect.
        MnnPool p = Pool(false, 3, 2, 0, true);
        p.padType = mm::PoolPadType::SAME;
        cases.push_back({"max same padding", 6, 7, p});
    }
    {
        MnnPool p = Pool(true, 3, 2, 0, true);
        p.padType = mm::PoolPadType::SAME;
        cases.push_back({"average same padding excludes the padding", 5, 6, p});
    }
    {
        MnnPool p = Pool(true, 2, 2, 3, true);
        p.padType = mm::PoolPadType::VALID;
        cases.push_back({"average valid padding ignores pads", 5, 5, p});
    }
    {
        MnnPool p = Pool(false, 1, 1, 0, false);
        p.global = true;
        cases.push_back({"global max", 4, 3, p});
    }
    for (const auto& tc : cases) {
        // Two channels per case so a per-channel mix-up in the engine shows.
        const int C = 2;
        MnnModelWriter writer;
        writer.Input("x", {1, C, tc.h, tc.w});
        writer.Pooling("pool", "x", "y", tc.pool);
        auto x = Pattern(static_cast<std::size_t>(C) * tc.h * tc.w, 11);
        // The offset is added before the reference runs, so both sides pool the same data.
        for (float& v : x) v += tc.offset;
        int oh = 0, ow = 0;
        const auto expected = ReferencePool(x, C, tc.h, tc.w, tc.pool, oh, ow);
        ExpectNear(RunOne(writer, x, tc.label), {1, C, oh, ow}, expected, tc.label, tc.tolerance);
    }
}

// ---- elementwise activations ----------------------------------------------

TEST(MnnLayers, Activations) {
    // Mixed slopes, negative and above 1, so a shared slope or a wrong channel order changes the
    // result.
    const std::vector<float> slopes = {0.1f, -0.5f, 2.0f};
    struct Case {
        const char* label;
        // Adds one op reading "x" and writing "y".
        std::function<void(MnnModelWriter&)> add;
        // Channel-aware reference for one element, needed by PReLU, Scale and BatchNorm.
        std::function<float(float, int)> f;  // value, channel
    };
    const std::vector<Case> cases = {
        {"relu", [](auto& w) { w.ReLU("op", "x", "y", 0.0f); }, [](float v, int) { return std::max(v, 0.0f); }},
        {"leaky relu", [](auto& w) { w.ReLU("op", "x", "y", 0.25f); },
         [](float v, int) { return v > 0 ? v : 0.25f * v; }},
        {"relu without parameters", [](auto& w) { w.Plain(mm::OpType::ReLU, "op", {"x"}, {"y"}); },
         [](float v, int) { return std::max(v, 0.0f); }},
        {"relu6 as clip", [](auto& w) { w.ReLU6("op", "x", "y", -0.5f, 0.5f); },
         [](float v, int) { return std::min(std::max(v, -0.5f), 0.5f); }},
        {"prelu per channel", [&](auto& w) { w.PReLU("op", "x", "y", slopes); },
         [&](float v, int c) { return v > 0 ? v : slopes[c] * v; }},
        {"prelu shared", [](auto& w) { w.PReLU("op", "x", "y", {0.3f}); },
         [](float v, int) { return v > 0 ? v : 0.3f * v; }},
        {"sigmoid", [](auto& w) { w.Plain(mm::OpType::Sigmoid, "op", {"x"}, {"y"}); },
         [](float v, int) { return 1.0f / (1.0f + std::exp(-v)); }},
        {"tanh", [](auto& w) { w.Plain(mm::OpType::TanH, "op", {"x"}, {"y"}); },
         [](float v, int) { return std::tanh(v); }},
        {"dropout", [](auto& w) { w.Plain(mm::OpType::Dropout, "op", {"x"}, {"y"}); }, [](float v, int) { return v; }},
        {"layout conversion", [](auto& w) { w.Plain(mm::OpType::ConvertTensor, "op", {"x"}, {"y"}); },
         [](float v, int) { return v; }},
        {"scale with bias", [](auto& w) { w.Scale("op", "x", "y", {2.0f, -1.0f, 0.5f}, {1.0f, 0.0f, -2.0f}); },
         [](float v, int c) {
             const float s[] = {2.0f, -1.0f, 0.5f}, b[] = {1.0f, 0.0f, -2.0f};
             return v * s[c] + b[c];
         }},
        {"batch norm",
         [](auto& w) { w.BatchNorm("op", "x", "y", {1.0f, 2.0f, 0.5f}, {0.1f, -0.2f, 0.0f}, {1.0f, 0.25f, 4.0f},
                                   {0.0f, 1.0f, -1.0f}, 0.001f); },
         [](float v, int c) {
             const float s[] = {1.0f, 2.0f, 0.5f}, m[] = {0.1f, -0.2f, 0.0f}, var[] = {1.0f, 0.25f, 4.0f},
                         b[] = {0.0f, 1.0f, -1.0f};
             // Per channel: scale times (v - mean) over sqrt(variance + epsilon), plus bias, with
             // the same epsilon given to the writer.
             return s[c] * (v - m[c]) / std::sqrt(var[c] + 0.001f) + b[c];
         }},
    };
    const int C = 3, H = 2, W = 4;
    // One shared input for all cases; each case feeds it times 3 and applies the same factor in
    // its expected values.
    const auto x = Pattern(C * H * W, 13);
    for (const auto& tc : cases) {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        tc.add(writer);
        std::vector<float> expected(x.size());
        // In NCHW with H*W = 8 per plane, element 17 belongs to channel 2.
        for (std::size_t i = 0; i < x.size(); ++i) expected[i] = tc.f(x[i] * 3.0f, static_cast<int>(i / (H * W)));
        std::vector<float> scaled(x);
        for (auto& v : scaled) v *= 3.0f;
        ExpectNear(RunOne(writer, scaled, tc.label), {1, C, H, W}, expected, tc.label);
    }
}

// ---- two operands ---------------------------------------------------------

TEST(MnnLayers, BinaryOpAndEltwise) {
    // Both operands are full 1x2x2x3 tensors; cases using a constant ignore z in their reference.
    const int C = 2, H = 2, W = 3, N = C * H * W;
    const auto x = Pattern(N, 17);
    const auto z = Pattern(N, 19);
    const std::vector<float> perChannel = {0.5f, -2.0f};
    struct Case {
        const char* label;
        std::function<void(MnnModelWriter&)> add;
        // Gets x, z and the channel of the element.
        std::function<float(float, float, int)> f;  // x, z, channel
    };
    const std::vector<Case> cases = {
        {"add", [](auto& w) { w.BinaryOp("op", "x", "z", "y", mm::BinaryOpOperation::ADD); },
         [](float a, float b, int) { return a + b; }},
        {"sub", [](auto& w) { w.BinaryOp("op", "x", "z", "y", mm::BinaryOpOperation::SUB); },
         [](float a, float b, int) { return a - b; }},
        {"realdiv", [](auto& w) { w.BinaryOp("op", "x", "z", "y", mm::BinaryOpOperation::REALDIV); },
         [](float a, float b, int) { return a / b; }},
        {"maximum", [](auto& w) { w.BinaryOp("op", "x", "z", "y", mm::BinaryOpOperation::MAXIMUM); },
         [](float a, float b, int) { return std::max(a, b); }},
        {"minimum", [](auto& w) { w.BinaryOp("op", "x", "z", "y", mm::BinaryOpOperation::MINIMUM); },
         [](float a, float b, int) { return std::min(a, b); }},
        {"mul by a per-channel constant",
         [&](auto& w) {
             // Shape {1,C,1,1} broadcasts one factor over each channel's 2x3 plane.
             w.Const("k", {1, C, 1, 1}, perChannel);
             w.BinaryOp("op", "x", "k", "y", mm::BinaryOpOperation::MUL);
         },
         [&](float a, float, int c) { return a * perChannel[c]; }},
        {"scalar constant second",
         [](auto& w) {
             w.Const("k", {1}, {0.25f});
             w.BinaryOp("op", "x", "k", "y", mm::BinaryOpOperation::SUB);
         },
         [](float a, float, int) { return a - 0.25f; }},
        {"scalar constant first",
         [](auto& w) {
             // A rank-0 constant as the first operand checks that operand order is kept for the
             // non-commutative SUB.
             w.Const("k", {}, {1.0f});
             w.BinaryOp("op", "k", "x", "y", mm::BinaryOpOperation::SUB);
         },
         [](float a, float, int) { return 1.0f - a; }},
        {"scalar constant first divides",
         [](auto& w) {
             w.Const("k", {1}, {2.0f});
             w.BinaryOp("op", "k", "x", "y", mm::BinaryOpOperation::DIV);
         },
         [](float a, float, int) { return 2.0f / a; }},
        {"per-channel constant of rank 3, aligned to the trailing extents",
         [&](auto& w) {
             // A rank-3 {C,1,1} constant lines up with the last three input axes, so it still
             // varies by channel.
             w.Const("k", {C, 1, 1}, perChannel);
             w.BinaryOp("op", "x", "k", "y", mm::BinaryOpOperation::ADD);
         },
         [&](float a, float, int c) { return a + perChannel[c]; }},
        {"per-column constant of rank 1 first",
         [](auto& w) {
             // Rank 1 of length W lines up with the width, so each element is scaled by its
             // column.
             w.Const("k", {W}, {1.0f, 2.0f, 4.0f});
             w.BinaryOp("op", "k", "x", "y", mm::BinaryOpOperation::MUL);
         },
         [](float, float, int) { return 0.0f; }},  // replaced below: depends on the column
        {"eltwise sum with coefficients",
         [](auto& w) { w.Eltwise("op", {"x", "z"}, "y", mm::EltwiseType::SUM, {2.0f, -0.5f}); },
         [](float a, float b, int) { return 2.0f * a - 0.5f * b; }},
        {"eltwise product", [](auto& w) { w.Eltwise("op", {"x", "z"}, "y", mm::EltwiseType::PROD); },
         [](float a, float b, int) { return a * b; }},
        {"eltwise maximum", [](auto& w) { w.Eltwise("op", {"x", "z"}, "y", mm::EltwiseType::MAXIMUM); },
         [](float a, float b, int) { return std::max(a, b); }},
        {"eltwise subtraction", [](auto& w) { w.Eltwise("op", {"x", "z"}, "y", mm::EltwiseType::SUB); },
         [](float a, float b, int) { return a - b; }},
    };
    for (const auto& tc : cases) {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        writer.Input("z", {1, C, H, W});
        tc.add(writer);
        // Names "y" as the graph output explicitly; the other tests leave this out.
        writer.Outputs({"y"});
        std::vector<float> expected(N);
        // The channel of element i is i / (H*W), 6 elements per plane here.
        for (int i = 0; i < N; ++i) expected[i] = tc.f(x[i], z[i], i / (H * W));
        // The per-column case cannot be written with a channel-only reference, so its expected
        // values are rebuilt with column i % W.
        if (std::string(tc.label) == "per-column constant of rank 1 first") {
            const float column[] = {1.0f, 2.0f, 4.0f};
            for (int i = 0; i < N; ++i) expected[i] = column[i % W] * x[i];
        }
        mnn_test::Runner runner;
        ASSERT_TRUE(runner.Load(writer.Bytes())) << tc.label;
        std::map<std::string, Blob> out;
        // Both inputs are always fed, even when the case's op reads only x.
        ASSERT_TRUE(runner.Run({{"x", x}, {"z", z}}, out)) << tc.label;
        ExpectNear(out["y"], {1, C, H, W}, expected, tc.label);
    }
}

// ---- shape ops ------------------------------------------------------------

TEST(MnnLayers, ShapeOps) {
    const int C = 4, H = 2, W = 3, N = C * H * W;
    const auto x = mnn_test::Iota(N);
    // Reads x as NCHW with a batch of 1.
    auto at = [&](int c, int h, int w) { return x[(static_cast<std::size_t>(c) * H + h) * W + w]; };
    std::vector<float> nhwc;
    // Reference for permuting to NHWC: channels become the innermost axis.
    for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
            for (int c = 0; c < C; ++c) nhwc.push_back(at(c, h, w));
    std::vector<float> concatW;  // x with itself along the width
    // Width concat of x with itself: each row of W values appears twice in a row before the next
    // row starts.
    for (int c = 0; c < C; ++c)
        for (int h = 0; h < H; ++h)
            for (int k = 0; k < 2; ++k)
                for (int w = 0; w < W; ++w) concatW.push_back(at(c, h, w));
    // Channel concat with a batch of 1 is just x followed by x in memory.
    std::vector<float> doubled(x);
    doubled.insert(doubled.end(), x.begin(), x.end());
    std::vector<float> softmax(N);
    // Softmax across channels at each (h, w), on x/10 to match the 0.1 multiply the softmax case
    // adds before its op.
    for (int h = 0; h < H; ++h) {
        for (int w = 0; w < W; ++w) {
            double sum = 0;
            for (int c = 0; c < C; ++c) sum += std::exp(at(c, h, w) / 10.0);
            for (int c = 0; c < C; ++c) {
                softmax[(static_cast<std::size_t>(c) * H + h) * W + w] = static_cast<float>(std::exp(at(c, h, w) / 10.0) / sum);
            }
        }
    }
    struct Case {
        const char* label;
        std::function<void(MnnModelWriter&)> add;
        // Expected output shape, compared exactly by ExpectNear.
        std::vector<int> shape;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {"reshape with inferred extent", [](auto& w) { w.Reshape("op", "x", "y", {1, -1}); }, {1, N}, x},
        {"reshape copying an extent", [](auto& w) { w.Reshape("op", "x", "y", {0, 2, -1}); }, {1, 2, N / 2}, x},
        {"reshape to a constant shape",
         [](auto& w) {
             // Target shape comes from a constant second input rather than op parameters; data
             // order is unchanged.
             w.ConstInt("s", {2}, {6, 4});
             w.Plain(mm::OpType::Reshape, "op", {"x", "s"}, {"y"});
         },
         {6, 4}, x},
        {"permute to NHWC", [](auto& w) { w.Permute("op", "x", "y", {0, 2, 3, 1}); }, {1, H, W, C}, nhwc},
        {"transpose by a constant order",
         [](auto& w) {
             w.ConstInt("p", {4}, {0, 2, 3, 1});
             w.Plain(mm::OpType::Transpose, "op", {"x", "p"}, {"y"});
         },
         {1, H, W, C}, nhwc},
        {"flatten from axis 1", [](auto& w) { w.Flatten("op", "x", "y", 1, 0); }, {1, N}, x},
        {"unsqueeze axis 0", [](auto& w) { w.Squeeze(mm::OpType::Unsqueeze, "op", "x", "y", {0}); }, {1, 1, C, H, W}, x},
        {"unsqueeze then squeeze",
         [](auto& w) {
             // Unsqueezing axes 2 and 4 gives 1xCx1xHx1xW; squeezing the same axes must restore
             // the input shape.
             w.Squeeze(mm::OpType::Unsqueeze, "u", "x", "t", {2, 4});
             w.Squeeze(mm::OpType::Squeeze, "op", "t", "y", {2, 4});
         },
         {1, C, H, W}, x},
        {"squeeze the batch axis", [](auto& w) { w.Squeeze(mm::OpType::Squeeze, "op", "x", "y", {0}); }, {C, H, W}, x},
        {"squeeze two inner axes",
         [](auto& w) {
             // Builds the 6-axis shape directly so squeeze is checked without depending on
             // unsqueeze.
             w.Reshape("r", "x", "t", {1, C, 1, H, 1, W});
             w.Squeeze(mm::OpType::Squeeze, "op", "t", "y", {2, 4});
         },
         {1, C, H, W}, x},
        {"concat on channels", [](auto& w) { w.WithAxis(mm::OpType::Concat, "op", {"x", "x"}, "y", 1); },
         {1, 2 * C, H, W}, doubled},
        {"concat on the last axis, counted from the end",
         [](auto& w) { w.WithAxis(mm::OpType::Concat, "op", {"x", "x"}, "y", -1); }, {1, C, H, 2 * W}, concatW},
        {"softmax over channels",
         [](auto& w) {
             w.Const("tenth", {1}, {0.1f});
             w.BinaryOp("scale", "x", "tenth", "xs", mm::BinaryOpOperation::MUL);
             w.WithAxis(mm::OpType::Softmax, "op", {"xs"}, "y", 1);
         },
         {1, C, H, W}, softmax},
    };
    for (const auto& tc : cases) {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        tc.add(writer);
        ExpectNear(RunOne(writer, x, tc.label), tc.shape, tc.expected, tc.label);
    }
}

TEST(MnnLayers, SliceGivesEachPart) {
    // Five channels so parts of 1, 2 and 2 channels have different sizes.
    const int C = 5, H = 2, W = 2, plane = H * W;
    const auto x = mnn_test::Iota(C * H * W);
    struct Case {
        const char* label;
        // Meaning depends on source: under CAFFE they are start points, under ONNX part sizes.
        std::vector<int> points;
        mm::NetSource source;
    };
    // Parts of 1, 2 and 2 channels, as Caffe start points or as sizes.
    for (const Case& tc : {Case{"points", {1, 3}, mm::NetSource::CAFFE}, Case{"sizes", {1, 2, 2}, mm::NetSource::ONNX}}) {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        writer.Slice("op", "x", {"a", "b", "c"}, 1, tc.points, tc.source);
        mnn_test::Runner runner;
        ASSERT_TRUE(runner.Load(writer.Bytes())) << tc.label;
        std::map<std::string, Blob> out;
        ASSERT_TRUE(runner.Run({{"x", x}}, out)) << tc.label;
        // Each part is a contiguous run of whole channel planes, 4 values per plane.
        ExpectNear(out["a"], {1, 1, H, W}, {x.begin(), x.begin() + plane}, tc.label);
        ExpectNear(out["b"], {1, 2, H, W}, {x.begin() + plane, x.begin() + 3 * plane}, tc.label);
        ExpectNear(out["c"], {1, 2, H, W}, {x.begin() + 3 * plane, x.end()}, tc.label);
    }
    // One size entry: equal parts along the width.
    MnnModelWriter writer;
    writer.Input("x", {1, C, H, W});
    // A single size of 2 on axis 3 with W = 2 gives two parts of width 1.
    writer.Slice("op", "x", {"l", "r"}, 3, {2}, mm::NetSource::ONNX);
    mnn_test::Runner runner;
    ASSERT_TRUE(runner.Load(writer.Bytes()));
    std::map<std::string, Blob> out;
    ASSERT_TRUE(runner.Run({{"x", x}}, out));
    std::vector<float> left;
    // With W = 2, every even flat index is the first column of its row, which is exactly the "l"
    // part.
    for (std::size_t i = 0; i < x.size(); i += 2) left.push_back(x[i]);
    ExpectNear(out["l"], {1, C, H, 1}, left, "equal parts");
}

TEST(MnnLayers, InnerProduct) {
    // The input is flattened to K = 12 values in NCHW order before the product.
    const int C = 2, H = 2, W = 3, K = C * H * W, O = 5;
    const auto x = Pattern(K, 23);
    const auto weights = Pattern(static_cast<std::size_t>(O) * K, 29);
    const auto bias = Pattern(O, 31);
    for (const bool withBias : {true, false}) {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        // Without bias an empty vector is passed and the reference starts from 0.
        writer.InnerProduct("fc", "x", "y", O, weights, withBias ? bias : std::vector<float>{});
        std::vector<float> expected(O);
        for (int o = 0; o < O; ++o) {
            double sum = withBias ? bias[o] : 0.0;
            // Weights are row-major [output][input], one row of K values per output.
            for (int k = 0; k < K; ++k) sum += weights[static_cast<std::size_t>(o) * K + k] * x[k];
            expected[o] = static_cast<float>(sum);
        }
        ExpectNear(RunOne(writer, x, withBias ? "with bias" : "without bias"), {1, O}, expected, "inner product");
    }
}

TEST(MnnLayers, Interp) {
    const int C = 2, H = 3, W = 4;
    const auto x = Pattern(C * H * W, 37);
    auto at = [&](int c, int h, int w) { return x[(static_cast<std::size_t>(c) * H + h) * W + w]; };
    // Nearest, twice the size: each pixel repeated.
    {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        // Scale 2 on both axes with no output size given.
        writer.Interp("up", "x", "y", 1, 0, 0, 2.0f, 2.0f, false, false);
        std::vector<float> expected;
        for (int c = 0; c < C; ++c)
            for (int h = 0; h < 2 * H; ++h)
                for (int w = 0; w < 2 * W; ++w) expected.push_back(at(c, h / 2, w / 2));
        ExpectNear(RunOne(writer, x, "nearest x2"), {1, C, 2 * H, 2 * W}, expected, "nearest x2");
    }
    // Nearest to a size given by a constant input (height, width last).
    {
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        // Output height and width taken from this constant input: 9 x 12.
        writer.ConstInt("size", {2}, {H * 3, W * 3});
        auto& b = writer.Builder();
        // The Interp parameter is built by hand so the op can be given the size tensor as a second
        // input, which the Interp helper's signature does not take.
        const auto param = mm::CreateInterp(b, 0.0f, 0.0f, 0, 0, 1).Union();
        writer.RawOp(static_cast<int>(mm::OpType::Interp), "up", {writer.Tensor("x"), writer.Tensor("size")},
                     {writer.Tensor("y")}, mm::OpParameter::Interp, param);
        std::vector<float> expected;
        for (int c = 0; c < C; ++c)
            for (int h = 0; h < 3 * H; ++h)
                for (int w = 0; w < 3 * W; ++w) expected.push_back(at(c, h / 3, w / 3));
        ExpectNear(RunOne(writer, x, "nearest to a constant size"), {1, C, 3 * H, 3 * W}, expected, "constant size");
    }
    // Bilinear with half-pixel centres: src = (dst + 0.5) * in / out - 0.5, clamped at 0.
    {
        const int OH = 6, OW = 8;
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        // The output size is given as width then height. The half-pixel flag is set and the
        // aligned-corners flag cleared, the reverse of the case below.
        writer.Interp("up", "x", "y", 2, OW, OH, 0.0f, 0.0f, false, true);
        std::vector<float> expected;
        for (int c = 0; c < C; ++c) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    // For oy=0, (0.5*3/6)-0.5 = -0.25 is clamped to 0. For oy=5 it is 2.25, where
                    // y1 clamps to 2 so the last row is reused.
                    const float fy = std::max((oy + 0.5f) * H / OH - 0.5f, 0.0f);
                    const float fx = std::max((ox + 0.5f) * W / OW - 0.5f, 0.0f);
                    const int y0 = static_cast<int>(fy), x0 = static_cast<int>(fx);
                    // Neighbour indices stop at the last row or column, so edge outputs blend a
                    // pixel with itself.
                    const int y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
                    const float dy = fy - y0, dx = fx - x0;
                    expected.push_back((1 - dy) * ((1 - dx) * at(c, y0, x0) + dx * at(c, y0, x1)) +
                                       dy * ((1 - dx) * at(c, y1, x0) + dx * at(c, y1, x1)));
                }
            }
        }
        ExpectNear(RunOne(writer, x, "bilinear half pixel"), {1, C, OH, OW}, expected, "bilinear half pixel");
    }
    // Bilinear to a given size with aligned corners: src = dst * (in - 1) / (out - 1).
    {
        const int OH = 5, OW = 7;
        MnnModelWriter writer;
        writer.Input("x", {1, C, H, W});
        writer.Interp("up", "x", "y", 2, OW, OH, 0.0f, 0.0f, true, false);
        std::vector<float> expected;
        for (int c = 0; c < C; ++c) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    // Corners map exactly (oy=4 gives 4*2/4 = 2, the last row); between them, ox=3
                    // gives 3*3/6 = 1.5, half way between columns 1 and 2.
                    const float fy = oy * (H - 1.0f) / (OH - 1), fx = ox * (W - 1.0f) / (OW - 1);
                    const int y0 = static_cast<int>(fy), x0 = static_cast<int>(fx);
                    const int y1 = std::min(y0 + 1, H - 1), x1 = std::min(x0 + 1, W - 1);
                    const float dy = fy - y0, dx = fx - x0;
                    expected.push_back((1 - dy) * ((1 - dx) * at(c, y0, x0) + dx * at(c, y0, x1)) +
                                       dy * ((1 - dx) * at(c, y1, x0) + dx * at(c, y1, x1)));
                }
            }
        }
        ExpectNear(RunOne(writer, x, "bilinear aligned"), {1, C, OH, OW}, expected, "bilinear aligned");
    }
}

}  // namespace
