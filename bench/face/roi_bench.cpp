// Frame-by-frame recognition cost on a 1920 x 1080 NV12 frame made from a
// photograph with 5 faces: with no-op models (the pipeline's own work: cuts,
// conversions of the regions, blur score, alignment, tracking) against one
// full-frame NV12 to RGB conversion, and with the fixture models, whole and
// without the recognition stages.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support/benchmark_main.h"
#include "bench_support/program.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/alignment_quality.h"
#include "qelt/optiva/face_model_factory.h"
#include "qelt/optiva/object_detector.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace {

using namespace qelt::optiva;

// Frame size in pixels, used both to build the NV12 frame and to give ProcessFaceRoI its
// dimensions; kWidth is passed a second time in the argument after kHeight.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Number of regions Faces() builds per frame; the boxes step 300 px right and 40 px down, so the
// fifth, at (1400, 360), still ends inside the 1920 x 1080 frame.
constexpr int kFaces = 5;

// Builds the same frame on every call: noise seeded with 7 in [30, 230) on each BGR channel, the
// fixture photograph pasted over it when its path is non-empty and it decodes, then the whole
// frame converted to NV12. With no photograph the frame is noise alone and the benchmarks still
// run.
cv::Mat Nv12Frame() {
    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    cv::RNG(7).fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(230));
    const std::string path = pipeline_fixtures::GraceHopperPhoto();
    const cv::Mat photo = path.empty() ? cv::Mat() : cv::imread(path);
    if (!photo.empty()) {
        cv::Mat scaled;
        // Scales the photograph to 1000 rows and keeps its aspect ratio (a 600-row photo gets
        // factor 1.667 on both axes), so when it is pasted at y = 40 it ends at row 1040, within
        // the 1080 rows.
        cv::resize(photo, scaled, cv::Size(), 1000.0 / photo.rows, 1000.0 / photo.rows);
        // Crops the width to at most 1820 columns so the paste at x = 100 ends no later than
        // column 1920.
        scaled = scaled(cv::Rect(0, 0, std::min(scaled.cols, kWidth - 100), scaled.rows));
        scaled.copyTo(frame(cv::Rect(100, 40, scaled.cols, scaled.rows)));
    }
    cv::Mat nv12;
    int w = 0;
    int h = 0;
    BGRToNV12(frame, nv12, w, h);
    return nv12;
}

// Fixed regions handed straight to ProcessFaceRoI: five 120 x 150 face boxes at confidence 0.95,
// from (200, 200) stepping 300 right and 40 down.
std::vector<VxObject> Faces() {
    std::vector<VxObject> faces;
    for (int i = 0; i < kFaces; ++i) {
        VxObject face;
        face.type = VxObjectType::face;
        face.confidence = 0.95f;
        face.box = cv::Rect2f(200.0f + 300.0f * i, 200.0f + 40.0f * i, 120.0f, 150.0f);
        faces.push_back(face);
    }
    return faces;
}

// Models that do nothing beyond what lets every stage run: five landmarks and
// a fixed unit embedding.
class NoopAttr : public FaceAttrModel {
public:
    explicit NoopAttr(FaceModelKind kind) : kind(kind) {}
    int Init(const std::string &, int) override { return 0; }
    int Reset() override { return 0; }
    // Fakes the output of the model kind it was made with; other kinds only make sure the object
    // has an identity. Landmarks are the five template points scaled from the 112-wide template
    // into the box: a template x of 56 in a box at x 200, width 120, gives 200 + 0.5 * 120 = 260.
    int Process(const uint8_t *, int, int, FrameColorFormat, VxObject &object) override {
        // The identity is created by whichever model first sees the object and shared by the later
        // ones, so landmarks and embedding end up on the same ObjectIDs.
        if (!object.identity) {
            object.identity = std::make_shared<ObjectIDs>();
        }
        if (kind == FaceModelKind::landmark) {
            const float *t = FaceTemplate112;
            // Cleared first so that repeated calls on the same object keep exactly five landmarks.
            object.identity->landmarks.clear();
            for (int i = 0; i < 5; ++i) {
                object.identity->landmarks.emplace_back(object.box.x + t[2 * i] / 112.0f * object.box.width,
                                                        object.box.y + t[2 * i + 1] / 112.0f * object.box.height);
            }
        } else if (kind == FaceModelKind::extractor) {
            // A one-hot unit vector whose hot index is box.x mod 512; the five boxes give indices
            // 200, 500, 288, 76 and 376, so each face's embedding is distinct and orthogonal to
            // the others.
            object.identity->embed.assign(512, 0.0f);
            object.identity->embed[static_cast<size_t>(object.box.x) % 512] = 1.0f;
        }
        return 0;
    }
    // The inference size and reference anchor both match the 112 template the landmarks are taken
    // from.
    cv::Size GetInferSize() override { return cv::Size(112, 112); }
    const float *GetRefAnchor() override { return FaceTemplate112; }
    FaceModelKind kind;
};

// Finds nothing: Process leaves the output vector as it was and reports success.
class NoopDetector : public ObjectDetector {
public:
    int Init(const std::string &, int, int, float) override { return 0; }
    using ObjectDetector::Init;
    using ObjectDetector::Process;
    int Process(const unsigned char *, int, int, FrameColorFormat, uint64_t, std::vector<VxObject> &) override {
        return 0;
    }
    void SetConfidence(float value) override { confidence = value; }
    ClassConfidences GetClassConfidences(uint8_t) override { return {}; }
};

// Hands out a no-op model for every kind asked for, so no model is loaded or run and the timings
// cover only the recognizer's own work.
class NoopFactory : public FaceModelFactory {
public:
    std::unique_ptr<ObjectDetector> MakeDetector(FaceModelKind) override { return std::make_unique<NoopDetector>(); }
    std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind) override { return std::make_unique<NoopAttr>(kind); }
    std::unique_ptr<FaceAttrModel> MakeAlignedModel(FaceModelKind kind) override {
        return std::make_unique<NoopAttr>(kind);
    }
};

// Runs one frame per benchmark iteration on the same NV12 frame with the same five regions, and
// advances the timestamp by 40 each frame so each call sees a later time than the one before.
void RunFrames(benchmark::State &state, VxFaceRecognizer &rec, const cv::Mat &nv12) {
    const std::vector<VxObject> faces = Faces();
    uint64_t now = 0;
    for (auto _ : state) {
        // A fresh copy each iteration, because ProcessFaceRoI takes the list by reference and may
        // write to it; reusing the list would feed one frame's results into the next.
        std::vector<VxObject> objects = faces;
        rec.ProcessFaceRoI(nv12.data, nullptr, kWidth, kHeight, kWidth, 1.0f, 1.0f, false, false,
                           FrameColorFormat::nv12, now, objects);
        now += 40;
        benchmark::DoNotOptimize(objects.data());
    }
}

// The yardstick: one conversion of the whole frame, against which the pipeline's per-region work
// is read.
void BM_FullFrameNv12ToRgb(benchmark::State &state) {
    const cv::Mat nv12 = Nv12Frame();
    cv::Mat rgb;
    for (auto _ : state) {
        cv::cvtColor(nv12, rgb, cv::COLOR_YUV2RGB_NV12);
        benchmark::DoNotOptimize(rgb.data);
    }
}
BENCHMARK(BM_FullFrameNv12ToRgb)->Unit(benchmark::kMicrosecond);

// Blur score alone on a 64 x 64 random grey patch seeded with 3.
void BM_BlurScore64(benchmark::State &state) {
    cv::Mat grey(64, 64, CV_8UC1);
    cv::RNG(3).fill(grey, cv::RNG::UNIFORM, 0, 255);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BlurScore(grey, 10));
    }
}
BENCHMARK(BM_BlurScore64)->Unit(benchmark::kMicrosecond);

// Alignment alone: the template points shifted by (30, 40), with y stretched by 1.2, inside a 180
// x 225 image, so the transform to the 112 x 112 template is not a plain shift.
void BM_AlignFaceWithQuality(benchmark::State &state) {
    cv::Mat source(225, 180, CV_8UC3);
    cv::RNG(3).fill(source, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(255));
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 5; ++i) {
        points.emplace_back(30.0f + FaceTemplate112[2 * i], 40.0f + FaceTemplate112[2 * i + 1] * 1.2f);
    }
    cv::Mat aligned;
    cv::Mat transform;
    for (auto _ : state) {
        AlignmentQualityMetrics metrics;
        benchmark::DoNotOptimize(AlignFaceWithQuality(source, aligned, transform, points, FaceTemplate112,
                                                      cv::Size(112, 112), 1, metrics, FrameColorFormat::rgb));
    }
}
BENCHMARK(BM_AlignFaceWithQuality)->Unit(benchmark::kMicrosecond);

// arg 0: every stage; 1: without the blur score; 2: without recognition
// (landmarks, alignment and its quality check, embedding); 3: without both.
void BM_ProcessFaceRoINoopModels(benchmark::State &state) {
    // Each model's "initialized" and the random regions' failed alignment
    // checks are warnings by design: dozens among the figures.
    const vexa_bench::QuietScope quiet("error");
    const cv::Mat nv12 = Nv12Frame();
    vexa_test::TempDir dir;
    // Init is given a directory holding the fixture model files, even though the no-op models
    // ignore their paths.
    pipeline_fixtures::WriteModels(dir.path());
    VxFaceRecognizer rec(InferOption{}, std::make_shared<NoopFactory>());
    rec.Init(dir.path(), 1, 0, -1.0f);
    rec.SetRecognitionAccuracy("medium");
    // Bit 0 of the argument turns off the blur score (args 1 and 3) and bit 1 turns off
    // recognition (args 2 and 3); arg 3 = 0b11 sets both.
    rec.enableBlurScore = (state.range(0) & 1) == 0;
    if (state.range(0) & 2) {
        rec.DisableFaceRecognition();
        rec.enableEmbeddingValidity = false;
    }
    RunFrames(state, rec, nv12);
}
// DenseRange(0, 3) registers arguments 0, 1, 2 and 3.
BENCHMARK(BM_ProcessFaceRoINoopModels)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// arg 1: every stage; arg 0: recognition (landmarks, alignment, embedding,
// match) switched off.
void BM_ProcessFaceRoIFixtureModels(benchmark::State &state) {
    const vexa_bench::QuietScope quiet("error");
    const cv::Mat nv12 = Nv12Frame();
    pipeline_fixtures::ModelDirectory models;
    // The library's own factory, so the fixture models in the directory are loaded and run.
    VxFaceRecognizer rec(InferOption{}, std::make_shared<FaceModelFactory>());
    rec.Init(models.path(), 1, 0, -1.0f);
    rec.SetRecognitionAccuracy("medium");
    if (state.range(0) == 0) {
        rec.DisableFaceRecognition();
        rec.enableEmbeddingValidity = false;
    }
    RunFrames(state, rec, nv12);
}
// Reported in milliseconds, where the no-op runs above use microseconds.
BENCHMARK(BM_ProcessFaceRoIFixtureModels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

VEXA_BENCHMARK_MAIN(
    "Frame-by-frame recognition on a 1920 x 1080 NV12 frame made from a photograph with 5 faces: with no-op\n"
    "models (the pipeline's own work: cuts, conversions of the regions, blur score, alignment, tracking)\n"
    "against one full-frame NV12 to RGB conversion, and with the fixture models, whole and without the\n"
    "recognition stages.",
    "build/bench/face/face_roi_bench [options]");
