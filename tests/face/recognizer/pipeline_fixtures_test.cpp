// The recognizer's fixture model directory: every stem written in its
// engine's format and loaded by its real model class, with the outputs the
// pipeline tests rely on (the enrolment box on each photograph, landmarks
// inside the given box, a frontal pose, a deterministic unit embedding).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/vx_face_age_gender.h"
#include "qelt/optiva/vx_face_antispoof_2d.h"
#include "qelt/optiva/vx_face_extractor.h"
#include "qelt/optiva/vx_face_landmark.h"
#include "qelt/optiva/vx_face_pose.h"
#include "qelt/optiva/vx_face_ssdlite_detector.h"
#include "qelt/optiva/vx_face_verifier.h"
#include "qelt/optiva/vx_face_yolov5_detector.h"
#include "vx_yolox_v2.h"

namespace {

namespace fs = std::filesystem;
using namespace qelt::optiva;
using pipeline_fixtures::ModelDirectory;

// Checks the shared fixture model directory three ways: its file listing against the stem list,
// each model class loading its own file, and the outputs the pipeline tests depend on. A last test
// covers the photo folder writers. Rgb decodes a file with imread and converts BGR to RGB, so
// every model here is fed FrameColorFormat::rgb. An unreadable path comes back as an empty Mat,
// which each caller turns into a failed assertion. Models hands every test the same
// ModelDirectory, so the directory is written once per test binary and the tests only read it.
cv::Mat Rgb(const std::string &path) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (!image.empty())
        cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
    return image;
}

// A function-local static: built on the first call, kept until the program exits, and the same
// object for every later test.
const ModelDirectory &Models() {
    static const ModelDirectory models;
    return models;
}

TEST(PipelineFixtures, EveryStemUnderAFixedNameInItsEnginesFormat) {
    const ModelDirectory &models = Models();
    // The models live in a subdirectory named models directly under root, and root is what the
    // WriteModels call below is given.
    EXPECT_EQ(fs::path(models.path()).filename(), "models");
    EXPECT_EQ(fs::path(models.path()).parent_path(), fs::path(models.root()));
    size_t files = 0;
    for (const std::string &stem : pipeline_fixtures::ModelStems()) {
        // The four NCNN stems are stored as a .param and .bin pair; every other stem is one .mnn
        // file.
        const bool ncnn = stem == "Mirrim_enroll" || stem == "Mirrim_lmk" || stem == "Mirrim_extract" ||
                          stem == "Mirrim_pose";
        SCOPED_TRACE(stem);
        if (ncnn) {
            EXPECT_TRUE(fs::is_regular_file(models.path() + "/" + stem + ".param"));
            EXPECT_TRUE(fs::is_regular_file(models.path() + "/" + stem + ".bin"));
            // Counting the expected files lets the listing check below catch any file that no stem
            // accounts for.
            files += 2;
        } else {
            EXPECT_TRUE(fs::is_regular_file(models.path() + "/" + stem + ".mnn"));
            files += 1;
        }
    }
    // With twelve stems, four of them NCNN, the directory should hold 4 x 2 + 8 x 1 = 16 entries.
    EXPECT_EQ(pipeline_fixtures::ModelStems().size(), 12u);
    // directory_iterator is not recursive, so only top-level entries are counted; a stray
    // subdirectory would count as one.
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(models.path()), fs::directory_iterator())),
              files);
    EXPECT_THROW(pipeline_fixtures::WriteModels(models.root(), {"Mirrim_dense_lmk"}), std::invalid_argument);
}

TEST(PipelineFixtures, EnrollDetectorReportsItsOneBoxOnEveryPhotograph) {
    VxFaceSSDLiteDetector detector;
    // The NCNN detector is opened through its .param file; the matching .bin sits beside it.
    detector.Init(Models().path() + "/Mirrim_enroll.param", 1, 0, 0.69f);
    for (const std::string &path : pipeline_fixtures::Photographs()) {
        SCOPED_TRACE(path);
        const cv::Mat photo = Rgb(path);
        ASSERT_FALSE(photo.empty()) << "missing photograph";
        std::vector<VxObject> faces;
        detector.Process(photo.data, photo.cols, photo.rows, FrameColorFormat::rgb, 0, faces);
        // ASSERT ends the whole test here, so faces[0] is never read from an empty vector.
        ASSERT_EQ(faces.size(), 1u);
        // The expected box is computed from the photograph's width and height, so photographs of
        // different sizes each get their own box, matched to within 0.01 pixel.
        const cv::Rect2f expected = pipeline_fixtures::EnrollBoxInFrame(photo.cols, photo.rows);
        EXPECT_NEAR(faces[0].box.x, expected.x, 1e-2);
        EXPECT_NEAR(faces[0].box.y, expected.y, 1e-2);
        EXPECT_NEAR(faces[0].box.width, expected.width, 1e-2);
        EXPECT_NEAR(faces[0].box.height, expected.height, 1e-2);
        EXPECT_FLOAT_EQ(faces[0].confidence, pipeline_fixtures::EnrollConfidence());
        // Intersecting with the full frame leaves the box unchanged only if it lies wholly inside
        // the photograph.
        EXPECT_TRUE((cv::Rect2f(0, 0, photo.cols, photo.rows) & expected) == expected);
    }
}

TEST(PipelineFixtures, LandmarksFollowTheBoxPoseIsFrontal) {
    // Every pixel of the crop has the same colour; the expected landmark positions below come from
    // the box alone.
    const cv::Mat crop(100, 100, CV_8UC3, cv::Scalar(120, 80, 60));
    VxFaceLandmark landmarks;
    landmarks.Init(Models().path() + "/Mirrim_lmk.param", 1);
    VxObject face;
    // The box reaches past the 100 x 100 crop, to x 110 and y 120.
    face.box = cv::Rect2f(10, 20, 100, 100);
    landmarks.Process(crop.data, crop.cols, crop.rows, FrameColorFormat::rgb, face);
    ASSERT_TRUE(face.identity);
    ASSERT_GE(face.identity->landmarks.size(), 5u);
    // Landmark i is expected at the box origin plus its fraction of the box size: a fraction of
    // (0.3, 0.4) would put it at (40, 60).
    for (size_t i = 0; i < 5; ++i) {
        const cv::Point2f f = pipeline_fixtures::LandmarkFractions()[i];
        EXPECT_NEAR(face.identity->landmarks[i].x, 10 + f.x * 100, 1e-2);
        EXPECT_NEAR(face.identity->landmarks[i].y, 20 + f.y * 100, 1e-2);
    }

    VxFacePoseEstimator pose;
    // The pose model runs on the same face and writes its angles into the record the landmark
    // model created.
    pose.Init(Models().path() + "/Mirrim_pose.param", 1);
    pose.Process(crop.data, crop.cols, crop.rows, FrameColorFormat::rgb, face);
    EXPECT_NEAR(face.identity->yaw, 0.0f, 1e-3);
    EXPECT_NEAR(face.identity->pitch, 0.0f, 1e-3);
    EXPECT_NEAR(face.identity->roll, 0.0f, 1e-3);
}

TEST(PipelineFixtures, EmbeddingIsADeterministicFunctionOfThePixels) {
    VxFaceExtractor extractor;
    extractor.Init(Models().path() + "/Mirrim_extract.param", 1);
    // Each call builds a fresh single-colour 112 x 112 crop and face. A missing record yields an
    // empty vector, which the size checks then catch.
    auto embed = [&](const cv::Scalar &colour) {
        const cv::Mat crop(112, 112, CV_8UC3, colour);
        VxObject face;
        extractor.Process(crop.data, crop.cols, crop.rows, FrameColorFormat::rgb, face);
        return face.identity ? face.identity->embed : std::vector<float>();
    };
    // The same colour twice: equal results show that repeated calls give identical output.
    const std::vector<float> a = embed(cv::Scalar(200, 40, 90)), again = embed(cv::Scalar(200, 40, 90));
    const std::vector<float> b = embed(cv::Scalar(30, 160, 220));
    ASSERT_EQ(a.size(), 512u);
    ASSERT_EQ(b.size(), 512u);
    EXPECT_EQ(a, again);
    float norm = 0.0f, dot = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        // ASSERT stops at the first non-finite value, before it enters the sums.
        ASSERT_TRUE(std::isfinite(a[i]));
        norm += a[i] * a[i];
        dot += a[i] * b[i];
    }
    // A squared norm close to 1 means the embedding has unit length.
    EXPECT_NEAR(norm, 1.0f, 1e-4);
    // For unit vectors, 1 + dot is 1 + cosine, the similarity scale the matcher uses. Two
    // different colours must stay below 1.5.
    EXPECT_LT(1.0f + dot, 1.5f);  // far below the recognition threshold of 1.35 + margin
}

TEST(PipelineFixtures, OtherModelsLoadAndTheirDetectorsFindNothing) {
    const std::string dir = Models().path();
    // Every detector and attribute model below runs on this one photograph.
    const cv::Mat photo = Rgb(pipeline_fixtures::GraceHopperPhoto());
    ASSERT_FALSE(photo.empty()) << "missing photograph";
    {
        VxYoloXV2 faces;
        // A return of 0 is taken as a successful load; the mask detector's return value is not
        // checked.
        ASSERT_EQ(faces.Init(dir + "/Mirrim_detect_fast.mnn", 1, 0, -1.0f), 0);
        VxYoloXV2 attack;
        ASSERT_EQ(attack.Init(dir + "/Mirrim_antispoof_attack.mnn", 1, 0, -1.0f), 0);
        VxFaceYoloV5Detector mask;
        mask.Init(dir + "/Mirrim_mask.mnn", 1, 0, -1.0f);
        // All three detectors are driven through the ObjectDetector base, and each must report
        // nothing on the photograph.
        for (ObjectDetector *detector : std::initializer_list<ObjectDetector *>{&faces, &attack, &mask}) {
            std::vector<VxObject> objects;
            detector->Process(photo.data, photo.cols, photo.rows, FrameColorFormat::rgb, 0, objects);
            EXPECT_TRUE(objects.empty());
        }
    }
    VxObject face;
    // The face box spans the whole photograph, so the attribute models see the entire frame.
    face.box = cv::Rect2f(0, 0, photo.cols, photo.rows);
    VxFaceAgeGenderModel age;
    // The age model is only loaded, never run.
    age.Init(dir + "/Mirrim_age.mnn", 1);
    VxFaceAntiSpoofClassifier2D spoof, context;
    spoof.Init(dir + "/Mirrim_antispoof2d.mnn", 1);
    context.Init(dir + "/Mirrim_antispoof2d_context.mnn", 1);
    VxFaceCropQualityVerifier crop, nonFace;
    crop.Init(dir + "/Mirrim_verifier.mnn", 1);
    nonFace.Init(dir + "/Mirrim_nonface_verifier.mnn", 1);
    // All four attribute models write into the same face object through the AttrModel base.
    for (AttrModel *model : std::initializer_list<AttrModel *>{&spoof, &context, &crop, &nonFace}) {
        EXPECT_NO_THROW(model->Process(photo.data, photo.cols, photo.rows, FrameColorFormat::rgb, face));
    }
    ASSERT_TRUE(face.identity);
    // After the four models have run, the shared record holds six verifier scores in all.
    EXPECT_EQ(face.identity->verifier_score.size(), 6u);
}

}  // namespace

namespace {

TEST(PipelineFixtures, PhotoFolderOfThreeIdentitiesAndTheirVariants) {
    vexa_test::TempDir dir;
    // The result maps each identity folder name to the paths written for it, in variant order.
    const auto written = pipeline_fixtures::WritePhotoFolder(dir.file("images"));
    ASSERT_EQ(written.size(), 3u);
    const cv::Mat original = cv::imread(pipeline_fixtures::GraceHopperPhoto());
    ASSERT_FALSE(original.empty()) << "missing photograph";
    // at throws on a missing identity, which fails the test.
    const std::vector<std::string> &grace = written.at("grace_hopper");
    ASSERT_EQ(grace.size(), 5u);
    EXPECT_EQ(grace[0], dir.file("images/grace_hopper/photo0.jpg"));
    EXPECT_EQ(grace[2], dir.file("images/grace_hopper/photo2.png"));
    EXPECT_EQ(written.at("astronaut")[0], dir.file("images/astronaut/photo0.png"));
    // Expected size per variant: the original, half size, the original again as PNG, width and
    // height swapped, and half size with the width then doubled. A 601 x 801 original gives 1200 x
    // 800 for the last, because the halving rounds down first.
    const cv::Size sizes[] = {original.size(), original.size() / 2, original.size(),
                              cv::Size(original.rows, original.cols),
                              cv::Size(original.cols / 2 * 4, original.rows / 2 * 2)};
    for (size_t v = 0; v < grace.size(); ++v) {
        SCOPED_TRACE(grace[v]);
        EXPECT_EQ(cv::imread(grace[v]).size(), sizes[v]);
    }
    // The PNG is the photograph's pixels unchanged.
    EXPECT_EQ(cv::norm(cv::imread(grace[2]), original, cv::NORM_INF), 0.0);

    // Three identities of four photographs each make 12 files. They are counted recursively
    // because they sit in per-identity folders such as id02.
    pipeline_fixtures::WriteBulkPhotoFolder(dir.file("bulk"), 3, 4);
    size_t files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir.file("bulk")))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 12u);
    EXPECT_TRUE(fs::is_directory(dir.file("bulk/id02")));
}

}  // namespace
