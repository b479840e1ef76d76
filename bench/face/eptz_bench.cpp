// Fisheye dewarping of a face box into a 112 x 112 view: the whole crop
// against cv::remap of the same box through a precomputed map of that size,
// and the crop's steps (zoom search, maps, largest valid rectangle).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "bench_support/benchmark_main.h"
#include "qelt/calib/eptz_dewarp.h"

namespace {

using qelt::optiva::EPTZDewarp;
using qelt::optiva::EPTZMount;

// Built once: a random 1920 x 1080 frame, the face box cut out of it, and the maps left by one
// CropBBox, so the remap benchmark applies maps of the very box the crop handles.
struct Scene {
    Scene() {
        dewarper.Init(960, 540, 950, 175, EPTZMount::ceiling, 112, 112);
        cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
        boxImage = frame(box).clone();
        cv::Mat out;
        dewarper.CropBBox(boxImage, box, out);
        // Cloned, so later calls that rebuild the dewarper's maps do not change what
        // BM_RemapPrecomputed uses.
        mapX = dewarper.mapX.clone();
        mapY = dewarper.mapY.clone();
    }
    EPTZDewarp dewarper;
    // Member initialisers run before the constructor body, so the frame already has its size and
    // type when randu fills it.
    cv::Mat frame = cv::Mat(1080, 1920, CV_8UC3);
    const cv::Rect box{1250, 620, 120, 140};
    cv::Mat boxImage, mapX, mapY;
};

Scene &TheScene() {
    // One scene for all five benchmarks: state one leaves in the dewarper, such as maps or the
    // invalid mask, is what the next one starts from.
    static Scene scene;
    return scene;
}

void BM_CropBBox(benchmark::State &state) {
    Scene &s = TheScene();
    cv::Mat out;
    for (auto _ : state) {
        s.dewarper.CropBBox(s.boxImage, s.box, out);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_CropBBox);

void BM_RemapPrecomputed(benchmark::State &state) {
    Scene &s = TheScene();
    cv::Mat out;
    for (auto _ : state) {
        // Same input as BM_CropBBox with the maps already made, so each iteration times only the
        // remap into the 112 x 112 output.
        cv::remap(s.boxImage, out, s.mapX, s.mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar());
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_RemapPrecomputed);

void BM_SearchZoom(benchmark::State &state) {
    Scene &s = TheScene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.dewarper.SearchZoom(s.box, -30.0f, 40.0f));
    }
}
BENCHMARK(BM_SearchZoom);

void BM_UpdateDewarpMaps(benchmark::State &state) {
    Scene &s = TheScene();
    for (auto _ : state) {
        s.dewarper.UpdateDewarpMaps(s.box.x, s.box.y, s.box.width, s.box.height, -30.0f, 40.0f, 12.0f);
        benchmark::DoNotOptimize(s.dewarper.cropRect);
    }
}
BENCHMARK(BM_UpdateDewarpMaps);

void BM_LargestValidRect(benchmark::State &state) {
    Scene &s = TheScene();
    // Cleared once before timing and never restored, so every iteration searches an all-valid mask
    // and later users of the scene find it zeroed.
    s.dewarper.invalidMask.setTo(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.dewarper.LargestValidRect());
    }
}
BENCHMARK(BM_LargestValidRect);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "Fisheye dewarping of a face box into a 112 x 112 view: the whole crop against cv::remap of the same box\n"
    "through a precomputed map of that size, and the crop's steps (zoom search, maps, largest valid\n"
    "rectangle). The loggers stay at warnings: the crop's debug lines are off in production.",
    "build/bench/face/face_eptz_bench [options]");
