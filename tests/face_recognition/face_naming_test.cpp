// Naming subjects over HTTP: one transaction per request, and memory taking
// every named subject's committed rows where the placement rule puts them.
#include "change_test_fixture.h"

using namespace face_service_test;

namespace {

class NamingTest : public ChangeTest {};

Records Many(int axis, int32_t subject, int n, const std::string &name, bool verified, bool valid = true) {
    Records rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back(Row(Near(axis, 100 + i, 0.95f), subject, name, verified, valid));
    }
    return rows;
}

TEST_F(NamingTest, MixedRequestPlacesEveryRowAsARestartWould) {
    Records seed;
    for (auto rows : {Many(1, 801, 3, "", true), Many(1, 801, 1, "", false), Many(2, 802, 2, "Bea", true),
                      Many(3, 803, 2, "Cid", true, false), Many(4, 804, 50, "", false),
                      Many(5, 805, 2, "", true, false)}) {
        seed.insert(seed.end(), rows.begin(), rows.end());
    }
    Seed(seed);
    Start();
    EXPECT_MEMORY_MATCHES_STORE();

    // assign, unassign, rename with invalid embeddings, a subject without
    // verified rows, and an invalid unnamed subject, all in one request.
    const json request = {{"Ann", 801}, {"", 802}, {"Cyd", 803}, {"Dee", 804}, {"O'Neil \"Zoë\"", 805}};
    const auto reply = Post("/psql/nameassign", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = Body(reply);
    EXPECT_EQ(body["updated_subject"],
              json({{"Ann", 801}, {"", 802}, {"Cyd", 803}, {"Dee", 804}, {"O'Neil \"Zoë\"", 805}}));
    EXPECT_TRUE(body["elapsed_time"].is_number_integer());
    EXPECT_MEMORY_MATCHES_STORE();

    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 801 AND subject_name = 'Ann'"), 4);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 801 AND is_verified"), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 802 AND subject_name IS NULL"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 803 AND subject_name = 'Cyd'"), 2);
    // Without verified rows, 41 of 50 become the subject's pivots.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 804 AND is_verified"), 41);
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE subject_id = 805 LIMIT 1"), "O'Neil \"Zoë\"");
    EXPECT_EQ(Held("known").size(), 3u + 41u);
    EXPECT_EQ(Held("unknown").size(), 2u);
    EXPECT_EQ(Held("invalid_known").size(), 4u);
    EXPECT_TRUE(Held("invalid_unknown").empty());

    // Restarting loads the same.
    Stop();
    Start();
    EXPECT_MEMORY_MATCHES_STORE();
    EXPECT_EQ(Held("known").size(), 44u);
}

TEST_F(NamingTest, InconsistentSubjectsAndMergeGroups) {
    Records seed = Many(1, 811, 2, "Eve", true);
    seed.push_back(Row(Axis(2), 811, "", true));
    for (auto rows : {Many(3, 812, 1, "812", true), Many(4, 813, 2, "", true), Many(5, 814, 2, "", true)}) {
        seed.insert(seed.end(), rows.begin(), rows.end());
    }
    Seed(seed);
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (813, '{814}')");
    Start();
    ASSERT_EQ(Post("/psql/nameassign", json{{"Eve", 811}, {"Gus", 813}}).status, 200);
    EXPECT_MEMORY_MATCHES_STORE();
    // Partly named: all names cleared first, then named as an unnamed subject.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 811 AND subject_name = 'Eve'"), 3);
    // A parent's name reaches its children.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 814 AND subject_name = 'Gus'"), 2);

    // A subject named with its own id text is cleared, then takes the new name.
    ASSERT_EQ(Post("/psql/nameassign", json{{"Hal", 812}, {"Nobody", 899}}).status, 200);
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE subject_id = 812"), "Hal");
    EXPECT_MEMORY_MATCHES_STORE();
}

TEST_F(NamingTest, RefusedAndFailedRequestsChangeNothing) {
    Seed(Many(1, 821, 2, "", true));
    Start();
    const std::string before = Snapshot();
    const std::string parse = "can not parse input json, should be {string: uint32_t}";
    struct Case {
        std::string body;
        std::string type;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"Ann": 821})", "text/plain", "not json application"},
        {"not json", "application/json", "null json"},
        {"[821]", "application/json", parse},
        {R"({"Ann": "821"})", "application/json", parse},
        {R"({"Ann": -1})", "application/json", "subject id -1 of 'Ann' is out of range"},
        {R"({"Ann": 2147483648})", "application/json", "subject id 2147483648 of 'Ann' is out of range"},
        {R"({"Ann": 4294967301})", "application/json", "subject id 4294967301 of 'Ann' is out of range"},
        {R"({"Ann": 821.5})", "application/json", parse},
        {R"({"Ann": 1e20})", "application/json", parse},
        {"{\"" + std::string(256, 'x') + "\": 821}", "application/json",
         "subject name of subject 821 is longer than 255 characters or holds a NUL character"},
    };
    for (const auto &c : cases) {
        const auto reply = PostText("/psql/nameassign", c.body, c.type);
        EXPECT_EQ(reply.status, 400) << c.body;
        EXPECT_EQ(Body(reply)["message"], c.message) << c.body;
    }
    EXPECT_EQ(Snapshot(), before);
    EXPECT_MEMORY_MATCHES_STORE();

    // A 255-character name is data.
    EXPECT_EQ(Post("/psql/nameassign", json{{std::string(255, 'y'), 821}}).status, 200);
    EXPECT_MEMORY_MATCHES_STORE();
    const std::string named = Snapshot();

    Break("vx_face_db", "UPDATE");
    const auto reply = Post("/psql/nameassign", json{{"Zed", 821}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Snapshot(), named);
    EXPECT_MEMORY_MATCHES_STORE();
}

}  // namespace
