// Offline enrolment throughput: RegisterFaceImages over 200 photographs (ten
// identities, variants of the real test photographs) with the fixture models,
// against cv::imread of the same files alone. Also times Init.
//
//   register_images_timing [repetitions]   (--help)
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/program.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/face_recognizer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds from since to now as a double: 250 ms give 0.25.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

constexpr const char *kName = "register_images_timing";

// Writes `image` to `path`; throws, naming the file, when it cannot.
void Write(const std::string &path, const cv::Mat &image) {
    // imwrite reports failure by returning false; this turns it into an exception naming the path.
    if (!cv::imwrite(path, image)) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Twenty variants of one photograph: scales, mirror, turns, two formats.
std::vector<std::string> WriteVariants(const cv::Mat &image, const std::string &folder) {
    // Per scale four files (scaled, mirrored, turned, grey), so five scales give 20 files,
    // numbered 0 to 19 by one counter.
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
            // Of the three colour variants only a multiple of 3 is PNG; since the grey file also
            // advances n, scale 1.0 gives 0.png, 1.jpg, 2.jpg, 3.jpg and scale 0.8 gives 4.jpg,
            // 5.jpg, 6.png, 7.jpg.
            const std::string path = folder + "/" + std::to_string(index) + (index % 3 == 0 ? ".png" : ".jpg");
            Write(path, *variant);
            paths.push_back(path);
        }
        const std::string path = folder + "/" + std::to_string(n++) + ".jpg";
        cv::Mat grey;
        cv::cvtColor(scaled, grey, cv::COLOR_BGR2GRAY);
        Write(path, grey);
        paths.push_back(path);
    }
    return paths;
}

// The photographs the build found; nothing, and a line on standard error
// naming the missing ones, when one was not installed.
std::optional<std::vector<std::string>> InstalledPhotographs() {
    const std::vector<std::string> photographs = pipeline_fixtures::Photographs();
    const char *const names[] = {"grace_hopper.jpg", "messi5.jpg", "astronaut.png"};
    std::string missing;
    // An empty path at position i marks the i-th name as missing; the names are joined with commas
    // for one message.
    for (std::size_t i = 0; i < photographs.size(); ++i) {
        if (photographs[i].empty()) {
            missing += std::string(missing.empty() ? "" : ", ") + names[i];
        }
    }
    if (!missing.empty()) {
        vexa_bench::Failed(kName, "the test photographs are not installed (" + missing +
                                      "): install them with scripts/install-deps.sh, then configure the build again");
        return std::nullopt;
    }
    return photographs;
}

int Measure(const std::vector<std::string> &photographs, int repetitions) {
    // Held in an optional so ModelDirectory is constructed inside the try and a failure to write
    // the models is reported rather than thrown.
    std::optional<pipeline_fixtures::ModelDirectory> models;
    try {
        models.emplace();
    } catch (const std::exception &e) {
        const char *tmp = std::getenv("TMPDIR");
        return vexa_bench::Failed(kName, "cannot write the fixture models in a folder under " +
                                             std::string(tmp && *tmp ? tmp : "/tmp") + ": " + e.what());
    }
    const std::string images = models->root() + "/images";
    std::vector<std::string> files;
    // Ten identities cycle through the photographs: with three, identities 0, 3, 6 and 9 use the
    // first; 10 x 20 variants give the 200 files, each identity in its own folder.
    for (int identity = 0; identity < 10; ++identity) {
        const std::string &photograph = photographs[identity % photographs.size()];
        const cv::Mat image = cv::imread(photograph);
        if (image.empty()) {
            return vexa_bench::Failed(kName, "cannot read the photograph " + photograph);
        }
        const auto written = WriteVariants(image, images + "/person" + std::to_string(identity));
        files.insert(files.end(), written.begin(), written.end());
    }

    auto recognizer = qelt::optiva::CreateFaceRecognizer("Vx", qelt::optiva::InferOption{false, 1, 0});
    // Only Init is timed; creating the recognizer is not counted.
    const Clock::time_point initStart = Clock::now();
    const int initStatus = recognizer->Init(models->path(), 1, 0, -1.0f);
    const double initSeconds = Seconds(initStart);
    if (initStatus != 0) {
        return vexa_bench::Failed(kName, "Init of the fixture models in " + models->path() + " failed (" +
                                             std::to_string(initStatus) + ")");
    }

    double decodeSeconds = 0.0;
    double registerSeconds = 0.0;
    for (int r = 0; r < repetitions; ++r) {
        const Clock::time_point decodeStart = Clock::now();
        size_t pixels = 0;
        // Every file is decoded once per repetition; the pixel total is only checked after timing
        // to confirm something was decoded.
        for (const std::string &file : files) {
            pixels += cv::imread(file, cv::IMREAD_COLOR).total();
        }
        decodeSeconds += Seconds(decodeStart);
        // Each repetition writes a new folder (db0, db1, …), so no run enrols into a database an
        // earlier one made.
        const std::string dbDir = models->root() + "/db" + std::to_string(r);
        const Clock::time_point registerStart = Clock::now();
        // The return value is not read; success is judged below by whether the database folder
        // exists.
        recognizer->RegisterFaceImages(images, dbDir);
        registerSeconds += Seconds(registerStart);
        // Checked after the timers stop, so the check costs nothing in the figures.
        if (pixels == 0) {
            return vexa_bench::Failed(kName, "imread decoded none of the photographs in " + images);
        }
        // RegisterFaceImages puts the database in place only when it is complete.
        if (!fs::is_directory(dbDir)) {
            return vexa_bench::Failed(kName, "RegisterFaceImages made no database in " + dbDir);
        }
    }
    // Rates over all repetitions: 200 files x 2 repetitions decoded in 8 s give 50 photographs/s.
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

}  // namespace

int main(int argc, char **argv) {
    vexa_bench::Program program(
        kName,
        "Offline enrolment throughput: RegisterFaceImages over 200 photographs (ten identities of twenty\n"
        "variants made from the three test photographs) with the fixture models, against cv::imread of the\n"
        "same files alone; also times Init. Needs the test photographs (scripts/install-deps.sh).",
        "build/bench/face/register_images_timing [REPETITIONS]");
    int repetitions = 1;
    program.app()
        .add_option("repetitions", repetitions, "enrolments of the 200 photographs, each into a new database")
        ->check(vexa_bench::Whole(1, 1000))
        ->capture_default_str();
    if (const auto status = program.Parse(argc, argv)) {
        return *status;
    }
    // Checked after Parse so --help works without the photographs; returns 1 because
    // InstalledPhotographs already printed the reason.
    const auto photographs = InstalledPhotographs();
    if (!photographs) {
        return 1;
    }
    return program.Run([&] { return Measure(*photographs, repetitions); });
}
