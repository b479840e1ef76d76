// Shared by the ncnn fuzz targets: a model covering every weight-reading layer
// kind, and running a parsed file through graph, net, shape check and forward.
#pragma once

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <map>
#include <string>

#include "model_fixtures/ncnn_writer.h"
#include "standin/graph.h"
#include "standin/ncnn_format.h"

namespace ncnn_fuzz {

// The same network in ncnn layers: an 8x8x3 input, a 3x3 convolution to 4 channels, a stride-2
// depthwise convolution with no bias, and pooling down to 4 x 2 x 2 = 16 values once flattened,
// which sets the fully connected weights at 4 x 16.
inline model_fixtures::NcnnModel SeedModel() {
    using model_fixtures::NcnnLayerOf;
    model_fixtures::NcnnModel m;
    m.layers.push_back(model_fixtures::NcnnInput("data", 8, 8, 3));
    m.layers.push_back(model_fixtures::NcnnConvolution("conv", "data", "conv", 4, 3, 1, 1, 1,
                                                       std::vector<float>(4 * 3 * 9, 0.1f), {0.f, 1.f, 2.f, 3.f}));
    m.layers.push_back(
        NcnnLayerOf("BatchNorm", "bn", {"conv"}, {"bn"}, {"0=4", "1=1.0e-5"},
                    {{false, {1, 1, 1, 1}}, {false, {0, 0, 0, 0}}, {false, {1, 1, 1, 1}}, {false, {0, 0, 0, 0}}}));
    m.layers.push_back(NcnnLayerOf("PReLU", "prelu", {"bn"}, {"prelu"}, {"0=4"}, {{false, {0.1f, 0.1f, 0.1f, 0.1f}}}));
    m.layers.push_back(model_fixtures::NcnnConvolution("dw", "prelu", "dw", 4, 3, 2, 1, 4,
                                                       std::vector<float>(4 * 9, 0.2f), {}, {"9=1"}));
    m.layers.push_back(NcnnLayerOf("Pooling", "pool", {"dw"}, {"pool"}, {"0=0", "1=2", "2=2", "5=0"}));
    // MemoryData holds four stored values and takes no input, giving the BinaryOp a second operand
    // as long as the fc output.
    m.layers.push_back(NcnnLayerOf("MemoryData", "mem", {}, {"mem"}, {"0=4"}, {{false, {1, 2, 3, 4}}}));
    m.layers.push_back(NcnnLayerOf("Flatten", "flat", {"pool"}, {"flat"}));
    m.layers.push_back(
        model_fixtures::NcnnInnerProduct("fc", "flat", "fc", 4, std::vector<float>(4 * 16, 0.05f), {0, 0, 0, 0}));
    m.layers.push_back(NcnnLayerOf("BinaryOp", "add", {"fc", "mem"}, {"add"}, {"0=0"}));
    m.layers.push_back(NcnnLayerOf("Softmax", "prob", {"add"}, {"prob"}, {"0=0"}));
    return m;
}

// Parse, map, build, check shapes for a small input on every graph input, run.
inline void Exercise(const std::string &param, const std::string &bin) {
    // A function-local static, so OpenCV's logging is silenced once per process, before the first
    // input is parsed.
    static const bool quiet = [] {
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        return true;
    }();
    (void)quiet;
    vexa::standin::ncnn_format::ParamFile file;
    std::string error;
    if (!vexa::standin::ncnn_format::ParseParam(param, file, error)) {
        return;
    }
    vexa::standin::Graph graph;
    std::map<std::string, std::string> aliases;
    // Weights are read from the raw bin bytes while the graph is built; the alias map is filled
    // but not used afterwards.
    if (!vexa::standin::ncnn_format::BuildGraph(file, reinterpret_cast<const unsigned char *>(bin.data()), bin.size(),
                                                graph, aliases, error)) {
        return;
    }
    cv::dnn::Net net;
    // The emptiness checks guard the later uses of graph.layers.back() and shapes[0].
    if (!vexa::standin::BuildNet(graph, net, error) || graph.layers.empty() || graph.inputs.empty()) {
        return;
    }
    // Every graph input gets the same 1x3x8x8 shape, the seed model's input size.
    std::vector<cv::dnn::MatShape> shapes(graph.inputs.size(), cv::dnn::MatShape{1, 3, 8, 8});
    // Forward runs only after both checks pass for these shapes.
    if (!vexa::standin::CheckShapes(net, shapes, error) || !vexa::standin::CheckLayerWeights(net, shapes, error)) {
        return;
    }
    try {
        for (const auto &input : graph.inputs) {
            net.setInput(cv::Mat(shapes[0], CV_32F, cv::Scalar(0.5)), input);
        }
        std::vector<cv::Mat> outs;
        // Only the last layer's outputs are requested; a cv::Exception from setting inputs or
        // forwarding ends the run quietly, while other exception types are not caught here.
        net.forward(outs, graph.layers.back().outputs);
    } catch (const cv::Exception &) {
    }
}

}  // namespace ncnn_fuzz
