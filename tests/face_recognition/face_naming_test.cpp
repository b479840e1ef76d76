// Naming subjects over HTTP: one transaction per request, and memory taking
// every named subject's committed rows where the placement rule puts them.
#include "change_test_fixture.h"

#include <map>
#include <set>
#include <utility>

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

// Which subjects a name finds in "known": the ids GET /db/known/subjects/<name>
// answers with, and GET /db/known/query's "found".
std::pair<std::set<int>, std::string> Finds(unsigned short port, const std::string &name) {
    const auto subjects = net_test::Fetch(port, "GET", "/db/known/subjects/" + name);
    const auto query = net_test::Fetch(port, "GET", "/db/known/query?subject=" + name);
    std::set<int> ids;
    const json list = json::parse(subjects.body)["subject"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_null()) {
            ids.insert(static_cast<int>(i));
        }
    }
    return {ids, json::parse(query.body)["found"].get<std::string>()};
}

TEST_F(NamingTest, ANameSubjectsShareFindsWhatARestartFinds) {
    Records seed;
    for (int32_t subject : {11, 12, 21, 22}) {
        auto rows = Many(subject, subject, 2, "", true);
        seed.insert(seed.end(), rows.begin(), rows.end());
    }
    Seed(seed);
    Start();
    struct Case {
        const char *name;
        std::vector<json> requests;
        std::string probe;
        std::set<int> finds;
    };
    const Case cases[] = {
        // One of two subjects named alike is renamed: the other keeps the name.
        {"renamed away", {{{"carol", 11}}, {{"carol", 12}}, {{"dave", 12}}}, "carol", {11}},
        // Renamed to a name a higher subject holds: a load in subject-id order
        // leaves the name with the higher one.
        {"renamed onto", {{{"erin", 22}}, {{"fay", 21}}, {{"erin", 21}}}, "erin", {22}},
    };
    std::map<std::string, std::pair<std::set<int>, std::string>> answers;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &request : c.requests) {
            ASSERT_EQ(Post("/psql/nameassign", request).status, 200) << request.dump();
        }
        EXPECT_EQ(Finds(port, c.probe), std::make_pair(c.finds, std::string("true")));
        EXPECT_MEMORY_MATCHES_STORE();
    }
    for (const char *name : {"carol", "dave", "erin", "fay"}) {
        answers[name] = Finds(port, name);
    }
    Stop();
    Start();
    for (const auto &[name, before] : answers) {
        EXPECT_EQ(Finds(port, name), before) << name;
    }
}

// Rows older versions stored with embeddings no database holds stay
// unverified when a subject is named or left without verified rows.
TEST_F(NamingTest, NamingAndMovingLeaveRowsMemoryCannotHoldUnverified) {
    Records seed = Many(3, 31, 2, "", false);
    // 41's short row comes before its other full one, the first a choice of
    // pivots among equals would take.
    for (auto rows : {Records{Row({0.5f, 0.5f, 0.5f}, 31, "", false)}, Many(4, 41, 1, "", false),
                      Records{Row({0.25f, 0.75f}, 41, "", false), Row(Near(4, 101, 0.95f), 41, "", false)},
                      Many(5, 42, 1, "", true)}) {
        seed.insert(seed.end(), rows.begin(), rows.end());
    }
    Seed(seed);
    Start();
    ASSERT_EQ(Post("/psql/nameassign", json{{"Gil", 31}}).status, 200);
    // Moving a row out of 41 leaves it without verified rows: pivots are chosen.
    const auto moved = Uid(41);
    ASSERT_EQ(Post("/psql/move_instance", json{{"42", {moved}}}).status, 200);

    // Verified rows of a subject by embedding length.
    const auto verified = [&](int subject) {
        std::map<long long, long long> byLength;
        for (const auto &r : Admin("SELECT json_array_length(embed), count(*) FILTER (WHERE is_verified) "
                                   "FROM vx_face_db WHERE subject_id = " + std::to_string(subject) +
                                   " GROUP BY 1")) {
            byLength[r[0].as<long long>()] = r[1].as<long long>();
        }
        return byLength;
    };
    EXPECT_EQ(verified(31), (std::map<long long, long long>{{3, 0}, {512, 2}}));
    EXPECT_EQ(verified(41), (std::map<long long, long long>{{2, 0}, {512, 1}}));
    EXPECT_MEMORY_MATCHES_STORE();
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
