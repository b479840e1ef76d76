/*
 * Turns the ops of a parsed MNN model into OpenCV dnn-style layers, appending them to the shared
 * graph held by a MapContext. A table pairs each accepted op type with a mapping function, and
 * FindOpKind looks an entry up by its numeric type. Each mapper checks the op's input and output
 * counts and its parameter table. On anything it does not run, it writes a reason through Fail and
 * returns false; otherwise it emits one or more layers through Emit, in the order they must run.
 * Const ops emit nothing when mapped: their values wait in the context's consts, keyed by tensor
 * index. Mappers that need a shape, order or scalar read them directly, and DataInput turns them
 * into Const layers only when they feed a layer as data. Ops that expand into several layers link
 * the steps with derived blob names built with '#'.
 */
#include "op_mappings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vexa::standin::mnn {
namespace {

using cv::dnn::DictValue;

// Largest kernel, stride or dilation taken, so that weight counts stay far
// inside 64 bits.
constexpr int kMaxExtent = 4096;

// ---- helpers --------------------------------------------------------------

bool Fail(std::string& error, const OpView& op, const std::string& what) {
    // Every reason starts with the op's name, so a failure deep in a large model can be traced to
    // its op.
    error = "op '" + op.name + "': " + what;
    return false;
}

// Passing 0 for outputs skips the output check; MapSlice does this and then checks its own output
// count.
bool CheckArity(const OpView& op, std::size_t minInputs, std::size_t maxInputs, std::size_t outputs,
                std::string& error) {
    // Example: CheckArity(op, 2, 2, 1, ...) on an op with three inputs fails with "has 3 inputs".
    if (op.inputs.size() < minInputs || op.inputs.size() > maxInputs) {
        return Fail(error, op, "has " + std::to_string(op.inputs.size()) + " inputs");
    }
    if (outputs != 0 && op.outputs.size() != outputs) {
        return Fail(error, op, "has " + std::to_string(op.outputs.size()) + " outputs");
    }
    return true;
}

// The op's parameter table of the expected kind; null (with the reason) when
// the union holds another kind or nothing and `required`.
template <typename T>
const T* Param(const OpView& op, bool required, std::string& error) {
    const auto* param = op.op.main_as<T>();
    // An absent optional table (NONE) is accepted silently, but a table of the wrong kind is
    // always refused. Callers passing required = false learn of that refusal only from the error
    // text, so they expect error to be empty on entry.
    if (!param && (required || op.op.main_type() != schema::OpParameter::NONE)) {
        Fail(error, op,
             std::string("parameters of kind ") + std::to_string(static_cast<int>(op.op.main_type())) +
                 " do not fit the op");
    }
    return param;
}

template <typename T>
std::vector<T> ToVector(const flatbuffers::Vector<T>* v) {
    // A missing flatbuffers vector reads as empty, so callers tell "absent" from "empty" only by
    // later count checks.
    return v ? std::vector<T>(v->begin(), v->end()) : std::vector<T>{};
}

cv::Mat Row(const std::vector<float>& values) {
    // The Mat header only borrows the vector's storage; clone gives the blob its own copy. The
    // overload below passes a temporary vector that dies at the end of the call.
    return cv::Mat(1, static_cast<int>(values.size()), CV_32F, const_cast<float*>(values.data())).clone();
}

cv::Mat Row(const flatbuffers::Vector<float>* values) { return Row(ToVector(values)); }

bool SingleIo(const OpView& op, MapContext& ctx, std::string& input, std::string& error) {
    // DataInput also turns a constant input into a Const layer, so callers get a name that some
    // emitted layer produces.
    return CheckArity(op, 1, 1, 1, error) && ctx.DataInput(op.inputs[0], input, error);
}

// A layer reading one data input and writing the op's one output.
bool Simple(const OpView& op, MapContext& ctx, const std::string& type, std::string& error,
            cv::dnn::LayerParams** params = nullptr) {
    std::string input;
    if (!SingleIo(op, ctx, input, error)) return false;
    // The layer's output keeps the op's own tensor name, so later ops that read this tensor by
    // index find it.
    GraphLayer& layer = ctx.Emit(type, op.name, {input}, {ctx.Name(op.outputs[0])});
    // The pointer lets the caller add attributes to the layer just emitted, without another
    // lookup.
    if (params) *params = &layer.params;
    return true;
}

// ---- mappings -------------------------------------------------------------

bool MapInput(const OpView& op, MapContext& ctx, std::string& error) {
    if (!CheckArity(op, 0, 0, 1, error)) return false;
    const auto* input = Param<schema::Input>(op, true, error);
    if (!input) return false;
    // Only float inputs are taken; the graph's inputs are fed as float data.
    if (input->dtype() != schema::DataType::DT_FLOAT) return Fail(error, op, "input is not float");
    std::vector<int> dims = ToVector(input->dims());
    // Ranks 1 to 6 are accepted, the same range the reshape and permute checks use.
    if (dims.empty() || dims.size() > 6) return Fail(error, op, "input has " + std::to_string(dims.size()) + " dimensions");
    // Unknown extents (-1, 0) run as 1.
    std::int64_t count = 1;
    for (int& d : dims) {
        // Any extent below 1 becomes 1, so an input declared {-1, 3, 0, 0} is sized {1, 3, 1, 1}.
        d = std::max(d, 1);
        count *= d;
        // The product is checked after every step, so it cannot overflow 64 bits before it is
        // compared.
        if (count > kMaxBlobElements) return Fail(error, op, "input is too large");
    }
    if (input->dformat() == schema::MNN_DATA_FORMAT::NHWC && dims.size() == 4) {
        // Example: an NHWC input {1, 224, 224, 3} is recorded as {1, 3, 224, 224}, matching the
        // NCHW shapes listed in Model::inputShapes.
        dims = {dims[0], dims[3], dims[1], dims[2]};
    }
    // The graph input and its shape are pushed together, so graph.inputs and inputShapes stay
    // index-aligned.
    ctx.model.graph.inputs.push_back(ctx.Name(op.outputs[0]));
    ctx.model.inputShapes.push_back(dims);
    return true;
}

bool MapConst(const OpView& op, MapContext& ctx, std::string& error) {
    // A constant has no inputs. It is not emitted here but stored by output index for mappers that
    // read it (shapes, axis orders, scalars).
    if (!CheckArity(op, 0, 0, 1, error)) return false;
    const auto* blob = Param<schema::Blob>(op, true, error);
    if (!blob) return false;
    if (blob->external()) return Fail(error, op, "external weights are not supported");
    ConstTensor value;
    value.dims = ToVector(blob->dims());
    std::int64_t count = 1;
    for (int d : value.dims) {
        // A zero extent is allowed and gives a count of 0, which then needs an empty value list;
        // empty dims give a count of 1, a scalar.
        if (d < 0) return Fail(error, op, "constant has a negative extent");
        count *= d;
        if (count > kMaxBlobElements) return Fail(error, op, "constant is too large");
    }
    std::size_t have = 0;
    if (blob->dataType() == schema::DataType::DT_FLOAT) {
        value.floats = ToVector(blob->float32s());
        have = value.floats.size();
    } else if (blob->dataType() == schema::DataType::DT_INT32) {
        value.isFloat = false;
        value.ints = ToVector(blob->int32s());
        have = value.ints.size();
    } else {
        return Fail(error, op, "constant of data type " + std::to_string(static_cast<int>(blob->dataType())) +
                                   " is not supported");
    }
    // Example: dims {2, 3} need exactly 6 values in the matching typed list.
    if (static_cast<std::int64_t>(have) != count) {
        return Fail(error, op, "constant holds " + std::to_string(have) + " values for " + std::to_string(count));
    }
    // Keyed by the tensor index rather than its name, because consumers look constants up through
    // their input indices.
    ctx.consts[op.outputs[0]] = std::move(value);
    return true;
}

bool MapConvolution(const OpView& op, MapContext& ctx, std::string& error) {
    std::string input;
    // The single data input is resolved before the parameters are read.
    if (!SingleIo(op, ctx, input, error)) return false;
    const auto* conv = Param<schema::Convolution2D>(op, true, error);
    if (!conv) return false;
    if (conv->quanParameter() || conv->symmetricQuan()) return Fail(error, op, "quantised weights are not supported");
    if (conv->sparseParameter()) return Fail(error, op, "sparse weights are not supported");
    if (conv->external()) return Fail(error, op, "external weights are not supported");
    const auto* common = conv->common();
    if (!common) return Fail(error, op, "has no convolution parameters");

    const int kx = common->kernelX(), ky = common->kernelY();
    const int sx = common->strideX(), sy = common->strideY();
    const int dx = common->dilateX(), dy = common->dilateY();
    const int out = common->outputCount();
    // The lower bound of 1 also keeps the divisions and the kernel arithmetic below free of zero
    // and negative values.
    if (kx < 1 || ky < 1 || sx < 1 || sy < 1 || dx < 1 || dy < 1 || out < 1) {
        return Fail(error, op, "kernel, stride, dilation and output count must be at least 1");
    }
    // With extents capped at kMaxExtent, out * kx * ky stays below 2^31 * 2^24 = 2^55, inside
    // int64.
    if (kx > kMaxExtent || ky > kMaxExtent || sx > kMaxExtent || sy > kMaxExtent || dx > kMaxExtent ||
        dy > kMaxExtent) {
        return Fail(error, op, "kernel, stride or dilation is too large");
    }
    const bool depthwise = op.op.type() == schema::OpType::ConvolutionDepthwise;
    // A depthwise op runs one group per output channel, so its weights hold one input channel per
    // group.
    int group = depthwise ? out : common->group();
    const std::int64_t weights = conv->weight() ? conv->weight()->size() : 0;
    const std::int64_t perInput = std::int64_t{out} * kx * ky;
    // Example: out 32 with a 3x3 kernel gives perInput 288; 864 weights then mean 3 input channels
    // per group.
    if (group < 1 || weights == 0 || weights % perInput != 0) {
        return Fail(error, op, "weight count " + std::to_string(weights) + " does not fit the kernel");
    }
    const std::int64_t inPerGroup = weights / perInput;
    // Example: with group 1 that is in = 3. A depthwise op with 288 weights has inPerGroup 1 and
    // group 32, so in = 32.
    const std::int64_t in = inPerGroup * group;
    // An inputCount of 0 is taken as unknown and not compared with the channel count derived from
    // the weights.
    if (out % group != 0 || (common->inputCount() != 0 && common->inputCount() != in) || in > INT32_MAX) {
        return Fail(error, op, "group " + std::to_string(group) + " does not divide the channels");
    }
    const std::int64_t biasCount = conv->bias() ? conv->bias()->size() : 0;
    if (biasCount != 0 && biasCount != out) return Fail(error, op, "bias count does not match the outputs");

    const std::string output = ctx.Name(op.outputs[0]);
    // A fused activation makes the convolution write to '#conv' and lets the activation layer take
    // the op's own output name.
    const bool fused = common->relu() || common->relu6();
    int t = 0, l = 0, b = 0, r = 0;
    if (common->padMode() == schema::PadMode::CAFFE) {
        // `pads` is top, left, bottom, right; else one pad a side per axis.
        const auto* pads = common->pads();
        // Starts from one pad per side taken from padY and padX, then overrides them with a
        // four-entry pads list if one is given.
        t = b = common->padY(), l = r = common->padX();
        if (pads && pads->size() == 4) {
            t = pads->Get(0), l = pads->Get(1), b = pads->Get(2), r = pads->Get(3);
        } else if (pads && pads->size() != 0) {
            return Fail(error, op, "has " + std::to_string(pads->size()) + " pads");
        }
        if (t < 0 || l < 0 || b < 0 || r < 0 || t > kMaxExtent || l > kMaxExtent || b > kMaxExtent || r > kMaxExtent) {
            return Fail(error, op, "padding out of range");
        }
        // OpenCV's convolution pads symmetrically only: pad first otherwise.
        if (t != b || l != r) {
            // The Padding layer takes a before/after pair per axis in N, C, H, W order. Example: t
            // 0, b 1, l 0, r 1 gives {0, 0, 0, 0, 0, 1, 0, 1}, leaving the convolution no padding
            // of its own.
            const int paddings[] = {0, 0, 0, 0, t, b, l, r};
            // Emitted before the convolution so that the padded blob exists when the convolution
            // reads it.
            ctx.Emit("Padding", op.name + "#pad", {input}, {output + "#pad"})
                .params.set("paddings", DictValue::arrayInt(paddings, 8));
            input = output + "#pad";
            // After the explicit Padding layer, the convolution itself must add none, so all four
            // sides are reset.
            t = b = l = r = 0;
        }
    }
    GraphLayer& layer = ctx.Emit("Convolution", op.name, {input}, {fused ? output + "#conv" : output});
    auto& p = layer.params;
    p.set("kernel_w", kx);
    p.set("kernel_h", ky);
    p.set("stride_w", sx);
    p.set("stride_h", sy);
    p.set("dilation_w", dx);
    p.set("dilation_h", dy);
    p.set("num_output", out);
    p.set("group", group);
    p.set("bias_term", biasCount != 0);
    // Only CAFFE mode reads pads; any other mode that is neither SAME nor VALID keeps t, l, b and
    // r at 0.
    switch (common->padMode()) {
        case schema::PadMode::SAME: p.set("pad_mode", "SAME"); break;
        case schema::PadMode::VALID: p.set("pad_mode", "VALID"); break;
        default:
            p.set("pad_t", t);
            p.set("pad_l", l);
            p.set("pad_b", b);
            p.set("pad_r", r);
    }
    // Weights are laid out as output, input per group, height, width; weight() is non-null here
    // because a weight count of 0 was refused above.
    const int shape[] = {out, static_cast<int>(inPerGroup), ky, kx};
    // The Mat borrows the model buffer's floats, and clone copies them so the blob owns its
    // weights.
    p.blobs.push_back(cv::Mat(4, shape, CV_32F, const_cast<float*>(conv->weight()->data())).clone());
    if (biasCount != 0) p.blobs.push_back(Row(conv->bias()));
    if (fused) {
        // Reads the '#conv' blob and writes the op's output. ReLU6 is given explicit 0 and 6
        // bounds below.
        GraphLayer& act = ctx.Emit(common->relu6() ? "ReLU6" : "ReLU", op.name + "#act", {output + "#conv"}, {output});
        if (common->relu6()) {
            act.params.set("min_value", 0.0f);
            act.params.set("max_value", 6.0f);
        }
    }
    return true;
}

bool MapPooling(const OpView& op, MapContext& ctx, std::string& error) {
    std::string input;
    if (!SingleIo(op, ctx, input, error)) return false;
    const auto* pool = Param<schema::Pool>(op, true, error);
    if (!pool) return false;
    const bool average = pool->type() == schema::PoolType::AVEPOOL;
    // Global average pooling gets its own layer type; global max pooling still goes through the
    // stock Pooling layer below.
    if (pool->isGlobal() && average) {
        // summed in double: OpenCV's float sum drifts low on large planes
        ctx.Emit("VexaGlobalAverage", op.name, {input}, {ctx.Name(op.outputs[0])});
        return true;
    }
    GraphLayer& layer = ctx.Emit("Pooling", op.name, {input}, {ctx.Name(op.outputs[0])});
    auto& p = layer.params;
    p.set("pool", average ? "ave" : "max");
    // Global pooling needs no kernel, stride or padding, so the checks below are skipped.
    if (pool->isGlobal()) {
        p.set("global_pooling", true);
        return true;
    }
    const int kx = pool->kernelX(), ky = pool->kernelY(), sx = pool->strideX(), sy = pool->strideY();
    if (kx < 1 || ky < 1 || sx < 1 || sy < 1) return Fail(error, op, "kernel and stride must be at least 1");
    if (kx > kMaxExtent || ky > kMaxExtent || sx > kMaxExtent || sy > kMaxExtent) {
        return Fail(error, op, "kernel or stride is too large");
    }
    p.set("kernel_w", kx);
    p.set("kernel_h", ky);
    p.set("stride_w", sx);
    p.set("stride_h", sy);
    // The schema field is spelled ceilModel and is passed on as OpenCV's ceil_mode.
    p.set("ceil_mode", pool->ceilModel());
    switch (pool->padType()) {
        case schema::PoolPadType::SAME: p.set("pad_mode", "SAME"); break;
        case schema::PoolPadType::VALID: p.set("pad_mode", "VALID"); break;
        default: {
            const auto* pads = pool->pads();
            // As in convolution, one pad per side from padY and padX unless a four-entry top,
            // left, bottom, right list is given.
            int t = pool->padY(), l = pool->padX(), b = pool->padY(), r = pool->padX();
            if (pads && pads->size() == 4) {
                t = pads->Get(0), l = pads->Get(1), b = pads->Get(2), r = pads->Get(3);
            } else if (pads && pads->size() != 0) {
                return Fail(error, op, "has " + std::to_string(pads->size()) + " pads");
            }
            if (t < 0 || l < 0 || b < 0 || r < 0) return Fail(error, op, "negative padding");
            p.set("pad_t", t);
            p.set("pad_l", l);
            p.set("pad_b", b);
            p.set("pad_r", r);
        }
    }
    // By default Caffe-style padding counts in the average, other modes do not.
    const bool countPadding = pool->countType() == schema::AvgPoolCountType::INCLUDE_PADDING ||
                              (pool->countType() == schema::AvgPoolCountType::DEFAULT &&
                               pool->padType() == schema::PoolPadType::CAFFE);
    // Set for every non-global pool, max included. Example: an average pool with CAFFE padding and
    // count type DEFAULT includes the padded cells in its divisor.
    p.set("ave_pool_padded_area", countPadding);
    return true;
}

bool MapReLU(const OpView& op, MapContext& ctx, std::string& error) {
    // The Relu table is optional; a bare ReLU op maps to a plain ReLU.
    const auto* relu = Param<schema::Relu>(op, false, error);
    if (!error.empty()) return false;
    cv::dnn::LayerParams* p = nullptr;
    if (!Simple(op, ctx, "ReLU", error, &p)) return false;
    // A non-zero slope turns the layer into a leaky ReLU.
    if (relu && relu->slope() != 0.0f) p->set("negative_slope", relu->slope());
    return true;
}

bool MapReLU6(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* relu6 = Param<schema::Relu6>(op, false, error);
    if (!error.empty()) return false;
    // Without a table, the clip bounds are 0 and 6.
    const float low = relu6 ? relu6->minValue() : 0.0f, high = relu6 ? relu6->maxValue() : 6.0f;
    // Written as a negated comparison so that a NaN bound is refused as well.
    if (!(low <= high)) return Fail(error, op, "clip bounds are reversed");
    cv::dnn::LayerParams* p = nullptr;
    if (!Simple(op, ctx, "ReLU6", error, &p)) return false;
    p->set("min_value", low);
    p->set("max_value", high);
    return true;
}

bool MapPReLU(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* prelu = Param<schema::PRelu>(op, true, error);
    if (!prelu) return false;
    const auto slopes = ToVector(prelu->slope());
    // The stored slopeCount must agree with the slopes actually present, and at least one slope is
    // needed.
    if (slopes.empty() || static_cast<int>(slopes.size()) != prelu->slopeCount()) {
        return Fail(error, op, "slope count does not match the slopes");
    }
    cv::dnn::LayerParams* p = nullptr;
    // A single slope is shared by all channels, which a leaky ReLU expresses without a blob.
    if (slopes.size() == 1) {
        if (!Simple(op, ctx, "ReLU", error, &p)) return false;
        p->set("negative_slope", slopes[0]);
        return true;
    }
    if (!Simple(op, ctx, "PReLU", error, &p)) return false;
    // Several slopes become one row blob, one slope per channel.
    p->blobs.push_back(Row(slopes));
    return true;
}

bool MapSigmoid(const OpView& op, MapContext& ctx, std::string& error) { return Simple(op, ctx, "Sigmoid", error); }
bool MapTanH(const OpView& op, MapContext& ctx, std::string& error) { return Simple(op, ctx, "TanH", error); }
bool MapDropout(const OpView& op, MapContext& ctx, std::string& error) { return Simple(op, ctx, "Dropout", error); }
// Tensors stay NCHW, so a layout conversion passes data through.
bool MapConvertTensor(const OpView& op, MapContext& ctx, std::string& error) {
    return Simple(op, ctx, "Identity", error);
}

bool MapBinaryOp(const OpView& op, MapContext& ctx, std::string& error) {
    // Exactly two inputs are needed, though one of them may be a constant.
    if (!CheckArity(op, 2, 2, 1, error)) return false;
    const auto* binary = Param<schema::BinaryOp>(op, true, error);
    if (!binary) return false;
    // Our layer's codes: 0 add, 1 sub, 2 mul, 3 div, 4 max, 5 min, 6 pow; with
    // the scalar first: 7 b - a, 8 b / a, 9 b ^ a.
    int code;
    switch (static_cast<schema::BinaryOpOperation>(binary->opType())) {
        case schema::BinaryOpOperation::ADD: code = 0; break;
        case schema::BinaryOpOperation::SUB: code = 1; break;
        case schema::BinaryOpOperation::MUL: code = 2; break;
        case schema::BinaryOpOperation::DIV:
        // DIV and REALDIV share code 3; both are mapped to the same division.
        case schema::BinaryOpOperation::REALDIV: code = 3; break;
        case schema::BinaryOpOperation::MAXIMUM: code = 4; break;
        case schema::BinaryOpOperation::MINIMUM: code = 5; break;
        case schema::BinaryOpOperation::POW: code = 6; break;
        default: return Fail(error, op, "binary operation " + std::to_string(binary->opType()) + " is not supported");
    }
    const std::string output = ctx.Name(op.outputs[0]);
    // Only a float constant with exactly one value counts as a scalar; any other constant takes
    // the two-input path through DataInput.
    auto scalar = [&](int index) -> const ConstTensor* {
        const ConstTensor* c = ctx.Constant(index);
        return (c && c->isFloat && c->floats.size() == 1) ? c : nullptr;
    };
    const ConstTensor* sa = scalar(op.inputs[0]);
    const ConstTensor* sb = scalar(op.inputs[1]);
    if (sa && sb) return Fail(error, op, "both operands are constants");
    if (sa || sb) {
        std::string data;
        // The scalar operand is not emitted as a blob; only the other operand is resolved as data.
        if (!ctx.DataInput(sb ? op.inputs[0] : op.inputs[1], data, error)) return false;
        if (sa) {
            // Maps each code to its form with the operands swapped: add, mul, max and min keep
            // theirs, while sub, div and pow become 7, 8 and 9. Example: 2 - x has sa = 2 and code
            // 1, which becomes 7, b - a with b = 2.
            static const int kSwapped[] = {0, 7, 2, 8, 4, 5, 9};
            code = kSwapped[code];
        }
        GraphLayer& layer = ctx.Emit("VexaBinaryOp", op.name, {data}, {output});
        layer.params.set("op", code);
        layer.params.set("with_scalar", true);
        // The scalar's one value travels as the layer parameter b.
        layer.params.set("b", (sa ? sa : sb)->floats[0]);
        return true;
    }
    // Operands of different ranks broadcast over their trailing extents: a
    // constant gets leading 1s, a computed operand of lower rank is refused.
    std::unordered_map<std::string, int> ranks;
    // Ranks of the graph as read so far; both operands are produced by earlier ops, so they are
    // covered.
    if (!TensorRanks(ctx.model, ranks, error)) return false;
    auto rankOf = [&](int index) {
        const ConstTensor* c = ctx.Constant(index);
        // A scalar-shaped constant with no dims counts as rank 1, as DataInput gives it one axis.
        if (c) return std::max<int>(1, static_cast<int>(c->dims.size()));
        const auto it = ranks.find(ctx.Name(index));
        // A rank of 0 marks a blob whose rank is unknown. The check below lets such an operand
        // through rather than refusing it.
        return it == ranks.end() ? 0 : it->second;
    };
    const int ra = rankOf(op.inputs[0]), rb = rankOf(op.inputs[1]);
    const int rank = std::max(ra, rb);
    for (const int index : op.inputs) {
        // Only computed operands are refused; a lower-rank constant is padded by DataInput.
        if (rankOf(index) < rank && !ctx.Constant(index) && rankOf(index) != 0) {
            return Fail(error, op, "operands of ranks " + std::to_string(ra) + " and " + std::to_string(rb) +
                                       " need a computed operand broadcast, which is not supported");
        }
    }
    std::string a, b;
    // Example: a rank-4 data blob with a constant of dims {C, 1, 1} passes rank 4, so the constant
    // is emitted as {1, C, 1, 1} under the name '#rank4'.
    if (!ctx.DataInput(op.inputs[0], a, error, rank) || !ctx.DataInput(op.inputs[1], b, error, rank)) return false;
    ctx.Emit("VexaBinaryOp", op.name, {a, b}, {output}).params.set("op", code);
    return true;
}

bool MapEltwise(const OpView& op, MapContext& ctx, std::string& error) {
    // Caps the inputs of one Eltwise layer at 64.
    if (!CheckArity(op, 2, 64, 1, error)) return false;
    const auto* eltwise = Param<schema::Eltwise>(op, true, error);
    if (!eltwise) return false;
    std::vector<std::string> inputs;
    for (int index : op.inputs) {
        std::string name;
        if (!ctx.DataInput(index, name, error)) return false;
        inputs.push_back(name);
    }
    auto coeff = ToVector(eltwise->coeff());
    std::string operation;
    switch (eltwise->type()) {
        case schema::EltwiseType::PROD: operation = "prod"; break;
        case schema::EltwiseType::MAXIMUM: operation = "max"; break;
        case schema::EltwiseType::SUM: operation = "sum"; break;
        case schema::EltwiseType::SUB:
            if (inputs.size() != 2) return Fail(error, op, "subtraction needs two inputs");
            operation = "sum";
            // Subtraction becomes a weighted sum a*1 + b*(-1), replacing any coefficients the
            // model gave.
            coeff = {1.0f, -1.0f};
            break;
        default: return Fail(error, op, "eltwise type " + std::to_string(static_cast<int>(eltwise->type())) + " is not supported");
    }
    // Coefficients are accepted only for a sum, and then one per input.
    if (!coeff.empty() && (operation != "sum" || coeff.size() != inputs.size())) {
        return Fail(error, op, "coefficients do not match the inputs");
    }
    auto& p = ctx.Emit("Eltwise", op.name, inputs, {ctx.Name(op.outputs[0])}).params;
    p.set("operation", operation);
    if (!coeff.empty()) p.set("coeff", DictValue::arrayReal(coeff.data(), static_cast<int>(coeff.size())));
    return true;
}

bool MapConcat(const OpView& op, MapContext& ctx, std::string& error) {
    // Caps the inputs of one Concat layer at 1024.
    if (!CheckArity(op, 1, 1024, 1, error)) return false;
    const auto* axis = Param<schema::Axis>(op, true, error);
    if (!axis) return false;
    std::vector<std::string> inputs;
    for (int index : op.inputs) {
        std::string name;
        if (!ctx.DataInput(index, name, error)) return false;
        inputs.push_back(name);
    }
    // The axis is passed on unchanged, with no range check here.
    ctx.Emit("Concat", op.name, inputs, {ctx.Name(op.outputs[0])}).params.set("axis", axis->axis());
    return true;
}

bool MapSoftmax(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* axis = Param<schema::Axis>(op, false, error);
    if (!error.empty()) return false;
    cv::dnn::LayerParams* p = nullptr;
    if (!Simple(op, ctx, "Softmax", error, &p)) return false;
    // An op without an Axis table uses axis 1, the channel axis in NCHW.
    p->set("axis", axis ? axis->axis() : 1);
    return true;
}

// Caffe-style models give the points where parts start; others (Split) the
// sizes of the parts, or one entry for equal parts.
bool MapSlice(const OpView& op, MapContext& ctx, std::string& error) {
    // Passing 0 skips the output check, since a slice may have many outputs; the count is checked
    // on the next lines.
    if (!CheckArity(op, 1, 1, 0, error)) return false;
    const auto* slice = Param<schema::Slice>(op, true, error);
    if (!slice) return false;
    auto points = ToVector(slice->slicePoints());
    if (op.outputs.empty() || op.outputs.size() > 1024) return Fail(error, op, "has " + std::to_string(op.outputs.size()) + " outputs");
    if (slice->sourceType() != schema::NetSource::CAFFE) {
        // Zero or one entry means equal parts, expressed below through num_split.
        if (points.size() == 1 || points.empty()) {
            points.clear();
        } else {
            if (points.size() != op.outputs.size()) return Fail(error, op, "part sizes do not match the outputs");
            if (*std::min_element(points.begin(), points.end()) < 1) return Fail(error, op, "part sizes must be positive");
            std::int64_t at = 0;
            std::vector<int> starts;
            // Converts sizes into cumulative start points, dropping the last part's end. Example:
            // sizes {2, 3, 5} become starts {2, 5}.
            for (std::size_t i = 0; i + 1 < points.size(); ++i) {
                at += points[i];
                // Checked at each step so the running total cannot exceed int before the cast.
                if (at > INT32_MAX) return Fail(error, op, "part sizes are too large");
                starts.push_back(static_cast<int>(at));
            }
            points = starts;
        }
    }
    // N start points split the axis into N + 1 parts, one per output.
    if (!points.empty() && points.size() + 1 != op.outputs.size()) {
        return Fail(error, op, "slice points do not match the outputs");
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Start points must be at least 1 and strictly rising, so no part is empty.
        if (points[i] < 1 || (i > 0 && points[i] <= points[i - 1])) return Fail(error, op, "slice points must ascend");
    }
    std::string input;
    if (!ctx.DataInput(op.inputs[0], input, error)) return false;
    std::vector<std::string> outputs;
    for (int index : op.outputs) outputs.push_back(ctx.Name(index));
    auto& p = ctx.Emit("Slice", op.name, {input}, outputs).params;
    p.set("axis", slice->axis());
    if (points.empty()) {
        // Equal parts: the count of outputs decides how the axis is split.
        p.set("num_split", static_cast<int>(outputs.size()));
    } else {
        p.set("slice_point", DictValue::arrayInt(points.data(), static_cast<int>(points.size())));
    }
    return true;
}

// Target extents: 0 copies the input's, one -1 takes the rest.
bool CheckReshapeDims(const OpView& op, const std::vector<int>& dims, std::string& error) {
    // Ranks 1 to 6 are accepted, like model inputs.
    if (dims.empty() || dims.size() > 6) return Fail(error, op, "reshape to " + std::to_string(dims.size()) + " dimensions");
    int inferred = 0;
    std::int64_t count = 1;
    for (int d : dims) {
        if (d < -1) return Fail(error, op, "negative extent " + std::to_string(d));
        if (d == -1 && ++inferred > 1) return Fail(error, op, "more than one inferred extent");
        // Copied (0) and inferred (-1) extents are left out of the size bound, since their values
        // are known only when the graph runs.
        if (d > 0) {
            count *= d;
            if (count > kMaxBlobElements) return Fail(error, op, "reshape target is too large");
        }
    }
    return true;
}

bool MapReshape(const OpView& op, MapContext& ctx, std::string& error) {
    if (!CheckArity(op, 1, 2, 1, error)) return false;
    const auto* reshape = Param<schema::Reshape>(op, false, error);
    if (!error.empty()) return false;
    std::vector<int> dims;
    // A second input, when present, supplies the target shape and takes precedence over any dims
    // in the table.
    if (op.inputs.size() == 2) {
        const ConstTensor* shape = ctx.Constant(op.inputs[1]);
        // The shape must be an int32 constant. It is read at map time and is never emitted as a
        // layer.
        if (!shape || shape->isFloat) return Fail(error, op, "target shape is not a constant");
        dims = shape->ints;
    } else if (reshape) {
        if (reshape->dimType() == schema::MNN_DATA_FORMAT::NHWC) return Fail(error, op, "NHWC reshape is not supported");
        dims = ToVector(reshape->dims());
    } else {
        return Fail(error, op, "has no target shape");
    }
    if (!CheckReshapeDims(op, dims, error)) return false;
    std::string input;
    if (!ctx.DataInput(op.inputs[0], input, error)) return false;
    ctx.Emit("Reshape", op.name, {input}, {ctx.Name(op.outputs[0])})
        .params.set("dim", DictValue::arrayInt(dims.data(), static_cast<int>(dims.size())));
    return true;
}

bool EmitPermute(const OpView& op, MapContext& ctx, const std::vector<int>& order, std::string& error) {
    // The order is a permutation when its sorted copy is exactly 0, 1, ..., n-1. Example: {0, 2,
    // 3, 1} sorts to {0, 1, 2, 3} and passes.
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != static_cast<int>(i)) return Fail(error, op, "axis order is not a permutation");
    }
    // An empty order passes the permutation check trivially and is refused here.
    if (order.empty() || order.size() > 6) return Fail(error, op, "axis order has " + std::to_string(order.size()) + " entries");
    std::string input;
    if (!ctx.DataInput(op.inputs[0], input, error)) return false;
    ctx.Emit("Permute", op.name, {input}, {ctx.Name(op.outputs[0])})
        .params.set("order", DictValue::arrayInt(order.data(), static_cast<int>(order.size())));
    return true;
}

bool MapPermute(const OpView& op, MapContext& ctx, std::string& error) {
    if (!CheckArity(op, 1, 1, 1, error)) return false;
    const auto* permute = Param<schema::Permute>(op, true, error);
    return permute && EmitPermute(op, ctx, ToVector(permute->dims()), error);
}

bool MapTranspose(const OpView& op, MapContext& ctx, std::string& error) {
    if (!CheckArity(op, 2, 2, 1, error)) return false;
    // The axis order must be an int32 constant; it is read at map time, and the second input is
    // not wired into the graph.
    const ConstTensor* perm = ctx.Constant(op.inputs[1]);
    if (!perm || perm->isFloat) return Fail(error, op, "axis order is not a constant");
    return EmitPermute(op, ctx, perm->ints, error);
}

bool MapFlatten(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* flatten = Param<schema::Flatten>(op, false, error);
    if (!error.empty()) return false;
    cv::dnn::LayerParams* p = nullptr;
    if (!Simple(op, ctx, "Flatten", error, &p)) return false;
    // An unset end axis means the last one.
    p->set("axis", flatten ? flatten->axis() : 1);
    // A stored end axis of 0 is read as unset and becomes -1, the last axis.
    p->set("end_axis", (flatten && flatten->endAxis() != 0) ? flatten->endAxis() : -1);
    return true;
}

// Squeeze and Unsqueeze with explicit, non-negative axes, as reshapes of a
// neighbouring pair of extents that OpenCV checks against the input.
bool SqueezeAxes(const OpView& op, std::vector<int>& axes, std::string& error) {
    // The same SqueezeParam table serves both Squeeze and Unsqueeze.
    const auto* param = Param<schema::SqueezeParam>(op, true, error);
    if (!param) return false;
    axes = ToVector(param->squeezeDims());
    if (axes.empty() || axes.size() > 6) return Fail(error, op, "needs explicit axes");
    for (int a : axes) {
        // Axes above 6 would step past the largest rank the reshapes here accept.
        if (a < 0 || a > 6) return Fail(error, op, "axis " + std::to_string(a) + " is not supported");
    }
    // Sorted ascending and free of repeats; both mappers depend on this order when they walk the
    // axes.
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return Fail(error, op, "repeats an axis");
    return true;
}

bool MapUnsqueeze(const OpView& op, MapContext& ctx, std::string& error) {
    std::vector<int> axes;
    std::string input;
    if (!CheckArity(op, 1, 1, 1, error) || !SqueezeAxes(op, axes, error) || !ctx.DataInput(op.inputs[0], input, error)) {
        return false;
    }
    const std::string output = ctx.Name(op.outputs[0]);
    // Walks the axes upward, since each axis is a position in the output and earlier insertions
    // shift the later ones. Example: {3, 4} with axes {0, 2} becomes {1, 3, 4}, then {1, 3, 1, 4}.
    for (std::size_t i = 0; i < axes.size(); ++i) {
        const bool last = i + 1 == axes.size();
        // Intermediate steps get '#unsqueeze' names; the last step writes the op's output.
        const std::string step = last ? output : output + "#unsqueeze" + std::to_string(i);
        auto& p = ctx.Emit("Reshape", op.name + "#" + std::to_string(i), {input}, {step}).params;
        // The extent before the new axis becomes (itself, 1); at axis 0 the first becomes (1, itself).
        const int before[] = {-1, 1}, first[] = {1, -1};
        // Axis a > 0 splits the extent at a - 1 into (itself, 1); axis 0 splits the first extent
        // into (1, itself).
        p.set("axis", axes[i] == 0 ? 0 : axes[i] - 1);
        p.set("num_axes", 1);
        p.set("dim", DictValue::arrayInt(axes[i] == 0 ? first : before, 2));
        input = step;
    }
    return true;
}

bool MapSqueeze(const OpView& op, MapContext& ctx, std::string& error) {
    std::vector<int> axes;
    std::string input;
    if (!CheckArity(op, 1, 1, 1, error) || !SqueezeAxes(op, axes, error) || !ctx.DataInput(op.inputs[0], input, error)) {
        return false;
    }
    const std::string output = ctx.Name(op.outputs[0]);
    // From the highest axis down, so the lower ones keep their numbers. Axis a
    // and the one before become one extent copied from a - 1: OpenCV refuses
    // it unless extent a is 1. Axis 0 is first reshaped to 1 (same check), then
    // merged into the next.
    for (std::size_t i = axes.size(); i-- > 0;) {
        // Steps run downward, so i == 0 is the last one and writes the op's output.
        const std::string step = i == 0 ? output : output + "#squeeze" + std::to_string(i);
        const std::string layer = op.name + "#" + std::to_string(i);
        const int axis = axes[i];
        if (axis == 0) {
            const int one = 1;
            // Reshaping extent 0 to a single 1 lets OpenCV refuse the op when that extent is not
            // 1.
            auto& check = ctx.Emit("Reshape", layer + "#one", {input}, {step + "#one"}).params;
            check.set("axis", 0);
            check.set("num_axes", 1);
            check.set("dim", DictValue::arrayInt(&one, 1));
            // Flattening axes 0 to 1 then merges the checked 1 into the next extent.
            auto& merge = ctx.Emit("Flatten", layer, {step + "#one"}, {step}).params;
            merge.set("axis", 0);
            merge.set("end_axis", 1);
        } else {
            const int copy = 0;
            auto& p = ctx.Emit("Reshape", layer, {input}, {step}).params;
            p.set("axis", axis - 1);
            p.set("num_axes", 2);
            // A dim of 0 copies the extent at axis - 1, so the pair (n, 1) becomes n.
            p.set("dim", DictValue::arrayInt(&copy, 1));
        }
        input = step;
    }
    return true;
}

bool MapInnerProduct(const OpView& op, MapContext& ctx, std::string& error) {
    std::string input;
    if (!SingleIo(op, ctx, input, error)) return false;
    const auto* ip = Param<schema::InnerProduct>(op, true, error);
    if (!ip) return false;
    if (ip->quanParameter()) return Fail(error, op, "quantised weights are not supported");
    if (ip->transpose()) return Fail(error, op, "transposed weights are not supported");
    const int out = ip->outputCount();
    const std::int64_t weights = ip->weight() ? ip->weight()->size() : 0;
    // A weightSize of 0 is taken as unset and not compared with the count actually stored.
    if (out < 1 || weights == 0 || weights % out != 0 || (ip->weightSize() != 0 && ip->weightSize() != weights)) {
        return Fail(error, op, "weight count " + std::to_string(weights) + " does not fit " + std::to_string(out) + " outputs");
    }
    const std::int64_t biasCount = ip->bias() ? ip->bias()->size() : 0;
    // Once a bias is declared or present, it needs exactly one value per output.
    if ((ip->biasTerm() != 0 || biasCount != 0) && biasCount != out) return Fail(error, op, "bias count does not match the outputs");
    auto& p = ctx.Emit("InnerProduct", op.name, {input}, {ctx.Name(op.outputs[0])}).params;
    p.set("num_output", out);
    p.set("bias_term", biasCount != 0);
    // An axis of 0 or below is replaced by 1.
    p.set("axis", ip->axis() > 0 ? ip->axis() : 1);
    // Weights are read as out rows of weights / out inputs each. Example: 4096 weights for 16
    // outputs are a 16 x 256 matrix.
    const int shape[] = {out, static_cast<int>(weights / out)};
    p.blobs.push_back(cv::Mat(2, shape, CV_32F, const_cast<float*>(ip->weight()->data())).clone());
    if (biasCount != 0) p.blobs.push_back(Row(ip->bias()));
    return true;
}

bool MapInterp(const OpView& op, MapContext& ctx, std::string& error) {
    if (!CheckArity(op, 1, 2, 1, error)) return false;
    const auto* interp = Param<schema::Interp>(op, true, error);
    if (!interp) return false;
    std::string mode;
    // Only resize types 1 (nearest) and 2 (bilinear) are accepted.
    switch (interp->resizeType()) {
        case 1: mode = "nearest"; break;
        case 2: mode = "bilinear"; break;
        default: return Fail(error, op, "resize type " + std::to_string(interp->resizeType()) + " is not supported");
    }
    int width = interp->outputWidth(), height = interp->outputHeight();
    float zoomX = interp->widthScale(), zoomY = interp->heightScale();
    // The second input is consulted only when the table lacks a positive width and height.
    if (op.inputs.size() == 2 && (width <= 0 || height <= 0)) {
        // Sizes (height, width last) or scales (NCHW) as a constant input.
        const ConstTensor* size = ctx.Constant(op.inputs[1]);
        if (!size) return Fail(error, op, "output size is not a constant");
        if (!size->isFloat && (size->ints.size() == 2 || size->ints.size() == 4)) {
            // With two or four ints, the last two are height then width.
            height = size->ints[size->ints.size() - 2];
            width = size->ints.back();
        } else if (size->isFloat && size->floats.size() == 4) {
            // Four floats are per-axis scales in NCHW order; only those for H and W are used.
            zoomY = size->floats[2];
            zoomX = size->floats[3];
        } else {
            return Fail(error, op, "output size has an unexpected form");
        }
    }
    std::string input;
    if (!ctx.DataInput(op.inputs[0], input, error)) return false;
    auto& p = ctx.Emit("Resize", op.name, {input}, {ctx.Name(op.outputs[0])}).params;
    p.set("interpolation", mode);
    // A fixed output size takes precedence over scales.
    if (width > 0 && height > 0) {
        if (width > 65536 || height > 65536) return Fail(error, op, "output size is too large");
        p.set("width", width);
        p.set("height", height);
    } else if (zoomX > 0.0f && zoomY > 0.0f && zoomX <= 1024.0f && zoomY <= 1024.0f) {
        p.set("zoom_factor_x", zoomX);
        p.set("zoom_factor_y", zoomY);
    } else {
        return Fail(error, op, "has neither an output size nor valid scales");
    }
    const auto ctm = interp->ctm();
    // Either the legacy flags or the coordinate transformation mode can select corner alignment or
    // half-pixel centres.
    p.set("align_corners", interp->alignCorners() || ctm == schema::CoordinateTransformationMode::AlignCorners);
    p.set("half_pixel_centers", interp->halfPixelCenters() || ctm == schema::CoordinateTransformationMode::HalfPixels ||
                                    ctm == schema::CoordinateTransformationMode::PytorchHalfPixels);
    return true;
}

// Per-channel scale and bias, also the form batch normalisation is folded into.
bool EmitScale(const OpView& op, MapContext& ctx, const std::vector<float>& scale, const std::vector<float>& bias,
               std::string& error) {
    cv::dnn::LayerParams* p = nullptr;
    if (!Simple(op, ctx, "Scale", error, &p)) return false;
    // Axis 1 applies one scale (and bias) per channel of an NCHW blob.
    p->set("axis", 1);
    p->set("bias_term", !bias.empty());
    p->blobs.push_back(Row(scale));
    if (!bias.empty()) p->blobs.push_back(Row(bias));
    return true;
}

bool MapScale(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* scale = Param<schema::Scale>(op, true, error);
    if (!scale) return false;
    const auto factors = ToVector(scale->scaleData());
    const auto bias = ToVector(scale->biasData());
    // The channel count in the table must match the factors, and a bias, if present, must have one
    // value per factor.
    if (factors.empty() || static_cast<int>(factors.size()) != scale->channels() ||
        (!bias.empty() && bias.size() != factors.size())) {
        return Fail(error, op, "scale and bias counts do not match the channels");
    }
    return EmitScale(op, ctx, factors, bias, error);
}

bool MapBatchNorm(const OpView& op, MapContext& ctx, std::string& error) {
    const auto* bn = Param<schema::BatchNorm>(op, true, error);
    if (!bn) return false;
    const int channels = bn->channels();
    const auto slope = ToVector(bn->slopeData()), mean = ToVector(bn->meanData());
    const auto var = ToVector(bn->varData()), bias = ToVector(bn->biasData());
    const auto n = static_cast<std::size_t>(std::max(channels, 0));
    // All four statistics are required, each with one value per channel.
    if (channels < 1 || slope.size() != n || mean.size() != n || var.size() != n || bias.size() != n) {
        return Fail(error, op, "statistics do not match the channels");
    }
    // y = slope * (x - mean) / sqrt(var + eps) + bias, folded into scale and shift.
    std::vector<float> scale(n), shift(n);
    for (std::size_t c = 0; c < n; ++c) {
        // A negative var + eps gives NaN, and the test below refuses both NaN and 0.
        const float denominator = std::sqrt(var[c] + bn->epsilon());
        if (!(denominator > 0.0f)) return Fail(error, op, "variance plus epsilon is not positive");
        scale[c] = slope[c] / denominator;
        // Example: slope 2, mean 1, var 3, eps 1 give denominator 2, scale 1 and shift bias - 1.
        shift[c] = bias[c] - mean[c] * scale[c];
    }
    return EmitScale(op, ctx, scale, shift, error);
}

// Pairs each accepted op type with a display name and its mapper; both convolution types share one
// mapper.
constexpr OpKind kOpKinds[] = {
    {schema::OpType::Input, "Input", MapInput},
    {schema::OpType::Const, "Const", MapConst},
    {schema::OpType::Convolution, "Convolution", MapConvolution},
    {schema::OpType::ConvolutionDepthwise, "ConvolutionDepthwise", MapConvolution},
    {schema::OpType::Pooling, "Pooling", MapPooling},
    {schema::OpType::ReLU, "ReLU", MapReLU},
    {schema::OpType::ReLU6, "ReLU6", MapReLU6},
    {schema::OpType::PReLU, "PReLU", MapPReLU},
    {schema::OpType::Sigmoid, "Sigmoid", MapSigmoid},
    {schema::OpType::TanH, "TanH", MapTanH},
    {schema::OpType::BinaryOp, "BinaryOp", MapBinaryOp},
    {schema::OpType::Eltwise, "Eltwise", MapEltwise},
    {schema::OpType::Concat, "Concat", MapConcat},
    {schema::OpType::Slice, "Slice", MapSlice},
    {schema::OpType::Reshape, "Reshape", MapReshape},
    {schema::OpType::Permute, "Permute", MapPermute},
    {schema::OpType::Transpose, "Transpose", MapTranspose},
    {schema::OpType::Flatten, "Flatten", MapFlatten},
    {schema::OpType::Squeeze, "Squeeze", MapSqueeze},
    {schema::OpType::Unsqueeze, "Unsqueeze", MapUnsqueeze},
    {schema::OpType::InnerProduct, "InnerProduct", MapInnerProduct},
    {schema::OpType::Softmax, "Softmax", MapSoftmax},
    {schema::OpType::Interp, "Interp", MapInterp},
    {schema::OpType::Scale, "Scale", MapScale},
    {schema::OpType::BatchNorm, "BatchNorm", MapBatchNorm},
    {schema::OpType::Dropout, "Dropout", MapDropout},
    {schema::OpType::ConvertTensor, "ConvertTensor", MapConvertTensor},
};

}  // namespace

// A lookup by tensor index; null means the tensor is computed rather than constant.
const ConstTensor* MapContext::Constant(int index) const {
    const auto it = consts.find(index);
    return it == consts.end() ? nullptr : &it->second;
}

// Returns the blob name a layer should read for a tensor. A constant first gets a Const layer,
// padded with leading 1s up to the requested rank.
bool MapContext::DataInput(int index, std::string& name, std::string& error, int rank) {
    name = Name(index);
    const auto it = consts.find(index);
    if (it == consts.end()) return true;
    ConstTensor& value = it->second;
    // Integer constants and empty float constants serve only as map-time parameters, never as
    // layer data.
    if (!value.isFloat || value.floats.empty()) {
        error = (value.isFloat ? "empty constant '" : "integer constant '") + name + "' is used as data";
        return false;
    }
    // A scalar with no dims is given one axis of extent 1.
    std::vector<int> dims = value.dims.empty() ? std::vector<int>{1} : value.dims;
    if (static_cast<int>(dims.size()) < rank) {
        dims.insert(dims.begin(), static_cast<std::size_t>(rank) - dims.size(), 1);
        // A padded copy is named after its rank, so copies of different ranks of one constant can
        // coexist. Example: dims {3} at rank 4 become {1, 1, 1, 3}, named '#rank4'.
        name += "#rank" + std::to_string(rank);
    }
    // Each rank corresponds to one name: the unpadded rank keeps the plain name, and any larger
    // rank has its own '#rank' name.
    const int used = static_cast<int>(dims.size());
    auto& ranks = value.emittedRanks;
    // Ranks already emitted are remembered, so repeated uses of the same constant share one Const
    // layer.
    if (std::find(ranks.begin(), ranks.end(), used) == ranks.end()) {
        cv::Mat blob(used, dims.data(), CV_32F);
        // The blob is created uninitialised, and the float values are then copied into it in
        // order.
        std::copy(value.floats.begin(), value.floats.end(), blob.ptr<float>());
        Emit("Const", name, {}, {name}).params.blobs.push_back(blob);
        ranks.push_back(used);
    }
    return true;
}

// Appends a layer in call order, so producers must be emitted before the layers that read them, as
// the mappers above do.
GraphLayer& MapContext::Emit(const std::string& type, const std::string& name, std::vector<std::string> inputs,
                             std::vector<std::string> outputs) {
    GraphLayer layer;
    layer.type = type;
    layer.name = name;
    layer.inputs = std::move(inputs);
    layer.outputs = std::move(outputs);
    model.graph.layers.push_back(std::move(layer));
    return model.graph.layers.back();
}

// A linear scan of the table; an unlisted type returns null.
const OpKind* FindOpKind(int type) {
    for (const auto& kind : kOpKinds) {
        if (static_cast<int>(kind.type) == type) return &kind;
    }
    return nullptr;
}

}  // namespace vexa::standin::mnn
