// EngineBackend: engine kind by model path, engine creation, the argument
// checks of the binding, runs and outputs without an engine.
#include "engine/engine_backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include <unistd.h>

#include "engine_test_util.h"
#include "impl_mnn/mnn_engine.h"
#include "impl_ncnn/ncnn_engine.h"
#include "vexa_test/logger_swap.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using engine_test::LogCapture;

namespace {

void Touch(const std::string &path) { std::ofstream(path) << "x"; }

// Checks both the exception class and its exact message; an exception of any other class escapes
// and fails the test through gtest.
void ExpectThrow(const std::function<void()> &call, const std::string &text, bool invalidArgument) {
    try {
        call();
        // FAIL() only records the failure and returns, so it is not caught by the handlers below.
        FAIL() << "no exception, expected " << text;
    } catch (const std::invalid_argument &e) {
        EXPECT_TRUE(invalidArgument) << e.what();
        EXPECT_EQ(e.what(), text);
    } catch (const std::runtime_error &e) {
        EXPECT_FALSE(invalidArgument) << e.what();
        EXPECT_EQ(e.what(), text);
    }
}

// A back-end with the protected state open to the test.
class Backend : public EngineBackend {
public:
    using EngineBackend::engine;
    using EngineBackend::engineType;
};

}  // namespace

// ncnn is chosen when both <base>.bin and <base>.param exist beside the path, whatever its own
// extension; a single one of the two is not enough.
TEST(EngineBackend, EngineKindByModelPath) {
    vexa_test::TempDir dir;
    Touch(dir.file("both.bin"));
    Touch(dir.file("both.param"));
    Touch(dir.file("param_only.param"));
    Touch(dir.file("bin_only.bin"));
    Touch(dir.file("model.bin"));
    Touch(dir.file("model.param"));
    struct KindCase {
        std::string path;
        NeuralEngineType kind;
    };
    const KindCase cases[] = {
        {"/x/face.mnn", NeuralEngineType::mnn},
        {"/x/face.onnx", NeuralEngineType::onnx},
        {"/x/face.engine", NeuralEngineType::tensorrt},
        {"/x/face.MNN", NeuralEngineType::automatic},  // case-sensitive
        {dir.file("both.param"), NeuralEngineType::ncnn},
        {dir.file("both.whatever"), NeuralEngineType::ncnn},
        {dir.file("param_only.param"), NeuralEngineType::automatic},
        {dir.file("bin_only.bin"), NeuralEngineType::automatic},
    };
    for (const KindCase &c : cases) {
        EXPECT_EQ(EngineBackend::ParseModelExtForEngineType(c.path), c.kind) << c.path;
    }
}

TEST(EngineBackend, PathWithoutDotIsTestedWhole) {
    vexa_test::TempDir dir;
    const std::string cwd = dir.path();
    // No dot at all: base and extension are the whole path.
    Touch(cwd + "/model.bin");
    Touch(cwd + "/model.param");
    // Moving into the temporary directory lets the relative name "model" resolve to the files made
    // there.
    ASSERT_EQ(0, ::chdir(cwd.c_str()));
    EXPECT_EQ(EngineBackend::ParseModelExtForEngineType("model"), NeuralEngineType::ncnn);
    EXPECT_EQ(EngineBackend::ParseModelExtForEngineType("other"), NeuralEngineType::automatic);
    // Leaves the temporary directory before the test ends so later tests do not run from it.
    ASSERT_EQ(0, ::chdir("/"));
}

TEST(EngineBackend, AvailableKinds) {
    // This build offers only ncnn and MNN as real engines, besides none and automatic.
    EXPECT_EQ(s_AvailableEngineTypes,
              (std::set<NeuralEngineType>{NeuralEngineType::none, NeuralEngineType::automatic, NeuralEngineType::ncnn,
                                          NeuralEngineType::mnn}));
}

TEST(EngineBackend, InitEngineChoosesTheEngine) {
    vexa_test::TempDir dir;
    Touch(dir.file("m.bin"));
    Touch(dir.file("m.param"));
    Touch(dir.file("m.onnx"));
    {
        LogCapture log;
        Backend backend;
        // A path with no recognizable kind logs no parsed type and still yields an MNN engine
        // carrying the given model name.
        backend.InitEngine(NeuralEngineType::automatic, "Missing", "/nonexistent/absent.bin");
        EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::mnn);
        EXPECT_NE(dynamic_cast<MNNEngine *>(backend.engine.get()), nullptr);
        EXPECT_EQ(backend.engine->modelName, "Missing");
        EXPECT_TRUE(log.Has("debug|Assigned engine type 1"));
        EXPECT_FALSE(log.Has("Parsed engine type"));
    }
    {
        LogCapture log;
        Backend backend;
        backend.InitEngine(NeuralEngineType::automatic, "Ncnn", dir.file("m.param"));
        EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::ncnn);
        EXPECT_NE(dynamic_cast<NcnnEngine *>(backend.engine.get()), nullptr);
        EXPECT_TRUE(log.Has("debug|Parsed engine type 4"));
        // A kind that builds nothing keeps the engine held.
        Engine *held = backend.engine.get();
        // A kind that builds no engine keeps the held one but still overwrites the stored type and
        // model name.
        backend.InitEngine(NeuralEngineType::none, "Kept", "");
        EXPECT_EQ(backend.engine.get(), held);
        EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::none);
        EXPECT_EQ(held->modelName, "Kept");
    }
    {
        LogCapture log;
        Backend backend;
        // ONNX parses as a kind, but no ONNX engine is available in this build, so InitEngine
        // throws and leaves no engine behind.
        ExpectThrow([&] { backend.InitEngine(NeuralEngineType::automatic, "Onnx", dir.file("m.onnx")); },
                    "Invalid engine type assigined.", true);
        EXPECT_TRUE(log.Has("debug|Assigned engine type 1"));
        EXPECT_TRUE(log.Has("debug|Parsed engine type 2"));
        EXPECT_TRUE(log.Has("error|No available engine assigned, engineType: 2"));
        EXPECT_EQ(backend.engine, nullptr);
    }
    // Every one of these raw values is rejected with the same message, and the log names the
    // rejected value.
    for (const int kind : {0, 2, 3, 6, 8, 99}) {
        LogCapture log;
        Backend backend;
        ExpectThrow([&] { backend.InitEngine(static_cast<NeuralEngineType>(kind), "X", ""); },
                    "Invalid engine type assigined.", true);
        EXPECT_TRUE(log.Has("No available engine assigned, engineType: " + std::to_string(kind))) << kind;
    }
}

TEST(EngineBackend, BindingArgumentChecks) {
    Backend backend;
    const std::vector<TensorDesc> one = {TensorDesc("a", {3, 4, 4})};
    const std::vector<InputChannelOrder> order = {InputChannelOrder::rgb};
    // Two input names are rejected before any engine is created, as the following check on engine
    // shows.
    ExpectThrow([&] { backend.CreateEngine(NeuralEngineType::automatic, "M", "/x.mnn", {"a", "b"}, {"o"}, 4, 4, 3,
                                           InputChannelOrder::rgb, 0); },
                "Only support one input in this function, current size is 2", true);
    EXPECT_EQ(backend.engine, nullptr);
    // The argument checks run in this order and all come before the engine check, so each call
    // fails on its own rule.
    ExpectThrow([&] { backend.BindEngineParams("/x", {}, {"o"}, one, {}, order, 0); }, "Input names cannot be empty",
                true);
    ExpectThrow([&] { backend.BindEngineParams("/x", {"a"}, {}, one, {}, order, 0); },
                "Output names cannot be empty", true);
    ExpectThrow([&] { backend.BindEngineParams("/x", {"a", "b"}, {"o"}, one, {}, order, 0); },
                "Input names count (2) does not match input descriptors count (1)", true);
    ExpectThrow([&] { backend.BindEngineParams("/x", {"a"}, {"o"}, one, {}, {order[0], order[0]}, 0); },
                "Input channel orders count (2) does not match input names count (1)", true);

    LogCapture log;
    // With valid arguments the next check is for an engine; without one it throws runtime_error
    // rather than invalid_argument.
    ExpectThrow([&] { backend.BindEngineParams("/x", {"a"}, {"o"}, one, {}, order, 0); }, "Assertion error.", false);
    EXPECT_TRUE(log.Has("error|BindEngineParams called before CreateEngine/InitEngine"));
}

TEST(EngineBackend, MissingModelFailsInitialization) {
    LogCapture log;
    Backend backend;
    // Loading fails only after descriptors, channel orders and frames have been set up, so that
    // state outlives the throw.
    ExpectThrow([&] { backend.CreateEngine(NeuralEngineType::automatic, "Extractor", "/nonexistent/absent.mnn", {"in"},
                                           {"out"}, 8, 8, 3, InputChannelOrder::rgb, 0); },
                "Engine Initialization Failed", true);
    EXPECT_TRUE(log.Has("error|Initialize Failed"));
    // The steps before loading ran: descriptors, names and frames are in place.
    ASSERT_NE(backend.engine, nullptr);
    EXPECT_EQ(backend.GetInputWidth(), 8);
    EXPECT_EQ(backend.engine->inputFrames.size(), 1u);
    EXPECT_EQ(backend.engine->channelOrders, std::vector<InputChannelOrder>{InputChannelOrder::rgb});
}

TEST(EngineBackend, WithoutAnEngine) {
    LogCapture log;
    Backend backend;
    EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::none);
    ExpectThrow([&] { backend.RunEngine(); }, "Assertion error.", false);
    // Engine messages go once to "CONSOLE" and once to "SYSTEM".
    EXPECT_EQ(log.Count("CONSOLE|error|RunEngine called before CreateEngine/InitEngine"), 1u);
    EXPECT_EQ(log.Count("SYSTEM|error|RunEngine called before CreateEngine/InitEngine"), 1u);
    // Two matches in all show that no other line mentions the call.
    EXPECT_EQ(log.Count("RunEngine called"), 2u);
    int32_t w = 0, h = 0;
    const uint8_t pixel[3] = {1, 2, 3};
    ExpectThrow([&] { backend.LoadInputFrame(pixel, TensorDesc("in", {3, 1, 1}), FrameColorFormat::rgb, nullptr,
                                             nullptr, w, h); },
                "Assertion error.", false);
    EXPECT_TRUE(log.Has("error|LoadInputFrame called before CreateEngine/InitEngine"));
    // Without an engine the getters return null, zero or empty values instead of throwing, and
    // DestroyEngine still reports success.
    EXPECT_EQ(backend.GetOutputBuffer("out", 0), nullptr);
    EXPECT_EQ(backend.GetOutputBufferLength("out", 0), 0u);
    EXPECT_TRUE(backend.GetOutputDims("out").empty());
    EXPECT_TRUE(backend.GetOutputNames().empty());
    EXPECT_EQ(backend.GetInputWidth(), 0);
    EXPECT_EQ(backend.GetInputHeight(), 0);
    EXPECT_TRUE(backend.DestroyEngine());
}

TEST(EngineBackend, AlignOutputStride) {
    Backend backend;
    // Every kind in this list returns the stride unchanged.
    for (const int kind : {0, 1, 4, 5, 8}) {
        backend.engineType = static_cast<NeuralEngineType>(kind);
        EXPECT_EQ(backend.AlignOutputStride(85), 85) << kind;
    }
    backend.engineType = static_cast<NeuralEngineType>(6);
    // Kind 6 rounds 85 up to 88 and leaves 88 as it is.
    EXPECT_EQ(backend.AlignOutputStride(85), 88);
    EXPECT_EQ(backend.AlignOutputStride(88), 88);
}

// The constructor sets the loggers up: it makes a missing "CONSOLE" and keeps
// the "SYSTEM" it finds. (A missing "SYSTEM" would be made on the daemon's
// own file in /tmp.)
TEST(EngineBackend, SetsUpTheLoggers) {
    // The system logger instance is taken before the swap so the test can check that the
    // constructor reuses it rather than replacing it.
    const auto system = spdlog::get(qelt::kSystemLogger);
    ASSERT_TRUE(system);
    vexa_test::LoggerSwap swap;
    swap.Remove(qelt::kConsoleLogger);
    Backend backend;
    EXPECT_TRUE(spdlog::get(qelt::kConsoleLogger));
    EXPECT_EQ(spdlog::get(qelt::kSystemLogger), system);
}
