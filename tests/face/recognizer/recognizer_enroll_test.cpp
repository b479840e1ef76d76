// One photograph and offline enrolment through scripted models: status
// codes, boxes and ids of InferenceOnImage, the database directory
// RegisterFaceImages writes, and what it refuses to write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.h"
#include "qelt/optiva/enroll_db.h"
#include "photo_limits.h"
#include "recognizer_fakes.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {
namespace {

namespace fs = std::filesystem;
using namespace qelt::optiva;

// Drives offline enrolment through a recognizer built by CreateFaceRecognizer with a FakeFactory
// that shares the test's Script. Each test sets the detector output, the pose and the failing
// models before calling InferenceOnImage or RegisterFaceImages. Pictures are generated per seed,
// and results are read back through EnrollDB, the thumbnail files and the registration record.
// Snapshot lets a test prove that a refused or failed registration left a directory exactly as it
// was. ReadAll reads a whole file in binary mode; a file that cannot be opened reads as an empty
// string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file under `root` with its content, for byte-for-byte comparisons.
std::map<std::string, std::string> Snapshot(const std::string &root) {
    // Directories map to <dir>, so even an added empty directory changes the snapshot; keys are
    // paths relative to root.
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), root).string()] =
            entry.is_regular_file() ? ReadAll(entry.path().string()) : std::string("<dir>");
    }
    return files;
}

// A picture whose colours depend on `seed`, so each one embeds differently.
void WritePicture(const std::string &path, int width, int height, int seed) {
    // Channel values follow the seed: seed 1 gives (20, 185, 91).
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(20 * seed % 255, 200 - 15 * seed % 200, 90 + seed));
    // A filled circle with a radius of a quarter of the smaller side sits at the centre.
    cv::circle(image, cv::Point(width / 2, height / 2), std::min(width, height) / 4, cv::Scalar(255, 200, 150), -1);
    // Encoded by content, so that names without an extension work too.
    const std::string ext = path.find('.', path.rfind('/')) == std::string::npos ? ".png" : path.substr(path.rfind('.'));
    std::vector<uchar> bytes;
    // A failed ASSERT marks the test failed but only returns from this helper; the caller carries
    // on.
    ASSERT_TRUE(cv::imencode(ext, image, bytes));
    // trunc replaces any earlier picture at the same path.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

struct Fixture : ::testing::Test {
    void SetUp() override {
        fs::create_directories(models.path());
        // Init gets a file for each of these five stems; NoEnrolmentDetectorTouchesNothing removes
        // the enrolment one.
        for (const char *stem : {"Mirrim_enroll", "Mirrim_detect_fast", "Mirrim_lmk", "Mirrim_extract",
                                 "Mirrim_pose"}) {
            std::ofstream(models.path() + "/" + stem + ".mnn") << "model";
        }
        sdk = CreateFaceRecognizer("Vx", InferOption{}, std::make_shared<FakeFactory>(script));
        ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
        // By default the enrolment detector finds one face over the central half of the picture: a
        // 200 x 160 picture gives (50, 40, 100, 80).
        script->enrollFaces = [](int w, int h) {
            return std::vector<VxObject>{FaceBox(w * 0.25f, h * 0.25f, w * 0.5f, h * 0.5f)};
        };
    }
    // Casts the SDK back to the concrete recognizer to read members outside the SDK interface.
    VxFaceRecognizer &r() { return static_cast<VxFaceRecognizer &>(*sdk); }
    std::string Folder(const std::string &name) {
        const std::string path = images.path() + "/" + name;
        // Each identity is a subfolder of the images root.
        fs::create_directories(path);
        return path;
    }

    vexa_test::TempDir models;
    vexa_test::TempDir images;
    vexa_test::TempDir out;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<FaceRecognitionSDK> sdk;
};

using RecognizerImage = Fixture;
using RecognizerEnroll = Fixture;

TEST_F(RecognizerImage, StatusCodes) {
    WritePicture(images.file("a.png"), 200, 160, 1);
    std::ofstream(images.file("text.jpg")) << "not an image";
    std::vector<VxObject> faces;

    EXPECT_EQ(sdk->InferenceOnImage(images.file("a.png"), faces), 0);
    ASSERT_EQ(faces.size(), 1u);
    ASSERT_TRUE(faces[0].identity);
    EXPECT_EQ(faces[0].identity->embed.size(), 512u);
    EXPECT_EQ(faces[0].identity->landmarks.size(), 5u);
    EXPECT_EQ(r().enrollDetector, nullptr);  // built and released per call
    // The build counter shows the single creation behind that release.
    EXPECT_EQ(script->builds[FaceModelKind::enrollDetector], 1);

    // A file that does not decode gives 100 and leaves faces empty; a missing file also gives 100.
    EXPECT_EQ(sdk->InferenceOnImage(images.file("text.jpg"), faces), 100);
    EXPECT_TRUE(faces.empty());
    EXPECT_EQ(sdk->InferenceOnImage(images.file("missing.png"), faces), 100);

    script->enrollFaces = nullptr;  // the primary detector takes over
    script->primaryFaces = [](int w, int h) { return std::vector<VxObject>{FaceBox(10, 10, w / 2.0f, h / 2.0f)}; };
    EXPECT_EQ(sdk->InferenceOnImage(images.file("a.png"), faces), 0);
    script->primaryFaces = nullptr;
    // When neither detector finds a face, the code is 200.
    EXPECT_EQ(sdk->InferenceOnImage(images.file("a.png"), faces), 200);

    script->enrollFaces = [](int, int) { return std::vector<VxObject>{FaceBox(10, 10, 50, 50, 0.2f)}; };
    EXPECT_EQ(sdk->InferenceOnImage(images.file("a.png"), faces), 300);  // below the least confidence

    script->enrollFaces = [](int, int) { return std::vector<VxObject>{FaceBox(10, 10, 50, 50)}; };
    script->yaw = 80.0f;
    // A yaw of 80 gives 400 and leaves faces empty.
    EXPECT_EQ(sdk->InferenceOnImage(images.file("a.png"), faces), 400);
    EXPECT_TRUE(faces.empty());
}

TEST_F(RecognizerImage, BoxesIdsAndAtMostFiveFaces) {
    WritePicture(images.file("wide.png"), 2000, 1000, 2);
    script->enrollFaces = [](int, int) { return std::vector<VxObject>{FaceBox(1000, 500, 100, 100)}; };
    std::vector<VxObject> faces;
    ASSERT_EQ(sdk->InferenceOnImage(images.file("wide.png"), faces), 0);
    ASSERT_EQ(faces.size(), 1u);
    // The returned box differs from the detector's (1000, 500, 100, 100); these exact values are
    // what InferenceOnImage reports for a 2000 x 1000 picture.
    EXPECT_FLOAT_EQ(faces[0].box.x, 481.25f);
    EXPECT_FLOAT_EQ(faces[0].box.y, 462.5f);
    EXPECT_FLOAT_EQ(faces[0].box.width, 87.5f);
    EXPECT_FLOAT_EQ(faces[0].box.height, 175.0f);
    // Tracker ids keep counting across calls.
    const uint32_t first = faces[0].trackerID;

    script->enrollFaces = [](int, int) {
        std::vector<VxObject> eight;
        for (int i = 0; i < 8; ++i) {
            // Eight faces, with confidence falling from 0.90 to 0.83.
            eight.push_back(FaceBox(100.0f + 200 * i, 100, 120, 120, 0.9f - 0.01f * i));
        }
        return eight;
    };
    ASSERT_EQ(sdk->InferenceOnImage(images.file("wide.png"), faces), 0);
    ASSERT_EQ(faces.size(), 5u);
    for (size_t i = 0; i < faces.size(); ++i) {
        // Only five of the eight are returned, numbered first + 1 to first + 5.
        EXPECT_EQ(faces[i].trackerID, first + 1 + i);
    }
}

TEST_F(RecognizerImage, OversizedHeaderIsRefusedBeforeDecoding) {
    // A PNG whose header announces 100000 x 100000 pixels.
    WritePicture(images.file("huge.png"), 8, 8, 3);
    std::string bytes = ReadAll(images.file("huge.png"));
    // PNG stores width and height as big-endian 32-bit values at offsets 16 and 20, right after
    // the IHDR chunk type; both are overwritten.
    for (int offset : {16, 20}) {
        bytes[offset] = 0;
        bytes[offset + 1] = 0x01;
        bytes[offset + 2] = static_cast<char>(0x86);
        bytes[offset + 3] = static_cast<char>(0xA0);
    }
    std::ofstream(images.file("huge.png"), std::ios::binary | std::ios::trunc) << bytes;
    uint64_t w = 0, h = 0;
    // AnnouncedImageSize reads only the header, so the file does not need to decode.
    EXPECT_TRUE(AnnouncedImageSize(std::vector<uint8_t>(bytes.begin(), bytes.end()), w, h));
    EXPECT_EQ(w, 100000u);
    face_fixtures::LogCapture log;
    std::vector<VxObject> faces;
    EXPECT_EQ(sdk->InferenceOnImage(images.file("huge.png"), faces), 100);
    EXPECT_TRUE(log.Has("error|Failed to open image: " + images.file("huge.png")));
    // 100000 x 100000 is 10^10 pixels, above the 64000000 limit named in the log.
    EXPECT_TRUE(log.Has("above 64000000"));

    // A JPEG frame header is found past the other segments.
    WritePicture(images.file("small.jpg"), 64, 48, 4);
    const std::string jpeg = ReadAll(images.file("small.jpg"));
    ASSERT_TRUE(AnnouncedImageSize(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), w, h));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
}

TEST_F(RecognizerEnroll, NewThenExistingDirectoryLoadsBack) {
    WritePicture(Folder("alice") + "/1.png", 160, 160, 1);
    WritePicture(Folder("alice") + "/2.jpg", 160, 160, 2);
    // The identity name is the folder name up to its dot, so this folder enrols as bob.
    WritePicture(Folder("bob.smith") + "/1.png", 160, 160, 3);
    // A non-image file is listed in not_enrolled.txt and does not stop the walk.
    std::ofstream(Folder("bob.smith") + "/notes.txt") << "not an image";
    const std::string dbDir = out.path() + "/db1";

    sdk->RegisterFaceImages(images.path(), dbDir);
    EXPECT_EQ(r().enrollDetector, nullptr);
    EXPECT_EQ(script->builds[FaceModelKind::enrollDetector], 1);  // once per walk
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dbDir));
    // Three photographs give three instances: two under one name and one under the other.
    EXPECT_EQ(db.GetStatus().num_instance, 3u);
    EXPECT_EQ(db.GetSubjectInstanceIdsByName("alice").size(), 2u);
    EXPECT_EQ(db.GetSubjectInstanceIdsByName("bob").size(), 1u);
    // Thumbnails keep the photograph's identity folder and file name.
    EXPECT_FALSE(cv::imread(dbDir + "/thumbnail/alice/2.jpg").empty());
    EXPECT_FALSE(cv::imread(dbDir + "/thumbnail/bob/1.png").empty());
    EXPECT_EQ(ReadAll(dbDir + "/not_enrolled.txt"),
              "Identity: 1  Image: 1\n-------------------------------\nbob\n\t* notes.txt - not readable as an "
              "image\n");
    struct stat info {};
    ASSERT_EQ(::stat(dbDir.c_str(), &info), 0);
    // A newly created database directory gets mode 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // Into the existing directory: a new photograph adds, the old ones are
    // already registered, other files stay.
    std::ofstream(dbDir + "/keep.txt") << "mine";
    WritePicture(Folder("alice") + "/3.png", 160, 160, 5);
    sdk->RegisterFaceImages(images.path(), dbDir);
    EnrollDB again;
    ASSERT_TRUE(again.LoadDB(dbDir));
    EXPECT_EQ(again.GetStatus().num_instance, 4u);
    EXPECT_EQ(ReadAll(dbDir + "/keep.txt"), "mine");
    EXPECT_FALSE(cv::imread(dbDir + "/thumbnail/bob/1.png").empty());
    const std::string record = ReadAll(dbDir + "/not_enrolled.txt");
    // 1.png is already registered, so this run lists it as refused.
    EXPECT_NE(record.find("\t* 1.png - refused by the database"), std::string::npos);

    // The directory keeps the mode it had (the face service's shard
    // directories are 0775), whatever mode a new one gets.
    for (const mode_t mode : {0775u, 0750u}) {
        // The mode is set before registering; afterwards the same bits must remain and the
        // database must still load.
        ASSERT_EQ(::chmod(dbDir.c_str(), mode), 0);
        sdk->RegisterFaceImages(images.path(), dbDir);
        ASSERT_EQ(::stat(dbDir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_TRUE(again.LoadDB(dbDir));
    }
    // Nothing is left beside the directory.
    size_t siblings = 0;
    for (const auto &entry : fs::directory_iterator(out.path())) {
        (void)entry;
        ++siblings;
    }
    // Only the database directory remains, with nothing else beside it.
    EXPECT_EQ(siblings, 1u);
}

TEST_F(RecognizerEnroll, UnloadableDatabaseIsNotReplaced) {
    const std::string dbDir = out.path() + "/db";
    fs::create_directories(dbDir);
    // Neither file loads as a database.
    std::ofstream(dbDir + "/vxface.db") << "garbage";
    std::ofstream(dbDir + "/vxface.json") << "{ not json";
    WritePicture(Folder("alice") + "/1.png", 160, 160, 1);
    const auto before = Snapshot(dbDir);
    face_fixtures::LogCapture log;
    sdk->RegisterFaceImages(images.path(), dbDir);
    // Equal snapshots show that no file in the directory was changed, added or removed.
    EXPECT_EQ(Snapshot(dbDir), before);
    EXPECT_TRUE(log.Has("does not load; it is left as it is"));
}

TEST_F(RecognizerEnroll, FailureLeavesTheDirectoryAsItWas) {
    // A directory where the registration record must go makes the last
    // step fail after everything else was written beside dbDir.
    const std::string dbDir = out.path() + "/db";
    // A non-empty directory sits where not_enrolled.txt must be written.
    fs::create_directories(dbDir + "/not_enrolled.txt/inner");
    std::ofstream(dbDir + "/keep.txt") << "mine";
    WritePicture(Folder("alice") + "/1.png", 160, 160, 1);
    // The broken picture gives the record an entry, so the record has to be written.
    std::ofstream(Folder("alice") + "/broken.jpg") << "not an image";
    const auto before = Snapshot(dbDir);
    face_fixtures::LogCapture log;
    sdk->RegisterFaceImages(images.path(), dbDir);
    // The last step failed after every earlier step succeeded, yet dbDir is exactly as before.
    EXPECT_EQ(Snapshot(dbDir), before);
    EXPECT_TRUE(log.Has("error|Registration failed: the registration record could not be written"));
    size_t siblings = 0;
    for (const auto &entry : fs::directory_iterator(out.path())) {
        (void)entry;
        ++siblings;
    }
    EXPECT_EQ(siblings, 1u);

    // A plain file in dbDir's place is not replaced.
    std::ofstream(out.path() + "/file") << "x";
    sdk->RegisterFaceImages(images.path(), out.path() + "/file");
    EXPECT_EQ(ReadAll(out.path() + "/file"), "x");
}

TEST_F(RecognizerEnroll, NamesThatWouldLeaveTheirFolderAreSkipped) {
    // The three names led by dots are skipped; only ok is enrolled.
    for (const char *name : {".x", "..x", "...", "ok"}) {
        WritePicture(Folder(name) + "/1.png", 160, 160, 2);
    }
    const std::string dbDir = out.path() + "/db";
    face_fixtures::LogCapture log;
    sdk->RegisterFaceImages(images.path(), dbDir);
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dbDir));
    EXPECT_EQ(db.GetStatus().num_instance, 1u);
    std::set<std::string> written;
    for (const auto &entry : fs::recursive_directory_iterator(dbDir)) {
        written.insert(fs::relative(entry.path(), dbDir).string());
    }
    // Exactly these entries exist; nothing was written for the skipped names.
    EXPECT_EQ(written, (std::set<std::string>{"vxface.db", "vxface.json", "not_enrolled.txt", "thumbnail",
                                              "thumbnail/ok", "thumbnail/ok/1.png"}));
    const std::string record = ReadAll(dbDir + "/not_enrolled.txt");
    // The record header counts the three skipped identities and their three images.
    EXPECT_EQ(record.rfind("Identity: 3  Image: 3\n", 0), 0u);
    EXPECT_NE(record.find("..x\n\t* 1.png - identity name skipped"), std::string::npos);
}

TEST_F(RecognizerEnroll, ThumbnailOnlyOfTheEnrolledFace) {
    // Two faces in one photograph: the second is refused as already
    // registered and must not overwrite the first one's thumbnail.
    script->enrollFaces = [](int, int) {
        return std::vector<VxObject>{FaceBox(0, 0, 100, 200, 0.99f), FaceBox(100, 0, 100, 200, 0.98f)};
    };
    cv::Mat image(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    // The right half is white, so a thumbnail taken from the second face would be bright.
    image(cv::Rect(100, 0, 100, 200)).setTo(cv::Scalar(255, 255, 255));
    ASSERT_TRUE(cv::imwrite(Folder("alice") + "/two.png", image));
    const std::string dbDir = out.path() + "/db";
    sdk->RegisterFaceImages(images.path(), dbDir);
    const cv::Mat thumbnail = cv::imread(dbDir + "/thumbnail/alice/two.png");
    ASSERT_FALSE(thumbnail.empty());
    // A mean first channel under 128 shows the thumbnail came from the dark left face.
    EXPECT_LT(cv::mean(thumbnail)[0], 128.0);  // the dark (first) face
}

TEST_F(RecognizerEnroll, FaultsSkipOnePhotographOnly) {
    WritePicture(Folder("alice") + "/IMG_0001", 160, 160, 1);  // no extension: no thumbnail writer
    WritePicture(Folder("alice") + "/ok.png", 160, 160, 2);
    const std::string dbDir = out.path() + "/db";
    // A stale staging directory of an interrupted enrolment.
    fs::create_directories(out.path() + "/.db.enrolling-AbC123/thumbnail");
    face_fixtures::LogCapture log;
    sdk->RegisterFaceImages(images.path(), dbDir);
    EnrollDB db;
    ASSERT_TRUE(db.LoadDB(dbDir));
    // Both photographs enrol; the one without an extension just gets no thumbnail.
    EXPECT_EQ(db.GetStatus().num_instance, 2u);
    EXPECT_FALSE(fs::exists(dbDir + "/thumbnail/alice/IMG_0001"));
    EXPECT_TRUE(fs::exists(dbDir + "/thumbnail/alice/ok.png"));
    EXPECT_TRUE(log.Has("Thumbnail not written: "));
    // The stale staging directory next to dbDir has been removed.
    EXPECT_FALSE(fs::exists(out.path() + "/.db.enrolling-AbC123"));

    // A model that throws on one photograph; the walk goes on.
    script->failingProcess = {FaceModelKind::enrollDetector};
    WritePicture(Folder("bob") + "/1.png", 160, 160, 3);
    sdk->RegisterFaceImages(images.path(), dbDir);
    const std::string record = ReadAll(dbDir + "/not_enrolled.txt");
    // The failing photograph is recorded with its model failure, and the walk finishes.
    EXPECT_NE(record.find("\t* 1.png - model failure: detector failed"), std::string::npos);
}

TEST_F(RecognizerEnroll, NoEnrolmentDetectorTouchesNothing) {
    // Without the enrolment model file, Init still returns 0.
    fs::remove(models.path() + "/Mirrim_enroll.mnn");
    ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
    face_fixtures::LogCapture log;
    sdk->RegisterFaceImages(images.path(), out.path() + "/db");
    // Registration stops before the database directory is created.
    EXPECT_FALSE(fs::exists(out.path() + "/db"));
    EXPECT_TRUE(log.Has("error|Invalid enrollment detector, " + models.path() +
                        "/Mirrim_enroll. Registraction failed"));
}

TEST(RegistrationRecord, Format) {
    vexa_test::TempDir dir;
    RegistrationRecord record;
    // One identity with one image: the record lists the path and the reason after a tab and an
    // asterisk.
    record["alice"] = {{"p1", "q1"}};
    ASSERT_TRUE(FaceRecognitionSDK::SaveRegistrationRecord(dir.file("r.txt"), record));
    EXPECT_EQ(ReadAll(dir.file("r.txt")), "Identity: 1  Image: 1\n-------------------------------\nalice\n\t* p1 - q1\n");
    record["bob"] = {{"a", "b"}, {"c", "d"}};
    ASSERT_TRUE(FaceRecognitionSDK::SaveRegistrationRecord(dir.file("r.txt"), record));
    // Adding an identity with two images gives 2 identities and 3 images in the header.
    EXPECT_EQ(ReadAll(dir.file("r.txt")).rfind("Identity: 2  Image: 3\n", 0), 0u);
    // A path whose parent directory is missing makes the save return false.
    EXPECT_FALSE(FaceRecognitionSDK::SaveRegistrationRecord(dir.file("missing/r.txt"), record));
}

}  // namespace
}  // namespace recognizer_test
