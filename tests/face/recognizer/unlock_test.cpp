// Face unlock through scripted models on a real photograph: the liveness
// decision, attack objects, recognition against an access database written
// by EnrollDB, the picture captured once per track, and refused frames.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "log_capture.h"
#include "pipeline_fixtures/pipeline_models.h"
#include "qelt/optiva/object_detector.h"
#include "recognizer_fakes.h"
#include "vexa_test/test_env.h"
#include "vx_face_recognizer.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// What the liveness models and the attack detector report.
struct Liveness {
    // Score the antiSpoof model writes into spoofnessFace; the default of 0.1 is what the tests
    // that never set it run with, and ContextCropGrowsAfterEachLiveFace relies on it to get a live
    // face.
    float face = 0.1f;
    // Written into spoofnessContext by the antiSpoofContext model, together with attackType and
    // attackScore below.
    float context = 0.5f;
    int32_t attackType = 0;
    float attackScore = 0.0f;
    std::vector<VxObject> attacks;
    // Run counters: contextRuns counts context-model calls and attackRuns counts attack-detector
    // calls, so a test can tell whether those stages ran; LivenessDecision zeroes contextRuns
    // before each row.
    int contextRuns = 0;
    int attackRuns = 0;
};

// Lets the scripted base model run first, then overwrites the record with the shared Liveness
// values: the antiSpoof kind sets only the face score, and every other kind (the factory builds
// this class only for antiSpoofContext besides) sets the context score, attack type and attack
// score and counts a context run.
class LivenessModel : public FakeAttrModel {
public:
    LivenessModel(FaceModelKind kind, std::shared_ptr<Script> script, Liveness *live)
        : FakeAttrModel(kind, std::move(script)), live(live) {}
    int Process(const uint8_t *data, int width, int height, FrameColorFormat format, VxObject &object) override {
        FakeAttrModel::Process(data, width, height, format, object);
        // Writes go to the ObjectIDs that Record returns for this object, after
        // FakeAttrModel::Process has filled it, so these values win over the script's.
        ObjectIDs &record = Record(object);
        if (kind == FaceModelKind::antiSpoof) {
            record.spoofnessFace = live->face;
        } else {
            ++live->contextRuns;
            record.spoofnessContext = live->context;
            record.attackType = live->attackType;
            record.attackScore = live->attackScore;
        }
        return 0;
    }
    Liveness *live;
};

// Ignores the image and appends whatever live->attacks holds, so a test chooses the attack boxes
// directly, in detection-image coordinates.
class AttackDetector : public FakeDetector {
public:
    AttackDetector(std::shared_ptr<Script> script, Liveness *live)
        : FakeDetector(FaceModelKind::attackDetector, std::move(script)), live(live) {}
    using FakeDetector::Process;
    int Process(const unsigned char *, int, int, FrameColorFormat, std::vector<VxObject> &objects) override {
        ++live->attackRuns;
        // Appends rather than replaces, so objects already in the vector stay and the configured
        // attacks follow them.
        objects.insert(objects.end(), live->attacks.begin(), live->attacks.end());
        return 0;
    }
    Liveness *live;
};

// Swaps in the liveness fakes for the antiSpoof, antiSpoofContext and attackDetector kinds and
// defers every other kind to FakeFactory; each fake keeps a raw pointer to this factory's live
// member, so the factory has to outlive the models it makes, which the fixture ensures by holding
// it in a shared_ptr.
class UnlockFactory : public FakeFactory {
public:
    using FakeFactory::FakeFactory;
    std::unique_ptr<AttrModel> MakeAttrModel(FaceModelKind kind) override {
        if (kind == FaceModelKind::antiSpoof || kind == FaceModelKind::antiSpoofContext) {
            return std::make_unique<LivenessModel>(kind, script, &live);
        }
        return FakeFactory::MakeAttrModel(kind);
    }
    std::unique_ptr<ObjectDetector> MakeDetector(FaceModelKind kind) override {
        if (kind == FaceModelKind::attackDetector) {
            return std::make_unique<AttackDetector>(script, &live);
        }
        return FakeFactory::MakeDetector(kind);
    }
    // The one Liveness every fake made by this factory reads and counts into; the fixture exposes
    // it as Unlock::live.
    Liveness live;
};

// The photograph composed into a 1920 x 1080 picture, face region at
// (660, 240, 600, 600); a plain gradient when the photograph is missing.
const cv::Mat &PhotoFrame() {
    // Built once, on the first call, by the function-local static, so every test reads the same
    // pixels and the PhotoFrame().data pointers stay valid between calls.
    static const cv::Mat frame = [] {
        cv::Mat rgb(1080, 1920, CV_8UC3);
        for (int y = 0; y < rgb.rows; ++y) {
            // Channels are written in RGB order: row 300, for example, becomes (44, 80, 211), and
            // the pattern repeats every 256 rows.
            rgb.row(y).setTo(cv::Scalar(y % 256, 80, 255 - y % 256));
        }
        const cv::Mat photo = cv::imread(pipeline_fixtures::GraceHopperPhoto());
        if (!photo.empty()) {
            cv::Mat part;
            // The photograph is forced to 600 x 600 whatever its aspect, turned from imread's BGR
            // into RGB and pasted at (660, 240), so the default Face box (760, 340, 400) lies
            // inside it.
            cv::resize(photo, part, cv::Size(600, 600));
            cv::cvtColor(part, part, cv::COLOR_BGR2RGB);
            part.copyTo(rgb(cv::Rect(660, 240, 600, 600)));
        }
        return rgb;
    }();
    return frame;
}

// Make writes one placeholder file per stem; passing a shorter list leaves those models absent, as
// MissingLandmarkModelSkipsRecognition does.
const std::vector<const char *> kAllStems = {"Mirrim_lmk",          "Mirrim_extract",
                                             "Mirrim_pose",         "Mirrim_antispoof2d",
                                             "Mirrim_antispoof2d_context", "Mirrim_antispoof_attack"};

struct Unlock : ::testing::Test {
    // The order matters: the model files must exist before Init reads the directory, and the
    // accuracy level is set only after Init succeeds; vx gives the tests access to internals such
    // as fasEnlargeCounter and faceUnlockFrame.
    void Make(const std::string &level, const std::vector<const char *> &stems = kAllStems) {
        for (const char *stem : stems) {
            // The temporary stream is closed at the end of this statement, so each file is
            // complete before Init reads the directory.
            std::ofstream(models.path() + "/" + stem + ".mnn") << "model";
        }
        sdk = CreateFaceRecognizer("Vx", InferOption{}, factory);
        ASSERT_EQ(sdk->Init(models.path(), 1, 0, -1.0f), 0);
        vx = static_cast<VxFaceRecognizer *>(sdk.get());
        sdk->SetAntiSpoofingAccuracy(level);
    }
    // One RGB frame at scale 1 (the detection image is the frame).
    void Run(std::vector<VxObject> &objects, uint64_t nowMs = 1000, const cv::Mat &frame = PhotoFrame()) {
        // Stride 0, scale 1 on both axes and the same buffer as the detection image, so face boxes
        // are read in frame pixels unchanged.
        sdk->ProcessFaceUnlock(frame.data, 0, frame.cols, frame.rows, 0, 1.0f, 1.0f, frame.data, frame.cols,
                               frame.rows, 0, false, false, FrameColorFormat::rgb, nowMs, objects);
    }
    // The face's record after one frame with the face alone.
    ObjectIDs Once(const VxObject &face) {
        // The record is read back through the caller's face, not the vector element, because the
        // pipeline may drop that element (spoof faces are removed); this works only because the
        // copy shares the identity that Record attached in Face.
        std::vector<VxObject> objects = {face};
        Run(objects);
        return face.identity ? *face.identity : ObjectIDs{};
    }
    // The default 400-pixel face is 0.21 of the 1920-pixel width, which the liveness tests treat
    // as large; each call attaches a fresh record through Record.
    static VxObject Face(float x = 760, float y = 340, float side = 400) {
        VxObject face = FaceBox(x, y, side, side);
        Record(face);
        return face;
    }

    vexa_test::TempDir models;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<UnlockFactory> factory = std::make_shared<UnlockFactory>(script);
    Liveness &live = factory->live;
    std::unique_ptr<FaceRecognitionSDK> sdk;
    VxFaceRecognizer *vx = nullptr;
};

TEST_F(Unlock, LivenessDecision) {
    // Medium: context threshold 0.5, attack-free threshold 0.5. A 400-pixel
    // face is large (0.21 of the width); a 200-pixel one is small (0.10).
    struct Row {
        float face, context;
        int32_t type;
        float attack;
        float side;
        float expected;
        int counterStep;
        // expected is the spoofnessFace the pipeline must end with (0 live, 1 spoof), counterStep
        // the fasEnlargeCounter after one frame, and contextRuns whether the context model ran at
        // all.
        int contextRuns;
    } rows[] = {
        {0.9f, 0.3f, 0, 0.6f, 200, 0.0f, 2, 1},   // small, context clears it
        {0.9f, 0.6f, 0, 0.6f, 200, 1.0f, 0, 1},   // context score too high
        {0.9f, 0.3f, 1, 0.6f, 200, 1.0f, 0, 1},   // an attack type
        {0.9f, 0.3f, 0, 0.5f, 200, 1.0f, 0, 1},   // attack score not above
        {0.9f, 0.3f, 0, 0.6f, 400, 1.0f, 0, 0},   // large: the face score stands
        {0.2f, 0.9995f, 0, 0.0f, 400, 1.0f, 0, 1}, // live face, context sure of a spoof
        {0.2f, 0.999f, 0, 0.0f, 200, 0.0f, 2, 1},
        {0.5f, 0.9995f, 0, 0.0f, 400, 0.0f, 2, 0}, // equal to the threshold: live, no context
    };
    Make("medium");
    for (const Row &row : rows) {
        live.face = row.face;
        live.context = row.context;
        live.attackType = row.type;
        live.attackScore = row.attack;
        live.contextRuns = 0;
        // Without this reset a live row would leave the counter at 2 and the next row would start
        // from a larger context crop.
        vx->fasEnlargeCounter = 0;
        const ObjectIDs record = Once(Face(760, 340, row.side));
        // Exact float comparison, since the decision writes 0 or 1 rather than a model score.
        EXPECT_EQ(record.spoofnessFace, row.expected) << row.face << " " << row.context << " " << row.side;
        EXPECT_EQ(vx->fasEnlargeCounter, row.counterStep) << row.face << " " << row.context;
        EXPECT_EQ(live.contextRuns, row.contextRuns) << row.face << " " << row.context;
        EXPECT_FALSE(record.attack_object_found);
        // Every row, spoof or live, still receives a 512-value embedding.
        EXPECT_EQ(record.embed.size(), 512u);
    }
}

TEST_F(Unlock, ContextCropGrowsAfterEachLiveFace) {
    Make("medium");
    live.face = 0.1f;
    // Expected context scales 3, 5, 7 and then 3 again: widths 1200, then 2000 and 2800, both
    // clipped to the 1920-pixel frame, then 1200, so the scale wraps after three live faces.
    for (int expected : {3, 5, 7, 3}) {
        // Cleared before each frame so find_if returns this frame's context call rather than an
        // earlier one.
        script->seen.clear();
        Once(Face());
        const auto context = std::find_if(script->seen.begin(), script->seen.end(), [](const Script::Seen &s) {
            return s.kind == FaceModelKind::antiSpoofContext;
        });
        ASSERT_NE(context, script->seen.end());
        // The 600-pixel wide context at scale 3 is cut by the frame height.
        EXPECT_EQ(context->crop.width, std::min(400 * expected, 1920)) << expected;
    }
}

TEST_F(Unlock, AttackObjectsOverlappingTheFace) {
    Make("medium");
    auto attack = [](float confidence, float height) {
        VxObject o = FaceBox(760, 340, 400, height, confidence);
        o.type = VxObjectType::person;
        return o;
    };
    const struct {
        VxObject object;
        bool flagged;
    } rows[] = {{attack(0.9f, 200), true}, {attack(0.85f, 200), false}, {attack(0.9f, 160), false}};
    for (const auto &row : rows) {
        live.attacks = {row.object};
        vx->fasEnlargeCounter = 0;
        const ObjectIDs record = Once(Face());
        EXPECT_EQ(record.attack_object_found, row.flagged);
        EXPECT_EQ(record.spoofnessFace, row.flagged ? 1.0f : 0.0f);
        // A face flagged as an attack leaves the context counter where it was; a live one advances
        // it by 2.
        EXPECT_EQ(vx->fasEnlargeCounter, row.flagged ? 0 : 2);
    }
}

TEST_F(Unlock, MirroredHalfSizeDetectionImage) {
    // Detection image: the frame halved and mirrored left-right. The face at
    // (100, 100, 200, 200) there is (1320, 200, 400, 400) in the frame, and
    // an attack box found over it in the detection image marks it.
    Make("medium");
    cv::Mat detection;
    cv::resize(PhotoFrame(), detection, cv::Size(960, 540));
    cv::flip(detection, detection, 1);
    auto run = [&](std::vector<VxObject> &objects) {
        // Compared with Run, this passes scale 2 and sets the first bool argument, which differs
        // from Run's false and marks the mirrored detection image.
        sdk->ProcessFaceUnlock(PhotoFrame().data, 0, 1920, 1080, 0, 2.0f, 2.0f, detection.data, 960, 540, 0, true,
                               false, FrameColorFormat::rgb, 1000, objects);
    };
    VxObject face = Face(100, 100, 200);
    std::vector<VxObject> objects = {face};
    run(objects);
    const auto lmk = std::find_if(script->seen.begin(), script->seen.end(),
                                  [](const Script::Seen &s) { return s.kind == FaceModelKind::landmark; });
    ASSERT_NE(lmk, script->seen.end());
    // Mirrored, x = 960 - 100 - 200 = 660; doubled this gives (1320, 200), and the 200 side
    // becomes 400.
    EXPECT_EQ(lmk->box, cv::Rect2f(1320, 200, 400, 400));
    EXPECT_EQ(lmk->crop, cv::Size(400, 400));
    EXPECT_EQ(face.box, cv::Rect2f(100, 100, 200, 200));  // the caller's box is not moved
    EXPECT_EQ(face.identity->embed.size(), 512u);
    EXPECT_FALSE(face.identity->attack_object_found);

    VxObject attack = FaceBox(100, 100, 200, 120, 0.95f);
    attack.type = VxObjectType::person;
    live.attacks = {attack};
    face = Face(100, 100, 200);
    objects = {face};
    run(objects);
    EXPECT_TRUE(face.identity->attack_object_found);
    // Not mirrored back, the same box would lie over the other half of the frame.
    attack.box.x = 960 - 300;
    live.attacks = {attack};
    face = Face(100, 100, 200);
    objects = {face};
    run(objects);
    EXPECT_FALSE(face.identity->attack_object_found);
}

TEST_F(Unlock, WithoutAntiSpoofingEveryFaceIsLive) {
    // At the low level the face score of 0.99 and an overlapping attack box at 0.99 are both
    // ignored: the attack detector never runs and the counter never moves.
    Make("low");
    live.face = 0.99f;
    live.attacks = {FaceBox(760, 340, 400, 400, 0.99f)};
    const ObjectIDs record = Once(Face());
    EXPECT_EQ(record.spoofnessFace, 0.0f);
    EXPECT_EQ(live.attackRuns, 0);
    EXPECT_EQ(vx->fasEnlargeCounter, 0);
}

TEST_F(Unlock, MinimumFaceSize) {
    Make("low");  // 0.05 of the detection image
    face_fixtures::LogCapture log;
    // 96 / 1920 is exactly 0.05; 95 is below it.
    EXPECT_EQ(Once(Face(900, 500, 96)).embed.size(), 512u);
    EXPECT_TRUE(Once(Face(900, 500, 95)).embed.empty());
    // The logged ratios are 95 / 1920 and 95 / 1080, width then height.
    EXPECT_TRUE(log.Has("Skip small face (0.049479168x0.08796296) for face unlock"));
}

TEST_F(Unlock, BonafideTrackedFacesComeBackAndThePictureOnce) {
    Make("low");
    sdk->EnableFaceUnlock(true);
    VxObject person;
    person.type = VxObjectType::person;
    person.box = cv::Rect2f(600, 200, 700, 880);
    std::vector<VxObject> out;
    int32_t trackId = 0;
    int captures = 0;
    // Ten frames, 40 ms apart, from 1000 to 1360.
    for (uint64_t t = 1000; t < 1400; t += 40) {
        out = {person, Face()};
        Run(out, t);
        const uint8_t *picture = sdk->GetFasProcessTargetFaceIfAny();
        // A second read in the same frame returns null, so each captured picture is handed out
        // only once.
        EXPECT_EQ(sdk->GetFasProcessTargetFaceIfAny(), nullptr);
        if (picture) {
            ++captures;
            // 540 rows are 360 luma rows plus half as many chroma rows, the NV12 layout of a 360 x
            // 360 picture; only the luma rows are compared.
            ASSERT_EQ(vx->faceUnlockFrame.size(), cv::Size(360, 540));
            // The luma of the picture follows the face crop's brightness.
            cv::Mat gray;
            cv::cvtColor(PhotoFrame()(cv::Rect(660, 240, 600, 600)), gray, cv::COLOR_RGB2GRAY);
            EXPECT_NEAR(cv::mean(vx->faceUnlockFrame.rowRange(0, 360))[0], cv::mean(gray)[0], 12.0);
        }
        ASSERT_GE(out.size(), 1u);
        EXPECT_EQ(out[0].type, VxObjectType::person);
        for (size_t i = 1; i < out.size(); ++i) {
            EXPECT_EQ(out[i].type, VxObjectType::face);
            // Every face handed back in low mode is marked with fas_status 1.
            EXPECT_EQ(out[i].identity->fas_status, 1);
            trackId = static_cast<int32_t>(out[i].trackerID);
        }
    }
    EXPECT_GT(trackId, 0);
    // Across all ten frames of the same track exactly one picture is captured.
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(vx->faceUnlockTrackerId, trackId);

    // After the reset the same track yields a new picture; with face unlock disabled, even a reset
    // yields none.
    sdk->ResetFaceUnlockCounter();
    out = {person, Face()};
    Run(out, 1400);
    EXPECT_NE(sdk->GetFasProcessTargetFaceIfAny(), nullptr);
    sdk->EnableFaceUnlock(false);
    out = {person, Face()};
    sdk->ResetFaceUnlockCounter();
    Run(out, 1440);
    EXPECT_EQ(sdk->GetFasProcessTargetFaceIfAny(), nullptr);
}

TEST_F(Unlock, SpoofFacesAreNeverHandedBack) {
    Make("medium");
    live.face = 0.9f;
    // Twenty-five medium-level frames with a 0.9 face score on a large face: each is judged a
    // spoof and removed, leaving the list empty.
    for (uint64_t t = 1000; t < 2000; t += 40) {
        std::vector<VxObject> out = {Face()};
        Run(out, t);
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(Unlock, AccessDatabaseMatchGivesTheToken) {
    Make("low");
    // The embedding this face gets, enrolled under a token in a real directory.
    const ObjectIDs first = Once(Face());
    ASSERT_EQ(first.embed.size(), 512u);
    vexa_test::TempDir dbDir;
    {
        EnrollDB db;
        // The face's own embedding goes under id 11, and a unit vector along axis 3 under id 12,
        // so only the first can match.
        ASSERT_TRUE(db.Insert(11, first.embed, "tok-0123456789abcdef", "door"));
        std::vector<float> other(512, 0.0f);
        other[3] = 1.0f;
        ASSERT_TRUE(db.Insert(12, other, "tok-someone-else-9999", "door"));
        // Consolidate and then ExportDB to a real directory, which LoadAccessDB reads back.
        ASSERT_TRUE(db.Consolidate());
        ASSERT_TRUE(db.ExportDB(dbDir.path()));
    }
    ASSERT_TRUE(sdk->LoadAccessDB(dbDir.path()));
    face_fixtures::LogCapture log;
    const ObjectIDs matched = Once(Face());
    EXPECT_EQ(matched.access_face_token, "tok-0123456789abcdef");
    EXPECT_GT(matched.access_similarity, 1.9f);
    // The match line names the token by its tail only.
    EXPECT_TRUE(log.Has("accessFaceToken="));
    const std::string text = log.Text();
    const size_t line = text.find("accessFaceToken=");
    // Cuts the logged line from the key to its newline and requires that the full token does not
    // occur in it.
    EXPECT_EQ(text.substr(line, text.find('\n', line) - line).find("tok-0123456789abcdef"), std::string::npos);
}

TEST_F(Unlock, Nv12FrameWithWideRowsMatchesRgb) {
    Make("low");
    const ObjectIDs fromRgb = Once(Face());
    cv::Mat bgr, nv12;
    cv::cvtColor(PhotoFrame(), bgr, cv::COLOR_RGB2BGR);
    int w = 0, h = 0;
    BGRToNV12(bgr, nv12, w, h);
    // 64 padding bytes after every 1920-byte row; the embedding can only match the RGB one if
    // these bytes are skipped rather than read as pixels.
    const int stride = 1920 + 64;
    // nv12.rows is 1620 (1080 luma rows plus 540 chroma rows); the padding columns are zero.
    cv::Mat padded(nv12.rows, stride, CV_8UC1, cv::Scalar(0));
    nv12.copyTo(padded(cv::Rect(0, 0, 1920, nv12.rows)));
    VxObject face = Face();
    std::vector<VxObject> objects = {face};
    sdk->ProcessFaceUnlock(padded.data, 0, 1920, 1080, stride, 1.0f, 1.0f, padded.data, 1920, 1080, 0, false, false,
                           FrameColorFormat::nv12, 1000, objects);
    ASSERT_EQ(face.identity->embed.size(), 512u);
    float dot = 0;
    for (size_t i = 0; i < 512; ++i) {
        dot += face.identity->embed[i] * fromRgb.embed[i];
    }
    // A dot product above 0.999 with the RGB embedding shows the NV12 path with stride gives the
    // same result.
    EXPECT_GT(dot, 0.999f);
}

TEST_F(Unlock, RefusedFramesLeaveTheListAlone) {
    Make("low");
    const cv::Mat &frame = PhotoFrame();
    const std::vector<VxObject> original = {Face()};
    struct Call {
        int width, height, stride;
        float sx, sy;
        int detW;
        FrameColorFormat format;
    } calls[] = {
        {1920, 1080, 0, 1, 1, 1920, FrameColorFormat::bgr},
        {0, 1080, 0, 1, 1, 1920, FrameColorFormat::rgb},
        {1920, -2, 0, 1, 1, 1920, FrameColorFormat::rgb},
        {1920, 1080, 0, 0, 1, 1920, FrameColorFormat::rgb},
        {1920, 1080, 0, 1, std::numeric_limits<float>::infinity(), 1920, FrameColorFormat::rgb},
        {1920, 1080, 0, std::numeric_limits<float>::quiet_NaN(), 1, 1920, FrameColorFormat::rgb},
        {1920, 1080, 0, 5000, 1, 1920, FrameColorFormat::rgb},  // detection width 0
        {1920, 1080, 0, 1, 1, 0, FrameColorFormat::rgb},
        {1920, 1080, 1000, 1, 1, 1920, FrameColorFormat::nv12},
    };
    for (const Call &c : calls) {
        std::vector<VxObject> objects = original;
        EXPECT_THROW(sdk->ProcessFaceUnlock(frame.data, 0, c.width, c.height, c.stride, c.sx, c.sy, frame.data, c.detW,
                                            1080, 0, false, false, c.format, 1000, objects),
                     std::runtime_error);
        // After each throw the list still holds the one face with its box unchanged.
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].box, original[0].box);
    }
    // Nothing to do: no failure whatever the format.
    std::vector<VxObject> empty;
    // With no face in the list, zero sizes, a null detection image and the bgr format raise no
    // error, so the frame checks apply only when there is a face to work on.
    sdk->ProcessFaceUnlock(frame.data, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, false, false, FrameColorFormat::bgr, 1,
                           empty);
    VxObject person;
    person.type = VxObjectType::person;
    std::vector<VxObject> faceless = {person};
    sdk->ProcessFaceUnlock(frame.data, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, false, false, FrameColorFormat::bgr, 1,
                           faceless);
    EXPECT_EQ(faceless.size(), 1u);
}

TEST_F(Unlock, ModelFailureLeavesTheListAsItWas) {
    Make("medium");
    // The extractor's failure surfaces as a runtime_error, and the person and face stay in their
    // places.
    script->failingProcess = {FaceModelKind::extractor};
    VxObject person;
    person.type = VxObjectType::person;
    std::vector<VxObject> objects = {person, Face()};
    EXPECT_THROW(Run(objects), std::runtime_error);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1].type, VxObjectType::face);
}

TEST_F(Unlock, MissingLandmarkModelSkipsRecognition) {
    // Init still succeeds with only these two model files, but the face is then removed from the
    // output instead of being recognised.
    Make("low", {"Mirrim_extract", "Mirrim_pose"});
    std::vector<VxObject> objects = {Face()};
    Run(objects);
    EXPECT_TRUE(objects.empty());
}

TEST_F(Unlock, TooFewLandmarksSkipRecognition) {
    Make("low");
    // Three scripted landmarks are too few, and the record comes back without an embedding.
    script->landmarks.resize(3);
    const ObjectIDs record = Once(Face());
    EXPECT_TRUE(record.embed.empty());
}

TEST_F(Unlock, EdgeFaceLandmarksUseTheCutRectangle) {
    Make("low");
    script->seen.clear();
    // Half the face is left of the frame.
    Once(Face(-200, 340, 400));
    const auto lmk = std::find_if(script->seen.begin(), script->seen.end(),
                                  [](const Script::Seen &s) { return s.kind == FaceModelKind::landmark; });
    ASSERT_NE(lmk, script->seen.end());
    // The box (-200, 340, 400, 400) intersected with the frame gives x from 0 to 200, so landmarks
    // run on the 200 x 400 cut.
    EXPECT_EQ(lmk->box, cv::Rect2f(0, 340, 200, 400));
    EXPECT_EQ(lmk->crop, cv::Size(200, 400));
}

}  // namespace
}  // namespace recognizer_test
