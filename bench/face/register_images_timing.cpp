// Offline enrolment throughput: RegisterFaceImages over 200 photographs (ten
// identities, variants of the real test photographs) with the fixture models,
// against cv::imread of the same files alone. Also times Init.
//
//   register_images_timing [repetitions]
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/common/logging.h"
#include "qelt/optiva/face_recognizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Twenty variants of one photograph: scales, mirror, turns, two formats.
std::vector<std::string> WriteVariants(const cv::Mat &image, const std::string &folder) {
    fs::create_directories(folder);
    std::vector<std::string> paths;
    const double scales[] = {1.0, 0.8, 0.6, 0.5, 0.4};
    int n = 0;
    for (double scale : scales) {
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::Mat mirrored;
        cv::flip(scaled, mirrored, 1);
        cv::Mat turned;
        cv::rotate(scaled, turned, cv::ROTATE_90_CLOCKWISE);
        for (const cv::Mat *variant : {&scaled, &mirrored, &turned}) {
            const int index = n++;
            const std::string path = folder + "/" + std::to_string(index) + (index % 3 == 0 ? ".png" : ".jpg");
            cv::imwrite(path, *variant);
            paths.push_back(path);
        }
        const std::string path = folder + "/" + std::to_string(n++) + ".jpg";
        cv::Mat grey;
        cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
        cv::imwrite(path, grey);
        paths.push_back(path);
    }
    return paths;
}

}  // namespace

int main(int argc, char **argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const std::vector<std::string> photographs = pipeline_fixtures::Photographs();
    for (const std::string &p : photographs) {
        if (p.empty()) {
            std::fprintf(stderr, "photographs not installed\n");
            return 1;
        }
    }
    pipeline_fixtures::ModelDirectory models;
    const std::string images = models.root() + "/images";
    std::vector<std::string> files;
    for (int identity = 0; identity < 10; ++identity) {
        const cv::Mat image = cv::imread(photographs[identity % photographs.size()]);
        const auto written = WriteVariants(image, images + "/person" + std::to_string(identity));
        files.insert(files.end(), written.begin(), written.end());
    }

    auto recognizer = qelt::optiva::CreateFaceRecognizer("Vx", qelt::optiva::InferOption{false, 1, 0});
    // The console would time the terminal, not the enrolment.
    spdlog::get(qelt::kConsoleLogger)->set_level(spdlog::level::warn);
    const Clock::time_point initStart = Clock::now();
    recognizer->Init(models.path(), 1, 0, -1.0f);
    const double initSeconds = Seconds(initStart);

    double decodeSeconds = 0.0;
    double registerSeconds = 0.0;
    for (int r = 0; r < repetitions; ++r) {
        const Clock::time_point decodeStart = Clock::now();
        size_t pixels = 0;
        for (const std::string &file : files) {
            pixels += cv::imread(file, cv::IMREAD_COLOR).total();
        }
        decodeSeconds += Seconds(decodeStart);
        const std::string dbDir = models.root() + "/db" + std::to_string(r);
        const Clock::time_point registerStart = Clock::now();
        recognizer->RegisterFaceImages(images, dbDir);
        registerSeconds += Seconds(registerStart);
        if (pixels == 0) {
            return 1;
        }
    }
    const double count = static_cast<double>(files.size()) * repetitions;
    const double decodeRate = count / decodeSeconds;
    const double registerRate = count / registerSeconds;
    std::printf("photographs: %zu x %d\n", files.size(), repetitions);
    std::printf("Init: %.1f ms\n", initSeconds * 1e3);
    std::printf("imread alone: %.1f photographs/s\n", decodeRate);
    std::printf("RegisterFaceImages: %.1f photographs/s (%.2fx the decode-only rate)\n", registerRate,
                registerRate / decodeRate);
    return 0;
}
