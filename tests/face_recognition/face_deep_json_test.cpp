// JSON from clients nested past the limit, or too large to log whole: every
// route family that reads a body refuses it with its own parse-failure reply,
// the served WebSocket drops it as an invalid payload, no log line carries a
// request value whole, and the service keeps serving afterwards.
#include "face_service_fixture.h"

#include "qelt/common/json_limits.h"

#include <algorithm>

using namespace face_service_test;

namespace {

// An array nested `depth` levels deep (the outermost counts as one).
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A face whose "facePose" is nested so that the whole body is `depth` levels deep.
std::string FaceWithDeepPose(std::size_t depth) {
    return R"({"1": {"embedding": )" + json(Axis(0)).dump() + R"(, "blurness": 50, "facePose": )" +
           Nested(depth - 2) + "}}";
}

constexpr std::size_t kDeep = 100000;  // some 200 KB of brackets

class DeepJsonTest : public WebSocketServiceTest {
protected:
    std::size_t LongestLine(const psql_test::LogCapture &log) {
        std::size_t longest = 0;
        for (const auto &line : log.Lines()) {
            longest = std::max(longest, line.size());
        }
        return longest;
    }
};

TEST_F(DeepJsonTest, EveryRouteFamilyRefusesTooDeepBodiesAndKeepsServing) {
    Seed({Row(Axis(0), 300001, "Ann")});
    psql_test::LogCapture log;
    Start();

    struct Case {
        const char *method;
        const char *path;
        std::string body;
        int status;
        const char *message;  // nullptr: not checked
    };
    const std::string deep = Nested(kDeep);
    const std::string oneTooDeep = Nested(qelt::vexa::kMaxJsonDepth + 1);
    const std::vector<Case> cases = {
        {"POST", "/psql/savefacedata", deep, 400, "bad json format"},
        {"POST", "/psql/savefacedata", FaceWithDeepPose(kDeep), 400, "bad json format"},
        {"POST", "/psql/savefacedata", FaceWithDeepPose(qelt::vexa::kMaxJsonDepth + 1), 400, "bad json format"},
        {"POST", "/search/subjects", FaceWithDeepPose(kDeep), 400, "bad json format"},
        {"POST", "/psql/drop_instance", "[" + deep + "]", 400, "null reqJson"},
        {"POST", "/psql/drop_instance", oneTooDeep, 400, "null reqJson"},
        {"POST", "/psql/drop_subject", R"({"subjectIds": )" + deep + "}", 400,
         "Invalid or missing 'subjectIds' field in request"},
        {"POST", "/psql/move_instance", R"({"300001": )" + deep + "}", 400, "null reqJson"},
        {"POST", "/psql/merge-groups", R"({"300001": )" + deep + "}", 400, "Bad Request"},
        {"POST", "/psql/nameassign", R"({"Bo": )" + deep + "}", 400, "null json"},
        {"POST", "/psql/export_db", R"({"exportType": )" + deep + "}", 400, "Bad Request"},
        {"POST", "/logging", R"({"level": )" + deep + "}", 400, "null reqJson"},
        {"POST", "/psql/accuracy_config", R"({"accuracy_config": )" + deep + "}", 400, "Bad Request"},
        {"GET", "/search/subject_quality", deep, 400, "null reqJson"},
        {"GET", "/db/known/instances", deep, 400, "Bad Request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40));
        const auto reply = net_test::Fetch(port, c.method, c.path, c.body, "application/json");
        ASSERT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (c.message) {
            EXPECT_EQ(Body(reply)["message"], c.message);
        }
        // The service answers the next request as before.
        EXPECT_EQ(net_test::Fetch(port, "GET", "/ping").body, "\npong");
    }
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 1);

    // A body at the limit is served: the pose that is no object is ignored.
    const auto atLimit = net_test::Fetch(port, "POST", "/psql/savefacedata",
                                         FaceWithDeepPose(qelt::vexa::kMaxJsonDepth), "application/json");
    ASSERT_EQ(atLimit.status, 200) << atLimit.body;
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 2);
    EXPECT_LT(LongestLine(log), 4096u);
    Stop();  // before the capture leaves the logger
}

TEST_F(DeepJsonTest, LargeValuesAreLoggedByTypeOrPrefixOnly) {
    Seed({});
    psql_test::LogCapture log;
    Start();
    const std::string big(200000, 'x');
    const json wideElement = {{"a", big}, {"b", json::array({1, 2, 3})}};

    struct Case {
        const char *path;
        json body;
        int status;
        const char *logged;  // a part of the line that names the value
    };
    const std::vector<Case> cases = {
        {"/psql/drop_instance", json::array({wideElement}), 400, "unique id object of 2 members is not"},
        {"/psql/drop_instance", json::array({big}), 400, "is not an unsigned number"},
        {"/psql/drop_subject", {{"subjectIds", json::array({wideElement})}}, 400,
         "subject id object of 2 members is not"},
        {"/psql/savefacedata",
         {{"1", {{"embedding", Axis(0)}, {"topKCandidate", {{"a", {{"name", big}, {"deep", wideElement}}}}}}}},
         200,
         "Skip non-numeric topKCandidate value for deep: object of 2 members"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = Post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        EXPECT_GE(log.CountContaining(c.logged), 1u);
        EXPECT_LT(LongestLine(log), 4096u);
    }
    Stop();  // before the capture leaves the logger
}

TEST_F(DeepJsonTest, WebSocketDropsTooDeepMessagesAndKeepsTheConnection) {
    Seed({});
    psql_test::LogCapture log;
    Start();
    Open();
    const std::string messages[] = {
        Nested(kDeep),
        R"({"functionName": "sayHello", "x": )" + Nested(kDeep) + "}",
        R"({"functionName": "sayHello", "x": )" + Nested(qelt::vexa::kMaxJsonDepth) + "}",
    };
    for (const auto &message : messages) {
        SCOPED_TRACE(message.substr(0, 60));
        const auto before = log.CountContaining("invalid payload");
        Send(message);
        Send(R"({"functionName": "sayHello"})");
        EXPECT_EQ(Read(), "hello");
        EXPECT_EQ(log.CountContaining("invalid payload"), before + 1);
    }
    // At the limit the message is read as usual.
    Send(R"({"functionName": "sayHello", "x": )" + Nested(qelt::vexa::kMaxJsonDepth - 1) + "}");
    EXPECT_EQ(Read(), "hello");
    EXPECT_LT(LongestLine(log), 4096u);
    Stop();  // before the capture leaves the logger
}

}  // namespace
