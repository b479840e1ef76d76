// One small mapping per MNN op kind: reads its parameters, checks them once and
// emits the OpenCV layers that compute it.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "mnn_model_generated.h"
#include "model_reader.h"

namespace vexa::standin::mnn {

namespace schema = vexa::mnn_model;

// A constant tensor (a Const op's output): consumed as parameters (shapes,
// permutations, scales) or, when float, emitted as a Const layer on first use.
struct ConstTensor {
    std::vector<int> dims;
    std::vector<float> floats;
    std::vector<int> ints;
    bool isFloat = true;
    std::vector<int> emittedRanks;  // a Const layer per rank it was used with
};

struct MapContext {
    Model& model;
    const std::vector<std::string>& tensorNames;
    std::unordered_map<int, ConstTensor> consts;

    const std::string& Name(int index) const { return tensorNames[static_cast<std::size_t>(index)]; }
    const ConstTensor* Constant(int index) const;
    // The blob name of an input that carries data; a float constant becomes a
    // Const layer here, its shape given leading 1s up to `rank` (broadcasting
    // aligns trailing extents). False when it is a constant that cannot be data.
    bool DataInput(int index, std::string& name, std::string& error, int rank = 0);
    GraphLayer& Emit(const std::string& type, const std::string& name, std::vector<std::string> inputs,
                     std::vector<std::string> outputs);
};

struct OpView {
    const schema::Op& op;
    std::string name;
    std::vector<int> inputs;   // tensor indexes, checked against the tensor list
    std::vector<int> outputs;
};

using MapOp = bool (*)(const OpView& op, MapContext& ctx, std::string& error);

struct OpKind {
    schema::OpType type;
    const char* name;
    MapOp map;
};

// Null for a kind the stand-in does not run.
const OpKind* FindOpKind(int type);

}  // namespace vexa::standin::mnn
