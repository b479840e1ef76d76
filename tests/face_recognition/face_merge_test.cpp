// Pseudo-merging over HTTP: groups flattened on a working copy, stored with
// their names in one transaction, and nothing stored when one is refused.
#include "change_test_fixture.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

class MergeTest : public ChangeTest {};

TEST_F(MergeTest, GroupsFlattenAndNamesReachEveryMember) {
    Seed({Row(Axis(1), 5), Row(Axis(2), 6, "Ida"), Row(Axis(3), 7), Row(Axis(4), 8), Row(Axis(5), 9)});
    Start();
    auto reply = Post("/psql/merge-groups", json{{"5", {6, "7"}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    json body = Body(reply);
    EXPECT_EQ(body["processed_groups"], 1);
    EXPECT_EQ(body["total_cache_size"], 1);
    EXPECT_EQ(body["status"], "success");
    EXPECT_EQ(body["updated_data"]["5"],
              (json{{"parent_subject_id", 5}, {"child_subject_ids", {6, 7}}, {"original_request", {6, 7}},
                    {"status", "success"}, {"flattened", false}}));
    // The child's verified name reaches the parent and every child.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Ida'"), 3);
    EXPECT_MEMORY_MATCHES_STORE();

    reply = Post("/psql/merge-groups", json{{"8", {5}}, {"9", json::array()}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    body = Body(reply);
    EXPECT_EQ(body["processed_groups"], 1);
    EXPECT_EQ(body["updated_data"]["8"]["child_subject_ids"], json({5, 6, 7}));
    EXPECT_EQ(body["updated_data"]["8"]["flattened"], true);
    EXPECT_EQ(body["updated_data"]["8"]["note"], "Hierarchical relationships were flattened");
    EXPECT_FALSE(body["updated_data"].contains("9"));
    EXPECT_EQ(Text("SELECT string_agg(parent_subject_id || ':' || child_subject_ids::text, ' ') FROM vx_pseudo_merge"),
              "8:{5,6,7}");
    EXPECT_EQ(FaceOpInspector::MergeRelationships(*face).at(7), 8u);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_name = 'Ida'"), 4);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(MergeTest, ARefusedOrFailedRequestStoresNothing) {
    Seed({Row(Axis(1), 10, "Jo"), Row(Axis(2), 11), Row(Axis(3), 12), Row(Axis(4), 13)});
    Start();
    const std::string before = Snapshot();

    // "10" comes first and would be stored; "12" refers to itself.
    auto reply = Post("/psql/merge-groups", json{{"10", {11}}, {"12", {12}}});
    ASSERT_EQ(reply.status, 200);
    json body = Body(reply);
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
    for (const Case &c : std::vector<Case>{
             {R"({"10": ["x"]})", 400, "Error processing merge groups"},
             {R"({"1x": [11]})", 400, "Error processing merge groups"},
             {R"({"-10": [11]})", 400, "Error processing merge groups"},
             {R"({"4294967306": [11]})", 400, "parent subject id '4294967306' is out of range"},
             {R"({"10": [4294967307]})", 400, "child subject id 4294967307 is out of range"},
             {R"({"10": [-11]})", 400, "Error processing merge groups"},
             {R"({"10": [11.5]})", 400, "Error processing merge groups"},
             {R"({"14": [11]})", 400, "parent subject id 14 holds no face"},
             {R"({"10": [11], "2147483647": [13]})", 400, "parent subject id 2147483647 holds no face"},
             {R"({"2147483648": [11]})", 400, "parent subject id '2147483648' is out of range"},
             {"[1]", 400, "Bad Request"},
         }) {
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
    Break("vx_face_db", "UPDATE");
    reply = Post("/psql/merge-groups", json{{"10", {11}}});
    EXPECT_EQ(Body(reply)["processed_groups"], 0);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
}

}  // namespace
