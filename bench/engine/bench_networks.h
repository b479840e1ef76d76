// The networks of the engine benchmarks, each described once and written in
// both model formats: an embedding-like 112 x 112 network (3x3, depthwise
// stride 1 and 2, 1x1, InnerProduct 512), a 640 x 640 detector-like one and
// a pass-through (Input, then Dropout).
#pragma once

#include <random>
#include <string>
#include <vector>

#include "model_fixtures/mnn_writer.h"
#include "model_fixtures/ncnn_writer.h"

namespace engine_bench {

namespace mf = model_fixtures;

// The same count and seed always give the same values in [-0.1, 0.1), so both model formats
// written from one Network get identical weights.
inline std::vector<float> Weights(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::vector<float> v(count);
    for (float &x : v) x = dist(rng);
    return v;
}

// One layer of a Network. For Depthwise, Walk ignores outputs and uses the input channel count;
// Dense uses neither kernel nor stride.
struct Step {
    enum Kind { Conv, Depthwise, Dense } kind;
    int outputs;  // Conv, Dense
    int kernel;   // Conv
    int stride;   // Conv, Depthwise
    bool relu;
};

struct Network {
    // Input width and height; the input always has 3 channels.
    int side = 0;
    std::vector<Step> steps;
};

inline Network EmbeddingNetwork() {
    // The trailing numbers are the size after a step: a 3x3 kernel padded by 1 at stride 2 maps
    // 112 to (112 + 2 - 3) / 2 + 1 = 56; the Dense step then sees 128 channels of 7 x 7, 6272
    // inputs, for 512 outputs.
    return {112,
            {{Step::Conv, 16, 3, 2, true},  // 56
             {Step::Depthwise, 0, 3, 1, true},
             {Step::Conv, 32, 1, 1, true},
             {Step::Depthwise, 0, 3, 2, true},  // 28
             {Step::Conv, 64, 1, 1, true},
             {Step::Depthwise, 0, 3, 2, true},  // 14
             {Step::Conv, 128, 1, 1, true},
             {Step::Depthwise, 0, 3, 2, true},  // 7
             {Step::Dense, 512, 0, 0, false}}};
}

inline Network DetectorNetwork() {
    // Four stride-2 steps take 640 down to 40; the last 1x1 Conv gives 85 channels on that 40 x 40
    // grid, without ReLU.
    return {640,
            {{Step::Conv, 16, 3, 2, true},  // 320
             {Step::Depthwise, 0, 3, 2, true},  // 160
             {Step::Conv, 32, 1, 1, true},
             {Step::Depthwise, 0, 3, 2, true},  // 80
             {Step::Conv, 64, 1, 1, true},
             {Step::Depthwise, 0, 3, 2, true},  // 40
             {Step::Conv, 96, 1, 1, true},
             {Step::Depthwise, 0, 3, 1, true},
             {Step::Conv, 85, 1, 1, false}}};  // box, objectness and class scores per cell
}

// No steps: each writer then emits a single pass-through layer from in to out.
inline Network PassThrough(int side) { return {side, {}}; }

// Walks the steps with the weights each one takes; `emit` writes one step.
template <typename Emit>
void Walk(const Network &net, Emit emit) {
    // channels and size track each step's output so the next step's weight count comes out right.
    int channels = 3, size = net.side;
    unsigned seed = 1;
    for (size_t i = 0; i < net.steps.size(); ++i) {
        const Step &s = net.steps[i];
        // Blob names chain the steps: three steps read in -> b1, b1 -> b2, b2 -> out, and a single
        // step goes straight from in to out.
        const std::string in = i == 0 ? "in" : "b" + std::to_string(i);
        const std::string out = i + 1 == net.steps.size() ? "out" : "b" + std::to_string(i + 1);
        size_t count = 0;
        int outputs = s.outputs;
        if (s.kind == Step::Conv) {
            count = size_t(outputs) * channels * s.kernel * s.kernel;
        } else if (s.kind == Step::Depthwise) {
            outputs = channels;
            // One 3x3 filter per channel, so 9 weights each.
            count = size_t(channels) * 9;
        } else {
            // Dense connects every value of the flattened channels x size x size input to each
            // output.
            count = size_t(outputs) * channels * size * size;
        }
        // Step i draws its weights with seed 1 + 2i and its bias with seed 2 + 2i.
        emit(s, in, out, channels, outputs, Weights(count, seed), Weights(outputs, seed + 1));
        seed += 2;
        // Padding is kernel / 2, so stride 1 keeps the size and stride 2 halves it, rounding up;
        // Dense is skipped because its stride is 0 and would divide by zero.
        if (s.kind != Step::Dense) size = (size + 2 * (s.kernel / 2) - s.kernel) / s.stride + 1;
        channels = outputs;
    }
}

inline mf::NcnnModel ToNcnn(const Network &net) {
    mf::NcnnModel m;
    m.layers.push_back(mf::NcnnInput("in", net.side, net.side, 3));
    if (net.steps.empty()) {
        m.layers.push_back(mf::NcnnLayerOf("Dropout", "drop", {"in"}, {"out"}));
        return m;
    }
    Walk(net, [&](const Step &s, const std::string &in, const std::string &out, int channels, int outputs,
                  const std::vector<float> &w, const std::vector<float> &b) {
        // In the ncnn param format key 9 is the activation type and 1 selects ReLU; an empty list
        // leaves the layer linear.
        const std::vector<std::string> act = s.relu ? std::vector<std::string>{"9=1"} : std::vector<std::string>{};
        if (s.kind == Step::Dense) {
            m.layers.push_back(mf::NcnnInnerProduct(out, in, out, outputs, w, b));
        } else {
            // A group equal to the channel count makes the convolution depthwise.
            const int group = s.kind == Step::Depthwise ? channels : 1;
            m.layers.push_back(
                mf::NcnnConvolution(out, in, out, outputs, s.kernel, s.stride, s.kernel / 2, group, w, b, act));
        }
    });
    return m;
}

inline void WriteMnn(const Network &net, const std::string &path) {
    mf::MnnModelWriter writer;
    writer.Input("in", {1, 3, net.side, net.side});
    if (net.steps.empty()) {
        // Walk emits nothing for a network without steps, so this layer alone joins in to out.
        writer.PassThrough("drop", "in", "out");
    }
    Walk(net, [&](const Step &s, const std::string &in, const std::string &out, int channels, int outputs,
                  const std::vector<float> &w, const std::vector<float> &b) {
        if (s.kind == Step::Dense) {
            // MNN's InnerProduct takes a two-dimensional input.
            writer.Reshape(out + "_flat", in, out + "_flat", {1, -1});
            writer.InnerProduct(out, out + "_flat", out, outputs, w, b);
            return;
        }
        mf::MnnConv conv;
        conv.outputs = outputs;
        conv.kernelX = conv.kernelY = s.kernel;
        conv.strideX = conv.strideY = s.stride;
        // Same padding as the ncnn form, so both formats produce the same sizes.
        conv.padX = conv.padY = s.kernel / 2;
        conv.group = s.kind == Step::Depthwise ? channels : 1;
        conv.relu = s.relu;
        conv.weights = w;
        conv.bias = b;
        writer.Convolution(out, in, out, conv, s.kind == Step::Depthwise);
    });
    writer.Write(path);
}

}  // namespace engine_bench
