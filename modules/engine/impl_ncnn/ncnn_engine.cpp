#include "impl_ncnn/ncnn_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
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

bool FileWithin(const std::string &path, uint64_t limit, std::string &why, uint64_t *size) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a readable file";
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > limit) {
        why = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    if (size != nullptr) *size = static_cast<uint64_t>(info.st_size);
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

// One `id=value` entry of a layer as ncnn keeps it: an array form (id <=
// -23300, or values split by commas) takes the same slot as the plain id.
struct ParamEntry {
    bool array = false;
    std::vector<std::string> values;
};
using LayerParams = std::map<long long, ParamEntry>;

// Walks the .bin as ncnn's ModelBinFromDataReader reads it, blob by blob in
// the order each layer's load_model asks for them. A blob of load type 0
// starts with a 4-byte tag that says how its values are stored; type 1 blobs
// are plain fp32. ncnn allocates each blob before it reads it, and does not
// check every read (int8 scales), so a blob past the end of the file is
// refused here. After a layer whose reads are not walked the offsets are
// unknown: later tagged blobs count at their smallest storage (int8).
class WeightWalk {
public:
    WeightWalk(std::istream &bin, uint64_t size) : bin(bin), size(size) {}

    // Starts a layer: its parameters, no fault yet.
    void Layer(const LayerParams &layerParams) {
        params = &layerParams;
        fault.clear();
    }

    // The int ncnn's ParamDict::get(id, def) gives; ncnn would take the bits
    // of a value written as a float, or whatever an array left, as the int.
    long long Int(long long id, long long def) {
        const auto it = params->find(id);
        if (it == params->end()) return def;
        long long value = 0;
        if (it->second.array || it->second.values.size() != 1 || !ReadCount(it->second.values[0], value) ||
            value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            Fault("parameter " + std::to_string(id) + " is not an integer");
            return 0;
        }
        return value;
    }

    // A layer that reads weights not walked here.
    void LoseTrack() { exact = false; }

    // A blob behind a storage tag. ncnn hands an int8 blob on as bytes, which
    // only a layer that declares int8 scales for it takes as such (`int8Scaled`):
    // any other reads it as floats, past its end, or runs its int8 pipeline on
    // scales it never loaded.
    void Tagged(long long values, const char *blob, bool int8Scaled) {
        if (!fault.empty() || !Count(values) || !Take(4, blob)) return;
        if (!exact) {
            Take((static_cast<uint64_t>(values) + 3) / 4 * 4, blob);
            return;
        }
        unsigned char tag[4] = {};
        bin.clear();
        bin.seekg(static_cast<std::streamoff>(at - 4));
        if (!bin.read(reinterpret_cast<char *>(tag), 4)) {
            Fault("cannot read the storage tag of its " + std::string(blob));
            return;
        }
        const uint32_t value = tag[0] | tag[1] << 8 | uint32_t{tag[2]} << 16 | uint32_t{tag[3]} << 24;
        const uint64_t count = static_cast<uint64_t>(values);
        switch (value) {
            case 0:           // fp32
            case 0x0002C056:  // fp32, tagged
                Take(4 * count, blob);
                return;
            case 0x01306B47:  // fp16, padded to 4 bytes
                Take((2 * count + 3) / 4 * 4, blob);
                return;
            case 0x000D4B38:  // int8, padded to 4 bytes
                if (!int8Scaled) {
                    Fault("stores its " + std::string(blob) + " as int8 without int8 scales");
                    return;
                }
                Take((count + 3) / 4 * 4, blob);
                return;
            default:  // any other tag: a code book of 256 floats, then an index byte a value, padded to 4
                Take(256 * 4 + (count + 3) / 4 * 4, blob);
                return;
        }
    }

    void Plain(long long values, const char *blob) {
        if (fault.empty() && Count(values)) Take(4 * static_cast<uint64_t>(values), blob);
    }

    // ncnn multiplies the extents as ints.
    long long Product(const std::vector<long long> &extents) {
        long long product = 1;
        for (const long long extent : extents) {
            if (!Count(extent)) return 0;
            if (extent != 0 && product > std::numeric_limits<int>::max() / extent) {
                Fault("declares a blob of more than 2^31 values");
                return 0;
            }
            product *= extent;
        }
        return product;
    }

    // After the last layer. When every read was walked the blobs end where
    // the file does: bytes past them are a blob read as another storage (a
    // changed tag reads as a code book) or padding.
    void End() {
        if (exact && at != size) {
            Fault("the weights it declares end at byte " + std::to_string(at) + ", the weight file holds " +
                  std::to_string(size));
        }
    }

    std::string fault;  // the first fault of the layer

private:
    bool Count(long long values) {
        if (values >= 0) return true;
        Fault("declares a negative size");
        return false;
    }
    bool Take(uint64_t bytes, const char *blob) {
        at += bytes;
        if (at <= size) return true;
        Fault("needs weights past the end of the weight file: its " + std::string(blob) + " would end at byte " +
              std::to_string(at) + (exact ? "" : " at least") + ", the file holds " + std::to_string(size));
        return false;
    }
    void Fault(const std::string &what) {
        if (fault.empty()) fault = what;
    }

    std::istream &bin;
    const uint64_t size;
    uint64_t at = 0;
    bool exact = true;
    const LayerParams *params = nullptr;
};

// Layer types that read from the .bin but are not walked; Padding reads
// only its per-channel data.
const std::unordered_set<std::string> kUnwalkedWeightedTypes = {
    "DeformableConv2D", "LSTM", "GRU", "RNN", "MultiHeadAttention",
    "Quantize", "Dequantize", "Requantize", "RMSNorm"};

// The (de)convolutions that read weights and a bias only, each with the param
// id of its dynamic-weight switch (0: it has none).
const std::map<std::string, long long> kConvolutionsWithoutScales = {
    {"Deconvolution", 28},   {"DeconvolutionDepthWise", 28},   {"Convolution1D", 19},   {"ConvolutionDepthWise1D", 19},
    {"Deconvolution1D", 28}, {"DeconvolutionDepthWise1D", 28}, {"Convolution3D", 0},    {"ConvolutionDepthWise3D", 0},
    {"Deconvolution3D", 0},  {"DeconvolutionDepthWise3D", 0}};

// The layer types of image models that load weights, each with the blobs its
// load_model reads and the param ids they depend on (ncnn's
// src/layer/<type>.cpp). Other types read nothing from the .bin, or are
// among those not walked. Int8 weights are taken as such only by
// Convolution, ConvolutionDepthWise and InnerProduct with their int8 scales
// and by Gemm's constant A and B and Embed with their int8 scale switch.
void WalkLayerWeights(const std::string &type, WeightWalk &w) {
    const bool convolution = type == "Convolution" || type == "ConvolutionDepthWise";
    const auto withoutScales = kConvolutionsWithoutScales.find(type);
    if (convolution || withoutScales != kConvolutionsWithoutScales.end()) {
        const long long dynamicWeight = convolution ? 19 : withoutScales->second;
        if (dynamicWeight != 0 && w.Int(dynamicWeight, 0) != 0) return;  // weights come as a second input
        const long long outputs = w.Int(0, 0);
        const long long int8 = convolution ? w.Int(8, 0) : 0;  // int8 scales after the bias
        const bool int8Scaled =
            type == "Convolution" ? int8 != 0 : int8 == 1 || int8 == 2 || int8 == 101 || int8 == 102;
        w.Tagged(w.Int(6, 0), "weights", int8Scaled);
        if (w.Int(5, 0) != 0) w.Plain(outputs, "bias");
        if (!convolution) return;
        if (type == "Convolution") {
            if (int8 != 0) {
                w.Plain(outputs, "weight scales");
                w.Plain(1, "input scale");
            }
        } else if (int8 == 1 || int8 == 101) {
            w.Plain(w.Int(7, 1), "weight scales");
            w.Plain(1, "input scale");
        } else if (int8 == 2 || int8 == 102) {
            w.Plain(1, "weight scale");
            w.Plain(1, "input scale");
        }
        if (int8 > 100) w.Plain(1, "output scale");
    } else if (type == "InnerProduct") {
        const long long outputs = w.Int(0, 0);
        const bool int8Scaled = w.Int(8, 0) != 0;
        w.Tagged(w.Int(2, 0), "weights", int8Scaled);
        if (w.Int(1, 0) != 0) w.Plain(outputs, "bias");
        if (int8Scaled) {
            w.Plain(outputs, "weight scales");
            w.Plain(1, "input scale");
        }
    } else if (type == "Embed") {
        const bool int8Scaled = w.Int(18, 0) != 0;
        w.Tagged(w.Int(3, 0), "weights", int8Scaled);
        if (w.Int(2, 0) != 0) w.Plain(w.Int(0, 0), "bias");
        if (int8Scaled) w.Plain(1, "weight scale");
    } else if (type == "Gemm") {
        const long long m = w.Int(7, 0), n = w.Int(8, 0), k = w.Int(9, 0);
        const bool constantA = w.Int(4, 0) == 1, constantB = w.Int(5, 0) == 1;
        const bool int8Scaled = w.Int(18, 0) != 0;  // C has no scale
        if (constantA) w.Tagged(w.Product({k, m}), "A", int8Scaled);
        if (constantB) w.Tagged(w.Product({n, k}), "B", int8Scaled);
        const long long broadcastC = w.Int(10, 0);  // the shape of a constant C
        if (w.Int(6, 0) == 1) {
            if (broadcastC == 0) w.Tagged(1, "C", false);
            if (broadcastC == 1 || broadcastC == 2) w.Tagged(m, "C", false);
            if (broadcastC == 3) w.Tagged(w.Product({n, m}), "C", false);
            if (broadcastC == 4) w.Tagged(n, "C", false);
        }
        if (int8Scaled) {
            if (constantA) w.Plain(m, "A scales");
            if (constantB) w.Plain(1, "B scale");
        }
    } else if (type == "BatchNorm") {
        const long long channels = w.Int(0, 0);
        for (const char *blob : {"slope", "mean", "variance", "bias"}) w.Plain(channels, blob);
    } else if (type == "Scale") {
        const long long size = w.Int(0, 0);
        if (size == -233) return;  // the scale is a second input
        w.Plain(size, "scale");
        if (w.Int(1, 0) != 0) w.Plain(size, "bias");
    } else if (type == "PReLU") {
        w.Plain(w.Int(0, 0), "slope");
    } else if (type == "Bias") {
        w.Plain(w.Int(0, 0), "bias");
    } else if (type == "Normalize") {
        w.Plain(w.Int(3, 0), "scale");
    } else if (type == "InstanceNorm" || type == "LayerNorm" || type == "GroupNorm") {
        const bool group = type == "GroupNorm";
        if (w.Int(group ? 3 : 2, 1) == 0) return;  // no affine terms
        const long long size = w.Int(group ? 1 : 0, 0);
        w.Plain(size, "gamma");
        w.Plain(size, "beta");
    } else if (type == "MemoryData") {
        const long long width = w.Int(0, 0), height = w.Int(1, 0), depth = w.Int(11, 0), channels = w.Int(2, 0);
        const long long count = depth != 0      ? w.Product({width, height, depth, channels})
                                : channels != 0 ? w.Product({width, height, channels})
                                : height != 0   ? w.Product({width, height})
                                                : w.Product({width});
        const long long loadType = w.Int(21, 1);
        if (width == 0 && height == 0 && depth == 0 && channels == 0) return;  // nothing is read
        if (loadType == 0) w.Tagged(count, "data", false);
        if (loadType == 1) w.Plain(count, "data");
    } else if (kUnwalkedWeightedTypes.count(type) != 0 || (type == "Padding" && w.Int(6, 0) != 0)) {
        w.LoseTrack();
    }
}

// Walks the .param text as ncnn does, token by token, and refuses what ncnn
// would act on unchecked: the layer and blob totals it sizes its lists from,
// each layer's bottom and top counts, more blobs than the total (ncnn writes
// them past its blob list), a bottom no earlier layer produces (ncnn runs
// the producer of every blob it needs), tokens longer than ncnn's fixed
// buffers read (it would split them and parse a different graph), array
// lengths beyond the values given, and weight blobs that the .bin does not
// hold whole.
bool CheckParamText(const std::string &text, WeightWalk &weights, std::string &why) {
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
    std::unordered_set<std::string> produced;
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
        const std::string &type = tokens[at];
        at += 4;
        for (long long j = 0; j < bottoms + tops; ++j, ++at) {
            const std::string &blob = tokens[at];
            if (blob.size() > 255) {
                why = where + " names a blob longer than 255 characters";
                return false;
            }
            if (j < bottoms && produced.count(blob) == 0) {
                why = where + " reads blob " + blob + ", which no earlier layer produces";
                return false;
            }
            // Every top takes the next blob slot.
            if (j >= bottoms) {
                produced.insert(blob);
                if (++blobIndex > blobs) {
                    why = where + " uses more blobs than the " + std::to_string(blobs) + " counted";
                    return false;
                }
            }
        }
        // id=value entries, values of at most 15 characters; an array is
        // id=length,v1,...,vlength with id <= -23300.
        LayerParams params;
        bool shapeHint = false;  // ncnn's id 30 holds a list of values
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
            const bool oldArray = id <= -23300;
            // ncnn keeps the last list given for an id; a value that starts
            // with a letter or a quote is a string, commas and all.
            const bool list = oldArray || (entry.find(',', eq) != std::string::npos &&
                                           !std::isalpha(static_cast<unsigned char>(entry[eq + 1])) &&
                                           entry[eq + 1] != '"');
            if (list && (oldArray ? -id - 23300 : id) == 30) {
                shapeHint = !oldArray || length > 0;
            }
            params[oldArray ? -id - 23300 : id] = ParamEntry{oldArray || values.size() > 1, std::move(values)};
        }
        // ncnn divides the shape hints among the tops.
        if (shapeHint && tops == 0) {
            why = where + " has a shape hint but no tops";
            return false;
        }
        weights.Layer(params);
        WalkLayerWeights(type, weights);
        if (!weights.fault.empty()) {
            why = where + " (" + type + ") " + weights.fault;
            return false;
        }
    }
    weights.End();
    if (!weights.fault.empty()) {
        why = weights.fault;
        return false;
    }
    return true;
}

// The checks ncnn does not make on a file it is given; on refusal `why` says why.
bool CheckModelFiles(const std::string &paramPath, const std::string &weightPath, std::string &why) {
    uint64_t weightBytes = 0;
    if (!FileWithin(paramPath, kMaxParamBytes, why, nullptr)) {
        why = paramPath + ": " + why;
        return false;
    }
    if (!FileWithin(weightPath, kMaxWeightBytes, why, &weightBytes)) {
        why = weightPath + ": " + why;
        return false;
    }
    std::ifstream in(paramPath, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        why = paramPath + ": cannot be read";
        return false;
    }
    std::ifstream bin(weightPath, std::ios::binary);
    if (!bin) {
        why = weightPath + ": cannot be read";
        return false;
    }
    WeightWalk weights(bin, weightBytes);
    if (!CheckParamText(text, weights, why)) {
        why = paramPath + ": " + why;
        return false;
    }
    return true;
}

void SetOptions(ncnn::Option &opt) {
    opt.num_threads = kNcnnThreads;
    opt.use_winograd_convolution = true;
    opt.use_sgemm_convolution = true;
    opt.use_bf16_storage = false;
    opt.use_packing_layout = false;
}

}  // namespace

NcnnEngine::NcnnEngine() : network(std::make_unique<ncnn::Net>()) {}

NcnnEngine::~NcnnEngine() { Release(); }

bool NcnnEngine::Initialize(const std::string &modelPath) {
    SetOptions(network->opt);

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
    } else if (network->load_param(paramPath.c_str()) != 0) {
        VX_SYSLOG_ERROR("ncnn cannot load parameter file {}", paramPath);
        DropNetwork();
    } else if (network->load_model(weightPath.c_str()) != 0) {
        VX_SYSLOG_ERROR("ncnn cannot load weight file {}", weightPath);
        DropNetwork();
    }

    for (const char *name : network->input_names()) {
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

void NcnnEngine::DropNetwork() {
    network = std::make_unique<ncnn::Net>();
    SetOptions(network->opt);
}

void NcnnEngine::LogModelOutputs() {
    std::vector<std::string> modelOutputs;
    const std::vector<const char *> &networkOutputs = network->output_names();
    if (networkOutputs.size() == outputNames.size()) {
        modelOutputs.assign(networkOutputs.begin(), networkOutputs.end());
    } else {
        for (const ncnn::Blob &blob : network->blobs()) {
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
        // The frame holds c float planes cstep apart. Each plane's values are
        // copied, so the bytes read are the bytes checked, and mean and scale
        // change the copy, never the caller's frame.
        const size_t planes = std::max<uint32_t>(desc.c, 1);
        const size_t planeValues =
            frame.dims == 2 && frame.rows > 0 && frame.cols > 0 ? size_t(frame.cols) * frame.rows : 0;
        const size_t step = PlaneStep(frame.cols, frame.rows);
        const size_t needed = planeValues == 0 ? 0 : ((planes - 1) * step + planeValues) * sizeof(float);
        const size_t held = frame.total() * frame.elemSize();
        if (needed == 0 || frame.depth() != CV_32F || !frame.isContinuous() || held < needed) {
            VX_SYSLOG_ERROR("Input frame of {} does not hold {} float planes of {}x{}", inputName, planes, frame.cols,
                            frame.rows);
            return false;
        }
        input.create(frame.cols, frame.rows, static_cast<int>(planes), sizeof(float));
        if (input.empty()) {
            VX_SYSLOG_ERROR("Input frame of {} cannot be copied", inputName);
            return false;
        }
        const float *source = frame.ptr<float>();
        for (size_t q = 0; q < planes; ++q) {
            std::memcpy(static_cast<float *>(input.data) + q * input.cstep, source + q * step,
                        planeValues * sizeof(float));
        }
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
    return true;
}

bool NcnnEngine::Run() {
    ncnn::Extractor extractor = network->create_extractor();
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
