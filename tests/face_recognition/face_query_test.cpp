// Settings, in-memory and face-store queries, similarity and subject quality,
// the reset of the face store, and automatic regrouping, over HTTP against a
// real PostgreSQL; hostile values are refused and change nothing.
#include "face_service_fixture.h"
#include "memory_check.h"

#include <filesystem>
#include <fstream>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

// Widened as the replies write floats.
double W(float v) { return static_cast<double>(v); }

// Helpers over the fixture's running service. Get and PostQuery send requests with no body, so
// every parameter travels in the query string. GetJson checks the status and parses the reply, and
// Message reads the error text of a reply.
class FaceQueryTest : public FaceServiceTest {
protected:
    net_test::Reply Get(const std::string &target) { return net_test::Fetch(port, "GET", target); }
    net_test::Reply PostQuery(const std::string &target) { return net_test::Fetch(port, "POST", target); }
    // A wrong status is recorded as a non-fatal expectation, so the body is still parsed and the
    // test goes on. An empty body gives a null json rather than a parse error.
    json GetJson(const std::string &target, int status = 200) {
        const auto reply = Get(target);
        EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
        return reply.body.empty() ? json() : json::parse(reply.body);
    }
    // Gives "" when the reply carries no "message" key, so a missing key fails the comparison
    // instead of throwing.
    std::string Message(const net_test::Reply &reply) { return Body(reply).value("message", ""); }
};

// GET reads the current search settings. POST changes them through query parameters and answers
// with the values it now holds.
TEST_F(FaceQueryTest, SearchSettingsReadLevelsAndRefuseUnparsableValues) {
    Start();
    json s = GetJson("/search/settings");
    EXPECT_EQ(s["sim_thres_known"], W(1.35f));
    EXPECT_EQ(s["sim_thres_level_known"], "medium");
    EXPECT_EQ(s["sim_thres_unknown"], W(1.30f));
    EXPECT_EQ(s["sim_thres_level_unknown"], "medium");
    EXPECT_EQ(s["sim_thres_large_group"], W(1.45f));
    EXPECT_EQ(s["sim_thres_small_group"], W(1.35f));
    EXPECT_EQ(s["num_auto_enroll"], 20);

    // The explicit value wins over the level name.
    s = Body(PostQuery("/search/settings?known=high&known_thres=1.5&unknown=low&num_enroll=7"));
    // known_thres=1.5 overrides the threshold that "high" names, yet the level name is still
    // reported as "high".
    EXPECT_EQ(s["sim_thres_known"], W(1.5f));
    EXPECT_EQ(s["sim_thres_level_known"], "high");
    // Without an explicit unknown_thres, the level "low" alone sets the threshold, here 1.24.
    EXPECT_EQ(s["sim_thres_unknown"], W(1.24f));
    EXPECT_EQ(s["sim_thres_level_unknown"], "low");
    EXPECT_EQ(s["num_auto_enroll"], 7);
    // The POST reply is expected to lack the large-group key that the GET reply holds.
    EXPECT_FALSE(s.contains("sim_thres_large_group"));
    s = Body(PostQuery("/search/settings?known_thres=1.0"));
    // An explicit value sent without a level name reports an empty level.
    EXPECT_EQ(s["sim_thres_level_known"], "");

    // Values that would wrap or disable every comparison keep the setting.
    for (const std::string query :
         {"known_thres=nan", "known_thres=inf", "known_thres=-inf", "known_thres=abc", "known_thres=1e50",
          "unknown_thres=NaN", "group_thres=infinity", "num_enroll=-1", "num_enroll=4294967296", "num_enroll=x"}) {
        SCOPED_TRACE(query);
        const auto reply = PostQuery("/search/settings?" + query);
        // A refused value still answers 200. Only the stored setting is left as it was.
        ASSERT_EQ(reply.status, 200);
        s = Body(reply);
        // Each expected value traces back to an earlier request in this test: known 1.0 from
        // known_thres=1.0, unknown 1.24 from unknown=low, and 7 from num_enroll=7.
        EXPECT_EQ(s["sim_thres_known"], W(1.0f));
        EXPECT_EQ(s["sim_thres_unknown"], W(1.24f));
        EXPECT_EQ(s["sim_thres_group"], W(1.30f));
        EXPECT_EQ(s["num_auto_enroll"], 7);
    }
    // 4294967295 is the largest value that fits in 32 unsigned bits and is taken. One more,
    // 4294967296 in the loop above, is refused.
    EXPECT_EQ(Body(PostQuery("/search/settings?num_enroll=4294967295"))["num_auto_enroll"], 4294967295u);
}

// Confidence parameters are read and changed the same way as the search settings. The log level is
// set with a JSON body.
TEST_F(FaceQueryTest, ConfidenceParametersAndLogLevel) {
    Start();
    json c = GetJson("/psql/conf_settings");
    // Comparing the whole object also checks that the GET reply carries no other keys.
    EXPECT_EQ(c, (json{{"default_conf", W(0.95f)}, {"slope", W(-3.0f)}, {"bias", W(0.9f)}, {"code", 200},
                       {"message", "OK"}}));
    // Each parameter is judged on its own. default_conf=1.5 is refused and 0.95 kept, while
    // slope=-4 in the same request is applied. bias, which was not sent, is left out of the reply.
    c = Body(PostQuery("/psql/conf_settings?default_conf=1.5&slope=-4"));
    EXPECT_EQ(c["default_conf"], W(0.95f));
    EXPECT_EQ(c["slope"], W(-4.0f));
    EXPECT_FALSE(c.contains("bias"));
    // NaN and infinity are refused, and the earlier values stay.
    c = Body(PostQuery("/psql/conf_settings?default_conf=nan&bias=inf"));
    EXPECT_EQ(c["default_conf"], W(0.95f));
    EXPECT_EQ(c["bias"], W(0.9f));

    // "warning" is not among the available names ("warn" is), so the reply reports the level still
    // in force, "info".
    EXPECT_EQ(Body(Post("/logging", {{"level", "warning"}}))["level"], "info");
    EXPECT_EQ(Body(Post("/logging", {{"level", "debug"}}))["level"], "debug");
    const json l = GetJson("/logging");
    EXPECT_EQ(l["level"], "debug");
    EXPECT_EQ(l["available_levels"], (json{"debug", "info", "warn", "error", "critical"}));
    // A JSON body sent as text/plain is refused, and so is a level that is not a string.
    EXPECT_EQ(net_test::Fetch(port, "POST", "/logging", "{\"level\": \"debug\"}", "text/plain").status, 400);
    EXPECT_EQ(Post("/logging", {{"level", 3}}).status, 400);
    // Puts the level back to info after the switch to debug. The result is not checked.
    Post("/logging", {{"level", "info"}});
}

// The accuracy level is written to the vx_face_config row with uid 1. The in-memory thresholds
// change only when that write succeeds.
TEST_F(FaceQueryTest, AccuracyLevelIsAppliedOnlyOnceStored) {
    Start();
    EXPECT_EQ(GetJson("/psql/accuracy_config")["accuracy_config"], "auto");
    const auto high = Post("/psql/accuracy_config", {{"accuracy_config", "high"}});
    ASSERT_EQ(high.status, 200);
    EXPECT_EQ(Body(high)["status"], "success");
    EXPECT_EQ(Text("SELECT accuracy_config FROM vx_face_config WHERE uid = 1"), "high");
    // FaceOpInspector reads the thresholds straight from the service object. "high" gives 1.45 and
    // 1.56 here, against 1.35 and 1.45 after the reset below.
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), 1.45f);
    EXPECT_FLOAT_EQ(FaceOpInspector::RecogThresKnown(*face), 1.56f);

    // An unknown level name and a non-string value are both refused, and the stored "high" stays.
    EXPECT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", "ultra"}}).status, 400);
    EXPECT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", 1}}).status, 400);
    EXPECT_EQ(Text("SELECT accuracy_config FROM vx_face_config WHERE uid = 1"), "high");

    // No configuration row: nothing is stored, so nothing is applied.
    Admin("DELETE FROM vx_face_config");
    // With the row deleted the POST answers 400, and the thresholds keep the values "high" gave
    // them.
    EXPECT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", "low"}}).status, 400);
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), 1.45f);
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresUnknown(*face), 1.35f);

    // A configuration the service may not read or write.
    Admin("INSERT INTO vx_face_config (uid, accuracy_config) VALUES (1, 'high')");
    // role is the fixture's service login. Without rights, reading answers 500 while writing
    // answers 400, and the thresholds still stay.
    Admin("REVOKE ALL ON vx_face_config FROM " + role);
    EXPECT_EQ(Get("/psql/accuracy_config").status, 500);
    EXPECT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", "low"}}).status, 400);
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), 1.45f);
    // With the rights back, the row inserted just above reads as "high" again.
    Admin("GRANT ALL ON vx_face_config TO " + role);
    EXPECT_EQ(GetJson("/psql/accuracy_config")["accuracy_config"], "high");
}

TEST_F(FaceQueryTest, InMemoryDatabaseViews) {
    // Three unnamed verified subjects (2 twice, 5) and one named subject (7, "Ann"). The checks
    // below expect the unnamed ones in "unknown" and Ann in "known".
    Seed({Row(Near(0, 1, 0.9f), 2), Row(Near(0, 2, 0.9f), 2), Row(Axis(5), 5), Row(Axis(7), 7, "Ann")});
    Start();
    const auto names = Get("/db");
    ASSERT_EQ(names.status, 200);
    const json list = json::parse(names.body);
    ASSERT_TRUE(list.is_array());
    EXPECT_NE(std::find(list.begin(), list.end(), "unknown1"), list.end()) << names.body;
    EXPECT_NE(names.body.find("\n  \""), std::string::npos);  // two blanks per level

    json db = GetJson("/db/unknown");
    EXPECT_EQ(db["db_status"]["num_subject"], 2);
    EXPECT_EQ(db["db_status"]["num_instance"], 3);
    // db_status is expected to hold exactly seven fields.
    EXPECT_EQ(db["db_status"].size(), 7u);
    EXPECT_EQ(GetJson("/db?dbname=known")["db_status"]["num_subject"], 1);
    // An unknown database name gives 404 on /db/<name>, while /db/nothing/subjects below answers
    // 200 with zero subjects.
    EXPECT_EQ(Get("/db/nothing").status, 404);

    const json subjects = GetJson("/db/unknown/subjects");
    EXPECT_EQ(subjects["num_total_subjects"], 2);
    // The array is indexed by subject id, so its length is the highest id plus one. Ids 2 and 5
    // give six entries, with nulls at 0, 1, 3 and 4.
    ASSERT_EQ(subjects["subject"].size(), 6u);
    for (int i : {0, 1, 3, 4}) {
        EXPECT_TRUE(subjects["subject"][i].is_null()) << i;
    }
    EXPECT_EQ(subjects["subject"][2]["num_instance"], 2);
    // The whole-database listing leaves instance_list empty. The by-name listing below fills it.
    EXPECT_EQ(subjects["subject"][2]["instance_list"], json::array());
    const json ann = GetJson("/db/known/subjects/Ann");
    // Ann's subject id 7 gives an array of eight entries.
    ASSERT_EQ(ann["subject"].size(), 8u);
    EXPECT_EQ(ann["subject"][7]["subject_name"], "Ann");
    EXPECT_EQ(ann["subject"][7]["instance_list"].size(), 1u);
    EXPECT_EQ(GetJson("/db/nothing/subjects")["num_total_subjects"], 0);

    EXPECT_EQ(GetJson("/db/known/query?subject=Ann")["found"], "true");
    EXPECT_EQ(GetJson("/db/known/query?subject=Bo")["found"], "false");

    const json index = GetJson("/db/unknown/index");
    EXPECT_EQ(index["unique_id"].size(), 3u);
    // The first unique id in the index is sent as a one-element JSON array body to fetch just that
    // instance.
    const uint64_t first = index["unique_id"][0];
    const json some = Body(net_test::Fetch(port, "GET", "/db/unknown/instances", json{first}.dump(), "application/json"));
    ASSERT_EQ(some["instance"].size(), 1u);
    EXPECT_EQ(some["instance"][0]["unique_id"], first);
    // With no body, every instance of the database is returned.
    EXPECT_EQ(GetJson("/db/unknown/instances")["instance"].size(), 3u);
    // A non-array body, a negative id, a string, a fraction and text that is not JSON are each
    // refused with 400.
    for (const std::string bad : {"{\"a\": 1}", "[1, -2]", "[\"1\"]", "[1.5]", "nonsense"}) {
        EXPECT_EQ(net_test::Fetch(port, "GET", "/db/unknown/instances", bad, "application/json").status, 400) << bad;
    }
}

// The subject array is padded with nulls up to the highest id. The service refuses to build it
// once its size passes a fixed byte bound.
TEST_F(FaceQueryTest, SubjectArrayIsBoundedByItsSize) {
    // Past a million ids the array is some 15 MB of nulls: served. Seven
    // million make more than the 64 MiB bound: refused, naming the bound.
    Seed({Row(Axis(1), 1000000), Row(Axis(2), 1500000), Row(Axis(3), 7000000)});
    Start();
    const auto reply = Get("/db/unknown/subjects");
    EXPECT_EQ(reply.status, 500);
    // The message names both the highest subject id and the bound, which is 67108864 bytes (64
    // MiB).
    EXPECT_NE(Message(reply).find("up to subject id 7000000"), std::string::npos) << reply.body;
    EXPECT_NE(Message(reply).find("past the limit of 67108864 bytes"), std::string::npos) << reply.body;
    // Deleting the 7,000,000 row and restarting lets the start build memory from the store without
    // that row.
    Admin("DELETE FROM vx_face_db WHERE subject_id = 7000000");
    Stop();
    Start();
    const json subjects = GetJson("/db/unknown/subjects")["subject"];
    // The highest remaining id is 1,500,000, so the array has 1,500,001 entries.
    ASSERT_EQ(subjects.size(), 1500001u);
    EXPECT_TRUE(subjects[999999].is_null());
    EXPECT_FALSE(subjects[1000000].is_null());
    EXPECT_FALSE(subjects[1500000].is_null());
}

TEST_F(FaceQueryTest, SimilarityFromMemoryThenOneSelect) {
    Records rows = {Row(Axis(0), 1), Row(Near(0, 1, 0.5f), 1), Row(Near(0, 2, 0.8f), 2), Row(Axis(3), 3, "Ann"),
                    Row(Axis(4), 4, "", false), Row({0.5f, 0.5f}, 5, "", false)};
    Seed(rows);
    Start();
    std::vector<uint64_t> u;
    // Uids come from the store. Ordering them is taken to follow the seeding order, so id(i) is
    // the i-th seeded row.
    for (const auto &r : Admin("SELECT uid FROM vx_face_db ORDER BY uid")) {
        u.push_back(r[0].as<uint64_t>());
    }
    const auto id = [&](int i) { return std::to_string(u[i]); };
    json s = GetJson("/search/similarity?uids=" + id(0) + "," + id(1) + "," + id(2));
    // The expected scores are 1 plus the cosine the rows were built with: 0.5 gives 1.5, 0.8 gives
    // 1.8, and orthogonal axes give 1.0.
    EXPECT_NEAR(s["get_similarity"][id(0) + "_" + id(1)].get<double>(), 1.5, 1e-5);
    EXPECT_NEAR(s["get_similarity"][id(0) + "_" + id(2)].get<double>(), 1.8, 1e-5);
    // Three uids make three pairs, each keyed "<first>_<second>" in the order the uids were given.
    EXPECT_EQ(s["get_similarity"].size(), 3u);
    // Brackets and blanks; one id in "known", one in "unknown", one only in the store.
    s = GetJson("/search/similarity?uids=[" + id(0) + ",%20" + id(3) + ",%20" + id(4) + "]");
    EXPECT_NEAR(s["get_similarity"][id(0) + "_" + id(3)].get<double>(), 1.0, 1e-5);
    EXPECT_NEAR(s["get_similarity"][id(3) + "_" + id(4)].get<double>(), 1.0, 1e-5);
    // A row of another length or a missing row leaves its pairs out.
    s = GetJson("/search/similarity?uids=" + id(0) + "," + id(5) + ",999999," + id(4));
    // id(5) has a two-value embedding and 999999 has no row, so only the pair id(0)_id(4) is
    // rated.
    EXPECT_EQ(s["get_similarity"].size(), 1u);
    // A request whose uids leave no rated pair is refused, as are a single uid and a missing list.
    EXPECT_EQ(Get("/search/similarity?uids=" + id(0) + ",999999").status, 400);
    EXPECT_EQ(Get("/search/similarity?uids=" + id(0)).status, 400);
    EXPECT_EQ(Get("/search/similarity").status, 400);

    // The list is read leniently: a piece that is no number counts as 0 and
    // finds nothing; the other pairs are still rated.
    for (const std::string bad : {"", "abc", "-1", "1e20", "18446744073709551616", "%20"}) {
        // The list opens with a bracket that is never closed, and the reply is still 200.
        const auto reply = Get("/search/similarity?uids=[" + id(0) + "," + bad + "," + id(1));
        ASSERT_EQ(reply.status, 200) << bad << " " << reply.body;
        EXPECT_NEAR(Body(reply)["get_similarity"][id(0) + "_" + id(1)].get<double>(), 1.5, 1e-5) << bad;
    }
    // The ids 0 through 1000 make 1,001 uids, one more than the 1,000 served in the next test. The
    // message names the count.
    std::string many = "0";
    for (int i = 1; i <= 1000; ++i) {
        many += "," + std::to_string(i);
    }
    const auto refused = Get("/search/similarity?uids=" + many);
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(Message(refused).find("1001"), std::string::npos) << refused.body;
}

TEST_F(FaceQueryTest, SimilarityOfManyUidsLogsPerRequestNotPerPair) {
    // Ten faces in "unknown", five in "known", and uids no row has: 1,000
    // uids make 499,500 pairs, 105 of them rated.
    Records rows;
    for (int i = 0; i < 15; ++i) {
        rows.push_back(Row(Axis(i), 910 + i, i < 10 ? "" : "Kit"));
    }
    Seed(rows);
    Start();
    std::string uids;
    for (const auto &r : Admin("SELECT uid FROM vx_face_db ORDER BY uid")) {
        uids += (uids.empty() ? "" : ",") + std::string(r[0].c_str());
    }
    // 15 real uids and 985 that no row holds make 1,000, which is 1000·999/2 = 499,500 pairs. Only
    // the 15 rows pair up: 15·14/2 = 105, and that count includes the 50 pairs that cross the two
    // databases.
    for (int i = 0; i < 985; ++i) {
        uids += "," + std::to_string(5000000 + i);
    }
    const auto rated = [&] {
        const auto reply = Get("/search/similarity?uids=" + uids);
        EXPECT_EQ(reply.status, 200);
        return Body(reply)["get_similarity"].size();
    };
    // Each uid may be looked up once per database at debug level; nothing
    // is logged per pair.
    std::size_t atDebug = 0;
    {
        // Counts the log lines written while it is in scope.
        psql_test::LogCapture log;
        EXPECT_EQ(rated(), 105u);
        atDebug = log.Total();
    }
    // At most three lines per uid. A log line per pair would pass 499,500.
    EXPECT_LE(atDebug, 3u * 1000u);
    ASSERT_EQ(Post("/logging", {{"level", "info"}}).status, 200);
    std::size_t atInfo = 0;
    {
        psql_test::LogCapture log;
        EXPECT_EQ(rated(), 105u);
        atInfo = log.Total();
    }
    // Returns to debug, the level the first capture ran at.
    ASSERT_EQ(Post("/logging", {{"level", "debug"}}).status, 200);
    EXPECT_LE(atInfo, 4u);
}

TEST_F(FaceQueryTest, SubjectQuality) {
    auto a1 = Row(Axis(1), 11);
    // Subject 11 has two rows with bad_pose scores 0.3 and 0.6 and is expected to rate 0.75.
    // Subject 12 has a yaw of 70 and rates 1.0, and subject 13 has a roll of -20 and rates 0.
    a1->verifier_score[qelt::optiva::FaceVerifyType::bad_pose] = 0.3f;
    auto a2 = Row(Axis(2), 11);
    a2->verifier_score[qelt::optiva::FaceVerifyType::bad_pose] = 0.6f;
    auto b = Row(Axis(3), 12);
    b->yaw = 70;
    auto c = Row(Axis(4), 13);
    c->roll = -20;
    Seed({a1, a2, b, c, Row(Axis(5), 14)});
    Start();
    // The body is a JSON array of subject ids. Subject 15 has no rows and rates 0.
    const auto reply = net_test::Fetch(port, "GET", "/search/subject_quality", "[11, 12, 13, 14, 15]", "application/json");
    ASSERT_EQ(reply.status, 200);
    const json q = Body(reply)["quality"];
    EXPECT_NEAR(q["11"].get<double>(), 0.75, 1e-5);
    EXPECT_NEAR(q["12"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(q["13"], 0.0);
    EXPECT_EQ(q["14"], 0.0);
    EXPECT_EQ(q["15"], 0.0);
    EXPECT_TRUE(Body(reply).contains("elapsed_time"));

    // A non-array body, a negative id and an id past 32 unsigned bits share one message. Other
    // messages cover a wrong content type and unparsable text.
    EXPECT_EQ(Message(net_test::Fetch(port, "GET", "/search/subject_quality", "{\"a\": 1}", "application/json")),
              "parse json object failed");
    EXPECT_EQ(Message(net_test::Fetch(port, "GET", "/search/subject_quality", "[-1]", "application/json")),
              "parse json object failed");
    EXPECT_EQ(Message(net_test::Fetch(port, "GET", "/search/subject_quality", "[4294967296]", "application/json")),
              "parse json object failed");
    EXPECT_EQ(Message(net_test::Fetch(port, "GET", "/search/subject_quality", "[1]", "text/plain")),
              "not json application");
    EXPECT_EQ(Message(net_test::Fetch(port, "GET", "/search/subject_quality", "{", "application/json")),
              "null reqJson");
    // An empty array gives only code and message, with no quality map and no elapsed_time.
    EXPECT_EQ(Body(net_test::Fetch(port, "GET", "/search/subject_quality", "[]", "application/json")),
              (json{{"code", 200}, {"message", "OK"}}));
}

TEST_F(FaceQueryTest, FaceStoreCountsListsAndNames) {
    Start();
    json counts = GetJson("/psql");
    for (const char *key : {"num_total_subjects", "num_total_instances", "num_known_instances",
                            "num_unknown_instances", "num_known_subjects", "num_unknown_subjects",
                            "num_known_searchable_instances", "num_unknown_searchable_instances"}) {
        EXPECT_EQ(counts[key], 0) << key;
    }
    EXPECT_EQ(GetJson("/psql/index")["unique_id"], json::array());
    Stop();

    Seed({Row(Axis(1), 21, "Ann"), Row(Axis(2), 21, "", false), Row(Axis(3), 22), Row(Axis(4), 22, "", false)});
    // The highest uid, subject 22's unverified row, loses its subject id. This gives the store one
    // row without a subject.
    Admin("UPDATE vx_face_db SET subject_id = NULL WHERE uid = (SELECT MAX(uid) FROM vx_face_db)");
    Start();
    // The start wrote Ann to all rows of 21: take the name off its unverified row again.
    Admin("UPDATE vx_face_db SET subject_name = NULL WHERE subject_id = 21 AND NOT is_verified");
    counts = GetJson("/psql");
    EXPECT_EQ(counts["num_total_instances"], 4);
    // Only Ann's verified row counts as known. The now unnamed unverified row of 21 is counted as
    // unknown.
    EXPECT_EQ(counts["num_known_instances"], 1);
    EXPECT_EQ(counts["num_unknown_instances"], 3);
    EXPECT_EQ(counts["num_known_subjects"], 1);
    EXPECT_EQ(counts["num_unknown_subjects"], 3);  // 21, 22 and the rows without a subject
    EXPECT_EQ(counts["num_total_subjects"], 4);
    // The searchable counts match the verified rows: Ann's in known and 22's verified row in
    // unknown.
    EXPECT_EQ(counts["num_known_searchable_instances"], 1);
    EXPECT_EQ(counts["num_unknown_searchable_instances"], 1);
    const json index = GetJson("/psql/index");
    EXPECT_EQ(index["unique_id"].size(), 4u);
    // not_assigned_unique_id lists the one row without a subject.
    EXPECT_EQ(index["not_assigned_unique_id"].size(), 1u);

    json subjects = GetJson("/psql/subjects");
    EXPECT_EQ(subjects["num_total_subjects"], 3);
    // Rows without a subject are grouped under 4294967295, the largest 32-bit unsigned value. This
    // is the third subject besides 21 and 22.
    EXPECT_EQ(subjects["subject"]["4294967295"].size(), 1u);
    EXPECT_EQ(GetJson("/psql/subjects?subject_id=21")["subject"]["21"].size(), 2u);
    EXPECT_EQ(GetJson("/psql/subjects?subject_id=23")["num_total_subjects"], 0);

    EXPECT_EQ(GetJson("/psql/subject_name?id=21")["subject_name"], "Ann");
    EXPECT_EQ(GetJson("/psql/subject_name?id=22")["subject_name"], "");
    EXPECT_EQ(Message(Get("/psql/subject_name")), "invalid query id");

    // The uid:subject text of every row, taken before and after, shows that the refused ids change
    // nothing.
    const std::string before = Text("SELECT string_agg(uid || ':' || subject_id, ',' ORDER BY uid) FROM vx_face_db");
    // Quoted SQL text, trailing letters, a negative number, one past the largest signed 32-bit
    // value, an exponent and a leading blank are each refused. The message names subject_id.
    for (const std::string bad : {"21'%20OR%20'1'='1", "21abc", "-1", "2147483648", "1e3", "%2021"}) {
        SCOPED_TRACE(bad);
        const auto s = Get("/psql/subjects?subject_id=" + bad);
        EXPECT_EQ(s.status, 400);
        EXPECT_NE(Message(s).find("subject_id"), std::string::npos) << s.body;
        EXPECT_EQ(Get("/psql/subject_name?id=" + bad).status, 400);
    }
    EXPECT_EQ(Text("SELECT string_agg(uid || ':' || subject_id, ',' ORDER BY uid) FROM vx_face_db"), before);

    // Each call hands out a larger id without adding rows, as the count of 4 below shows.
    const uint64_t first = GetJson("/psql/subject_id")["subject_id"];
    const uint64_t second = GetJson("/psql/subject_id")["subject_id"];
    EXPECT_GT(second, first);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 4);
}

TEST_F(FaceQueryTest, ResetEmptiesStoreAndMemoryTogether) {
    Seed({Row(Axis(1), 31, "Ann"), Row(Axis(2), 32), Row(Axis(3), 33, "", true, false), Row(Axis(4), 34, "Bo", true, false)});
    // Subject 32 becomes a merge parent of 1 and 2, and the id sequence is moved to 40. Both are
    // expected back at their start after the reset.
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (32, '{1, 2}')");
    Admin("SELECT setval('subject_id_sequence', 40)");
    Start();
    ASSERT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", "high"}}).status, 200);
    EXPECT_MEMORY_MATCHES_STORE();

    const auto reply = net_test::Fetch(port, "DELETE", "/psql");
    ASSERT_EQ(reply.status, 200);
    // A successful reset answers 200 with an empty body.
    EXPECT_EQ(reply.body, "");
    EXPECT_MEMORY_MATCHES_STORE();
    EXPECT_TRUE(FaceOpInspector::PseudoMergeGroups(*face).empty());
    EXPECT_TRUE(FaceOpInspector::MergeRelationships(*face).empty());
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_pseudo_merge"), 0);
    // The configuration returns to "auto", and the thresholds return from high's 1.45/1.56 to
    // 1.35/1.45.
    EXPECT_EQ(GetJson("/psql/accuracy_config")["accuracy_config"], "auto");
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), 1.35f);
    EXPECT_FLOAT_EQ(FaceOpInspector::RecogThresKnown(*face), 1.45f);
    // The sequence starts again at 1; new subjects inherit no merge group.
    EXPECT_EQ(GetJson("/psql/subject_id")["subject_id"], 1);
    // All four in-memory databases are emptied along with the store.
    for (const char *db : {"unknown", "known", "invalid_unknown", "invalid_known"}) {
        EXPECT_EQ(GetJson(std::string("/db/") + db)["db_status"]["num_instance"], 0) << db;
    }
    EXPECT_EQ(GetJson("/psql")["num_total_instances"], 0);
}

TEST_F(FaceQueryTest, FailedResetChangesNothing) {
    Seed({Row(Axis(1), 31, "Ann"), Row(Axis(2), 32)});
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (32, '{5}')");
    Start();
    ASSERT_EQ(Post("/psql/accuracy_config", {{"accuracy_config", "high"}}).status, 200);
    // Fails after the drops, when the tables are created again.
    Admin("CREATE FUNCTION refuse_create() RETURNS event_trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'no new tables'; END $$");
    // The trigger refuses every CREATE TABLE. It is dropped right after the request, so the checks
    // below can still run statements.
    Admin("CREATE EVENT TRIGGER refuse_create ON ddl_command_start WHEN TAG IN ('CREATE TABLE') "
          "EXECUTE FUNCTION refuse_create()");
    const auto reply = net_test::Fetch(port, "DELETE", "/psql");
    Admin("DROP EVENT TRIGGER refuse_create");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Message(reply), "Fail to re-init psql manager");
    // The rows, the merge group and the configuration are all back as they were, even though the
    // tables had been dropped.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_pseudo_merge"), 1);
    EXPECT_EQ(Text("SELECT accuracy_config FROM vx_face_config WHERE uid = 1"), "high");
    EXPECT_FLOAT_EQ(FaceOpInspector::SimThresKnown(*face), 1.45f);
    EXPECT_MEMORY_MATCHES_STORE();
    // Memory still holds subject 32's row in "unknown".
    EXPECT_EQ(GetJson("/db/unknown")["db_status"]["num_instance"], 1);

}

TEST_F(FaceQueryTest, ResetWhoseSubjectIndexCannotBeMadeStillResets) {
    Seed({Row(Axis(1), 31, "Ann"), Row(Axis(2), 32)});
    Start();
    Admin("CREATE FUNCTION refuse_index() RETURNS event_trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'no new indexes'; END $$");
    Admin("CREATE EVENT TRIGGER refuse_index ON ddl_command_start WHEN TAG IN ('CREATE INDEX') "
          "EXECUTE FUNCTION refuse_index()");
    // The capture starts before the request so it catches the reset's log lines.
    psql_test::LogCapture log;
    const auto reply = net_test::Fetch(port, "DELETE", "/psql");
    Admin("DROP EVENT TRIGGER refuse_index");
    // A refused subject id index does not fail the reset. The store is emptied, the index is
    // missing, and one log line says so.
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'vx_face_db' "
                    "AND indexdef LIKE '%(subject_id)%'"),
              0);
    EXPECT_EQ(log.CountContaining("The subject id index of vx_face_db cannot be made"), 1u);
    EXPECT_MEMORY_MATCHES_STORE();
    // The next start makes it.
    Stop();
    Start();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_indexes WHERE tablename = 'vx_face_db' "
                    "AND indexdef LIKE '%(subject_id)%'"),
              1);
}

// Embeddings of one person: near axis `a`, leaning a little towards `lean`.
std::vector<float> Person(int a, int lean, float cosine = 0.97f) { return Near(a, lean, cosine); }

TEST_F(FaceQueryTest, RegroupProposesOnlyAndWorksOnCopies) {
    Records rows;
    // Subject 10 has six rows and subject 11 has two, near the same axis. Subjects 20 and 21 are
    // two small groups near one axis, and 30 and 31 two large ones near another.
    for (int i = 0; i < 6; ++i) rows.push_back(Row(Person(0, 100 + i), 10));  // large
    for (int i = 0; i < 2; ++i) rows.push_back(Row(Person(0, 120 + i), 11));  // small, like 10
    for (int i = 0; i < 2; ++i) rows.push_back(Row(Person(5, 130 + i), 20));  // two small halves
    for (int i = 0; i < 2; ++i) rows.push_back(Row(Person(5, 140 + i), 21));
    for (int i = 0; i < 5; ++i) rows.push_back(Row(Person(9, 150 + i), 30));  // two large halves
    for (int i = 0; i < 5; ++i) rows.push_back(Row(Person(9, 160 + i), 31));
    // Subject 40 has two verified and three unverified rows near its own axis. It is expected in
    // no proposal.
    for (int i = 0; i < 5; ++i) rows.push_back(Row(Person(20, 170 + i), 40, "", i < 2));  // 2 verified: neither
    Seed(rows);
    // The temporary manager must not touch a database "unknown" under the root.
    std::filesystem::create_directories(enrolRoot + "/unknown");
    // A marker file whose text is checked after the requests.
    std::ofstream(enrolRoot + "/unknown/keep.txt") << "kept";
    Start();
    const auto uidsOf = [&](int subject) {
        json uids = json::array();
        for (const auto &r : Admin("SELECT uid FROM vx_face_db WHERE subject_id = " + std::to_string(subject) +
                                   " ORDER BY uid")) {
            uids.push_back(r[0].as<uint64_t>());
        }
        return uids;
    };
    // The uid:subject text is taken before regrouping and compared after it, to show that the
    // store is left as it was.
    const std::string stored = Text("SELECT string_agg(uid || ':' || subject_id, ',' ORDER BY uid) FROM vx_face_db");

    const json first = GetJson("/psql/auto_regroup");
    EXPECT_EQ(first["task"], "all");
    // Defaults when no parameter is given: task "all", limit 0, hours 3.
    EXPECT_EQ(first["limit"], 0);
    EXPECT_EQ(first["hours"], 3);
    EXPECT_TRUE(first.contains("elapsed_time"));
    const json result = first["result"];
    EXPECT_EQ(result["10"], uidsOf(11));
    EXPECT_EQ(result["30"], uidsOf(31));
    EXPECT_FALSE(result.contains("40"));
    EXPECT_FALSE(result.contains("11"));
    // Which of 20 and 21 takes the other is not fixed, so the test accepts either direction.
    const bool into20 = result.contains("20");
    EXPECT_EQ(result[into20 ? "20" : "21"], uidsOf(into20 ? 21 : 20));
    // Exactly three proposals: 11 into 10, 31 into 30, and one of 20 and 21 into the other.
    EXPECT_EQ(result.size(), 3u) << result.dump();

    // Inside the select interval the cached groups are used again, unchanged
    // by the previous request's passes.
    const json again = GetJson("/psql/auto_regroup");
    // A repeat within the interval gives the same proposals, so the first request's work did not
    // change the cached groups.
    EXPECT_EQ(again["result"], result);
    EXPECT_EQ(GetJson("/psql/auto_regroup?task=small")["result"].size(), 2u);
    // "Large" matches no task name as written, and the reply reports task "all".
    const json large = GetJson("/psql/auto_regroup?task=Large");
    EXPECT_EQ(large["task"], "all");

    EXPECT_EQ(Text("SELECT string_agg(uid || ':' || subject_id, ',' ORDER BY uid) FROM vx_face_db"), stored);
    EXPECT_MEMORY_MATCHES_STORE();
    std::ifstream kept(enrolRoot + "/unknown/keep.txt");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");

    // A window reaching before 4714 BC is bad input; one of some 5,700 years is served.
    const auto tooLong = Get("/psql/auto_regroup?hours=100000000");
    // 100,000,000 hours is refused with a message that names the value. 50,000,000 hours is
    // served.
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(Message(tooLong), "hours: 100000000 reaches before the earliest time the face store holds");
    EXPECT_EQ(Get("/psql/auto_regroup?hours=50000000").status, 200);
    // Trailing letters, a negative number, a fraction, a value past 32 unsigned bits and an
    // exponent are each refused.
    for (const std::string bad : {"limit=12abc", "limit=-1", "hours=1.5", "hours=4294967296", "limit=1e3"}) {
        const auto reply = Get("/psql/auto_regroup?" + bad);
        EXPECT_EQ(reply.status, 400) << bad;
        // The text before '=' is "limit" or "hours", so each message must name the parameter it
        // refuses.
        EXPECT_NE(Message(reply).find(bad.substr(0, bad.find('='))), std::string::npos) << reply.body;
    }
}

// The only row is named and verified, and the reply finds no instances to process.
TEST_F(FaceQueryTest, RegroupWithNothingSelected) {
    Seed({Row(Axis(1), 50, "Ann")});
    Start();
    const auto reply = Get("/psql/auto_regroup?limit=5&hours=2");
    ASSERT_EQ(reply.status, 200);
    const json body = Body(reply);
    // The reply still echoes limit and hours, but carries no result and no elapsed_time.
    EXPECT_EQ(body["message"], "No instances to be processed");
    EXPECT_EQ(body["limit"], 5);
    EXPECT_EQ(body["hours"], 2);
    EXPECT_FALSE(body.contains("result"));
    EXPECT_FALSE(body.contains("elapsed_time"));
}

}  // namespace
