// Start-up of the face store against servers that refuse it: errors that
// waiting cannot cure end Init at once with the reason; a server that is not
// up is waited for, as long as the start-up wait limit allows.
#include "private_pg_server.h"
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

using namespace psql_test;
using qelt::vexa::FacePsqlManager;

namespace {

struct Outcome {
    bool ok = true;
    bool permanent = false;
    std::string error;
    std::size_t attempts = 0;
};

Outcome StartStore(const std::string &user, const std::string &db, const std::string &host, const std::string &port,
                   std::chrono::seconds waitLimit) {
    LogCapture log;
    FacePsqlManager store;
    store.SetStartupWaitLimit(waitLimit);
    Outcome out;
    out.ok = store.Init(user, db, host, port);
    out.permanent = store.LastInitErrorPermanent();
    out.error = store.LastInitError();
    out.attempts = log.CountContaining("PsqlManager::Init in");
    return out;
}

class PsqlStartupTest : public PgTest {};

// The wait limit is far above what one attempt takes: a second attempt
// would show that the error was taken for one that waiting may cure.
constexpr std::chrono::seconds kLongWait(60);

TEST_F(PsqlStartupTest, ErrorsThatWaitingCannotCureEndInitAtOnce) {
    AdminExec(cluster, "postgres", "CREATE ROLE " + role + " NOLOGIN");
    struct Case {
        std::string user;
        std::string db;
        std::string port;
        std::string reason;
    };
    const Case cases[] = {
        {role, db, cluster.port, "is not permitted to log in"},
        {"", db, cluster.port, "empty role name"},
        {role, "", cluster.port, "empty database name"},
        {role, db, "notaport", "invalid integer value \"notaport\" for connection option \"port\""},
        // A quote in a setting stays in its value and adds no keyword.
        {role, db, cluster.port + "' sslmode='bogus", "value \"" + cluster.port + "' sslmode='bogus\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const Outcome out = StartStore(c.user, c.db, cluster.host, c.port, kLongWait);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.permanent);
        EXPECT_NE(out.error.find(c.reason), std::string::npos) << out.error;
        EXPECT_EQ(out.attempts, 1u);
    }
}

TEST_F(PsqlStartupTest, RefusedLoginsEndInitAtOnce) {
    if (cluster.binDir.empty()) {
        GTEST_SKIP() << "the cluster's binaries are not known";
    }
    PrivatePgServer server(cluster,
                           "host all vx_rejected 127.0.0.1/32 reject\n"
                           "host all vx_password 127.0.0.1/32 scram-sha-256\n");
    ASSERT_TRUE(server.Running());
    const vexa_test::PgCluster own = server.Cluster();
    for (const std::string user : {"vx_rejected", "vx_password"}) {
        SCOPED_TRACE(user);
        const Outcome out = StartStore(user, "vxdb", own.host, own.port, kLongWait);
        EXPECT_FALSE(out.ok);
        EXPECT_TRUE(out.permanent);
        EXPECT_EQ(out.attempts, 1u);
        EXPECT_TRUE(out.error.find("pg_hba.conf rejects connection") != std::string::npos ||
                    out.error.find("no password supplied") != std::string::npos)
            << out.error;
    }
}

TEST_F(PsqlStartupTest, RefusedServerIsWaitedForUpToTheLimit) {
    ClosedPort closed;
    ASSERT_FALSE(closed.port.empty());
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const Outcome out = StartStore(role, db, cluster.host, closed.port, std::chrono::seconds(2));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.permanent);
    EXPECT_NE(out.error.find("Connection refused"), std::string::npos) << out.error;
    EXPECT_GE(out.attempts, 2u);
    EXPECT_EQ(log.CountContaining("PostgreSQL did not come up within 2 s"), 1u);
}

}  // namespace
