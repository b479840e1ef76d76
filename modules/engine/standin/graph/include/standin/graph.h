// The model description both engine stand-ins parse their files into, and its
// builder into an OpenCV dnn network that does the arithmetic.
#pragma once

#include <opencv2/dnn.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::standin {

struct GraphLayer {
    std::string type;                  // OpenCV dnn layer type, or one of the custom types below
    std::string name;                  // unique in the graph; used in error texts
    cv::dnn::LayerParams params;       // parameters and weight blobs
    std::vector<std::string> inputs;   // blob names, each produced earlier (or a graph input)
    std::vector<std::string> outputs;  // blob names it produces
};

struct Graph {
    std::vector<std::string> inputs;  // graph input blob names, in order
    std::vector<GraphLayer> layers;   // in execution order
};

// Checks names (no dangling input, no duplicate output, no cycle) and builds the
// net; false + reason otherwise. In the built net every blob B can be read with
// `net.forward(B)`: the layer producing it is named after it, and the second and
// later outputs of a layer are passed through an identity layer of their name.
// The graph inputs are the net's inputs, in order (`net.setInput(m, name)`).
bool BuildNet(const Graph &graph, cv::dnn::Net &net, std::string &error);

// The part of `graph` needed to compute `targets`: the layers that contribute
// to them, in execution order, and the inputs they read. Unknown targets are ignored.
Graph Prune(const Graph &graph, const std::vector<std::string> &targets);

// Largest element count a weight or an intermediate blob may have (1 GiB of floats).
inline constexpr std::int64_t kMaxBlobElements = std::int64_t{1} << 28;

// Checks the shapes every blob takes for the given shapes of the net's inputs
// (in order, without running the net): false + reason when OpenCV rejects them
// or a blob would be over the cap.
bool CheckShapes(cv::dnn::Net &net, const std::vector<cv::dnn::MatShape> &inputShapes, std::string &error);

// For the same input shapes: false + reason when the weights of an InnerProduct,
// PReLU, BatchNorm or Normalize layer do not fit its input, which OpenCV reads
// by the input's extents without checking.
bool CheckLayerWeights(cv::dnn::Net &net, const std::vector<cv::dnn::MatShape> &inputShapes, std::string &error);

// Custom layer types, registered with OpenCV's layer factory by RegisterCustomLayers
// (BuildNet calls it; calling it again does nothing).
//
// "VexaBinaryOp": elementwise a op b with broadcasting of a per-channel, per-row
//   or single-value operand, or a against the scalar `b` when `with_scalar` is set.
//   `op`: 0 add, 1 sub, 2 mul, 3 div, 4 max, 5 min, 6 pow, 7 b - a, 8 b / a.
// "VexaHardSwish": x * clamp(alpha * x + beta, 0, 1) (`alpha`, `beta`).
// "VexaHardSigmoid": clamp(alpha * x + beta, 0, 1).
// "VexaMish": x * tanh(log(1 + exp(x))).
// "VexaPooling": max (`pool` 0) or average (1) pooling whose padding depends on
//   the input size: `pad_mode` 0 pads bottom and right further until the last
//   window fits, 3 pads as "same" with the larger half first; `include_pad`.
// "VexaGlobalAverage": the mean of each plane of an [N, C, H, W] blob as
//   [N, C, 1, 1], summed in double precision.
// "VexaExpectRank": passes its input through (in place) when it has exactly
//   `rank` axes (if given) and at least `min_rank`; fails the shape check otherwise.
void RegisterCustomLayers();

}  // namespace vexa::standin
