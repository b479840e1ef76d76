// Shared by the MNN fuzz target and its seed writer: a model touching every op
// kind the reader maps, and the path a loaded model takes.
#pragma once

#include <MNN/Interpreter.hpp>

#include <memory>
#include <string>

#include "model_fixtures/mnn_writer.h"

namespace mnn_fuzz {

namespace mm = vexa::mnn_model;

// Builds one small network through the writer, with each op's sizes following the shapes: the 3x3
// pad-1 convolution keeps 8x8 with 4 channels (weights 4 x 3 x 9), and the flattened tensor
// feeding the fully connected layer has 64 values, hence 4 x 64 weights.
inline std::string SeedModel() {
    model_fixtures::MnnModelWriter w;
    w.Input("data", {1, 3, 8, 8});
    model_fixtures::MnnConv conv;
    conv.outputs = 4;
    conv.kernelX = conv.kernelY = 3;
    conv.padX = conv.padY = 1;
    conv.relu = true;
    conv.weights.assign(4 * 3 * 9, 0.1f);
    conv.bias = {0.f, 1.f, 2.f, 3.f};
    w.Convolution("conv", "data", "conv", conv);
    w.BatchNorm("bn", "conv", "bn", {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1e-5f);
    w.PReLU("prelu", "bn", "prelu", {0.1f, 0.1f, 0.1f, 0.1f});
    // The depthwise layer starts as a copy of conv and overrides group, stride and activation;
    // with group 4 each output reads one input channel, so its weights are 4 x 9.
    model_fixtures::MnnConv dw = conv;
    dw.group = 4;
    dw.strideX = dw.strideY = 2;
    dw.relu = false;
    dw.relu6 = true;
    dw.weights.assign(4 * 9, 0.2f);
    w.Convolution("dw", "prelu", "dw", dw, true);
    model_fixtures::MnnPool pool;
    pool.kernelX = pool.kernelY = pool.strideX = pool.strideY = 2;
    w.Pooling("pool", "dw", "pool", pool);
    w.Scale("scale", "pool", "scale", {1, 2, 3, 4}, {0, 0, 0, 0});
    // Slicing channels at 2 and concatenating the halves in reverse order, then permuting and
    // transposing back, keeps the shape while reaching each of these op kinds.
    w.Slice("slice", "scale", {"s0", "s1"}, 1, {2});
    w.WithAxis(mm::OpType::Concat, "cat", {"s1", "s0"}, "cat", 1);
    w.Permute("perm", "cat", "perm", {0, 2, 3, 1});
    w.ConstInt("order", {4}, {0, 3, 1, 2});
    w.Plain(mm::OpType::Transpose, "back", {"perm", "order"}, {"back"});
    w.Interp("up", "back", "up", 1, 0, 0, 2.0f, 2.0f, false, false);
    w.Eltwise("sum", {"up", "up"}, "sum", mm::EltwiseType::SUM);
    w.Const("half", {1}, {0.5f});
    w.BinaryOp("mul", "sum", "half", "mul", mm::BinaryOpOperation::MUL);
    w.Plain(mm::OpType::Sigmoid, "sig", {"mul"}, {"sig"});
    w.Squeeze(mm::OpType::Unsqueeze, "unsq", "sig", "unsq", {0});
    w.Squeeze(mm::OpType::Squeeze, "sq", "unsq", "sq", {0});
    w.Reshape("reshape", "sq", "flat", {1, -1});
    w.InnerProduct("fc", "flat", "fc", 4, std::vector<float>(4 * 64, 0.05f), {0, 0, 0, 0});
    w.WithAxis(mm::OpType::Softmax, "prob", {"fc"}, "prob", 1);
    return w.Bytes();
}

// Load, make a session, run it once.
inline void Exercise(const std::uint8_t* data, std::size_t size) {
    // A null interpreter means the buffer was not accepted as a model, and nothing more is tried.
    std::unique_ptr<MNN::Interpreter> net(MNN::Interpreter::createFromBuffer(data, size));
    if (!net) return;
    MNN::ScheduleConfig config;
    config.numThread = 1;
    MNN::Session* session = net->createSession(config);
    if (!session) return;
    // The inputs are run as the session allocated them and no output is read; only loading,
    // scheduling and running are exercised.
    net->runSession(session);
}

}  // namespace mnn_fuzz
