// Schema start-up, migration and reset of the face store.
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

using namespace psql_test;
using qelt::vexa::FacePsqlManager;
using qelt::vexa::PsqlManager;

namespace {

class FaceSchemaTest : public PgTest {
protected:
    // Returns subject_id's column default as text; the tests compare it with the nextval call on
    // subject_id_sequence, so it shows whether the column still draws its values from that
    // sequence.
    std::string SubjectIdDefault() {
        return Admin("SELECT column_default FROM information_schema.columns WHERE table_name = 'vx_face_db' AND "
                     "column_name = 'subject_id'")[0][0]
            .c_str();
    }
    // Inserts a row the way an older daemon or another client would.
    long long InsertBareRow() {
        // Only embed is given, so subject_id comes from the column default, and the returned value
        // is whatever the sequence hands out next: 1 on a new table, 42 after rows that reached
        // 41.
        return Admin("INSERT INTO vx_face_db (embed) VALUES ('[]') RETURNING subject_id")[0][0].as<long long>();
    }
};

// The first start creates the tables and one config row set to "auto". The second start finds
// everything in place, adds no column and no config row, and the sequence goes on from where it
// was.
TEST_F(FaceSchemaTest, EmptyDatabaseGetsAllTablesThenASecondStartChangesNothing) {
    {
        // Each log capture lives only in its block, so the second start's counts hold none of the
        // first start's messages.
        LogCapture log;
        FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        EXPECT_TRUE(log.Has("Create a new table vx_face_db"));
        EXPECT_TRUE(log.Has("Created pseudo merge table vx_pseudo_merge"));
        EXPECT_EQ(store.GetAccuracyConfig(), "auto");
    }
    // Read after the store is gone, so these checks see what was written to the database, not the
    // store's own state.
    EXPECT_EQ(Admin("SELECT uid, accuracy_config FROM vx_face_config")[0][1].as<std::string>(), "auto");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_config"), 1);
    EXPECT_EQ(SubjectIdDefault(), "nextval('subject_id_sequence'::regclass)");
    // The 20 columns here match the 20 "already exists" lines that the second start logs, one per
    // column.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'vx_face_db'"), 20);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'vx_pseudo_merge'"), 5);
    EXPECT_EQ(Admin("SELECT tableowner FROM pg_tables WHERE tablename = 'vx_face_db'")[0][0].as<std::string>(), role);
    // Together with the insert after the second start returning 2, this shows that a second Init
    // does not restart the sequence.
    EXPECT_EQ(InsertBareRow(), 1);

    LogCapture log;
    FacePsqlManager again;
    ASSERT_TRUE(again.Init(role, db, cluster.host, cluster.port));
    EXPECT_FALSE(log.Has("Create a new table vx_face_db"));
    EXPECT_TRUE(log.Has("Pseudo merge table vx_pseudo_merge already exists"));
    EXPECT_EQ(log.CountContaining("already exists in table vx_face_db"), 20u);
    EXPECT_EQ(log.CountContaining("Added new column"), 0u);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_config"), 1);
    EXPECT_EQ(InsertBareRow(), 2);
}

// Runs once with rows and once on an empty table. The old table has 6 columns, and the start adds
// 14 to reach the 20 a new table has.
TEST_F(FaceSchemaTest, OlderFaceTableIsMigratedAndItsSequenceRepaired) {
    for (const bool withRows : {true, false}) {
        SCOPED_TRACE(withRows ? "with rows" : "empty table");
        // Each pass starts from a new database name, so the second pass never sees the table the
        // first pass migrated.
        TearDown();
        db = vexa_test::UniqueName("vxdb");
        {
            // A plain manager creates the old-style table without any of the face store's schema
            // steps. Its block ends before the face store starts.
            PsqlManager bootstrap;
            ASSERT_TRUE(bootstrap.Init(role, db, cluster.host, cluster.port));
            pqxx::result r;
            // A face table from before the sequence and the later columns.
            ASSERT_TRUE(bootstrap.Transaction(
                "CREATE TABLE vx_face_db (uid BIGSERIAL PRIMARY KEY, subject_id BIGINT, subject_name VARCHAR(255), "
                "is_verified BOOLEAN DEFAULT FALSE, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), embed JSON NOT "
                "NULL)",
                true, r));
            if (withRows) {
                ASSERT_TRUE(bootstrap.Transaction(
                    "INSERT INTO vx_face_db (subject_id, embed) VALUES (0, '[]'), (5, '[1]'), (41, '[2]'), (0, '[3]')",
                    true, r));
            }
        }
        LogCapture log;
        FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        EXPECT_TRUE(log.Has("Sequence does not exist, re-creating sequence and altering table to use it"));
        EXPECT_TRUE(log.Has("Added new column topk to table vx_face_db"));
        EXPECT_TRUE(log.Has("Added new column mask to table vx_face_db"));
        EXPECT_EQ(log.CountContaining("Added new column"), 14u);
        EXPECT_EQ(Admin("SELECT data_type, is_nullable FROM information_schema.columns WHERE table_name = "
                        "'vx_face_db' AND column_name = 'topk'")[0][0]
                      .as<std::string>(),
                  "json");
        EXPECT_EQ(Admin("SELECT column_default FROM information_schema.columns WHERE table_name = 'vx_face_db' AND "
                        "column_name = 'is_valid_embed'")[0][0]
                      .as<std::string>(),
                  "true");
        // Of the four seeded rows, the two with subject_id 0 are gone, which leaves 2.
        EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db WHERE subject_id = 0"), 0);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), withRows ? 2 : 0);
        EXPECT_EQ(SubjectIdDefault(), "nextval('subject_id_sequence'::regclass)");
        // With rows, the highest seeded id is 41, so the repaired sequence gives 42; on the empty
        // table it gives 1. GetMaxSubjectId then reports that same inserted value.
        EXPECT_EQ(InsertBareRow(), withRows ? 42 : 1);
        EXPECT_EQ(store.GetMaxSubjectId(), withRows ? 42u : 1u);
    }
}

// A look at the columns that fails is no answer: an older table would
// otherwise be served without the columns it lacks, and every save fail.
TEST_F(FaceSchemaTest, OlderTableWhoseColumnsCannotBeReadFailsTheStart) {
    {
        PsqlManager bootstrap;
        ASSERT_TRUE(bootstrap.Init(role, db, cluster.host, cluster.port));
        pqxx::result r;
        ASSERT_TRUE(bootstrap.Transaction(
            "CREATE TABLE vx_face_db (uid BIGSERIAL PRIMARY KEY, subject_id BIGINT, subject_name VARCHAR(255), "
            "is_verified BOOLEAN DEFAULT FALSE, created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), embed JSON NOT NULL)",
            true, r));
    }
    // With this revoke, the role can no longer list the columns of vx_face_db. Init must then fail
    // instead of treating the table as complete.
    Admin("REVOKE SELECT ON information_schema.columns FROM PUBLIC");
    {
        LogCapture log;
        FacePsqlManager store;
        EXPECT_FALSE(store.Init(role, db, cluster.host, cluster.port));
        EXPECT_TRUE(log.Has("Cannot read the columns of vx_face_db in the face store"));
        EXPECT_EQ(log.CountContaining("Added new column"), 0u);
    }
    // The failed start added nothing: the 'roll' column is still absent.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_attribute WHERE attrelid = 'vx_face_db'::regclass AND attname = 'roll'"),
              0);

    // Once read access is back, the same table migrates and gains 'roll'.
    Admin("GRANT SELECT ON information_schema.columns TO PUBLIC");
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_attribute WHERE attrelid = 'vx_face_db'::regclass AND attname = 'roll'"),
              1);
}

// A role that may create in the schema only through PUBLIC, as PostgreSQL 14
// and older allow, gets a grant of its own at its start, so that revoking
// PUBLIC's right later (the usual hardening) does not stop it; the next start
// sees the grant and sends none.
TEST_F(FaceSchemaTest, RoleWithOnlyPublicsRightsGetsItsOwnGrant) {
    {
        PsqlManager bootstrap;
        ASSERT_TRUE(bootstrap.Init(role, db, cluster.host, cluster.port));
    }
    // These three steps leave the role with rights on schema public only through PUBLIC: the
    // administrator owns the schema, and the role's own entries are removed.
    Admin("ALTER SCHEMA public OWNER TO " + cluster.admin);
    Admin("REVOKE ALL ON SCHEMA public FROM \"" + role + "\"");
    Admin("GRANT USAGE, CREATE ON SCHEMA public TO PUBLIC");
    const std::string granted = "Granted usage and create on schema public to " + role;
    {
        LogCapture log;
        FacePsqlManager store;
        ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        EXPECT_TRUE(log.Has(granted));
    }
    // The second start and ResetFaceStore still work after this revoke. Both rely on the grant the
    // first start gave the role itself.
    Admin("REVOKE CREATE ON SCHEMA public FROM PUBLIC");

    LogCapture log;
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
    EXPECT_FALSE(log.Has(granted));
    EXPECT_TRUE(store.ResetFaceStore());  // drops and creates every table
    EXPECT_EQ(InsertBareRow(), 1);
}

// Rights given through a group role (GRANT group TO role) are the role's own
// when it inherits them: its start sends no grant, so it also starts on a
// store that PostgreSQL only lets it read. A member that does not inherit
// has only what SET ROLE would give, and gets its own grant.
TEST_F(FaceSchemaTest, RoleWithRightsThroughAGroupItInheritsFromIsSentNoGrant) {
    // One case makes the role with INHERIT and the other with NOINHERIT. Only the NOINHERIT case
    // is expected to log the grant.
    struct Case {
        const char *name;
        bool inherits;
    };
    for (const Case &c : {Case{"INHERIT", true}, Case{"NOINHERIT", false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        db = vexa_test::UniqueName("vxdb");
        role = vexa_test::UniqueName("vxrole");
        const std::string group = vexa_test::UniqueName("vxgroup");
        // Statements on roles and databases go to the postgres database. Statements on the schema
        // go through Admin.
        const auto onServer = [&](const std::string &sql) { AdminExec(cluster, "postgres", sql); };
        onServer("CREATE ROLE \"" + role + "\" LOGIN " + c.name);
        onServer("CREATE ROLE \"" + group + "\" NOLOGIN");
        onServer("CREATE DATABASE \"" + db + "\"");  // owned by the administrator
        Admin("ALTER SCHEMA public OWNER TO " + cluster.admin);
        Admin("REVOKE ALL ON SCHEMA public FROM PUBLIC");
        Admin("GRANT USAGE, CREATE ON SCHEMA public TO \"" + group + "\"");
        onServer("GRANT \"" + group + "\" TO \"" + role + "\"");
        // Counts the ACL entries on schema public whose grantee is the role itself, leaving out
        // any rights it holds through the group.
        const std::string ownEntries = "SELECT COUNT(*) FROM pg_namespace n, aclexplode(n.nspacl) a WHERE n.nspname "
                                       "= 'public' AND a.grantee = " +
                                       SqlQuote(role) + "::regrole";
        const std::string granted = "Granted usage and create on schema public to " + role;
        {
            LogCapture log;
            FacePsqlManager store;
            ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
            EXPECT_EQ(log.Has(granted), !c.inherits);
        }
        EXPECT_EQ(Count(ownEntries), c.inherits ? 0 : 2);  // USAGE and CREATE
        EXPECT_EQ(InsertBareRow(), 1);

        if (c.inherits) {
            // Whatever the first start did, the role's rights are the group's alone.
            Admin("REVOKE ALL ON SCHEMA public FROM \"" + role + "\"");
            // With the database read-only by default, a start that sent a grant or created a table
            // would fail. Success here shows the inheriting role's start only reads.
            onServer("ALTER DATABASE \"" + db + "\" SET default_transaction_read_only = on");
            LogCapture log;
            FacePsqlManager store;
            EXPECT_TRUE(store.Init(role, db, cluster.host, cluster.port)) << store.LastInitError();
            EXPECT_FALSE(log.Has(granted));
            EXPECT_EQ(store.GetAccuracyConfig(), "auto");
        }
        TearDown();
        onServer("DROP ROLE \"" + group + "\"");
    }
}

// DropDB drops and recreates the face table and its sequence. It logs the missing config table and
// goes on, returns the accuracy setting to "auto", and leaves vx_pseudo_merge untouched.
TEST_F(FaceSchemaTest, DropDBRecreatesEvenWithoutTheConfigTable) {
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
    InsertBareRow();
    InsertBareRow();
    // The config is set to "high" first, so that reading "auto" after DropDB shows the setting was
    // really reset.
    ASSERT_TRUE(store.UpdateConfig("high", {"accuracy_config"}));
    EXPECT_EQ(store.GetAccuracyConfig(), "high");
    Admin("DROP TABLE vx_face_config");
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (1, '{2}')");

    LogCapture log;
    ASSERT_TRUE(store.DropDB());
    EXPECT_TRUE(log.Has("Dropped the table and sequence vx_face_db"));
    EXPECT_TRUE(log.Has("Config table vx_face_config does not exist, no action taken"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 0);
    EXPECT_EQ(store.GetAccuracyConfig(), "auto");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_pseudo_merge"), 1);  // left alone
    EXPECT_EQ(InsertBareRow(), 1);
    // Returns 2, the value right after the bare row's 1, so the recreated sequence started from 1.
    EXPECT_EQ(store.GetNewSubjectId(), 2u);
}

// With the config row deleted, the getter falls back to "auto" and logs that no accuracy config
// was found.
TEST_F(FaceSchemaTest, AccuracyConfigFallsBackWhenItsRowIsGone) {
    FacePsqlManager store;
    ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
    Admin("DELETE FROM vx_face_config");
    LogCapture log;
    EXPECT_EQ(store.GetAccuracyConfig(), "auto");
    EXPECT_TRUE(log.Has("No accuracy config found"));
}

}  // namespace
