// One small network written in both formats gives the same outputs through the
// ncnn and the MNN stand-ins (and fp16 ncnn weights stay within fp16 rounding).
#include <MNN/Interpreter.hpp>

#include "mnn_test_util.h"
#include "ncnn_test_util.h"

namespace {

using model_fixtures::NcnnLayerOf;

// Each weight vector has its own seed, so the ncnn and MNN builders get identical values. The
// sizes follow from the graph: 4 outputs × 3 inputs × a 3×3 kernel for conv, one 3×3 kernel per
// channel for dw, and 5 × 16 for fc.
struct Weights {
    std::vector<float> conv = ncnn_test::RandomValues(4 * 3 * 9, 31);
    std::vector<float> convBias = ncnn_test::RandomValues(4, 32);
    // These are fixed per-channel batch-norm values, one for each of the 4 conv channels; every
    // variance is positive.
    std::vector<float> slope{1.f, 0.5f, 2.f, 1.5f}, mean{0.1f, -0.2f, 0.f, 0.3f}, var{1.f, 0.5f, 2.f, 0.25f},
        shift{0.f, 0.1f, -0.1f, 0.2f};
    std::vector<float> dw = ncnn_test::RandomValues(4 * 9, 33);
    std::vector<float> fc = ncnn_test::RandomValues(5 * 16, 34);
    std::vector<float> fcBias = ncnn_test::RandomValues(5, 35);
};

// Each layer's input names the previous layer's output, so the ncnn graph mirrors the MNN graph op
// for op.
model_fixtures::NcnnModel NcnnNetwork(const Weights &w) {
    model_fixtures::NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("data", 8, 8, 3));
    m.layers.push_back(model_fixtures::NcnnConvolution("conv", "data", "conv", 4, 3, 1, 1, 1, w.conv, w.convBias));
    // The parameters give 4 channels and eps 1e-5, the same eps passed to the MNN BatchNorm; the
    // four blobs go in the order slope, mean, var, shift.
    m.layers.push_back(NcnnLayerOf("BatchNorm", "bn", {"conv"}, {"bn"}, {"0=4", "1=1.0e-5"},
                                   {{false, w.slope}, {false, w.mean}, {false, w.var}, {false, w.shift}}));
    m.layers.push_back(NcnnLayerOf("ReLU", "relu", {"bn"}, {"relu"}));
    // These arguments line up with the MNN depthwise conv: 4 outputs, kernel 3, stride 2, pad 1, 4
    // groups and no bias. On 8×8 input this gives (8 + 2 − 3) / 2 + 1 = 4, so 4×4.
    m.layers.push_back(model_fixtures::NcnnConvolution("dw", "relu", "dw", 4, 3, 2, 1, 4, w.dw));
    // Max pooling with kernel 2 and stride 2 turns 4×4 into 2×2, so flat has 4 × 2 × 2 = 16
    // values, matching fc's 5 × 16 weights.
    m.layers.push_back(NcnnLayerOf("Pooling", "pool", {"dw"}, {"pool"}, {"0=0", "1=2", "2=2", "5=1"}));
    m.layers.push_back(NcnnLayerOf("Flatten", "flat", {"pool"}, {"flat"}));
    m.layers.push_back(model_fixtures::NcnnInnerProduct("fc", "flat", "fc", 5, w.fc, w.fcBias));
    // Axis 0 is the only axis of the flattened 5-vector; the MNN Softmax uses axis 1 of its 1×5
    // shape instead.
    m.layers.push_back(NcnnLayerOf("Softmax", "prob", {"fc"}, {"prob"}, {"0=0"}));
    return m;
}

std::string MnnNetwork(const Weights &w) {
    using vexa::mnn_model::OpType;
    model_fixtures::MnnModelWriter m;
    // NCHW with batch 1 matches Tensor's plane-by-plane order, so the same in.v feeds both
    // engines.
    m.Input("data", {1, 3, 8, 8});
    model_fixtures::MnnConv conv;
    conv.outputs = 4;
    conv.kernelX = conv.kernelY = 3;
    conv.padX = conv.padY = 1;
    conv.weights = w.conv;
    conv.bias = w.convBias;
    m.Convolution("conv", "data", "conv", conv);
    m.BatchNorm("bn", "conv", "bn", w.slope, w.mean, w.var, w.shift, 1e-5f);
    m.ReLU("relu", "bn", "relu", 0.f);
    model_fixtures::MnnConv dw;
    dw.outputs = 4;
    dw.group = 4;
    dw.kernelX = dw.kernelY = 3;
    dw.strideX = dw.strideY = 2;
    dw.padX = dw.padY = 1;
    dw.weights = w.dw;
    // Zero bias stands in for the ncnn depthwise layer, which has none.
    dw.bias = std::vector<float>(4, 0.f);
    m.Convolution("dw", "relu", "dw", dw, true);
    model_fixtures::MnnPool pool;
    pool.kernelX = pool.kernelY = 2;
    pool.strideX = pool.strideY = 2;
    m.Pooling("pool", "dw", "pool", pool);
    // The shape {1, −1} flattens 4×2×2 into 1×16 in the same channel-major order as ncnn's
    // Flatten.
    m.Reshape("flat", "pool", "flat", {1, -1});
    m.InnerProduct("fc", "flat", "fc", 5, w.fc, w.fcBias);
    m.WithAxis(OpType::Softmax, "prob", {"fc"}, "prob", 1);
    return m.Bytes();
}

TEST(SameNetwork, NcnnAndMnnAgree) {
    const Weights w;
    const ncnn_test::Tensor in = ncnn_test::Random(3, 8, 8, 36);

    mnn_test::Runner mnn;
    ASSERT_TRUE(mnn.Load(MnnNetwork(w)));
    std::map<std::string, mnn_test::Blob> outputs;
    ASSERT_TRUE(mnn.Run({{"data", in.v}}, outputs));
    ASSERT_EQ(outputs.count("prob"), 1u);
    // The MNN values are wrapped as a 1-dim width-5 Tensor, so ExpectNear's dims and shape checks
    // match the ncnn Softmax output.
    ncnn_test::Tensor fromMnn = ncnn_test::Tensor::Vec(5);
    fromMnn.v = outputs["prob"].values;
    ASSERT_EQ(fromMnn.v.size(), 5u);

    ncnn_test::ExpectNear(ncnn_test::RunModel(NcnnNetwork(w), {{"data", in}}, "prob"), fromMnn, 1e-5f);
    // fp16 weight storage rounds each weight, so the tolerance is loosened to 2e-2 from the 1e-5
    // used for the fp32 run.
    ncnn_test::ExpectNear(
        ncnn_test::RunModel(NcnnNetwork(w), {{"data", in}}, "prob", model_fixtures::NcnnStorage::Fp16), fromMnn, 2e-2f);
}

}  // namespace
