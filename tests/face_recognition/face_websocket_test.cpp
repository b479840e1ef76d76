// The served WebSocket over a real connection: "sayHello", payloads that are
// refused, and the checks of "register" before any enrolment runs.
#include "face_service_fixture.h"

#include <filesystem>
#include <fstream>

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
    EXPECT_EQ(held.size(), 4u);
    Stop();  // before the capture leaves the logger
}

}  // namespace
