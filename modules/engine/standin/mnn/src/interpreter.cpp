/*
 * Loads a model buffer into an Interpreter and turns it into sessions that OpenCV's dnn module
 * runs. The Interpreter owns one Content, which holds the bytes, the parsed Model and every
 * Session. Each Session owns its cv::dnn::Net and every Tensor it hands out, so the pointers in
 * its input and output maps die with releaseSession or with the Interpreter. createSession prunes
 * the graph to the outputs, builds and checks the net, then sizes the tensors. runSession sets the
 * input tensors on the net, runs forward and copies the results into the output tensors, while
 * releaseModel frees only the model and its bytes.
 */
#include "MNN/Interpreter.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_set>

#include "model_reader.h"
#include "qelt/common/logging.h"

namespace MNN {

using vexa::standin::mnn::Model;

// Owned by the Interpreter and deleted with it, together with every session in `sessions`.
struct Content {
    std::string source;  // file name or "<buffer>", for the logs
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<Model> model;
    std::vector<std::unique_ptr<Session>> sessions;
};

// Built only by createSession. outputNames and outputShapes are parallel lists in which index i
// describes the same output, and feeds may hold a placeholder that inputs lacks.
class Session {
public:
    cv::dnn::Net net;
    std::string source;
    std::string firstInput;                               // for getSessionInput without a name
    std::vector<std::pair<std::string, Tensor*>> feeds;   // the net's inputs and their tensors
    std::vector<std::string> outputNames;
    std::vector<cv::dnn::MatShape> outputShapes;          // as the net gives them
    // Owns every tensor of the session; feeds, inputs and outputs only point into it.
    std::vector<std::unique_ptr<Tensor>> tensors;
    std::map<std::string, Tensor*> inputs;
    std::map<std::string, Tensor*> outputs;
};

namespace {

// Larger files are refused before reading: no model of this system comes near.
constexpr std::streamoff kMaxModelFileBytes = std::streamoff{1} << 30;

// Returned for a null session, so that the getters can still give a reference; the function-local
// static is built on first use.
const std::map<std::string, Tensor*>& EmptyMap() {
    static const std::map<std::string, Tensor*> empty;
    return empty;
}

// Session tensors are NCHW. The result is null when Tensor::create rejects the shape, and only a
// non-null tensor is kept.
Tensor* MakeTensor(Session& session, const cv::dnn::MatShape& shape) {
    Tensor* tensor = Tensor::create<float>(shape, nullptr, Tensor::CAFFE);
    if (tensor) session.tensors.emplace_back(tensor);
    return tensor;
}

// Sum of the elements of every blob a session may hold: far above any model
// of this system, low enough that a forged model cannot exhaust memory.
constexpr std::int64_t kMaxSessionElements = std::int64_t{1} << 28;

// What the shared checks leave: the memory all blobs take together, which no
// per-blob cap bounds, and the per-channel values of a Scale layer (the form
// Scale and BatchNorm ops take) against the channels of its input.
bool CheckSessionShapes(cv::dnn::Net& net, const vexa::standin::Graph& graph,
                        const std::vector<cv::dnn::MatShape>& inputShapes, std::string& error) {
    std::vector<int> ids;
    std::vector<std::vector<cv::dnn::MatShape>> in, out;
    // getLayersShapes fills ids, in and out in parallel: entry i is layer ids[i] with its input
    // and output shapes.
    net.getLayersShapes(inputShapes, ids, in, out);
    std::int64_t elements = 0;  // the net's input layer included
    for (const auto& shapes : out) {
        for (const auto& shape : shapes) elements += cv::dnn::total(shape);
    }
    // 2^28 floats take 1 GiB at 4 bytes each.
    if (elements > kMaxSessionElements) {
        error = "the blobs would hold " + std::to_string(elements) + " values together, more than " +
                std::to_string(kMaxSessionElements);
        return false;
    }
    std::map<int, std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i) at[ids[i]] = i;
    for (const auto& layer : graph.layers) {
        if (layer.type != "Scale" || layer.params.blobs.empty()) continue;
        // The layer is found through the id the net gives its first output's name; a layer the net
        // lacks, or one without input shapes, is passed over.
        const auto it = at.find(net.getLayerId(layer.outputs[0]));
        if (it == at.end() || in[it->second].empty()) continue;
        const cv::dnn::MatShape& shape = in[it->second][0];
        const auto values = static_cast<std::int64_t>(layer.params.blobs[0].total());
        // The value count must equal the channel extent, e.g. an input of 1x64x56x56 needs 64
        // values.
        if (shape.size() < 2 || values != shape[1]) {
            error = "op '" + layer.name + "' has " + std::to_string(values) + " values per channel, its input " +
                    std::to_string(shape.size() < 2 ? 0 : shape[1]) + " channels";
            return false;
        }
    }
    return true;
}

// A net whose outputs are all constants still needs an input OpenCV consumes:
// a placeholder of one value, named apart from every blob and layer.
std::string AddPlaceholderInput(vexa::standin::Graph& graph) {
    std::unordered_set<std::string> taken;
    for (const auto& layer : graph.layers) {
        taken.insert(layer.name);
        taken.insert(layer.outputs.begin(), layer.outputs.end());
    }
    std::string name = "#unused";
    while (taken.count(name) != 0 || taken.count(name + "#sink") != 0) name += '#';
    graph.inputs.push_back(name);
    // Inserted at the front, the Identity layer reads the placeholder and writes the sink name.
    graph.layers.insert(graph.layers.begin(),
                        vexa::standin::GraphLayer{"Identity", name + "#sink", {}, {name}, {name + "#sink"}});
    return name;
}

}  // namespace

Interpreter::Interpreter(Content* net) : mNet(net) {}

Interpreter::~Interpreter() { delete mNet; }

void Interpreter::destroy(Interpreter* net) { delete net; }

Interpreter* Interpreter::createFromFile(const char* file) {
    if (!file) {
        VX_SYSLOG_ERROR("MNN model: no file name given");
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // Opened at the end, so tellg gives the file's size; a file that does not open gives -1 and is
    // refused, as is an empty one.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size <= 0 || size > kMaxModelFileBytes) {
        VX_SYSLOG_ERROR("MNN model {}: cannot be read or has an unusable size", file);
        return nullptr;
    }
    auto content = std::make_unique<Content>();
    content->source = file;
    content->buffer.resize(static_cast<std::size_t>(size));
    // Back to the start after measuring.
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(content->buffer.data()), size)) {
        VX_SYSLOG_ERROR("MNN model {}: read failed", file);
        return nullptr;
    }
    return Load(std::move(content));
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    if (!buffer || size == 0) {
        VX_SYSLOG_ERROR("MNN model <buffer>: empty");
        return nullptr;
    }
    auto content = std::make_unique<Content>();
    content->source = "<buffer>";
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    content->buffer.assign(bytes, bytes + size);
    return Load(std::move(content));
}

// Parses the bytes into the content's Model. The Interpreter takes the content only on success; on
// failure the unique_ptr frees it after logging, which is why content is still usable at the log
// line.
Interpreter* Interpreter::Load(std::unique_ptr<Content> content) {
    std::string error;
    try {
        content->model = std::make_unique<Model>();
        if (vexa::standin::mnn::ReadModel(content->buffer.data(), content->buffer.size(), *content->model, error)) {
            return new Interpreter(content.release());
        }
    } catch (const std::exception& e) {  // OpenCV's or the allocator's
        error = e.what();
    }
    VX_SYSLOG_ERROR("MNN model {}: {}", content->source, error);
    return nullptr;
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    if (!mNet->model) {
        VX_SYSLOG_ERROR("MNN model {}: session requested after the model was released", mNet->source);
        return nullptr;
    }
    const Model& model = *mNet->model;
    auto session = std::make_unique<Session>();
    session->source = mNet->source;
    std::string error;
    // Only what the outputs need is built.
    vexa::standin::Graph graph = vexa::standin::Prune(model.graph, model.outputs);
    // Pruning leaves no input when the outputs need only constants, and the placeholder then gives
    // the net one.
    const std::string placeholder = graph.inputs.empty() ? AddPlaceholderInput(graph) : std::string();
    if (!vexa::standin::BuildNet(graph, session->net, error)) {
        VX_SYSLOG_ERROR("MNN model {}: {}", mNet->source, error);
        return nullptr;
    }
    std::vector<cv::dnn::MatShape> shapes;
    // Shapes follow the order of graph.inputs, each found by its position in the model's input
    // list; the placeholder gets 1x1.
    for (const auto& name : graph.inputs) {
        if (name == placeholder) {
            shapes.push_back({1, 1});
            continue;
        }
        const auto at = std::find(model.graph.inputs.begin(), model.graph.inputs.end(), name) - model.graph.inputs.begin();
        shapes.push_back(model.inputShapes[static_cast<std::size_t>(at)]);
    }
    try {
        // The three checks run in order and stop at the first failure, whose message is logged.
        if (!vexa::standin::CheckShapes(session->net, shapes, error) ||
            !vexa::standin::CheckLayerWeights(session->net, shapes, error) ||
            !CheckSessionShapes(session->net, graph, shapes, error)) {
            VX_SYSLOG_ERROR("MNN model {}: {}", mNet->source, error);
            return nullptr;
        }
        session->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        session->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        // Inputs the outputs do not need still get a tensor, as the model declares them.
        for (std::size_t i = 0; i < model.graph.inputs.size(); ++i) {
            // A null from MakeTensor is thrown, so it ends in the same catch as OpenCV's
            // exceptions.
            Tensor* tensor = MakeTensor(*session, model.inputShapes[i]);
            if (!tensor) throw std::runtime_error("input '" + model.graph.inputs[i] + "' has an unusable shape");
            session->inputs[model.graph.inputs[i]] = tensor;
        }
        // The placeholder is no model input, so the model's first declared input stands in;
        // ReadModel refuses models without inputs, so index 0 exists.
        session->firstInput = graph.inputs[0] == placeholder ? model.graph.inputs[0] : graph.inputs[0];
        for (const auto& name : graph.inputs) {
            // Feeds follow graph.inputs; the placeholder gets its own 1x1 tensor and stays out of
            // `inputs`, so callers never see it.
            Tensor* tensor = name == placeholder ? MakeTensor(*session, {1, 1}) : session->inputs.at(name);
            if (!tensor) throw std::runtime_error("no tensor for input '" + name + "'");
            session->feeds.emplace_back(name, tensor);
        }
        for (const auto& name : model.outputs) {
            std::vector<cv::dnn::MatShape> in, out;
            // The output's shape is computed from the input shapes gathered above, for the layer
            // whose id the net gives to the output's name.
            session->net.getLayerShapes(shapes, session->net.getLayerId(name), in, out);
            if (out.empty()) throw std::runtime_error("output '" + name + "' has no shape");
            const auto declared = model.constantShapes.find(name);
            // A constant output keeps the dims recorded when it was read, but it must hold as many
            // values as the net computes, since runSession copies the net's result into it.
            const cv::dnn::MatShape& shape = declared == model.constantShapes.end() ? out[0] : declared->second;
            Tensor* tensor = MakeTensor(*session, shape);
            if (!tensor || static_cast<std::int64_t>(tensor->elementSize()) != cv::dnn::total(out[0])) {
                throw std::runtime_error("output '" + name + "' has an unusable shape");
            }
            session->outputs[name] = tensor;
            session->outputNames.push_back(name);
            // The net's own shape is kept, and runSession compares every result against it.
            session->outputShapes.push_back(out[0]);
        }
    } catch (const std::exception& e) {
        VX_SYSLOG_ERROR("MNN model {}: session not created: {}", mNet->source, e.what());
        return nullptr;
    }
    // Set only once the session is complete; a value of 0 or less leaves OpenCV's thread count as
    // it is.
    if (config.numThread > 0) cv::setNumThreads(config.numThread);
    mNet->sessions.push_back(std::move(session));
    return mNet->sessions.back().get();
}

bool Interpreter::releaseSession(Session* session) {
    auto& sessions = mNet->sessions;
    // Compares pointers only, so a session this Interpreter does not hold is not found and gives
    // false.
    const auto it = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.get() == session; });
    if (it == sessions.end()) return false;
    // Erasing destroys the Session and every tensor it owns; pointers taken from it dangle
    // afterwards.
    sessions.erase(it);
    return true;
}

void Interpreter::releaseModel() {
    // Afterwards createSession refuses, getModelBuffer gives a null pointer with size 0, and
    // bizCode gives an empty string.
    mNet->model.reset();
    mNet->buffer.clear();
    mNet->buffer.shrink_to_fit();
}

ErrorCode Interpreter::runSession(Session* session) const {
    if (!session) return INVALID_VALUE;
    try {
        // Each feed is set under its graph input name, the placeholder included, with the tensor's
        // own shape.
        for (const auto& [name, tensor] : session->feeds) {
            const std::vector<int> shape = tensor->shape();
            // Wraps the tensor's memory; the net copies it in.
            session->net.setInput(cv::Mat(shape, CV_32F, tensor->host<float>()), name);
        }
        std::vector<cv::Mat> results;
        session->net.forward(results, session->outputNames);
        // A count mismatch is thrown and ends in the COMPUTE_SIZE_ERROR of the catch below.
        if (results.size() != session->outputNames.size()) throw std::runtime_error("the net returned too few outputs");
        // Every result is checked before any is copied, so one bad result stops the run before any
        // output tensor is written.
        for (std::size_t i = 0; i < results.size(); ++i) {
            const cv::Mat& result = results[i];
            if (cv::dnn::shape(result) != session->outputShapes[i] || result.type() != CV_32F ||
                !result.isContinuous()) {
                VX_SYSLOG_ERROR("MNN model {}: output '{}' came out in another shape than the session's",
                                session->source, session->outputNames[i]);
                return COMPUTE_SIZE_ERROR;
            }
        }
        for (std::size_t i = 0; i < results.size(); ++i) {
            Tensor* tensor = session->outputs.at(session->outputNames[i]);
            // The copy length is the result's, which the check above made equal to the element
            // count of the tensor.
            std::memcpy(tensor->host<float>(), results[i].ptr<float>(), results[i].total() * sizeof(float));
        }
    } catch (const std::exception& e) {
        VX_SYSLOG_ERROR("MNN model {}: run failed: {}", session->source, e.what());
        return COMPUTE_SIZE_ERROR;
    }
    return NO_ERROR;
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    if (!session || session->inputs.empty()) return nullptr;
    // As in the real library, no name means the first input.
    if (!name) return session->inputs.at(session->firstInput);
    const auto it = session->inputs.find(name);
    return it == session->inputs.end() ? nullptr : it->second;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    if (!session || session->outputs.empty()) return nullptr;
    // outputNames and outputs are filled together, so a non-empty map has a first name.
    if (!name) return session->outputs.at(session->outputNames[0]);
    const auto it = session->outputs.find(name);
    return it == session->outputs.end() ? nullptr : it->second;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    return session ? session->outputs : EmptyMap();
}

const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    return session ? session->inputs : EmptyMap();
}

std::pair<const void*, size_t> Interpreter::getModelBuffer() const {
    // Null once releaseModel has emptied the buffer, rather than the data pointer of an empty
    // vector.
    return {mNet->buffer.empty() ? nullptr : mNet->buffer.data(), mNet->buffer.size()};
}

const char* Interpreter::bizCode() const { return mNet->model ? mNet->model->bizCode.c_str() : ""; }

}  // namespace MNN
