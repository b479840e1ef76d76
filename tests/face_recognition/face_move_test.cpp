// Moving instances over HTTP: validation texts, placement of every touched
// row, pivots for emptied sources, person embeddings, and refused targets.
#include "change_test_fixture.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

class MoveTest : public ChangeTest {};

TEST_F(MoveTest, ValidationTextsAndRefusalsChangeNothing) {
    Seed({Row(Axis(1), 20), Row(Axis(2), 21)});
    Start();
    const std::string before = Snapshot();
    struct Case {
        std::string body;
        std::string message;
    };
    for (const Case &c : std::vector<Case>{
             {"{}", "Empty JSON object provided"},
             {"[]", "Empty JSON object provided"},
             {"[1]", "JSON must be an object"},
             {R"({"7": 3})", "Value for subject ID '7' must be an array"},
             {R"({"7": []})", "Instance list for subject ID '7' cannot be empty"},
             {R"({"7": [1, true]})", "Invalid element type at index 1 in subject ID '7' (must be number or numeric string)"},
             {R"({"7": ["a1"]})", "Non-numeric string 'a1' at index 0 in subject ID '7'"},
             {R"({"7": ["12abc"]})", "Non-numeric string '12abc' at index 0 in subject ID '7'"},
             {R"({"7": [-1]})", "Invalid numeric value at index 0 in subject ID '7'"},
             {R"({"7": [1.5]})", "Invalid numeric value at index 0 in subject ID '7'"},
             {R"({"7": [1e20]})", "Invalid numeric value at index 0 in subject ID '7'"},
             {R"({"12abc": [1]})", "Subject ID key '12abc' is not a valid number"},
             {R"({"4294967301": [1]})", "Subject ID key '4294967301' is not a valid number"},
             {R"({"4294967295": [1]})", "Subject ID key '4294967295' is not a valid number"},
             // "12" is checked before "7".
             {R"({"7": [], "12": 3})", "Value for subject ID '12' must be an array"},
         }) {
        const auto reply = PostText("/psql/move_instance", c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(Body(reply)["message"], c.message) << c.body;
    }
    EXPECT_EQ(PostText("/psql/move_instance", "x").status, 400);
    EXPECT_EQ(Body(PostText("/psql/move_instance", "x"))["message"], "null reqJson");
    EXPECT_EQ(Body(PostText("/psql/move_instance", "{}", "text/plain"))["message"], "not json application");

    // A target no row has and the sequence never handed out.
    auto reply = Post("/psql/move_instance", json{{"99999", {Uid(20)}}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply)["message"], "Target subject id '99999' is not a known subject");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();

    Break("vx_face_db", "UPDATE");
    reply = Post("/psql/move_instance", json{{"21", {Uid(20)}}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(MoveTest, RowsLandWhereARestartPutsThem) {
    // 30: named "Kim" (valid and invalid rows); 31: unnamed, one verified row
    // and two unverified ones; 32: unnamed target.
    Seed({Row(Axis(1), 30, "Kim"), Row(Axis(2), 30, "Kim", true, false), Row(Axis(3), 30, "Kim", false),
          Row(Axis(4), 31), Row(Near(5, 6, 0.9f), 31, "", false), Row(Axis(5), 31, "", false),
          Row(Axis(7), 32), Row(Axis(8), 33, "", true, false)});
    Start();
    auto &embeddings = FaceOpInspector::PersonEmbeddings(*face);
    embeddings[31].push_back({Axis(40), 1});
    embeddings[32].push_back({Axis(41), 2});
    const uint64_t kimValid = Uid(30, 0);
    const uint64_t kimInvalid = Uid(30, 1);
    const uint64_t only31 = Uid(31, 0);
    const uint64_t invalid33 = Uid(33, 0);

    // To the unnamed 32: a named valid row, a named invalid one, the only
    // verified row of 31, an invalid unnamed one, and 32's own row.
    auto reply = Post("/psql/move_instance",
                      json{{"32", {kimValid, std::to_string(kimInvalid), only31, invalid33, Uid(32)}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(Body(reply)["elapsed_time"].is_number_integer());
    EXPECT_MEMORY_MATCHES_STORE();
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 32 AND subject_name IS NULL"), 5);
    EXPECT_EQ(Held("unknown").count(kimValid), 1u);
    EXPECT_EQ(Held("invalid_unknown").count(kimInvalid), 1u);
    EXPECT_EQ(Held("invalid_unknown").count(invalid33), 1u);
    // 31 kept only unverified rows: its pivots become verified and searchable.
    EXPECT_GE(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 31 AND is_verified"), 1);
    // Embeddings of the sources follow; the target's own stay once.
    EXPECT_EQ(embeddings.count(31), 0u);
    ASSERT_EQ(embeddings.at(32).size(), 2u);

    // To the named 30: rows take its name and go to "known".
    reply = Post("/psql/move_instance", json{{"30", {kimValid}}});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(kimValid)), "Kim");
    EXPECT_EQ(Held("known").count(kimValid), 1u);
    EXPECT_MEMORY_MATCHES_STORE();

    // Ids that match no row change nothing.
    EXPECT_EQ(Post("/psql/move_instance", json{{"30", {987654321}}}).status, 200);
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(MoveTest, ASourceSubjectNoDatabaseHoldsByItsIdIsLogged) {
    // 40: in "unknown" under its id; 41: unverified only, so in no database;
    // 42: in "known", where it goes by its name.
    Seed({Row(Axis(1), 40), Row(Axis(2), 41, "", false), Row(Axis(3), 42, "Kim"), Row(Axis(4), 43)});
    Start();
    struct Case {
        int source;
        bool logged;
    };
    for (const Case &c : std::vector<Case>{{40, false}, {41, true}, {42, true}}) {
        SCOPED_TRACE(c.source);
        psql_test::LogCapture log;
        ASSERT_EQ(Post("/psql/move_instance", json{{"43", {Uid(c.source)}}}).status, 200);
        EXPECT_EQ(log.Has("Subject id " + std::to_string(c.source) + " not found in any db"), c.logged);
        EXPECT_MEMORY_MATCHES_STORE();
    }
}

}  // namespace
