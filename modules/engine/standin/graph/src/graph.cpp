/*
 * Turns a Graph into an OpenCV dnn network and checks it before use. BuildNet first runs
 * CheckNames, then adds one layer per graph layer, named after its first output. It wires the
 * inputs through a map from blob name to the pin, a layer id and output index, that produces the
 * blob. Prune works backward from target blob names to the layers that feed them. CheckShapes and
 * CheckLayerWeights both let OpenCV infer every layer's shapes from the given input shapes, then
 * reject oversized blobs or weights that do not match their layer's input.
 */
#include "standin/graph.h"

#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <unordered_map>
#include <unordered_set>

namespace vexa::standin {

namespace {

// layerId 0 is the net's input layer, whose output i is graph input i.
struct Pin {
    int layerId;
    int output;
};

// Every input must name a blob produced before the layer that reads it: this
// also rules out cycles, since nothing can read a later layer's output.
bool CheckNames(const Graph &graph, std::string &error) {
    std::unordered_set<std::string> produced;
    for (const auto &name : graph.inputs) {
        // Graph inputs seed the produced set, so layers may read them and no layer may produce one
        // of their names again.
        if (name.empty() || !produced.insert(name).second) {
            error = "graph input '" + name + "' is empty or repeated";
            return false;
        }
    }
    std::unordered_set<std::string> layerNames;
    for (const auto &layer : graph.layers) {
        if (layer.type.empty() || !layerNames.insert(layer.name).second) {
            error = "layer '" + layer.name + "' has no type or a repeated name";
            return false;
        }
        if (layer.outputs.empty()) {
            error = "layer '" + layer.name + "' produces nothing";
            return false;
        }
        for (const auto &input : layer.inputs) {
            if (produced.count(input) == 0) {
                error = "layer '" + layer.name + "' reads blob '" + input + "', which nothing produced before it";
                return false;
            }
        }
        for (const auto &output : layer.outputs) {
            if (output.empty() || !produced.insert(output).second) {
                error = "layer '" + layer.name + "' produces blob '" + output + "', which is empty or produced before";
                return false;
            }
        }
    }
    return true;
}

// Product of the extents from axis `from` onward; 1 when `from` is past the last axis.
std::int64_t Total(const cv::dnn::MatShape &shape, std::size_t from) {
    std::int64_t count = 1;
    for (std::size_t i = from; i < shape.size(); ++i) {
        count *= shape[i];
    }
    return count;
}

// OpenCV reads some weights by the input's extents without comparing their
// counts first (a short slope or mean vector is read past its end).
bool CheckWeights(const cv::Ptr<cv::dnn::Layer> &layer, const std::vector<cv::dnn::MatShape> &inputs,
                  std::string &error) {
    if (layer->blobs.empty() || inputs.empty() || inputs[0].size() < 2) {
        return true;
    }
    const cv::dnn::MatShape &in = inputs[0];
    const std::int64_t weights = static_cast<std::int64_t>(layer->blobs[0].total());
    bool fits = true;
    // InnerProduct weights must be a 2-D matrix whose column count equals the input's size from
    // the layer's axis on. Example: input [1, 64, 7, 7] with axis 1 needs 3136 columns. When the
    // InnerProductLayer cast fails, the axis defaults to 1.
    if (layer->type == "InnerProduct") {
        auto fc = layer.dynamicCast<cv::dnn::InnerProductLayer>();
        const int axis = fc ? cv::dnn::normalize_axis(fc->axis, static_cast<int>(in.size())) : 1;
        fits = layer->blobs[0].dims == 2 && layer->blobs[0].size[1] == Total(in, static_cast<std::size_t>(axis));
    } else if (layer->type == "PReLU" || layer->type == "Normalize") {
        fits = weights == 1 || weights == in[1];
    } else if (layer->type == "BatchNorm") {
        fits = weights == in[1];
    }
    if (!fits) {
        error = "weights of layer '" + layer->name + "' do not fit its input of " + std::to_string(Total(in, 0)) +
                " values";
    }
    return fits;
}

}  // namespace

bool BuildNet(const Graph &graph, cv::dnn::Net &net, std::string &error) {
    RegisterCustomLayers();
    // The net is reset first so that every failing return leaves an empty net; the built net is
    // assigned only after all layers have been added.
    net = cv::dnn::Net();
    if (!CheckNames(graph, error)) {
        return false;
    }
    try {
        cv::dnn::Net built;
        built.setInputsNames(graph.inputs);
        std::unordered_map<std::string, Pin> pins;
        for (std::size_t i = 0; i < graph.inputs.size(); ++i) {
            pins[graph.inputs[i]] = Pin{0, static_cast<int>(i)};
        }
        for (const auto &layer : graph.layers) {
            cv::dnn::LayerParams params = layer.params;
            // Naming the layer after its first output is what lets forward(B) find blob B.
            params.name = layer.outputs[0];
            params.type = layer.type;
            const int id = built.addLayer(params.name, layer.type, params);
            if (id < 0) {
                error = "layer '" + layer.name + "' of type " + layer.type + " was refused";
                return false;
            }
            for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
                // at() cannot miss here, because CheckNames has already confirmed that each input
                // was produced earlier.
                const Pin &from = pins.at(layer.inputs[k]);
                built.connect(from.layerId, from.output, id, static_cast<int>(k));
            }
            pins[layer.outputs[0]] = Pin{id, 0};
            // Each extra output gets an Identity layer named after its blob, so it too can be
            // fetched by name.
            for (std::size_t k = 1; k < layer.outputs.size(); ++k) {
                cv::dnn::LayerParams pass;
                pass.name = layer.outputs[k];
                pass.type = "Identity";
                const int passId = built.addLayer(pass.name, pass.type, pass);
                built.connect(id, static_cast<int>(k), passId, 0);
                pins[layer.outputs[k]] = Pin{passId, 0};
            }
        }
        net = built;
    } catch (const cv::Exception &e) {
        error = std::string("OpenCV refused the network: ") + e.what();
        net = cv::dnn::Net();
        return false;
    }
    return true;
}

Graph Prune(const Graph &graph, const std::vector<std::string> &targets) {
    std::unordered_set<std::string> needed(targets.begin(), targets.end());
    std::vector<bool> keep(graph.layers.size(), false);
    // One backward pass is enough because every input is produced by an earlier layer. A layer is
    // kept when any of its outputs is needed, and its inputs then become needed. Targets that no
    // layer produces never match and are dropped.
    for (std::size_t i = graph.layers.size(); i-- > 0;) {
        const auto &layer = graph.layers[i];
        for (const auto &output : layer.outputs) {
            if (needed.count(output) != 0) {
                keep[i] = true;
            }
        }
        if (keep[i]) {
            needed.insert(layer.inputs.begin(), layer.inputs.end());
        }
    }
    Graph pruned;
    // Only the needed graph inputs stay, in their original order.
    for (const auto &input : graph.inputs) {
        if (needed.count(input) != 0) {
            pruned.inputs.push_back(input);
        }
    }
    for (std::size_t i = 0; i < graph.layers.size(); ++i) {
        if (keep[i]) {
            pruned.layers.push_back(graph.layers[i]);
        }
    }
    return pruned;
}

bool CheckShapes(cv::dnn::Net &net, const std::vector<cv::dnn::MatShape> &inputShapes, std::string &error) {
    try {
        std::vector<int> ids;
        std::vector<std::vector<cv::dnn::MatShape>> in;
        std::vector<std::vector<cv::dnn::MatShape>> out;
        // getLayersShapes infers the shapes without running the net and throws on shapes OpenCV
        // rejects.
        net.getLayersShapes(inputShapes, ids, in, out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            for (const auto &shape : out[i]) {
                std::int64_t count = 1;
                for (int extent : shape) {
                    if (extent < 0) {
                        error = "blob of layer '" + net.getLayer(ids[i])->name + "' has a negative extent";
                        return false;
                    }
                    count *= extent;
                    // Checking after each multiply stops before count can overflow, since it is at
                    // most 2^28 before being multiplied by an int extent.
                    if (count > kMaxBlobElements) {
                        error = "blob of layer '" + net.getLayer(ids[i])->name + "' would exceed " +
                                std::to_string(kMaxBlobElements) + " elements";
                        return false;
                    }
                }
            }
        }
    } catch (const cv::Exception &e) {
        error = std::string("shapes do not fit: ") + e.what();
        return false;
    } catch (const std::exception &e) {
        error = std::string("shapes do not fit: ") + e.what();
        return false;
    }
    return true;
}

bool CheckLayerWeights(cv::dnn::Net &net, const std::vector<cv::dnn::MatShape> &inputShapes, std::string &error) {
    try {
        std::vector<int> ids;
        std::vector<std::vector<cv::dnn::MatShape>> in;
        std::vector<std::vector<cv::dnn::MatShape>> out;
        net.getLayersShapes(inputShapes, ids, in, out);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // Id 0 is the input layer, which has no weights; in[i] holds the input shapes of layer
            // ids[i].
            if (ids[i] > 0 && !CheckWeights(net.getLayer(ids[i]), in[i], error)) {
                return false;
            }
        }
    } catch (const cv::Exception &e) {
        error = std::string("shapes do not fit: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace vexa::standin
