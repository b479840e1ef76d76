// Offline enrolment through the served WebSocket "register" with the fixture
// models: the photographs become the database of the name's first shard
// directory below the enrolment root, which the manager then holds and
// searches.
#include "face_service_fixture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>

#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/face_recognizer.h"

using namespace face_service_test;

namespace {

namespace fs = std::filesystem;

using RegisterTest = WebSocketServiceTest;

TEST_F(RegisterTest, PhotographsBecomeAHeldSearchableDatabase) {
    const std::vector<std::string> photographs = pipeline_fixtures::Photographs();
    for (const std::string &p : photographs) {
        if (p.empty()) {
            GTEST_SKIP() << "photographs not installed";
        }
    }
    pipeline_fixtures::ModelDirectory models;
    modelDir = models.path();
    const std::string photos = tmp.file("photos");
    const std::vector<std::string> names = {"grace", "messi", "astronaut"};
    for (size_t i = 0; i < photographs.size(); ++i) {
        fs::create_directories(photos + "/" + names[i]);
        fs::copy_file(photographs[i], photos + "/" + names[i] + "/" + fs::path(photographs[i]).filename().string());
    }
    std::ofstream(photos + "/grace/notes.txt") << "not a photograph";

    Seed({});
    Start();
    ASSERT_TRUE(qelt::vexa::FaceOpInspector::HasRecognizer(*face));
    Open();
    Send(json{{"functionName", "register"}, {"imageFolder", photos}, {"dbName", "visitors"}}.dump());
    // Messages are handled in order: the greeting comes after the enrolment.
    Send(R"({"functionName": "sayHello"})");
    EXPECT_EQ(Read(), "hello");

    const std::string shard = enrolRoot + "/visitors1";
    EXPECT_TRUE(fs::is_regular_file(shard + "/vxface.db"));
    EXPECT_TRUE(fs::is_regular_file(shard + "/vxface.json"));
    EXPECT_FALSE(cv::imread(shard + "/thumbnail/grace/grace_hopper.jpg").empty());
    EXPECT_FALSE(cv::imread(shard + "/thumbnail/messi/messi5.jpg").empty());
    EXPECT_FALSE(cv::imread(shard + "/thumbnail/astronaut/astronaut.png").empty());
    std::ifstream record(shard + "/not_enrolled.txt");
    std::stringstream text;
    text << record.rdbuf();
    EXPECT_NE(text.str().find("grace\n\t* notes.txt - not readable as an image"), std::string::npos) << text.str();

    auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
    ASSERT_TRUE(manager.HasDB("visitors"));
    qelt::optiva::EnrollDBStatus status;
    ASSERT_TRUE(manager.GetDBStatus("visitors", status));
    EXPECT_EQ(status.num_subject, 3u);
    EXPECT_EQ(status.num_instance, 3u);

    // Messi's face, found by a recognizer of our own on the same models.
    auto recognizer = qelt::optiva::CreateFaceRecognizer("Vx", qelt::optiva::InferOption{false, 1, 0});
    ASSERT_EQ(recognizer->Init(models.path(), 1, 0, -1.0f), 0);
    std::vector<qelt::optiva::VxObject> faces;
    ASSERT_EQ(recognizer->InferenceOnImage(photos + "/messi/messi5.jpg", faces), 0);
    std::vector<qelt::optiva::SubjectInfo> found;
    ASSERT_TRUE(manager.SearchBySimilarity("visitors", faces[0].identity, found, 1));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].subject_name, "messi");
    Stop();
}

}  // namespace
