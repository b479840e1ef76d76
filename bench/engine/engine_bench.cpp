// Engine benchmarks: letterboxing a 1920 x 1080 frame against cv::resize to
// the fitted size, the conversion to planes, model Init (load and probe) of a
// 640 x 640 model, and per-run time of two networks through the engines (2
// threads, as they set them) and through ncnn and MNN called directly (1, 2
// and all threads). Engines: 0 ncnn, 1 MNN; threads 0: all cores.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>
#include <ncnn/net.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_networks.h"
#include "engine/engine_backend.h"
#include "qelt/common/logging.h"

using namespace qelt::optiva;
namespace eb = engine_bench;

namespace {

std::string g_dir;

// ncnn model by default; MNN with `mnn`.
std::string ModelPath(const std::string &name, bool mnn = false) {
    return g_dir + "/" + name + (mnn ? ".mnn" : ".param");
}

void WriteModels() {
    char tmpl[] = "/tmp/vexa-engine-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    g_dir = tmpl;
    const std::pair<const char *, eb::Network> networks[] = {
        {"embed", eb::EmbeddingNetwork()}, {"detect", eb::DetectorNetwork()}, {"pass640", eb::PassThrough(640)}};
    for (const auto &entry : networks) {
        model_fixtures::WriteNcnnModel(eb::ToNcnn(entry.second), g_dir + "/" + entry.first);
        eb::WriteMnn(entry.second, g_dir + "/" + entry.first + ".mnn");
    }
}

cv::Mat Random(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

const cv::Mat &FullHdRgb() {
    static const cv::Mat m = Random(1080, 1920, CV_8UC3);
    return m;
}
const cv::Mat &FullHdNv12() {
    static const cv::Mat m = Random(1080 * 3 / 2, 1920, CV_8UC1);
    return m;
}

// Frame handling alone: the engine's copy to the tensor does nothing.
class FrameOnlyEngine : public Engine {
public:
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
const float kScale[3] = {1 / 255.f, 1 / 255.f, 1 / 255.f};

void BM_Letterbox(benchmark::State &state) {
    const auto format = static_cast<FrameColorFormat>(state.range(0));
    FrameOnlyEngine engine;
    engine.SetModelInputDesc({TensorDesc("in", {3, 640, 640})});
    engine.SetIONames({"in"}, {"out"});
    engine.AllocateInferFrame(114);
    const uint8_t *data = format == FrameColorFormat::nv12 ? FullHdNv12().data : FullHdRgb().data;
    const TensorDesc desc("in", {3, 1080, 1920});
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        engine.LoadInputFrame(data, desc, cv::Rect(), format, w, h, kMean, kScale);
        benchmark::DoNotOptimize(engine.inputFrames[0].data);
    }
}
BENCHMARK(BM_Letterbox)->ArgName("format")->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_ResizeToFit(benchmark::State &state) {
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
        cv::cvtColor(FullHdNv12(), rgb, cv::COLOR_YUV2RGB_NV12);
        cv::resize(rgb, out, out.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_Nv12ConvertAndResizeToFit)->Unit(benchmark::kMicrosecond);

// Letterbox plus the engine's conversion to normalised float planes
// (engine 0 ncnn, 1 MNN).
void BM_LetterboxToPlanes(benchmark::State &state) {
    const auto format = static_cast<FrameColorFormat>(state.range(1));
    EngineBackend backend;
    qelt::LogSetLevel(qelt::kSystemLogger, "error");
    backend.CreateEngine(NeuralEngineType::automatic, "Pass", ModelPath("pass640", state.range(0) == 1), {"in"},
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
    qelt::LogSetLevel(qelt::kSystemLogger, "error");
    const std::string path = ModelPath("detect", state.range(0) == 1);
    for (auto _ : state) {
        EngineBackend backend;
        backend.CreateEngine(NeuralEngineType::automatic, "Detector", path, {"in"}, {"out"}, 640, 640, 3,
                             InputChannelOrder::rgb, 0);
        benchmark::DoNotOptimize(backend.GetInputWidth());
    }
}
BENCHMARK(BM_InitDetector640)->ArgName("engine")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const char *NetworkName(int64_t index) { return index == 0 ? "embed" : "detect"; }
int NetworkSide(int64_t index) { return index == 0 ? 112 : 640; }
int Threads(int64_t arg) { return arg == 0 ? cv::getNumberOfCPUs() : static_cast<int>(arg); }

// One run through the engine (2 threads, as the engines set them).
void BM_EngineRun(benchmark::State &state) {
    const int side = NetworkSide(state.range(1));
    EngineBackend backend;
    qelt::LogSetLevel(qelt::kSystemLogger, "error");
    backend.CreateEngine(NeuralEngineType::automatic, "Net", ModelPath(NetworkName(state.range(1)), state.range(0) == 1),
                         {"in"}, {"out"}, side, side, 3, InputChannelOrder::rgb, 0);
    const cv::Mat image = Random(side, side, CV_8UC3);
    int32_t w = 0, h = 0;
    backend.LoadInputFrame(image.data, TensorDesc("in", {3, uint32_t(side), uint32_t(side)}), FrameColorFormat::rgb,
                           kMean, kScale, w, h);
    for (auto _ : state) {
        if (!backend.RunEngine()) state.SkipWithError("run failed");
    }
}
BENCHMARK(BM_EngineRun)->ArgNames({"engine", "net"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// ncnn called directly: a Net with the engine's options and an Extractor per
// run, as NcnnEngine::Run does.
void BM_NcnnDirectRun(benchmark::State &state) {
    const int side = NetworkSide(state.range(0));
    ncnn::Net net;
    net.opt.num_threads = Threads(state.range(1));
    net.opt.use_winograd_convolution = true;
    net.opt.use_sgemm_convolution = true;
    net.opt.use_bf16_storage = false;
    net.opt.use_packing_layout = false;
    const std::string base = g_dir + "/" + NetworkName(state.range(0));
    if (net.load_param((base + ".param").c_str()) != 0 || net.load_model((base + ".bin").c_str()) != 0) {
        state.SkipWithError("load failed");
        return;
    }
    ncnn::Mat in(side, side, 3);
    in.fill(0.5f);
    ncnn::Mat out;
    for (auto _ : state) {
        ncnn::Extractor ex = net.create_extractor();
        ex.input("in", in);
        if (ex.extract("out", out, 0) != 0) state.SkipWithError("extract failed");
    }
}
BENCHMARK(BM_NcnnDirectRun)
    ->ArgNames({"net", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond);

// MNN called directly: Interpreter::runSession with the engine's session
// settings, then the host copy of the output, as MNNEngine::Run does.
void BM_MnnDirectRun(benchmark::State &state) {
    std::unique_ptr<MNN::Interpreter, void (*)(MNN::Interpreter *)> net(
        MNN::Interpreter::createFromFile(ModelPath(NetworkName(state.range(0)), true).c_str()),
        MNN::Interpreter::destroy);
    if (!net) {
        state.SkipWithError("load failed");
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
    MNN::Session *session = net->createSession(config);
    MNN::Tensor *input = net->getSessionInput(session, "in");
    MNN::Tensor inputHost(input, MNN::Tensor::CAFFE, true);
    std::fill(inputHost.host<float>(), inputHost.host<float>() + inputHost.elementSize(), 0.5f);
    input->copyFromHostTensor(&inputHost);
    MNN::Tensor *output = net->getSessionOutputAll(session).at("out");
    MNN::Tensor host(output, output->getDimensionType(), true);
    for (auto _ : state) {
        if (net->runSession(session) != MNN::NO_ERROR || !output->copyToHostTensor(&host)) {
            state.SkipWithError("run failed");
        }
    }
    net->releaseSession(session);
}
BENCHMARK(BM_MnnDirectRun)
    ->ArgNames({"net", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    WriteModels();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(g_dir);
    return 0;
}
