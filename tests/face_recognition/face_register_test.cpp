// Offline enrolment through the served WebSocket "register" with the fixture
// models: the photographs become the database of the name's first shard
// directory below the enrolment root, which the manager then holds and
// searches.
#include "face_service_fixture.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/face_recognizer.h"

using namespace face_service_test;

namespace {

namespace fs = std::filesystem;

class RegisterTest : public WebSocketServiceTest {
protected:
    // The fixture models as the service's model directory; false when the
    // photographs are not installed.
    bool UseModels() {
        for (const std::string &p : pipeline_fixtures::Photographs()) {
            if (p.empty()) return false;
        }
        modelDir = models.path();
        return true;
    }
    // An image folder with one identity folder per name, each holding the
    // photograph of that position.
    std::string PhotoFolder(const std::string &folder, const std::vector<std::pair<std::string, int>> &identities) {
        const std::vector<std::string> photographs = pipeline_fixtures::Photographs();
        const std::string path = tmp.file(folder);
        for (const auto &[name, index] : identities) {
            const std::string &photo = photographs[static_cast<size_t>(index)];
            fs::create_directories(path + "/" + name);
            fs::copy_file(photo, path + "/" + name + "/" + fs::path(photo).filename().string());
        }
        return path;
    }
    // Registers and waits for it: messages are handled in order, so the
    // greeting comes after the enrolment.
    void Register(const std::string &imageFolder, const std::string &dbName) {
        Send(json{{"functionName", "register"}, {"imageFolder", imageFolder}, {"dbName", dbName}}.dump());
        Send(R"({"functionName": "sayHello"})");
        EXPECT_EQ(Read(), "hello");
    }

    // Each photograph's face, found by a recognizer of our own on the same
    // models, is the subject of its name in `dbName`.
    void ExpectEachFound(const std::string &dbName, const std::vector<std::pair<std::string, std::string>> &photos) {
        auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
        auto recognizer = qelt::optiva::CreateFaceRecognizer("Vx", qelt::optiva::InferOption{false, 1, 0});
        ASSERT_EQ(recognizer->Init(models.path(), 1, 0, -1.0f), 0);
        for (const auto &[photo, name] : photos) {
            SCOPED_TRACE(name);
            std::vector<qelt::optiva::VxObject> faces;
            ASSERT_EQ(recognizer->InferenceOnImage(photo, faces), 0);
            std::vector<qelt::optiva::SubjectInfo> found;
            ASSERT_TRUE(manager.SearchBySimilarity(dbName, faces[0].identity, found, 1));
            ASSERT_FALSE(found.empty());
            EXPECT_EQ(found[0].subject_name, name);
        }
    }

    pipeline_fixtures::ModelDirectory models;
};

TEST_F(RegisterTest, PhotographsBecomeAHeldSearchableDatabase) {
    if (!UseModels()) {
        GTEST_SKIP() << "photographs not installed";
    }
    const std::vector<std::string> photographs = pipeline_fixtures::Photographs();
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

    ExpectEachFound("visitors", {{photos + "/messi/messi5.jpg", "messi"}});
    Stop();
}

}  // namespace

namespace {

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// After a restart the manager no longer holds a registered name; a second
// "register" of it adds to what its directory holds rather than replacing it.
TEST_F(RegisterTest, ASecondRegisterAfterARestartAddsToTheDatabase) {
    if (!UseModels()) {
        GTEST_SKIP() << "photographs not installed";
    }
    const std::string first = PhotoFolder("first", {{"grace", 0}});
    const std::string second = PhotoFolder("second", {{"messi", 1}});
    Seed({});
    Start();
    Open();
    Register(first, "visitors");
    Stop();

    Start();  // a new service on the same enrolment root and store
    Open();
    Register(second, "visitors");

    auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
    qelt::optiva::EnrollDBStatus status;
    ASSERT_TRUE(manager.GetDBStatus("visitors", status));
    EXPECT_EQ(status.num_subject, 2u);
    EXPECT_EQ(status.num_instance, 2u);
    const std::string shard = enrolRoot + "/visitors1";
    qelt::optiva::EnrollDB onDisk;
    ASSERT_TRUE(onDisk.LoadDB(shard));
    EXPECT_TRUE(onDisk.HasSubject("grace"));
    EXPECT_TRUE(onDisk.HasSubject("messi"));

    // Both faces are found, each under its own name.
    ExpectEachFound("visitors",
                    {{first + "/grace/grace_hopper.jpg", "grace"}, {second + "/messi/messi5.jpg", "messi"}});
    Stop();
}

// A second "register" of a name in the same run adds to the database the
// first one made, which the manager still holds: memory and the directory
// both have each folder's identities and thumbnails.
TEST_F(RegisterTest, ASecondRegisterInTheSameRunAddsToTheDatabase) {
    if (!UseModels()) {
        GTEST_SKIP() << "photographs not installed";
    }
    const std::string first = PhotoFolder("first", {{"grace", 0}});
    const std::string second = PhotoFolder("second", {{"messi", 1}});
    std::ofstream(second + "/messi/notes.txt") << "not a photograph";
    Seed({});
    psql_test::LogCapture log;
    Start();
    Open();
    Register(first, "staff");
    Register(second, "staff");
    EXPECT_EQ(log.CountContaining("names a database in use"), 0u);

    auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
    qelt::optiva::EnrollDBStatus status;
    ASSERT_TRUE(manager.GetDBStatus("staff", status));
    EXPECT_EQ(status.num_subject, 2u);
    EXPECT_EQ(status.num_instance, 2u);
    ExpectEachFound("staff", {{first + "/grace/grace_hopper.jpg", "grace"}, {second + "/messi/messi5.jpg", "messi"}});

    const std::string shard = enrolRoot + "/staff1";
    qelt::optiva::EnrollDB onDisk;
    ASSERT_TRUE(onDisk.LoadDB(shard));
    EXPECT_TRUE(onDisk.HasSubject("grace"));
    EXPECT_TRUE(onDisk.HasSubject("messi"));
    EXPECT_FALSE(cv::imread(shard + "/thumbnail/grace/grace_hopper.jpg").empty());
    EXPECT_FALSE(cv::imread(shard + "/thumbnail/messi/messi5.jpg").empty());
    const std::string record = FileText(shard + "/not_enrolled.txt");
    EXPECT_NE(record.find("messi\n\t* notes.txt - not readable as an image"), std::string::npos) << record;

    // The register's own shard is still a name in use.
    Register(first, "staff1");
    EXPECT_TRUE(log.Has("invalid payload: dbName staff1 names a database in use"));
    EXPECT_FALSE(manager.HasEnrollDB("staff11"));
    Stop();  // before the capture leaves the logger
}

// A directory whose database does not load is left as it is and the
// register is refused, with the reason in the log.
TEST_F(RegisterTest, ADatabaseThatDoesNotLoadIsLeftAsItIsAndRefused) {
    if (!UseModels()) {
        GTEST_SKIP() << "photographs not installed";
    }
    const std::string photos = PhotoFolder("photos", {{"grace", 0}});
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
    };
    const std::vector<Case> cases = {
        {"both files damaged", {{"vxface.db", "not an index"}, {"vxface.json", "{"}}},
        {"the metadata missing", {{"vxface.db", "not an index"}}},
        {"the index missing", {{"vxface.json", "{}"}}},
    };
    Seed({});
    psql_test::LogCapture log;
    Start();
    Open();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = std::string("damaged_") + static_cast<char>('a' + i);
        const std::string shard = enrolRoot + "/" + name + "1";
        fs::create_directories(shard);
        for (const auto &[file, content] : c.files) {
            std::ofstream(shard + "/" + file, std::ios::binary) << content;
        }
        Register(photos, name);
        EXPECT_TRUE(log.Has("register of " + name + " refused: the database in " + shard + " does not load"));
        for (const auto &[file, content] : c.files) {
            EXPECT_TRUE(FileText(shard + "/" + file) == content) << file << " was changed";
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(shard), fs::directory_iterator()),
                  static_cast<long>(c.files.size()));
        EXPECT_FALSE(qelt::vexa::FaceOpInspector::Manager(*face).HasEnrollDB(name + "1"));
    }
    Stop();  // before the capture leaves the logger
}

}  // namespace
