// Saving faces over HTTP: matching, automatic verification, new subject
// groups, what reaches memory, replies of refused requests, hostile texts,
// all-or-nothing storage, person embeddings, and many workers at once.
#include "face_service_fixture.h"

#include <limits>
#include <set>
#include <thread>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {


// Fixture for the save tests, with helpers that read back the store's row count, the subject id
// sequence and search replies.
class SaveTest : public FaceServiceTest {
protected:
    // Counts every stored face row. Tests compare it before and after a request to show that a
    // refused or failed save stored nothing.
    long long Rows() { return Count("SELECT count(*) FROM vx_face_db"); }
    // Gives the sequence's last_value as text. If it is unchanged across a request, that request
    // drew no new subject ids.
    std::string SequenceValue() { return Text("SELECT last_value::text FROM subject_id_sequence"); }
    // Posts to /search/subjects, records a failure unless the reply is 200, and returns the
    // searched_instances member, keyed by tracker.
    json Found(const json &request) {
        const auto reply = Post("/search/subjects", request);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Body(reply)["searched_instances"];
    }
};

// Returns n rows with the same Axis embedding under one subject, so a test can give a subject an
// exact number of enrolled faces.
std::vector<std::shared_ptr<ObjectIDs>> Copies(int axis, int32_t subject, int n) {
    std::vector<std::shared_ptr<ObjectIDs>> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back(Row(Axis(axis), subject));
    }
    return rows;
}

// A single request carries eleven trackers, one per case. Each reply entry is checked against the
// stored row for subject, is_verified and subject_name, then searches and the "known" database
// status show what reached memory.
TEST_F(SaveTest, MatchesVerificationGroupsAndMemory) {
    Records seed = {Row(Axis(20), 300001, "Kay"), Row(Axis(21), 300002, ""), Row(Axis(12), 300012),
                    Row(Axis(13), 300013), Row(Axis(14), 300014), Row(Axis(15), 300015)};
    // The 19 and 20 copies put subjects 300010 and 300011 on either side of the count at which the
    // expected is_verified turns from true to false.
    for (auto &rows : {Copies(10, 300010, 19), Copies(11, 300011, 20)}) {
        seed.insert(seed.end(), rows.begin(), rows.end());
    }
    Seed(seed);
    // The seeded name of 300002 is blanked after seeding, so its case expects the stored name to
    // be the subject id as text.
    Admin("UPDATE vx_face_db SET subject_name = '' WHERE subject_id = 300002");
    Start();

    struct Case {
        const char *name;
        json face;
        // An expected value of -1 means any new positive id. Such ids are gathered in newSubjects,
        // not compared.
        int64_t subject;  // expected subject; -1: a new one
        bool verified;
        int confidence;
        // A nullptr here expects the stored subject_name to read back as "NULL".
        const char *storedName;
    };
    const json badPose = {{"faceVerifyStatus", {{{"verifyType", "bad_pose"}, {"confidence", 0.8}}}}};
    const std::vector<Case> cases = {
        {"known match", Request(Near(20, 320, 0.5f)), 300001, false, 86, "Kay"},
        {"known without a name is named by its id", Request(Near(21, 321, 0.5f)), 300002, false, 86, "300002"},
        {"unknown match with 19 enrolled", Request(Near(10, 310, 0.5f)), 300010, true, 86, nullptr},
        {"unknown match with 20 enrolled", Request(Near(11, 311, 0.5f)), 300011, false, 86, nullptr},
        {"unknown match turned away", Request(Near(12, 312, 0.5f), {{"facePose", {{"yaw", 50}}}}), 300012, false, 86,
         nullptr},
        {"unknown match without blurness", Request(Near(13, 313, 0.5f), {{"blurness", nullptr}}), 300013, false, 86,
         nullptr},
        {"unknown match too similar", Request(Near(14, 314, 0.95f)), 300014, false, 96, nullptr},
        {"unknown match with a bad pose score", Request(Near(15, 315, 0.5f), badPose), 300015, false, 86, nullptr},
        {"unseen a", Request(Axis(30)), -1, true, 95, nullptr},
        {"unseen b near a", Request(Near(30, 31, 0.9f)), -1, true, 95, nullptr},
        {"unseen c", Request(Axis(32)), -1, true, 95, nullptr},
    };
    // Trackers are keyed 100 + index, so case i's reply entry is inserted["100 + i"]. This makes
    // "108", "109" and "110" the three unseen faces.
    json request = json::object();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        request[std::to_string(100 + i)] = cases[i].face;
    }
    // The sequence value is read before the save, to show afterwards that new subject ids were
    // drawn from it.
    const std::string sequenceBefore = SequenceValue();
    const auto reply = Post("/psql/savefacedata", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = Body(reply);
    EXPECT_EQ(body["code"], 200);
    EXPECT_EQ(body["message"], "OK");
    EXPECT_EQ(body["psql_status"], true);
    const json &inserted = body["inserted_instances"];
    ASSERT_EQ(inserted.size(), cases.size());
    std::set<int64_t> newSubjects;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        const json &entry = inserted[std::to_string(100 + i)];
        const uint64_t uid = entry["unique_id"];
        const int64_t subject = entry["subject_id"];
        EXPECT_EQ(entry["confidence"], c.confidence);
        EXPECT_EQ(Text("SELECT subject_id FROM vx_face_db WHERE uid = " + std::to_string(uid)), std::to_string(subject));
        EXPECT_EQ(Text("SELECT is_verified FROM vx_face_db WHERE uid = " + std::to_string(uid)), c.verified ? "t" : "f");
        EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(uid)),
                  c.storedName ? c.storedName : "NULL");
        if (c.subject >= 0) {
            EXPECT_EQ(subject, c.subject);
        } else {
            EXPECT_GT(subject, 0);
            newSubjects.insert(subject);
        }
    }
    // Two groups, the second and first unseen faces together, ids taken in group order.
    EXPECT_EQ(newSubjects.size(), 2u);
    // Unseen a ("108") and unseen b ("109") share one new subject. Unseen c ("110") gets a larger
    // id, so ids follow group order.
    EXPECT_EQ(inserted["108"]["subject_id"], inserted["109"]["subject_id"]);
    EXPECT_LT(inserted["108"]["subject_id"].get<int64_t>(), inserted["110"]["subject_id"].get<int64_t>());
    EXPECT_NE(SequenceValue(), sequenceBefore);

    // Only the faces verified by this request are searchable now.
    const json found = Found({{"1", Request(Axis(30))}, {"2", Request(Axis(32))}, {"3", Request(Near(20, 320, 0.5f))}});
    EXPECT_EQ(found["1"]["subject_id"], inserted["108"]["subject_id"]);
    EXPECT_EQ(found["2"]["subject_id"], inserted["110"]["subject_id"]);
    EXPECT_EQ(found["3"]["subject_id"], 300001);
    qelt::optiva::EnrollDBStatus known{};
    // GetDBStatus runs inside Locked, so it reads the manager while holding the service's own
    // lock.
    FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::Manager(*face).GetDBStatus("known", known); });
    EXPECT_EQ(known.num_instance, 2u);  // known matches are not added
}

// Every malformed body gets a 400 with a JSON code and message naming the first bad tracker. No
// row is stored and the subject sequence does not move.
TEST_F(SaveTest, RefusedRequestsStoreNothingAndSayWhy) {
    Seed({});
    Start();
    const std::string sequenceBefore = SequenceValue();
    struct Case {
        const char *name;
        std::string body;
        std::string type;
        std::string message;
    };
    // Strings of 33 and 256 characters are each one past the limits of 32 and 255 named in the
    // expected messages.
    const std::string cam33(33, 'c');
    const std::string name256(256, 'n');
    // Several bodies hold a valid tracker beside the bad one. The expected reply is still 400, and
    // the final Rows() of 0 shows that no tracker of a refused body is stored.
    const std::vector<Case> cases = {
        {"text content", "{}", "text/plain", "application type is not json"},
        {"unparsable", "{\"1\": ", "application/json", "bad json format"},
        {"camera id too long", json{{"1", Request(Axis(0)), }, {"2", Request(Axis(1), {{"camera_id", cam33}})}}.dump(),
         "application/json", "tracker 2 camera_id is longer than 32 characters"},
        {"name too long", json{{"3", Request(Axis(0), {{"matchedName", name256}})}}.dump(), "application/json",
         "tracker 3 matchedName is longer than 255 characters"},
        {"NUL in camera id", json{{"4", Request(Axis(0), {{"camera_id", std::string("a\0b", 3)}})}}.dump(),
         "application/json", "tracker 4 camera_id holds a NUL character"},
        {"no embedding beside a good face", json{{"1", Request(Axis(0))}, {"5", {{"blurness", 50.0}}}}.dump(),
         "application/json", "tracker 5 embedding is missing or empty"},
        {"empty embedding", json{{"6", Request({})}}.dump(), "application/json",
         "tracker 6 embedding is missing or empty"},
        {"unreadable embedding", json{{"7", {{"embedding", "0.5, 0.5"}}}}.dump(), "application/json",
         "tracker 7 embedding is missing or empty"},
        {"no float holds a value", R"({"7": {"embedding": [0.5, 1e39, 0.5]}})", "application/json",
         "tracker 7 embedding is missing or empty"},
        {"three values", json{{"1", Request(Axis(0))}, {"8", Request({0.5f, 0.5f, 0.5f})}}.dump(),
         "application/json", "tracker 8 embedding has 3 values, not 512"},
        {"509 values", json{{"9", Request(std::vector<float>(509, 0.04f))}}.dump(), "application/json",
         "tracker 9 embedding has 509 values, not 512"},
        {"513 values", json{{"10", Request(std::vector<float>(513, 0.04f))}}.dump(), "application/json",
         "tracker 10 embedding has 513 values, not 512"},
        {"in an array body", json::array({Request(Axis(0)), Request({1.0f})}).dump(), "application/json",
         "tracker 1 embedding has 1 values, not 512"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fetch is called directly rather than Post, so each case can set its own Content-Type,
        // including the text/plain one.
        const auto reply = net_test::Fetch(port, "POST", "/psql/savefacedata", c.body, c.type);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(Body(reply), (json{{"code", 400}, {"message", c.message}}));
    }
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(SequenceValue(), sequenceBefore);
    // A search answers for such faces: they are unseen.
    EXPECT_EQ(Found({{"1", Request({0.5f, 0.5f, 0.5f})}, {"2", Request(std::vector<float>(509, 0.04f))}}),
              json::object());

    // An empty object holds no tracker, so the save answers 204 with an empty body.
    const auto empty = Post("/psql/savefacedata", json::object());
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
    // Members that are no objects are skipped; what is left is stored.
    const auto mixed = Post("/psql/savefacedata", {{"1", 5}, {"2", "x"}, {"3", Request(Axis(3), {{"blurness", 1e39}})}});
    ASSERT_EQ(mixed.status, 200) << mixed.body;
    EXPECT_EQ(Body(mixed)["inserted_instances"].size(), 1u);
    EXPECT_EQ(Text("SELECT blurness FROM vx_face_db"), "0");
}

// The same body goes to search and then to save. An array's elements become trackers "0", "1" and
// so on. Scalars and an empty array still let search answer 200 with nothing found, while save
// answers 204 with an empty body.
TEST_F(SaveTest, BodiesThatAreNoObjectAreWalkedByMember) {
    Seed({Row(Axis(5), 300005)});
    Start();
    // An array is trackers 0, 1, ...; a plain value holds no tracker.
    struct Case {
        const char *name;
        std::string body;
        int saveStatus;
        std::vector<std::string> trackers;
    };
    // In the array case, only element "0" is near the seeded subject, so the search finds one
    // entry. The save stores both elements.
    const std::vector<Case> cases = {
        {"array", json::array({Request(Near(5, 305, 0.9f)), Request(Axis(40))}).dump(), 200, {"0", "1"}},
        {"empty array", "[]", 204, {}},
        {"number", "7", 204, {}},
        {"text", "\"faces\"", 204, {}},
        {"boolean", "false", 204, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto searched = net_test::Fetch(port, "POST", "/search/subjects", c.body, "application/json");
        ASSERT_EQ(searched.status, 200) << searched.body;
        const json found = Body(searched)["searched_instances"];
        EXPECT_EQ(found.size(), c.trackers.empty() ? 0u : 1u);
        if (!c.trackers.empty()) {
            EXPECT_EQ(found["0"]["subject_id"], 300005);
        }
        // The count is taken per case, so each case must add exactly as many rows as it has
        // trackers.
        const long long before = Rows();
        const auto saved = net_test::Fetch(port, "POST", "/psql/savefacedata", c.body, "application/json");
        ASSERT_EQ(saved.status, c.saveStatus) << saved.body;
        std::vector<std::string> trackers;
        if (c.saveStatus == 200) {
            const json inserted = Body(saved)["inserted_instances"];
            for (const auto &entry : inserted.items()) {
                trackers.push_back(entry.key());
            }
        } else {
            EXPECT_EQ(saved.body, "");
        }
        EXPECT_EQ(trackers, c.trackers);
        EXPECT_EQ(Rows(), before + static_cast<long long>(c.trackers.size()));
    }
    // The two array trackers are stored with their positions, 0 and 1, as tid.
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE tid IN (0, 1)"), 2);
}

// The texts hold quotes, backslashes, SQL comment and dollar-quote marks, and non-ASCII
// characters. Each one is stored as camera_id and, with "'n" appended, as matchedName, then read
// back unchanged from camera_id and instance_name.
TEST_F(SaveTest, HostileTextsAreStoredAndReadBackExactly) {
    Seed({});
    Start();
    const std::vector<std::string> texts = {
        "it's",          "back\\slash\\",      "a;DROP TABLE vx_face_db;--", "/* c */ -- x",
        "$$dollar$$",    "$tag$q$tag$",        "E'\\x27'",                   "\"double\"",
        "über straße",   "日本語のカメラ",     std::string(32, '\''),        std::string(32, '\\'),
        "éééééééééééééééééééééééééééééééé",  // 32 characters, 64 bytes
    };
    json request = json::object();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        request[std::to_string(i)] = Request(Axis(static_cast<int>(i)), {{"camera_id", texts[i]}, {"matchedName", texts[i] + "'n"}});
    }
    const auto reply = Post("/psql/savefacedata", request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json inserted = Body(reply)["inserted_instances"];
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string uid = std::to_string(inserted[std::to_string(i)]["unique_id"].get<uint64_t>());
        EXPECT_EQ(Text("SELECT camera_id FROM vx_face_db WHERE uid = " + uid), texts[i]);
        EXPECT_EQ(Text("SELECT instance_name FROM vx_face_db WHERE uid = " + uid), texts[i] + "'n");
    }
    EXPECT_EQ(Rows(), static_cast<long long>(texts.size()));
}

TEST_F(SaveTest, AFailedSaveLeavesNoRowAndNothingInMemory) {
    Seed({Row(Axis(1), 400001)});
    Start();
    // Tracker 2 is near seeded subject 400001 and carries person_embedding {3.0}. Tracker 3's
    // "boom" camera is what the constraint added below refuses.
    const json faces = {{"1", Request(Axis(30), {{"person_embedding", {1.0, 2.0}}})},
                        {"2", Request(Near(1, 301, 0.5f), {{"person_embedding", {3.0}}})},
                        {"3", Request(Axis(31), {{"camera_id", "boom"}})}};
    // The last row breaks a rule of the table: the whole save fails.
    Admin("ALTER TABLE vx_face_db ADD CONSTRAINT vx_no_boom CHECK (camera_id IS DISTINCT FROM 'boom')");
    const auto failed = Post("/psql/savefacedata", faces);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(Body(failed)["code"], 500);
    // Only the seeded row is left. Person embeddings are empty, the unseen faces 30 and 31 are not
    // found, and "unknown" still holds its one instance, so nothing of the failed transaction
    // reached memory.
    EXPECT_EQ(Rows(), 1);
    EXPECT_TRUE(FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::PersonEmbeddings(*face).empty(); }));
    EXPECT_TRUE(Found({{"1", Request(Axis(30))}, {"3", Request(Axis(31))}}).empty());
    qelt::optiva::EnrollDBStatus unknown{};
    FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::Manager(*face).GetDBStatus("unknown", unknown); });
    EXPECT_EQ(unknown.num_instance, 1u);

    // The database cannot be reached at all.
    Admin("ALTER TABLE vx_face_db DROP CONSTRAINT vx_no_boom");
    // These statements run against the "postgres" database, so they can still act while the test
    // database refuses connections.
    const auto maintenance = [this](const std::string &sql) { psql_test::AdminExec(cluster, "postgres", sql); };
    // New connections are blocked first and existing backends terminated second, so the service
    // cannot reconnect between the two steps.
    maintenance("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
    maintenance("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + psql_test::SqlQuote(db));
    EXPECT_EQ(Post("/psql/savefacedata", faces).status, 500);
    // Connections are allowed again before Rows(), because that helper must connect to the test
    // database itself.
    maintenance("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    EXPECT_EQ(Rows(), 1);
    EXPECT_TRUE(FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::PersonEmbeddings(*face).empty(); }));

    // And once it can, the same request is stored whole.
    const auto saved = Post("/psql/savefacedata", faces);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Four rows: the seed plus all three trackers. Tracker 2's person embedding is now kept under
    // the subject it matched, 400001.
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::PersonEmbeddings(*face).at(400001); })
                  .front()
                  .embedding,
              (std::vector<float>{3.0f}));
}

// Rotate drops entries older than eight hours. A subject left with no entry disappears, and an
// entry stamped in the future is dropped too.
TEST_F(SaveTest, PersonEmbeddingsExpireAndEverySaveRotatesThem) {
    Seed({});
    Start();
    using Entry = qelt::vexa::FaceOp::EmbeddingWithTimestamp;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Eight hours in milliseconds, the age cutoff that the entries below are placed around.
    const int64_t eightHours = 8LL * 3600 * 1000;
    auto &kept = FaceOpInspector::PersonEmbeddings(*face);
    FaceOpInspector::Locked(*face, [&] {
        // Subject 900001 has one entry a minute inside the cutoff and one 1 ms past it, so only
        // {1.0} survives. Subjects 900002 (expired) and 900003 (stamped in the future) are both
        // removed, which leaves a size of 1.
        kept[900001] = {Entry{{1.0f}, now - eightHours + 60000}, Entry{{2.0f}, now - eightHours - 1}};
        kept[900002] = {Entry{{3.0f}, now - eightHours - 1}};
        kept[900003] = {Entry{{4.0f}, now + 60000}};  // stamped in the future
        FaceOpInspector::Rotate(*face);
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(kept.at(900001).size(), 1u);
        EXPECT_EQ(kept.at(900001)[0].embedding, (std::vector<float>{1.0f}));
        // An expired 900002 is put back, so that the later save, without a direct Rotate call, is
        // what removes it.
        kept[900002] = {Entry{{3.0f}, now - eightHours - 1}};
    });

    const auto reply = Post("/psql/savefacedata", {{"5", Request(Axis(0), {{"person_embedding", {0.5}}})}});
    ASSERT_EQ(reply.status, 200);
    // The new face's subject id is the key under which its person_embedding {0.5} is kept.
    const auto subject = Body(reply)["inserted_instances"]["5"]["subject_id"].get<uint32_t>();
    FaceOpInspector::Locked(*face, [&] {
        EXPECT_EQ(kept.count(900002), 0u);
        EXPECT_EQ(kept.at(subject).front().embedding, (std::vector<float>{0.5f}));
    });
}

// Each case sets the service's default confidence, then checks the percentage a save reports. For
// example, 0.995 gives 100 and 0.005 gives 1. Values above 1 give 100, and negative values and NaN
// give 0.
TEST_F(SaveTest, ReportedConfidenceRoundsHalfAwayFromZero) {
    Seed({});
    Start();
    const std::pair<float, int> cases[] = {{0.994f, 99}, {0.995f, 100}, {0.005f, 1}, {0.004f, 0}, {1.5f, 100},
                                           {-0.2f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    int axis = 0;
    for (const auto &[confidence, reported] : cases) {
        SCOPED_TRACE(confidence);
        FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::DefaultConf(*face) = confidence; });
        // axis++ gives each case a different face from every earlier one.
        const auto reply = Post("/psql/savefacedata", {{"1", Request(Axis(axis++))}});
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(Body(reply)["inserted_instances"]["1"]["confidence"], reported);
    }
}

// Four workers serve four clients making five saves each. Every save sends axes 2 * (c * 5 + s)
// and that axis + 1, so the forty faces, axes 0 to 39, are all distinct.
TEST_F(SaveTest, ManyWorkersEnterOneAtATime) {
    Seed({});
    Start(4);
    constexpr int kClients = 4;
    constexpr int kSaves = 5;
    std::vector<std::vector<int64_t>> subjects(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int s = 0; s < kSaves; ++s) {
                const int axis = 2 * (c * kSaves + s);
                const auto reply = Post("/psql/savefacedata", {{"1", Request(Axis(axis))}, {"2", Request(Axis(axis + 1))}});
                if (reply.status != 200) {
                    // A failed save is recorded as -1, which the later EXPECT_GT(s, 0) reports.
                    subjects[c].push_back(-1);
                    continue;
                }
                const json inserted = json::parse(reply.body)["inserted_instances"];
                subjects[c].push_back(inserted["1"]["subject_id"]);
                subjects[c].push_back(inserted["2"]["subject_id"]);
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    std::set<int64_t> distinct;
    for (const auto &list : subjects) {
        for (const int64_t s : list) {
            EXPECT_GT(s, 0);
            distinct.insert(s);
        }
    }
    // There are forty distinct subjects, forty rows and forty instances in "unknown": no face was
    // lost or merged while the saves ran at once.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kClients * kSaves * 2));
    EXPECT_EQ(Rows(), kClients * kSaves * 2);
    qelt::optiva::EnrollDBStatus unknown{};
    FaceOpInspector::Locked(*face, [&] { return FaceOpInspector::Manager(*face).GetDBStatus("unknown", unknown); });
    EXPECT_EQ(unknown.num_instance, static_cast<uint32_t>(kClients * kSaves * 2));
}

}  // namespace
