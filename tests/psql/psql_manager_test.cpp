// The generic PostgreSQL layer against the throwaway cluster.
#include "psql_fixture.h"
#include "qelt/psql/psql_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace psql_test;
using qelt::vexa::PsqlManager;

namespace {

// A port on 127.0.0.1 where nothing listens.
std::string ClosedPort() {
    // Binding to port 0 makes the kernel pick a free port, which is read back. The socket is then
    // closed, so nothing listens there, unlike the psql_test class that keeps its socket bound.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return std::to_string(ntohs(addr.sin_port));
}

class PsqlManagerTest : public PgTest {
protected:
    // Terminates the store's backend once it runs a statement containing `marker`.
    void TerminateWhenRunning(const std::string &marker, std::atomic<bool> &done) {
        // The filter on usename leaves out the admin's own query, whose text also contains the
        // marker. Only an active backend is terminated, so the statement is mid-run. The wait ends
        // early when the caller finishes on its own and sets done.
        const std::string sql = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = " +
                                SqlQuote(role) + " AND state = 'active' AND query LIKE " +
                                SqlQuote("%" + marker + "%");
        // The assertion fails only if, within WaitFor's limit, nothing was terminated and the
        // caller did not finish.
        ASSERT_TRUE(WaitFor([&] { return done || !Admin(sql).empty(); }));
    }
};

// The first manager has to create the role and database. Once it is destroyed, a second one must
// find both and log that they exist.
TEST_F(PsqlManagerTest, BootstrapsRoleAndDatabaseThenFindsThem) {
    LogCapture log;
    {
        PsqlManager pm;
        ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
        EXPECT_TRUE(log.Has("Created user " + role));
        EXPECT_TRUE(log.Has("Created database " + db + " with owner " + role));

        // The created role must not be a superuser, must own the database and must be able to
        // create in schema public.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_roles WHERE rolname = '" + role + "' AND NOT rolsuper"), 1);
        EXPECT_EQ(Admin("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + db + "'")[0][0]
                      .as<std::string>(),
                  role);
        EXPECT_TRUE(Admin("SELECT has_schema_privilege('" + role + "', 'public', 'CREATE')")[0][0].as<bool>());

        pqxx::result who;
        ASSERT_TRUE(pm.Transaction("SELECT current_user, current_database()", false, who));
        EXPECT_EQ(who[0][0].as<std::string>(), role);
        EXPECT_EQ(who[0][1].as<std::string>(), db);
    }
    // The first manager is gone by now, so this Init takes the path where the role and database
    // already exist.
    PsqlManager again;
    ASSERT_TRUE(again.Init(role, db, cluster.host, cluster.port));
    EXPECT_TRUE(log.Has("User " + role + " exists"));
    EXPECT_TRUE(log.Has("Database " + db + " exists"));
}

TEST_F(PsqlManagerTest, NamesWithQuotesAndBlanksStayNames) {
    // Unquoted, these would add keywords to the connection text or end the
    // identifier in the statements.
    role = vexa_test::UniqueName("vx role") + "' dbname='postgres \"x";
    db = vexa_test::UniqueName("Vx DB") + "\" OWNER postgres --";
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    pqxx::result who;
    ASSERT_TRUE(pm.Transaction("SELECT current_user, current_database()", false, who));
    EXPECT_EQ(who[0][0].as<std::string>(), role);
    EXPECT_EQ(who[0][1].as<std::string>(), db);
    // The owner is checked through the postgres database with the test's own quoting, so it does
    // not depend on how the store quotes names.
    EXPECT_EQ(AdminExec(cluster, "postgres",
                        "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = " +
                            SqlQuote(db))[0][0]
                  .as<std::string>(),
              role);
}

TEST_F(PsqlManagerTest, ServerDownFailsInit) {
    LogCapture log;
    PsqlManager pm;
    // Connecting to the closed port is refused at once instead of timing out.
    EXPECT_FALSE(pm.Init(role, db, "127.0.0.1", ClosedPort()));
    EXPECT_TRUE(log.Has("Failed to initialize database and user"));
    EXPECT_FALSE(pm.LastInitErrorPermanent());  // a server not up yet may come
    EXPECT_NE(pm.LastInitError().find("Connection refused"), std::string::npos) << pm.LastInitError();
    pqxx::result r;
    // After a failed Init the manager still answers Transaction with false.
    EXPECT_FALSE(pm.Transaction("SELECT 1", false, r));
}

TEST_F(PsqlManagerTest, ConnectionsCarryTheTimeLimits) {
    qelt::vexa::PsqlTimeLimits limits;
    limits.connect = std::chrono::seconds(7);
    limits.keepaliveIdle = std::chrono::seconds(11);
    limits.keepaliveInterval = std::chrono::seconds(4);
    limits.keepaliveCount = 5;
    LogCapture log;
    PsqlManager pm;
    pm.SetTimeLimits(limits);
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    EXPECT_TRUE(pm.LastInitError().empty());
    // The connection text, with every limit set above and keepalives='1', must appear in exactly
    // one log line.
    EXPECT_EQ(log.CountContaining("connect_timeout='7' keepalives='1' keepalives_idle='11' "
                                  "keepalives_interval='4' keepalives_count='5'"),
              1u);
}

TEST_F(PsqlManagerTest, StatementBuilders) {
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    pqxx::result r;
    // Values reach the builders as SQL text, as in "'a'", so each value is spliced into the
    // statement as given.
    ASSERT_TRUE(pm.Transaction("CREATE TABLE t (uid BIGSERIAL PRIMARY KEY, name TEXT UNIQUE, n INT)", true, r));

    // Two rows in one transaction; the result is the second row's.
    ASSERT_TRUE(pm.Insert("t", {"name", "n"}, {{"'a'", "1"}, {"'b'", "2"}}, {"uid"}, r));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["uid"].as<int>(), 2);

    // The second row violates the unique key: the first is rolled back too.
    pqxx::result kept = r;
    // The failed insert must leave the result it was given unchanged, and its first row must be
    // rolled back.
    EXPECT_FALSE(pm.Insert("t", {"name", "n"}, {{"'c'", "3"}, {"'a'", "4"}}, {"uid"}, kept));
    EXPECT_EQ(kept[0]["uid"].as<int>(), 2);  // unchanged on failure
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 2);

    // An empty list of rows is accepted as success.
    EXPECT_TRUE(pm.Insert("t", {"name"}, {}, {}, r));

    // An empty column list selects every column, so all three come back.
    ASSERT_TRUE(pm.Select("t", {}, "WHERE n = 2", r));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.columns(), 3u);
    EXPECT_EQ(r[0]["name"].as<std::string>(), "b");

    // Columns and values are paired by position: n gets 20 and name gets 'bb'.
    EXPECT_TRUE(pm.Update("t", {"n", "name"}, {"20", "'bb'"}, "WHERE n = 2", r));
    EXPECT_EQ(Count("SELECT n FROM t WHERE name = 'bb'"), 20);
    // A value the column's type cannot take makes the update fail.
    EXPECT_FALSE(pm.Update("t", {"n"}, {"'not a number'"}, "", r));
    EXPECT_TRUE(pm.Delete("t", "WHERE name = 'a'", r));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 1);

    // A select that fails is told apart from one that finds nothing.
    EXPECT_TRUE(pm.Select("t", {"name"}, "WHERE false", r));
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(pm.Select("missing_table", {}, "", r));
}

// No fixture is used here, so this runs without any cluster.
TEST(PsqlManagerOffline, UnequalUpdateListsSendNothing) {
    LogCapture log;
    PsqlManager pm;  // no connection: anything sent would fail differently
    pqxx::result r;
    // Two columns against one value are refused before anything is sent, with the log line below.
    EXPECT_FALSE(pm.Update("t", {"a", "b"}, {"1"}, "", r));
    EXPECT_TRUE(log.Has("Unequal columns and data number"));
}

TEST_F(PsqlManagerTest, DescribeTable) {
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    pqxx::result r;
    ASSERT_TRUE(pm.Transaction("CREATE TABLE described (id INT NOT NULL DEFAULT 7, label TEXT)", true, r));
    {
        LogCapture log;
        ASSERT_TRUE(pm.DescribeTable("described"));
        const auto lines = log.Lines();
        // Expected output: a title, a header, 54 dashes, then one row per column. Each row ends in
        // " | " and a missing default prints as null.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "TABLE \"described\"");
        EXPECT_EQ(lines[1], "column_name | column_default | is_nullable | data_type");
        EXPECT_EQ(lines[2], std::string(54, '-'));
        EXPECT_EQ(lines[3], "id | 7 | NO | integer | ");
        EXPECT_EQ(lines[4], "label | null | YES | text | ");
    }
    // A table that is not there (or that a quote in the name would fake) is
    // a failure naming it, not an empty description.
    for (const std::string name : {"no_such_table", "x' OR '1'='1", "x\\' OR true --"}) {
        LogCapture log;
        EXPECT_FALSE(pm.DescribeTable(name)) << name;
        EXPECT_TRUE(log.Has("Table \"" + name + "\" not found")) << name;
        // A failed lookup must print no rows of output at all.
        EXPECT_EQ(log.CountContaining(" | "), 0u) << name;
    }
}

TEST_F(PsqlManagerTest, IdleConnectionLostIsReopened) {
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    pqxx::result r;
    ASSERT_TRUE(pm.Transaction("CREATE TABLE t (n INT)", true, r));
    for (bool transactional : {false, true}) {
        // Every backend of the store's role is killed while idle. WaitFor then waits until they
        // are gone, so the next call meets a dead connection and must reopen it in both modes.
        Admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'");
        ASSERT_TRUE(WaitFor([&] {
            return Count("SELECT COUNT(*) FROM pg_stat_activity WHERE usename = '" + role + "'") == 0;
        }));
        EXPECT_TRUE(pm.Transaction("INSERT INTO t VALUES (1)", transactional, r));
    }
    // Both inserts landed, one in each mode.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM t"), 2);
}

TEST_F(PsqlManagerTest, LostBeforeCommitIsRetriedOnceButAutocommitIsNot) {
    PsqlManager pm;
    ASSERT_TRUE(pm.Init(role, db, cluster.host, cluster.port));
    pqxx::result r;
    ASSERT_TRUE(pm.Transaction("CREATE SEQUENCE runs", true, r));

    // Sequences advance outside transactions, so last_value counts the runs.
    for (bool transactional : {true, false}) {
        // The sequence restarts at 1 and is marked uncalled, so the next nextval returns 1 and
        // last_value counts the calls.
        Admin("ALTER SEQUENCE runs RESTART WITH 1");
        Admin("SELECT setval('runs', 1, false)");
        const std::string marker = transactional ? "tx_marker" : "auto_marker";
        std::atomic<bool> done{false};
        bool ok = false;
        std::thread caller([&] {
            // The marker is a column alias so it appears in the query text. pg_sleep leaves 0.7 s
            // in which the backend can be terminated.
            ok = pm.Transaction("SELECT nextval('runs'), pg_sleep(0.7) AS " + marker, transactional, r);
            done = true;
        });
        TerminateWhenRunning(marker, done);
        caller.join();
        const long long runs = Count("SELECT last_value FROM runs");
        if (transactional) {
            EXPECT_TRUE(ok);
            // Sequences ignore rollback, so the killed run's nextval stays counted beside the
            // retry's.
            EXPECT_EQ(runs, 2);  // the lost run and the retry
        } else {
            EXPECT_FALSE(ok);    // it may have run: no retry
            EXPECT_EQ(runs, 1);
            // The failure left a dead connection, and the next statement must still succeed by
            // reconnecting.
            EXPECT_TRUE(pm.Transaction("SELECT 1", false, r));  // the next statement reconnects
        }
    }
}

}  // namespace
