#include "impl_ncnn/ncnn_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "qelt/common/logging.h"
#include "qelt/optiva/file_utils.h"

namespace qelt {
namespace optiva {

namespace {

constexpr int kNcnnThreads = 2;

// ncnn's channel step: w*h floats rounded up to a multiple of 16 bytes.
size_t PlaneStep(size_t width, size_t height) { return (width * height + 3) / 4 * 4; }

bool Contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Limits on model files read from the model directory. ncnn reads a file of
// any size and sizes its layer and blob lists from the counts of the text.
constexpr uint64_t kMaxParamBytes = 64ull << 20;
constexpr uint64_t kMaxWeightBytes = 4ull << 30;

bool FileWithin(const std::string &path, uint64_t limit, std::string &why) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a readable file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) {
        why = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

bool ReadCount(const std::string &token, long long &value) {
    if (token.empty() || token.size() > 11) return false;
    size_t used = 0;
    try {
        value = std::stoll(token, &used);
    } catch (const std::exception &) {
        return false;
    }
    return used == token.size();
}

// Walks the .param text as ncnn does, token by token, and refuses what ncnn
// would act on unchecked: the layer and blob totals it sizes its lists from,
// each layer's bottom and top counts, more blobs than the total (ncnn writes
// them past its blob list), tokens longer than ncnn's fixed buffers read (it
// would split them and parse a different graph) and array lengths beyond the
// values given.
bool CheckParamText(const std::string &text, std::string &why) {
    std::istringstream in(text);
    const std::vector<std::string> tokens{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    long long magic = 0, layers = 0, blobs = 0;
    if (tokens.size() < 3 || !ReadCount(tokens[0], magic) || !ReadCount(tokens[1], layers) ||
        !ReadCount(tokens[2], blobs)) {
        why = "no ncnn parameter header";
        return false;
    }
    if (magic != 7767517) {
        why = "magic " + tokens[0] + " is not 7767517";
        return false;
    }
    // Each layer takes four tokens at least, and each blob is some layer's top.
    if (layers <= 0 || blobs <= 0 || static_cast<unsigned long long>(layers) > tokens.size() / 4 ||
        static_cast<unsigned long long>(blobs) > tokens.size()) {
        why = "layer count " + tokens[1] + " or blob count " + tokens[2] + " does not fit the file";
        return false;
    }
    std::unordered_set<std::string> named;
    long long blobIndex = 0;
    size_t at = 3;
    for (long long layer = 0; layer < layers; ++layer) {
        const std::string where = "layer " + std::to_string(layer);
        long long bottoms = 0, tops = 0;
        if (at + 4 > tokens.size() || !ReadCount(tokens[at + 2], bottoms) || !ReadCount(tokens[at + 3], tops) ||
            bottoms < 0 || tops < 0 || static_cast<unsigned long long>(bottoms + tops) > tokens.size() - at - 4) {
            why = where + " has no valid bottom and top counts";
            return false;
        }
        if (tokens[at].size() > 255 || tokens[at + 1].size() > 255) {
            why = where + " has a type or name longer than 255 characters";
            return false;
        }
        at += 4;
        for (long long j = 0; j < bottoms + tops; ++j, ++at) {
            const std::string &blob = tokens[at];
            if (blob.size() > 255) {
                why = where + " names a blob longer than 255 characters";
                return false;
            }
            // A bottom not seen before and every top take the next blob slot.
            if (j >= bottoms || named.count(blob) == 0) {
                named.insert(blob);
                if (++blobIndex > blobs) {
                    why = where + " uses more blobs than the " + std::to_string(blobs) + " counted";
                    return false;
                }
            }
        }
        // id=value entries, values of at most 15 characters; an array is
        // id=length,v1,...,vlength with id <= -23300.
        for (; at < tokens.size(); ++at) {
            const std::string &entry = tokens[at];
            const size_t eq = entry.find('=');
            long long id = 0;
            if (eq == std::string::npos || !ReadCount(entry.substr(0, eq), id)) break;
            std::vector<std::string> values;
            std::istringstream parts(entry.substr(eq + 1));
            for (std::string part; std::getline(parts, part, ',');) values.push_back(part);
            const bool longValue = std::any_of(values.begin(), values.end(),
                                               [](const std::string &value) { return value.size() > 15; });
            long long length = 0;
            if (longValue || values.empty() ||
                (id <= -23300 && (!ReadCount(values[0], length) || length < 0 ||
                                  length > static_cast<long long>(values.size()) - 1))) {
                why = "parameter " + entry.substr(0, eq) + " of " + where + " is malformed";
                return false;
            }
        }
    }
    return true;
}

// The checks ncnn does not make on a file it is given; on refusal `why` says why.
bool CheckModelFiles(const std::string &paramPath, const std::string &weightPath, std::string &why) {
    if (!FileWithin(paramPath, kMaxParamBytes, why)) {
        why = paramPath + ": " + why;
        return false;
    }
    if (!FileWithin(weightPath, kMaxWeightBytes, why)) {
        why = weightPath + ": " + why;
        return false;
    }
    std::ifstream in(paramPath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        why = paramPath + ": cannot be read";
        return false;
    }
    if (!CheckParamText(text, why)) {
        why = paramPath + ": " + why;
        return false;
    }
    return true;
}

}  // namespace

NcnnEngine::NcnnEngine() = default;

NcnnEngine::~NcnnEngine() { Release(); }

bool NcnnEngine::Initialize(const std::string &modelPath) {
    network.opt.num_threads = kNcnnThreads;
    network.opt.use_winograd_convolution = true;
    network.opt.use_sgemm_convolution = true;
    network.opt.use_bf16_storage = false;
    network.opt.use_packing_layout = false;

    const size_t dot = modelPath.rfind('.');
    const std::string base = dot == std::string::npos ? modelPath : modelPath.substr(0, dot);
    const std::string weightPath = base + ".bin";
    const std::string paramPath = base + ".param";
    VX_SYSLOG_DEBUG("Load models from {}, {}", weightPath, paramPath);
    if (!IsFileExist(weightPath) || !IsFileExist(paramPath)) {
        VX_SYSLOG_ERROR("Model path {} does not exist!", modelPath);
        return false;
    }
    // A model ncnn cannot load leaves the network empty: a partly loaded one
    // would run layers without their weights. The extractions of the probe
    // run below and of every later run then fail and say so.
    std::string why;
    if (!CheckModelFiles(paramPath, weightPath, why)) {
        VX_SYSLOG_ERROR("Model {} is refused: {}", modelPath, why);
    } else if (network.load_param(paramPath.c_str()) != 0) {
        VX_SYSLOG_ERROR("ncnn cannot load parameter file {}", paramPath);
        network.clear();
    } else if (network.load_model(weightPath.c_str()) != 0) {
        VX_SYSLOG_ERROR("ncnn cannot load weight file {}", weightPath);
        network.clear();
    }

    for (const char *name : network.input_names()) {
        VX_SYSLOG_INFO("Input name: {}", name);
    }
    LogModelOutputs();

    inputMats.resize(inputNames.size());
    for (size_t i = 0; i < inputNames.size() && i < inputDescs.size(); ++i) {
        const TensorDesc &desc = inputDescs[i];
        inputMats[i].create(static_cast<int>(desc.w), static_cast<int>(desc.h), static_cast<int>(desc.c), sizeof(float));
        if (!inputMats[i].empty()) {
            inputMats[i].fill(0.0f);  // the probe run reads defined values
        }
    }
    Run();

    outputDescs.clear();
    for (const auto &entry : outputs) {
        const ncnn::Mat &mat = entry.second;
        outputDescs.emplace_back(entry.first,
                                 std::vector<uint32_t>{1, static_cast<uint32_t>(std::max(mat.c, 0)),
                                                       static_cast<uint32_t>(std::max(mat.h, 0)),
                                                       static_cast<uint32_t>(std::max(mat.w, 0))});
    }
    VX_SYSLOG_INFO("Initialize::{}", modelName);
    return true;
}

void NcnnEngine::LogModelOutputs() {
    std::vector<std::string> modelOutputs;
    const std::vector<const char *> &networkOutputs = network.output_names();
    if (networkOutputs.size() == outputNames.size()) {
        modelOutputs.assign(networkOutputs.begin(), networkOutputs.end());
    } else {
        for (const ncnn::Blob &blob : network.blobs()) {
            if (Contains(outputNames, blob.name)) {
                modelOutputs.push_back(blob.name);
            }
        }
    }
    for (size_t i = 0; i < modelOutputs.size(); ++i) {
        const std::string &name = modelOutputs[i];
        VX_SYSLOG_DEBUG("Output[{}] name: {}", i, name);
        const bool samePlace = i < outputNames.size() && outputNames[i] == name;
        if (!samePlace && !Contains(outputNames, name)) {
            VX_SYSLOG_WARN("Output name of model {} does not exist in user defined name", name);
        }
    }
}

bool NcnnEngine::SetInferShape(const TensorDesc &) { Refuse("SetInferShape"); }

bool NcnnEngine::CopyFrameToInputBuffer(const std::string &, uint32_t) { Refuse("CopyFrameToInputBuffer"); }

bool NcnnEngine::CopyBufferToInputBuffer(const std::string &, const void *, size_t) {
    Refuse("CopyBufferToInputBuffer");
}

bool NcnnEngine::Release() {
    inputNames.clear();
    outputNames.clear();
    inputMats.clear();
    outputs.clear();
    outputsReady = false;
    VX_SYSLOG_INFO("ReleaseEngine::{}", modelName);
    return true;
}

bool NcnnEngine::CopyFrameToInputBuffer(const std::string &inputName, const float *mean, const float *scale) {
    if (inputMats.empty()) {
        inputMats.resize(std::max<size_t>(inputNames.size(), 1));
    }
    const auto it = std::find(inputNames.begin(), inputNames.end(), inputName);
    const size_t i = static_cast<size_t>(it - inputNames.begin());
    if (it == inputNames.end() || i >= inputDescs.size() || i >= channelOrders.size() || i >= inputFrames.size() ||
        i >= inputMats.size()) {
        VX_SYSLOG_ERROR("No input name as {}", inputName);
        throw std::runtime_error("Assertion error.");
    }
    const InputChannelOrder order = channelOrders[i];
    const TensorDesc &desc = inputDescs[i];
    const cv::Mat &frame = inputFrames[i];
    ncnn::Mat &input = inputMats[i];
    input.release();

    switch (order) {
    case InputChannelOrder::raw: {
        // A view of the frame's float planes; they must span c planes of
        // cstep floats, which a frame narrower than that cannot feed.
        const size_t planes = std::max<uint32_t>(desc.c, 1);
        const size_t needed =
            frame.dims == 2 && frame.rows > 0 && frame.cols > 0
                ? ((planes - 1) * PlaneStep(frame.cols, frame.rows) + size_t(frame.cols) * frame.rows) * sizeof(float)
                : 0;
        const size_t held = frame.total() * frame.elemSize();
        if (needed == 0 || frame.depth() != CV_32F || !frame.isContinuous() || held < needed) {
            VX_SYSLOG_ERROR("Input frame of {} does not hold {} float planes of {}x{}", inputName, planes, frame.cols,
                            frame.rows);
            return false;
        }
        input = ncnn::Mat(frame.cols, frame.rows, static_cast<int>(planes), frame.data, 4u);
        break;
    }
    case InputChannelOrder::rgb:
    case InputChannelOrder::bgr: {
        if (frame.type() != CV_8UC3 || !frame.isContinuous() || frame.cols != static_cast<int>(desc.w) ||
            frame.rows != static_cast<int>(desc.h)) {
            VX_SYSLOG_ERROR("Input frame of {} is not an 8-bit RGB image of {}x{}", inputName, desc.w, desc.h);
            return false;
        }
        const int pixelType = order == InputChannelOrder::rgb ? ncnn::Mat::PIXEL_RGB : ncnn::Mat::PIXEL_RGB2BGR;
        input = ncnn::Mat::from_pixels(frame.data, pixelType, static_cast<int>(desc.w), static_cast<int>(desc.h));
        break;
    }
    default:
        Refuse("CopyFrameToInputBuffer");
    }
    input.substract_mean_normalize(mean, scale);
    if (order == InputChannelOrder::raw) {
        // ncnn reads the reference count of a fed matrix when its first layer
        // works in place, and a view of outside memory has none: feed a copy.
        input = input.clone();
    }
    return true;
}

bool NcnnEngine::Run() {
    ncnn::Extractor extractor = network.create_extractor();
    for (size_t i = 0; i < inputNames.size() && i < inputMats.size(); ++i) {
        extractor.input(inputNames[i].c_str(), inputMats[i]);
    }
    const auto start = std::chrono::system_clock::now();
    for (const std::string &name : outputNames) {
        ncnn::Mat &output = outputs[name];
        output.release();
        if (extractor.extract(name.c_str(), output, 0) != 0) {
            VX_SYSLOG_ERROR("ncnn extract {} failed", name);
            return false;
        }
    }
    const auto end = std::chrono::system_clock::now();
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() / 1000) /
        1000.0f;
    VX_SYSLOG_DEBUG("ncnn extractor.extract time: {} ms", elapsed);
    return true;
}

const float *NcnnEngine::GetOutputBuffer(const std::string &outputName) {
    return static_cast<const float *>(outputs.at(outputName).data);
}

const float *NcnnEngine::GetOutputChannelBuffer(const std::string &outputName, int32_t channel) {
    const ncnn::Mat &output = outputs.at(outputName);
    if (channel < 0 || channel >= output.c || output.data == nullptr) {
        VX_SYSLOG_ERROR("Channel {} of output {} is outside 0 to {}", channel, outputName, output.c - 1);
        return nullptr;
    }
    return static_cast<const float *>(output.data) + static_cast<size_t>(channel) * output.cstep;
}

size_t NcnnEngine::GetOutputChannelLength(const std::string &outputName, int32_t channel) {
    const auto it = outputs.find(outputName);
    if (it == outputs.end()) {
        return 0;
    }
    const ncnn::Mat &output = it->second;
    if (channel < 0 || channel >= output.c || output.data == nullptr || output.elemsize != 4u) {
        return 0;
    }
    return static_cast<size_t>(output.w) * static_cast<size_t>(output.h);
}

}  // namespace optiva
}  // namespace qelt
