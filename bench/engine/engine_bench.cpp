// Engine benchmarks: letterboxing a 1920 x 1080 frame against cv::resize to
// the fitted size, the conversion to planes, model Init (load and probe) of a
// 640 x 640 model, and per-run time of two networks through the engines (2
// threads, as they set them) and through ncnn and MNN called directly (1, 2
// and all threads). Engines: 0 ncnn, 1 MNN; threads 0: all cores.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <algorithm>
#include <memory>
#include <string>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <ncnn/net.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_networks.h"
#include "bench_support/benchmark_main.h"
#include "bench_support/program.h"
#include "engine/engine_backend.h"

using namespace qelt::optiva;
namespace eb = engine_bench;

namespace {

// The networks in both formats, written at the first benchmark that loads
// one, into a folder removed when the program ends.
struct Models {
    // Each network is written once as ncnn files under its bare name and as name.mnn in the same
    // folder.
    Models() {
        const std::pair<const char *, eb::Network> networks[] = {
            {"embed", eb::EmbeddingNetwork()}, {"detect", eb::DetectorNetwork()}, {"pass640", eb::PassThrough(640)}};
        for (const auto &entry : networks) {
            model_fixtures::WriteNcnnModel(eb::ToNcnn(entry.second), dir.path() + "/" + entry.first);
            eb::WriteMnn(entry.second, dir.path() + "/" + entry.first + ".mnn");
        }
    }
    // ncnn model by default; MNN with `mnn`.
    std::string Path(const std::string &name, bool mnn = false) const {
        // The ncnn form is addressed by its .param file; BM_NcnnDirectRun also reads the .bin
        // beside it.
        return dir.path() + "/" + name + (mnn ? ".mnn" : ".param");
    }
    // Initialised before the constructor body runs, so the folder exists when the models are
    // written into it.
    vexa_bench::TempDir dir{"vexa-engine-bench"};
};

// Benchmarks needing model files return at once when this yields null.
const Models *SharedModels(benchmark::State &state) { return vexa_bench::SharedFixture<Models>(state); }

// Every byte is uniform in [0, 256).
cv::Mat Random(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

const cv::Mat &FullHdRgb() {
    // 1920 x 1080 RGB frame, built once and shared.
    static const cv::Mat m = Random(1080, 1920, CV_8UC3);
    return m;
}
const cv::Mat &FullHdNv12() {
    // NV12 as one byte plane: 1080 rows of luma followed by 540 rows of interleaved chroma, 1620
    // rows of 1920 bytes.
    static const cv::Mat m = Random(1080 * 3 / 2, 1920, CV_8UC1);
    return m;
}

// Frame handling alone: the engine's copy to the tensor does nothing.
class FrameOnlyEngine : public Engine {
public:
    // Every override succeeds and yields no output, so LoadInputFrame through this engine times
    // only the base Engine's own frame handling.
    bool Initialize(const std::string &) override { return true; }
    bool SetInferShape(const TensorDesc &) override { return true; }
    bool Release() override { return true; }
    bool CopyFrameToInputBuffer(const std::string &, const float *, const float *) override { return true; }
    bool CopyFrameToInputBuffer(const std::string &, uint32_t) override { return true; }
    bool CopyBufferToInputBuffer(const std::string &, const void *, size_t) override { return true; }
    bool Run() override { return true; }
    const float *GetOutputBuffer(const std::string &) override { return nullptr; }
    const float *GetOutputChannelBuffer(const std::string &, int32_t) override { return nullptr; }
    size_t GetOutputChannelLength(const std::string &, int32_t) override { return 0; }
};

const float kMean[3] = {0, 0, 0};
// Zero mean and a 1/255 scale map bytes 0..255 onto 0..1.
const float kScale[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};

void BM_Letterbox(benchmark::State &state) {
    // The argument is cast straight to FrameColorFormat; the registered values are 1, 2 and 5.
    const auto format = static_cast<FrameColorFormat>(state.range(0));
    FrameOnlyEngine engine;
    engine.SetModelInputDesc({TensorDesc("in", {3, 640, 640})});
    engine.SetIONames({"in"}, {"out"});
    // Sets up the 640 x 640 frame the load writes into; the same 114 goes to CreateEngine in
    // BM_LetterboxToPlanes.
    engine.AllocateInferFrame(114);
    // The nv12 format reads the NV12 buffer; any other format reads the RGB one.
    const uint8_t *data = format == FrameColorFormat::nv12 ? FullHdNv12().data : FullHdRgb().data;
    const TensorDesc desc("in", {3, 1080, 1920});
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        engine.LoadInputFrame(data, desc, cv::Rect(), format, w, h, kMean, kScale);
        // inputFrames[0] receives the letterboxed frame; touching it keeps the work from being
        // discarded.
        benchmark::DoNotOptimize(engine.inputFrames[0].data);
    }
}
BENCHMARK(BM_Letterbox)->ArgName("format")->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_ResizeToFit(benchmark::State &state) {
    // Fitting 1920 x 1080 into 640 x 640 scales by 1/3, giving 640 x 360: the resize a letterbox
    // needs, without its padding.
    cv::Mat out(360, 640, CV_8UC3);
    for (auto _ : state) {
        cv::resize(FullHdRgb(), out, out.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_ResizeToFit)->Unit(benchmark::kMicrosecond);

void BM_Nv12ConvertAndResizeToFit(benchmark::State &state) {
    cv::Mat rgb, out(360, 640, CV_8UC3);
    for (auto _ : state) {
        // Converts at full resolution first, then resizes the RGB result.
        cv::cvtColor(FullHdNv12(), rgb, cv::COLOR_YUV2RGB_NV12);
        cv::resize(rgb, out, out.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Nv12ConvertAndResizeToFit)->Unit(benchmark::kMicrosecond);

// Letterbox plus the engine's conversion to normalised float planes
// (engine 0 ncnn, 1 MNN).
void BM_LetterboxToPlanes(benchmark::State &state) {
    // range(0) picks the model file, 1 meaning the .mnn, and range(1) the frame format.
    const auto format = static_cast<FrameColorFormat>(state.range(1));
    const Models *models = SharedModels(state);
    if (!models) return;
    // Holds for the whole benchmark, engine creation included.
    const vexa_bench::QuietScope quiet("error");
    EngineBackend backend;
    // Only LoadInputFrame is timed below; the pass-through model gives the engine a 640 x 640
    // input without a real network behind it.
    backend.CreateEngine(NeuralEngineType::automatic, "Pass", models->Path("pass640", state.range(0) == 1), {"in"},
                         {"out"}, 640, 640, 3, InputChannelOrder::rgb, 114);
    const uint8_t *data = format == FrameColorFormat::nv12 ? FullHdNv12().data : FullHdRgb().data;
    const TensorDesc desc("in", {3, 1080, 1920});
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        backend.LoadInputFrame(data, desc, format, kMean, kScale, w, h);
    }
}
BENCHMARK(BM_LetterboxToPlanes)
    ->ArgNames({"engine", "format"})
    ->ArgsProduct({{0, 1}, {1, 2, 5}})
    ->Unit(benchmark::kMicrosecond);

// Model Init as the enrolment detector does it per image: load and probe run.
void BM_InitDetector640(benchmark::State &state) {
    const Models *models = SharedModels(state);
    if (!models) return;
    const vexa_bench::QuietScope quiet("error");
    const std::string path = models->Path("detect", state.range(0) == 1);
    for (auto _ : state) {
        // Constructed inside the loop, so each iteration times creation, model load and probe run,
        // plus the destruction at the iteration's end.
        EngineBackend backend;
        backend.CreateEngine(NeuralEngineType::automatic, "Detector", path, {"in"}, {"out"}, 640, 640, 3,
                             InputChannelOrder::rgb, 0);
        // Reading the input width keeps the backend's creation from being discarded.
        benchmark::DoNotOptimize(backend.GetInputWidth());
    }
}
BENCHMARK(BM_InitDetector640)->ArgName("engine")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Net index 0 is the 112 x 112 embedding network, 1 the 640 x 640 detector network.
const char *NetworkName(int64_t index) { return index == 0 ? "embed" : "detect"; }
int NetworkSide(int64_t index) { return index == 0 ? 112 : 640; }
// A threads argument of 0 means all cores as OpenCV counts them.
int Threads(int64_t arg) { return arg == 0 ? cv::getNumberOfCPUs() : static_cast<int>(arg); }

// One run through the engine (2 threads, as the engines set them).
void BM_EngineRun(benchmark::State &state) {
    const Models *models = SharedModels(state);
    if (!models) return;
    const vexa_bench::QuietScope quiet("error");
    const int side = NetworkSide(state.range(1));
    EngineBackend backend;
    backend.CreateEngine(NeuralEngineType::automatic, "Net", models->Path(NetworkName(state.range(1)), state.range(0) == 1),
                         {"in"}, {"out"}, side, side, 3, InputChannelOrder::rgb, 0);
    const cv::Mat image = Random(side, side, CV_8UC3);
    int32_t w = 0, h = 0;
    // The frame is loaded once; the loop times RunEngine alone on that same input.
    backend.LoadInputFrame(image.data, TensorDesc("in", {3, uint32_t(side), uint32_t(side)}), FrameColorFormat::rgb,
                           kMean, kScale, w, h);
    for (auto _ : state) {
        // The first failed run stops the loop and marks the benchmark failed, so failures are not
        // timed as results.
        if (!backend.RunEngine()) {
            vexa_bench::FailBenchmark(state, "the engine's run failed");
            break;
        }
    }
}
BENCHMARK(BM_EngineRun)->ArgNames({"engine", "net"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// ncnn called directly: a Net with the engine's options and an Extractor per
// run, as NcnnEngine::Run does.
void BM_NcnnDirectRun(benchmark::State &state) {
    const Models *models = SharedModels(state);
    if (!models) return;
    const int side = NetworkSide(state.range(0));
    ncnn::Net net;
    // The thread count comes from the argument; the remaining options stay fixed for every run.
    net.opt.num_threads = Threads(state.range(1));
    net.opt.use_winograd_convolution = true;
    net.opt.use_sgemm_convolution = true;
    net.opt.use_bf16_storage = false;
    net.opt.use_packing_layout = false;
    const std::string base = models->dir.path() + "/" + NetworkName(state.range(0));
    // Both files must load: the .param holds the layers and the .bin written beside it the
    // weights.
    if (net.load_param((base + ".param").c_str()) != 0 || net.load_model((base + ".bin").c_str()) != 0) {
        vexa_bench::FailBenchmark(state, "ncnn did not load " + base);
        return;
    }
    // ncnn::Mat takes width, height and channels; the constant 0.5 input is the same for both
    // networks.
    ncnn::Mat in(side, side, 3);
    in.fill(0.5f);
    ncnn::Mat out;
    for (auto _ : state) {
        // A new Extractor each iteration, so its creation is part of the time.
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in", in);
        if (ex.extract("out", out, 0) != 0) {
            vexa_bench::FailBenchmark(state, "ncnn's extract failed");
            break;
        }
    }
}
BENCHMARK(BM_NcnnDirectRun)
    ->ArgNames({"net", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond);

// MNN called directly: Interpreter::runSession with the engine's session
// settings, then the host copy of the output, as MNNEngine::Run does.
void BM_MnnDirectRun(benchmark::State &state) {
    const Models *models = SharedModels(state);
    if (!models) return;
    const std::string path = models->Path(NetworkName(state.range(0)), true);
    // Interpreter::destroy is the deleter, so the interpreter is released on every return path.
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter *)> net(
        MNN::Interpreter::createFromFile(path.c_str()), MNN::Interpreter::destroy);
    if (!net) {
        vexa_bench::FailBenchmark(state, "MNN did not load " + path);
        return;
    }
    MNN::BackendConfig backendConfig;
    backendConfig.memory = MNN::BackendConfig::Memory_High;
    backendConfig.power = MNN::BackendConfig::Power_High;
    backendConfig.precision = MNN::BackendConfig::Precision_Normal;
    MNN::ScheduleConfig config;
    config.type = MNN_FORWARD_CPU;
    config.numThread = Threads(state.range(1));
    config.backupType = MNN_FORWARD_CPU;
    config.backendConfig = &backendConfig;
    // The session is created once and released after the loop, before the interpreter is
    // destroyed.
    MNN::Session *session = net->createSession(config);
    MNN::Tensor *input = net->getSessionInput(session, "in");
    // A host tensor in CAFFE (NCHW) layout is filled with 0.5 and copied into the session input
    // once, before timing.
    MNN::Tensor inputHost(input, MNN::Tensor::CAFFE, true);
    std::fill(inputHost.host<float>(), inputHost.host<float>() + inputHost.elementSize(), 0.5f);
    input->copyFromHostTensor(&inputHost);
    // at throws if the session has no output named "out".
    MNN::Tensor *output = net->getSessionOutputAll(session).at("out");
    // The host copy keeps the output's own dimension layout; each iteration pays the run plus this
    // copy back.
    MNN::Tensor host(output, output->getDimensionType(), true);
    for (auto _ : state) {
        // The loop breaks on the first failure; releaseSession still runs after it.
        if (net->runSession(session) != MNN::NO_ERROR || !output->copyToHostTensor(&host)) {
            vexa_bench::FailBenchmark(state, "MNN's run failed");
            break;
        }
    }
    net->releaseSession(session);
}
BENCHMARK(BM_MnnDirectRun)
    ->ArgNames({"net", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "Inference engines: letterboxing a 1920 x 1080 frame against cv::resize to the fitted size, the conversion\n"
    "to planes, model Init (load and probe) of a 640 x 640 model, and the run of two fixture networks through\n"
    "the engines (2 threads, as they set them) against ncnn and MNN called directly (1, 2 and all threads).\n"
    "Arguments: engine 0 ncnn, 1 MNN; threads 0 means all cores.",
    "build/bench/engine/engine_bench [options]");
