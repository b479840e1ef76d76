// One mapping per ncnn layer kind: read its parameters and weights, check them,
// emit the OpenCV layer (or short chain) that computes it.
//
// Shapes: an ncnn matrix of dims 1 (w), 2 (w, h) and 3 (w, h, c) is the OpenCV
// blob [1, w], [1, h, w] and [1, c, h, w]; an ncnn axis is the OpenCV axis + 1.
#include <cstdint>
#include <cstring>
#include <numeric>
#include <set>

#include "standin/ncnn_format.h"

namespace vexa::standin::ncnn_format {

namespace {

// Translates a parsed ncnn parameter file and its weight bytes into a Graph of OpenCV dnn layers.
// BuildGraph walks the layers in file order, looks each type up in LayerTable and calls its mapper
// with one shared Context. The mapper checks the layer's parameters, pulls its weights from the
// single forward-only WeightReader, and calls Context::Emit for one or more layers. Because the
// reader only moves forward, weights must be read in the order they are stored. Emit renames
// inputs through the alias map filled by Split and Noop, and records which blobs surely have four
// axes, so GuardRank adds a VexaExpectRank check only where it is still needed.
constexpr std::uint32_t kTagFp32 = 0;
constexpr std::uint32_t kTagFp16 = 0x01306B47;
// Sentinel that parameters are compared against to mean "left open": same-upper padding in
// Convolution, a scale taken from a second blob in Scale, an even or open-ended slice in Slice,
// and an absent extent in Reshape, where it is also the default.
constexpr int kNotGiven = -233;
// Bounds that keep every size computed from layer parameters (ours and OpenCV's,
// in 32-bit integers) from overflowing; far beyond any real model.
constexpr int kMaxKernel = 4096;
constexpr int kMaxStride = 4096;
constexpr int kMaxPad = 65536;
constexpr int kMaxChannels = 1 << 24;

// Reads weight arrays one after another from the .bin bytes, keeping a cursor (`data`) and the
// count of unread bytes (`left`). Each successful read advances both, so mappers must call it in
// the order the arrays are stored. Raw and Tagged copy into a new 1×count CV_32F Mat, so the
// result does not point into the buffer.
class WeightReader {
public:
    WeightReader(const unsigned char *data, std::size_t size) : data(data), left(size) {}

    // `count` floats stored as they are (biases, BatchNorm, Scale, PReLU, MemoryData).
    bool Raw(std::int64_t count, cv::Mat &out, std::string &fault) {
        if (!CheckCount(count, fault)) {
            return false;
        }
        // The count is capped by CheckCount, so count * 4 in 64 bits cannot overflow; for example
        // 64 floats need 256 bytes. The size is compared with `left` before anything is copied, so
        // a short file fails without reading past its end.
        const std::uint64_t bytes = static_cast<std::uint64_t>(count) * 4;
        if (bytes > left) {
            fault = "weights end early: needs " + std::to_string(bytes) + " bytes, " + std::to_string(left) + " left";
            return false;
        }
        out.create(1, static_cast<int>(count), CV_32F);
        std::memcpy(out.data, data, bytes);
        Skip(bytes);
        return true;
    }

    // `count` weights behind a 4-byte tag: 0 fp32, 0x01306B47 fp16 (padded to 4 bytes).
    bool Tagged(std::int64_t count, cv::Mat &out, std::string &fault) {
        if (!CheckCount(count, fault)) {
            return false;
        }
        if (left < 4) {
            fault = "weights end before the storage tag";
            return false;
        }
        // memcpy reads the tag without an aligned load, in host byte order; the 4 tag bytes are
        // consumed before the tag is tested.
        std::uint32_t tag = 0;
        std::memcpy(&tag, data, 4);
        Skip(4);
        // With the fp32 tag, the rest is stored exactly as Raw expects.
        if (tag == kTagFp32) {
            return Raw(count, out, fault);
        }
        if (tag != kTagFp16) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", tag);
            fault = std::string("unsupported weight storage tag ") + hex;
            return false;
        }
        // Two bytes per value, rounded up to a multiple of 4 so the next array starts where the
        // writer put it: 3 values take 6 bytes, and 8 are consumed.
        const std::uint64_t bytes = (static_cast<std::uint64_t>(count) * 2 + 3) / 4 * 4;
        if (bytes > left) {
            fault =
                "fp16 weights end early: needs " + std::to_string(bytes) + " bytes, " + std::to_string(left) + " left";
            return false;
        }
        out.create(1, static_cast<int>(count), CV_32F);
        float *o = out.ptr<float>();
        // Each half-precision value is copied out with memcpy, since the input may be unaligned,
        // and widened through cv::float16_t.
        for (std::int64_t i = 0; i < count; ++i) {
            std::uint16_t bits = 0;
            std::memcpy(&bits, data + i * 2, 2);
            o[i] = static_cast<float>(cv::float16_t::fromBits(bits));
        }
        Skip(bytes);
        return true;
    }

private:
    // Rejects zero and negative counts as well as counts over the blob cap, before any size is
    // computed from them.
    static bool CheckCount(std::int64_t count, std::string &fault) {
        if (count <= 0 || count > kMaxBlobElements) {
            fault = "weight count " + std::to_string(count) + " out of range";
            return false;
        }
        return true;
    }
    void Skip(std::uint64_t bytes) {
        data += bytes;
        left -= bytes;
    }

    const unsigned char *data;
    std::size_t left;
};

// State shared by all mappers during one BuildGraph: the weight cursor, the graph being filled,
// the alias map (top name to the blob it stands for), the text of the last failure, and the set of
// blobs known to be 4-D. The references are borrowed from BuildGraph's locals and arguments.
struct Context {
    WeightReader &weights;
    Graph &graph;
    std::map<std::string, std::string> &aliases;
    std::string fault;

    // One lookup is enough because MapAlias stores an already-resolved target, so a Split of a
    // Split still names the real blob; unaliased names come back unchanged.
    std::string In(const std::string &blob) const {
        auto it = aliases.find(blob);
        return it == aliases.end() ? blob : it->second;
    }

    // Inputs are renamed through In, but outputs are stored as given. Outputs are marked planar
    // here, so a later mapper's GuardRank can already see them.
    void Emit(const std::string &type, const std::string &name, cv::dnn::LayerParams params,
              std::vector<std::string> inputs, std::vector<std::string> outputs) {
        GraphLayer layer;
        layer.type = type;
        layer.name = name;
        layer.params = std::move(params);
        for (auto &input : inputs) {
            layer.inputs.push_back(In(input));
        }
        layer.outputs = std::move(outputs);
        // MakesPlanes sees the renamed inputs, which is how the planar set is keyed.
        if (MakesPlanes(layer)) {
            planar.insert(layer.outputs.begin(), layer.outputs.end());
        }
        graph.layers.push_back(std::move(layer));
    }

    // Whether the layer's outputs surely have 4 axes (planes), whatever the inputs'
    // extents: then the layers after it need no rank check.
    bool MakesPlanes(const GraphLayer &layer) const {
        // Types whose output has 4 axes whatever they read.
        static const std::set<std::string> kPlanes = {"Convolution", "Pooling", "VexaPooling",
                                                      "Resize",      "Permute", "Padding"};
        // Types whose output has the rank of their first input, so they are planar only when that
        // input is.
        static const std::set<std::string> kSameRank = {"ReLU",          "ReLU6",    "Sigmoid",   "Swish",     "TanH",
                                                        "VexaHardSwish", "VexaMish", "PReLU",     "BatchNorm", "Scale",
                                                        "Dropout",       "Power",    "Normalize", "Softmax",   "Slice"};
        // Types whose output follows their input with the most axes, so one planar input is
        // enough.
        static const std::set<std::string> kLargestRank = {"Concat", "Eltwise", "VexaBinaryOp"};
        if (kPlanes.count(layer.type) != 0) {
            return true;
        }
        if (kSameRank.count(layer.type) != 0) {
            return !layer.inputs.empty() && planar.count(layer.inputs[0]) != 0;
        }
        if (kLargestRank.count(layer.type) != 0) {
            return std::any_of(layer.inputs.begin(), layer.inputs.end(),
                               [&](const std::string &input) { return planar.count(input) != 0; });
        }
        // Only a check for exactly 4 axes proves planes; a min_rank check sets no "rank" and reads
        // as 0.
        if (layer.type == "VexaExpectRank") {
            return layer.params.get<int>("rank", 0) == 4;
        }
        if (layer.type == "Const") {
            // A Const is planar when its blob is 4-D, as MapMemoryData makes when a channel count
            // is given.
            return !layer.params.blobs.empty() && layer.params.blobs[0].dims == 4;
        }
        if (layer.type == "Reshape") {
            // A Reshape is planar when its target has 4 entries, as MapReshape builds when c is
            // given.
            return layer.params.has("dim") && layer.params.get("dim").size() == 4;
        }
        return false;
    }

    std::set<std::string> planar;  // blobs known to have 4 axes

    // Stores the message and returns false, so mappers can end with `return ctx.Fail(...)`.
    bool Fail(std::string text) {
        fault = std::move(text);
        return false;
    }
};

using MapFn = bool (*)(Context &, const ParamLayer &);

// Requires exact input and output counts; mappers call it before indexing bottoms[0] or tops[0].
bool Counts(Context &ctx, const ParamLayer &layer, std::size_t bottoms, std::size_t tops) {
    if (layer.bottoms.size() != bottoms || layer.tops.size() != tops) {
        return ctx.Fail("expects " + std::to_string(bottoms) + " input and " + std::to_string(tops) + " output blobs");
    }
    return true;
}

// Gives a view of `flat` with the given extents and does not copy; the product of `shape` must
// equal the element count, e.g. 288 weights as {32, 1, 3, 3}.
cv::Mat Shaped(const cv::Mat &flat, std::vector<int> shape) {
    return flat.reshape(1, static_cast<int>(shape.size()), shape.data());
}

template <typename T>
cv::dnn::DictValue Array(const std::vector<T> &values) {
    return cv::dnn::DictValue::arrayInt(values.data(), static_cast<int>(values.size()));
}

// A non-negative ncnn axis shifts past OpenCV's leading batch axis; a negative one counts from the
// end in both and stays as is. For example, 0 becomes 1, 2 becomes 3, and -1 stays -1.
int ToCvAxis(int axis) { return axis >= 0 ? axis + 1 : axis; }

// The blob `layer` reads, checked for `rank` axes (exactly, or at least with
// `orMore`) before an OpenCV layer that does not check it itself.
std::string GuardRank(Context &ctx, const ParamLayer &layer, int rank, bool orMore = false) {
    // A planar input already satisfies a need for exactly 4 axes, or for at least 4 or fewer, so
    // no check is emitted. Otherwise a check layer is added: for layer "conv1" with top "c1" it is
    // "conv1#rank", writing "c1#rank", which the caller then reads instead of the original blob.
    const std::string input = ctx.In(layer.bottoms[0]);
    if (ctx.planar.count(input) != 0 && (rank == 4 || (orMore && rank <= 4))) {
        return input;
    }
    cv::dnn::LayerParams params;
    // "min_rank" asks for at least `rank` axes, "rank" for exactly that many.
    params.set(orMore ? "min_rank" : "rank", rank);
    const std::string checked = layer.tops[0] + "#rank";
    ctx.Emit("VexaExpectRank", layer.name + "#rank", params, {layer.bottoms[0]}, {checked});
    return checked;
}

bool MapSimple(Context &ctx, const ParamLayer &layer, const std::string &type, cv::dnn::LayerParams params = {}) {
    if (!Counts(ctx, layer, 1, 1)) {
        return false;
    }
    ctx.Emit(type, layer.name, std::move(params), {layer.bottoms[0]}, {layer.tops[0]});
    return true;
}

// The fused activation of Convolution and InnerProduct, as a second layer.
bool EmitWithActivation(Context &ctx, const ParamLayer &layer, const std::string &type, cv::dnn::LayerParams params) {
    // ncnn keeps the fused activation kind in parameter 9 and its arguments in parameter 10.
    const int kind = layer.params.GetInt(9, 0);
    const std::vector<float> args = layer.params.GetArray(10);
    const std::string &top = layer.tops[0];
    // OpenCV's convolution reads the input's extents by the kernel's axes unchecked
    const std::string input = type == "Convolution" ? GuardRank(ctx, layer, 4) : layer.bottoms[0];
    // Without an activation the main layer writes the real top directly.
    if (kind == 0) {
        ctx.Emit(type, layer.name, std::move(params), {input}, {top});
        return true;
    }
    cv::dnn::LayerParams act;
    std::string actType;
    switch (kind) {
        case 1:
            actType = "ReLU";
            break;
        case 2:
            actType = "ReLU";
            // Leaky ReLU: the slope is the first argument, or 0 (plain ReLU) when none is given.
            act.set("negative_slope", args.empty() ? 0.f : args[0]);
            break;
        case 3:
            // Clip needs both bounds, so fewer than two arguments fail rather than clipping with a
            // default.
            if (args.size() < 2) {
                return ctx.Fail("clip activation needs two parameters");
            }
            actType = "ReLU6";
            act.set("min_value", args[0]);
            act.set("max_value", args[1]);
            break;
        case 4:
            actType = "Sigmoid";
            break;
        case 5:
            actType = "VexaMish";
            break;
        case 6:
            actType = "VexaHardSwish";
            act.set("alpha", args.size() > 0 ? args[0] : 0.2f);
            act.set("beta", args.size() > 1 ? args[1] : 0.5f);
            break;
        default:
            return ctx.Fail("unsupported activation type " + std::to_string(kind));
    }
    // The main layer writes an inner blob such as "c1#Convolution" and the activation, named after
    // the layer plus "#act", writes the real top, so later layers read the activated values.
    const std::string inner = top + "#" + type;
    ctx.Emit(type, layer.name, std::move(params), {input}, {inner});
    ctx.Emit(actType, layer.name + "#act", act, {inner}, {top});
    return true;
}

// Emits no layer: each top becomes a graph input. Inputs are not marked planar, so layers after
// them get rank checks.
bool MapInput(Context &ctx, const ParamLayer &layer) {
    if (!layer.bottoms.empty()) {
        return ctx.Fail("an Input layer reads nothing");
    }
    for (const auto &top : layer.tops) {
        ctx.graph.inputs.push_back(top);
    }
    return true;
}

bool MapMemoryData(Context &ctx, const ParamLayer &layer) {
    if (!Counts(ctx, layer, 0, 1)) {
        return false;
    }
    // Parameters 0, 1 and 2 are w, h and c.
    const int w = layer.params.GetInt(0, 0), h = layer.params.GetInt(1, 0), c = layer.params.GetInt(2, 0);
    // Parameter 11 must be 0 and no extent may be negative; w is required, and h is required once
    // c is given.
    if (layer.params.GetInt(11, 0) != 0 || w < 0 || h < 0 || c < 0 || w == 0 || (c > 0 && h == 0) ||
        w > kMaxBlobElements || h > kMaxBlobElements || c > kMaxBlobElements) {
        return ctx.Fail("unsupported data shape");
    }
    // Rank follows the header's mapping: w=4, h=3, c=2 gives [1, 2, 3, 4]; w=4, h=3 gives [1, 3,
    // 4]; w=4 alone gives [1, 4].
    std::vector<int> shape{1, w};
    if (c > 0) {
        shape = {1, c, h, w};
    } else if (h > 0) {
        shape = {1, h, w};
    }
    // each extent is at most 2^28, so the product of two fits before the cap check
    const std::int64_t plane = std::int64_t{w} * std::max(h, 1);
    // If w*h already exceeds the cap, multiplying by c could overflow int64, so the plane alone is
    // passed and Raw rejects it. For w=4, h=3, c=2 the count is 24 floats, or 96 bytes.
    const std::int64_t count = plane > kMaxBlobElements ? plane : plane * std::max(c, 1);
    cv::Mat data;
    if (!ctx.weights.Raw(count, data, ctx.fault)) {
        return false;
    }
    cv::dnn::LayerParams params;
    params.blobs.push_back(Shaped(data, shape));
    // The Const reads nothing; it holds the weights as its only blob.
    ctx.Emit("Const", layer.name, params, {}, {layer.tops[0]});
    return true;
}

// Reads the kernel (tagged) and then the bias (outputs plain floats), the order in which they are
// stored, then emits through EmitWithActivation. The kernel is viewed as [outputs, inputsPerGroup,
// kh, kw]; e.g. 864 weights with 32 outputs and a 3×3 kernel become [32, 3, 3, 3].
bool ReadConvolutionWeights(Context &ctx, const ParamLayer &layer, cv::dnn::LayerParams params, int outputs,
                            int inputsPerGroup, int kh, int kw, std::int64_t weightCount, bool bias) {
    cv::Mat weights;
    if (!ctx.weights.Tagged(weightCount, weights, ctx.fault)) {
        return false;
    }
    params.blobs.push_back(Shaped(weights, {outputs, inputsPerGroup, kh, kw}));
    if (bias) {
        cv::Mat b;
        if (!ctx.weights.Raw(outputs, b, ctx.fault)) {
            return false;
        }
        params.blobs.push_back(b);
    }
    return EmitWithActivation(ctx, layer, "Convolution", params);
}

bool MapConvolution(Context &ctx, const ParamLayer &layer) {
    if (!Counts(ctx, layer, 1, 1)) {
        return false;
    }
    const ParamDict &p = layer.params;
    // Parameters: 0 output count; 1/11 kernel w/h; 2/12 dilation; 3/13 stride; 4, 15, 14, 16 left,
    // right, top, bottom pads; 5 bias; 6 weight count; 7 group. Each h value defaults to its w
    // value.
    const int outputs = p.GetInt(0, 0);
    const int kw = p.GetInt(1, 0), kh = p.GetInt(11, kw);
    const int dw = p.GetInt(2, 1), dh = p.GetInt(12, dw);
    const int sw = p.GetInt(3, 1), sh = p.GetInt(13, sw);
    // Right and top default to left and bottom to top, so a single pad of 1 pads all four sides by
    // 1.
    const int pl = p.GetInt(4, 0), pr = p.GetInt(15, pl), pt = p.GetInt(14, pl), pb = p.GetInt(16, pt);
    const bool bias = p.GetInt(5, 0) != 0;
    const std::int64_t weightCount = p.GetInt(6, 0);
    // Only the depthwise type reads a group; a plain convolution uses 1.
    const int group = layer.type == "ConvolutionDepthWise" ? p.GetInt(7, 1) : 1;
    if (outputs <= 0 || kw <= 0 || kh <= 0 || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) {
        return ctx.Fail("output count, kernel, dilation and stride must be at least 1");
    }
    if (outputs > kMaxChannels || kw > kMaxKernel || kh > kMaxKernel || dw > kMaxKernel || dh > kMaxKernel ||
        sw > kMaxStride || sh > kMaxStride || std::max({pl, pr, pt, pb}) > kMaxPad) {
        return ctx.Fail("output count, kernel, dilation, stride or padding out of range");
    }
    if (group <= 0 || outputs % group != 0) {
        return ctx.Fail("group must divide the output count");
    }
    // Parameters 8 and 19 must be 0, and the pad value in parameter 18 must be 0.
    if (p.GetInt(8, 0) != 0 || p.GetInt(19, 0) != 0 || p.GetFloat(18, 0.f) != 0.f) {
        return ctx.Fail("quantised, dynamic-weight or non-zero pad-value convolution is not supported");
    }
    // At most 2^24 * 4096 * 4096, so it fits in int64. With 32 outputs and a 3×3 kernel this is
    // 288, and a weight count of 864 gives 3 inputs per group; the 1 << 20 cap keeps that quotient
    // small enough for int.
    const std::int64_t perInput = std::int64_t{outputs} * kw * kh;
    if (weightCount <= 0 || weightCount % perInput != 0 || weightCount / perInput > (1 << 20)) {
        return ctx.Fail("weight size " + std::to_string(weightCount) + " does not fit the output count and kernel");
    }
    const int inputsPerGroup = static_cast<int>(weightCount / perInput);
    cv::dnn::LayerParams params;
    params.set("num_output", outputs);
    params.set("group", group);
    params.set("kernel_h", kh);
    params.set("kernel_w", kw);
    params.set("stride_h", sh);
    params.set("stride_w", sw);
    params.set("dilation_h", dh);
    params.set("dilation_w", dw);
    if (pl == kNotGiven) {  // same-upper padding
        params.set("pad_mode", "SAME");
    } else if (pl < 0 || pr < 0 || pt < 0 || pb < 0) {
        return ctx.Fail("unsupported padding " + std::to_string(pl));
    } else if (pl == pr && pt == pb) {
        params.set("pad_h", pt);
        params.set("pad_w", pl);
    } else {
        // OpenCV's convolution pads symmetrically only: pad first
        cv::dnn::LayerParams pad;
        // Before and after counts for N, C, H and W in turn: top 0, bottom 1, left 0 and right 1
        // give {0, 0, 0, 0, 0, 1, 0, 1}.
        const std::vector<int> pads{0, 0, 0, 0, pt, pb, pl, pr};
        pad.set("paddings", Array(pads));
        const std::string padded = layer.tops[0] + "#pad";
        // The Padding reads the rank-checked input, and its output is planar because Padding is in
        // kPlanes. The convolution's GuardRank inside EmitWithActivation therefore passes the
        // padded blob through without a second check.
        ctx.Emit("Padding", layer.name + "#pad", pad, {GuardRank(ctx, layer, 4)}, {padded});
        params.set("pad_h", 0);
        params.set("pad_w", 0);
        cv::dnn::LayerParams conv = params;
        conv.set("bias_term", bias);
        // A copy whose only input is the padded blob, so the weights and activation are attached
        // to the convolution after the Padding.
        ParamLayer rest = layer;
        rest.bottoms = {padded};
        return ReadConvolutionWeights(ctx, rest, conv, outputs, inputsPerGroup, kh, kw, weightCount, bias);
    }
    params.set("bias_term", bias);
    return ReadConvolutionWeights(ctx, layer, params, outputs, inputsPerGroup, kh, kw, weightCount, bias);
}

bool MapPooling(Context &ctx, const ParamLayer &layer) {
    if (!Counts(ctx, layer, 1, 1)) {
        return false;
    }
    const ParamDict &p = layer.params;
    // Parameters: 0 kind (0 max, 1 average); 1/11 kernel; 2/12 stride; 3, 14, 13, 15 left, right,
    // top, bottom pads; 4 global; 5 pad mode; 6 include pad; 7 adaptive.
    const int kind = p.GetInt(0, 0);
    const int kw = p.GetInt(1, 0), kh = p.GetInt(11, kw);
    const int sw = p.GetInt(2, 1), sh = p.GetInt(12, sw);
    const int pl = p.GetInt(3, 0), pr = p.GetInt(14, pl), pt = p.GetInt(13, pl), pb = p.GetInt(15, pt);
    const bool global = p.GetInt(4, 0) != 0;
    const int padMode = p.GetInt(5, 0);
    const bool includePad = p.GetInt(6, 0) != 0;
    if (kind != 0 && kind != 1) {
        return ctx.Fail("unsupported pooling type " + std::to_string(kind));
    }
    if (p.GetInt(7, 0) != 0) {
        return ctx.Fail("adaptive pooling is not supported");
    }
    cv::dnn::LayerParams params;
    // Global pooling never reads the kernel, stride or pads, so they are not checked here.
    if (global) {
        const std::string inner = layer.tops[0] + "#pool";
        // Global max uses OpenCV's pooling behind a rank check; global average goes to
        // VexaGlobalAverage, which reads the blob unchecked.
        if (kind == 0) {
            params.set("pool", "max");
            params.set("global_pooling", true);
            ctx.Emit("Pooling", layer.name, params, {GuardRank(ctx, layer, 4)}, {inner});
        } else {
            ctx.Emit("VexaGlobalAverage", layer.name, params, {layer.bottoms[0]}, {inner});
        }
        // ncnn's global pooling gives a vector of channels
        cv::dnn::LayerParams flat;
        // Flattening from axis 1 collapses the trailing 1×1 extents into one axis per channel.
        flat.set("axis", 1);
        ctx.Emit("Flatten", layer.name + "#flat", flat, {inner}, {layer.tops[0]});
        return true;
    }
    if (kw <= 0 || kh <= 0 || sw <= 0 || sh <= 0 || pl < 0 || pr < 0 || pt < 0 || pb < 0) {
        return ctx.Fail("kernel and stride must be at least 1, pads at least 0");
    }
    if (kw > kMaxKernel || kh > kMaxKernel || sw > kMaxStride || sh > kMaxStride ||
        std::max({pl, pr, pt, pb}) > kMaxPad) {
        return ctx.Fail("kernel, stride or padding out of range");
    }
    if (padMode < 0 || padMode > 3) {
        return ctx.Fail("unsupported pad mode " + std::to_string(padMode));
    }
    if (padMode == 0 || padMode == 3) {
        // full padding (and same-lower) depend on the input size: computed by our own layer
        params.set("pool", kind);
        params.set("kernel_w", kw);
        params.set("kernel_h", kh);
        params.set("stride_w", sw);
        params.set("stride_h", sh);
        params.set("pad_l", pl);
        params.set("pad_r", pr);
        params.set("pad_t", pt);
        params.set("pad_b", pb);
        params.set("pad_mode", padMode);
        params.set("include_pad", includePad);
        ctx.Emit("VexaPooling", layer.name, params, {layer.bottoms[0]}, {layer.tops[0]});
        return true;
    }
    params.set("pool", kind == 0 ? "max" : "ave");
    params.set("kernel_h", kh);
    params.set("kernel_w", kw);
    params.set("stride_h", sh);
    params.set("stride_w", sw);
    // Mode 2 is SAME padding; mode 1 passes the explicit pads.
    if (padMode == 2) {
        params.set("pad_mode", "SAME");
    } else {
        params.set("pad_t", pt);
        params.set("pad_b", pb);
        params.set("pad_l", pl);
        params.set("pad_r", pr);
    }
    // Output extents are rounded down.
    params.set("ceil_mode", false);
    params.set("ave_pool_padded_area", includePad);
    ctx.Emit("Pooling", layer.name, params, {GuardRank(ctx, layer, 4)}, {layer.tops[0]});
    return true;
}

// Like MapSimple, but the input is first checked for `rank` axes.
bool MapGuarded(Context &ctx, const ParamLayer &layer, const std::string &type, cv::dnn::LayerParams params, int rank) {
    if (!Counts(ctx, layer, 1, 1)) {
        return false;
    }
    ctx.Emit(type, layer.name, std::move(params), {GuardRank(ctx, layer, rank)}, {layer.tops[0]});
    return true;
}

bool MapReLU(Context &ctx, const ParamLayer &layer) {
    cv::dnn::LayerParams params;
    // Parameter 0 is the negative slope; the default 0 is a plain ReLU.
    params.set("negative_slope", layer.params.GetFloat(0, 0.f));
    return MapSimple(ctx, layer, "ReLU", params);
}

bool MapClip(Context &ctx, const ParamLayer &layer) {
    cv::dnn::LayerParams params;
    // The largest finite floats as defaults, so a bound that is not given never clips.
    params.set("min_value", layer.params.GetFloat(0, -3.402823466e+38f));
    params.set("max_value", layer.params.GetFloat(1, 3.402823466e+38f));
    return MapSimple(ctx, layer, "ReLU6", params);
}

bool MapSigmoid(Context &ctx, const ParamLayer &layer) { return MapSimple(ctx, layer, "Sigmoid"); }
bool MapSwish(Context &ctx, const ParamLayer &layer) { return MapSimple(ctx, layer, "Swish"); }
bool MapTanH(Context &ctx, const ParamLayer &layer) { return MapSimple(ctx, layer, "TanH"); }

bool MapHardSwish(Context &ctx, const ParamLayer &layer) {
    cv::dnn::LayerParams params;
    params.set("alpha", layer.params.GetFloat(0, 0.2f));
    params.set("beta", layer.params.GetFloat(1, 0.5f));
    return MapSimple(ctx, layer, "VexaHardSwish", params);
}

// Parameter 0 is the slope count. The slopes are read as plain floats and stored as a count×1
// column.
bool MapPReLU(Context &ctx, const ParamLayer &layer) {
    const int count = layer.params.GetInt(0, 0);
    cv::Mat slopes;
    if (count <= 0) {
        return ctx.Fail("slope count must be at least 1");
    }
    if (!ctx.weights.Raw(count, slopes, ctx.fault)) {
        return false;
    }
    cv::dnn::LayerParams params;
    params.blobs.push_back(slopes.reshape(1, count));
    return MapSimple(ctx, layer, "PReLU", params);
}

bool MapBatchNorm(Context &ctx, const ParamLayer &layer) {
    // Parameter 0 is the channel count; four arrays of that length follow in the order slope,
    // mean, variance, bias, and parameter 1 is eps.
    const int channels = layer.params.GetInt(0, 0);
    if (channels <= 0) {
        return ctx.Fail("channel count must be at least 1");
    }
    cv::Mat slope, mean, var, bias;
    if (!ctx.weights.Raw(channels, slope, ctx.fault) || !ctx.weights.Raw(channels, mean, ctx.fault) ||
        !ctx.weights.Raw(channels, var, ctx.fault) || !ctx.weights.Raw(channels, bias, ctx.fault)) {
        return false;
    }
    cv::dnn::LayerParams params;
    params.set("eps", layer.params.GetFloat(1, 0.f));
    params.set("has_weight", true);
    params.set("has_bias", true);
    // Reordered to mean, variance, weight and bias, the blob order OpenCV's BatchNorm uses when it
    // has both a weight and a bias.
    params.blobs = {mean, var, slope, bias};
    return MapSimple(ctx, layer, "BatchNorm", params);
}

bool MapScale(Context &ctx, const ParamLayer &layer) {
    const int size = layer.params.GetInt(0, 0);
    const bool bias = layer.params.GetInt(1, 0) != 0;
    cv::dnn::LayerParams params;
    params.set("axis", 1);
    params.set("bias_term", bias);
    if (size == kNotGiven) {
        // the scale comes from a second blob
        if (!Counts(ctx, layer, 2, 1)) {
            return false;
        }
        // With the scale taken from a second blob no bias array is read, so bias_term must be off.
        if (bias) {
            return ctx.Fail("a bias with a scale blob is not supported");
        }
        ctx.Emit("Scale", layer.name, params, {layer.bottoms[0], layer.bottoms[1]}, {layer.tops[0]});
        return true;
    }
    if (size <= 0) {
        return ctx.Fail("scale size must be at least 1");
    }
    cv::Mat scale, shift;
    // The shift is read only when bias is set, and always after the scale, matching storage order.
    if (!ctx.weights.Raw(size, scale, ctx.fault) || (bias && !ctx.weights.Raw(size, shift, ctx.fault))) {
        return false;
    }
    // Scale and shift are stored as size×1 columns.
    params.blobs.push_back(scale.reshape(1, size));
    if (bias) {
        params.blobs.push_back(shift.reshape(1, size));
    }
    return MapSimple(ctx, layer, "Scale", params);
}

bool MapBinaryOp(Context &ctx, const ParamLayer &layer) {
    // Parameter 0 is the operation code, 1 says whether a scalar replaces the second input, and 2
    // is that scalar. Codes 0 to 9 pass to VexaBinaryOp unchanged.
    const int op = layer.params.GetInt(0, 0);
    const bool withScalar = layer.params.GetInt(1, 0) != 0;
    if (op < 0 || op > 9) {
        return ctx.Fail("unsupported operation " + std::to_string(op));
    }
    cv::dnn::LayerParams params;
    params.set("op", op);
    params.set("with_scalar", withScalar);
    params.set("b", layer.params.GetFloat(2, 0.f));
    // A scalar form reads one input; otherwise two.
    if (!Counts(ctx, layer, withScalar ? 1 : 2, 1)) {
        return false;
    }
    ctx.Emit("VexaBinaryOp", layer.name, params, layer.bottoms, {layer.tops[0]});
    return true;
}

bool MapEltwise(Context &ctx, const ParamLayer &layer) {
    // Indexed by the ncnn operation code 0, 1 or 2.
    static const char *const kOps[] = {"prod", "sum", "max"};
    const int op = layer.params.GetInt(0, 0);
    if (op < 0 || op > 2 || layer.bottoms.size() < 2 || layer.tops.size() != 1) {
        return ctx.Fail("unsupported operation or fewer than two inputs");
    }
    cv::dnn::LayerParams params;
    params.set("operation", kOps[op]);
    // Parameter 1 is an optional coefficient per input, accepted only for a sum.
    const std::vector<float> coeffs = layer.params.GetArray(1);
    if (!coeffs.empty()) {
        if (op != 1 || coeffs.size() != layer.bottoms.size()) {
            return ctx.Fail("coefficients need a sum with one per input");
        }
        params.set("coeff", cv::dnn::DictValue::arrayReal(coeffs.data(), static_cast<int>(coeffs.size())));
    }
    const bool planes = std::all_of(layer.bottoms.begin(), layer.bottoms.end(),
                                    [&](const std::string &b) { return ctx.planar.count(ctx.In(b)) != 0; });
    // When all inputs are planar, OpenCV's Eltwise can take them directly.
    if (planes) {
        ctx.Emit("Eltwise", layer.name, params, layer.bottoms, {layer.tops[0]});
        return true;
    }
    // OpenCV's Eltwise compares extents by the first input's rank without checking
    // the others': inputs of unknown rank go through our checked elementwise layer.
    static const int kBinary[] = {2, 0, 4};
    // Name of the running result, folded left to right.
    std::string acc;
    for (std::size_t i = 0; i < layer.bottoms.size(); ++i) {
        std::string term = ctx.In(layer.bottoms[i]);
        // A coefficient of exactly 1 adds no scaling layer.
        if (!coeffs.empty() && coeffs[i] != 1.f) {
            cv::dnn::LayerParams scale;
            scale.set("op", 2);
            scale.set("with_scalar", true);
            scale.set("b", coeffs[i]);
            const std::string scaled = layer.tops[0] + "#c" + std::to_string(i);
            ctx.Emit("VexaBinaryOp", layer.name + "#c" + std::to_string(i), scale, {term}, {scaled});
            term = scaled;
        }
        if (i == 0) {
            acc = term;
            continue;
        }
        cv::dnn::LayerParams step;
        step.set("op", kBinary[op]);
        // Intermediate results are named top#i and the last step writes the real top. For inputs
        // a, b, c summed with coefficients {1, 2, 1}: b is scaled into t#c1, a + t#c1 gives t#1,
        // and t#1 + c gives t.
        const std::string out = i + 1 == layer.bottoms.size() ? layer.tops[0] : layer.tops[0] + "#" + std::to_string(i);
        ctx.Emit("VexaBinaryOp", layer.name + "#" + std::to_string(i), step, {acc, term}, {out});
        acc = out;
    }
    return true;
}

bool MapConcat(Context &ctx, const ParamLayer &layer) {
    if (layer.bottoms.empty() || layer.tops.size() != 1) {
        return ctx.Fail("expects inputs and one output blob");
    }
    // Axis must be -3 to 2 in ncnn terms. No rank check is added; Concat's output is planar if any
    // input is.
    const int axis = layer.params.GetInt(0, 0);
    if (axis < -3 || axis > 2) {
        return ctx.Fail("axis out of range");
    }
    cv::dnn::LayerParams params;
    params.set("axis", ToCvAxis(axis));
    ctx.Emit("Concat", layer.name, params, layer.bottoms, {layer.tops[0]});
    return true;
}

// Blobs that are another blob under a new name: no layer at all.
bool MapAlias(Context &ctx, const ParamLayer &layer) {
    if (layer.bottoms.size() != 1) {
        return ctx.Fail("expects one input blob");
    }
    // Every top names the same resolved blob, and no layer is emitted.
    for (const auto &top : layer.tops) {
        ctx.aliases[top] = ctx.In(layer.bottoms[0]);
    }
    return true;
}

bool MapDropout(Context &ctx, const ParamLayer &layer) {
    // Parameter 0 is the scale. At 1 the layer passes values through as Dropout; otherwise Power
    // multiplies by the scale.
    const float scale = layer.params.GetFloat(0, 1.f);
    if (scale == 1.f) {
        return MapSimple(ctx, layer, "Dropout");
    }
    cv::dnn::LayerParams params;
    params.set("scale", scale);
    return MapSimple(ctx, layer, "Power", params);
}

bool MapSlice(Context &ctx, const ParamLayer &layer) {
    // Parameter 0 gives one size per top, parameter 1 the axis; index-based slicing (parameter 2)
    // is rejected.
    const std::vector<float> slices = layer.params.GetArray(0);
    if (layer.bottoms.size() != 1 || slices.size() != layer.tops.size() || slices.empty()) {
        return ctx.Fail("expects one input and one output per slice");
    }
    if (layer.params.Has(2)) {
        return ctx.Fail("slicing by indices is not supported");
    }
    cv::dnn::LayerParams params;
    params.set("axis", ToCvAxis(layer.params.GetInt(1, 0)));
    // When every size is kNotGiven, the blob is split into slices.size() equal parts.
    const bool even = std::all_of(slices.begin(), slices.end(), [](float s) { return s == kNotGiven; });
    if (even) {
        params.set("num_split", static_cast<int>(slices.size()));
    } else {
        std::vector<int> points;
        int at = 0;
        // Points are running totals of all but the last size. The test against the cap minus `at`
        // keeps the int sum from overflowing. Sizes {2, 3, kNotGiven} give points {2, 5}: parts of
        // 2, 3 and the rest.
        for (std::size_t i = 0; i + 1 < slices.size(); ++i) {
            if (slices[i] <= 0 || slices[i] > kMaxBlobElements - at) {
                return ctx.Fail("slice sizes must be positive, with only the last one left open");
            }
            at += static_cast<int>(slices[i]);
            points.push_back(at);
        }
        if (slices.back() != kNotGiven && slices.back() <= 0) {
            return ctx.Fail("slice sizes must be positive, with only the last one left open");
        }
        // A single explicit size leaves no point to cut at, so the one top just aliases the input.
        if (points.empty()) {
            return MapAlias(ctx, layer);
        }
        params.set("slice_point", Array(points));
    }
    const int axis = ToCvAxis(layer.params.GetInt(1, 0));
    if (axis < -4 || axis > 3) {
        return ctx.Fail("axis out of range");
    }
    // A non-negative OpenCV axis a needs at least a+1 axes, a negative one at least -a. So ncnn
    // axis 0 (OpenCV 1) needs 2 axes and -1 needs 1.
    ctx.Emit("Slice", layer.name, params, {GuardRank(ctx, layer, axis >= 0 ? axis + 1 : -axis, true)}, layer.tops);
    return true;
}

bool MapReshape(Context &ctx, const ParamLayer &layer) {
    // Parameters 0, 1 and 2 are w, h and c, defaulting to kNotGiven; any value in 11 and any
    // non-zero value in 3 are rejected.
    const int w = layer.params.GetInt(0, kNotGiven), h = layer.params.GetInt(1, kNotGiven);
    const int c = layer.params.GetInt(2, kNotGiven);
    if (layer.params.GetInt(11, kNotGiven) != kNotGiven) {
        return ctx.Fail("four-dimensional shapes are not supported");
    }
    if (layer.params.GetInt(3, 0) != 0) {
        return ctx.Fail("reshaping in channel-last order is not supported");
    }
    // Built like MapMemoryData's shape; a given c yields four entries, which MakesPlanes counts as
    // planar.
    std::vector<int> dims{1, w};
    if (c != kNotGiven) {
        dims = {1, c, h, w};
    } else if (h != kNotGiven) {
        dims = {1, h, w};
    }
    std::int64_t count = 1;
    int inferred = 0;
    // The leading batch entry is skipped. -1 marks the extent to infer; any other negative value,
    // including a kNotGiven h when c is given, is malformed. Zero extents are left out of the
    // product, and the product is checked after each step so it cannot overflow. w=-1, h=8 gives
    // {1, 8, -1} with a count of 8.
    for (std::size_t i = 1; i < dims.size(); ++i) {
        if (dims[i] == -1) {
            ++inferred;
        } else if (dims[i] < 0) {
            return ctx.Fail("malformed shape");
        } else if (dims[i] > 0) {
            count *= dims[i];
            if (count > kMaxBlobElements) {
                return ctx.Fail("shape of more than " + std::to_string(kMaxBlobElements) + " elements");
            }
        }
    }
    if (inferred > 1) {
        return ctx.Fail("more than one extent to infer");
    }
    cv::dnn::LayerParams params;
    params.set("dim", Array(dims));
    return MapSimple(ctx, layer, "Reshape", params);
}

bool MapPermute(Context &ctx, const ParamLayer &layer) {
    // output (w, h, c) named by input extents, as NCHW axes of the input
    static const int kOrders[6][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3},
                                      {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1}};
    // Order types 0 to 5 pick a row of kOrders; type 1, {0, 1, 3, 2}, swaps h and w. The input
    // must have exactly 4 axes.
    const int type = layer.params.GetInt(0, 0);
    if (type < 0 || type > 5) {
        return ctx.Fail("unsupported order type " + std::to_string(type));
    }
    cv::dnn::LayerParams params;
    params.set("order", cv::dnn::DictValue::arrayInt(kOrders[type], 4));
    return MapGuarded(ctx, layer, "Permute", params, 4);
}

bool MapFlatten(Context &ctx, const ParamLayer &layer) {
    cv::dnn::LayerParams params;
    // Flattens everything after the batch axis.
    params.set("axis", 1);
    return MapSimple(ctx, layer, "Flatten", params);
}

bool MapInnerProduct(Context &ctx, const ParamLayer &layer) {
    if (!Counts(ctx, layer, 1, 1)) {
        return false;
    }
    // Parameters: 0 output count, 1 bias, 2 weight count, 8 quantisation (rejected when non-zero).
    const int outputs = layer.params.GetInt(0, 0);
    const bool bias = layer.params.GetInt(1, 0) != 0;
    const std::int64_t weightCount = layer.params.GetInt(2, 0);
    if (layer.params.GetInt(8, 0) != 0) {
        return ctx.Fail("quantised weights are not supported");
    }
    // The weight count must be a whole multiple of the output count: 10 outputs with 5120 weights
    // give a 10×512 matrix.
    if (outputs <= 0 || weightCount <= 0 || weightCount % outputs != 0) {
        return ctx.Fail("weight size " + std::to_string(weightCount) + " does not fit " + std::to_string(outputs) +
                        " outputs");
    }
    cv::Mat weights;
    if (!ctx.weights.Tagged(weightCount, weights, ctx.fault)) {
        return false;
    }
    cv::dnn::LayerParams params;
    params.set("num_output", outputs);
    params.set("bias_term", bias);
    params.set("axis", 1);
    // One row per output.
    params.blobs.push_back(weights.reshape(1, outputs));
    if (bias) {
        cv::Mat b;
        if (!ctx.weights.Raw(outputs, b, ctx.fault)) {
            return false;
        }
        params.blobs.push_back(b);
    }
    // Unlike Convolution, the input gets no rank check here.
    return EmitWithActivation(ctx, layer, "InnerProduct", params);
}

bool MapSoftmax(Context &ctx, const ParamLayer &layer) {
    // Axis must be -3 to 2 in ncnn terms and is shifted by ToCvAxis.
    const int axis = layer.params.GetInt(0, 0);
    if (axis < -3 || axis > 2) {
        return ctx.Fail("axis out of range");
    }
    cv::dnn::LayerParams params;
    params.set("axis", ToCvAxis(axis));
    return MapSimple(ctx, layer, "Softmax", params);
}

bool MapInterp(Context &ctx, const ParamLayer &layer) {
    const ParamDict &p = layer.params;
    const int type = p.GetInt(0, 0);
    // Parameters: 0 type (1 nearest, 2 bilinear), 1/2 height and width scales, 3/4 output height
    // and width, 5 size from a second blob, 6 align corners.
    const float hs = p.GetFloat(1, 1.f), ws = p.GetFloat(2, 1.f);
    const int oh = p.GetInt(3, 0), ow = p.GetInt(4, 0);
    const bool alignCorners = p.GetInt(6, 0) != 0;
    if (type != 1 && type != 2) {
        return ctx.Fail("only nearest and bilinear resizing are supported");
    }
    if (p.GetInt(5, 0) != 0) {
        return ctx.Fail("a target size from a second blob is not supported");
    }
    cv::dnn::LayerParams params;
    params.set("interpolation", type == 1 ? "nearest" : "bilinear");
    if (ow < 0 || oh < 0 || ow > 65536 || oh > 65536) {
        return ctx.Fail("output size out of range");
    }
    if (ow != 0 && oh != 0) {  // a size needs both extents, else the scales apply
        params.set("width", ow);
        params.set("height", oh);
    } else {
        // Written as a negated test so a NaN scale, for which every comparison is false, is
        // rejected too.
        if (!(ws > 0.f && hs > 0.f && ws <= 256.f && hs <= 256.f)) {
            return ctx.Fail("scale out of range");
        }
        params.set("zoom_factor_x", ws);
        params.set("zoom_factor_y", hs);
    }
    params.set("align_corners", alignCorners);
    // Half-pixel centres apply only to bilinear resizing without aligned corners.
    params.set("half_pixel_centers", type == 2 && !alignCorners);
    return MapGuarded(ctx, layer, "Resize", params, 4);
}

bool MapCrop(Context &ctx, const ParamLayer &layer) {
    const ParamDict &p = layer.params;
    // Parameters 9, 10 and 11 are rejected, and exactly one input is required.
    if (p.Has(9) || p.Has(10) || p.Has(11) || layer.bottoms.size() != 1) {
        return ctx.Fail("only the offset form with one input is supported");
    }
    std::vector<int> begin{0}, size{-1};
    // Parameter indices count w, h, c as 0, 1, 2: the offset is at the axis index, the extent at 3
    // plus it, the tail at 6 plus it. The loop runs c, h, w so begin and size follow NCHW after
    // the batch entry.
    for (int axis : {2, 1, 0}) {  // c, h, w
        const int offset = p.GetInt(axis, 0), extent = p.GetInt(3 + axis, 0), tail = p.GetInt(6 + axis, 0);
        if (offset < 0 || extent < 0 || tail < 0 || (extent == 0 && tail != 0)) {
            return ctx.Fail("unsupported crop extents");
        }
        begin.push_back(offset);
        // An extent of 0 becomes -1, running to the end. Offsets w=1, h=2 with extent w=4 give
        // begin {0, 0, 2, 1} and size {-1, -1, -1, 4}.
        size.push_back(extent == 0 ? -1 : extent);
    }
    cv::dnn::LayerParams params;
    params.set("begin", Array(begin));
    params.set("size", Array(size));
    return MapGuarded(ctx, layer, "Slice", params, 4);
}

bool MapPadding(Context &ctx, const ParamLayer &layer) {
    const ParamDict &p = layer.params;
    // Parameters: 0–3 top, bottom, left, right; 4 type (0 constant, 2 reflect); 5 fill value; 6
    // must be 0; 7/8 front and behind, which pad the channel axis.
    const int top = p.GetInt(0, 0), bottom = p.GetInt(1, 0), left = p.GetInt(2, 0), right = p.GetInt(3, 0);
    const int type = p.GetInt(4, 0), front = p.GetInt(7, 0), behind = p.GetInt(8, 0);
    if (top < 0 || bottom < 0 || left < 0 || right < 0 || front < 0 || behind < 0 ||
        std::max({top, bottom, left, right, front, behind}) > 65536) {
        return ctx.Fail("pads must be 0 to 65536");
    }
    if ((type != 0 && type != 2) || p.GetInt(6, 0) != 0) {
        return ctx.Fail("only constant and reflect padding are supported");
    }
    cv::dnn::LayerParams params;
    // Before and after counts for N, C, H and W in turn.
    const std::vector<int> pads{0, 0, front, behind, top, bottom, left, right};
    params.set("paddings", Array(pads));
    params.set("type", type == 0 ? "constant" : "reflect");
    params.set("value", p.GetFloat(5, 0.f));
    return MapGuarded(ctx, layer, "Padding", params, 4);
}

bool MapNormalize(Context &ctx, const ParamLayer &layer) {
    const ParamDict &p = layer.params;
    // Parameters: 0 across spatial, 1 shared scale, 2 eps, 3 scale size, 4 across channel (default
    // 1, required), 9 must be 0.
    const bool acrossSpatial = p.GetInt(0, 0) != 0, acrossChannel = p.GetInt(4, 1) != 0;
    const bool shared = p.GetInt(1, 0) != 0;
    const int size = p.GetInt(3, 0);
    if (!acrossChannel || p.GetInt(9, 0) != 0) {
        return ctx.Fail("only the channel-wise form with eps added to the sum is supported");
    }
    if (size <= 0 || (shared && size != 1)) {
        return ctx.Fail("scale size must be at least 1 (1 when shared)");
    }
    cv::Mat scale;
    if (!ctx.weights.Raw(size, scale, ctx.fault)) {
        return false;
    }
    cv::dnn::LayerParams params;
    params.set("across_spatial", acrossSpatial);
    params.set("channel_shared", shared);
    params.set("eps", p.GetFloat(2, 0.0001f));
    // p = 2 gives an L2 norm.
    params.set("p", 2.f);
    // The scales are stored as a size×1 column.
    params.blobs.push_back(scale.reshape(1, size));
    return MapSimple(ctx, layer, "Normalize", params);
}

// Maps each ncnn type name to its mapper, built on first use. Both convolution types share
// MapConvolution, which reads a group only for the depthwise one; Noop and Split both become
// aliases.
const std::map<std::string, MapFn> &LayerTable() {
    static const std::map<std::string, MapFn> table = {
        {"BatchNorm", MapBatchNorm},
        {"BinaryOp", MapBinaryOp},
        {"Clip", MapClip},
        {"Concat", MapConcat},
        {"Convolution", MapConvolution},
        {"ConvolutionDepthWise", MapConvolution},
        {"Crop", MapCrop},
        {"Dropout", MapDropout},
        {"Eltwise", MapEltwise},
        {"Flatten", MapFlatten},
        {"HardSwish", MapHardSwish},
        {"InnerProduct", MapInnerProduct},
        {"Input", MapInput},
        {"Interp", MapInterp},
        {"MemoryData", MapMemoryData},
        {"Noop", MapAlias},
        {"Normalize", MapNormalize},
        {"Padding", MapPadding},
        {"Permute", MapPermute},
        {"Pooling", MapPooling},
        {"PReLU", MapPReLU},
        {"ReLU", MapReLU},
        {"Reshape", MapReshape},
        {"Scale", MapScale},
        {"Sigmoid", MapSigmoid},
        {"Slice", MapSlice},
        {"Softmax", MapSoftmax},
        {"Split", MapAlias},
        {"Swish", MapSwish},
        {"TanH", MapTanH},
    };
    return table;
}

}  // namespace

// True for exactly the types LayerTable can map.
bool IsKnownLayerType(const std::string &type) { return LayerTable().count(type) != 0; }

// Clears both outputs and then maps every layer in file order with one WeightReader over the whole
// .bin. It stops at the first unknown type, failed mapper or cv::Exception, returning false with
// the message in `error`. In that case `graph` and `aliases` keep whatever was added before the
// failure.
bool BuildGraph(const ParamFile &file, const unsigned char *bin, std::size_t size, Graph &graph,
                std::map<std::string, std::string> &aliases, std::string &error) {
    graph = Graph{};
    aliases.clear();
    WeightReader weights(bin, size);
    // The error text and the planar set start empty.
    Context ctx{weights, graph, aliases, {}};
    for (const auto &layer : file.layers) {
        // Prefix naming the layer, its type and its line, for every message from its mapper.
        const std::string where =
            "layer '" + layer.name + "' (" + layer.type + ", line " + std::to_string(layer.line) + ")";
        auto it = LayerTable().find(layer.type);
        if (it == LayerTable().end()) {
            error = "unknown layer type " + layer.type + " at line " + std::to_string(layer.line);
            return false;
        }
        try {
            if (!it->second(ctx, layer)) {
                error = where + ": " + ctx.fault;
                return false;
            }
        } catch (const cv::Exception &e) {
            error = where + ": " + e.what();
            return false;
        }
    }
    return true;
}

}  // namespace vexa::standin::ncnn_format
