// FaceOp start-up over a fresh and a filled face store (stored levels, the
// four searchable databases, name write-back, pose filter, failed select),
// the route table, and face search over HTTP.
#include "face_service_fixture.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

// Seeds only the schema, so the service starts with nothing loaded and every route must still be
// registered and answer.
TEST_F(FaceServiceTest, FreshStoreServesPingVersionAndEveryRoute) {
    Seed({});
    Start();
    // Starting the service makes exactly one index whose definition covers subject_id on
    // vx_face_db.
    EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE tablename = 'vx_face_db' "
                    "AND indexdef LIKE '%(subject_id)%'"),
              1);
    // modelDir names a directory without models, so no recognizer is built, yet Start still
    // succeeds.
    EXPECT_FALSE(FaceOpInspector::HasRecognizer(*face));

    const auto ping = net_test::Fetch(port, "GET", "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "\npong");
    const auto version = net_test::Fetch(port, "GET", "/version");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, "1.10.4\n");

    // A JSON body reaches the route, which answers 501 with a JSON message.
    const auto match = Post("/psql/match-person", json::object());
    EXPECT_EQ(match.status, 501);
    EXPECT_EQ(Body(match)["message"], "Not Implemented");
    // A text/plain body is refused with 400, and the JSON error body repeats that status in its
    // code field.
    const auto matchText = net_test::Fetch(port, "POST", "/psql/match-person", "x", "text/plain");
    EXPECT_EQ(matchText.status, 400);
    EXPECT_EQ(Body(matchText)["code"], 400);

    // Nothing stored, nothing found.
    const auto search = Post("/search/subjects", {{"1", Request(Axis(0))}});
    // An empty store still answers 200, with searched_instances present as an empty object rather
    // than missing.
    ASSERT_EQ(search.status, 200);
    EXPECT_EQ(Body(search)["searched_instances"], json::object());
}

// The pose rows pin the limits for known faces: yaw -46 is dropped, while yaw 45 with pitch -40 is
// kept, so both limits are inclusive.
TEST_F(FaceServiceTest, StoredVerifiedRowsFillTheFourDatabasesAndKnownLosesBadPoses) {
    auto badYaw = Row(Axis(5), 100006, "Cy");
    badYaw->yaw = -46.0f;
    auto edgePose = Row(Axis(6), 100007, "Di");
    edgePose->yaw = 45.0f;
    edgePose->pitch = -40.0f;
    auto badYawUnknown = Row(Axis(7), 100008);
    badYawUnknown->yaw = 80.0f;
    // Verified named rows go to known, verified unnamed rows to unknown, and their invalid twins
    // to invalid_known and invalid_unknown. Unverified rows, named or not, are not searchable.
    Seed({Row(Axis(0), 100001, "Ann"), Row(Axis(1), 100002), Row(Axis(2), 100003, "Bea", true, false),
          Row(Axis(3), 100004, "", true, false), Row(Axis(4), 100005, "", false), Row(Axis(8), 100009, "Eve", false),
          badYaw, edgePose, badYawUnknown});
    Start();

    struct Case {
        const char *name;
        int axis;
        bool valid;
        int64_t expected;  // 0: not found
    };
    // Each case queries near its own axis; the isValidEmbed flag picks which pair of databases is
    // searched, so axis 2 with a valid flag finds nothing.
    const Case cases[] = {
        {"known", 0, true, 100001},
        {"unknown", 1, true, 100002},
        {"invalid known", 2, false, 100003},
        {"invalid unknown", 3, false, 100004},
        {"valid face is not searched among invalid ones", 2, true, 0},
        {"unverified unknown", 4, true, 0},
        {"unverified known", 8, true, 0},
        {"known beyond the yaw limit", 5, true, 0},
        {"known at the pose limits", 6, true, 100007},
        {"unknown keeps every pose", 7, true, 100008},
    };
    json request = json::object();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Keys are the case indexes as strings, so each answer in the reply is matched back to its
        // case by key.
        request[std::to_string(i)] = Request(Near(cases[i].axis, 300 + cases[i].axis, 0.99f), {{"isValidEmbed", cases[i].valid}});
    }
    const auto reply = Post("/search/subjects", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json found = Body(reply)["searched_instances"];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string key = std::to_string(i);
        // Expected 0 means the key must be absent from the reply, not present with subject 0.
        if (cases[i].expected == 0) {
            EXPECT_FALSE(found.contains(key)) << found.dump();
        } else {
            ASSERT_TRUE(found.contains(key)) << found.dump();
            EXPECT_EQ(found[key]["subject_id"], cases[i].expected);
        }
    }
}

// Subject 100010 has one row named after its own id, one real name and one unverified unnamed row;
// the real name wins for all three.
TEST_F(FaceServiceTest, KnownNamesAreWrittenBackOnceInOneStatement) {
    auto unnamed = Row(Axis(2), 100010, "", false);
    Seed({Row(Axis(0), 100010, "100010"), Row(Near(0, 1, 0.9f), 100010, "Visitor"), unnamed,
          Row(Axis(3), 100011, "100011"), Row(Axis(4), 100012, "Zed")});
    Start();
    // All three rows of the subject carry the name, including the unverified one and the one that
    // had the id as its name.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 100010 AND subject_name = 'Visitor'"), 3);
    // A subject whose only name is its id keeps that name, since there is nothing else to write
    // back.
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE subject_id = 100011"), "100011");
    const auto reply = Post("/search/subjects", {{"4", Request(Axis(0))}});
    EXPECT_EQ(Body(reply)["searched_instances"]["4"]["subject_id"], 100010);

    // A second start rewrites no row: the rows keep their row versions.
    const std::string before = Text("SELECT string_agg(xmin::text, ',' ORDER BY uid) FROM vx_face_db");
    Stop();
    Start();
    EXPECT_EQ(Text("SELECT string_agg(xmin::text, ',' ORDER BY uid) FROM vx_face_db"), before);
}

TEST_F(FaceServiceTest, NamesWrittenBackAtStartReachTheInvalidPairOnly) {
    // Subject 100030 is named by one row; its unnamed rows are read as
    // "unknown" before the name is written back, and as "invalid_known"
    // after, whichever connection reads them.
    auto unnamedInvalid = Row(Axis(2), 100030, "", true, false);
    Seed({Row(Axis(0), 100030, "Visitor"), Row(Axis(1), 100030), unnamedInvalid});
    Start();
    // The valid query hits the unnamed valid row and the invalid query hits the unnamed invalid
    // row; both report the subject.
    const json found = Body(Post("/search/subjects", {{"1", Request(Axis(1))},
                                                      {"2", Request(Axis(2), {{"isValidEmbed", false}})}}))["searched_instances"];
    EXPECT_EQ(found["1"]["subject_id"], 100030);
    EXPECT_EQ(found["2"]["subject_id"], 100030);
    // The counts show the valid unnamed row stays in unknown while the invalid one moves to
    // invalid_known: the written-back name only reaches the invalid pair.
    EXPECT_EQ(InstancesIn("known"), 1u);
    EXPECT_EQ(InstancesIn("unknown"), 1u);
    EXPECT_EQ(InstancesIn("invalid_known"), 1u);
    EXPECT_EQ(InstancesIn("invalid_unknown"), 0u);
}

TEST_F(FaceServiceTest, StoredAccuracyLevelSetsTheThresholds) {
    struct Case {
        const char *stored;  // nullptr: no stored level
        float unknown, known, recog;
    };
    // The stored text is matched exactly. "High" does not get the high thresholds; it yields the
    // low similarity pair with the medium recognition threshold.
    const Case cases[] = {{"auto", 1.30f, 1.35f, 1.45f},   {nullptr, 1.30f, 1.35f, 1.45f},
                          {"medium", 1.30f, 1.35f, 1.45f}, {"low", 1.24f, 1.30f, 1.35f},
                          {"high", 1.35f, 1.45f, 1.56f},   {"High", 1.24f, 1.30f, 1.45f}};
    Seed({});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "none");
        if (c.stored) {
            // The upsert on uid 1 replaces the previous case's level instead of adding a second
            // row.
            Admin("INSERT INTO vx_face_config (uid, accuracy_config) VALUES (1, " + psql_test::SqlQuote(c.stored) +
                  ") ON CONFLICT (uid) DO UPDATE SET accuracy_config = EXCLUDED.accuracy_config");
        } else {
            Admin("DELETE FROM vx_face_config");
        }
        // Thresholds are read during Init, so no server is needed. The FaceOp is reset before the
        // next case reads the changed row.
        ASSERT_TRUE(Init());
        EXPECT_FLOAT_EQ(FaceOpInspector::SimThresUnknown(*face), c.unknown);
        EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), c.known);
        EXPECT_FLOAT_EQ(FaceOpInspector::RecogThresKnown(*face), c.recog);
        face.reset();
    }
}

TEST_F(FaceServiceTest, FailedSelectFailsInit) {
    Seed({Row(Axis(0), 100020), Row(Axis(1), 100021, "Ann")});
    // Reading the unknown rows now raises an error in the server.
    Admin("CREATE POLICY vx_fail ON vx_face_db USING (subject_name IS NOT NULL OR 1 / (subject_id - 100020) <> 0)");
    Admin("ALTER TABLE vx_face_db ENABLE ROW LEVEL SECURITY");
    // FORCE makes the policy apply to the table owner too, which the service role is, since Seed
    // created the tables as that role.
    Admin("ALTER TABLE vx_face_db FORCE ROW LEVEL SECURITY");
    psql_test::LogCapture log;
    EXPECT_FALSE(Init());
    EXPECT_GE(log.CountContaining("Failed to load unknown from psql"), 1u);

    // With the policy gone and FORCE removed, the same store loads again, which ties the failure
    // to the select.
    Admin("DROP POLICY vx_fail ON vx_face_db");
    Admin("ALTER TABLE vx_face_db NO FORCE ROW LEVEL SECURITY");
    EXPECT_TRUE(Init());
}

// A store restored by another role: the service role is granted everything
// but owns nothing, so it can make no index on the face table.
TEST_F(FaceServiceTest, StoreOwnedByAnotherRoleStartsWithAndWithoutTheSubjectIndex) {
    Seed({Row(Axis(0), 100030, "Ann"), Row(Axis(1), 100031)});
    for (const char *table : {"vx_face_db", "vx_face_config", "vx_pseudo_merge"}) {
        Admin(std::string("ALTER TABLE ") + table + " OWNER TO " + cluster.admin);
    }
    Admin("ALTER SEQUENCE subject_id_sequence OWNER TO " + cluster.admin);
    Admin("GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role);
    Admin("GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + role);
    const std::string indexes =
        "SELECT count(*) FROM pg_indexes WHERE tablename = 'vx_face_db' AND indexdef LIKE '%(subject_id)%'";

    struct Case {
        const char *name;
        bool indexed;
    };
    // Each case starts and stops the whole service, so index creation is attempted once per case.
    for (const Case c : {Case{"index restored", true}, Case{"index missing", false}}) {
        SCOPED_TRACE(c.name);
        Admin(c.indexed ? "CREATE INDEX IF NOT EXISTS vx_face_db_subject_id_idx ON vx_face_db (subject_id)"
                        : "DROP INDEX IF EXISTS vx_face_db_subject_id_idx");
        psql_test::LogCapture log;
        Start();
        EXPECT_EQ(Count(indexes), c.indexed ? 1 : 0);
        // A missing index that cannot be made is logged once and does not stop start-up; search
        // still finds both subjects.
        EXPECT_EQ(log.CountContaining("The subject id index of vx_face_db cannot be made"), c.indexed ? 0u : 1u);
        const auto reply = Post("/search/subjects", {{"1", Request(Near(0, 300, 0.99f))},
                                                     {"2", Request(Near(1, 301, 0.99f))}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const json found = Body(reply)["searched_instances"];
        ASSERT_TRUE(found.contains("1") && found.contains("2")) << found.dump();
        EXPECT_EQ(found["1"]["subject_id"], 100030);
        EXPECT_EQ(found["2"]["subject_id"], 100031);
        Stop();
    }
}

// Five has five instances and Three and Kim three each, so one matching instance gives coverage
// 1/5 or 1/3.
TEST_F(FaceServiceTest, SearchSidesCoverageAndMergeParents) {
    // Known subjects with one instance near the query among three or five.
    Seed({Row(Axis(40), 200001, "Five"), Row(Axis(41), 200001, "Five"), Row(Axis(42), 200001, "Five"),
          Row(Axis(43), 200001, "Five"), Row(Axis(44), 200001, "Five"), Row(Axis(45), 200002, "Three"),
          Row(Axis(46), 200002, "Three"), Row(Axis(47), 200002, "Three"), Row(Axis(50), 200003, "Kim"),
          Row(Axis(55), 200003, "Kim"), Row(Axis(56), 200003, "Kim"), Row(Axis(51), 200004),
          Row(Axis(60), 200005), Row(Axis(61), 200006)});
    {
        qelt::vexa::FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        // Unknown subject 200005 is recorded as merged into 200006, which is why a match on axis
        // 60 reports 200006.
        ASSERT_TRUE(store.InsertPseudoMergeGroupBasic({200006, {200005}}));
    }
    Start();
    // 0.40 towards Kim (similarity 1.40), 0.55 towards the unknown 200004 (1.55 >= 1.1 x 1.40).
    std::vector<float> between(kDim, 0.0f);
    between[50] = 0.40f;
    between[51] = 0.55f;
    // The third component makes the vector unit length: 1 − 0.16 − 0.3025 = 0.5375, whose square
    // root is about 0.733.
    between[300] = std::sqrt(1.0f - 0.40f * 0.40f - 0.55f * 0.55f);

    struct Case {
        const char *name;
        json face;
        int64_t expected;
    };
    // The first three cases show that a similarity of 1.40 needs coverage 1/3, while 1.46 passes
    // at coverage 1/5.
    const std::vector<Case> cases = {
        {"1.40 with coverage 0.2 is unseen", Request(Near(40, 340, 0.40f)), 0},
        {"1.40 with coverage 1/3 is known", Request(Near(45, 345, 0.40f)), 200002},
        {"1.46 with coverage 0.2 is known", Request(Near(40, 340, 0.46f)), 200001},
        {"unknown side wins without a name", Request(between), 200004},
        {"a matched name keeps the known side", Request(between, {{"matchedName", "Kim"}}), 200003},
        {"a merged child reports its parent", Request(Axis(60)), 200006},
    };
    json request = json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        request[std::to_string(i)] = cases[i].face;
    }
    const auto reply = Post("/search/subjects", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json found = Body(reply)["searched_instances"];
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string key = std::to_string(i);
        if (cases[i].expected == 0) {
            EXPECT_FALSE(found.contains(key)) << found.dump();
        } else {
            EXPECT_EQ(found.value(key, json::object()).value("subject_id", -1), cases[i].expected) << found.dump();
        }
    }
    // elapsed_time is reported as an integer alongside the results.
    EXPECT_TRUE(Body(reply)["elapsed_time"].is_number_integer());
}

}  // namespace
