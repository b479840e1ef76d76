// Start-up's load of the four searchable databases when the server has no
// slot for the second connection of the load: it reads them one after
// another over the main connection and says why.
#include "face_service_fixture.h"
#include "memory_check.h"
#include "private_pg_server.h"

using namespace face_service_test;

namespace {

class LoadTest : public FaceServiceTest {
protected:
    void TearDown() override {
        FaceServiceTest::TearDown();  // drops the role and database on `server`
        server.reset();
    }

    // `cluster` becomes a server of the test's own.
    void UseOwnServer(const std::string &settings) {
        server = std::make_unique<psql_test::PrivatePgServer>(cluster, "", settings);
        ASSERT_TRUE(server->Running());
        cluster = server->Cluster();
    }

    long long RoleConnections() {
        return psql_test::AdminExec(cluster, "postgres",
                                    "SELECT count(*) FROM pg_stat_activity WHERE usename = " +
                                        psql_test::SqlQuote(role))[0][0]
            .as<long long>();
    }

    std::unique_ptr<psql_test::PrivatePgServer> server;
};

TEST_F(LoadTest, WithoutASlotForASecondConnectionTheDatabasesLoadOneAfterAnother) {
    // Four slots, three kept for superusers: the service role has exactly
    // one, which the main connection takes.
    UseOwnServer("-c max_connections=4 -c superuser_reserved_connections=3");
    Seed({Row(Axis(0), 100001, "Ann"), Row(Axis(1), 100002), Row(Axis(2), 100003, "Bea", true, false),
          Row(Axis(3), 100004, "", true, false), Row(Axis(4), 100005, "", false)});
    ASSERT_TRUE(psql_test::WaitFor([&] { return RoleConnections() == 0; }));

    psql_test::LogCapture log;
    ASSERT_TRUE(Init());
    std::size_t fellBack = 0;
    for (const auto &line : log.Lines()) {
        fellBack += line.rfind("No second connection for the load (", 0) == 0 &&
                    line.find("remaining connection slots are reserved") != std::string::npos &&
                    line.find("the databases are read one after another") != std::string::npos;
    }
    EXPECT_EQ(fellBack, 1u);
    EXPECT_EQ(log.CountContaining("Failed to load"), 0u);
    EXPECT_TRUE(psql_test::WaitFor([&] { return RoleConnections() == 1; }));

    for (const char *name : {"known", "unknown", "invalid_known", "invalid_unknown"}) {
        EXPECT_EQ(InstancesIn(name), 1u) << name;
    }
    EXPECT_MEMORY_MATCHES_STORE();
}

}  // namespace
