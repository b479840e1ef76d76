/*
 * Owns one inference engine per model object and drives it in a fixed order. InitEngine picks and
 * creates an MNN or ncnn engine, and BindEngineParams declares tensors, allocates input frames and
 * loads the model; CreateEngine does both for a single CHW input. Each frame then goes through
 * LoadInputFrame, RunEngine and GetOutputBuffer. Setup and load methods throw through
 * RequireEngine when no engine exists, while output and size queries answer null, 0 or empty.
 */
#include "engine/engine_backend.h"

#include <stdexcept>

#include "impl_mnn/mnn_engine.h"
#include "impl_ncnn/ncnn_engine.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"

namespace qelt {
namespace optiva {

// Membership here decides what InitEngine can create. onnx and tensorrt are absent, so models
// resolved to them are rejected there; none is present but has no engine to create.
const std::set<NeuralEngineType> s_AvailableEngineTypes = {
    NeuralEngineType::ncnn,
    NeuralEngineType::mnn,
    NeuralEngineType::automatic,
    NeuralEngineType::none,
};

namespace {

int AsNumber(NeuralEngineType type) { return static_cast<int>(type); }

bool IsAvailable(NeuralEngineType type) { return s_AvailableEngineTypes.count(type) != 0; }

// Engine kind 6 would want rows padded to 8 floats; no engine of this build does.
constexpr int8_t kStrideAlignedEngineKind = 6;

}  // namespace

// Each backend initialises the system logger on construction, before any of its log calls.
EngineBackend::EngineBackend() { InitLoggers(kSystemLogger, "sys_log_rotate", ""); }

EngineBackend::~EngineBackend() = default;

// The extension is the text after the last dot, or the whole path when there is none. E.g.
// "det.mnn" gives mnn, and "det.param" gives ncnn when det.bin and det.param exist on disk.
// "det.onnx" gives onnx here, since tensorrt is not in the available set. Anything else falls to
// automatic.
NeuralEngineType EngineBackend::ParseModelExtForEngineType(const std::string &modelPath) {
    const size_t dot = modelPath.rfind('.');
    const std::string base = dot == std::string::npos ? modelPath : modelPath.substr(0, dot);
    const std::string ext = dot == std::string::npos ? modelPath : modelPath.substr(dot + 1);
    if (ext == "onnx") {
        if (IsAvailable(NeuralEngineType::tensorrt)) {
            VX_SYSLOG_INFO("Automtically convert onnx model to TensorRT engine when TRT supported, based on ext "
                           "parsing rule");
            return NeuralEngineType::tensorrt;
        }
        return NeuralEngineType::onnx;
    }
    if (ext == "engine") {
        return NeuralEngineType::tensorrt;
    }
    if (ext == "mnn") {
        return NeuralEngineType::mnn;
    }
    if (IsFileExist(base + ".bin") && IsFileExist(base + ".param")) {
        return NeuralEngineType::ncnn;
    }
    return NeuralEngineType::automatic;
}

// Automatic is resolved from the path only when the model file exists; otherwise it gets an MNN
// engine and is recorded as mnn. ncnn gets an ncnn engine. Every other type creates nothing and,
// with no engine held, throws, e.g. onnx from a .onnx path.
void EngineBackend::InitEngine(NeuralEngineType type, const std::string &modelName, const std::string &modelPath) {
    VX_SYSLOG_DEBUG("Assigned engine type {}", AsNumber(type));
    if (type == NeuralEngineType::automatic && IsFileExist(modelPath)) {
        type = ParseModelExtForEngineType(modelPath);
        VX_SYSLOG_DEBUG("Parsed engine type {}", AsNumber(type));
    }
    if (IsAvailable(type)) {
        if (type == NeuralEngineType::automatic || type == NeuralEngineType::mnn) {
            engine = std::make_unique<MNNEngine>();
        } else if (type == NeuralEngineType::ncnn) {
            engine = std::make_unique<NcnnEngine>();
        }
    }
    if (!engine) {
        VX_SYSLOG_ERROR("No available engine assigned, engineType: {}", AsNumber(type));
        throw std::invalid_argument("Invalid engine type assigined.");
    }
    engineType = type == NeuralEngineType::automatic ? NeuralEngineType::mnn : type;
    engine->SetModelName(modelName);
}

// Guard for the operations that need an engine; throws the same "Assertion error." runtime_error
// as the engine's own checks.
Engine &EngineBackend::RequireEngine(const char *operation) {
    if (!engine) {
        VX_SYSLOG_ERROR("{} called before CreateEngine/InitEngine", operation);
        throw std::runtime_error("Assertion error.");
    }
    return *engine;
}

// Arguments are checked before anything is stored: both name lists are required, and each input
// needs one descriptor and one channel order. SetIONames sizes the frame list that
// AllocateInferFrame fills, so the descriptors must be set before both. A tensorrt engine loads
// its model first; all others load it last, once frames exist. Empty outputDescs leave the
// engine's output descriptors as they were.
bool EngineBackend::BindEngineParams(const std::string &modelPath, const std::vector<std::string> &inputNames,
                                     const std::vector<std::string> &outputNames,
                                     const std::vector<TensorDesc> &inputDescs,
                                     const std::vector<TensorDesc> &outputDescs,
                                     const std::vector<InputChannelOrder> &channelOrders, uint8_t padValue) {
    if (inputNames.empty()) {
        throw std::invalid_argument("Input names cannot be empty");
    }
    if (outputNames.empty()) {
        throw std::invalid_argument("Output names cannot be empty");
    }
    if (inputDescs.size() != inputNames.size()) {
        throw std::invalid_argument("Input names count (" + std::to_string(inputNames.size()) +
                                    ") does not match input descriptors count (" + std::to_string(inputDescs.size()) +
                                    ")");
    }
    if (channelOrders.size() != inputNames.size()) {
        throw std::invalid_argument("Input channel orders count (" + std::to_string(channelOrders.size()) +
                                    ") does not match input names count (" + std::to_string(inputNames.size()) + ")");
    }
    Engine &bound = RequireEngine("BindEngineParams");
    const bool loadFirst = engineType == NeuralEngineType::tensorrt;
    if (loadFirst && !bound.Initialize(modelPath)) {
        VX_SYSLOG_ERROR("Initialize Failed");
        throw std::invalid_argument("Initialize Failed");
    }
    bound.SetModelInputDesc(inputDescs);
    if (!outputDescs.empty()) {
        bound.SetModelOutputDesc(outputDescs);
    }
    // Written straight into the engine and indexed like inputNames.
    bound.channelOrders = channelOrders;
    if (!bound.SetIONames(inputNames, outputNames)) {
        VX_SYSLOG_ERROR("BindInputOutputNames Failed");
        throw std::invalid_argument("BindInputOutputNames Failed");
    }
    if (!bound.AllocateInferFrame(padValue)) {
        VX_SYSLOG_ERROR("AllocateInferFrame Failed");
        throw std::invalid_argument("AllocateInferFrame Failed");
    }
    if (!loadFirst && !bound.Initialize(modelPath)) {
        VX_SYSLOG_ERROR("Initialize Failed");
        throw std::invalid_argument("Engine Initialization Failed");
    }
    VX_SYSLOG_INFO("Create Model {}", bound.modelName);
    return true;
}

bool EngineBackend::CreateEngine(NeuralEngineType type, const std::string &modelName, const std::string &modelPath,
                                 const std::vector<std::string> &inputNames,
                                 const std::vector<std::string> &outputNames, int32_t width, int32_t height,
                                 int32_t channels, InputChannelOrder channelOrder, uint8_t padValue) {
    // Each TensorDesc of {channels, height, width} gets the CHW layout, e.g. 3, 640, 640 for a
    // 640x640 colour input; no output descriptors are passed.
    if (inputNames.size() != 1) {
        throw std::invalid_argument("Only support one input in this function, current size is " +
                                    std::to_string(inputNames.size()));
    }
    InitEngine(type, modelName, modelPath);
    std::vector<TensorDesc> inputDescs;
    for (const std::string &name : inputNames) {
        inputDescs.emplace_back(name, std::vector<uint32_t>{static_cast<uint32_t>(channels),
                                                            static_cast<uint32_t>(height),
                                                            static_cast<uint32_t>(width)});
    }
    const std::vector<InputChannelOrder> channelOrders(inputNames.size(), channelOrder);
    return BindEngineParams(modelPath, inputNames, outputNames, inputDescs, {}, channelOrders, padValue);
}

// outputsReady is cleared for the run so GetOutputBuffer returns null meanwhile, and set again
// afterwards whatever Run reports; if Run throws it stays false. Callers check the returned bool.
bool EngineBackend::RunEngine() {
    Engine &running = RequireEngine("RunEngine");
    running.outputsReady = false;
    const bool ok = running.Run();
    running.outputsReady = true;
    return ok;
}

// Whole-frame letterbox: an empty roi makes the engine use the full frame.
bool EngineBackend::LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                                   const float *mean, const float *scale, int32_t &fitInferW, int32_t &fitInferH) {
    return RequireEngine("LoadInputFrame")
        .LoadInputFrame(data, frameDesc, cv::Rect(), colorFormat, fitInferW, fitInferH, mean, scale);
}

bool EngineBackend::LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, const cv::Rect &roi,
                                   FrameColorFormat colorFormat, const float *mean, const float *scale,
                                   int32_t &fitInferW, int32_t &fitInferH) {
    return RequireEngine("LoadInputFrame")
        .LoadInputFrame(data, frameDesc, roi, colorFormat, fitInferW, fitInferH, mean, scale);
}

bool EngineBackend::LoadInputFrame(const uint8_t *data, const TensorDesc &frameDesc, FrameColorFormat colorFormat,
                                   const float *mean, const float *scale, int interpolation) {
    return RequireEngine("LoadInputFrame").LoadInputFrame(data, frameDesc, colorFormat, mean, scale, interpolation);
}

// Null before the first finished run as well as without an engine; the engine resolves name and
// channel.
const float *EngineBackend::GetOutputBuffer(const std::string &outputName, int32_t channel) {
    if (!engine || !engine->outputsReady) {
        return nullptr;
    }
    return engine->GetOutputChannelBuffer(outputName, channel);
}

size_t EngineBackend::GetOutputBufferLength(const std::string &outputName, int32_t channel) {
    if (!engine || !engine->outputsReady) {
        return 0;
    }
    return engine->GetOutputChannelLength(outputName, channel);
}

// Engine errors, such as an unknown output name, become an empty vector instead of an exception.
std::vector<uint32_t> EngineBackend::GetOutputDims(const std::string &outputName) {
    if (!engine) {
        return {};
    }
    try {
        return engine->GetOutputDims(outputName);
    } catch (const std::exception &) {
        return {};
    }
}

std::vector<std::string> EngineBackend::GetOutputNames() {
    return engine ? engine->outputNames : std::vector<std::string>{};
}

int32_t EngineBackend::GetInputWidth() { return engine ? static_cast<int32_t>(engine->GetInputWidth()) : 0; }

int32_t EngineBackend::GetInputHeight() { return engine ? static_cast<int32_t>(engine->GetInputHeight()) : 0; }

// Rounds n up to a multiple of 8 only for engine kind 6, e.g. 13 becomes 16; every other kind gets
// n unchanged.
int32_t EngineBackend::AlignOutputStride(int32_t n) const {
    if (static_cast<int8_t>(engineType) == kStrideAlignedEngineKind) {
        return (n + 7) / 8 * 8;
    }
    return n;
}

// Afterwards the queries answer null, 0 or empty and the other operations throw until InitEngine
// runs again.
bool EngineBackend::DestroyEngine() {
    engine.reset();
    return true;
}

}  // namespace optiva
}  // namespace qelt
