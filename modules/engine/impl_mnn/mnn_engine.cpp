/*
 * Loads an MNN model from a file, or from a built-in image when no file exists, then runs it on
 * the CPU and exposes its outputs through host-side tensors. Before MNN sees any bytes,
 * CreateInterpreter checks them in three steps: OpWalk checks each op's stored type and parameter
 * kind, then MNN's FlatBuffers verifier runs, then every op's tensor indexes are bounds-checked.
 * Initialize then creates a session, and BindInputs and BindOutputs match its tensors against the
 * configured names and shapes, allocating one host tensor per output. CopyFrameToInputBuffer fills
 * an input tensor, Run executes the session and copies each named output to its host tensor, and
 * the Get methods read those copies. DropSession frees the host tensors and the session and clears
 * every pointer into them; Release additionally releases the model.
 */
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

// Thread count given to the CPU schedule config in Initialize.
constexpr int kMnnThreads = 2;

// Extent `index` of a shape; extents the tensor does not have read as 1.
int Extent(const std::vector<int> &shape, size_t index) { return index < shape.size() ? shape[index] : 1; }

// Extents in batch, channel, height, width order, whatever layout the tensor stores them in.
struct Nchw {
    int n, c, h, w;
};

// Batch, channels, height and width of a tensor by its dimension type.
Nchw TensorExtents(const MNN::Tensor &tensor) {
    const std::vector<int> shape = tensor.shape();
    const int e0 = Extent(shape, 0), e1 = Extent(shape, 1), e2 = Extent(shape, 2), e3 = Extent(shape, 3);
    // TENSORFLOW tensors are NHWC, so a shape [1,384,640,3] reads as n=1, c=3, h=384, w=640.
    if (tensor.getDimensionType() == MNN::Tensor::TENSORFLOW) {
        return {e0, e3, e1, e2};
    }
    return {e0, e1, e2, e3};
}

// All four extents must match. An absent extent reads as 1, so a 3-D tensor matches only a desc
// whose w is 1.
bool SameShape(const Nchw &extents, const TensorDesc &desc) {
    return extents.n == static_cast<int64_t>(desc.n) && extents.c == static_cast<int64_t>(desc.c) &&
           extents.h == static_cast<int64_t>(desc.h) && extents.w == static_cast<int64_t>(desc.w);
}

// MNN reads a model file of any size whole into memory.
constexpr uint64_t kMaxModelBytes = 1ull << 30;

// Where the schema keeps ops and what reaches them: the net's op list and its
// subgraphs' nodes, and the commands of a loop's parameters. Their generated
// classes name no slots, so the vtable offsets are spelt out here.
namespace slot {
// These must equal the field slots of the MNN schema this build uses. Unlike the LoopParam slots
// below, they are not taken from generated constants, so a schema change is not caught at compile
// time.
constexpr flatbuffers::voffset_t kNetOps = 10, kNetSubgraphs = 24;
constexpr flatbuffers::voffset_t kSubgraphNodes = 12;
constexpr flatbuffers::voffset_t kOpKind = 6, kOpParameter = 8, kOpType = 14;
constexpr flatbuffers::voffset_t kLoopCommands = MNN::LoopParam::VT_COMMANDS,
                                 kLoopInitCommand = MNN::LoopParam::VT_INITCOMMAND;
constexpr flatbuffers::voffset_t kCommandOp = 4;
}  // namespace slot

// Linear search over the enum's value array. Comparing as int64 lets an int32 type and a uint8
// kind be tested without narrowing.
template <class Enum, size_t N>
bool Defines(const Enum (&values)[N], int64_t raw) {
    return std::any_of(std::begin(values), std::end(values),
                       [raw](Enum value) { return static_cast<int64_t>(value) == raw; });
}

// Reads every op of a model through the plain table, its type and parameter
// kind as the integers they are stored as, and refuses a value the schema does
// not define. It runs before MNN's own verification: the generated accessors
// hand these fields out as enums without a fixed underlying type, and the
// generated verifier switches on the kind, so an undefined value would be
// undefined behaviour there. Only the tables on the way to ops are checked
// here; MNN's verifier checks the rest.
class OpWalk {
public:
    // The verifier spans the whole buffer; data is kept to resolve the root offset into the Net
    // table.
    OpWalk(const uint8_t *data, size_t size) : verifier(data, size), data(data) {}

    // False with `why` left empty on a structural fault, which MNN's
    // verifier would refuse as well.
    bool Net(std::string &why) {
        // VerifyOffset returns 0 when the root offset does not fit the buffer, so a zero root is
        // refused.
        const flatbuffers::uoffset_t root = verifier.VerifyOffset(0);
        const auto *net = root != 0 ? reinterpret_cast<const flatbuffers::Table *>(data + root) : nullptr;
        // Each successful Enter is matched by an EndTable, so the verifier's depth count is
        // balanced again when Net returns.
        if (net == nullptr || !Enter(net)) return false;
        bool ok = Ops(net, slot::kNetOps, why);
        // If ok is already false, Vector reads nothing and returns null. A net without subgraphs
        // also gives null, which skips the loop.
        const auto *subgraphs = Vector(net, slot::kNetSubgraphs, ok);
        for (flatbuffers::uoffset_t i = 0; ok && subgraphs != nullptr && i < subgraphs->size(); ++i) {
            const flatbuffers::Table *subgraph = subgraphs->Get(i);
            ok = Enter(subgraph) && Ops(subgraph, slot::kSubgraphNodes, why) && verifier.EndTable();
        }
        return ok && verifier.EndTable();
    }

private:
    using Tables = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>;

    bool Enter(const flatbuffers::Table *table) { return table->VerifyTableStart(verifier); }

    // The vector of tables at `field` of `owner`, or null when it has none;
    // `ok` turns false when it is malformed.
    const Tables *Vector(const flatbuffers::Table *owner, flatbuffers::voffset_t field, bool &ok) {
        // Each step is skipped once ok is false, so callers can chain calls and test ok once at
        // the end. An absent field passes VerifyOffset, and GetPointer then returns null for it.
        ok = ok && owner->VerifyOffset(verifier, field);
        const auto *tables = ok ? owner->GetPointer<const Tables *>(field) : nullptr;
        // VerifyVector checks that the length and the elements lie inside the buffer; it accepts a
        // null vector.
        ok = ok && verifier.VerifyVector(tables);
        return ok ? tables : nullptr;
    }

    // Checks only the offset; the caller's Enter verifies the table it points to.
    const flatbuffers::Table *Table(const flatbuffers::Table *owner, flatbuffers::voffset_t field, bool &ok) {
        ok = ok && owner->VerifyOffset(verifier, field);
        return ok ? owner->GetPointer<const flatbuffers::Table *>(field) : nullptr;
    }

    bool Ops(const flatbuffers::Table *owner, flatbuffers::voffset_t field, std::string &why) {
        bool ok = true;
        const Tables *ops = Vector(owner, field, ok);
        // Stops at the first failing op, whose message stays in why.
        for (flatbuffers::uoffset_t i = 0; ok && ops != nullptr && i < ops->size(); ++i) ok = Op(ops->Get(i), why);
        return ok;
    }

    bool Op(const flatbuffers::Table *op, std::string &why) {
        // The kind is stored as a uint8 and the type as an int32. VerifyField checks each lies
        // inside the table; an absent field passes and reads as 0 below.
        if (!Enter(op) || !op->VerifyField<uint8_t>(verifier, slot::kOpKind) ||
            !op->VerifyField<int32_t>(verifier, slot::kOpType)) {
            return false;
        }
        // An absent type reads as 0, which must also be a defined value to pass.
        const int32_t type = op->GetField<int32_t>(slot::kOpType, 0);
        if (!Defines(MNN::EnumValuesOpType(), type)) {
            why = "an op has type " + std::to_string(type) + ", which MNN does not define";
            return false;
        }
        const uint8_t kind = op->GetField<uint8_t>(slot::kOpKind, 0);
        if (!Defines(MNN::EnumValuesOpParameter(), kind)) {
            why = "an op has parameter kind " + std::to_string(kind) + ", which MNN does not define";
            return false;
        }
        bool ok = true;
        // Only a LoopParam's nested ops are walked here; other parameter tables are left to MNN's
        // verifier.
        if (kind == MNN::OpParameter_LoopParam) {
            const flatbuffers::Table *loop = Table(op, slot::kOpParameter, ok);
            // The loop table's Enter and EndTable close before the op's own EndTable, keeping the
            // depth balanced.
            if (ok && loop != nullptr) ok = Enter(loop) && Loop(loop, why) && verifier.EndTable();
        }
        return ok && verifier.EndTable();
    }

    bool Loop(const flatbuffers::Table *loop, std::string &why) {
        bool ok = true;
        // Each command holds an op that Op walks, so loops nested inside loops recurse. The
        // verifier's depth limit bounds how deep this can go.
        const Tables *commands = Vector(loop, slot::kLoopCommands, ok);
        for (flatbuffers::uoffset_t i = 0; ok && commands != nullptr && i < commands->size(); ++i) {
            ok = Command(commands->Get(i), why);
        }
        // ok is passed by reference, so a malformed command list means the init command is not
        // read.
        const flatbuffers::Table *init = Table(loop, slot::kLoopInitCommand, ok);
        return ok && (init == nullptr || Command(init, why));
    }

    bool Command(const flatbuffers::Table *command, std::string &why) {
        // A command table is entered and ended even when it holds no op.
        bool ok = Enter(command);
        const flatbuffers::Table *op = Table(command, slot::kCommandOp, ok);
        return ok && (op == nullptr || Op(op, why)) && verifier.EndTable();
    }

    flatbuffers::Verifier verifier;
    const uint8_t *data;
};

// What MNN takes on trust once the buffer passes its FlatBuffers verification:
// every op's type and parameter kind is one MNN defines (the verifier checks a
// type's size, not its value, and MNN indexes its registries by it), the
// tensor name list exists and every op's tensor indexes fall inside it.
bool CheckModelBuffer(const uint8_t *data, size_t size, std::string &why) {
    flatbuffers::Verifier verifier(data, size);
    // The order matters. The size test keeps the root-offset read inside the buffer. OpWalk runs
    // before VerifyNetBuffer, so the generated verifier never switches on an undefined kind.
    // GetNet is used only after both pass. OpWalk uses its own verifier, so its table and depth
    // counts do not reduce this verifier's limits.
    if (size < sizeof(flatbuffers::uoffset_t) || !OpWalk(data, size).Net(why) || !MNN::VerifyNetBuffer(verifier)) {
        // A structural fault found by OpWalk leaves why empty and gets this generic message; an
        // undefined type or kind keeps OpWalk's own message.
        if (why.empty()) why = "not a valid MNN model (FlatBuffers verification failed)";
        return false;
    }
    const MNN::Net *net = MNN::GetNet(data);
    // The verifier accepts absent vectors, so both lists must be checked for presence before they
    // are dereferenced.
    if (net->tensorName() == nullptr || net->oplists() == nullptr) {
        why = "no tensor list or no op list";
        return false;
    }
    // With 10 tensor names, indexes 0 to 9 pass, while -1 or 10 refuses the model. Converting the
    // size to int64 avoids a signed/unsigned comparison.
    const auto tensors = static_cast<int64_t>(net->tensorName()->size());
    const auto inside = [tensors](const flatbuffers::Vector<int32_t> *indexes) {
        if (indexes == nullptr) return true;
        return std::all_of(indexes->begin(), indexes->end(),
                           [tensors](int32_t index) { return index >= 0 && index < tensors; });
    };
    // Every op must have an output index list; an absent input list passes.
    for (const MNN::Op *op : *net->oplists()) {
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
    // stat runs before any read, so directories, devices and pipes are refused, as is any file
    // over 2^30 bytes, before memory is allocated for it.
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
    // Only bad() counts as a read failure; reaching eof at the end of the file is the normal
    // outcome.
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
    // An existing file takes precedence. Only when there is none does the path choose a built-in
    // image.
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
        // "ptz" is tested first, so a path containing both substrings gets the PTZ image. A path
        // containing neither fails here.
        const bool ptz = modelPath.find("ptz") != std::string::npos;
        if (!ptz && modelPath.find("KeenSight") == std::string::npos) {
            VX_SYSLOG_ERROR("Model path {} does not exist!", modelPath);
            return false;
        }
        const char *kind = ptz ? "PTZ" : "KeenSight";
        const BuiltinModelImage image = ptz ? BuiltinPtzModel() : BuiltinKeenSightModel();
        VX_SYSLOG_INFO("Model path {} does not exist, use built-in {} model", modelPath, kind);
        // A build without the chosen image yields null data or zero length and fails here.
        if (image.data == nullptr || image.length == 0) {
            VX_SYSLOG_ERROR("Built-in {} model is not available in this build", kind);
            return false;
        }
        // A built-in image passes through the same checks as a file's bytes.
        if (!CheckModelBuffer(static_cast<const uint8_t *>(image.data), image.length, why)) {
            VX_SYSLOG_ERROR("Built-in {} model is refused: {}", kind, why);
        } else {
            created = MNN::Interpreter::createFromBuffer(image.data, image.length);
        }
    }
    // On refusal created is still null and is stored as null, so the test below covers both
    // refusal and a failed createFromBuffer. shared_ptr calls its deleter even for a null pointer,
    // hence the null check inside it.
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
    // Rebuilt from scratch because each tensor pointer belongs to the current session.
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
        // Only inputs with a matching inputDescs entry are shape-checked; names beyond inputDescs
        // are bound without a check.
        if (i < inputDescs.size() && !SameShape(TensorExtents(*tensor), inputDescs[i])) {
            const Nchw e = TensorExtents(*tensor);
            VX_SYSLOG_ERROR("Input {} of model {} is {}x{}x{}x{}, configured as {}x{}x{}x{}", name, modelName, e.n,
                            e.c, e.h, e.w, inputDescs[i].n, inputDescs[i].c, inputDescs[i].h, inputDescs[i].w);
            return false;
        }
        // Kept at the same index as its name in inputNames, which CopyFrameToInputBuffer relies
        // on.
        inputTensors.push_back(tensor);
    }
    return true;
}

bool MNNEngine::BindOutputs() {
    // Holds every output of the session by name, not only the configured ones.
    sessionOutputs = interpreter->getSessionOutputAll(session);
    for (const std::string &name : outputNames) {
        // count is tested first, so at() cannot throw here.
        if (sessionOutputs.count(name) == 0 || sessionOutputs.at(name) == nullptr) {
            VX_SYSLOG_ERROR("Output {} does not exist in model {}", name, modelName);
            return false;
        }
    }
    outputDescs.clear();
    // outputDescs describes every session output, in std::map name order, not just those in
    // outputNames.
    for (const auto &entry : sessionOutputs) {
        const MNN::Tensor *tensor = entry.second;
        const std::vector<int> shape = tensor->shape();
        const int e0 = Extent(shape, 0), e1 = Extent(shape, 1), e2 = Extent(shape, 2);
        VX_SYSLOG_DEBUG("Output name: {}", entry.first);
        VX_SYSLOG_DEBUG("Tensor shape: {}x{}x{}", e0, e1, e2);
        VX_SYSLOG_DEBUG("Dimension type: {}", static_cast<int>(tensor->getDimensionType()));
        // A negative extent is refused here because the cast to uint32 below would turn it into a
        // huge value.
        if (e0 < 0 || e1 < 0 || e2 < 0) {
            VX_SYSLOG_ERROR("Output {} of model {} has an unknown shape", entry.first, modelName);
            return false;
        }
        // A prefix of 1 is added, so an output of shape [1,100,6] is described as {1,1,100,6}.
        outputDescs.emplace_back(entry.first, std::vector<uint32_t>{1, static_cast<uint32_t>(e0),
                                                                   static_cast<uint32_t>(e1),
                                                                   static_cast<uint32_t>(e2)});
        // operator[] inserts a null entry for a new name. Deleting the old tensor first stops a
        // repeated bind from losing it.
        MNN::Tensor *&host = hostOutputs[entry.first];
        delete host;
        // The host copy keeps the session tensor's dimension type; the true argument makes it
        // allocate its own memory.
        host = new MNN::Tensor(tensor, tensor->getDimensionType(), true);
    }
    return true;
}

bool MNNEngine::Initialize(const std::string &modelPath) {
    if (!CreateInterpreter(modelPath)) {
        return false;
    }
    // config stores a pointer to this local, so the session has to be created while it is still in
    // scope, as it is here.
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
    // One conversion slot per input, created the first time that input is filled.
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
    // The name's position must be valid in every per-input list, since each list is indexed in
    // inputNames order.
    const auto it = std::find(inputNames.begin(), inputNames.end(), inputName);
    const size_t i = static_cast<size_t>(it - inputNames.begin());
    if (it == inputNames.end() || i >= inputTensors.size() || i >= inputDescs.size() || i >= channelOrders.size() ||
        i >= inputFrames.size() || i >= imageProcesses.size()) {
        VX_SYSLOG_ERROR("Input name {} does not exists", inputName);
        // An unknown name throws rather than returning false.
        throw std::runtime_error("Assertion error.");
    }
    const InputChannelOrder order = channelOrders[i];
    const TensorDesc &desc = inputDescs[i];
    const cv::Mat &frame = inputFrames[i];
    MNN::Tensor *tensor = inputTensors[i];

    // Raw frames are copied byte for byte with no reordering, so the frame must already be in the
    // tensor's layout. For example, c=3, h=384, w=640 copies 737280 floats.
    if (order == InputChannelOrder::raw) {
        const size_t count = size_t{desc.c} * desc.h * desc.w;
        // The frame and tensor may each be larger than needed; only the first count floats are
        // copied.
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

    // A reference into the vector, so the conversion built here is reused. The mean and scale of
    // the first call are fixed into it; later calls' mean and scale are not applied.
    std::shared_ptr<MNN::CV::ImageProcess> &process = imageProcesses[i];
    if (!process) {
        // Only the rgb order gets a conversion; every other non-raw order goes to Refuse.
        if (order != InputChannelOrder::rgb) {
            Refuse("CopyFrameToInputBuffer");
        }
        // A null mean or scale defaults to 0 or 1, leaving that side of the normalisation
        // unchanged.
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
    // The frame may be larger than the desc. convert reads desc.w by desc.h pixels from its
    // top-left corner, using frame.step[0] as the row stride.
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
    // Refuses a run after a failed Initialize or after Release, both of which leave no session.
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
    // Only names in outputNames are copied to host tensors, even though every session output has
    // one.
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
    // Nanoseconds are cut to whole microseconds, then divided by 1000 to give milliseconds:
    // 12345678 ns gives 12345 µs, logged as 12.345 ms.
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
    // at() throws std::out_of_range for a name with no host tensor; after DropSession the entry
    // exists but is null.
    const MNN::Tensor *host = hostOutputs.at(outputName);
    return host != nullptr ? host->host<float>() : nullptr;
}

// The channel is ignored; the whole host buffer is returned without GetOutputBuffer's ready test.
const float *MNNEngine::GetOutputChannelBuffer(const std::string &outputName, int32_t) {
    const MNN::Tensor *host = hostOutputs.at(outputName);
    return host != nullptr ? host->host<float>() : nullptr;
}

// Counts the whole tensor's elements, not one channel's. An unknown name or an unallocated tensor
// gives 0, and max keeps a negative count at 0.
size_t MNNEngine::GetOutputChannelLength(const std::string &outputName, int32_t) {
    const auto it = hostOutputs.find(outputName);
    if (it == hostOutputs.end() || it->second == nullptr || it->second->host<float>() == nullptr) {
        return 0;
    }
    return static_cast<size_t>(std::max(it->second->elementSize(), 0));
}

void MNNEngine::DropSession() {
    // Host tensors are deleted but their entries stay, as null, so later lookups find the name
    // rather than missing it.
    for (auto &entry : hostOutputs) {
        delete entry.second;
        entry.second = nullptr;
    }
    // releaseSession runs only when both the interpreter and the session exist; session is nulled
    // after either way.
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
        // Releases the model data held by the interpreter. The interpreter object itself remains
        // until its shared_ptr lets go of it.
        interpreter->releaseModel();
    }
    // A second call finds session null and the host tensors already null, so it only clears the
    // lists again.
    DropSession();
    return true;
}

}  // namespace optiva
}  // namespace qelt
