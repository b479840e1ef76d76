// Builds small MNN models (.mnn, FlatBuffers) for tests and benchmarks with the
// builder compiled from the model schema. Tensors are named; each op reads and
// writes tensors by name and is written in call order. Shapes are NCHW.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <MNN_generated.h>

namespace model_fixtures {

struct MnnConv {
    int outputs = 1;
    int kernelX = 1, kernelY = 1;
    int strideX = 1, strideY = 1;
    int dilateX = 1, dilateY = 1;
    int padX = 0, padY = 0;
    std::vector<int> pads;  // top, left, bottom, right; overrides padX/padY
    MNN::PadMode padMode = MNN::PadMode_CAFFE;
    int group = 1;
    int inputCount = 0;  // 0: left out, as many converters do
    bool relu = false, relu6 = false;
    std::vector<float> weights;  // [outputs][inputs / group][kernelY][kernelX]
    std::vector<float> bias;     // empty or one per output
};

struct MnnPool {
    bool average = false;
    bool global = false;
    int kernelX = 1, kernelY = 1;
    int strideX = 1, strideY = 1;
    int padX = 0, padY = 0;
    std::vector<int> pads;
    MNN::PoolPadType padType = MNN::PoolPadType_CAFFE;
    bool ceil = true;
    MNN::AvgPoolCountType countType = MNN::AvgPoolCountType_DEFAULT;
};

class MnnModelWriter {
public:
    MnnModelWriter();
    ~MnnModelWriter();

    void Input(const std::string& tensor, const std::vector<int>& dims);
    void Const(const std::string& tensor, const std::vector<int>& dims, const std::vector<float>& values);
    void ConstInt(const std::string& tensor, const std::vector<int>& dims, const std::vector<int>& values);

    void Convolution(const std::string& name, const std::string& input, const std::string& output, const MnnConv& conv,
                     bool depthwise = false);
    void Pooling(const std::string& name, const std::string& input, const std::string& output, const MnnPool& pool);
    // An op without parameters (ReLU, Sigmoid, TanH, Dropout, ConvertTensor, Transpose, Reshape with a shape input...).
    void Plain(MNN::OpType type, const std::string& name, const std::vector<std::string>& inputs,
               const std::vector<std::string>& outputs);
    void ReLU(const std::string& name, const std::string& input, const std::string& output, float slope);
    void ReLU6(const std::string& name, const std::string& input, const std::string& output, float low, float high);
    // The identity as MNN runs it: a ReLU6 clamped to the whole float range.
    // MNN's converters drop Dropout and Identity ops, and its runtime has neither.
    void PassThrough(const std::string& name, const std::string& input, const std::string& output);
    void PReLU(const std::string& name, const std::string& input, const std::string& output,
               const std::vector<float>& slopes);
    void BinaryOp(const std::string& name, const std::string& a, const std::string& b, const std::string& output,
                  MNN::BinaryOpOperation op);
    void Eltwise(const std::string& name, const std::vector<std::string>& inputs, const std::string& output,
                 MNN::EltwiseType type, const std::vector<float>& coeff = {});
    // Concat and Softmax.
    void WithAxis(MNN::OpType type, const std::string& name, const std::vector<std::string>& inputs,
                  const std::string& output, int axis);
    // Caffe-style `points` where parts start; with another source, part sizes.
    void Slice(const std::string& name, const std::string& input, const std::vector<std::string>& outputs, int axis,
               const std::vector<int>& points, MNN::NetSource source = MNN::NetSource_CAFFE);
    void Reshape(const std::string& name, const std::string& input, const std::string& output,
                 const std::vector<int>& dims);
    void Permute(const std::string& name, const std::string& input, const std::string& output,
                 const std::vector<int>& order);
    void Flatten(const std::string& name, const std::string& input, const std::string& output, int axis, int endAxis);
    // Squeeze and Unsqueeze.
    void Squeeze(MNN::OpType type, const std::string& name, const std::string& input,
                 const std::string& output, const std::vector<int>& axes);
    void InnerProduct(const std::string& name, const std::string& input, const std::string& output, int outputs,
                      const std::vector<float>& weights, const std::vector<float>& bias);
    // resizeType 1 nearest, 2 bilinear; sizes win over scales when positive.
    void Interp(const std::string& name, const std::string& input, const std::string& output, int resizeType,
                int outputWidth, int outputHeight, float widthScale, float heightScale, bool alignCorners,
                bool halfPixelCenters);
    void Scale(const std::string& name, const std::string& input, const std::string& output,
               const std::vector<float>& scale, const std::vector<float>& bias);
    void BatchNorm(const std::string& name, const std::string& input, const std::string& output,
                   const std::vector<float>& slope, const std::vector<float>& mean, const std::vector<float>& var,
                   const std::vector<float>& bias, float epsilon);

    // Anything else, for forged models: an op of any type with a parameter
    // table made with Builder() (or none), reading and writing tensor indexes.
    void RawOp(int type, const std::string& name, const std::vector<int>& inputs, const std::vector<int>& outputs,
               MNN::OpParameter paramType = MNN::OpParameter_NONE,
               flatbuffers::Offset<void> param = 0);
    flatbuffers::FlatBufferBuilder& Builder();
    // Index of a tensor name, added on first use.
    int Tensor(const std::string& name);

    // The model's output list; without it the tensors no op reads are the outputs.
    void Outputs(const std::vector<std::string>& names);

    // The finished buffer; the writer takes no ops after it.
    std::string Bytes();
    // Throws std::runtime_error when the file cannot be written.
    void Write(const std::string& path);

private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace model_fixtures
