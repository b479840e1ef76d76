/*
 * Implements the MNN model writer on one FlatBufferBuilder kept in a private state. Each op method
 * first builds its parameter table and index vectors in the builder, then passes them to RawOp,
 * which writes the Op table and records its offset. Tensor maps names to indexes in first-use
 * order. Bytes closes the model once: it writes the op list, the tensor names and the optional
 * output list into the Net table, finishes the buffer and caches it, after which RawOp refuses
 * further ops; Write saves those bytes.
 */
#include "model_fixtures/mnn_writer.h"

#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

namespace model_fixtures {

namespace fb = flatbuffers;
namespace mm = MNN;

struct MnnModelWriter::State {
    fb::FlatBufferBuilder builder;
    // Tensor names by index; a name's position is the index ops refer to, and the list becomes the
    // net's tensorName field.
    std::vector<std::string> tensors;
    // Reverse lookup, so a name used again by a later op maps to the same index.
    std::map<std::string, int> index;
    // Op offsets in call order, which becomes the order of the model's op list.
    std::vector<fb::Offset<mm::Op>> ops;
    // Set by Outputs; when empty, the net gets no outputName field.
    std::vector<std::string> outputs;
    // Set together with finished by the first Bytes call and returned unchanged by later calls.
    std::string bytes;
    bool finished = false;
};

namespace {

// flatbuffers copies a vector's elements with memcpy from its data(), which is
// null for an empty std::vector: point it at an element that is never read.
template <class T>
fb::Offset<fb::Vector<T>> Scalars(fb::FlatBufferBuilder& b, const std::vector<T>& values) {
    // One value-initialized element per T, shared by every call.
    static const T none{};
    return b.CreateVector(values.empty() ? &none : values.data(), values.size());
}

}  // namespace

MnnModelWriter::MnnModelWriter() : state(std::make_unique<State>()) {}
MnnModelWriter::~MnnModelWriter() = default;

fb::FlatBufferBuilder& MnnModelWriter::Builder() { return state->builder; }

// Returns the existing index or appends the name: the first new name gets 0, the next 1, and so
// on.
int MnnModelWriter::Tensor(const std::string& name) {
    const auto it = state->index.find(name);
    if (it != state->index.end()) return it->second;
    const int at = static_cast<int>(state->tensors.size());
    state->tensors.push_back(name);
    state->index[name] = at;
    return at;
}

void MnnModelWriter::RawOp(int type, const std::string& name, const std::vector<int>& inputs,
                           const std::vector<int>& outputs, mm::OpParameter paramType, fb::Offset<void> param) {
    // Bytes has finished the builder, and flatbuffers accepts no new tables after Finish.
    if (state->finished) throw std::logic_error("MnnModelWriter: op added after Bytes()");
    auto& b = state->builder;
    // Vectors and the name string are created before OpBuilder starts its table, because
    // flatbuffers cannot create other objects while a table is being built.
    const auto in = Scalars(b, inputs);
    const auto out = Scalars(b, outputs);
    const auto opName = b.CreateString(name);
    mm::OpBuilder op(b);
    op.add_inputIndexes(in);
    op.add_outputIndexes(out);
    op.add_name(opName);
    // Op.type (vtable slot 14) as the integer it is stored as: a forged type
    // need not be an enumerator, which the generated add_type would take.
    op.fbb_.AddElement<int32_t>(14, type, 0);
    // With the default null param the main field is left out, while main_type still records what
    // the caller passed.
    op.add_main_type(paramType);
    if (!param.IsNull()) op.add_main(param);
    // Every op is tagged NCHW, matching the shapes this writer is given.
    op.add_defaultDimentionFormat(mm::MNN_DATA_FORMAT_NCHW);
    // Finish closes the Op table; the offset is kept until Bytes gathers all of them into the op
    // list.
    state->ops.push_back(op.Finish());
}

namespace {

// MNN's generated schema has no *Direct helpers: vectors are built first.
template <class T>
fb::Offset<fb::Vector<T>> Vec(fb::FlatBufferBuilder& b, const std::vector<T>* values) {
    // A null pointer gives offset 0, which the Create helpers treat as an absent field; a pointer
    // to an empty vector still writes an empty vector.
    return values != nullptr ? Scalars(b, *values) : 0;
}

std::vector<int> Indexes(MnnModelWriter& w, const std::vector<std::string>& names) {
    std::vector<int> out;
    // Indexes follow the order of names, so an op's inputs and outputs keep the caller's order.
    for (const auto& n : names) out.push_back(w.Tensor(n));
    return out;
}

}  // namespace

// Inputs are plain NCHW, as MNN's ONNX converter writes them: their host
// memory then holds the planes in order.
void MnnModelWriter::Input(const std::string& tensor, const std::vector<int>& dims) {
    auto& b = Builder();
    // The dims go into the Input parameter with float type and NCHW layout; the op takes its
    // tensor's name.
    const auto param = mm::CreateInput(b, Vec(b, &dims), mm::DataType_DT_FLOAT, mm::MNN_DATA_FORMAT_NCHW);
    RawOp(static_cast<int>(mm::OpType_Input), tensor, {}, {Tensor(tensor)}, mm::OpParameter_Input, param.Union());
}

void MnnModelWriter::Const(const std::string& tensor, const std::vector<int>& dims, const std::vector<float>& values) {
    auto& b = Builder();
    // The float values are passed as the last argument, after four zeros, in a blob tagged
    // DT_FLOAT.
    const auto param = mm::CreateBlob(b, Vec(b, &dims), mm::MNN_DATA_FORMAT_NCHW, mm::DataType_DT_FLOAT, 0, 0, 0, 0,
                                      Vec(b, &values));
    RawOp(static_cast<int>(mm::OpType_Const), tensor, {}, {Tensor(tensor)}, mm::OpParameter_Blob, param.Union());
}

void MnnModelWriter::ConstInt(const std::string& tensor, const std::vector<int>& dims, const std::vector<int>& values) {
    auto& b = Builder();
    // The same blob tagged DT_INT32, with the int values passed two slots earlier than in the
    // float case.
    const auto param = mm::CreateBlob(b, Vec(b, &dims), mm::MNN_DATA_FORMAT_NCHW, mm::DataType_DT_INT32, 0, 0,
                                      Vec(b, &values));
    RawOp(static_cast<int>(mm::OpType_Const), tensor, {}, {Tensor(tensor)}, mm::OpParameter_Blob, param.Union());
}

void MnnModelWriter::Convolution(const std::string& name, const std::string& input, const std::string& output,
                                 const MnnConv& c, bool depthwise) {
    auto& b = Builder();
    // Empty pads pass a null offset, so the field is absent and padX and padY apply; non-empty
    // pads are written and override them.
    const auto common = mm::CreateConvolution2DCommon(
        b, c.padX, c.padY, c.kernelX, c.kernelY, c.strideX, c.strideY, c.dilateX, c.dilateY, c.padMode, c.group,
        c.outputs, c.inputCount, c.relu, c.relu6, Vec(b, c.pads.empty() ? nullptr : &c.pads));
    // An empty bias is left out of the table rather than written as an empty vector.
    const auto param = mm::CreateConvolution2D(b, common, Vec(b, &c.weights), Vec(b, c.bias.empty() ? nullptr : &c.bias));
    // Both op types share the same parameter table; depthwise changes only the op type.
    RawOp(static_cast<int>(depthwise ? mm::OpType_ConvolutionDepthwise : mm::OpType_Convolution), name,
          {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Convolution2D, param.Union());
}

void MnnModelWriter::Pooling(const std::string& name, const std::string& input, const std::string& output,
                             const MnnPool& p) {
    auto& b = Builder();
    // The pads are handled as in Convolution; average selects AVEPOOL, otherwise MAXPOOL.
    const auto param = mm::CreatePool(b, p.padX, p.padY, p.global, p.kernelX, p.kernelY, p.strideX, p.strideY,
                                            p.average ? mm::PoolType_AVEPOOL : mm::PoolType_MAXPOOL, p.padType,
                                            mm::DataType_DT_FLOAT, p.ceil, Vec(b, p.pads.empty() ? nullptr : &p.pads),
                                            p.countType);
    RawOp(static_cast<int>(mm::OpType_Pooling), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Pool,
          param.Union());
}

void MnnModelWriter::Plain(mm::OpType type, const std::string& name, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& outputs) {
    // Inputs are indexed in their own statement before the outputs, because the order in which
    // function arguments are evaluated is unspecified; new input names therefore get the lower
    // indexes.
    const auto in = Indexes(*this, inputs);
    RawOp(static_cast<int>(type), name, in, Indexes(*this, outputs));
}

void MnnModelWriter::ReLU(const std::string& name, const std::string& input, const std::string& output, float slope) {
    const auto param = mm::CreateRelu(Builder(), slope);
    RawOp(static_cast<int>(mm::OpType_ReLU), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Relu,
          param.Union());
}

void MnnModelWriter::ReLU6(const std::string& name, const std::string& input, const std::string& output, float low,
                           float high) {
    const auto param = mm::CreateRelu6(Builder(), low, high);
    RawOp(static_cast<int>(mm::OpType_ReLU6), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Relu6,
          param.Union());
}

void MnnModelWriter::PassThrough(const std::string& name, const std::string& input, const std::string& output) {
    // The range lowest() to max() clamps no finite float, so the op copies its input.
    ReLU6(name, input, output, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max());
}

void MnnModelWriter::PReLU(const std::string& name, const std::string& input, const std::string& output,
                           const std::vector<float>& slopes) {
    // The slope count written is slopes.size().
    const auto param = mm::CreatePRelu(Builder(), static_cast<int>(slopes.size()), Vec(Builder(), &slopes));
    RawOp(static_cast<int>(mm::OpType_PReLU), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_PRelu,
          param.Union());
}

void MnnModelWriter::BinaryOp(const std::string& name, const std::string& a, const std::string& b,
                              const std::string& output, mm::BinaryOpOperation op) {
    const auto param = mm::CreateBinaryOp(Builder(), static_cast<int>(op));
    // Declarators in one declaration run in order, so a is indexed before b when both are new.
    const int ia = Tensor(a), ib = Tensor(b);
    RawOp(static_cast<int>(mm::OpType_BinaryOp), name, {ia, ib}, {Tensor(output)}, mm::OpParameter_BinaryOp,
          param.Union());
}

void MnnModelWriter::Eltwise(const std::string& name, const std::vector<std::string>& inputs, const std::string& output,
                             mm::EltwiseType type, const std::vector<float>& coeff) {
    // An empty coeff is omitted from the table.
    const auto param = mm::CreateEltwise(Builder(), type, Vec(Builder(), coeff.empty() ? nullptr : &coeff));
    const auto in = Indexes(*this, inputs);
    RawOp(static_cast<int>(mm::OpType_Eltwise), name, in, {Tensor(output)}, mm::OpParameter_Eltwise, param.Union());
}

void MnnModelWriter::WithAxis(mm::OpType type, const std::string& name, const std::vector<std::string>& inputs,
                              const std::string& output, int axis) {
    const auto param = mm::CreateAxis(Builder(), axis);
    const auto in = Indexes(*this, inputs);
    RawOp(static_cast<int>(type), name, in, {Tensor(output)}, mm::OpParameter_Axis, param.Union());
}

void MnnModelWriter::Slice(const std::string& name, const std::string& input, const std::vector<std::string>& outputs,
                           int axis, const std::vector<int>& points, mm::NetSource source) {
    const auto param = mm::CreateSlice(Builder(), axis, Vec(Builder(), &points), source);
    // The input is indexed before the outputs, which are then indexed in list order.
    const int in = Tensor(input);
    RawOp(static_cast<int>(mm::OpType_Slice), name, {in}, Indexes(*this, outputs), mm::OpParameter_Slice,
          param.Union());
}

void MnnModelWriter::Reshape(const std::string& name, const std::string& input, const std::string& output,
                             const std::vector<int>& dims) {
    // The dims are written as given, so an entry such as -1 reaches the runtime unchanged.
    const auto param = mm::CreateReshape(Builder(), Vec(Builder(), &dims), mm::MNN_DATA_FORMAT_NCHW);
    RawOp(static_cast<int>(mm::OpType_Reshape), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Reshape,
          param.Union());
}

void MnnModelWriter::Permute(const std::string& name, const std::string& input, const std::string& output,
                             const std::vector<int>& order) {
    const auto param = mm::CreatePermute(Builder(), Vec(Builder(), &order));
    RawOp(static_cast<int>(mm::OpType_Permute), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Permute,
          param.Union());
}

void MnnModelWriter::Flatten(const std::string& name, const std::string& input, const std::string& output, int axis,
                             int endAxis) {
    const auto param = mm::CreateFlatten(Builder(), axis, endAxis);
    RawOp(static_cast<int>(mm::OpType_Flatten), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Flatten,
          param.Union());
}

void MnnModelWriter::Squeeze(mm::OpType type, const std::string& name, const std::string& input,
                             const std::string& output, const std::vector<int>& axes) {
    const auto param = mm::CreateSqueezeParam(Builder(), Vec(Builder(), &axes));
    RawOp(static_cast<int>(type), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_SqueezeParam,
          param.Union());
}

void MnnModelWriter::InnerProduct(const std::string& name, const std::string& input, const std::string& output,
                                  int outputs, const std::vector<float>& weights, const std::vector<float>& bias) {
    // The bias flag is 1 only when a bias is given and the weight size is weights.size(); an empty
    // bias is left out.
    const auto param = mm::CreateInnerProduct(Builder(), outputs, bias.empty() ? 0 : 1, static_cast<int>(weights.size()),
                                              Vec(Builder(), &weights), Vec(Builder(), bias.empty() ? nullptr : &bias),
                                              1, false);
    RawOp(static_cast<int>(mm::OpType_InnerProduct), name, {Tensor(input)}, {Tensor(output)},
          mm::OpParameter_InnerProduct, param.Union());
}

void MnnModelWriter::Interp(const std::string& name, const std::string& input, const std::string& output,
                            int resizeType, int outputWidth, int outputHeight, float widthScale, float heightScale,
                            bool alignCorners, bool halfPixelCenters) {
    // The table's argument order differs from this method's: scales come first, then sizes, the
    // resize type and the two coordinate flags.
    const auto param = mm::CreateInterp(Builder(), widthScale, heightScale, outputWidth, outputHeight, resizeType,
                                        alignCorners, halfPixelCenters);
    RawOp(static_cast<int>(mm::OpType_Interp), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Interp,
          param.Union());
}

void MnnModelWriter::Scale(const std::string& name, const std::string& input, const std::string& output,
                           const std::vector<float>& scale, const std::vector<float>& bias) {
    const auto param = mm::CreateScale(Builder(), static_cast<int>(scale.size()), Vec(Builder(), &scale),
                                       Vec(Builder(), bias.empty() ? nullptr : &bias));
    RawOp(static_cast<int>(mm::OpType_Scale), name, {Tensor(input)}, {Tensor(output)}, mm::OpParameter_Scale,
          param.Union());
}

void MnnModelWriter::BatchNorm(const std::string& name, const std::string& input, const std::string& output,
                               const std::vector<float>& slope, const std::vector<float>& mean,
                               const std::vector<float>& var, const std::vector<float>& bias, float epsilon) {
    // The channel count is slope.size(); all four vectors are written, even when empty.
    const auto param = mm::CreateBatchNorm(Builder(), static_cast<int>(slope.size()), Vec(Builder(), &slope),
                                           Vec(Builder(), &mean), Vec(Builder(), &var), Vec(Builder(), &bias), 0, 0,
                                           epsilon);
    RawOp(static_cast<int>(mm::OpType_BatchNorm), name, {Tensor(input)}, {Tensor(output)},
          mm::OpParameter_BatchNorm, param.Union());
}

// Replaces any earlier list; an empty list leaves the net without outputName.
void MnnModelWriter::Outputs(const std::vector<std::string>& names) { state->outputs = names; }

std::string MnnModelWriter::Bytes() {
    // The net is built only once; later calls return the cached bytes.
    if (!state->finished) {
        auto& b = state->builder;
        // All vectors and the code string are created before NetBuilder opens the Net table, for
        // the same nesting rule as in RawOp.
        const auto ops = b.CreateVector(state->ops);
        const auto names = b.CreateVectorOfStrings(state->tensors);
        const auto outputs = state->outputs.empty() ? 0 : b.CreateVectorOfStrings(state->outputs);
        const auto biz = b.CreateString("vexa-fixture");
        mm::NetBuilder net(b);
        net.add_bizCode(biz);
        net.add_oplists(ops);
        if (!outputs.IsNull()) net.add_outputName(outputs);
        // Every model is written with source type CAFFE.
        net.add_sourceType(mm::NetSource_CAFFE);
        net.add_tensorName(names);
        // tensorNumber equals the number of names registered through Tensor.
        net.add_tensorNumber(static_cast<int>(state->tensors.size()));
        b.Finish(net.Finish());
        // Copies the finished buffer into state, so the same bytes can be returned again.
        state->bytes.assign(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
        state->finished = true;
    }
    return state->bytes;
}

void MnnModelWriter::Write(const std::string& path) {
    // Calls Bytes, so writing also finishes the model and no op can be added afterwards.
    const std::string bytes = Bytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // trunc replaces an existing file; a failed write or flush throws runtime_error naming the
    // path.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace model_fixtures
