// Face instances read from request JSON: defaults, tolerated mistakes, the
// tracker-id keys, numbers no float holds, and the float text reader.
#include "face_test_util.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using qelt::optiva::FaceVerifyType;
using qelt::optiva::VxObjectType;
using qelt::vexa::FaceOp;
using nlohmann::json;

namespace {

// Convert fills faces and persons keyed by tracker id. Both maps keep earlier results, so cases
// that reuse the fixture clear them first.
class IntakeTest : public ::testing::Test {
protected:
    void Convert(const json &doc) { FaceOp::ConvertJsonToFaceInstanceMap(doc, faces, persons); }
    // Expects exactly one face and returns it.
    const qelt::optiva::ObjectIDs &Only() {
        EXPECT_EQ(faces.size(), 1u);
        return *faces.begin()->second;
    }
    FaceOp::InstanceMap faces;
    FaceOp::EmbeddingMap persons;
};

TEST_F(IntakeTest, EmptyObjectTakesEveryDefault) {
    // The key "7" becomes tracker 7, and an empty object takes every default: uid 0, subject_id
    // -1, a valid embedding, and empty strings and lists.
    Convert(json::parse(R"({"7": {}})"));
    const auto &f = Only();
    EXPECT_EQ(f.tid, 7);
    EXPECT_TRUE(f.embed.empty());
    EXPECT_EQ(f.blurness, 0.0f);
    EXPECT_TRUE(f.is_valid_embed);
    EXPECT_TRUE(f.camera_id.empty());
    EXPECT_TRUE(f.instance_name.empty());
    EXPECT_TRUE(f.landmarks.empty());
    EXPECT_TRUE(f.verifier_score.empty());
    EXPECT_TRUE(f.topk.empty());
    EXPECT_EQ(f.uid, 0u);
    EXPECT_EQ(f.subject_id, -1);
    // persons gets an entry for the tracker even without an embedding.
    ASSERT_EQ(persons.count(7), 1u);
    EXPECT_TRUE(persons[7].empty());
}

TEST_F(IntakeTest, TrackerIdKeys) {
    Convert(json::parse(R"({"12abc": {"camera_id": "a"}, " 12": {"camera_id": "b"}, "x1": {}, "-1": {},
                            "5": 3, "6": [1, 2]})"));
    // " 12" sorts before "12abc", so "12abc" wins; "x1" is skipped; "-1" wraps;
    // values that are not objects are skipped.
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_EQ(faces.at(12)->camera_id, "a");
    // The key "-1" is stored as the unsigned tracker 4294967295 (2^32 - 1), while tid keeps -1.
    EXPECT_EQ(faces.at(4294967295u)->tid, -1);
}

TEST_F(IntakeTest, FieldsAndTheirTolerances) {
    struct Case {
        const char *name;
        const char *face;
        std::function<void(const qelt::optiva::ObjectIDs &)> check;
    };
    const std::vector<Case> cases = {
        {"odd landmarks", R"({"faceLandmarks": [1, 2, 3]})", [](auto &f) { EXPECT_TRUE(f.landmarks.empty()); }},
        {"even landmarks", R"({"faceLandmarks": [1, 2, 3, 4]})",
         [](auto &f) {
             // [1, 2, 3, 4] pairs into (1, 2) and (3, 4); an odd count drops all landmarks, as the
             // case above shows.
             ASSERT_EQ(f.landmarks.size(), 2u);
             EXPECT_EQ(f.landmarks[1].x, 3.0f);
             EXPECT_EQ(f.landmarks[1].y, 4.0f);
         }},
        {"unknown mask", R"({"faceMask": {"val": "helmet", "confidence": 0.8}})",
         [](auto &f) {
             // An unknown mask name maps to none but keeps its confidence; a mask given as text
             // has neither.
             EXPECT_EQ(f.mask.val, VxObjectType::none);
             EXPECT_FLOAT_EQ(f.mask.confidence, 0.8f);
         }},
        {"mask as text", R"({"faceMask": "face_mask"})",
         [](auto &f) {
             EXPECT_EQ(f.mask.val, VxObjectType::none);
             EXPECT_EQ(f.mask.confidence, 0.0f);
         }},
        {"verify kinds", R"({"faceVerifyStatus": [{"verifyType": "bad_pose", "confidence": 0.2},
                             {"verifyType": "bad_pose", "confidence": 0.4}, {"verifyType": "nope"}]})",
         [](auto &f) {
             // A repeated verify type keeps the later score, 0.4, and an unknown type is dropped.
             ASSERT_EQ(f.verifier_score.size(), 1u);
             EXPECT_FLOAT_EQ(f.verifier_score.at(FaceVerifyType::bad_pose), 0.4f);
         }},
        {"topk object", R"({"topKCandidate": {"a": {"Ann": 0.9, "Bob": "x"}, "b": 0.5, "c": [0.1, 0.2]}})",
         [](auto &f) {
             // Members are taken in key order a, b, c. a's object gives Ann, with Bob's text score
             // dropped; b's bare number gives a nameless candidate; c's array gives one candidate
             // per element, named by its index.
             ASSERT_EQ(f.topk.size(), 4u);
             EXPECT_EQ(f.topk[0].name, "Ann");
             EXPECT_EQ(f.topk[1].name, "");
             EXPECT_FLOAT_EQ(f.topk[1].score, 0.5f);
             EXPECT_EQ(f.topk[2].name, "0");
             EXPECT_EQ(f.topk[3].name, "1");
         }},
        {"topk array", R"({"topKCandidate": [{"Ann": 0.9}]})", [](auto &f) { EXPECT_TRUE(f.topk.empty()); }},
        {"embedding as text", R"({"embedding": "0.1,0.2"})", [](auto &f) { EXPECT_TRUE(f.embed.empty()); }},
        {"blurness integer", R"({"blurness": 3})", [](auto &f) { EXPECT_EQ(f.blurness, 3.0f); }},
        {"blurness boolean", R"({"blurness": true})", [](auto &f) { EXPECT_EQ(f.blurness, 1.0f); }},
        {"validity as number", R"({"isValidEmbed": 1})", [](auto &f) { EXPECT_TRUE(f.is_valid_embed); }},
        {"validity false", R"({"isValidEmbed": false})", [](auto &f) { EXPECT_FALSE(f.is_valid_embed); }},
        {"other object type", R"({"objectType": "person", "matchedName": "Ann"})",
         [](auto &f) { EXPECT_EQ(f.instance_name, "Ann"); }},
        {"pose", R"({"facePose": {"roll": 1, "pitch": -2, "yaw": 3.5}})",
         [](auto &f) {
             // Integers and fractions are both read as floats.
             EXPECT_EQ(f.roll, 1.0f);
             EXPECT_EQ(f.pitch, -2.0f);
             EXPECT_EQ(f.yaw, 3.5f);
         }},
        // No float holds these: read as unreadable, not as infinity.
        {"blurness beyond float", R"({"blurness": 1e39})", [](auto &f) { EXPECT_EQ(f.blurness, 0.0f); }},
        {"pose beyond float", R"({"facePose": {"yaw": -1e39}})", [](auto &f) { EXPECT_EQ(f.yaw, 0.0f); }},
        {"embedding value beyond float", R"({"embedding": [0.5, 1e39]})",
         [](auto &f) { EXPECT_TRUE(f.embed.empty()); }},
    };
    // Both maps are cleared so Only sees just this case's face, read under key "1".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        faces.clear();
        persons.clear();
        Convert(json{{"1", json::parse(c.face)}});
        c.check(Only());
    }
}

TEST_F(IntakeTest, DocumentsThatAreNoObjectAreWalkedByMember) {
    // An array's members are trackers 0, 1, ...; a plain value is one member
    // with an empty name, which names no tracker.
    struct Case {
        const char *doc;
        std::vector<uint32_t> trackers;
    };
    // In [{}, 5, {}] the number at index 1 is skipped, so the trackers are 0 and 2; plain values
    // and an empty array give none.
    const std::vector<Case> cases = {{R"([{"camera_id": "a"}, {"camera_id": "b"}])", {0, 1}},
                                     {R"([{}, 5, {}])", {0, 2}},
                                     {"[]", {}},
                                     {"3", {}},
                                     {"\"text\"", {}},
                                     {"true", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        faces.clear();
        persons.clear();
        Convert(json::parse(c.doc));
        std::vector<uint32_t> trackers;
        for (const auto &[tracker, face] : faces) {
            trackers.push_back(tracker);
            // In every case, tid equals the tracker key.
            EXPECT_EQ(face->tid, static_cast<int32_t>(tracker));
        }
        EXPECT_EQ(trackers, c.trackers);
    }
    // Converts again after the loop to check that each array member keeps its own fields.
    Convert(json::parse(R"([{"camera_id": "a"}, {"camera_id": "b"}])"));
    EXPECT_EQ(faces.at(1)->camera_id, "b");
}

// The arguments are the text, the lower bound, the upper bound and the fallback.
TEST(SafeParseFloat, Table) {
    struct Case {
        const char *text;
        float expected;
    };
    // Out-of-range 1.5, unreadable text, 1e39 and nan give the fallback 0.5. A readable prefix
    // such as 0.3x is kept, leading spaces are skipped, and both bounds are accepted.
    const Case cases[] = {{"", 0.5f}, {"1", 1.0f}, {"0", 0.0f}, {"1.5", 0.5f}, {"0.3x", 0.3f},
                          {"abc", 0.5f}, {"1e39", 0.5f}, {"nan", 0.5f}, {"  0.25", 0.25f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FLOAT_EQ(FaceOp::SafeParseFloat(c.text, 0.0f, 1.0f, 0.5f), c.expected);
    }
}

}  // namespace
