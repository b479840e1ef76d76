#include "impl_mnn/mnn_engine.h"

#include <sys/stat.h>

#include <MNN_generated.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/builtin_models.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"

namespace qelt {
namespace optiva {

namespace {

constexpr int kMnnThreads = 2;

// Extent `index` of a shape; extents the tensor does not have read as 1.
int Extent(const std::vector<int> &shape, size_t index) { return index < shape.size() ? shape[index] : 1; }

struct Nchw {
    int n, c, h, w;
};

// Batch, channels, height and width of a tensor by its dimension type.
Nchw TensorExtents(const MNN::Tensor &tensor) {
    const std::vector<int> shape = tensor.shape();
    const int e0 = Extent(shape, 0), e1 = Extent(shape, 1), e2 = Extent(shape, 2), e3 = Extent(shape, 3);
    if (tensor.getDimensionType() == MNN::Tensor::TENSORFLOW) {
        return {e0, e3, e1, e2};
    }
    return {e0, e1, e2, e3};
}

bool SameShape(const Nchw &extents, const TensorDesc &desc) {
    return extents.n == static_cast<int64_t>(desc.n) && extents.c == static_cast<int64_t>(desc.c) &&
           extents.h == static_cast<int64_t>(desc.h) && extents.w == static_cast<int64_t>(desc.w);
}

// MNN reads a model file of any size whole into memory.
constexpr uint64_t kMaxModelBytes = 1ull << 30;

// What MNN takes on trust once the buffer passes its FlatBuffers verification:
// every op's type is one MNN defines (the verifier checks a field's size, not
// its value, and MNN indexes its registries by the type; its parameter kind
// the verifier does check), the tensor name list exists and every op's tensor
// indexes fall inside it.
bool CheckModelBuffer(const uint8_t *data, size_t size, std::string &why) {
    flatbuffers::Verifier verifier(data, size);
    if (size < sizeof(flatbuffers::uoffset_t) || !MNN::VerifyNetBuffer(verifier)) {
        why = "not a valid MNN model (FlatBuffers verification failed)";
        return false;
    }
    const MNN::Net *net = MNN::GetNet(data);
    if (net->tensorName() == nullptr || net->oplists() == nullptr) {
        why = "no tensor list or no op list";
        return false;
    }
    const auto tensors = static_cast<int64_t>(net->tensorName()->size());
    const auto inside = [tensors](const flatbuffers::Vector<int32_t> *indexes) {
        if (indexes == nullptr) return true;
        return std::all_of(indexes->begin(), indexes->end(),
                           [tensors](int32_t index) { return index >= 0 && index < tensors; });
    };
    const auto &types = MNN::EnumValuesOpType();
    for (const MNN::Op *op : *net->oplists()) {
        if (op != nullptr && std::find(std::begin(types), std::end(types), op->type()) == std::end(types)) {
            why = "an op has type " + std::to_string(op->type()) + ", which MNN does not define";
            return false;
        }
        if (op == nullptr || op->outputIndexes() == nullptr || !inside(op->inputIndexes()) ||
            !inside(op->outputIndexes())) {
            why = "an op refers to a tensor outside the tensor list";
            return false;
        }
    }
    return true;
}

bool ReadModelFile(const std::string &path, std::string &bytes, std::string &why) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a readable file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxModelBytes) {
        why = "larger than " + std::to_string(kMaxModelBytes) + " bytes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        why = "cannot be read";
        return false;
    }
    return true;
}

}  // namespace

MNNEngine::MNNEngine() = default;

MNNEngine::~MNNEngine() { Release(); }

bool MNNEngine::CreateInterpreter(const std::string &modelPath) {
    MNN::Interpreter *created = nullptr;
    std::string why;
    if (IsFileExist(modelPath)) {
        // Read once, checked, and handed to MNN from memory: MNN loads exactly
        // the bytes that were checked.
        std::string bytes;
        if (!ReadModelFile(modelPath, bytes, why) ||
            !CheckModelBuffer(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), why)) {
            VX_SYSLOG_ERROR("Model {} is refused: {}", modelPath, why);
        } else {
            created = MNN::Interpreter::createFromBuffer(bytes.data(), bytes.size());
        }
    } else {
        const bool ptz = modelPath.find("ptz") != std::string::npos;
        if (!ptz && modelPath.find("KeenSight") == std::string::npos) {
            VX_SYSLOG_ERROR("Model path {} does not exist!", modelPath);
            return false;
        }
        const char *kind = ptz ? "PTZ" : "KeenSight";
        const BuiltinModelImage image = ptz ? BuiltinPtzModel() : BuiltinKeenSightModel();
        VX_SYSLOG_INFO("Model path {} does not exist, use built-in {} model", modelPath, kind);
        if (image.data == nullptr || image.length == 0) {
            VX_SYSLOG_ERROR("Built-in {} model is not available in this build", kind);
            return false;
        }
        if (!CheckModelBuffer(static_cast<const uint8_t *>(image.data), image.length, why)) {
            VX_SYSLOG_ERROR("Built-in {} model is refused: {}", kind, why);
        } else {
            created = MNN::Interpreter::createFromBuffer(image.data, image.length);
        }
    }
    interpreter.reset(created, [](MNN::Interpreter *p) {
        if (p != nullptr) MNN::Interpreter::destroy(p);
    });
    if (!interpreter) {
        VX_SYSLOG_ERROR("Failed to create MNN interpreter");
        return false;
    }
    return true;
}

bool MNNEngine::BindInputs() {
    inputTensors.clear();
    for (size_t i = 0; i < inputNames.size(); ++i) {
        const std::string &name = inputNames[i];
        MNN::Tensor *tensor = interpreter->getSessionInput(session, name.c_str());
        if (tensor == nullptr) {
            VX_SYSLOG_ERROR("Input {} does not exist in model {}", name, modelName);
            return false;
        }
        const std::vector<int> shape = tensor->shape();
        VX_SYSLOG_DEBUG("Input tensor shape: {}x{}x{}x{}", Extent(shape, 0), Extent(shape, 1), Extent(shape, 2),
                        Extent(shape, 3));
        VX_SYSLOG_DEBUG("Dimension type: {}", static_cast<int>(tensor->getDimensionType()));
        if (i < inputDescs.size() && !SameShape(TensorExtents(*tensor), inputDescs[i])) {
            const Nchw e = TensorExtents(*tensor);
            VX_SYSLOG_ERROR("Input {} of model {} is {}x{}x{}x{}, configured as {}x{}x{}x{}", name, modelName, e.n,
                            e.c, e.h, e.w, inputDescs[i].n, inputDescs[i].c, inputDescs[i].h, inputDescs[i].w);
            return false;
        }
        inputTensors.push_back(tensor);
    }
    return true;
}

bool MNNEngine::BindOutputs() {
    sessionOutputs = interpreter->getSessionOutputAll(session);
    for (const std::string &name : outputNames) {
        if (sessionOutputs.count(name) == 0 || sessionOutputs.at(name) == nullptr) {
            VX_SYSLOG_ERROR("Output {} does not exist in model {}", name, modelName);
            return false;
        }
    }
    outputDescs.clear();
    for (const auto &entry : sessionOutputs) {
        const MNN::Tensor *tensor = entry.second;
        const std::vector<int> shape = tensor->shape();
        const int e0 = Extent(shape, 0), e1 = Extent(shape, 1), e2 = Extent(shape, 2);
        VX_SYSLOG_DEBUG("Output name: {}", entry.first);
        VX_SYSLOG_DEBUG("Tensor shape: {}x{}x{}", e0, e1, e2);
        VX_SYSLOG_DEBUG("Dimension type: {}", static_cast<int>(tensor->getDimensionType()));
        if (e0 < 0 || e1 < 0 || e2 < 0) {
            VX_SYSLOG_ERROR("Output {} of model {} has an unknown shape", entry.first, modelName);
            return false;
        }
        outputDescs.emplace_back(entry.first, std::vector<uint32_t>{1, static_cast<uint32_t>(e0),
                                                                   static_cast<uint32_t>(e1),
                                                                   static_cast<uint32_t>(e2)});
        MNN::Tensor *&host = hostOutputs[entry.first];
        delete host;
        host = new MNN::Tensor(tensor, tensor->getDimensionType(), true);
    }
    return true;
}

bool MNNEngine::Initialize(const std::string &modelPath) {
    if (!CreateInterpreter(modelPath)) {
        return false;
    }
    MNN::BackendConfig backendConfig;
    backendConfig.memory = MNN::BackendConfig::Memory_High;
    backendConfig.power = MNN::BackendConfig::Power_High;
    backendConfig.precision = MNN::BackendConfig::Precision_Normal;
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    config.numThread = kMnnThreads;
    config.backupType = MNN_FORWARD_CPU;
    config.backendConfig = &backendConfig;
    session = interpreter->createSession(config);
    if (session == nullptr) {
        VX_SYSLOG_ERROR("Failed to create MNN session for model {}", modelName);
        return false;
    }
    if (!BindInputs() || !BindOutputs()) {
        // An engine whose tensors do not match must not run: drop the session.
        DropSession();
        return false;
    }
    imageProcesses.resize(inputNames.size());
    VX_SYSLOG_INFO("Initialize::{}", modelName);
    return true;
}

bool MNNEngine::SetInferShape(const TensorDesc &) { Refuse("SetInferShape"); }

bool MNNEngine::CopyFrameToInputBuffer(const std::string &, uint32_t) { Refuse("CopyFrameToInputBuffer"); }

bool MNNEngine::CopyBufferToInputBuffer(const std::string &, const void *, size_t) {
    Refuse("CopyBufferToInputBuffer");
}

bool MNNEngine::CopyFrameToInputBuffer(const std::string &inputName, const float *mean, const float *scale) {
    const auto it = std::find(inputNames.begin(), inputNames.end(), inputName);
    const size_t i = static_cast<size_t>(it - inputNames.begin());
    if (it == inputNames.end() || i >= inputTensors.size() || i >= inputDescs.size() || i >= channelOrders.size() ||
        i >= inputFrames.size() || i >= imageProcesses.size()) {
        VX_SYSLOG_ERROR("Input name {} does not exists", inputName);
        throw std::runtime_error("Assertion error.");
    }
    const InputChannelOrder order = channelOrders[i];
    const TensorDesc &desc = inputDescs[i];
    const cv::Mat &frame = inputFrames[i];
    MNN::Tensor *tensor = inputTensors[i];

    if (order == InputChannelOrder::raw) {
        const size_t count = size_t{desc.c} * desc.h * desc.w;
        const bool fits = frame.depth() == CV_32F && frame.isContinuous() &&
                          frame.total() * frame.elemSize() >= count * sizeof(float) &&
                          tensor->host<float>() != nullptr && static_cast<size_t>(tensor->elementSize()) >= count;
        if (!fits) {
            VX_SYSLOG_ERROR("Input frame of {} does not hold the {} floats its tensor takes", inputName, count);
            return false;
        }
        std::memcpy(tensor->host<float>(), frame.data, count * sizeof(float));
        return true;
    }

    std::shared_ptr<MNN::CV::ImageProcess> &process = imageProcesses[i];
    if (!process) {
        if (order != InputChannelOrder::rgb) {
            Refuse("CopyFrameToInputBuffer");
        }
        const float zeros[3] = {0.0f, 0.0f, 0.0f};
        const float ones[3] = {1.0f, 1.0f, 1.0f};
        process.reset(MNN::CV::ImageProcess::create(MNN::CV::RGB, MNN::CV::RGB, mean ? mean : zeros, 3,
                                                    scale ? scale : ones, 3),
                      [](MNN::CV::ImageProcess *p) {
                          if (p != nullptr) MNN::CV::ImageProcess::destroy(p);
                      });
        if (!process) {
            VX_SYSLOG_ERROR("Cannot create the image conversion of {}", inputName);
            return false;
        }
    }
    if (frame.type() != CV_8UC3 || frame.rows < static_cast<int>(desc.h) || frame.cols < static_cast<int>(desc.w)) {
        VX_SYSLOG_ERROR("Input frame of {} is not an 8-bit RGB image of {}x{}", inputName, desc.w, desc.h);
        return false;
    }
    const MNN::ErrorCode code = process->convert(frame.data, static_cast<int>(desc.w), static_cast<int>(desc.h),
                                                 static_cast<int>(frame.step[0]), tensor);
    if (code != MNN::NO_ERROR) {
        VX_SYSLOG_ERROR("Image conversion of {} failed with code {}", inputName, static_cast<int>(code));
        return false;
    }
    return true;
}

bool MNNEngine::Run() {
    if (!interpreter || session == nullptr) {
        VX_SYSLOG_ERROR("MNN session of model {} is not ready", modelName);
        return false;
    }
    const auto start = std::chrono::system_clock::now();
    const MNN::ErrorCode code = interpreter->runSession(session);
    if (code != MNN::NO_ERROR) {
        VX_SYSLOG_ERROR("MNN run session of model {} failed with code {}", modelName, static_cast<int>(code));
        return false;
    }
    for (const std::string &name : outputNames) {
        const auto source = sessionOutputs.find(name);
        const auto target = hostOutputs.find(name);
        if (source == sessionOutputs.end() || target == hostOutputs.end() || source->second == nullptr ||
            target->second == nullptr || !source->second->copyToHostTensor(target->second)) {
            VX_SYSLOG_ERROR("Cannot copy output {} of model {}", name, modelName);
            return false;
        }
    }
    const auto end = std::chrono::system_clock::now();
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000) /
        1000.0f;
    VX_SYSLOG_DEBUG("MNN run session time: {} ms", elapsed);
    return true;
}

const float *MNNEngine::GetOutputBuffer(const std::string &outputName) {
    if (!outputsReady) {
        return nullptr;
    }
    const MNN::Tensor *host = hostOutputs.at(outputName);
    return host != nullptr ? host->host<float>() : nullptr;
}

const float *MNNEngine::GetOutputChannelBuffer(const std::string &outputName, int32_t) {
    const MNN::Tensor *host = hostOutputs.at(outputName);
    return host != nullptr ? host->host<float>() : nullptr;
}

size_t MNNEngine::GetOutputChannelLength(const std::string &outputName, int32_t) {
    const auto it = hostOutputs.find(outputName);
    if (it == hostOutputs.end() || it->second == nullptr || it->second->host<float>() == nullptr) {
        return 0;
    }
    return static_cast<size_t>(std::max(it->second->elementSize(), 0));
}

void MNNEngine::DropSession() {
    for (auto &entry : hostOutputs) {
        delete entry.second;
        entry.second = nullptr;
    }
    if (interpreter && session != nullptr) {
        interpreter->releaseSession(session);
    }
    // The session's tensors are gone with it: drop every pointer to them.
    session = nullptr;
    inputTensors.clear();
    sessionOutputs.clear();
}

bool MNNEngine::Release() {
    VX_SYSLOG_INFO("ReleaseEngine::{}", modelName);
    if (interpreter) {
        interpreter->releaseModel();
    }
    DropSession();
    return true;
}

}  // namespace optiva
}  // namespace qelt
