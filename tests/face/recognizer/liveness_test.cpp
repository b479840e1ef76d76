// 2-D liveness: which faces are scored, and how each track's window of scores
// becomes a sticky verdict.
#include <gtest/gtest.h>

#include <fstream>

#include "log_capture.h"
#include "recognizer_fakes.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// The 2-D anti-spoofing model: scores each face by its tracker id.
class ScoringModel : public FakeAttrModel {
public:
    // Runs VxFaceRecognizer's 2-D liveness path against fakes: LivenessFactory hands out a
    // ScoringModel for the anti-spoof kind, and that model writes into the face's record the score
    // the test stored in the factory's map under the face's tracker id. SetUp writes the two
    // anti-spoof model files, creates the recognizer through the factory, initialises it and keeps
    // a typed pointer, so tests can set tracker.fasMaxCount and read fasTracks. Step feeds one
    // scored face to UpdateFasResults and returns the fas_status left on it: 0 while undecided, 1
    // for live and -1 for spoof once a window decides.
    ScoringModel(std::shared_ptr<Script> script, std::map<uint32_t, float> *scores)
        : FakeAttrModel(FaceModelKind::antiSpoof, std::move(script)), scores(scores) {}
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override {
        FakeAttrModel::Process(data, width, height, format, object);
        // std::map::operator[] inserts 0 for a tracker id the test did not score.
        Record(object).spoofnessFace = (*scores)[object.trackerID];
        return 0;
    }
    std::map<uint32_t, float> *scores;
};

class LivenessFactory : public FakeFactory {
public:
    using FakeFactory::FakeFactory;
    std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind) override {
        if (kind == FaceModelKind::antiSpoof) {
            return std::make_unique<ScoringModel>(script, &scores);
        }
        return FakeFactory::MakeAttrModel(kind);
    }
    std::map<uint32_t, float> scores;
};

struct Liveness : ::testing::Test {
    void SetUp() override {
        for (const char *stem : {"Mirrim_antispoof2d", "Mirrim_antispoof2d_context"}) {
            std::ofstream(models.path() + "/" + stem + ".mnn") << "model";
        }
        sdk = CreateFaceRecognizer("Vx", InferOption{}, factory);
        ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
        // The concrete type gives access to tracker, fasTracks and UpdateFasResults.
        vx = static_cast<VxFaceRecognizer *>(sdk.get());
    }
    // A tracked face whose record holds `score`.
    static VxObject Scored(uint32_t trackerId, float score) {
        VxObject face = FaceBox(100, 100, 200, 200);
        face.trackerID = trackerId;
        Record(face).spoofnessFace = score;
        return face;
    }
    int8_t Step(uint32_t trackerId, float score, uint64_t nowMs) {
        const VxObject face = Scored(trackerId, score);
        vx->UpdateFasResults({face}, nowMs);
        return face.identity->fas_status;
    }

    vexa_test::TempDir models;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<LivenessFactory> factory = std::make_shared<LivenessFactory>(script);
    std::unique_ptr<FaceRecognitionSDK> sdk;
    VxFaceRecognizer *vx = nullptr;
};

TEST_F(Liveness, FullUnanimousWindowDecidesOnceAndSticks) {
    face_fixtures::LogCapture log;
    // A window of 10: nothing is decided before ten samples are in.
    vx->tracker.fasMaxCount = 10;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(Step(7, i == 4 ? 0.5f : 0.1f, 1000 + i), 0) << i;  // equal to the threshold counts as live
    }
    // The tenth sample completes a window of scores all at or below 0.5, so the track is decided
    // live.
    EXPECT_EQ(Step(7, 0.2f, 1009), 1);
    // Spoof scores after the decision do not change it.
    EXPECT_EQ(Step(7, 0.95f, 1010), 1);
    EXPECT_EQ(Step(7, 0.95f, 1011), 1);
    const std::string text = log.Text();
    const std::string update = "Update fas status for trackerId: 7, status: 1, latest spoofnessFace: 0.2";
    auto count = [&text](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_GT(count(update), 0u);
    // Each status update logged is the deciding one with the 0.2 score; none comes from the later
    // calls.
    EXPECT_EQ(count(update), count("Update fas status"));
    EXPECT_EQ(vx->fasTracks.at(7).status, 1);
    EXPECT_LE(vx->fasTracks.at(7).samples.size(), 11u);
}

TEST_F(Liveness, WindowOfOneDecidesOnTheFirstScore) {
    // Low accuracy sets a window of one.
    vx->SetAntiSpoofingAccuracy("low");
    ASSERT_EQ(vx->tracker.fasMaxCount, 1);
    EXPECT_EQ(Step(1, 0.5f, 10), 1);
    // 0.51 is above the 0.5 threshold, so spoof.
    EXPECT_EQ(Step(2, 0.51f, 10), -1);
    // Decided tracks keep their verdict.
    EXPECT_EQ(Step(2, 0.0f, 11), -1);
}

TEST_F(Liveness, MixedWindowStaysUndecided) {
    vx->tracker.fasMaxCount = 4;
    // Every third score is spoof, so no window of four is unanimous.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Step(3, i % 3 == 0 ? 0.9f : 0.1f, 100 + i), 0) << i;
    }
}

TEST_F(Liveness, FacesWithoutScore) {
    face_fixtures::LogCapture log;
    vx->tracker.fasMaxCount = 1;
    EXPECT_EQ(Step(4, 0.9f, 100), -1);
    EXPECT_EQ(Step(4, -1.0f, 200), -1);  // decided track: its state
    vx->tracker.fasMaxCount = 3;
    EXPECT_EQ(Step(5, 0.1f, 100), 0);
    EXPECT_EQ(Step(5, -1.0f, 200), 0);  // undecided: nothing
    EXPECT_EQ(Step(6, -1.0f, 200), 0);  // no entry, and none is made
    EXPECT_EQ(Step(6, -1.0f, 300), 0);
    EXPECT_EQ(vx->fasTracks.count(6), 0u);
    const std::string text = log.Text();
    // Logged again at each call while the id has no entry (once per logger).
    const std::string init = "Init fas status for new trackerID 6";
    size_t n = 0;
    for (size_t at = text.find(init); at != std::string::npos; at = text.find(init, at + 1)) {
        ++n;
    }
    // Two calls for id 6, each logged once by each of two capturing loggers.
    EXPECT_EQ(n, 4u);
}

TEST_F(Liveness, StaleAndFutureSamplesAreDropped) {
    vx->tracker.fasMaxCount = 1;
    EXPECT_EQ(Step(8, 0.1f, 1000), 1);
    // Not scored for more than 5000 ms: the entry goes, the next score starts over.
    vx->tracker.fasMaxCount = 2;
    const VxObject other = Scored(9, -1.0f);
    vx->UpdateFasResults({other}, 6000);
    EXPECT_EQ(vx->fasTracks.count(8), 1u);  // exactly 5000 ms old stays
    vx->UpdateFasResults({other}, 6001);
    EXPECT_EQ(vx->fasTracks.count(8), 0u);
    // Started over with a window of 2, one sample leaves it undecided.
    EXPECT_EQ(Step(8, 0.9f, 6002), 0);
    // A sample stamped after the frame time counts as ancient.
    vx->UpdateFasResults({other}, 6001);
    EXPECT_EQ(vx->fasTracks.count(8), 0u);
}

TEST_F(Liveness, CandidatesAreLargeFrontalQualityFaces) {
    // 1000 x 800 frame, detection image halved and mirrored both ways.
    const cv::Mat frame(800, 1000, CV_8UC3, cv::Scalar(90, 100, 110));
    auto face = [](uint32_t id, float x, float y, float w, float h) {
        VxObject f = FaceBox(x, y, w, h);
        f.trackerID = id;
        Record(f);
        return f;
    };
    std::vector<VxObject> objects = {
        face(1, 10, 20, 40, 40),           // 80 x 80 in the frame: scored
        face(2, 100, 100, 32.5f, 40),      // exactly 0.065 of the frame width: not
        face(3, 200, 100, 40, 40),         // roll 15: not
        face(4, 300, 100, 40, 40),         // quality flag off: not
        FaceBox(300, 300, 40, 40),         // no record: ignored
    };
    objects[2].identity->roll = 15.0f;
    objects[3].validEmbedding = false;
    VxObject person;
    person.type = VxObjectType::person;
    person.box = cv::Rect2f(0, 0, 100, 100);
    objects.push_back(person);
    // Every tracked face gets a live score, so only selection decides which ones reach the model.
    factory->scores = {{1, 0.2f}, {2, 0.2f}, {3, 0.2f}, {4, 0.2f}};
    vx->tracker.fasMaxCount = 1;
    const std::vector<VxObject> before = objects;
    // Detection image scaled by 2.0 on both axes and mirrored both ways, 5000 ms frame time.
    vx->ProcessFaceLiveness2D(frame.data, 0, frame.cols, frame.rows, 0, 2.0f, 2.0f, true, true,
                              FrameColorFormat::bgr, 5000, objects);
    ASSERT_EQ(script->seen.size(), 1u);
    // Mirrored back in the 500 x 400 detection image, then doubled.
    EXPECT_EQ(script->seen[0].box, cv::Rect2f(2 * (500 - 50), 2 * (400 - 60), 80, 80));
    // A window of one and a live score of 0.2 decide the track at once.
    EXPECT_EQ(objects[0].identity->fas_status, 1);
    for (int i = 1; i < 4; ++i) {
        // Faces that were not scored stay undecided.
        EXPECT_EQ(objects[i].identity->fas_status, 0) << i;
    }
    EXPECT_FALSE(objects[4].identity);
    ASSERT_EQ(objects.size(), before.size());
    // The frame-space box given to the model does not replace the object's own box.
    EXPECT_EQ(objects[0].box, before[0].box);
}

TEST_F(Liveness, RefusedFramesAndNothingToDo) {
    const cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(0));
    std::vector<VxObject> none;
    // With no faces the call returns without throwing.
    vx->ProcessFaceLiveness2D(frame.data, 0, 100, 100, 0, 1, 1, false, false, FrameColorFormat::rgb, 1, none);
    std::vector<VxObject> faces = {FaceBox(10, 10, 50, 50)};
    Record(faces[0]);
    // A zero, negative or NaN scale is refused.
    for (const float scale : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_THROW(vx->ProcessFaceLiveness2D(frame.data, 0, 100, 100, 0, scale, 1, false, false,
                                               FrameColorFormat::rgb, 1, faces),
                     std::runtime_error);
    }
    // A zero frame width is refused as well.
    EXPECT_THROW(vx->ProcessFaceLiveness2D(frame.data, 0, 0, 100, 0, 1, 1, false, false, FrameColorFormat::rgb, 1,
                                           faces),
                 std::runtime_error);
    // None of the refused calls created a track entry.
    EXPECT_TRUE(vx->fasTracks.empty());
}

}  // namespace
}  // namespace recognizer_test
