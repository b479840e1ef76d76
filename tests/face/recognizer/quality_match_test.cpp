// Quality gates and database matching: the sharpness score, the embedding
// validity rating, the mask quality estimate, the hit choice and the loads
// and matches against databases written by EnrollDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "log_capture.h"
#include "roi_fakes.h"
#include "vexa_test/test_env.h"

namespace recognizer_test {
namespace {

using namespace qelt::optiva;

// Checks BlurScore against a spectrum-based reference, then drives a VxFaceRecognizer whose RoI
// models come from a RoiFactory sharing the test's Script and RoiScript. Through those objects the
// tests set model outputs and read back the crops. Embeddings are built from axis-aligned unit
// vectors, so each similarity is known in advance as 1 + cosine. WriteDB stores them through
// EnrollDB, so loading and matching run on real database directories. SelectBestMatch is tested on
// its own with hand-made hits.
TEST(BlurScore, SizesAndValues) {
    cv::Mat noise(64, 64, CV_8UC1);
    // A fixed seed makes the noise image the same on every run.
    cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::Mat blurred;
    cv::GaussianBlur(noise, blurred, cv::Size(9, 9), 3.0);
    const double sharp = BlurScore(noise, 10);
    EXPECT_TRUE(std::isfinite(sharp));
    // Gaussian blur strips high frequencies, so the blurred copy must score more than 10 below the
    // noise.
    EXPECT_GT(sharp, BlurScore(blurred, 10) + 10.0);
    {
        face_fixtures::LogCapture log;
        // With radius 10 the cut square needs half the width to be at least 10. Here 19 / 2 = 9
        // falls short, so the score is 0.
        EXPECT_EQ(BlurScore(cv::Mat(64, 19, CV_8UC1, cv::Scalar(5)), 10), 0.0);
        EXPECT_TRUE(log.Has("warning|Input image is too small to restrict low freq"));
    }
    face_fixtures::LogCapture log;
    cv::Mat small(20, 20, CV_8UC1);
    cv::RNG(4).fill(small, cv::RNG::UNIFORM, 0, 255);
    // At 20 x 20, half of each side equals the radius, so the size is accepted; the cut square
    // then spans the whole spectrum.
    EXPECT_NE(BlurScore(small, 10), 0.0);
    EXPECT_FALSE(log.Has("too small"));
    // A black crop has an all-zero high-pass image: the floor keeps it finite.
    const double black = BlurScore(cv::Mat(64, 64, CV_8UC1, cv::Scalar(0)), 10);
    // Every pixel contributes the same 20 * log(floor), so the mean equals that one value.
    EXPECT_NEAR(black, 20.0 * std::log(kBlurMagnitudeFloor), 1e-4);
    EXPECT_TRUE(log.Has("debug|Blur Score: "));
}

// The score as defined: low frequencies removed from the centred spectrum.
double ReferenceBlurScore(const cv::Mat &image, int radius) {
    // The halves are integers. For an odd side such as 21, cx is 10 and the quadrant swap moves
    // only the first 20 columns, leaving the last one in place.
    const int cx = image.cols / 2;
    const int cy = image.rows / 2;
    cv::Mat real;
    image.convertTo(real, CV_32F);
    cv::Mat spectrum;
    // DFT_SCALE divides by the pixel count, so the unscaled inverse below returns values on the
    // image's own scale.
    cv::dft(real, spectrum, cv::DFT_COMPLEX_OUTPUT | cv::DFT_SCALE);
    // Exchanges diagonally opposite quadrants so that zero frequency moves to (cx, cy). On even
    // sides, doing it twice restores the layout dft expects.
    auto swap = [&] {
        // q0 and q1 are cloned because their areas are overwritten before they are copied to the
        // opposite corners.
        cv::Mat q0 = spectrum(cv::Rect(0, 0, cx, cy)).clone();
        cv::Mat q1 = spectrum(cv::Rect(cx, 0, cx, cy)).clone();
        spectrum(cv::Rect(cx, cy, cx, cy)).copyTo(spectrum(cv::Rect(0, 0, cx, cy)));
        q0.copyTo(spectrum(cv::Rect(cx, cy, cx, cy)));
        spectrum(cv::Rect(0, cy, cx, cy)).copyTo(spectrum(cv::Rect(cx, 0, cx, cy)));
        q1.copyTo(spectrum(cv::Rect(0, cy, cx, cy)));
    };
    swap();
    // Zeroes a 2r x 2r square around zero frequency. Radius 3 clears indices cx - 3 to cx + 2 in
    // each direction; radius 0 gives an empty rectangle that clears nothing.
    spectrum(cv::Rect(cx - radius, cy - radius, 2 * radius, 2 * radius)).setTo(cv::Scalar::all(0));
    swap();
    cv::Mat highPass;
    // DFT_REAL_OUTPUT returns a single-channel float image, read below with at<float>.
    cv::dft(spectrum, highPass, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
    double sum = 0.0;
    for (int y = 0; y < highPass.rows; ++y) {
        for (int x = 0; x < highPass.cols; ++x) {
            // Each pixel adds 20 * log of its magnitude, held at kBlurMagnitudeFloor or above so
            // that log never sees a zero.
            sum += 20.0 * std::log(std::max<double>(std::fabs(highPass.at<float>(y, x)), kBlurMagnitudeFloor));
        }
    }
    return sum / static_cast<double>(highPass.total());
}

TEST(BlurScore, MatchesTheCentredSpectrumDefinition) {
    // Odd sides, unequal sides and the 20 x 20 minimum exercise the integer centring; radius 0
    // removes nothing.
    const cv::Size sizes[] = {{64, 64}, {20, 20}, {21, 25}, {65, 64}, {40, 90}};
    for (const cv::Size &size : sizes) {
        for (int radius : {0, 3, 10}) {
            cv::Mat image(size, CV_8UC1);
            // Seeding by area plus radius gives each case its own reproducible image.
            cv::RNG(size.area() + radius).fill(image, cv::RNG::UNIFORM, 0, 255);
            cv::GaussianBlur(image, image, cv::Size(3, 3), 1.0);
            EXPECT_NEAR(BlurScore(image, radius), ReferenceBlurScore(image, radius), 1e-3)
                << size << " radius " << radius;
        }
    }
}

struct Recognizer : ::testing::Test {
    void SetUp() override {
        // A mask model file is written before Init, so the recognizer gets a mask detector.
        // EstimateFaceQuality relies on it and later resets it.
        std::ofstream(models.path() + "/Mirrim_mask.mnn") << "model";
        // The factory gets the same Script and RoiScript the test holds. Writing roi->masks sets
        // what the mask model returns, and roi->maskCrops records the crops it receives.
        rec = std::make_unique<VxFaceRecognizer>(InferOption{}, std::make_shared<RoiFactory>(script, roi));
        // A failed ASSERT in SetUp ends the test before its body runs.
        ASSERT_EQ(rec->Init(models.path(), 1, 0, -1.0f), 0);
    }
    vexa_test::TempDir models;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<RoiScript> roi = std::make_shared<RoiScript>();
    std::unique_ptr<VxFaceRecognizer> rec;
};

// A face whose record holds a one-element embedding, enough for the validity checks below.
VxObject Embedded(float confidence, float w, float h) {
    VxObject face = FaceBox(0, 0, w, h, confidence);
    Record(face).embed = {1.0f};
    return face;
}

TEST_F(Recognizer, EmbeddingValidity) {
    struct Row {
        VxObject face;
        bool valid;
        const char *line;
    };
    VxObject cleared = Embedded(0.9f, 50, 50);
    // A face with validEmbedding already false stays false, even though every other field would
    // pass.
    cleared.validEmbedding = false;
    VxObject turned = Embedded(0.9f, 50, 50);
    turned.identity->yaw = 51.0f;
    VxObject blurry = Embedded(0.9f, 50, 50);
    blurry.identity->blurness = 15.9f;
    VxObject unscored = Embedded(0.9f, 50, 50);
    // A blurness of 0 counts as not scored, so the blur check lets it through.
    unscored.identity->blurness = 0.0f;
    // Each row pins a boundary: confidence 0.59 fails and 0.6 passes, 9 x 9 fails while 9 x 12
    // passes, yaw 51 fails, and blurness 15.9 fails against 16.
    const std::vector<Row> rows = {
        {Embedded(0.59f, 50, 50), false, "Embedding Validation: confidence too low: 0.59"},
        {Embedded(0.6f, 50, 50), true, nullptr},
        {cleared, false, nullptr},
        {Embedded(0.9f, 9, 9), false, "Embedding Validation: size too small: width = 9, height = 9"},
        {Embedded(0.9f, 9, 12), true, nullptr},
        {turned, false, "Embedding Validation: pose invalide: yaw = 51, roll = 0, pitch = 0"},
        {blurry, false, "Embedding Validation: blur score 15.9 < 16"},
        {unscored, true, nullptr},
    };
    for (const Row &row : rows) {
        // Each row runs alone with a fresh log capture, so a matched log line can only come from
        // that row.
        std::vector<VxObject> faces{row.face};
        face_fixtures::LogCapture log;
        rec->EvaluateValidityOfFaceEmbeddings(faces);
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].validEmbedding, row.valid) << (row.line ? row.line : "");
        if (row.line) {
            EXPECT_TRUE(log.Has(std::string("debug|") + row.line)) << log.Text();
        }
    }
    VxObject person = Embedded(0.9f, 50, 50);
    person.type = VxObjectType::person;
    VxObject empty = FaceBox(0, 0, 50, 50);
    Record(empty);
    // Of these four, only the last survives. The person, the face without a record and the face
    // whose record has no embedding are all removed from the vector.
    std::vector<VxObject> faces{person, FaceBox(0, 0, 50, 50), empty, Embedded(0.9f, 40, 40)};
    rec->EvaluateValidityOfFaceEmbeddings(faces);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].box.width, 40.0f);
}

TEST_F(Recognizer, EstimateFaceQuality) {
    cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(1, 2, 3));
    // The mask model will return a plain face at 0.3 and a face_mask at 0.4. The object ends up
    // with the face_mask type, and 0.4 appears in the log.
    VxObject masked = FaceBox(0, 0, 5, 5, 0.4f);
    masked.type = VxObjectType::face_mask;
    roi->masks = {FaceBox(0, 0, 5, 5, 0.3f), masked};
    // One box inside the 100 x 100 frame, one with zero width and one wholly outside the frame.
    std::vector<VxObject> objects{FaceBox(0, 0, 10, 10), FaceBox(50, 50, 0, 10), FaceBox(200, 200, 10, 10)};
    {
        face_fixtures::LogCapture log;
        // Format 3 is refused with an error log and an exception.
        EXPECT_THROW(rec->EstimateFaceQuality(frame.data, 100, 100, FrameColorFormat(3), 0, objects),
                     std::runtime_error);
        EXPECT_TRUE(log.Has("error|Only support YUV / BGR input"));
        EXPECT_THROW(rec->EstimateFaceQuality(frame.data, -4, 100, FrameColorFormat::rgb, 0, objects),
                     std::runtime_error);
        // A width of 99 in NV12 is refused as well.
        EXPECT_THROW(rec->EstimateFaceQuality(frame.data, 99, 100, FrameColorFormat::nv12, 0, objects),
                     std::runtime_error);
        EXPECT_TRUE(log.Has("error|Invalid frame: -4x100 in format 1"));
        // No crop reaches the mask model when the frame is refused.
        EXPECT_TRUE(roi->maskCrops.empty());
    }
    face_fixtures::LogCapture log;
    rec->EstimateFaceQuality(frame.data, 100, 100, FrameColorFormat::bgr, 0, objects);
    // Only the first box is in the frame: (-2, -2, 15, 15) clipped to 13 x 13.
    ASSERT_EQ(roi->maskCrops.size(), 1u);
    EXPECT_EQ(roi->maskCrops[0], cv::Size(13, 13));
    // The in-frame face takes the face_mask type and the matching text attribute.
    EXPECT_EQ(objects[0].type, VxObjectType::face_mask);
    EXPECT_EQ(objects[0].GetAttributeText(ObjectAttrType::faceMask).value_or(""), "face_mask");
    EXPECT_TRUE(log.Has("debug|Quality type: face_mask, conf: 0.4"));
    // The zero-width box gets no attributes.
    EXPECT_FALSE(objects[1].attributes);

    // Without a mask detector nothing is looked at, not even the format.
    rec->maskDetector.reset();
    // The same format that threw above now returns without throwing.
    rec->EstimateFaceQuality(frame.data, 100, 100, FrameColorFormat(3), 0, objects);
}

// Builds a hit named s plus its id, for example s2 for id 2.
RetrievedSubjectInfo Hit(uint32_t id, float coverage, float top, uint32_t retrieved) {
    RetrievedSubjectInfo hit;
    hit.subject_id = id;
    hit.subject_name = "s" + std::to_string(id);
    hit.coverage = coverage;
    hit.top_similarity = top;
    hit.num_retrieved_instances = retrieved;
    return hit;
}

TEST(SelectBestMatch, Choices) {
    struct Row {
        std::vector<RetrievedSubjectInfo> hits;
        float threshold;
        int chosen;  // subject id, -1 for none
    };
    // Each row gives the hits, the threshold and the subject id expected back.
    const Row rows[] = {
        {{Hit(1, 0.2f, 1.30f, 1), Hit(2, 0.5f, 1.40f, 3)}, 1.35f, 2},  // 0.2 + 0.2 + 1.40
        {{Hit(1, 0.25f, 1.40f, 1)}, 1.35f, 1},
        {{Hit(1, 0.25f, 1.34f, 1)}, 1.35f, -1},
        {{Hit(1, 0.26f, 1.0f, 1)}, 1.35f, 1},
        {{Hit(1, 0.5f, 1.4f, 2), Hit(2, 0.5f, 1.4f, 2)}, 1.35f, 1},    // a tie keeps the earlier
        {{Hit(1, 0.5f, 1.4f, 0), Hit(2, 0.5f, 1.4f, 9)}, 1.35f, 2},    // the retrieval bonus, capped at 0.2
        {{Hit(1, 0.3f, -2.0f, 0)}, 1.35f, -1},                        // a score of 0 or less never wins
        {{}, 1.35f, -1},
    };
    for (const Row &row : rows) {
        const auto best = SelectBestMatch(row.hits, row.threshold);
        // An empty result maps to -1, so every row compares as an int.
        EXPECT_EQ(best ? static_cast<int>(best->subject_id) : -1, row.chosen);
    }
}

// Unit vector along axis i, or at cosine `dot` towards axis j.
std::vector<float> Unit(int i, int j = -1, float dot = 1.0f) {
    std::vector<float> v(512, 0.0f);
    v[i] = dot;
    if (j >= 0) {
        // This component makes the vector unit length: with dot 0.4 it is sqrt(0.84), about 0.917.
        // The similarity to Unit(i) is then 1 + 0.4 = 1.4.
        v[j] = std::sqrt(1.0f - dot * dot);
    }
    return v;
}

// A database directory written by EnrollDB: `name` has one instance at cosine
// 0.4 to the query axis 0 and `others` unrelated instances.
std::string WriteDB(const vexa_test::TempDir &dir, const std::string &sub, const std::string &name, int others,
                    int extraSubjects = 0) {
    EnrollDB db;
    // Ids start at 1, so the planted instance near the query always has id 1.
    uint64_t uid = 1;
    EXPECT_TRUE(db.Insert(uid++, Unit(0, 1, 0.4f), name, "a"));
    for (int i = 0; i < others; ++i) {
        // Further instances of the same name lie on axes 10 and up, orthogonal to the query. The
        // name's coverage is therefore 1 / (others + 1): 0.25 for three others.
        EXPECT_TRUE(db.Insert(uid++, Unit(10 + i), name, "o" + std::to_string(i)));
    }
    for (int i = 0; i < extraSubjects; ++i) {
        // Extra subjects sit on axes 100 and up, orthogonal to both the query and the named
        // instances.
        EXPECT_TRUE(db.Insert(uid++, Unit(100 + i), "x" + std::to_string(i), "x"));
    }
    const std::string path = dir.path() + "/" + sub;
    // ExportDB writes the database as a directory at this path.
    EXPECT_TRUE(db.ExportDB(path));
    return path;
}

TEST_F(Recognizer, LoadingDatabases) {
    vexa_test::TempDir dir;
    {
        face_fixtures::LogCapture log;
        // A missing path logs both warnings and returns false.
        EXPECT_FALSE(rec->LoadFaceDB(dir.path() + "/missing"));
        EXPECT_TRUE(log.Has("warning|No face db provided, disable db search in ProcessFaceRoI."));
        EXPECT_TRUE(log.Has("warning|No valid face db provided, disable db search in ProcessFaceRoI."));
        EXPECT_FALSE(rec->LoadAccessDB(dir.path() + "/missing"));
        EXPECT_TRUE(log.Has("warning|No access db provided, disable db search in ProcessFaceUnlock."));
        EXPECT_TRUE(log.Has("warning|No valid access db provided, disable db search in ProcessFaceUnlock."));
    }
    {
        EnrollDB empty;
        ASSERT_TRUE(empty.ExportDB(dir.path() + "/empty"));
        face_fixtures::LogCapture log;
        EXPECT_FALSE(rec->LoadFaceDB(dir.path() + "/empty"));
        EXPECT_TRUE(log.Has("warning|The face db is empty, disable db search in ProcessFaceRoI."));
        // An empty database still replaces faceDB; it has no instances and is not consolidated.
        EXPECT_EQ(rec->faceDB->GetInstanceCount(), 0u);
        EXPECT_FALSE(rec->faceDB->IsConsolidated());
    }
    face_fixtures::LogCapture log;
    // The fixture starts with a top-k of 3.
    ASSERT_EQ(rec->searchTopK, 3);
    // One planted instance plus one other makes 2 instances, fewer than 3, so top-k drops to 2.
    EXPECT_TRUE(rec->LoadFaceDB(WriteDB(dir, "two", "ann", 1)));
    EXPECT_EQ(rec->searchTopK, 2);
    EXPECT_TRUE(log.Has("warning|due to face db contains 2, reduce topK to 2"));
    EXPECT_TRUE(log.Has("info|Load face db from " + dir.path() + "/two"));
    EXPECT_TRUE(rec->LoadFaceDB(WriteDB(dir, "six", "ann", 5)));
    // Loading six instances afterwards does not raise top-k again.
    EXPECT_EQ(rec->searchTopK, 2);
    EXPECT_EQ(rec->faceDB->GetInstanceCount(), 6u);
    EXPECT_TRUE(rec->LoadAccessDB(WriteDB(dir, "access", "token-0123456789", 1)));
    // Loading the access database leaves the face search's top-k unchanged.
    EXPECT_EQ(rec->searchTopK, 2);
    EXPECT_TRUE(log.Has("info|Load access db from "));
}

TEST_F(Recognizer, MatchAcceptanceByCoverage) {
    vexa_test::TempDir dir;
    // The threshold lets only the planted instance (1.4) through. The accept similarity of 1.45
    // lies above that, so acceptance depends on coverage.
    rec->recognitionThreshold = 1.35f;
    rec->recognitionAcceptSimilarity = 1.45f;
    // One of four instances near the query: coverage 0.25, accepted; one of
    // five: 0.2, chosen but not accepted.
    for (int others : {3, 4}) {
        ASSERT_TRUE(rec->LoadFaceDB(WriteDB(dir, "db" + std::to_string(others), "ann", others, 2)));
        VxObject face = FaceBox(0, 0, 50, 50);
        // The query lies on axis 0: similarity 1.4 to the planted instance and 1.0 to every other.
        Record(face).embed = Unit(0);
        // -1 marks no subject, so the test can tell whether the match assigned one.
        face.identity->subject_id = -1;
        face_fixtures::LogCapture log;
        rec->MatchFaceInDB(face);
        const ObjectIDs &r = *face.identity;
        EXPECT_NEAR(r.match_similarity, 1.4f, 1e-4);
        // Only the planted instance passes 1.35, so top-k holds one entry.
        ASSERT_EQ(r.topk.size(), 1u);
        EXPECT_EQ(r.topk[0].name, "ann");
        EXPECT_NEAR(r.topk[0].score, 1.4f, 1e-4);
        // extraId 1 is the planted instance's id from WriteDB.
        EXPECT_EQ(r.topk[0].extraId, 1u);
        EXPECT_EQ(r.topk[0].extraScore, 1.0f);
        EXPECT_EQ(r.topk[0].extraFlags, 0u);
        EXPECT_EQ(r.topk[0].status, 1);
        if (others == 3) {
            EXPECT_EQ(r.subject_name, "ann");
            EXPECT_GE(r.subject_id, 0);
            EXPECT_TRUE(log.Has("debug|Selected best match: subj_id=")) << log.Text();
            EXPECT_TRUE(log.Has("name=ann, coverage=0.250, similarity=1.400"));
        } else {
            EXPECT_EQ(r.subject_name, "");
            EXPECT_EQ(r.subject_id, -1);
        }
    }
    // No hit above the threshold changes nothing.
    VxObject stranger = FaceBox(0, 0, 50, 50);
    // Axis 300 is orthogonal to every stored instance, so every similarity is 1.0.
    Record(stranger).embed = Unit(300);
    rec->MatchFaceInDB(stranger);
    // -1 is the value left untouched when no hit reaches the threshold.
    EXPECT_EQ(stranger.identity->match_similarity, -1.0f);
    EXPECT_TRUE(stranger.identity->topk.empty());
}

TEST_F(Recognizer, AccessMatchSetsTheTokenAndLogsItMasked) {
    vexa_test::TempDir dir;
    const std::string token = "secret-token-0123456789";
    ASSERT_TRUE(rec->LoadAccessDB(WriteDB(dir, "access", token, 4)));  // coverage 0.2
    rec->accessRecognitionThreshold = 1.35f;
    VxObject face = FaceBox(0, 0, 50, 50);
    Record(face).embed = Unit(0);
    face_fixtures::LogCapture log;
    rec->MatchFaceInAccessDB(face);
    // Coverage 0.2 left the face database match unassigned, yet the access match sets the token.
    EXPECT_EQ(face.identity->access_face_token, token);
    EXPECT_NEAR(face.identity->access_similarity, 1.4f, 1e-4);
    // The access match fills no top-k entries.
    EXPECT_TRUE(face.identity->topk.empty());
    EXPECT_TRUE(log.Has("debug|Access DB - Selected best match: subj_id="));
    EXPECT_TRUE(log.Has("accessFaceToken=" + MaskAccessToken(token) + ", coverage=0.200, similarity=1.400"))
        << log.Text();
    // The database's own search lines name the subject, here the token.
    EXPECT_TRUE(log.Has("<" + MaskAccessToken(token) + ">")) << log.Text();
    // The plain token appears in no log line, only its masked form.
    EXPECT_FALSE(log.Has(token)) << log.Text();
}

// The stages outside the virtual interface, called as an SDK caller holding
// only a FaceRecognitionSDK does: each acts with the recognizer's state.
TEST_F(Recognizer, StagesReachableThroughTheSdkInterface) {
    // The calls below go only through this base-class reference; rec is used just to set fields
    // and load databases.
    FaceRecognitionSDK &sdk = *rec;
    vexa_test::TempDir dir;

    // The 0.4 face falls below 0.5.
    rec->minDetectionConfidence = 0.5f;
    VxObject person = FaceBox(0, 0, 50, 100, 0.9f);
    person.type = VxObjectType::person;
    std::vector<VxObject> objects{FaceBox(0, 0, 50, 50, 0.4f), person, FaceBox(100, 0, 50, 50, 0.9f)};
    std::vector<VxObject> selected;
    // Only faces are wanted. The 0.9 face moves into selected, the 0.4 face is dropped, and the
    // person stays in objects.
    sdk.BoxSelection(5, objects, {VxObjectType::face}, false, false, selected, 640, 480);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].box.x, 100.0f);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].type, VxObjectType::person);

    // The 0.59 face stays but is marked invalid, the face without a record is removed, and the 40
    // x 40 face is valid.
    std::vector<VxObject> faces{Embedded(0.59f, 50, 50), FaceBox(0, 0, 50, 50), Embedded(0.9f, 40, 40)};
    sdk.EvaluateValidityOfFaceEmbeddings(faces);
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_FALSE(faces[0].validEmbedding);
    EXPECT_TRUE(faces[1].validEmbedding);

    rec->recognitionThreshold = 1.35f;
    rec->recognitionAcceptSimilarity = 1.45f;
    // Three others give coverage 0.25, which is accepted as in MatchAcceptanceByCoverage.
    ASSERT_TRUE(rec->LoadFaceDB(WriteDB(dir, "db", "ann", 3, 2)));
    VxObject face = FaceBox(0, 0, 50, 50);
    Record(face).embed = Unit(0);
    face.identity->subject_id = -1;
    sdk.MatchFaceInDB(face);
    EXPECT_EQ(face.identity->subject_name, "ann");

    const std::string token = "token-0123456789";
    // One other gives coverage 0.5 in the access database.
    ASSERT_TRUE(rec->LoadAccessDB(WriteDB(dir, "access", token, 1)));
    rec->accessRecognitionThreshold = 1.35f;
    VxObject visitor = FaceBox(0, 0, 50, 50);
    Record(visitor).embed = Unit(0);
    sdk.MatchFaceInAccessDB(visitor);
    EXPECT_EQ(visitor.identity->access_face_token, token);
}

}  // namespace
}  // namespace recognizer_test
