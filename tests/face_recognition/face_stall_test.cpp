// A face store that stops answering (its server frozen, as a server stuck on
// its disk or cut off by the network looks to a client), with more changes
// waiting than the service has threads for them: reads of memory keep
// answering, every change is answered within the store's time limits, and
// after the stall nothing acknowledged is missing and memory equals the
// store. Uses a server of its own.
#include "face_service_fixture.h"
#include "memory_check.h"
#include "private_pg_server.h"

#include <chrono>
#include <future>
#include <vector>

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

using Clock = std::chrono::steady_clock;

class StallTest : public FaceServiceTest {
protected:
    void SetUp() override {
        FaceServiceTest::SetUp();
        if (!haveCluster) {
            return;
        }
        if (cluster.binDir.empty()) {
            GTEST_SKIP() << "the cluster's binaries are not known";
        }
        server = std::make_unique<psql_test::PrivatePgServer>(cluster);
        ASSERT_TRUE(server->Running());
        cluster = server->Cluster();  // the service, the seed and the checks use it
    }
    void TearDown() override {
        if (server) {
            server->Thaw();
        }
        FaceServiceTest::TearDown();
        server.reset();
    }

    std::unique_ptr<psql_test::PrivatePgServer> server;
};

struct Answer {
    std::string what;
    int status = 0;
    std::string body;
    Clock::duration took{};
};

TEST_F(StallTest, ReadsAnswerAndChangesAreAnsweredInBoundedTimeWhileTheStoreIsFrozen) {
    Seed({Row(Axis(1), 60, "Ola"), Row(Axis(2), 60, "Ola"), Row(Axis(3), 61)});
    StartAsTheDaemon();
    ASSERT_EQ(Post("/psql/savefacedata", {{"1", Request(Axis(4))}}).status, 200);
    const long long rowsBefore = Count("SELECT count(*) FROM vx_face_db");
    const std::string moved = Text("SELECT uid FROM vx_face_db WHERE subject_id = 60 LIMIT 1");
    const std::string dropped = Text("SELECT uid FROM vx_face_db WHERE subject_id = 61");

    // Limits of seconds instead of minutes: a statement 1.5 s, a connect 2 s.
    qelt::vexa::PsqlTimeLimits limits;
    limits.statement = std::chrono::milliseconds(1500);
    limits.connect = std::chrono::seconds(2);
    FaceOpInspector::Store(*face).SetTimeLimits(limits);
    ASSERT_TRUE(server->Freeze());

    // More changes than the changes' threads, each from a client of its own.
    struct Change {
        std::string what;
        std::string path;
        json body;
    };
    std::vector<Change> changes;
    for (int i = 0; i < qelt::vexa::FaceOp::kChangePoolThreads + 8; ++i) {
        changes.push_back({"save " + std::to_string(i), "/psql/savefacedata", {{"1", Request(Axis(100 + i))}}});
    }
    changes.push_back({"name", "/psql/nameassign", {{"Bo", 61}}});
    changes.push_back({"move", "/psql/move_instance", {{"61", json::array({std::stoull(moved)})}}});
    changes.push_back({"drop", "/psql/drop_instance", json::array({std::stoull(dropped)})});
    std::vector<std::future<Answer>> answers;
    for (const auto &change : changes) {
        answers.push_back(std::async(std::launch::async, [this, change] {
            const auto start = Clock::now();
            const auto reply = net_test::FetchWithin(std::chrono::seconds(300), port, "POST", change.path,
                                                     change.body.dump(), "application/json");
            return Answer{change.what, reply.status, reply.body, Clock::now() - start};
        }));
    }

    // Reads of memory answer at once all the while the changes wait.
    const json search = {{"1", Request(Axis(1))}};
    int readRounds = 0;
    const auto waiting = [&] {
        for (auto &answer : answers) {
            if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                return true;
            }
        }
        return false;
    };
    while (waiting()) {
        for (const auto &[method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"GET", "/ping", ""}, {"POST", "/search/subjects", search.dump()}, {"GET", "/db", ""}}) {
            const auto start = Clock::now();
            const auto reply = net_test::FetchWithin(std::chrono::seconds(5), port, method, path, body,
                                                     body.empty() ? "" : "application/json");
            EXPECT_EQ(reply.status, 200) << path;
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << path;
        }
        ++readRounds;
    }
    EXPECT_GE(readRounds, 2);

    // The first change waits for its statement and one connect; the rest
    // fail at once behind it. Without that each tries connects of its own,
    // one after another: minutes here.
    std::size_t acknowledged = 0;
    for (auto &future : answers) {
        const Answer answer = future.get();
        EXPECT_NE(answer.status, 0) << answer.what;
        EXPECT_LT(answer.took, std::chrono::seconds(20)) << answer.what;
        acknowledged += answer.status == 200 && answer.body.find("\"psql_status\":true") != std::string::npos;
    }
    EXPECT_EQ(acknowledged, 0u);  // nothing could be stored
    EXPECT_TRUE(FaceOpInspector::Store(*face).Unreachable());

    server->Thaw();
    ASSERT_TRUE(psql_test::WaitFor([&] { return !FaceOpInspector::Store(*face).Unreachable(); }));
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), rowsBefore);
    EXPECT_MEMORY_MATCHES_STORE();
    const auto saved = Post("/psql/savefacedata", {{"1", Request(Axis(9))}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(Body(saved)["psql_status"], true);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), rowsBefore + 1);
    EXPECT_MEMORY_MATCHES_STORE();
}

}  // namespace
