// The served WebSocket over a real connection: "sayHello", payloads that are
// refused, and the checks of "register" before any enrolment runs.
#include "face_service_fixture.h"

#include <filesystem>
#include <fstream>
#include <thread>

using namespace face_service_test;

namespace {

class WebSocketTest : public WebSocketServiceTest {
protected:
    // Messages are handled in order, so the greeting that answers this hello
    // shows that nothing was sent for the messages before it.
    void ExpectOnlyHello() {
        Send(R"({"functionName": "sayHello"})");
        EXPECT_EQ(Read(), "hello");
    }
};

TEST_F(WebSocketTest, HelloAndRefusedPayloads) {
    Seed({});
    psql_test::LogCapture log;
    Start();
    Open();
    ExpectOnlyHello();
    const char *refused[] = {
        "not json",
        R"({"functionName": 7})",
        R"(["sayHello"])",
        R"({"functionName": "register", "imageFolder": "/tmp"})",
        R"({"functionName": "register", "imageFolder": "/tmp", "dbName": 3})",
    };
    for (const char *message : refused) {
        SCOPED_TRACE(message);
        const auto before = log.CountContaining("invalid payload");
        Send(message);
        ExpectOnlyHello();
        EXPECT_EQ(log.CountContaining("invalid payload"), before + 1);
    }
    // Another name is accepted and does nothing.
    Send(R"({"functionName": "ping"})");
    ExpectOnlyHello();
    EXPECT_TRUE(log.Has("functionName: ping"));
    Stop();  // before the capture leaves the logger
}

TEST_F(WebSocketTest, RegisterChecksNamesAndFoldersBeforeEnrolling) {
    Seed({});
    psql_test::LogCapture log;
    Start();
    Open();
    const std::string photos = tmp.file("photos");
    std::filesystem::create_directories(photos + "/alice");
    std::ofstream(tmp.file("plain-file")) << "x";
    // A service database of 21 shards holds "invalid_known21", the first
    // shard of a register of "invalid_known2": shard 21 alone stands for it.
    ASSERT_TRUE(qelt::vexa::FaceOpInspector::Locked(*face, [&] {
        auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
        return manager.RegisterDB("invalid_known21", enrolRoot + "/invalid_known21");
    }));

    struct Case {
        std::string dbName;
        std::string imageFolder;
        const char *reason;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"known", photos, "dbName known is reserved"},
        {"unknown", photos, "dbName unknown is reserved"},
        {"invalid_known", photos, "dbName invalid_known is reserved"},
        {"invalid_unknown", photos, "dbName invalid_unknown is reserved"},
        {"userAsset", photos, "dbName userAsset is reserved"},
        {"tmp", photos, "dbName tmp is reserved"},
        {".import", photos, "dbName must not begin with a dot"},
        {".hidden", photos, "dbName must not begin with a dot"},
        {"known1", photos, "dbName known1 names a database in use"},
        {"unknown1", photos, "dbName unknown1 names a database in use"},
        {"invalid_known2", photos, "dbName invalid_known2 names a database in use"},
        {"", photos, "dbName must be one plain path component"},
        {"..", photos, "dbName must be one plain path component"},
        {"../escape", photos, "dbName must be one plain path component"},
        {"a/b", photos, "dbName must be one plain path component"},
        {"visitors", "photos", "imageFolder must be an absolute path"},
        {"visitors", photos + "/../photos", "imageFolder must not hold . or .. components"},
        {"visitors", photos + "/./alice", "imageFolder must not hold . or .. components"},
        {"visitors", tmp.file("missing"), "imageFolder is not a directory"},
        {"visitors", tmp.file("plain-file"), "imageFolder is not a directory"},
        {"visitors", photos, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dbName + " " + c.imageFolder);
        Send(json{{"functionName", "register"}, {"imageFolder", c.imageFolder}, {"dbName", c.dbName}}.dump());
        ExpectOnlyHello();
        if (c.reason) {
            EXPECT_TRUE(log.Has(std::string("invalid payload: ") + c.reason));
        } else {
            // Without a model directory there is no recognizer.
            EXPECT_EQ(log.CountContaining("No recognizer is available"), 1u);
        }
    }
    // Nothing was written below the enrolment root, and the live databases stay.
    EXPECT_FALSE(std::filesystem::exists(enrolRoot + "/visitors"));
    EXPECT_FALSE(std::filesystem::exists(enrolRoot + "/visitors1"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/escape"));
    std::vector<std::string> held;
    qelt::vexa::FaceOpInspector::Locked(
        *face, [&] { return qelt::vexa::FaceOpInspector::Manager(*face).GetDBNames(held); });
    EXPECT_EQ(held.size(), 5u);
    Stop();  // before the capture leaves the logger
}

}  // namespace

// While a change holds its turn (a save held in its INSERT by a lock on the
// face table), the connection worker still serves every socket: "sayHello"
// and /ping are answered at once, a "register" waits for its turn off the
// worker, and a greeting sent after it on the same connection comes after it.
TEST_F(WebSocketTest, HelloAndPingAnswerWhileARegisterWaitsBehindASave) {
    Seed({});
    psql_test::LogCapture log;
    Start(1, 4);
    const std::string photos = tmp.file("photos");
    std::filesystem::create_directories(photos + "/alice");
    Open();
    const auto other = Connect();

    pqxx::connection blocker(psql_test::AdminConnText(cluster, db));
    pqxx::work lockTx(blocker);
    lockTx.exec("LOCK TABLE vx_face_db IN EXCLUSIVE MODE");
    net_test::Reply save;
    std::thread saving([&] {
        save = Post("/psql/savefacedata", {{"1", Request(Axis(1))}});
    });
    const auto waitingInserts = [&] {
        return Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "wait_event_type = 'Lock' AND query LIKE 'INSERT INTO vx_face_db%'");
    };
    while (waitingInserts() == 0) {
        std::this_thread::yield();
    }

    // Without a recognizer the register logs so once it has had its turn.
    Send(json{{"functionName", "register"}, {"imageFolder", photos}, {"dbName", "visitors"}}.dump());
    Send(R"({"functionName": "sayHello"})");
    // Generous bounds: answered at once, these only fail a server that does not answer.
    constexpr std::chrono::seconds kPatience(30);
    bool answered = true;
    for (int i = 0; i < 3 && answered; ++i) {
        other->write(net_test::asio::buffer(std::string(R"({"functionName": "sayHello"})")));
        const std::string hello = ReadWithin(*other, kPatience);
        const auto ping = net_test::FetchWithin(kPatience, port, "GET", "/ping");
        answered = hello == "hello" && ping.status == 200 && ping.body == "\npong";
        EXPECT_TRUE(answered) << "hello: '" << hello << "', ping: " << ping.status;
    }
    EXPECT_EQ(log.CountContaining("No recognizer is available"), 0u);  // still waiting for its turn
    EXPECT_EQ(waitingInserts(), 1);

    lockTx.commit();
    saving.join();
    EXPECT_EQ(save.status, 200);
    // The greeting behind the register comes once the register is done.
    EXPECT_EQ(ReadWithin(*stream, kPatience), "hello");
    EXPECT_EQ(log.CountContaining("No recognizer is available"), 1u);
    Stop();  // before the capture leaves the logger
}
