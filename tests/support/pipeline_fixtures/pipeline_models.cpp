/*
 * Produces the files a face-pipeline test needs: constant-output detector, landmark, embedding,
 * pose and classifier models written by stem through face_fixtures, and photo folders derived from
 * three photographs. ModelDirectory picks a temporary directory, creates its models subfolder and
 * writes the requested stems there. EnrollBoxInInput, EnrollBoxInFrame, LandmarkFractions and
 * EnrollConfidence expose the values baked into the enrolment and landmark models so tests can
 * check pipeline results against them. WritePhotoVariant makes one copy, resize, re-encode,
 * rotation or tiling of a photograph, and the folder writers repeat it across identities.
 */
#include "pipeline_fixtures/pipeline_models.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <random>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "model_fixtures/face_fixtures.h"
#include "yolox_v2_configs.h"

namespace pipeline_fixtures {

namespace {

using face_fixtures::ConstOutput;
using face_fixtures::Format;
using face_fixtures::LinearOutput;

// Five (x, y) points in a 112 x 112 crop; the landmark model outputs them divided by 112, and
// LandmarkFractions returns the same fractions.
constexpr float kTemplate112[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                    71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
constexpr float kEnrollConfidence = 0.95f;
// Fill value for every score that must read as absent.
constexpr float kOffLogit = -20.0f;

// One-dimensional output: width is the value count, the other fields keep ConstOutput's defaults.
ConstOutput Vec(const std::string &name, std::vector<float> values) {
    ConstOutput out;
    out.name = name;
    out.w = static_cast<int>(values.size());
    out.values = std::move(values);
    return out;
}

// The enrolment detector: one prior of the stride-64 level (cell (2, 2),
// anchor 1: a 192 px square centred at (160, 160)) scores a face.
std::string WriteEnroll(const std::string &dir) {
    // Per level: grid side, anchors per cell and stride; side times stride is 640 on every level,
    // matching the input size.
    static const uint32_t kSide[3] = {40, 20, 10}, kAnchors[3] = {2, 2, 6}, kStride[3] = {16, 32, 64};
    std::vector<ConstOutput> reg, cls;
    for (int i = 0; i < 3; ++i) {
        const int cells = static_cast<int>(kSide[i] * kSide[i]);
        // Regression is all zeros, and EnrollBoxInInput gives the scored prior's box unchanged.
        ConstOutput r{"regression_stride_" + std::to_string(kStride[i]), static_cast<int>(4 * kAnchors[i]),
                      static_cast<int>(kSide[i]), static_cast<int>(kSide[i]),
                      std::vector<float>(size_t(4) * kAnchors[i] * cells, 0.0f), {}};
        ConstOutput c{"classification_stride_" + std::to_string(kStride[i]), 2, static_cast<int>(kSide[i]),
                      static_cast<int>(kSide[i] * kAnchors[i]),
                      std::vector<float>(size_t(2) * cells * kAnchors[i], kOffLogit), {}};
        if (i == 2) {  // channel 1 holds the face scores, cell-major then anchor
            // Skip channel 0 (cells * anchors values), then cell row 2, column 2, then anchor 1:
            // for side 10 and 6 anchors, 600 + 22 * 6 + 1 = 733.
            const size_t index = size_t(cells) * kAnchors[i] + (size_t{2} * kSide[i] + 2) * kAnchors[i] + 1;
            c.values[index] = kEnrollConfidence;
        }
        reg.push_back(std::move(r));
        cls.push_back(std::move(c));
    }
    // All regression outputs precede all classification outputs in the model's output list.
    reg.insert(reg.end(), cls.begin(), cls.end());
    return face_fixtures::WriteConstModel(Format::Ncnn, dir, "Mirrim_enroll", "input", 640, 640, reg);
}

// A YoloX detector (built-in record `record`) whose rows hold no object.
std::string WriteEmptyYoloX(const std::string &dir, const std::string &stem, int record, int rowLength,
                            float background) {
    // record is one-based; at throws for a number outside the built-in list.
    const auto &config = qelt::optiva::BuiltinYoloXV2Configs().at(record - 1);
    int rows = 0;
    // One row per grid cell over all strides, e.g. a 640 x 640 input with strides 8, 16 and 32
    // gives 6400 + 1600 + 400 = 8400 rows.
    for (int32_t s : config.strides)
        rows += static_cast<int>(config.modelInputH / s) * static_cast<int>(config.modelInputW / s);
    std::vector<float> values(size_t(rows) * rowLength, background);
    // Zero the first four values of each row and leave the rest at background.
    for (int i = 0; i < rows; ++i)
        std::fill_n(values.begin() + size_t(i) * rowLength, 4, 0.0f);
    ConstOutput out{config.outPortNames.at(0), 0, rows, rowLength, std::move(values), {}};
    return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, config.inPortNames.at(0),
                                          static_cast<int>(config.modelInputW), static_cast<int>(config.modelInputH),
                                          {out});
}

std::string WriteLandmarks(const std::string &dir) {
    // Ten coordinates scaled to fractions of the 112-pixel crop.
    std::vector<float> points(kTemplate112, kTemplate112 + 10);
    for (float &p : points)
        p /= 112.0f;
    return face_fixtures::WriteConstModel(Format::Ncnn, dir, "Mirrim_lmk", "input.1", 96, 96, {Vec("81", points)});
}

// 512 fixed pseudo-random rows over the channel averages plus a small bias:
// crops of different colour embed in different directions.
std::string WriteExtractor(const std::string &dir) {
    // A fixed seed gives the same 512 rows on every write with a given standard library; each row
    // has three weights, one per channel average.
    std::mt19937 random(112);
    std::uniform_real_distribution<float> weight(-1.0f, 1.0f), bias(-0.05f, 0.05f);
    LinearOutput out;
    out.name = "embedding";
    for (int i = 0; i < 512; ++i) {
        out.rows.push_back({weight(random), weight(random), weight(random)});
        out.bias.push_back(bias(random));
    }
    return face_fixtures::WriteLinearModel(Format::Ncnn, dir, "Mirrim_extract", "input", 112, 112, {out});
}

// 66 bins per angle, all the weight on the middle bin 33: 0 degrees.
std::string WritePose(const std::string &dir) {
    std::vector<float> bins(66, 0.0f);
    // Only bin 33 is nonzero; yaw, pitch and roll all receive this same vector.
    bins[33] = 30.0f;
    return face_fixtures::WriteConstModel(Format::Ncnn, dir, "Mirrim_pose", "input", 64, 64,
                                          {Vec("fc_yaw", bins), Vec("fc_pitch", bins), Vec("fc_roll", bins)});
}

std::string WriteOne(const std::string &dir, const std::string &stem) {
    if (stem == "Mirrim_enroll")
        return WriteEnroll(dir);
    // Built-in record 15, five values per row, non-box values at kOffLogit.
    if (stem == "Mirrim_detect_fast")
        return WriteEmptyYoloX(dir, stem, 15, 5, kOffLogit);
    // Built-in record 16, ten values per row, non-box values 0.
    if (stem == "Mirrim_antispoof_attack")
        return WriteEmptyYoloX(dir, stem, 16, 10, 0.0f);
    if (stem == "Mirrim_mask") {  // 17 rows of box, objectness, points and two classes, objectness 0
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "input", 96, 96,
                                              {ConstOutput{"output", 0, 17, 17, std::vector<float>(17 * 17, 0.0f), {}}});
    }
    if (stem == "Mirrim_lmk")
        return WriteLandmarks(dir);
    if (stem == "Mirrim_extract")
        return WriteExtractor(dir);
    if (stem == "Mirrim_pose")
        return WritePose(dir);
    if (stem == "Mirrim_age")
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "data", 96, 96,
                                              {Vec("fc1", {0.2f, 0.8f, 0.3f})});
    if (stem == "Mirrim_antispoof2d")
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "actual_input_1", 224, 224,
                                              {Vec("output1", {0.9f, 0.1f})});
    if (stem == "Mirrim_antispoof2d_context")
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "actual_input_1", 224, 224,
                                              {Vec("output1", {0.9f, 0.1f, 0, 0, 0, 0, 0, 0})});
    if (stem == "Mirrim_verifier") {
        std::vector<ConstOutput> outs;
        for (const char *name : {"is_invalid_cropped", "occluded", "blur_motion", "blur_focus", "bad_pose"})
            outs.push_back(Vec(name, {0.0f}));
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "input", 64, 64, outs);
    }
    if (stem == "Mirrim_nonface_verifier")
        return face_fixtures::WriteConstModel(Format::Mnn, dir, stem, "input", 64, 64, {Vec("non_face", {0.0f})});
    // Reached for any stem not matched above; ModelStems lists exactly the accepted ones.
    throw std::invalid_argument("no fixture model for " + stem);
}

}  // namespace

const std::vector<std::string> &ModelStems() {
    // Every stem WriteOne accepts, twelve in all.
    static const std::vector<std::string> stems = {
        "Mirrim_detect_fast", "Mirrim_enroll",      "Mirrim_mask",
        "Mirrim_lmk",         "Mirrim_extract",     "Mirrim_age",
        "Mirrim_pose",        "Mirrim_antispoof2d", "Mirrim_antispoof2d_context",
        "Mirrim_antispoof_attack", "Mirrim_verifier", "Mirrim_nonface_verifier"};
    return stems;
}

std::vector<std::string> WriteModels(const std::string &dir, const std::vector<std::string> &stems) {
    std::vector<std::string> paths;
    // Written in the given order, so an unknown stem throws after earlier files are already on
    // disk.
    for (const std::string &stem : stems)
        paths.push_back(WriteOne(dir, stem));
    return paths;
}

ModelDirectory::ModelDirectory(const std::vector<std::string> &stems) {
    static const char *const kWords[] = {"ptz", "context", "Mirrim", "KeenSight", "_druv", "Halvo"};
    // Up to 100 fresh temporary directories are tried; the first whose path contains none of
    // kWords is kept, so these words appear below it only through the names written there.
    for (int attempt = 0; attempt < 100 && !dir; ++attempt) {
        auto candidate = std::make_unique<vexa_test::TempDir>();
        bool clean = true;
        for (const char *word : kWords)
            clean = clean && candidate->path().find(word) == std::string::npos;
        if (clean)
            dir = std::move(candidate);
    }
    if (!dir)
        throw std::runtime_error("no temporary directory free of model words");
    models = dir->file("models");
    std::error_code error;
    // create_directory returns false when models already exists, so an existing folder also
    // throws.
    if (!std::filesystem::create_directory(models, error))
        throw std::runtime_error("cannot create " + models + ": " + error.message());
    WriteModels(models, stems);
}

// The enrolment prior in 640 x 640 input pixels: centre (160, 160), side 192.
cv::Rect2f EnrollBoxInInput() { return cv::Rect2f(64.0f, 64.0f, 192.0f, 192.0f); }

cv::Rect2f EnrollBoxInFrame(int width, int height) {
    // The detector fits the frame into 640 x 640 keeping its aspect.
    float fitW = 640.0f, fitH = 640.0f;
    // The longer frame side fills 640 and the other is scaled and truncated: 1280 x 720 gives fitH
    // = 360, so fx = fy = 2 and the box becomes (128, 128, 384, 384). A square frame takes the
    // else branch with both sides 640.
    if (640.0f / static_cast<float>(height) > 640.0f / static_cast<float>(width)) {
        fitH = static_cast<float>(static_cast<int>(640.0f / static_cast<float>(width) * static_cast<float>(height)));
    } else {
        fitW = static_cast<float>(static_cast<int>(640.0f / static_cast<float>(height) * static_cast<float>(width)));
    }
    // Factors map input pixels back to frame pixels; truncation can make fx and fy differ
    // slightly.
    const float fx = static_cast<float>(width) / fitW, fy = static_cast<float>(height) / fitH;
    const cv::Rect2f in = EnrollBoxInInput();
    return cv::Rect2f(in.x * fx, in.y * fy, in.width * fx, in.height * fy);
}

const std::vector<cv::Point2f> &LandmarkFractions() {
    // Built once, on first call.
    static const std::vector<cv::Point2f> points = [] {
        std::vector<cv::Point2f> p;
        for (int i = 0; i < 5; ++i)
            p.emplace_back(kTemplate112[2 * i] / 112.0f, kTemplate112[2 * i + 1] / 112.0f);
        return p;
    }();
    return points;
}

// The score the enrolment model gives its single face prior.
float EnrollConfidence() { return kEnrollConfidence; }

std::string GraceHopperPhoto() { return VEXA_PHOTO_GRACE_HOPPER; }
std::string Messi5Photo() { return VEXA_PHOTO_MESSI5; }
std::string AstronautPhoto() { return VEXA_PHOTO_ASTRONAUT; }
std::vector<std::string> Photographs() { return {GraceHopperPhoto(), Messi5Photo(), AstronautPhoto()}; }

const std::vector<PhotoVariant> &AllPhotoVariants() {
    static const std::vector<PhotoVariant> variants = {PhotoVariant::Original, PhotoVariant::Half, PhotoVariant::Png,
                                                       PhotoVariant::Rotated, PhotoVariant::EightCopies};
    return variants;
}

std::string WritePhotoVariant(const std::string &photo, PhotoVariant variant, const std::string &dir,
                              const std::string &stem) {
    namespace fs = std::filesystem;
    // Original copies the file byte for byte, keeping its extension and overwriting any earlier
    // copy.
    if (variant == PhotoVariant::Original) {
        const std::string path = dir + "/" + stem + fs::path(photo).extension().string();
        fs::copy_file(photo, path, fs::copy_options::overwrite_existing);
        return path;
    }
    const cv::Mat image = cv::imread(photo, cv::IMREAD_COLOR);
    if (image.empty())
        throw std::runtime_error("cannot read the photograph " + photo);
    cv::Mat out;
    std::string extension = ".jpg";
    switch (variant) {
    case PhotoVariant::Half:
        // Integer halving drops a pixel of odd sizes: 641 wide becomes 320.
        cv::resize(image, out, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
        break;
    case PhotoVariant::Png:
        // Same pixels re-encoded as PNG; every other decoded variant is written as JPEG.
        out = image;
        extension = ".png";
        break;
    case PhotoVariant::Rotated:
        cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
        break;
    default: {  // four across, two down, each a quarter of the photograph's size
        cv::Mat tile;
        cv::resize(image, tile, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_AREA);
        // The default branch also takes any other variant value. Four half-size tiles across and
        // two down: 640 x 480 gives 320 x 240 tiles in a 1280 x 480 image.
        out.create(tile.rows * 2, tile.cols * 4, image.type());
        for (int k = 0; k < 8; ++k)
            tile.copyTo(out(cv::Rect((k % 4) * tile.cols, (k / 4) * tile.rows, tile.cols, tile.rows)));
        break;
    }
    }
    const std::string path = dir + "/" + stem + extension;
    if (!cv::imwrite(path, out))
        throw std::runtime_error("cannot write " + path);
    return path;
}

namespace {

// Folder names, in the same order as Photographs.
const char *const kIdentityNames[] = {"grace_hopper", "messi5", "astronaut"};

std::string MakeDirectory(const std::string &path) {
    std::error_code error;
    // An existing directory is not an error, so folders can be reused.
    std::filesystem::create_directories(path, error);
    if (error)
        throw std::runtime_error("cannot create " + path + ": " + error.message());
    return path;
}

}  // namespace

std::map<std::string, std::vector<std::string>> WritePhotoFolder(const std::string &folder,
                                                                 const std::vector<PhotoVariant> &variants) {
    std::map<std::string, std::vector<std::string>> written;
    const std::vector<std::string> photos = Photographs();
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::string dir = MakeDirectory(folder + "/" + kIdentityNames[i]);
        for (size_t v = 0; v < variants.size(); ++v) {
            // Files are named photo0, photo1, ... by position in variants, and the map lists each
            // identity's paths in that same order.
            written[kIdentityNames[i]].push_back(
                WritePhotoVariant(photos[i], variants[v], dir, "photo" + std::to_string(v)));
        }
    }
    return written;
}

void WriteBulkPhotoFolder(const std::string &folder, int identities, int perIdentity) {
    const std::vector<std::string> photos = Photographs();
    const std::vector<PhotoVariant> &variants = AllPhotoVariants();
    for (int i = 0; i < identities; ++i) {
        char name[16];
        // Two-digit names id00, id01, ..., growing wider from id100 on.
        std::snprintf(name, sizeof name, "id%02d", i);
        const std::string dir = MakeDirectory(folder + "/" + name);
        for (int k = 0; k < perIdentity; ++k) {
            // A running counter picks the photograph by n % 3 and the variant by (n / 3) % 5, so
            // the 15 pairs repeat in a cycle: with perIdentity 4, identity 1's third file has n =
            // 6, photograph 0 as Png.
            const size_t n = static_cast<size_t>(i * perIdentity + k);
            WritePhotoVariant(photos[n % photos.size()], variants[(n / photos.size()) % variants.size()], dir,
                              "photo" + std::to_string(k));
        }
    }
}

}  // namespace pipeline_fixtures
