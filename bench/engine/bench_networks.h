// The two networks of the engine benchmarks, as ncnn model descriptions:
// an embedding-like 112 x 112 network (3x3, depthwise stride 1 and 2, 1x1,
// InnerProduct 512) and a 640 x 640 detector-like one.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "model_fixtures/ncnn_writer.h"

namespace engine_bench {

namespace mf = model_fixtures;

inline std::vector<float> Weights(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::vector<float> v(count);
    for (float &x : v) x = dist(rng);
    return v;
}

// Builds a chain of layers, tracking the blob and channel count.
class Chain {
public:
    Chain(int w, int h, int c) : channels_(c) { model.layers.push_back(mf::NcnnInput("in", w, h, c)); }

    void Conv(int outputs, int kernel, int stride, bool relu = true) {
        const std::string top = Next();
        const size_t count = size_t(outputs) * channels_ * kernel * kernel;
        model.layers.push_back(mf::NcnnConvolution("conv" + top, blob_, top, outputs, kernel, stride, kernel / 2, 1,
                                                   Weights(count, seed_++), Weights(outputs, seed_++)));
        channels_ = outputs;
        blob_ = top;
        if (relu) Relu();
    }
    void Depthwise(int stride) {
        const std::string top = Next();
        model.layers.push_back(mf::NcnnConvolution("dw" + top, blob_, top, channels_, 3, stride, 1, channels_,
                                                   Weights(size_t(channels_) * 9, seed_++),
                                                   Weights(channels_, seed_++)));
        blob_ = top;
        Relu();
    }
    void Dense(int outputs, int inputs) {
        const std::string top = Next();
        model.layers.push_back(mf::NcnnInnerProduct("fc" + top, blob_, top, outputs,
                                                    Weights(size_t(outputs) * inputs, seed_++),
                                                    Weights(outputs, seed_++)));
        blob_ = top;
    }
    void Relu() {
        const std::string top = Next();
        model.layers.push_back(mf::NcnnLayerOf("ReLU", "relu" + top, {blob_}, {top}));
        blob_ = top;
    }
    // Renames the last blob to "out" by a final Dropout.
    void Finish() { model.layers.push_back(mf::NcnnLayerOf("Dropout", "output", {blob_}, {"out"})); }

    mf::NcnnModel model;

private:
    std::string Next() { return "b" + std::to_string(++count_); }

    std::string blob_ = "in";
    int channels_;
    int count_ = 0;
    unsigned seed_ = 1;
};

inline mf::NcnnModel EmbeddingNetwork() {
    Chain c(112, 112, 3);
    c.Conv(16, 3, 2);   // 56
    c.Depthwise(1);
    c.Conv(32, 1, 1);
    c.Depthwise(2);     // 28
    c.Conv(64, 1, 1);
    c.Depthwise(2);     // 14
    c.Conv(128, 1, 1);
    c.Depthwise(2);     // 7
    c.Dense(512, 7 * 7 * 128);
    c.Finish();
    return c.model;
}

inline mf::NcnnModel DetectorNetwork() {
    Chain c(640, 640, 3);
    c.Conv(16, 3, 2);   // 320
    c.Depthwise(2);     // 160
    c.Conv(32, 1, 1);
    c.Depthwise(2);     // 80
    c.Conv(64, 1, 1);
    c.Depthwise(2);     // 40
    c.Conv(96, 1, 1);
    c.Depthwise(1);
    c.Conv(85, 1, 1, false);  // box, objectness and class scores per cell
    c.Finish();
    return c.model;
}

// Input "in" of w x h x 3, then Dropout to "out".
inline mf::NcnnModel PassThrough(int w, int h) {
    mf::NcnnModel m;
    m.layers.push_back(mf::NcnnInput("in", w, h, 3));
    m.layers.push_back(mf::NcnnLayerOf("Dropout", "drop", {"in"}, {"out"}));
    return m;
}

}  // namespace engine_bench
