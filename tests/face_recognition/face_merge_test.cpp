// Pseudo-merging over HTTP: groups flattened on a working copy, stored with
// their names in one transaction, and nothing stored when one is refused.
#include "change_test_fixture.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

// Adds nothing to ChangeTest; each test seeds the store, calls Start, posts to
// "/psql/merge-groups", and then checks the reply, the stored rows, and that memory still matches
// the store.
class MergeTest : public ChangeTest {};

TEST_F(MergeTest, GroupsFlattenAndNamesReachEveryMember) {
    Seed({Row(Axis(1), 5), Row(Axis(2), 6, "Ida"), Row(Axis(3), 7), Row(Axis(4), 8), Row(Axis(5), 9)});
    Start();
    // Child ids may be numbers or numeric strings: 6 and "7" both come back as the integers 6 and
    // 7.
    auto reply = Post("/psql/merge-groups", json{{"5", {6, "7"}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json body = Body(reply);
    EXPECT_EQ(body["processed_groups"], 1);
    EXPECT_EQ(body["total_cache_size"], 1);
    EXPECT_EQ(body["status"], "success");
    // No child heads a group yet, so "flattened" is false and "original_request" equals the
    // children.
    EXPECT_EQ(body["updated_data"]["5"],
              (json{{"parent_subject_id", 5}, {"child_subject_ids", {6, 7}}, {"original_request", {6, 7}},
                    {"status", "success"}, {"flattened", false}}));
    // The child's verified name reaches the parent and every child.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Ida'"), 3);
    EXPECT_MEMORY_MATCHES_STORE();

    // 5 already heads 6 and 7, so making 5 a child of 8 yields 8:{5,6,7}. The empty group under
    // "9" is skipped and not counted in processed_groups.
    reply = Post("/psql/merge-groups", json{{"8", {5}}, {"9", json::array()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    body = Body(reply);
    EXPECT_EQ(body["processed_groups"], 1);
    EXPECT_EQ(body["updated_data"]["8"]["child_subject_ids"], json({5, 6, 7}));
    EXPECT_EQ(body["updated_data"]["8"]["flattened"], true);
    EXPECT_EQ(body["updated_data"]["8"]["note"], "Hierarchical relationships were flattened");
    EXPECT_FALSE(body["updated_data"].contains("9"));
    // Only one relation row is left. 5's own group is replaced by 8's, not kept beside it.
    EXPECT_EQ(Text("SELECT string_agg(parent_subject_id || ':' || child_subject_ids::text, ' ') FROM vx_pseudo_merge"),
              "8:{5,6,7}");
    // In memory, 7's parent is now 8, no longer 5.
    EXPECT_EQ(FaceOpInspector::MergeRelationships(*face).at(7), 8u);
    // Ida now also reaches subject 8's face, so the count rises from 3 to 4.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Ida'"), 4);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(MergeTest, ARefusedOrFailedRequestStoresNothing) {
    Seed({Row(Axis(1), 10, "Jo"), Row(Axis(2), 11), Row(Axis(3), 12), Row(Axis(4), 13)});
    Start();
    // Every refusal and failure below is compared with this snapshot.
    const std::string before = Snapshot();

    // "10" comes first and would be stored; "12" refers to itself.
    auto reply = Post("/psql/merge-groups", json{{"10", {11}}, {"12", {12}}});
    // A refused group still answers 200; the failure shows only in the body.
    ASSERT_EQ(reply.status, 200);
    json body = Body(reply);
    // One failed group stores none of them. "10" is valid but absent from updated_data, and
    // processed_groups is 0.
    EXPECT_EQ(body["processed_groups"], 0);
    EXPECT_EQ(body["status"], "no_data_processed");
    EXPECT_EQ(body["total_cache_size"], 0);
    EXPECT_FALSE(body["updated_data"].contains("10"));
    EXPECT_EQ(body["updated_data"]["12"],
              (json{{"parent_subject_id", 12},
                    {"child_subject_ids", {12}},
                    {"status", "failed"},
                    {"error", "Failed to store - possible circular dependency or database error"}}));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();

    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // Ids that fail to parse get the generic message. Ids that parse but lie past the limit are
    // named. 4294967306 is 2^32 + 10, so it is refused rather than read as 10. 2147483647 passes
    // the range check and fails as an unknown subject, while 2147483648 is out of range.
    for (const Case &c : std::vector<Case>{
             {R"({"10": ["x"]})", 400, "Error processing merge groups"},
             {R"({"1x": [11]})", 400, "Error processing merge groups"},
             {R"({"-10": [11]})", 400, "Error processing merge groups"},
             {R"({"4294967306": [11]})", 400, "parent subject id '4294967306' is out of range"},
             {R"({"10": [4294967307]})", 400, "child subject id 4294967307 is out of range"},
             {R"({"10": [-11]})", 400, "Error processing merge groups"},
             {R"({"10": [11.5]})", 400, "Error processing merge groups"},
             {R"({"14": [11]})", 400, "parent subject id 14 is not a known subject"},
             {R"({"10": [11], "2147483647": [13]})", 400, "parent subject id 2147483647 is not a known subject"},
             {R"({"2147483648": [11]})", 400, "parent subject id '2147483648' is out of range"},
             {"[1]", 400, "Bad Request"},
         }) {
        // The raw text is sent, so malformed JSON and non-object bodies reach the handler
        // unchanged.
        reply = PostText("/psql/merge-groups", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(Body(reply)["message"], c.message) << c.body;
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();

    // A store failure in the one transaction: neither relation nor names change.
    Break("vx_pseudo_merge");
    reply = Post("/psql/merge-groups", json{{"10", {11, 13}}});
    ASSERT_EQ(reply.status, 200);
    body = Body(reply);
    EXPECT_EQ(body["processed_groups"], 0);
    EXPECT_EQ(body["updated_data"]["10"]["status"], "failed");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
    Mend("vx_pseudo_merge");
    // With the relation table mended and face updates failing, the group is still not stored.
    Break("vx_face_db", "UPDATE");
    reply = Post("/psql/merge-groups", json{{"10", {11}}});
    EXPECT_EQ(Body(reply)["processed_groups"], 0);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
}

// Any subject the store handed out may head a group, also one whose own
// faces are gone; an id the sequence never handed out may not.
TEST_F(MergeTest, ParentsWithoutFacesMergeUnlessTheirIdWasNeverHandedOut) {
    Seed({Row(Axis(1), 10), Row(Axis(2), 11, "Ida"), Row(Axis(3), 12), Row(Axis(4), 13), Row(Axis(5), 16)});
    // Ids up to 20 were handed out; 15 never got a stored face.
    Admin("SELECT setval('subject_id_sequence', 20)");
    // Dates 12's only face before the expiry cutoff below, so the expiry removes it.
    Admin("UPDATE vx_face_db SET created_at = '2001-01-01 00:00:00+00' WHERE subject_id = 12");
    Start();
    // 10 loses its only face by a drop, 12 its by expiry; their children stay.
    ASSERT_EQ(Post("/psql/drop_instance", json::array({Uid(10)})).status, 200);
    const auto expired = PostText("/psql/expire?before=1009843200000", "");  // 2002-01-01 UTC
    ASSERT_EQ(expired.status, 200);
    // Exactly one face expires, namely 12's; 10's face is already dropped.
    ASSERT_EQ(Body(expired)["unique_id"].size(), 1u);
    ASSERT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id IN (10, 12, 15)"), 0);

    struct Case {
        const char *name;
        std::string body;
        int status;
        std::string message;  // of a refusal
        uint32_t child;       // of a merge
        int childAxis;
        const char *childName;
    };
    // 21 is in range but above the sequence's 20, so it is refused as unknown. The 2147483647 and
    // 2147483648 cases repeat the boundary against these parents.
    const Case cases[] = {
        {"above the last id handed out", R"({"21": [16]})", 400, "parent subject id 21 is not a known subject", 0, 0,
         nullptr},
        {"the last 32-bit id", R"({"2147483647": [16]})", 400,
         "parent subject id 2147483647 is not a known subject", 0, 0, nullptr},
        {"past the 32-bit ids", R"({"2147483648": [16]})", 400, "parent subject id '2147483648' is out of range", 0,
         0, nullptr},
        {"faces dropped", R"({"10": [11]})", 200, "", 11, 2, "Ida"},
        {"faces expired", R"({"12": [13]})", 200, "", 13, 4, nullptr},
        {"handed out, never stored", R"({"15": [16]})", 200, "", 16, 5, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case takes its own snapshot, since the earlier cases' merges change the store.
        const std::string before = Snapshot();
        const auto reply = PostText("/psql/merge-groups", c.body);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        if (c.status != 200) {
            EXPECT_EQ(Body(reply)["message"], c.message);
            EXPECT_EQ(Snapshot(), before);
            continue;
        }
        const json body = Body(reply);
        EXPECT_EQ(body["processed_groups"], 1);
        EXPECT_EQ(body["status"], "success");
        // Each request holds one group, so the first entry of updated_data is that group.
        const uint32_t parent = body["updated_data"].begin().value()["parent_subject_id"];
        EXPECT_EQ(body["updated_data"].begin().value()["child_subject_ids"], json({c.child}));
        EXPECT_EQ(Count("SELECT count(*) FROM vx_pseudo_merge WHERE parent_subject_id = " + std::to_string(parent) +
                        " AND child_subject_ids = ARRAY[" + std::to_string(c.child) + "]"),
                  1);
        // A parent without faces gives no name. 11 keeps its own "Ida", and the unnamed children
        // stay NULL.
        EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE subject_id = " + std::to_string(c.child)),
                  c.childName ? c.childName : "NULL");
        // The child's face is found under its parent's id.
        const json found = Body(Post("/search/subjects", {{"1", Request(Axis(c.childAxis))}}));
        // Search finds the child's face under its parent's id: 10, 12 or 15.
        EXPECT_EQ(found["searched_instances"]["1"]["subject_id"], parent);
        EXPECT_MEMORY_MATCHES_STORE();
    }
    // The three accepted merges leave three groups in memory.
    EXPECT_EQ(FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::PseudoMergeGroups(*face).size(); }), 3u);
}

}  // namespace
