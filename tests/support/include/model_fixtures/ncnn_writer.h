// Writes small ncnn models (.param text and .bin weights) for tests and
// benchmarks: each layer as its header fields, its `id=value` entries written
// as given, and its weight blobs in order.
#pragma once

#include <string>
#include <vector>

namespace model_fixtures {

struct NcnnWeights {
    bool tagged = false;  // convolution and inner-product weights carry a storage tag
    std::vector<float> values;
};

struct NcnnLayer {
    std::string type;
    std::string name;
    std::vector<std::string> bottoms;
    std::vector<std::string> tops;
    std::vector<std::string> params;  // "id=value" entries, e.g. "0=16", "-23303=2,0.5,1.0"
    std::vector<NcnnWeights> weights;
};

struct NcnnModel {
    std::vector<NcnnLayer> layers;
};

// How tagged weights are stored: fp32 behind a zero tag, fp32 behind its own
// tag, fp16, or int8 (each value's integer part).
enum class NcnnStorage { Fp32, Fp32Tagged, Fp16, Int8 };

std::string NcnnParamText(const NcnnModel &model);
std::string NcnnBinBytes(const NcnnModel &model, NcnnStorage storage = NcnnStorage::Fp32);

// Writes <base>.param and <base>.bin; throws std::runtime_error when a file
// cannot be written.
void WriteNcnnModel(const NcnnModel &model, const std::string &base, NcnnStorage storage = NcnnStorage::Fp32);

// The value an fp32 weight has after a round trip through fp16 storage.
float Fp16Round(float value);

// Layer helpers for the common kinds.
NcnnLayer NcnnInput(const std::string &blob, int w, int h, int c);
NcnnLayer NcnnLayerOf(const std::string &type, const std::string &name, std::vector<std::string> bottoms,
                      std::vector<std::string> tops, std::vector<std::string> params = {},
                      std::vector<NcnnWeights> weights = {});
// Convolution (or ConvolutionDepthWise with group > 1): weights [out][in/group][k][k], bias optional.
NcnnLayer NcnnConvolution(const std::string &name, const std::string &bottom, const std::string &top, int outputs,
                          int kernel, int stride, int pad, int group, const std::vector<float> &weights,
                          const std::vector<float> &bias = {}, std::vector<std::string> extraParams = {});
NcnnLayer NcnnInnerProduct(const std::string &name, const std::string &bottom, const std::string &top, int outputs,
                           const std::vector<float> &weights, const std::vector<float> &bias = {});

}  // namespace model_fixtures
