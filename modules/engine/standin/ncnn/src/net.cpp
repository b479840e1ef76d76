// Net and Extractor over the shared graph: the files are read once into the
// graph; each extraction runs the part of it that the requested blob (and the
// other outputs computable from the same inputs) need, on a cached OpenCV net.
#include "ncnn/net.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "qelt/common/logging.h"
#include "standin/graph.h"
#include "standin/ncnn_format.h"

namespace ncnn {

namespace {

// Size caps for ReadFile: 64 MiB for the text parameter file and 4 GiB for the weights.
constexpr std::uint64_t kMaxParamBytes = 64ull << 20;
constexpr std::uint64_t kMaxModelBytes = 4ull << 30;
// Input of a net that computes constants only ('#' is refused in names read from a file).
const std::string kUnusedInput = "#unused";

// Opens at the end to learn the size and refuses a file larger than cap before allocating
// anything. It then reads the whole file in one call.
bool ReadFile(const char *path, std::uint64_t cap, std::string &bytes, std::string &error) {
    if (path == nullptr) {
        error = "no path";
        return false;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open";
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > cap) {
        error = "file size out of range";
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(bytes.data(), size)) {
        error = "read failed";
        return false;
    }
    return true;
}

// A blob in OpenCV's layout as an ncnn matrix: [1, w], [1, h, w] or [1, c, h, w].
bool ToNcnn(const cv::Mat &blob, Mat &out, std::string &error) {
    // A leading batch of 1 is dropped, so [1, 3, 4, 5] becomes c 3, h 4, w 5, and [1, 10] becomes
    // w 10. A 4-D blob whose batch is not 1 keeps four dimensions and is refused.
    std::vector<int> shape(blob.size.p, blob.size.p + blob.dims);
    if (shape.size() >= 2 && shape[0] == 1) {
        shape.erase(shape.begin());
    }
    if (shape.empty() || shape.size() > 3 || blob.type() != CV_32F || !blob.isContinuous()) {
        error = "blob of " + std::to_string(blob.dims) + " dimensions has no ncnn layout";
        return false;
    }
    const float *src = blob.ptr<float>();
    if (shape.size() == 1) {
        out.create(shape[0]);
    } else if (shape.size() == 2) {
        out.create(shape[1], shape[0]);
    } else {
        out.create(shape[2], shape[1], shape[0]);
    }
    if (out.empty()) {
        error = "blob is empty";
        return false;
    }
    // OpenCV planes sit back to back while ncnn planes are cstep floats apart, so each of the c
    // planes is copied on its own.
    const std::size_t area = static_cast<std::size_t>(out.w) * out.h;
    for (int q = 0; q < out.c; ++q) {
        std::memcpy(static_cast<float *>(out.data) + out.cstep * q, src + area * q, area * sizeof(float));
    }
    return true;
}

// Accepts only unpacked 4-byte elements in 1 to 3 dimensions, which is what BlobView can describe.
bool CheckInput(const Mat &in, std::string &error) {
    if (in.empty() || in.elemsize != 4 || in.elempack > 1 || in.dims < 1 || in.dims > 3) {
        error = "input must be a non-empty fp32 matrix of 1 to 3 dimensions";
        return false;
    }
    return true;
}

// The matrix in OpenCV's layout without a copy: planes stay `cstep` apart
// (OpenCV copies the input into the net anyway).
cv::Mat BlobView(const Mat &in) {
    // A leading batch dimension of 1 is added, so 1-D and 2-D inputs become [1, w] and [1, h, w]
    // with dense steps, which suits a single plane.
    if (in.dims == 1) {
        const int sizes[] = {1, in.w};
        return cv::Mat(2, sizes, CV_32F, in.data);
    }
    if (in.dims == 2) {
        const int sizes[] = {1, in.h, in.w};
        return cv::Mat(3, sizes, CV_32F, in.data);
    }
    const int sizes[] = {1, in.c, in.h, in.w};
    // Steps are in bytes: channel planes are cstep floats apart and rows are w floats apart, so
    // any padding between planes is skipped.
    const size_t steps[] = {in.cstep * in.c * 4, in.cstep * 4, static_cast<size_t>(in.w) * 4};
    return cv::Mat(4, sizes, CV_32F, in.data, steps);
}

}  // namespace

// -1 marks a blob with no producer or no consumer yet.
Blob::Blob() : producer(-1), consumer(-1) {}

// Holds an OpenCV net for one sorted target list, its graph inputs in feed order, and the input
// shapes last accepted by the checks. The checks rerun only when the shapes change.
struct CachedNet {
    cv::dnn::Net net;
    std::vector<std::string> inputs;
    std::vector<cv::dnn::MatShape> checkedShapes;
};

// State behind Net. LoadParam fills the parsed file and the blob, input and output lists.
// LoadModel then fills the graph, the name aliases, the blob set and the per-blob input
// dependencies. ready is set only after both succeed, and nets caches one OpenCV net per target
// list.
struct NetPrivate {
    vexa::standin::ncnn_format::ParamFile param;
    bool paramLoaded = false;
    std::vector<Blob> blobs;
    std::vector<const char *> inputNames;
    std::vector<const char *> outputNames;

    vexa::standin::Graph graph;
    std::map<std::string, std::string> aliases;
    std::set<std::string> graphBlobs;
    std::map<std::string, std::set<std::string>> neededInputs;  // by blob: the graph inputs it depends on
    bool ready = false;

    std::mutex mutex;  // the OpenCV nets run one extraction at a time
    std::map<std::vector<std::string>, CachedNet> nets;

    void Refuse(const std::string &what, const std::string &fault) {
        VX_SYSLOG_ERROR("ncnn model {}: {}", what, fault);
    }

    // Drops everything derived from the weights but keeps the parsed param file, so load_model can
    // be retried without calling load_param again.
    void ClearModel() {
        graph = {};
        aliases.clear();
        graphBlobs.clear();
        neededInputs.clear();
        nets.clear();
        ready = false;
    }

    void Clear() {
        ClearModel();
        param = {};
        paramLoaded = false;
        blobs.clear();
        inputNames.clear();
        outputNames.clear();
    }

    // Maps a name from the param file to its graph name through aliases, or returns the name
    // unchanged.
    std::string Resolve(const std::string &name) const {
        auto it = aliases.find(name);
        return it == aliases.end() ? name : it->second;
    }

    int LoadParam(std::string_view text, const std::string &what) {
        Clear();
        std::string error;
        if (!vexa::standin::ncnn_format::ParseParam(text, param, error)) {
            Refuse(what, error);
            param = {};
            return -1;
        }
        // index maps a blob name to its position in blobs. at cannot miss here because ParseParam
        // already required every bottom to come from an earlier layer. A blob read by several
        // layers keeps the last of them as its consumer.
        std::unordered_map<std::string, int> index;
        for (std::size_t i = 0; i < param.layers.size(); ++i) {
            const auto &layer = param.layers[i];
            for (const auto &bottom : layer.bottoms) {
                blobs[index.at(bottom)].consumer = static_cast<int>(i);
            }
            for (const auto &top : layer.tops) {
                index[top] = static_cast<int>(blobs.size());
                Blob blob;
                blob.name = top;
                blob.producer = static_cast<int>(i);
                blobs.push_back(blob);
            }
        }
        // inputNames and outputNames hold c_str pointers into blobs, which stays unchanged until
        // the next Clear.
        for (const auto &layer : param.layers) {
            if (layer.type == "Input") {
                for (const auto &top : layer.tops) {
                    inputNames.push_back(blobs[index.at(top)].name.c_str());
                }
            }
        }
        // A blob that no layer reads counts as an output.
        for (const auto &blob : blobs) {
            if (blob.consumer < 0) {
                outputNames.push_back(blob.name.c_str());
            }
        }
        paramLoaded = true;
        return 0;
    }

    int LoadModel(const std::string &bytes, const std::string &what) {
        ClearModel();
        if (!paramLoaded) {
            Refuse(what, "no parameter file loaded");
            return -1;
        }
        std::string error;
        cv::dnn::Net full;
        if (!vexa::standin::ncnn_format::BuildGraph(param, reinterpret_cast<const unsigned char *>(bytes.data()),
                                                    bytes.size(), graph, aliases, error) ||
            !vexa::standin::BuildNet(graph, full, error)) {
            Refuse(what, error);
            ClearModel();
            return -1;
        }
        // Dependencies are built in graph layer order. Each output depends on the union of its
        // layer inputs' dependencies; for example, inputs depending on {a} and {b} give {a, b}.
        // Outputs of layers with no inputs depend on nothing. If a layer input has no entry yet,
        // at throws, and load_model catches it.
        for (const auto &input : graph.inputs) {
            graphBlobs.insert(input);
            neededInputs[input] = {input};
        }
        for (const auto &layer : graph.layers) {
            std::set<std::string> needed;
            for (const auto &input : layer.inputs) {
                const auto &more = neededInputs.at(input);
                needed.insert(more.begin(), more.end());
            }
            for (const auto &output : layer.outputs) {
                graphBlobs.insert(output);
                neededInputs[output] = needed;
            }
        }
        ready = true;
        return 0;
    }

    // The net computing `targets`, built on first use.
    CachedNet *NetFor(const std::vector<std::string> &targets, std::string &error) {
        // targets is the cache key; extract sorts and deduplicates it so the same set always hits
        // one entry.
        auto it = nets.find(targets);
        if (it != nets.end()) {
            return &it->second;
        }
        vexa::standin::Graph pruned = vexa::standin::Prune(graph, targets);
        if (pruned.inputs.empty()) {
            // OpenCV needs a consumed input even when only constants are asked for
            pruned.inputs.push_back(kUnusedInput);
            pruned.layers.insert(pruned.layers.begin(),
                                 vexa::standin::GraphLayer{
                                     "Identity", kUnusedInput + "#sink", {}, {kUnusedInput}, {kUnusedInput + "#sink"}});
        }
        CachedNet cached;
        if (!vexa::standin::BuildNet(pruned, cached.net, error)) {
            return nullptr;
        }
        cached.inputs = pruned.inputs;
        // The returned pointer stays valid as later entries are added, because std::map does not
        // move its elements.
        return &nets.emplace(targets, std::move(cached)).first->second;
    }
};

struct ExtractorPrivate {
    const Net *net = nullptr;
    int numThreads = 0;
    std::map<std::string, Mat> inputs;   // by graph input name; external data stays the caller's
    std::map<std::string, Mat> results;  // by blob name, until the inputs change
};

// Runs the net that computes `targets` on the given inputs and keeps the blobs.
bool Compute(NetPrivate &net, ExtractorPrivate &ex, const std::vector<std::string> &targets, std::string &error) {
    // The lock covers building, feeding and the forward pass, since setInput and forward change
    // the shared cached net.
    std::lock_guard<std::mutex> lock(net.mutex);
    try {
        CachedNet *cached = net.NetFor(targets, error);
        if (cached == nullptr) {
            return false;
        }
        std::vector<cv::dnn::MatShape> shapes;
        for (const auto &input : cached->inputs) {
            // ex.inputs.at finds every real input because extract checks computable first. The
            // dummy input gets a single zero.
            const cv::Mat blob =
                input == kUnusedInput ? cv::Mat(1, 1, CV_32F, cv::Scalar(0)) : BlobView(ex.inputs.at(input));
            shapes.emplace_back(blob.size.p, blob.size.p + blob.dims);
            cached->net.setInput(blob, input);
        }
        // Shape and weight checks run once per new set of input shapes.
        if (shapes != cached->checkedShapes) {
            if (!vexa::standin::CheckShapes(cached->net, shapes, error) ||
                !vexa::standin::CheckLayerWeights(cached->net, shapes, error)) {
                return false;
            }
            cached->checkedShapes = shapes;
        }
        // cv::setNumThreads is process-wide, so the last value set here stays in effect for every
        // extractor.
        if (ex.numThreads > 0 && cv::getNumThreads() != ex.numThreads) {
            cv::setNumThreads(ex.numThreads);
        }
        std::vector<cv::Mat> outs;
        // forward fills outs in the order of targets, which pairs outs[i] with targets[i].
        cached->net.forward(outs, targets);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Mat m;
            if (!ToNcnn(outs[i], m, error)) {
                error = "blob " + targets[i] + ": " + error;
                return false;
            }
            ex.results[targets[i]] = m;
        }
    } catch (const cv::Exception &e) {
        error = e.what();
        return false;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    return true;
}

Net::Net() : d(std::make_unique<NetPrivate>()) {}

Net::~Net() = default;

int Net::load_param(const char *protopath) {
    std::string text;
    std::string error;
    const std::string what = protopath != nullptr ? protopath : "(null)";
    try {
        // On a read failure the whole net is cleared, including any earlier param file and
        // weights.
        if (!ReadFile(protopath, kMaxParamBytes, text, error)) {
            d->Clear();
            d->Refuse(what, error);
            return -1;
        }
        return d->LoadParam(text, what);
    } catch (const std::exception &e) {
        d->Clear();
        d->Refuse(what, e.what());
        return -1;
    }
}

// mem must be NUL-terminated text; the string_view it becomes ends at the first NUL.
int Net::load_param_mem(const char *mem) {
    if (mem == nullptr) {
        d->Clear();
        return -1;
    }
    try {
        return d->LoadParam(mem, "(memory)");
    } catch (const std::exception &e) {
        d->Clear();
        d->Refuse("(memory)", e.what());
        return -1;
    }
}

int Net::load_model(const char *modelpath) {
    std::string bytes;
    std::string error;
    const std::string what = modelpath != nullptr ? modelpath : "(null)";
    try {
        // A failure clears only the weights and the derived state; the param file stays loaded.
        if (!ReadFile(modelpath, kMaxModelBytes, bytes, error)) {
            d->ClearModel();
            d->Refuse(what, error);
            return -1;
        }
        return d->LoadModel(bytes, what);
    } catch (const std::exception &e) {  // out of memory, or OpenCV refusing the net
        d->ClearModel();
        d->Refuse(what, e.what());
        return -1;
    }
}

void Net::clear() { d->Clear(); }

const std::vector<Blob> &Net::blobs() const { return d->blobs; }

const std::vector<const char *> &Net::input_names() const { return d->inputNames; }

const std::vector<const char *> &Net::output_names() const { return d->outputNames; }

Extractor Net::create_extractor() const { return Extractor(this, d->blobs.size()); }

// The size argument is ignored. The thread count is copied from the net's options at creation.
Extractor::Extractor(const Net *net, size_t) : d(std::make_unique<ExtractorPrivate>()) {
    d->net = net;
    d->numThreads = net->opt.num_threads;
}

Extractor::~Extractor() = default;

// A copy takes the source's inputs and results, so it can extract without setting the inputs
// again.
Extractor::Extractor(const Extractor &other) : d(std::make_unique<ExtractorPrivate>(*other.d)) {}

Extractor &Extractor::operator=(const Extractor &other) {
    if (this != &other) {
        *d = *other.d;
    }
    return *this;
}

void Extractor::clear() {
    d->inputs.clear();
    d->results.clear();
}

void Extractor::set_light_mode(bool) {}

void Extractor::set_num_threads(int num_threads) { d->numThreads = num_threads; }

int Extractor::input(const char *blob_name, const Mat &in) {
    NetPrivate &net = *d->net->d;
    // Only names that resolve to graph inputs are accepted. Setting an input drops all results,
    // since any of them may depend on it.
    if (blob_name == nullptr || !net.ready) {
        return -1;
    }
    const std::string name = net.Resolve(blob_name);
    if (std::find(net.graph.inputs.begin(), net.graph.inputs.end(), name) == net.graph.inputs.end()) {
        VX_SYSLOG_ERROR("ncnn input {}: not an input blob of the network", blob_name);
        return -1;
    }
    std::string error;
    if (!CheckInput(in, error)) {
        VX_SYSLOG_ERROR("ncnn input {}: {}", blob_name, error);
        return -1;
    }
    d->inputs[name] = in;
    d->results.clear();
    return 0;
}

int Extractor::extract(const char *blob_name, Mat &feat, int) {
    NetPrivate &net = *d->net->d;
    if (blob_name == nullptr) {
        return -1;
    }
    if (!net.ready) {
        VX_SYSLOG_ERROR("ncnn extract {}: the network is not loaded", blob_name);
        return -1;
    }
    const std::string name = net.Resolve(blob_name);
    if (net.graphBlobs.count(name) == 0) {
        VX_SYSLOG_ERROR("ncnn extract {}: no such blob", blob_name);
        return -1;
    }
    // Lookup order is a cached result, then a blob given as input, then a new computation.
    if (auto hit = d->results.find(name); hit != d->results.end()) {
        feat = hit->second;
        return 0;
    }
    if (auto given = d->inputs.find(name); given != d->inputs.end()) {
        feat = given->second;
        return 0;
    }
    // A blob is computable when every graph input it depends on has been set; a blob that depends
    // only on constants needs none.
    auto computable = [&](const std::string &blob) {
        for (const auto &input : net.neededInputs.at(blob)) {
            if (d->inputs.count(input) == 0) {
                return false;
            }
        }
        return true;
    };
    if (!computable(name)) {
        VX_SYSLOG_ERROR("ncnn extract {}: an input it needs was not given", blob_name);
        return -1;
    }
    // the other outputs come along, so extracting them next costs nothing
    std::vector<std::string> targets{name};
    for (const char *output : net.outputNames) {
        const std::string resolved = net.Resolve(output);
        // Outputs that were given as inputs, or that lack an input, are left out, so adding them
        // cannot make the run fail for lack of data.
        if (resolved != name && net.graphBlobs.count(resolved) != 0 && d->inputs.count(resolved) == 0 &&
            computable(resolved)) {
            targets.push_back(resolved);
        }
    }
    // Sorting turns the target list into a canonical key for the cache in NetFor.
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());

    std::string error;
    // a fault in another output's branch must not keep this blob from being computed
    if (!Compute(net, *d, targets, error) && (targets.size() == 1 || !Compute(net, *d, {name}, error))) {
        VX_SYSLOG_ERROR("ncnn extract {}: {}", blob_name, error);
        return -1;
    }
    // results now holds name, since Compute stored every target it ran.
    feat = d->results.at(name);
    return 0;
}

}  // namespace ncnn
