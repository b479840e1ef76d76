/*
 * Turns a FlatBuffers MNN model into the Model that sessions are built from. ReadModel verifies
 * the buffer under fixed limits and refuses model kinds it cannot run. It then hands each op, in
 * file order, to the mapping that FindOpKind gives for its type, with one MapContext shared by
 * all. The graph then passes three checks in turn: each tensor produced before use and only once,
 * ranks and axes that each layer accepts, and the choice of outputs. The first failure fills
 * `error` and ends the read with false.
 */
#include "model_reader.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "op_mappings.h"

namespace vexa::standin::mnn {
namespace {

// Verifier limits: nesting and table counts far above any real model, low
// enough that a forged buffer cannot make verification itself expensive.
constexpr flatbuffers::uoffset_t kMaxDepth = 64;
// Passed to the FlatBuffers verifier as its table limit, next to the depth limit.
constexpr flatbuffers::uoffset_t kMaxTables = 4'000'000;
// 2^31 bytes; buffers of this size or more are refused before verification.
constexpr std::size_t kMaxBufferBytes = std::size_t{1} << 31;

// Used only for messages: the mapping's name, else the schema's enum name, else "#" and the
// number, e.g. "#999".
std::string OpTypeName(int type) {
    const OpKind* kind = FindOpKind(type);
    if (kind) return kind->name;
    const char* name = schema::EnumNameOpType(static_cast<schema::OpType>(type));
    return (name && *name) ? name : "#" + std::to_string(type);
}

// A missing index vector stands for no tensors. Indexes are appended to `out` up to the first bad
// one, which fails the whole op.
bool CheckIndexes(const flatbuffers::Vector<int32_t>* indexes, std::size_t tensorCount, std::vector<int>& out) {
    if (!indexes) return true;
    for (const int32_t index : *indexes) {
        if (index < 0 || static_cast<std::size_t>(index) >= tensorCount) return false;
        out.push_back(index);
    }
    return true;
}

// A named output no op computes may be a float constant: it becomes a Const
// layer of its own.
bool ConstantOutput(const std::string& output, MapContext& ctx, std::string& error) {
    int index = -1;
    // Every constant is scanned for the name, so two constants of one name are refused rather than
    // one of them picked.
    for (const auto& [at, value] : ctx.consts) {
        if (ctx.Name(at) != output) continue;
        if (index >= 0) {
            error = "tensor '" + output + "' is produced twice";
            return false;
        }
        index = at;
    }
    if (index < 0) {
        error = "output '" + output + "' is not produced by any op";
        return false;
    }
    const ConstTensor& value = ctx.consts.at(index);
    if (!value.isFloat || value.floats.empty()) {
        error = "output '" + output + "' is " + (value.isFloat ? "an empty" : "an integer") + " constant";
        return false;
    }
    std::string name;
    // DataInput is given the constant's index; its failure ends the read with its message.
    if (!ctx.DataInput(index, name, error)) return false;
    // These dims later shape the output tensor in createSession.
    ctx.model.constantShapes[output] = value.dims;
    return true;
}

// The model's output list when it names tensors, else every op output no op reads.
bool PickOutputs(const schema::Net& net, MapContext& ctx, std::string& error) {
    Model& model = ctx.model;
    const std::vector<std::string>& names = ctx.tensorNames;
    std::unordered_set<std::string> produced;
    for (const auto& layer : model.graph.layers) produced.insert(layer.outputs.begin(), layer.outputs.end());
    // An empty outputName list counts as none and falls through to the search below.
    if (net.outputName() && net.outputName()->size() != 0) {
        for (const auto* name : *net.outputName()) {
            // A null name becomes an empty string, which then has to match a produced tensor or a
            // constant.
            const std::string output = name ? name->str() : std::string();
            if (produced.count(output) == 0 && !ConstantOutput(output, ctx, error)) return false;
            produced.insert(output);
            model.outputs.push_back(output);
        }
        return true;
    }
    std::unordered_set<int> consumed;
    // oplists is non-null here, since ReadModel refuses a model without it before mapping.
    for (const auto* op : *net.oplists()) {
        if (op->inputIndexes()) consumed.insert(op->inputIndexes()->begin(), op->inputIndexes()->end());
    }
    for (const auto* op : *net.oplists()) {
        if (!op->outputIndexes()) continue;
        for (const int32_t index : *op->outputIndexes()) {
            // CheckIndexes range-checked every index during ReadModel, so it addresses `names`.
            const std::string& name = names[static_cast<std::size_t>(index)];
            // The tensor must also be the output of some graph layer to count; outputs keep op
            // order.
            if (consumed.count(index) == 0 && produced.count(name) != 0) model.outputs.push_back(name);
        }
    }
    if (model.outputs.empty()) {
        error = "the model has no outputs";
        return false;
    }
    return true;
}

// Ops run in file order: each input must be produced before, each tensor once.
bool CheckOrder(const Graph& graph, std::string& error) {
    std::unordered_set<std::string> known;
    // Graph inputs count as produced from the start and must be distinct.
    for (const auto& input : graph.inputs) {
        if (!known.insert(input).second) {
            error = "tensor '" + input + "' is produced twice";
            return false;
        }
    }
    for (const auto& layer : graph.layers) {
        for (const auto& input : layer.inputs) {
            if (known.count(input) == 0) {
                error = "op '" + layer.name + "' reads tensor '" + input + "' before any op produces it";
                return false;
            }
        }
        for (const auto& output : layer.outputs) {
            if (!known.insert(output).second) {
                error = "tensor '" + output + "' is produced twice";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Some OpenCV layers index the input shape by their axis parameters without
// checking them against its rank: the ranks are followed through the graph
// here and every axis is checked before OpenCV sees a shape.
bool TensorRanks(const Model& model, std::unordered_map<std::string, int>& ranks, std::string& error) {
    ranks.clear();
    for (std::size_t i = 0; i < model.graph.inputs.size(); ++i) {
        // Seeded with each graph input's declared rank.
        ranks[model.graph.inputs[i]] = static_cast<int>(model.inputShapes[i].size());
    }
    for (const auto& layer : model.graph.layers) {
        const auto& p = layer.params;
        // A layer's rank starts as the highest rank among its inputs, or 0 for a layer without
        // inputs.
        int rank = 0;
        for (const auto& input : layer.inputs) {
            const auto known = ranks.find(input);
            if (known == ranks.end()) {
                error = "op '" + layer.name + "' reads tensor '" + input + "' before any op produces it";
                return false;
            }
            rank = std::max(rank, known->second);
        }
        auto fail = [&](const std::string& what) {
            error = "op '" + layer.name + "': " + what + " (input rank " + std::to_string(rank) + ")";
            return false;
        };
        // Normalises `axis` against `n` axes; false when outside.
        auto axisIn = [](int& axis, int n) {
            if (axis < -n || axis >= n) return false;
            if (axis < 0) axis += n;
            return true;
        };
        const std::string& type = layer.type;
        if (type == "Const") {
            // A Const layer takes its first blob's rank; with no blob the 0 fails the final range
            // check.
            rank = p.blobs.empty() ? 0 : p.blobs[0].dims;
        } else if (type == "Convolution" || type == "Pooling" || type == "VexaGlobalAverage" || type == "Resize" ||
                   type == "Padding") {
            if (rank != 4) return fail(type + " needs 4 dimensions");
        } else if (type == "Concat" || type == "Softmax" || type == "Slice") {
            int axis = p.get<int>("axis", 1);
            // The message shows the axis as given, since axisIn has changed the local copy.
            if (!axisIn(axis, rank)) return fail("axis " + std::to_string(p.get<int>("axis", 1)) + " out of range");
        } else if (type == "InnerProduct") {
            int axis = p.get<int>("axis", 1);
            if (!axisIn(axis, rank)) return fail("axis out of range");
            // Example: rank 4 with axis 1 gives rank 2.
            rank = axis + 1;
        } else if (type == "Flatten") {
            int axis = p.get<int>("axis", 1), end = p.get<int>("end_axis", -1);
            if (!axisIn(axis, rank) || !axisIn(end, rank) || end < axis) return fail("axes out of range");
            // Example: rank 4, axis 1 and end_axis -1, normalised to 3, give 4 - (3 - 1) = 2.
            rank -= end - axis;
        } else if (type == "Permute") {
            // `order` must hold one entry per input axis.
            if (p.get("order").size() != rank) return fail("axis order of another rank");
        } else if (type == "Reshape") {
            if (p.has("num_axes")) {
                // A range of extents replaced by `dim`.
                int axis = p.get<int>("axis", 0);
                const int count = p.get<int>("num_axes");
                if (!axisIn(axis, rank) || count < 1 || axis + count > rank) return fail("axes out of range");
                // Example: rank 4, axis 1, num_axes 2 and a dim of 3 entries give 4 + 3 - 2 = 5.
                rank += p.get("dim").size() - count;
            } else {
                // Without num_axes the result has as many axes as `dim` has entries.
                rank = p.get("dim").size();
            }
        } else if ((type == "Scale" || type == "PReLU") && rank < 2) {
            return fail("per-channel values need a channel axis");
        }
        // Every result must have 1 to 6 axes, which also catches a rank that the steps above
        // brought to 0 or below.
        if (rank < 1 || rank > 6) return fail("a result of " + std::to_string(rank) + " dimensions");
        // All outputs of a layer take its rank.
        for (const auto& output : layer.outputs) ranks[output] = rank;
    }
    return true;
}

bool ReadModel(const std::uint8_t* data, std::size_t size, Model& model, std::string& error) {
    // Reset first, so that nothing of an earlier model survives in `model`.
    model = Model();
    // A buffer smaller than one offset cannot hold the root table's offset.
    if (!data || size < sizeof(flatbuffers::uoffset_t) || size >= kMaxBufferBytes) {
        error = "buffer of " + std::to_string(size) + " bytes cannot hold a model";
        return false;
    }
    flatbuffers::Verifier verifier(data, size, kMaxDepth, kMaxTables);
    if (!schema::VerifyNetBuffer(verifier)) {
        error = "not a valid MNN model (FlatBuffers verification failed)";
        return false;
    }
    // The root is read only after the verifier has accepted the buffer.
    const schema::Net& net = *schema::GetNet(data);
    if (net.subgraphs() && net.subgraphs()->size() != 0) {
        error = "sub-graphs (control flow) are not supported";
        return false;
    }
    if (net.sourceType() == schema::NetSource::TENSORFLOW || net.sourceType() == schema::NetSource::TFLITE) {
        error = "models converted from TensorFlow keep NHWC semantics the stand-in does not run";
        return false;
    }
    if (!net.oplists() || net.oplists()->size() == 0 || !net.tensorName()) {
        error = "the model has no ops or no tensor names";
        return false;
    }
    std::vector<std::string> names;
    names.reserve(net.tensorName()->size());
    for (const auto* name : *net.tensorName()) {
        // Null names become empty strings, so `names` keeps one entry per tensor index.
        names.push_back(name ? name->str() : std::string());
    }
    if (net.bizCode()) model.bizCode = net.bizCode()->str();

    // One context is passed to every op mapping and later to PickOutputs, which reads its consts.
    MapContext ctx{model, names, {}};
    for (flatbuffers::uoffset_t i = 0; i < net.oplists()->size(); ++i) {
        const schema::Op* op = net.oplists()->Get(i);
        const int type = static_cast<int>(op->type());
        // An op without a name is called "#" followed by its position, e.g. "#7".
        OpView view{*op, op->name() ? op->name()->str() : "#" + std::to_string(i), {}, {}};
        if (!CheckIndexes(op->inputIndexes(), names.size(), view.inputs) ||
            !CheckIndexes(op->outputIndexes(), names.size(), view.outputs)) {
            error = "op '" + view.name + "' refers to a tensor outside the tensor list";
            return false;
        }
        const OpKind* kind = FindOpKind(type);
        if (!kind) {
            error = "op '" + view.name + "' of type " + OpTypeName(type) + " is not supported";
            return false;
        }
        std::string reason;
        // The mapping's reason gets the kind's name appended in parentheses.
        if (!kind->map(view, ctx, reason)) {
            error = reason + " (" + kind->name + ")";
            return false;
        }
    }
    // A model must declare at least one input; createSession relies on a first input existing.
    if (model.graph.inputs.empty()) {
        error = "the model has no Input op";
        return false;
    }
    std::unordered_map<std::string, int> ranks;
    // The checks run in this order and stop at the first failure; PickOutputs comes last, and the
    // ranks are not kept.
    return CheckOrder(model.graph, error) && TensorRanks(model, ranks, error) && PickOutputs(net, ctx, error);
}

}  // namespace vexa::standin::mnn
