// Reader of the ncnn model files: the text .param file into a list of layers
// with their parameter dictionaries, then the .bin weights (read in layer
// order) and each layer's mapping into the shared graph.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "standin/graph.h"

namespace vexa::standin::ncnn_format {

inline constexpr int kMagic = 7767517;
inline constexpr int kMaxParamId = 31;

// One `id=value` entry: a number, or an array keyed -23300 - id.
struct ParamValue {
    bool isArray = false;
    bool isFloat = false;
    int i = 0;
    float f = 0.f;
    std::vector<float> array;
};

class ParamDict {
public:
    bool Has(int id) const { return values.count(id) != 0; }
    int GetInt(int id, int fallback) const;
    float GetFloat(int id, float fallback) const;
    std::vector<float> GetArray(int id) const;
    bool IsArray(int id) const;

    std::map<int, ParamValue> values;
};

struct ParamLayer {
    std::string type;
    std::string name;
    std::vector<std::string> bottoms;
    std::vector<std::string> tops;
    ParamDict params;
    int line = 0;
};

struct ParamFile {
    std::vector<ParamLayer> layers;
};

// Parses the text of a .param file; false + reason (with the line) otherwise.
bool ParseParam(std::string_view text, ParamFile &file, std::string &error);

// Reads the weights of every layer from `bin` and maps the layers into `graph`.
// `aliases` receives blob names that are other blobs under another name (Split,
// Noop). False + reason naming the layer otherwise.
bool BuildGraph(const ParamFile &file, const unsigned char *bin, std::size_t size, Graph &graph,
                std::map<std::string, std::string> &aliases, std::string &error);

// Whether the reader knows the layer type.
bool IsKnownLayerType(const std::string &type);

}  // namespace vexa::standin::ncnn_format
