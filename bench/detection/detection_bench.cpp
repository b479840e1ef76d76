// Detection benchmarks: NonMaxSuppression against cv::dnn::NMSBoxes on
// 10,000 clustered boxes with distinct confidences (the kept sets are
// compared once before timing), and the YoloX detector on a 640 x 640
// distance-row fixture with 8400 rows of which a few hundred pass the
// threshold: loading a 1920 x 1080 frame, the run, the decoding with
// suppression, and a whole Process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "bench_support/benchmark_main.h"
#include "bench_support/program.h"
#include "model_fixtures/mnn_writer.h"
#include "nms.h"
#include "vx_yolox_v2.h"
#include "yolox_v2_configs.h"

using namespace qelt::optiva;

namespace {

// IoU threshold shared by both suppressions and by the agreement check, so the two kept sets are
// compared at the same overlap.
constexpr float kIou = 0.45f;

// Detections as a detector proposes them: clusters of jittered boxes around
// objects of assorted sizes, every confidence different.
std::vector<VxObject> ClusteredBoxes(size_t count, unsigned seed) {
    // One generator feeds the cluster geometry and then the confidence shuffle, so the seed given
    // by Boxes fixes both the boxes and which confidence each box gets.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::normal_distribution<float> jitter(0.0f, 0.08f);
    // With 10,000 boxes this makes exactly 400 clusters of 25; for a count not divisible by 25 the
    // inner loop's size check cuts the last cluster short.
    const size_t perCluster = 25;
    std::vector<VxObject> boxes;
    boxes.reserve(count);
    while (boxes.size() < count) {
        // Each cluster has a width in [20, 220) and a height 0.6 to 1.8 times that width, centred
        // anywhere on a 1920 x 1080 frame; e.g. w = 120 gives heights from 72 up to 216.
        const float w = 20 + 200 * unit(rng), h = w * (0.6f + 1.2f * unit(rng));
        const float x = 1920 * unit(rng), y = 1080 * unit(rng);
        for (size_t k = 0; k < perCluster && boxes.size() < count; ++k) {
            VxObject o;
            o.type = VxObjectType::person;
            // Position and size are jittered by a normal factor with deviation 0.08 of the
            // cluster's size, so boxes of one cluster mostly overlap well above kIou and
            // suppression has real work to do.
            o.box = cv::Rect2f(x + w * jitter(rng), y + h * jitter(rng), w * (1 + jitter(rng)), h * (1 + jitter(rng)));
            boxes.push_back(o);
        }
    }
    std::vector<float> confidences(count);
    // Confidences step evenly from 0.3 up to just under 1.0, 0.7 / 10,000 apart, so no two are
    // equal; the agreement check identifies boxes by confidence, and distinct scores leave no ties
    // for the two implementations to order differently.
    for (size_t i = 0; i < count; ++i) confidences[i] = 0.3f + 0.7f * float(i) / float(count);
    // Shuffling after generation spreads high and low scores over the clusters instead of tying
    // them to generation order.
    std::shuffle(confidences.begin(), confidences.end(), rng);
    for (size_t i = 0; i < count; ++i) boxes[i].confidence = confidences[i];
    return boxes;
}

const std::vector<VxObject> &Boxes() {
    // Built once on first use as a function-local static and shared read-only by all benchmarks; a
    // caller that must change the list works on a copy.
    static const std::vector<VxObject> boxes = ClusteredBoxes(10000, 7);
    return boxes;
}

// Returns indices into boxes of the ones cv::dnn::NMSBoxes keeps; each call also pays the
// conversion to Rect2d and the separate score vector.
std::vector<int> OpenCvNms(const std::vector<VxObject> &boxes) {
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    rects.reserve(boxes.size());
    scores.reserve(boxes.size());
    for (const VxObject &o : boxes) {
        rects.emplace_back(o.box.x, o.box.y, o.box.width, o.box.height);
        scores.push_back(o.confidence);
    }
    std::vector<int> kept;
    // A score threshold of 0 admits every box, since all confidences are at least 0.3, so only the
    // IoU test decides.
    cv::dnn::NMSBoxes(rects, scores, 0.0f, kIou, kept);
    return kept;
}

// The kept sets must match before any timing means anything: compared once,
// by the first benchmark that times either.
bool KeptSetsAgree(benchmark::State &state) {
    // Initialised once per process by the first caller; later calls only read the stored result,
    // so the comparison and its printout happen a single time.
    static const bool agree = [] {
        // NonMaxSuppression takes its candidates by non-const reference, so it works on a copy of
        // the shared list.
        std::vector<VxObject> candidates = Boxes(), kept;
        NonMaxSuppression(candidates, kept, kIou);
        std::set<float> ours, theirs;
        for (const VxObject &o : kept) ours.insert(o.confidence);
        // Kept boxes are matched by confidence, which identifies them only because every generated
        // confidence is distinct.
        for (int i : OpenCvNms(Boxes())) theirs.insert(Boxes()[i].confidence);
        std::printf("NMS on %zu boxes: %zu kept, cv::dnn::NMSBoxes keeps %zu, same set: %s\n", Boxes().size(),
                    ours.size(), theirs.size(), ours == theirs ? "yes" : "NO");
        return ours == theirs;
    }();
    // Every benchmark that calls this is marked failed on disagreement, not only the first.
    if (!agree) {
        vexa_bench::FailBenchmark(state, "the kept sets differ from cv::dnn::NMSBoxes'");
    }
    return agree;
}

void BM_NonMaxSuppression(benchmark::State &state) {
    if (!KeptSetsAgree(state)) return;
    std::vector<VxObject> kept;
    for (auto _ : state) {
        // A fresh copy each iteration gives every run the same input; BM_CopyOfCandidates times
        // this copy alone so it can be subtracted.
        std::vector<VxObject> candidates = Boxes();
        // kept is reused across iterations and cleared so it holds only this run's output.
        kept.clear();
        NonMaxSuppression(candidates, kept, kIou);
        benchmark::DoNotOptimize(kept.data());
    }
}
BENCHMARK(BM_NonMaxSuppression)->Unit(benchmark::kMillisecond);

// What the line above spends copying its input.
void BM_CopyOfCandidates(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<VxObject> candidates = Boxes();
        benchmark::DoNotOptimize(candidates.data());
    }
}
BENCHMARK(BM_CopyOfCandidates)->Unit(benchmark::kMillisecond);

void BM_OpenCvNmsBoxes(benchmark::State &state) {
    if (!KeptSetsAgree(state)) return;
    for (auto _ : state) {
        // Timed together with the conversion to OpenCV types, as a caller holding VxObjects would
        // pay it.
        std::vector<int> kept = OpenCvNms(Boxes());
        benchmark::DoNotOptimize(kept.data());
    }
}
BENCHMARK(BM_OpenCvNmsBoxes)->Unit(benchmark::kMillisecond);

// --- YoloX ------------------------------------------------------------------

// Record 13 ("KeenSight_enhance_fast_overhead", 640 x 640, seven classes,
// distance rows): 8400 rows, 300 of them above their class threshold in 30
// clusters of ten neighbouring anchor points. Written into a folder of its
// own, removed with it.
struct YoloXModel {
    YoloXModel() {
        // Index 12 is the record the comment above calls record 13; its class count sets the row
        // length: four box values, then one score per class.
        const YoloXV2Config &record = BuiltinYoloXV2Configs()[12];
        const int classes = static_cast<int>(record.names.size()), length = classes + 4;
        // 8400 rows are the 80 x 80 + 40 x 40 + 20 x 20 cells of a 640 x 640 input at strides 8,
        // 16 and 32; every value starts at -8, so rows left untouched stay below the threshold.
        std::vector<float> rows(8400 * size_t(length), -8.0f);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (int cluster = 0; cluster < 30; ++cluster) {
            // Clusters sit on a 6 x 5 lattice of the stride-8 grid: e.g. cluster 13 has x = 2 + 1
            // * 12 = 14 and y = 2 + 2 * 14 = 30, and its ten rows cover a 5 x 2 patch from (14,
            // 30), inside the first 6400 rows.
            const int x = 2 + cluster % 6 * 12, y = 2 + cluster / 6 * 14;  // on the stride-8 grid (80 x 80)
            const int cls = cluster % classes;
            for (int k = 0; k < 10; ++k) {
                float *row = &rows[(size_t(y + k / 5) * 80 + x + k % 5) * length];
                // Box values fall in [3, 4) and the one raised class score in [1.5, 2.5); the
                // class cycles as cluster % classes.
                for (int c = 0; c < 4; ++c) row[c] = 3 + unit(rng);
                row[4 + cls] = 1.5f + unit(rng);
            }
        }
        model_fixtures::MnnModelWriter writer;
        writer.Input("image_arrays", {1, 3, 640, 640});
        model_fixtures::MnnPool pool;
        pool.average = true;
        pool.global = true;
        writer.Pooling("gap", "image_arrays", "gap", pool);
        // The network ignores the frame's content: global average pooling reduces it to three
        // values, the fully connected weights are all zero and its bias is the row table, so
        // "outputs" equals rows whatever image is loaded.
        writer.Reshape("flat", "gap", "flat", {1, -1});  // MNN's InnerProduct takes two dimensions
        writer.InnerProduct("fc", "flat", "outputs", static_cast<int>(rows.size()),
                            std::vector<float>(rows.size() * 3, 0), rows);
        writer.Outputs({"outputs"});
        writer.Write(path);
    }
    // Declared before path so the folder exists when path is built from it; both are initialised
    // before the constructor body writes the file, which is removed with the folder.
    vexa_bench::TempDir dir{"vexa-detection-bench"};
    std::string path = dir.path() + "/KeenSight_enhance_fast_overhead.mnn";
};

struct Detector {
    Detector() {
        // model is declared first, so its file is written before Init reads model.path.
        if (detector.Init(model.path, 0, 0, -1.0f) != 0) {
            throw std::runtime_error("the YoloX detector did not load " + model.path);
        }
        frame = cv::Mat(1080, 1920, CV_8UC3);
        cv::randu(frame, 0, 256);
        std::vector<VxObject> objects;
        // One whole Process on the random frame before any benchmark times the detector; the
        // objects it finds are dropped.
        detector.Process(frame.data, frame.cols, frame.rows, FrameColorFormat::rgb, objects);
    }
    YoloXModel model;
    VxYoloXV2 detector;
    cv::Mat frame;
};

// Each YoloX benchmark returns at once, timing nothing, when this yields null.
Detector *Shared(benchmark::State &state) { return vexa_bench::SharedFixture<Detector>(state); }

void BM_YoloXLoadFrame1080p(benchmark::State &state) {
    Detector *shared = Shared(state);
    if (!shared) return;
    Detector &d = *shared;
    // Describes the source as 3 channels of 1080 x 1920; w and h receive outputs of each load and
    // are not read here.
    const TensorDesc desc("image_arrays", {3, 1080, 1920});
    int32_t w = 0, h = 0;
    for (auto _ : state) {
        d.detector.LoadInputFrame(d.frame.data, desc, FrameColorFormat::rgb, d.detector.mean, d.detector.scale, w, h);
    }
}
BENCHMARK(BM_YoloXLoadFrame1080p)->Unit(benchmark::kMillisecond);

void BM_YoloXRunFixture(benchmark::State &state) {
    Detector *shared = Shared(state);
    if (!shared) return;
    Detector &d = *shared;
    for (auto _ : state) d.detector.RunEngine();
}
BENCHMARK(BM_YoloXRunFixture)->Unit(benchmark::kMillisecond);

void BM_YoloXDecode8400Rows(benchmark::State &state) {
    Detector *shared = Shared(state);
    if (!shared) return;
    Detector &d = *shared;
    // One run before the loop fills the output the decoding reads; the loop then times only
    // proposals and suppression on that same output.
    d.detector.RunEngine();
    size_t proposalsCount = 0, keptCount = 0;
    for (auto _ : state) {
        std::vector<VxObject> proposals, kept;
        d.detector.GenerateProposals(proposals);
        NonMaxSuppression(proposals, kept, 0.45f);
        proposalsCount = proposals.size();
        keptCount = kept.size();
        benchmark::DoNotOptimize(kept.data());
    }
    // The counters report the sizes from the last iteration.
    state.counters["proposals"] = double(proposalsCount);
    state.counters["kept"] = double(keptCount);
}
BENCHMARK(BM_YoloXDecode8400Rows)->Unit(benchmark::kMicrosecond);

void BM_YoloXProcess1080p(benchmark::State &state) {
    Detector *shared = Shared(state);
    if (!shared) return;
    Detector &d = *shared;
    std::vector<VxObject> objects;
    for (auto _ : state) {
        // The same objects vector is handed to every Process; the counter reports its size after
        // the last one.
        d.detector.Process(d.frame.data, d.frame.cols, d.frame.rows, FrameColorFormat::rgb, objects);
    }
    state.counters["objects"] = double(objects.size());
}
BENCHMARK(BM_YoloXProcess1080p)->Unit(benchmark::kMillisecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "Detection: NonMaxSuppression against cv::dnn::NMSBoxes on 10,000 clustered boxes (the kept sets are\n"
    "compared once before timing), and the YoloX detector on a 640 x 640 fixture model of 8400 rows, a few\n"
    "hundred above the threshold: loading a 1920 x 1080 frame, the run, the decoding with suppression and a\n"
    "whole Process.",
    "build/bench/detection/detection_bench [options]");
