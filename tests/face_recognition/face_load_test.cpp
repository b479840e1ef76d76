// Start-up's load of the four searchable databases: filled as their rows
// arrive, over two connections or, when the server has no slot for the
// second one, one after another over the main connection.
#include "face_service_fixture.h"
#include "memory_check.h"
#include "private_pg_server.h"

#include "qelt/optiva/enroll_db_manager.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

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

    // More rows than one fetch and one shard hold, in subjects of every
    // length: some longer than a shard's overflow and crossing both a fetch's
    // and a shard's end; "known" with bad poses and a name that is the id's
    // text. Each subject has one name, so that nothing is written back and a
    // second read gives the rows in the same order (the plan fixed too).
    void SeedAcrossBatchesAndShards() {
        std::mt19937 rng(67);
        std::normal_distribution<float> normal;
        const auto unit = [&] {
            std::vector<float> v(kDim);
            float norm = 0.0f;
            for (float &x : v) {
                x = normal(rng);
                norm += x * x;
            }
            for (float &x : v) {
                x /= std::sqrt(norm);
            }
            return v;
        };
        Records rows;
        int32_t subject = 300000;
        const int unknownRuns[] = {1990, 120, 3, 870, 90, 1, 4};
        for (const int run : unknownRuns) {
            for (int i = 0; i < run; ++i) {
                rows.push_back(Row(unit(), subject));
            }
            ++subject;
        }
        const int knownRuns[] = {1995, 60, 2, 1000};
        for (const int run : knownRuns) {
            const std::string name = run == 2 ? std::to_string(subject) : "Bea" + std::to_string(subject);
            for (int i = 0; i < run; ++i) {
                auto row = Row(unit(), subject, name);
                row->yaw = i % 11 == 5 ? 80.0f : 0.0f;
                rows.push_back(row);
            }
            ++subject;
        }
        for (int i = 0; i < 30; ++i) {
            rows.push_back(Row(unit(), subject + i % 4, i % 2 ? "Cy" : "", true, false));
        }
        Seed(rows);
        Admin("ALTER TABLE vx_face_db SET (autovacuum_enabled = false)");
        Admin("ANALYZE vx_face_db");
    }

    // Each database holds what inserting the whole list of its rows at once
    // gives: the same shards, records and answers, the same files byte for
    // byte; and memory equals the store.
    void ExpectTheWholeListsInsert() {
        const std::string referenceRoot = tmp.file("whole");
        auto reference = qelt::optiva::CreateFaceDatabaseManager("default");
        ASSERT_TRUE(reference->SetRootDir(referenceRoot));
        for (const char *name : {"unknown", "known", "invalid_unknown", "invalid_known"}) {
            SCOPED_TRACE(name);
            Records rows;
            ASSERT_TRUE(qelt::vexa::FaceOpInspector::WholeLoadList(*face, name, rows));
            ASSERT_TRUE(reference->CreateDB(name));
            ASSERT_TRUE(reference->InsertAndReleaseObjectIDs(name, rows));
            ASSERT_TRUE(reference->UpdateDB(name));
            std::vector<uint64_t> expectedIds;
            ASSERT_TRUE(reference->GetUniqueIds(name, expectedIds));
            std::vector<uint64_t> ids;
            qelt::vexa::FaceOpInspector::Locked(*face, [&] {
                auto &manager = qelt::vexa::FaceOpInspector::Manager(*face);
                return manager.GetUniqueIds(name, ids) && manager.UpdateDB(name);
            });
            EXPECT_EQ(ids, expectedIds);
            std::size_t shards = 0;
            for (const auto &entry : std::filesystem::directory_iterator(referenceRoot)) {
                const std::string shard = entry.path().filename().string();
                if (shard.rfind(name, 0) != 0 || shard.find_first_not_of("0123456789", std::strlen(name)) !=
                                                     std::string::npos) {
                    continue;
                }
                ++shards;
                for (const char *file : {"/vxface.db", "/vxface.json"}) {
                    const std::string expected = Contents(referenceRoot + "/" + shard + file);
                    EXPECT_FALSE(expected.empty());
                    EXPECT_TRUE(Contents(enrolRoot + "/" + shard + file) == expected) << shard << file;
                }
            }
            EXPECT_GE(shards, 1u);
        }
        EXPECT_MEMORY_MATCHES_STORE();
    }

    static std::string Contents(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::unique_ptr<psql_test::PrivatePgServer> server;
};

TEST_F(LoadTest, EachDatabaseFilledAsItsRowsArriveEqualsItsWholeListInsert) {
    SeedAcrossBatchesAndShards();
    ASSERT_TRUE(Init());
    EXPECT_EQ(InstancesIn("unknown"), 3078u);
    ExpectTheWholeListsInsert();
}

TEST_F(LoadTest, OverOneConnectionEachDatabaseFilledAsItsRowsArriveEqualsItsWholeListInsert) {
    UseOwnServer("-c max_connections=4 -c superuser_reserved_connections=3");
    SeedAcrossBatchesAndShards();
    ASSERT_TRUE(psql_test::WaitFor([&] { return RoleConnections() == 0; }));
    psql_test::LogCapture log;
    ASSERT_TRUE(Init());
    EXPECT_EQ(log.CountContaining("No second connection for the load ("), 1u);
    ExpectTheWholeListsInsert();
}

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
