// The recognizer on fixture model files read by the real model classes and
// engines: Init, one photograph, and a folder of real photographs enrolled
// into a directory that the enrolment database and the "single" manager load.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/enroll_db.h"
#include "qelt/optiva/enroll_db_manager.h"
#include "qelt/optiva/face_recognizer.h"
#include "vx_face_recognizer.h"

namespace {

namespace fs = std::filesystem;
using namespace qelt::optiva;

// Returns false if any photograph path is empty, so the enrolment test is skipped; an empty list
// counts as present.
bool HavePhotographs() {
    for (const std::string &photo : pipeline_fixtures::Photographs()) {
        if (photo.empty()) {
            return false;
        }
    }
    return true;
}

TEST(RecognizerFixtures, InitLoadsEveryModel) {
    pipeline_fixtures::ModelDirectory models;
    auto sdk = CreateFaceRecognizer("Vx", InferOption{false, 1, 0});
    face_fixtures::LogCapture log;
    EXPECT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
    // With every fixture model file readable, Init is expected to report nine loaded models.
    EXPECT_TRUE(log.Has("info|Total models loaded: 9")) << log.Text();
    auto &r = static_cast<VxFaceRecognizer &>(*sdk);
    EXPECT_TRUE(r.enableRecognition);
    // Checking rfind at position 0 tests only that the detector's name starts with "YoloXV2".
    EXPECT_EQ(r.faceDetector->name.rfind("YoloXV2", 0), 0u);
    EXPECT_FALSE(sdk->GetClassConfidences(0).empty());
}

TEST(RecognizerFixtures, UnreadableModelFileDoesNotStopInit) {
    pipeline_fixtures::ModelDirectory models;
    // Overwrites the verifier file with text, so loading it fails. Init then returns -1, but
    // recognition stays enabled, only the crop-quality verifier is left unset, and eight models
    // are loaded.
    std::ofstream(models.path() + "/Mirrim_verifier.mnn", std::ios::trunc) << "not a model";
    auto sdk = CreateFaceRecognizer("Vx", InferOption{false, 1, 0});
    face_fixtures::LogCapture log;
    EXPECT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), -1);
    auto &r = static_cast<VxFaceRecognizer &>(*sdk);
    EXPECT_EQ(r.cropQualityVerifier, nullptr);
    EXPECT_FALSE(r.enableCropQualityVerifier);
    EXPECT_TRUE(r.enableRecognition);
    EXPECT_TRUE(log.Has("info|Total models loaded: 8")) << log.Text();
}

TEST(RecognizerFixtures, EnrolsPhotographsTheManagersLoad) {
    if (!HavePhotographs()) {
        GTEST_SKIP() << "photographs not installed";
    }
    pipeline_fixtures::ModelDirectory models;
    const std::string images = models.root() + "/images";
    // Indexed in step with the photographs, so there must be at least as many names as
    // photographs. The test expects the "messi.x" folder to be enrolled and found as "messi".
    const std::vector<std::string> names = {"grace", "messi.x", "astronaut"};
    const std::vector<std::string> photos = pipeline_fixtures::Photographs();
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::string folder = images + "/" + names[i];
        fs::create_directories(folder);
        const cv::Mat image = cv::imread(photos[i]);
        ASSERT_FALSE(image.empty());
        cv::Mat half;
        // Each identity gets three images that differ in size, orientation and file format, which
        // is why three photographs yield nine instances.
        cv::resize(image, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        cv::Mat turned;
        cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE);
        ASSERT_TRUE(cv::imwrite(folder + "/original.jpg", image));
        ASSERT_TRUE(cv::imwrite(folder + "/half.png", half));
        ASSERT_TRUE(cv::imwrite(folder + "/turned.jpg", turned));
    }
    auto sdk = CreateFaceRecognizer("Vx", InferOption{false, 1, 0});
    ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
    // As the face service does it: the manager holds the name first, the
    // enrolment writes into that name's directory, the manager reloads it.
    const std::string root = models.root() + "/root";
    // The database is created under the manager's root before enrolment writes into it, and
    // reloaded afterwards so the manager sees the files written in between.
    auto manager = CreateFaceDatabaseManager("single");
    ASSERT_TRUE(manager->SetRootDir(root));
    ASSERT_TRUE(manager->CreateDB("people"));
    sdk->RegisterFaceImages(images, root + "/people");

    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(root + "/people"));
    EXPECT_EQ(db.GetStatus().num_subject, 3u);
    EXPECT_EQ(db.GetStatus().num_instance, 9u);
    EXPECT_EQ(db.GetSubjectInstanceIdsByName("messi").size(), 3u);
    // Every enrolled image is expected to leave a 112x112 thumbnail under its identity's folder.
    for (const std::string identity : {"grace", "messi", "astronaut"}) {
        for (const std::string file : {"original.jpg", "half.png", "turned.jpg"}) {
            const cv::Mat thumbnail = cv::imread(root + "/people/thumbnail/" + identity + "/" + file);
            EXPECT_EQ(thumbnail.size(), cv::Size(112, 112)) << identity << "/" << file;
        }
    }
    EXPECT_FALSE(fs::exists(root + "/people/not_enrolled.txt"));

    ASSERT_TRUE(manager->ReloadDB("people"));
    EnrollDBStatus status;
    ASSERT_TRUE(manager->GetDBStatus("people", status));
    EXPECT_EQ(status.num_instance, 9u);

    // The enrolled face of a photograph is found again by its own embedding.
    std::vector<VxObject> faces;
    // The photograph is run again and its single face's embedding is searched for its top match,
    // which must be the subject it was enrolled as.
    ASSERT_EQ(sdk->InferenceOnImage(images + "/grace/original.jpg", faces), 0);
    ASSERT_EQ(faces.size(), 1u);
    std::vector<SubjectInfo> found;
    ASSERT_TRUE(manager->SearchBySimilarity("people", faces[0].identity, found, 1));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].subject_name, "grace");
}

}  // namespace
