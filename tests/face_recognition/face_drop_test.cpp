// Dropping instances and subjects and expiring old ones over HTTP: one
// transaction each, memory following the committed rows, failures changing
// nothing.
#include "change_test_fixture.h"

#include <chrono>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

// Adds nothing to ChangeTest; the tests below use its Seed, Start, Post/PostText, Break/Mend,
// Snapshot and EXPECT_MEMORY_MATCHES_STORE helpers.
class DropTest : public ChangeTest {};

TEST_F(DropTest, DropInstancesDeletesOrRegroups) {
    // Subjects 40 and 41 get two rows each, 42 gets three (a Near(5, 6, 0.99f) row beside Axis(5),
    // plus the row the regroup step treats as invalid) and 43 gets one; the drops below pick rows
    // through Uid by subject.
    Seed({Row(Axis(1), 40, "Lu"), Row(Axis(2), 40, "Lu", true, false), Row(Axis(3), 41), Row(Axis(4), 41, "", false),
          Row(Near(5, 6, 0.99f), 42), Row(Axis(5), 42), Row(Axis(7), 42, "", true, false), Row(Axis(9), 43)});
    Start();
    // This embedding for subject 40 is held only in memory. The failed delete must keep it, and
    // the successful drop must remove subject 40 from memory entirely, this entry included.
    FaceOpInspector::PersonEmbeddings(*face)[40].push_back({Axis(50), 1});
    // Taken after the in-memory push, so later comparisons start from that state.
    const std::string before = Snapshot();

    // Each body is valid JSON but not an array of non-negative integers: an object, a string id, a
    // negative, a fraction, and 1e20, which is past the 64-bit unsigned maximum of about 1.8e19.
    // All of them get 400 with one message.
    for (const std::string body : {"{\"a\": 1}", "[\"1\"]", "[-1]", "[1.5]", "[1e20]"}) {
        const auto reply = PostText("/psql/drop_instance", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(Body(reply)["message"], "parse json object failed") << body;
    }
    // Text that is not JSON at all gets its own message.
    EXPECT_EQ(Body(PostText("/psql/drop_instance", "x"))["message"], "null reqJson");
    // Ids that match no row get the short reply, without "elapsed_time".
    for (const std::string query : {"", "?regroup=true"}) {
        auto reply = Post("/psql/drop_instance" + query, json::array({987654321}));
        ASSERT_EQ(reply.status, 200);
        // Comparing the whole body also shows that with regroup=true an unmatched request still
        // answers with deleted_unique_ids, unlike the regroup reply further down.
        EXPECT_EQ(Body(reply), (json{{"code", 200},
                                     {"message", "OK"},
                                     {"deleted_unique_ids", json::array()},
                                     {"psql_status", false}}))
            << query;
    }
    auto reply = Post("/psql/drop_instance", json::array({987654321}));

    // A failed delete deletes nothing and keeps memory.
    Break("vx_face_db", "DELETE");
    // DELETE on vx_face_db fails until Mend, yet the request still answers 200; the failure shows
    // only as psql_status false and an empty list.
    reply = Post("/psql/drop_instance", json::array({Uid(40, 0), Uid(41, 0)}));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["psql_status"], false);
    EXPECT_EQ(Body(reply)["deleted_unique_ids"], json::array());
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
    Mend("vx_face_db");

    // These four ids are every seeded row of subjects 40 and 41. The reply must echo them in
    // request order, since JSON arrays compare element by element.
    const std::vector<uint64_t> dropped = {Uid(40, 0), Uid(40, 1), Uid(41, 0), Uid(41, 1)};
    reply = Post("/psql/drop_instance", dropped);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["psql_status"], true);
    EXPECT_EQ(Body(reply)["deleted_unique_ids"], json(dropped));
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id IN (40, 41)"), 0);
    EXPECT_EQ(FaceOpInspector::PersonEmbeddings(*face).count(40), 0u);
    EXPECT_MEMORY_MATCHES_STORE();

    // Regrouping: near-duplicates share a new subject, the invalid row stays
    // in "invalid_unknown", every row is verified and in memory.
    const uint64_t invalidRow = Uid(42, 2);
    reply = PostText("/psql/drop_instance?regroup=true", json({Uid(42, 0), Uid(42, 1), invalidRow}).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // With regroup the reply carries updated_subject_group instead of deleted_unique_ids. At least
    // two groups are expected from the three rows of subject 42.
    const json groups = Body(reply)["updated_subject_group"];
    EXPECT_EQ(Body(reply)["psql_status"], true);
    EXPECT_FALSE(Body(reply).contains("deleted_unique_ids"));
    EXPECT_GE(groups.size(), 2u);
    // No row keeps subject 42, yet the invalid row still exists and is verified, so regrouping
    // moves rows rather than deleting them.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 42"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE is_verified AND uid = " + std::to_string(invalidRow)), 1);
    EXPECT_EQ(Held("invalid_unknown").count(invalidRow), 1u);
    EXPECT_MEMORY_MATCHES_STORE();

    // "regroup=1" deletes.
    reply = PostText("/psql/drop_instance?regroup=1", json({Uid(43)}).dump());
    // Only the exact value true selects regrouping; "1" falls back to deleting, so the single row
    // of subject 43 is reported deleted.
    EXPECT_EQ(Body(reply)["deleted_unique_ids"].size(), 1u);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(DropTest, DropSubjectsTakesGroupsAlong) {
    // Subjects 5, 6 and 7 share the name Max, while 8, 9 and 10 are unnamed; each has one row.
    Seed({Row(Axis(1), 5, "Max"), Row(Axis(2), 6, "Max"), Row(Axis(3), 7, "Max"), Row(Axis(4), 8), Row(Axis(5), 9),
          Row(Axis(6), 10)});
    // Two groups: parent 5 with children 6 and 7, and parent 8 with children 9 and 10.
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (5, '{6,7}'), (8, '{9,10}')");
    Start();
    // Subject 9 gets an embedding held only in memory, which dropping 9 must remove along with the
    // rest of its entry.
    FaceOpInspector::PersonEmbeddings(*face)[9].push_back({Axis(50), 1});
    const std::string before = Snapshot();

    struct Case {
        std::string body;
        std::string message;
    };
    // Each of these gets 400 with a distinct message: a missing or misplaced subjectIds key, a
    // wrongly typed list, the id 4294967301 (2^32 + 5, past the 32-bit range) and an empty list.
    for (const Case &c : std::vector<Case>{
             {"[5]", "Invalid or missing 'subjectIds' field in request"},
             {R"({"ids": [5]})", "Invalid or missing 'subjectIds' field in request"},
             {R"({"subjectIds": 5})", "parse json object failed"},
             {R"({"subjectIds": ["5"]})", "parse json object failed"},
             {R"({"subjectIds": [-5]})", "parse json object failed"},
             {R"({"subjectIds": [5.5]})", "parse json object failed"},
             {R"({"subjectIds": [4294967301]})", "subject id 4294967301 is out of range"},
             {R"({"subjectIds": []})", "No action taken: empty subject IDs list"},
         }) {
        const auto reply = PostText("/psql/drop_subject", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(Body(reply)["message"], c.message) << c.body;
    }
    // With vx_pseudo_merge broken, the drop fails as a whole: the vx_face_db rows stay too, so
    // rows and groups change in one transaction.
    Break("vx_pseudo_merge");
    auto reply = Post("/psql/drop_subject", json{{"subjectIds", {5, 9}}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["psql_status"], false);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
    Mend("vx_pseudo_merge");

    // The parent 5 goes with its children; the child 9 leaves its group.
    reply = Post("/psql/drop_subject", json{{"subjectIds", {5, 9}}});
    // Four rows go: 5 with its children 6 and 7, plus 9. The two left are 8 and 10, and the merge
    // table keeps only group 8, now with child 10 alone.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["psql_status"], true);
    EXPECT_EQ(Body(reply)["deleted_unique_ids"].size(), 4u);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 2);
    EXPECT_EQ(Text("SELECT string_agg(parent_subject_id || ':' || child_subject_ids::text, ' ') FROM vx_pseudo_merge"),
              "8:{10}");
    EXPECT_EQ(FaceOpInspector::PersonEmbeddings(*face).count(9), 0u);
    EXPECT_MEMORY_MATCHES_STORE();

    // Subjects without rows: nothing to do.
    reply = Post("/psql/drop_subject", json{{"subjectIds", {77}}});
    // The status is not checked here; an empty deleted list is the whole result.
    EXPECT_EQ(Body(reply)["deleted_unique_ids"], json::array());
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(DropTest, ExpireDeletesOldAnonymousRowsOfACamera) {
    // Subject 50 is named Ned, 51 has two unnamed rows, 52 holds the invalid row and 53 has one
    // row.
    Seed({Row(Axis(1), 50, "Ned"), Row(Axis(2), 51), Row(Axis(3), 51, "", false), Row(Axis(4), 52, "", true, false),
          Row(Axis(5), 53)});
    // Every row is set to cam-1 and stamped exactly at t2020, then subject 53 is moved to cam-2.
    Admin("UPDATE vx_face_db SET camera_id = 'cam-1', created_at = '2020-01-01 00:00:00+00'");
    Admin("UPDATE vx_face_db SET camera_id = 'cam-2' WHERE subject_id = 53");
    Start();
    const std::string before = Snapshot();
    const std::string t2020 = "1577836800000";  // 2020-01-01 00:00:00 UTC

    // Missing, unreadable, negative or fractional before values delete nothing and still answer
    // 200. The last value is one millisecond before the rows' stamp; with before equal to t2020
    // they are deleted further down, so a row stamped exactly at before is expired.
    for (const std::string query : {"", "?before=abc", "?before=12abc", "?before=-5", "?before=1.5",
                                    "?before=1577836799999"}) {
        const auto reply = PostText("/psql/expire" + query, "");
        EXPECT_EQ(reply.status, 200) << query;
        EXPECT_EQ(Body(reply)["unique_id"], json::array()) << query;
    }
    // With no parameter at all, the reply also says nothing was deleted.
    EXPECT_EQ(Body(PostText("/psql/expire", ""))["message"], "nothing deleted");
    // Times the store cannot hold are bad input; the last one it holds is served.
    for (const std::string late : {"9224318016000000", "99999999999999999", "99999999999999999999999"}) {
        const auto reply = PostText("/psql/expire?before=" + late, "");
        EXPECT_EQ(reply.status, 400) << late;
        EXPECT_EQ(Body(reply)["message"], "before: " + late + " is past the latest time the face store holds");
    }
    // One below the first refused value is still accepted, and camera_id none matches no row.
    EXPECT_EQ(PostText("/psql/expire?before=9224318015999999&camera_id=none", "").status, 200);
    // A quote in the camera id is data.
    auto reply = PostText("/psql/expire?before=" + t2020 + "&camera_id=x%27%20OR%20%271%27%3D%271", "");
    EXPECT_EQ(Body(reply)["unique_id"], json::array());
    EXPECT_EQ(Snapshot(), before);

    Break("vx_face_db", "DELETE");
    reply = PostText("/psql/expire?before=" + t2020, "");
    // Unlike the drop endpoints, a failed expire answers 500 rather than 200 with psql_status
    // false.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
    Mend("vx_face_db");

    reply = PostText("/psql/expire?before=" + t2020 + "&camera_id=cam-1", "");
    ASSERT_EQ(reply.status, 200);
    // Three cam-1 rows go: both rows of 51 and the invalid row of 52. Ned's named row and subject
    // 53 on cam-2 stay.
    EXPECT_EQ(Body(reply)["unique_id"].size(), 3u);
    // Named rows and the other camera's stay; the invalid one left memory too.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 2);
    EXPECT_TRUE(Held("invalid_unknown").empty());
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(DropTest, ExpiringVerifiedUnnamedRowsLooksThemUpAgain) {
    // 60: unverified; 61: verified and unnamed, so in "unknown".
    Seed({Row(Axis(1), 60, "", false), Row(Axis(2), 61)});
    Start();
    struct Case {
        int subject;
        bool lookedUp;
    };
    // Only expiring subject 61, the verified unnamed one, is expected to log new instances.
    for (const Case &c : std::vector<Case>{{60, false}, {61, true}}) {
        SCOPED_TRACE(c.subject);
        // Only the case's subject is aged, and any other row is stamped now(), so exactly one row
        // qualifies per round. In the second round subject 60 is already gone, so only 61 remains.
        Admin("UPDATE vx_face_db SET created_at = CASE WHEN subject_id = " + std::to_string(c.subject) +
              " THEN '2020-01-01 00:00:00+00'::timestamptz ELSE now() END");
        // Its count of lines containing " new instances" tells whether the expired row was looked
        // up again.
        psql_test::LogCapture log;
        const auto reply = PostText("/psql/expire?before=1577836800000", "");
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(Body(reply)["unique_id"].size(), 1u);
        EXPECT_EQ(log.CountContaining(" new instances") > 0, c.lookedUp);
        EXPECT_MEMORY_MATCHES_STORE();
    }
}

}  // namespace
