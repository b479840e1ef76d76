// NcnnEngine through the back-end: file names, loading and the probe run,
// output descriptors, input conversion (orders, mean and scale), channel
// steps, failed extractions and the engine's refusals.
#include "impl_ncnn/ncnn_engine.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "engine/engine_backend.h"
#include "engine_test_util.h"
#include "model_fixtures/ncnn_writer.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using engine_test::ExpectThrowText;
using engine_test::Gradient;
using engine_test::LogCapture;
namespace mf = model_fixtures;

namespace {

// Input "in" (w x h x c), then Dropout to "out".
std::string WritePassThrough(const vexa_test::TempDir &dir, const std::string &name, int w, int h, int c) {
    // The graph has two layers: an Input of w x h x c and a Dropout that copies it to out. The
    // .param path is returned because the engine derives the .bin name from it, as ModelFileNames
    // shows.
    mf::NcnnModel model;
    model.layers.push_back(mf::NcnnInput("in", w, h, c));
    model.layers.push_back(mf::NcnnLayerOf("Dropout", "drop", {"in"}, {"out"}));
    const std::string base = dir.file(name);
    mf::WriteNcnnModel(model, base);
    return base + ".param";
}

using Backend = engine_test::ExposedBackend;

}  // namespace

TEST(NcnnEngine, LoadsProbesAndDescribesOutputs) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir, "pass", 5, 5, 3);
    LogCapture log;
    Backend backend;
    ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::automatic, "Pass", path, {"in"}, {"out"}, 5, 5, 3,
                                     InputChannelOrder::rgb, 0));
    EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::ncnn);
    // A leading 1, then the 3 channels and the two extents of 5.
    EXPECT_EQ(backend.GetOutputDims("out"), (std::vector<uint32_t>{1, 3, 5, 5}));
    EXPECT_EQ(backend.GetOutputNames(), std::vector<std::string>{"out"});
    EXPECT_EQ(backend.GetOutputBuffer("out", 0), nullptr);  // no run yet
    const std::string base = dir.file("pass");
    // Both file names are built from the one .param path that was passed in.
    EXPECT_TRUE(log.Has("debug|Load models from " + base + ".bin, " + base + ".param"));
    EXPECT_TRUE(log.Has("info|Input name: in"));
    EXPECT_TRUE(log.Has("debug|Output[0] name: out"));
    // There is no warning here, because every network output is among the configured names.
    EXPECT_FALSE(log.Has("does not exist in user defined name"));
    EXPECT_TRUE(log.Has("info|Initialize::Pass"));
    EXPECT_TRUE(log.Has("info|Create Model Pass"));

    ASSERT_TRUE(backend.RunEngine());
    EXPECT_NE(backend.GetOutputBuffer("out", 0), nullptr);
    // DestroyEngine clears the buffers and output names, but GetEngineType still reports ncnn.
    EXPECT_TRUE(backend.DestroyEngine());
    EXPECT_EQ(backend.GetOutputBuffer("out", 0), nullptr);
    EXPECT_TRUE(backend.GetOutputNames().empty());
    EXPECT_EQ(backend.GetEngineType(), NeuralEngineType::ncnn);  // the kind stays
}

TEST(NcnnEngine, ConvertsFramesWithMeanAndScale) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir, "pass", 5, 5, 3);
    const cv::Mat image = Gradient(5, 5);
    const float mean[3] = {1.0f, 2.0f, 3.0f};
    const float scale[3] = {0.5f, 2.0f, -1.0f};
    struct NormCase {
        InputChannelOrder order;
        const float *mean;
        const float *scale;
    };
    // Mean and scale are each optional: a null mean skips the subtraction and a null scale skips
    // the multiplication. The bgr case swaps the source channel for the same rgb frame.
    const NormCase cases[] = {
        {InputChannelOrder::rgb, mean, scale}, {InputChannelOrder::rgb, mean, nullptr},
        {InputChannelOrder::rgb, nullptr, scale}, {InputChannelOrder::rgb, nullptr, nullptr},
        {InputChannelOrder::bgr, mean, scale},
    };
    for (const NormCase &c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.order)) + (c.mean ? " mean" : "") + (c.scale ? " scale" : ""));
        Backend backend;
        ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::ncnn, "Pass", path, {"in"}, {"out"}, 5, 5, 3, c.order, 0));
        int32_t fitW = 0, fitH = 0;
        ASSERT_TRUE(backend.LoadInputFrame(image.data, TensorDesc("in", {3, 5, 5}), FrameColorFormat::rgb, c.mean,
                                           c.scale, fitW, fitH));
        ASSERT_TRUE(backend.RunEngine());
        const float *plane0 = backend.GetOutputBuffer("out", 0);
        ASSERT_NE(plane0, nullptr);
        for (int k = 0; k < 3; ++k) {
            const float *plane = backend.GetOutputBuffer("out", k);
            ASSERT_EQ(plane, plane0 + 28 * k);  // cstep: 25 rounded up to 28
            // The length is 25, the plane's own pixels, not the 28-float step between planes.
            EXPECT_EQ(backend.GetOutputBufferLength("out", k), 25u);
            // With bgr order, output plane k comes from image channel 2 - k; for example, plane 0
            // takes channel 2.
            const int source = c.order == InputChannelOrder::bgr ? 2 - k : k;
            for (int i = 0; i < 25; ++i) {
                // The expected value is (x - mean) * scale, applying each factor only when it is
                // given. For example, x = 10 in plane 1 with both gives (10 - 2) * 2 = 16.
                float expected = image.at<cv::Vec3b>(i / 5, i % 5)[source];
                if (c.mean) expected -= c.mean[k];
                if (c.scale) expected *= c.scale[k];
                ASSERT_FLOAT_EQ(plane[i], expected) << "channel " << k << " index " << i;
            }
        }
    }
}

TEST(NcnnEngine, ChannelStepsAndChannelsOutOfRange) {
    vexa_test::TempDir dir;
    struct StepCase {
        int size;
        size_t step;
    };
    // Each step is the plane size rounded up to a multiple of 4 floats: 100 stays 100, 25 becomes
    // 28, 9 becomes 12 and 1 becomes 4.
    for (const StepCase c : {StepCase{10, 100}, StepCase{5, 28}, StepCase{3, 12}, StepCase{1, 4}}) {
        const std::string path = WritePassThrough(dir, "p" + std::to_string(c.size), c.size, c.size, 3);
        Backend backend;
        ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::ncnn, "P", path, {"in"}, {"out"}, c.size, c.size, 3,
                                         InputChannelOrder::rgb, 0));
        ASSERT_TRUE(backend.RunEngine());
        const float *plane0 = backend.GetOutputBuffer("out", 0);
        // The pointer difference between planes 0 and 1 is the channel step in floats.
        EXPECT_EQ(backend.GetOutputBuffer("out", 1) - plane0, static_cast<ptrdiff_t>(c.step)) << c.size;
        LogCapture log;
        // Channels 3 and -1 both lie outside the three planes and give null; only channel 3's
        // error line is checked.
        EXPECT_EQ(backend.GetOutputBuffer("out", 3), nullptr);
        EXPECT_EQ(backend.GetOutputBuffer("out", -1), nullptr);
        EXPECT_EQ(backend.GetOutputBufferLength("out", 3), 0u);
        EXPECT_TRUE(log.Has("error|Channel 3 of output out is outside 0 to 2"));
        // An unknown name throws std::out_of_range, unlike an out-of-range channel, which returns
        // null.
        EXPECT_THROW(backend.GetOutputBuffer("unknown", 0), std::out_of_range);
    }
}

TEST(NcnnEngine, ModelFileNames) {
    struct PathCase {
        std::string path, weights, params;
    };
    // The file names come from cutting the path at its last dot. /m/face.opt gives /m/face.bin,
    // /m.d/face cuts inside the directory and gives /m.bin, and a path with no dot just gets the
    // suffixes appended.
    const PathCase cases[] = {
        {"/m/face.opt", "/m/face.bin", "/m/face.param"},
        {"/m.d/face", "/m.bin", "/m.param"},
        {"/nodot/face", "/nodot/face.bin", "/nodot/face.param"},
    };
    for (const PathCase &c : cases) {
        LogCapture log;
        NcnnEngine engine;
        // None of these paths exist, so Initialize returns false after logging the names it would
        // have loaded.
        EXPECT_FALSE(engine.Initialize(c.path));
        EXPECT_TRUE(log.Has("debug|Load models from " + c.weights + ", " + c.params)) << log.Text();
        EXPECT_TRUE(log.Has("error|Model path " + c.path + " does not exist!"));
    }

    vexa_test::TempDir dir;
    // Only the weights file exists, and the missing .param still fails creation with a message
    // naming the .param path.
    std::ofstream(dir.file("w.bin")) << "";
    LogCapture log;
    Backend backend;
    ExpectThrowText([&] { backend.CreateEngine(NeuralEngineType::ncnn, "W", dir.file("w.param"), {"in"}, {"out"},
                                               4, 4, 3, InputChannelOrder::rgb, 0); },
                    "Engine Initialization Failed");
    EXPECT_TRUE(log.Has("error|Model path " + dir.file("w.param") + " does not exist!"));
}

TEST(NcnnEngine, OutputsTheNetworkDoesNotProduce) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir, "pass", 4, 4, 3);
    LogCapture log;
    Backend backend;
    // Asking for "missing" while the network produces "out" warns about the unconfigured output.
    // The probe run during creation already logs a failed extraction, yet creation still succeeds.
    ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::ncnn, "P", path, {"in"}, {"missing"}, 4, 4, 3,
                                     InputChannelOrder::rgb, 0));
    EXPECT_TRUE(log.Has("warning|Output name of model out does not exist in user defined name"));
    EXPECT_TRUE(log.Has("error|ncnn extract missing failed"));
    EXPECT_FALSE(backend.RunEngine());
    EXPECT_EQ(backend.GetOutputBuffer("missing", 0), nullptr);
    // An output that was never extracted reads 1, 0, 0, 0: the leading 1 with zero extents.
    EXPECT_EQ(backend.GetOutputDims("missing"), (std::vector<uint32_t>{1, 0, 0, 0}));

    // Every network output named, in another order: no warning.
    mf::NcnnModel two;
    two.layers.push_back(mf::NcnnInput("in", 4, 4, 3));
    // Split fans the input into s0 and s1, and each one is passed on by its own Dropout, so the
    // network has the two outputs a and b.
    two.layers.push_back(mf::NcnnLayerOf("Split", "split", {"in"}, {"s0", "s1"}));
    two.layers.push_back(mf::NcnnLayerOf("Dropout", "d0", {"s0"}, {"a"}));
    two.layers.push_back(mf::NcnnLayerOf("Dropout", "d1", {"s1"}, {"b"}));
    mf::WriteNcnnModel(two, dir.file("two"));
    LogCapture quiet;
    Backend both;
    // Both outputs are configured, but as b then a; a different order alone raises no warning.
    ASSERT_TRUE(both.CreateEngine(NeuralEngineType::ncnn, "T", dir.file("two.param"), {"in"}, {"b", "a"}, 4, 4, 3,
                                  InputChannelOrder::rgb, 0));
    EXPECT_FALSE(quiet.Has("does not exist in user defined name"));
    EXPECT_TRUE(both.RunEngine());
}

TEST(NcnnEngine, MalformedFilesLoadButNeverRun) {
    vexa_test::TempDir dir;
    // The .param describes only an Input layer and the .bin is empty. Loading succeeds, but no out
    // blob can ever be extracted.
    std::ofstream(dir.file("bad.param")) << "7767518\n2 2\nInput in 0 1 in 0=4 1=4 2=3\n";
    std::ofstream(dir.file("bad.bin")) << "";
    LogCapture log;
    Backend backend;
    ASSERT_TRUE(backend.CreateEngine(NeuralEngineType::ncnn, "Bad", dir.file("bad.param"), {"in"}, {"out"}, 4, 4, 3,
                                     InputChannelOrder::rgb, 0));
    EXPECT_FALSE(backend.RunEngine());
    EXPECT_EQ(log.Count("SYSTEM|error|ncnn extract out failed"), 2u);  // the probe run and this one
    // Each error appears once with a SYSTEM prefix and once with a CONSOLE prefix, so both counts
    // are 2.
    EXPECT_EQ(log.Count("CONSOLE|error|ncnn extract out failed"), 2u);
}

TEST(NcnnEngine, RawInputIsFedWithoutConversion) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir, "raw", 3, 2, 1);
    Backend backend;
    backend.InitEngine(NeuralEngineType::ncnn, "Raw", path);
    ASSERT_TRUE(backend.BindEngineParams(path, {"in"}, {"out"}, {TensorDesc("in", {1, 2, 3})}, {},
                                         {InputChannelOrder::raw}, 0));
    // Values 1 to 6 with mean 1 and scale 10 come out as (v - 1) * 10 = 0, 10, ..., 50, so this
    // raw input does get mean and scale.
    std::vector<float> values = {1, 2, 3, 4, 5, 6};
    const float mean[1] = {1.0f};
    const float scale[1] = {10.0f};
    ASSERT_TRUE(backend.engine->LoadInputFrame(values.data(), TensorDesc("in", {1, 2, 3}), nullptr, mean, scale,
                                               false));
    ASSERT_TRUE(backend.RunEngine());
    const float *out = backend.GetOutputBuffer("out", 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(backend.GetOutputBufferLength("out", 0), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(out[i], i * 10.0f);
    }

    // Three interleaved channels of 2 x 3 cannot feed three planes 8 floats apart.
    const std::string three = WritePassThrough(dir, "raw3", 3, 2, 3);
    Backend planes;
    planes.InitEngine(NeuralEngineType::ncnn, "Raw3", three);
    ASSERT_TRUE(planes.BindEngineParams(three, {"in"}, {"out"}, {TensorDesc("in", {3, 2, 3})}, {},
                                        {InputChannelOrder::raw}, 0));
    // Eighteen values fill a 3x2x3 frame. The 6-value planes do not match the 8-float plane step,
    // so LoadInputFrame throws and logs the planes it expected.
    std::vector<float> interleaved(18, 1.0f);
    LogCapture log;
    ExpectThrowText([&] { planes.engine->LoadInputFrame(interleaved.data(), TensorDesc("in", {3, 2, 3}), nullptr,
                                                        nullptr, nullptr, false); },
                    "CopyFrameToInputBuffer Failed");
    EXPECT_TRUE(log.Has("error|Input frame of in does not hold 3 float planes of 3x2"));
}

// Floats that end where a page ends, with an inaccessible page after them:
// a read past the last one faults.
class GuardedFloats {
public:
    // Two pages are mapped and the second is made inaccessible. The count floats are placed so the
    // last one ends right at the boundary. Construction throws if the mapping fails or the floats
    // do not fit in one page.
    explicit GuardedFloats(size_t count) : page(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
        void *pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED || count * sizeof(float) > page) throw std::runtime_error("no guarded page");
        base = static_cast<char *>(pages);
        ::mprotect(base + page, page, PROT_NONE);
        // For example, with 4096-byte pages and count 6, values starts 24 bytes before the
        // protected page.
        values = reinterpret_cast<float *>(base + page) - count;
    }
    // Unmaps both pages, including the protected one.
    ~GuardedFloats() { ::munmap(base, 2 * page); }
    // Copying is deleted because two copies would each unmap the same pages.
    GuardedFloats(const GuardedFloats &) = delete;
    GuardedFloats &operator=(const GuardedFloats &) = delete;

    float *values = nullptr;

private:
    size_t page;
    char *base = nullptr;
};

// Raw frames whose planes end exactly at the end of the caller's buffer: the
// copy reads no further, and mean and scale leave the caller's values as
// they were.
TEST(NcnnEngine, RawFramesEndingAtTheBufferEnd) {
    struct Case {
        uint32_t w, h, c;
    };
    // 3 x 2: one plane of 6 values (ncnn's plane step is 8); 4 x 2 x 3: three
    // planes of 8 values, back to back.
    for (const Case &c : {Case{3, 2, 1}, Case{4, 2, 3}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" + std::to_string(c.c));
        vexa_test::TempDir dir;
        const std::string path =
            WritePassThrough(dir, "raw", static_cast<int>(c.w), static_cast<int>(c.h), static_cast<int>(c.c));
        const TensorDesc desc("in", {c.c, c.h, c.w});
        Backend backend;
        backend.InitEngine(NeuralEngineType::ncnn, "Raw", path);
        ASSERT_TRUE(backend.BindEngineParams(path, {"in"}, {"out"}, {desc}, {}, {InputChannelOrder::raw}, 0));

        // count is w*h*c; for 4x2x3 that is 24 floats, and the last one ends at the guard page.
        const size_t count = c.w * c.h * c.c;
        GuardedFloats frame(count);
        for (size_t i = 0; i < count; ++i) frame.values[i] = static_cast<float>(i);
        // A copy taken before loading shows that mean and scale act on the engine's buffer and are
        // not written back into the caller's frame.
        const std::vector<float> before(frame.values, frame.values + count);
        const float mean[3] = {1.0f, 1.0f, 1.0f};
        const float scale[3] = {10.0f, 10.0f, 10.0f};
        ASSERT_TRUE(backend.engine->LoadInputFrame(frame.values, desc, nullptr, mean, scale, false));
        EXPECT_EQ(std::vector<float>(frame.values, frame.values + count), before);

        ASSERT_TRUE(backend.RunEngine());
        const size_t plane = c.w * c.h;
        for (uint32_t q = 0; q < c.c; ++q) {
            const float *out = backend.GetOutputBuffer("out", static_cast<int32_t>(q));
            ASSERT_NE(out, nullptr);
            for (size_t i = 0; i < plane; ++i) {
                // The expected value is (v - 1) * 10 per plane. For example, plane 1, value 0 of
                // 4x2x3 is before[8] = 8, which gives 70.
                EXPECT_FLOAT_EQ(out[i], (before[q * plane + i] - 1.0f) * 10.0f) << "plane " << q << " value " << i;
            }
        }
    }
}

TEST(NcnnEngine, ReleaseAndRefusals) {
    vexa_test::TempDir dir;
    const std::string path = WritePassThrough(dir, "pass", 4, 4, 3);
    LogCapture log;
    NcnnEngine engine;
    engine.SetModelName("R");
    // Without the back-end, these setters must all run before Initialize: model name, input desc,
    // channel order, IO names and the infer frame.
    engine.SetModelInputDesc({TensorDesc("in", {3, 4, 4})});
    engine.channelOrders = {InputChannelOrder::rgb};
    engine.SetIONames({"in"}, {"out"});
    engine.AllocateInferFrame(0);
    ASSERT_TRUE(engine.Initialize(path));

    ExpectThrowText([&] { engine.CopyFrameToInputBuffer("other", nullptr, nullptr); }, "Assertion error.");
    EXPECT_TRUE(log.Has("error|No input name as other"));
    ExpectThrowText([&] { engine.SetInferShape(TensorDesc("in", {3, 4, 4})); }, "Not implemented yet.");
    ExpectThrowText([&] { engine.CopyFrameToInputBuffer("in", 1u); }, "Not implemented yet.");
    ExpectThrowText([&] { engine.CopyBufferToInputBuffer("in", nullptr, 0); }, "Not implemented yet.");
    EXPECT_TRUE(log.Has("info|SetInferShape: Not implemented yet."));
    EXPECT_TRUE(log.Has("info|CopyBufferToInputBuffer: Not implemented yet."));
    // An order value that is not one of the handled orders reaches the frame copy and is refused
    // as not implemented.
    engine.channelOrders = {static_cast<InputChannelOrder>(7)};
    ExpectThrowText([&] { engine.CopyFrameToInputBuffer("in", nullptr, nullptr); }, "Not implemented yet.");

    // outputsReady is set by hand so that Release can be seen clearing it.
    engine.outputsReady = true;
    EXPECT_TRUE(engine.Release());
    EXPECT_TRUE(log.Has("info|ReleaseEngine::R"));
    EXPECT_FALSE(engine.outputsReady);
    EXPECT_TRUE(engine.inputNames.empty());
    EXPECT_TRUE(engine.outputNames.empty());
    // Release has emptied the names, so Run has nothing to extract and returns true.
    EXPECT_TRUE(engine.Run());  // nothing configured: nothing to extract
}
