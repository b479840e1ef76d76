// Time limits of the face store: a server that stops answering (frozen, its
// sockets still open) fails statements, reconnects and start-ups in bounded
// time, and the store works again once it answers. Uses a server of its own.
#include "private_pg_server.h"
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

#include <future>

using namespace psql_test;
using qelt::optiva::ObjectIDs;
using qelt::vexa::FacePsqlManager;
using qelt::vexa::PsqlManager;
using qelt::vexa::PsqlTimeLimits;

namespace {

using Records = std::vector<std::shared_ptr<ObjectIDs>>;

// Set only around the frozen server: a loaded machine may take longer than
// these for ordinary work such as creating a database.
PsqlTimeLimits ShortLimits() {
    PsqlTimeLimits limits;
    limits.connect = std::chrono::seconds(2);
    limits.statement = std::chrono::milliseconds(1000);
    return limits;
}

Records OneRecord() {
    auto rec = std::make_shared<ObjectIDs>();
    rec->embed = {1.0f, 2.0f};
    return {rec};
}

class PsqlTimeLimitTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (!haveCluster) {
            return;
        }
        if (cluster.binDir.empty()) {
            GTEST_SKIP() << "the cluster's binaries are not known";
        }
        server = std::make_unique<PrivatePgServer>(cluster);
        ASSERT_TRUE(server->Running());
        own = server->Cluster();
    }
    void TearDown() override {
        server.reset();  // thawed and stopped; the shared cluster holds nothing of this test
    }

    // Runs `call` while the server is frozen. A call that has not come back
    // within a generous bound fails the test; the server is thawed so that
    // it can finish.
    void ExpectComesBack(const char *what, const std::function<void()> &call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << what << " held while the server was frozen";
            server->Thaw();
        }
        done.get();
    }

    std::unique_ptr<PrivatePgServer> server;
    vexa_test::PgCluster own;
};

// A statement to a frozen server fails at its limit; once a new connection
// has failed too, the statements behind it fail at once, sending nothing and
// trying no connect of their own, however many there are. Once the server
// answers the probe, they run again.
TEST_F(PsqlTimeLimitTest, FrozenServerFailsStatementsInsteadOfHolding) {
    using Clock = std::chrono::steady_clock;
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, own.host, own.port));
    Records stored = OneRecord();
    ASSERT_TRUE(store.Insert(stored));

    store.SetTimeLimits(ShortLimits());
    ASSERT_TRUE(server->Freeze());
    LogCapture log;
    Records lost = OneRecord();
    ExpectComesBack("Insert", [&] { EXPECT_THROW(store.Insert(lost), std::exception); });
    EXPECT_EQ(lost[0]->uid, 0u);
    EXPECT_TRUE(log.Has("PostgreSQL statement exceeded its time limit of 1000 ms, connection closed"));
    EXPECT_TRUE(store.Unreachable());
    EXPECT_EQ(log.CountContaining("PostgreSQL cannot be reached ("), 1u);

    const auto start = Clock::now();
    for (int i = 0; i < 20; ++i) {
        Records read;
        EXPECT_FALSE(store.Select({}, "", read));
        pqxx::result r;
        EXPECT_FALSE(store.Transaction("SELECT 1", false, r));
    }
    EXPECT_EQ(store.GetAccuracyConfig(), "auto");
    // Each would wait for a connect of its own (2 s) otherwise.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(log.CountContaining("Reopening PostgreSQL connection"), 1u);
    EXPECT_FALSE(store.Reachable());

    server->Thaw();
    store.SetTimeLimits(PsqlTimeLimits{});
    EXPECT_TRUE(WaitFor([&] { return !store.Unreachable(); }));
    EXPECT_TRUE(log.Has("PostgreSQL answers again: statements go to it again"));
    Records read;
    EXPECT_TRUE(store.Select({}, "", read));
    EXPECT_EQ(read.size(), 1u);
    Records after = OneRecord();
    EXPECT_NO_THROW(store.Insert(after));
}

TEST_F(PsqlTimeLimitTest, FrozenServerAtStartUpIsWaitedForWithinTheLimits) {
    {
        FacePsqlManager first;  // role, database and tables exist before the freeze
        ASSERT_TRUE(first.Init(role, db, own.host, own.port));
    }
    ASSERT_TRUE(server->Freeze());
    ExpectComesBack("Init", [&] {
        PsqlManager pm;
        pm.SetTimeLimits(ShortLimits());
        EXPECT_FALSE(pm.Init(role, db, own.host, own.port));
        EXPECT_FALSE(pm.LastInitErrorPermanent()) << pm.LastInitError();  // it may thaw
    });

    // A store starting meanwhile waits and comes up once the server does.
    FacePsqlManager store;
    PsqlTimeLimits limits;
    limits.connect = std::chrono::seconds(2);
    store.SetTimeLimits(limits);
    auto started = std::async(std::launch::async, [&] { return store.Init(role, db, own.host, own.port); });
    EXPECT_EQ(started.wait_for(std::chrono::seconds(3)), std::future_status::timeout);
    server->Thaw();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(started.get());
}

TEST_F(PsqlTimeLimitTest, BootstrapStatementPastTheLimitIsAnErrorWaitingMayCure) {
    pqxx::connection holder(AdminConnText(own, "postgres"));
    pqxx::work hold(holder);
    hold.exec("LOCK TABLE pg_authid IN SHARE MODE");  // CREATE USER waits for it
    PsqlManager pm;
    pm.SetTimeLimits(ShortLimits());
    EXPECT_FALSE(pm.Init(role, db, own.host, own.port));
    EXPECT_FALSE(pm.LastInitErrorPermanent()) << pm.LastInitError();
    EXPECT_NE(pm.LastInitError().find("statement exceeded its time limit of 1000 ms"), std::string::npos)
        << pm.LastInitError();

    hold.abort();
    // The abandoned backend runs its CREATE USER once the lock goes; let it
    // finish so that the next start-up does not race it.
    EXPECT_TRUE(WaitFor([&] {
        return AdminExec(own, "postgres",
                         "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE 'CREATE USER%' "
                         "AND pid <> pg_backend_pid()")[0][0]
                   .as<int>() == 0;
    }));
    pm.SetTimeLimits(PsqlTimeLimits{});
    EXPECT_TRUE(pm.Init(role, db, own.host, own.port)) << pm.LastInitError();
}

TEST_F(PsqlTimeLimitTest, LongStatementFailsAndIsNotRepeated) {
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, own.host, own.port));
    pqxx::result r;
    ASSERT_TRUE(pm.Transaction("CREATE SEQUENCE runs", true, r));
    pm.SetTimeLimits(ShortLimits());
    LogCapture log;
    EXPECT_FALSE(pm.Transaction("SELECT nextval('runs'), pg_sleep(30)", true, r));
    EXPECT_TRUE(log.Has("PostgreSQL statement exceeded its time limit of 1000 ms, connection closed"));
    pm.SetTimeLimits(PsqlTimeLimits{});
    EXPECT_TRUE(pm.Transaction("SELECT 1", false, r));
    EXPECT_EQ(AdminExec(own, db, "SELECT last_value FROM runs")[0][0].as<int>(), 1);
}

}  // namespace
