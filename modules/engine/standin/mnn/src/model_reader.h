// Reads a `.mnn` model buffer into the shared graph description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "standin/graph.h"

namespace vexa::standin::mnn {

struct Model {
    Graph graph;
    std::vector<cv::dnn::MatShape> inputShapes;  // NCHW, one per graph input
    std::vector<std::string> outputs;            // the session's outputs, in model order
    // Outputs that are constants, in their declared shapes: the net holds them
    // with at least two axes, OpenCV having no blobs of fewer.
    std::unordered_map<std::string, std::vector<int>> constantShapes;
    std::string bizCode;
};

// Verifies the buffer, then maps every op; false + reason (naming the op) when
// the buffer is malformed or holds something the stand-in does not run.
bool ReadModel(const std::uint8_t* data, std::size_t size, Model& model, std::string& error);

// The rank of every blob of the model's graph (also of a graph still being
// read); false + reason, naming the op, when an axis or rank does not fit.
bool TensorRanks(const Model& model, std::unordered_map<std::string, int>& ranks, std::string& error);

}  // namespace vexa::standin::mnn
