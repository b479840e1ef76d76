// The store across a restart and an outage of the server. Runs alone: it
// stops the cluster every other test uses.
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

#include <atomic>
#include <thread>

using namespace psql_test;
using qelt::optiva::ObjectIDs;
using qelt::vexa::FacePsqlManager;

namespace {

using Records = std::vector<std::shared_ptr<ObjectIDs>>;

// Stops and starts the shared cluster with pg_ctl run as its owner; `stopped` records whether the
// server is down so that TearDown can bring it back for the tests after this one.
class PsqlRestartTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        // Both directories are needed for the pg_ctl command lines below, so without them the test
        // cannot stop the server.
        if (haveCluster && (cluster.dataDir.empty() || cluster.binDir.empty())) {
            GTEST_SKIP() << "the cluster's data directory is not known";
        }
    }
    void TearDown() override {
        // Restarting before the base TearDown leaves the cluster running for every other test.
        if (stopped) {
            StartServer();
        }
        PgTest::TearDown();
    }
    bool StopServer() {
        // Fast mode ends open sessions; -w -t 60 waits at most 60 s, and `stopped` is set only
        // when pg_ctl exits with 0.
        stopped = vexa_test::RunAsClusterOwner(cluster, cluster.binDir + "/pg_ctl -D " + cluster.dataDir +
                                                            " -m fast -w -t 60 stop >/dev/null 2>&1") == 0;
        return stopped;
    }
    bool StartServer() {
        const std::string options = "-c listen_addresses=" + cluster.host + " -c port=" + cluster.port +
                                    " -c unix_socket_directories=" + cluster.socketDir +
                                    " -c fsync=off -c max_connections=200";
        const bool ok = vexa_test::RunAsClusterOwner(cluster, cluster.binDir + "/pg_ctl -D " + cluster.dataDir +
                                                                  " -l " + cluster.socketDir +
                                                                  "/server.log -w -t 60 -o '" + options +
                                                                  "' start >/dev/null 2>&1") == 0;
        // A failed start leaves `stopped` true, so TearDown tries once more.
        stopped = !ok;
        return ok;
    }
    // The uid is left at its default so a failed Insert can be seen to have assigned none.
    static Records OneRecord(const std::string &name) {
        auto rec = std::make_shared<ObjectIDs>();
        rec->embed = {1.0f, 2.0f};
        rec->subject_name = name;
        return {rec};
    }
    bool stopped = false;
};

TEST_F(PsqlRestartTest, StoreRecoversFromRestartAndOutage) {
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
    Records first = OneRecord("before");
    ASSERT_TRUE(store.Insert(first));

    ASSERT_TRUE(vexa_test::RestartPgCluster(cluster));
    Records read;
    EXPECT_TRUE(store.Select({}, "", read));
    EXPECT_EQ(read.size(), 1u);
    Records second = OneRecord("after restart");
    EXPECT_NO_THROW(store.Insert(second));
    // Two records have been inserted across the restart, so the next id is 3.
    EXPECT_EQ(store.GetNewSubjectId(), 3u);

    // While the server is away every statement fails cleanly ...
    ASSERT_TRUE(StopServer());
    read.clear();
    EXPECT_FALSE(store.Select({}, "", read));
    Records lost = OneRecord("during outage");
    EXPECT_THROW(store.Insert(lost), std::exception);
    // A failed insert leaves the uid unassigned.
    EXPECT_EQ(lost[0]->uid, 0u);
    EXPECT_EQ(store.GetAccuracyConfig(), "auto");
    const uint32_t fallback = store.GetNewSubjectId();
    // Computed without the server: the last id handed out was 3, so the fallback is 4.
    EXPECT_EQ(fallback, 4u);  // nothing to ask: one above the last id handed out

    // ... at once, once the server was found away ...
    EXPECT_TRUE(store.Unreachable());
    // ... and the statements after the store has seen it answer again work.
    ASSERT_TRUE(StartServer());
    // The store clears Unreachable only after it has seen the server answer again, so the test
    // polls instead of checking once.
    EXPECT_TRUE(WaitFor([&] { return !store.Unreachable(); }));
    read.clear();
    EXPECT_TRUE(store.Select({}, "", read));
    EXPECT_EQ(read.size(), 2u);
    EXPECT_GT(store.GetNewSubjectId(), fallback);
    // Counting rows directly shows the insert during the outage never reached the table.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 2);
}

TEST_F(PsqlRestartTest, InitWaitsForTheServer) {
    // Init is started only after the server is down, so it has to wait.
    ASSERT_TRUE(StopServer());
    std::atomic<bool> finished{false};
    bool ok = false;
    FacePsqlManager store;
    std::thread starter([&] {
        ok = store.Init(role, db, cluster.host, cluster.port);
        finished = true;
    });
    // Half a second is long enough for Init to have returned had it not waited for the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(finished);
    ASSERT_TRUE(StartServer());
    EXPECT_TRUE(WaitFor([&] { return finished.load(); }, std::chrono::seconds(30)));
    starter.join();
    EXPECT_TRUE(ok);
    // The config table holds exactly one row once Init finishes.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_config"), 1);
}

}  // namespace
