// Face tracking costs: the assignment solver against dlib's O(n^3) Hungarian
// (integer costs) on dense matrices, and one tracker step of 15 faces against
// 15, 100 and 500 tracks of 512-float embeddings against the same dot
// products followed by dlib's Hungarian on the same matrix.
#include <benchmark/benchmark.h>

#include <dlib/optimization/max_cost_assignment.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench_support/benchmark_main.h"
#include "munkres.h"
#include "qelt/optiva/vx_face_tracker.h"

namespace {

using qelt::optiva::Munkres;
using qelt::optiva::ObjectIDs;
using qelt::optiva::VxFaceTracker;
using qelt::optiva::VxFaceTracklet;
using qelt::optiva::VxObject;
using qelt::optiva::VxObjectType;

constexpr std::size_t kDim = 512;
constexpr int kFaces = 15;
constexpr uint64_t kNowMs = 100000;

std::vector<float> Unit(std::mt19937 &rng, const std::vector<float> *base = nullptr, float sigma = 1.0f) {
    std::normal_distribution<float> normal(0.0f, sigma);
    std::vector<float> v(kDim);
    float norm = 0.0f;
    for (std::size_t i = 0; i < kDim; ++i) {
        v[i] = (base ? (*base)[i] : 0.0f) + normal(rng);
        norm += v[i] * v[i];
    }
    for (float &x : v) {
        x /= std::sqrt(norm);
    }
    return v;
}

// Dense costs as the tracker's cells would be if every pair passed a gate.
std::vector<float> DenseCells(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> sim(1.0f, 2.0f);
    std::vector<float> cells(static_cast<std::size_t>(n) * n);
    for (float &c : cells) {
        c = -sim(rng);
    }
    return cells;
}

std::vector<long> DlibAssign(int rows, int cols, const std::vector<float> &cells) {
    // dlib maximises integer costs on a square matrix: similarity in
    // millionths, padding 0.
    const long n = std::max(rows, cols);
    dlib::matrix<long> m(n, n);
    m = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m(r, c) = std::lround(-cells[static_cast<std::size_t>(r) * cols + c] * 1e6);
        }
    }
    return dlib::max_cost_assignment(m);
}

void BM_Munkres(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> cells = DenseCells(n, 1);
    for (auto _ : state) {
        Munkres solver(n, n, [&](uint32_t r, uint32_t c) { return cells[static_cast<std::size_t>(r) * n + c]; });
        benchmark::DoNotOptimize(solver.Solve());
    }
}
BENCHMARK(BM_Munkres)->Arg(5)->Arg(15)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_DlibHungarian(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> cells = DenseCells(n, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DlibAssign(n, n, cells));
    }
}
BENCHMARK(BM_DlibHungarian)->Arg(5)->Arg(15)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// T tracks far apart, each with its own embedding; the 15 faces are noisy
// views of the first 15 and sit on their tracks' boxes. Every step matches
// the same pairs, so the state stays the same from step to step.
struct Scene {
    VxFaceTracker tracker;
    std::vector<VxObject> faces;
    std::vector<std::vector<float>> pivots;

    explicit Scene(int tracks) {
        std::mt19937 rng(9);
        tracker.strictMode = false;
        for (int t = 0; t < tracks; ++t) {
            VxFaceTracklet tracklet;
            const int id = t + 1;
            VxObject face;
            face.type = VxObjectType::face;
            face.confidence = 0.9f;
            face.box = cv::Rect2f(static_cast<float>(40 + (t % 40) * 46), static_cast<float>(20 + (t / 40) * 80), 40, 40);
            face.trackerID = static_cast<uint32_t>(id);
            face.identity = std::make_shared<ObjectIDs>();
            face.identity->embed = Unit(rng);
            pivots.push_back(face.identity->embed);
            tracklet.faceObject = face;
            tracklet.pivotObject = face;
            tracklet.matchedCount = 5;
            tracklet.lastUpdateMs = kNowMs;
            tracklet.firstSeenMs = kNowMs - 1000;
            tracker.embedTracklets[id] = tracklet;
        }
        for (int d = 0; d < kFaces; ++d) {
            VxObject face = tracker.embedTracklets[d + 1].faceObject;
            face.trackerID = 0;
            face.identity = std::make_shared<ObjectIDs>();
            face.identity->embed = Unit(rng, &pivots[d], 0.02f);
            faces.push_back(face);
        }
    }
};

void BM_TrackerProcess(benchmark::State &state) {
    Scene scene(static_cast<int>(state.range(0)));
    std::vector<VxObject> out;
    for (auto _ : state) {
        scene.tracker.Process(scene.faces, {}, 1920, 1080, kNowMs, out);
        benchmark::DoNotOptimize(out.data());
    }
    if (out.size() != static_cast<std::size_t>(kFaces) ||
        scene.tracker.embedTracklets.size() != static_cast<std::size_t>(state.range(0))) {
        vexa_bench::FailBenchmark(state, "the tracker did not keep the scene steady");
    }
}
BENCHMARK(BM_TrackerProcess)->Arg(15)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// The floor: the same D x T dot products and a Hungarian on the full matrix.
void BM_DotsAndDlib(benchmark::State &state) {
    Scene scene(static_cast<int>(state.range(0)));
    const int tracks = static_cast<int>(state.range(0));
    std::vector<float> cells(static_cast<std::size_t>(kFaces) * tracks);
    for (auto _ : state) {
        for (int d = 0; d < kFaces; ++d) {
            const std::vector<float> &a = scene.faces[d].identity->embed;
            for (int t = 0; t < tracks; ++t) {
                const std::vector<float> &b = scene.pivots[t];
                float dot = 0.0f;
                for (std::size_t i = 0; i < kDim; ++i) {
                    dot += a[i] * b[i];
                }
                cells[static_cast<std::size_t>(d) * tracks + t] = -(1.0f + dot);
            }
        }
        benchmark::DoNotOptimize(DlibAssign(kFaces, tracks, cells));
    }
}
BENCHMARK(BM_DotsAndDlib)->Arg(15)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "Face tracking: the assignment solver against dlib's O(n^3) Hungarian (integer costs) on dense matrices,\n"
    "and one tracker step of 15 faces against 15, 100 and 500 tracks of 512-float embeddings against the same\n"
    "dot products followed by dlib's Hungarian on the same matrix.",
    "build/bench/face/face_tracker_bench [options]");
