// Per class of face detector and attribute model: the time of one Process
// split into pre-processing (frame into the model input), the engine run and
// the post-processing, on fixture models of the real input size. The run and
// post-processing times are the ones each class logs at debug level.
//
//   face_models_timing [iterations]   (--help)
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_support/program.h"
#include "model_fixtures/face_fixtures.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/vx_face_age_gender.h"
#include "qelt/optiva/vx_face_antispoof_2d.h"
#include "qelt/optiva/vx_face_extractor.h"
#include "qelt/optiva/vx_face_landmark.h"
#include "qelt/optiva/vx_face_pose.h"
#include "qelt/optiva/vx_face_ssdlite_detector.h"
#include "qelt/optiva/vx_face_verifier.h"
#include "qelt/optiva/vx_face_yolov5_detector.h"

using namespace qelt::optiva;
using face_fixtures::ConstOutput;
using face_fixtures::Format;

namespace {

// Keeps the last "Run Engine Time" and "PostProcess Time" values.
class TimingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The last parsed values; a run that logs neither line leaves the previous values in place.
    double run = 0, post = 0;

protected:
    // Called for every message of the loggers the sink is attached to, under base_sink's mutex.
    // For a line that starts with a prefix, atof reads the rest and stops at the first non-numeric
    // character: a line like "Run Engine Time: 3.25 ms" gives 3.25, and text with no number gives
    // 0.
    void sink_it_(const spdlog::details::log_msg &msg) override {
        const std::string text(msg.payload.data(), msg.payload.size());
        auto value = [&](const char *prefix, double &out) {
            // rfind at position 0 matches the prefix only at the start of the text.
            if (text.rfind(prefix, 0) == 0)
                out = std::atof(text.c_str() + std::string(prefix).size());
        };
        value("Run Engine Time: ", run);
        value("PostProcess Time: ", post);
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}
};

// The loggers stay at debug for the sink to read the times; the console,
// on standard error so that standard output holds the figures alone, shows
// only what `consoleLevel` lets through.
std::shared_ptr<TimingSink> InstallSink(const std::string &consoleLevel) {
    auto sink = std::make_shared<TimingSink>();
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_formatter(std::make_unique<qelt::CustomFormatter>(true));
    console->set_level(spdlog::level::from_str(consoleLevel));
    // Loggers pass at least debug so the timing sink sees the times, or a lower level if the
    // console asks for trace. The console sink filters to its own level, so with "warn" the
    // loggers run at debug and the console shows warnings and above.
    const auto level = std::min(spdlog::level::debug, console->level());
    for (const char *name : {qelt::kConsoleLogger, qelt::kCvLogger, qelt::kSystemLogger}) {
        // Dropped first because spdlog refuses to register a second logger under a name already in
        // its registry.
        spdlog::drop(name);
        std::shared_ptr<spdlog::logger> logger;
        // Only the console logger also writes to the terminal; the other two feed the timing sink
        // alone.
        if (std::string(name) == qelt::kConsoleLogger) {
            logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{sink, console});
        } else {
            logger = std::make_shared<spdlog::logger>(name, sink);
        }
        // The system logger is switched off entirely.
        logger->set_level(std::string(name) == qelt::kSystemLogger ? spdlog::level::off : level);
        spdlog::register_logger(logger);
    }
    return sink;
}

// One untimed warm-up, then `iterations` timed runs, each paired with the run and post values the
// sink read during it. Pre-processing is not measured but derived as total minus run minus post,
// so it also absorbs any other time Process spends. The median takes the upper middle for even
// counts: 50 values give index 25.
void Report(const char *name, int iterations, const std::function<void()> &process, TimingSink &sink) {
    process();  // warm-up
    std::vector<double> total, run, post;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        process();
        total.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        run.push_back(sink.run);
        post.push_back(sink.post);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double t = median(total), r = median(run), p = median(post);
    std::printf("%-34s total %8.3f ms  pre %8.3f  run %8.3f  post %8.3f\n", name, t, t - r - p, r, p);
}

// Uniform values in [low, high), repeatable for a given seed.
std::vector<float> Noise(size_t n, float low, float high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(n);
    for (float &x : v)
        x = d(rng);
    return v;
}

int Measure(int iterations, const std::string &logLevel) {
    auto sink = InstallSink(logLevel);
    const vexa_bench::TempDir dir("vexa-face-models");
    // A random 1920 x 1080 frame for the detectors and a 128 x 160 crop (128 columns, 160 rows)
    // for the attribute models.
    cv::Mat frame(1080, 1920, CV_8UC3);
    cv::randu(frame, 0, 256);
    cv::Mat crop(160, 128, CV_8UC3);
    cv::randu(crop, 0, 256);

    {  // SSDLite: all 4600 priors scored, about a hundred above the threshold.
        // Three strides of the 640 input: 16, 32 and 64 give grids of 40, 20 and 10 with 2, 2 and
        // 6 anchors, so 1600 x 2 + 400 x 2 + 100 x 6 = 4600 priors. Regression outputs hold 4
        // values per anchor and cell.
        const uint32_t sides[3] = {40, 20, 10}, anchors[3] = {2, 2, 6}, strides[3] = {16, 32, 64};
        std::vector<ConstOutput> outputs;
        for (int i = 0; i < 3; ++i) {
            const int cells = int(sides[i] * sides[i]);
            outputs.push_back({"regression_stride_" + std::to_string(strides[i]),
                               int(4 * anchors[i]),
                               int(sides[i]),
                               int(sides[i]),
                               Noise(size_t(4 * anchors[i] * cells), -1, 1, i),
                               {}});
        }
        for (int i = 0; i < 3; ++i) {
            // Classification outputs hold 2 values per prior, laid out as 2 x side x (side x
            // anchors).
            const size_t n = 2 * size_t(sides[i] * sides[i] * anchors[i]);
            outputs.push_back({"classification_stride_" + std::to_string(strides[i]),
                               2,
                               int(sides[i]),
                               int(sides[i] * anchors[i]),
                               Noise(n, -0.1f, 0.925f, 10 + i),
                               {}});
        }
        VxFaceSSDLiteDetector detector;
        // WriteConstModel writes a model file in the given format whose named outputs hold the
        // values above, and Init loads it.
        detector.Init(face_fixtures::WriteConstModel(Format::Ncnn, dir.path(), "Mirrim_enroll", "input", 640, 640,
                                                     outputs),
                      1, 0, 0.5f);
        std::vector<VxObject> objects;
        Report(
            "SSDLite 1920x1080 (ncnn)", iterations,
            [&] {
                objects.clear();
                detector.Process(frame.data, 1920, 1080, FrameColorFormat::rgb, 0, objects);
            },
            *sink);
    }
    for (Format f : {Format::Ncnn, Format::Mnn}) {  // YoloV5 detector: 15120 rows, a few hundred candidates
        // Rows of three grids at strides 8, 16 and 32 of a 640 x 384 input, three per cell: (3840
        // + 960 + 240) x 3 = 15120.
        const size_t rows = (80 * 48 + 40 * 24 + 20 * 12) * 3;
        std::vector<float> values = Noise(rows * 16, 0, 1, 7);
        std::mt19937 rng(3);
        for (size_t r = 0; r < rows; ++r) {
            float *row = &values[r * 16];
            // Columns 0 and 1 spread over 640 x 384, and columns 2 and 3 lie between 10 and 70.
            row[0] *= 640, row[1] *= 384, row[2] = 10 + row[2] * 60, row[3] = 10 + row[3] * 60;
            // Column 4 is high (0.6 to 1.0) in about one row in 50, some 300 rows, and 0.01
            // elsewhere.
            row[4] = (rng() % 50 == 0) ? 0.6f + 0.4f * row[4] : 0.01f;
        }
        VxFaceYoloV5Detector detector;
        detector.Init(face_fixtures::WriteConstModel(f, dir.path(), "Mirrim_detect_fast", "input", 640, 384,
                                                     {{"output", 0, int(rows), 16, values, {}}}),
                      0, 0, -1.0f);
        std::vector<VxObject> objects;
        Report(
            f == Format::Ncnn ? "YoloV5 1920x1080 (ncnn)" : "YoloV5 1920x1080 (mnn)", iterations,
            [&] {
                objects.clear();
                detector.Process(frame.data, 1920, 1080, FrameColorFormat::rgb, 0, objects);
            },
            *sink);
    }

    // One attribute model to time: display name, instance, file stem and input name of its
    // fixture, square input side, each output's name and length, and file format.
    struct ModelCase {
        const char *name;
        std::unique_ptr<FaceAttrModel> model;
        const char *stem, *input;
        int side;
        std::vector<std::pair<const char *, size_t>> outputs;
        Format format;
    };
    std::vector<ModelCase> cases;
    cases.push_back(
        {"verifier 64 (mnn)",
         std::make_unique<VxFaceCropQualityVerifier>(),
         "Mirrim_verifier",
         "input",
         64,
         {{"is_invalid_cropped", 1}, {"occluded", 1}, {"blur_motion", 1}, {"blur_focus", 1}, {"bad_pose", 1}},
         Format::Mnn});
    cases.push_back({"landmark 96 (ncnn)",
                     std::make_unique<VxFaceLandmark>(),
                     "Mirrim_lmk",
                     "input.1",
                     96,
                     {{"81", 10}},
                     Format::Ncnn});
    cases.push_back({"extractor 112 (ncnn)",
                     std::make_unique<VxFaceExtractor>(),
                     "Mirrim_extract",
                     "input",
                     112,
                     {{"embedding", 512}},
                     Format::Ncnn});
    cases.push_back({"pose 64 (ncnn)",
                     std::make_unique<VxFacePoseEstimator>(),
                     "Mirrim_pose",
                     "input",
                     64,
                     {{"fc_yaw", 66}, {"fc_pitch", 66}, {"fc_roll", 66}},
                     Format::Ncnn});
    cases.push_back({"age/gender 96 (mnn)",
                     std::make_unique<VxFaceAgeGenderModel>(),
                     "Mirrim_age",
                     "data",
                     96,
                     {{"fc1", 3}},
                     Format::Mnn});
    cases.push_back({"anti-spoofing 224 (mnn)",
                     std::make_unique<VxFaceAntiSpoofClassifier2D>(),
                     "Mirrim_antispoof2d_context",
                     "actual_input_1",
                     224,
                     {{"output1", 8}},
                     Format::Mnn});
    for (ModelCase &c : cases) {
        std::vector<ConstOutput> outputs;
        for (const auto &o : c.outputs)
            outputs.push_back({o.first, 0, 1, int(o.second), Noise(o.second, 0, 1, 5), {}});
        c.model->Init(face_fixtures::WriteConstModel(c.format, dir.path(), c.stem, c.input, c.side, c.side, outputs),
                      1);
        VxObject object;
        // The box spans the whole crop, so each model works on all of it.
        object.box = cv::Rect2f(0, 0, float(crop.cols), float(crop.rows));
        Report(
            c.name, iterations,
            [&] { c.model->Process(crop.data, crop.cols, crop.rows, FrameColorFormat::rgb, object); }, *sink);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        "face_models_timing",
        "Per class of face detector and attribute model, on fixture models of the real input size: the median\n"
        "time of one Process split into pre-processing (frame into the model input), the engine run and the\n"
        "post-processing, the last two as each class logs them at debug level. Standard output holds the\n"
        "figures alone; the models' log lines go to standard error, warnings and errors unless --log-level.",
        "build/bench/face_models/face_models_timing [ITERATIONS]");
    // 50 timed runs by default; the command line accepts 1 to 1,000,000.
    int iterations = 50;
    program.app()
        .add_option("iterations", iterations, "timed runs of each model, after one warm-up run")
        ->check(vexa_bench::Whole(1, 1000000))
        ->capture_default_str();
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    // The program's log level sets what the console shows; the timing sink reads the debug lines
    // regardless.
    return program.Run([&] { return Measure(iterations, program.logLevel()); });
}
