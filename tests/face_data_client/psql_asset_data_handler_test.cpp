/*
 * Tests PsqlAssetDataHandler and its helpers. The pure functions (base64 decoding, little-endian
 * float reading, UTC timestamp text, quoted connection text) need no database. HandlerTest cases
 * run on a fresh TestDatabase guarded by VEXA_REQUIRE_PG_CLUSTER, with Init already done. Results
 * are checked through SubjectIds, which maps "user/subject" to the stored subject_id, and through
 * the embed column's text compared with EmbedText of the expected floats. The cases cover schema
 * creation and migration, batch and chunked inserts with their numbering and duplicates, skipped
 * invalid records, failures that abort a transaction, deletes and single-row upserts.
 */
#include "qelt/face_data_client/psql_asset_data_handler.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_helpers.h"

namespace {

using facedata_test::Base64Encode;
using facedata_test::Embedding;
using facedata_test::FloatBytes;
using facedata_test::LogCapture;
using facedata_test::Record;
using facedata_test::TestDatabase;
using json = nlohmann::json;
using qelt::vexa::PsqlAssetDataHandler;
using Clock = std::chrono::system_clock;

// Uses default ostream float formatting with ", " separators; for example {1, -1.5e-05} gives "[1,
// -1.5e-05]", which is the form the embed column is expected to print.
std::string EmbedText(const std::vector<float> &values) {
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        os << (i ? ", " : "") << values[i];
    }
    os << "]";
    return os.str();
}

// Seconds plus microseconds since the epoch; At(1700000000, 42000) is 42 ms past that second.
Clock::time_point At(int64_t seconds, int64_t micros = 0) {
    return Clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

// Decoding is expected to stop at the first '=' or at a byte outside the alphabet such as a
// newline, keeping only the whole bytes before it. The last case checks that '+' and '/' belong to
// the alphabet.
TEST(Base64Decoder, DecodesAndStopsAtPaddingOrForeignByte) {
    Base64Decoder decoder;
    const struct {
        std::string text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"", {}},
        {"TWFu", {'M', 'a', 'n'}},
        {"TWE=", {'M', 'a'}},
        {"TQ==", {'M'}},
        {"TWFuTWFu", {'M', 'a', 'n', 'M', 'a', 'n'}},
        {"TWFu=TWFu", {'M', 'a', 'n'}},
        {"TWFu\nTWFu", {'M', 'a', 'n'}},
        {"TWFuT", {'M', 'a', 'n'}},  // a lone sixth bit group gives nothing
        {"+/+/", {0xfb, 0xff, 0xbf}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decoder.decode(c.text), c.bytes) << c.text;
    }
}

TEST(PsqlAssetDataHandler, BytesToFloatIsLittleEndianAndBounded) {
    // Nine bytes: offsets 0 and 4 each have four bytes to read, but offset 6 has only three (6 + 4
    // = 10 > 9), so it must give 0.0 like any offset past the end.
    const std::vector<uint8_t> bytes = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc1, 0x01};
    EXPECT_EQ(qelt::vexa::bytesToFloat(bytes, 0), 1.0f);
    EXPECT_EQ(qelt::vexa::bytesToFloat(bytes, 4), -10.0f);
    EXPECT_EQ(qelt::vexa::bytesToFloat(bytes, 6), 0.0f);  // would read past the end
    EXPECT_EQ(qelt::vexa::bytesToFloat(bytes, 100), 0.0f);
}

// Microseconds are expected as six digits, padded (42000 gives ".042000") and never rounded
// (999999 stays).
TEST(PsqlAssetDataHandler, FormatTimestampIsUtcWithMicroseconds) {
    EXPECT_EQ(PsqlAssetDataHandler::FormatTimestamp(At(0)), "1970-01-01 00:00:00.000000+00");
    EXPECT_EQ(PsqlAssetDataHandler::FormatTimestamp(At(1700000000, 42000)), "2023-11-14 22:13:20.042000+00");
    EXPECT_EQ(PsqlAssetDataHandler::FormatTimestamp(At(1700000000, 999999)), "2023-11-14 22:13:20.999999+00");
}

TEST(PsqlAssetDataHandler, ConnectionTextQuotesEveryValue) {
    EXPECT_EQ(qelt::vexa::BuildPsqlConnectionText("vexa", "vx db", "127.0.0.1", "5433"),
              "user='vexa' dbname='vx db' host='127.0.0.1' port='5433'");
    EXPECT_EQ(qelt::vexa::BuildPsqlConnectionText("a'b", "c\\d", "", "1 password=x"),
              "user='a\\'b' dbname='c\\\\d' host='' port='1 password=x'");
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        VEXA_REQUIRE_PG_CLUSTER(cluster);
        db = std::make_unique<TestDatabase>(cluster);
        ASSERT_TRUE(handler.Init(db->role(), db->db(), cluster.host, cluster.port));
    }

    // Runs one batch in a transaction of its own, committing on success.
    bool Store(const json &items, Clock::time_point when = Clock::now(), std::size_t chunk = 100) {
        // A failed batch is aborted, so no partial rows from it stay; the chunk size defaults to
        // 100.
        pqxx::work tx(handler.WriteConnection());
        if (!handler.BatchInsertFaceDataInTransaction(items, when, tx, chunk)) {
            tx.abort();
            return false;
        }
        tx.commit();
        return true;
    }

    // A missing user or token shows as an empty side of the key, e.g. "/t".
    std::map<std::string, long> SubjectIds() {
        std::map<std::string, long> ids;
        for (const auto &row : db->Query("SELECT user_id || '/' || subject_name, subject_id FROM vx_face_identity_data")) {
            ids[row[0].as<std::string>()] = row[1].as<long>();
        }
        return ids;
    }

    vexa_test::PgCluster cluster;
    std::unique_ptr<TestDatabase> db;
    PsqlAssetDataHandler handler;
};

// The columns must come in this order with these types. A second Init on a table that already
// holds a row must keep the row and not add a second constraint.
TEST_F(HandlerTest, InitCreatesTableIndexAndConstraintAndIsRepeatable) {
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_indexes WHERE indexname = 'idx_face_identity_data_last_update'").size(), 1u);
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_constraint WHERE conname = 'unique_user_token'").size(), 1u);
    const auto columns = db->Query(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'vx_face_identity_data' "
        "ORDER BY ordinal_position");
    std::vector<std::string> names;
    for (const auto &row : columns) {
        names.push_back(row[0].as<std::string>() + ":" + row[1].as<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "uid:bigint", "subject_id:bigint", "subject_id_str:character varying",
                         "subject_name:character varying", "unique_id:character varying",
                         "user_id:character varying", "embed:json", "last_update_time:timestamp with time zone",
                         "created_at:timestamp with time zone", "updated_at:timestamp with time zone"}));
    ASSERT_TRUE(Store(json::array({Record("u1", "t1", 1)})));

    PsqlAssetDataHandler again;
    EXPECT_TRUE(again.Init(db->role(), db->db(), cluster.host, cluster.port));
    EXPECT_EQ(db->Count(), 1);
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_constraint WHERE conname = 'unique_user_token'").size(), 1u);

    // Only what is missing is made: a lost index comes back alone, and a
    // table that needs nothing is not written to, so Init succeeds where
    // PostgreSQL can only read.
    db->Query("DROP INDEX idx_face_identity_data_last_update");
    PsqlAssetDataHandler mended;
    EXPECT_TRUE(mended.Init(db->role(), db->db(), cluster.host, cluster.port));
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_indexes WHERE indexname = 'idx_face_identity_data_last_update'").size(), 1u);
    // With the database read-only by default, Init on an already complete schema still has to
    // succeed.
    db->Query("ALTER DATABASE \"" + db->db() + "\" SET default_transaction_read_only = on");
    PsqlAssetDataHandler readOnly;
    EXPECT_TRUE(readOnly.Init(db->role(), db->db(), cluster.host, cluster.port));
    EXPECT_EQ(db->Count(), 1);
}

// Replaces the user-and-token constraint with one on user_id alone; Init is expected to drop
// unique_user_id and restore unique_user_token.
TEST_F(HandlerTest, InitMigratesTheOldUniqueConstraint) {
    db->Query(
        "ALTER TABLE vx_face_identity_data DROP CONSTRAINT unique_user_token; "
        "ALTER TABLE vx_face_identity_data ADD CONSTRAINT unique_user_id UNIQUE (user_id)");
    PsqlAssetDataHandler again;
    ASSERT_TRUE(again.Init(db->role(), db->db(), cluster.host, cluster.port));
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_constraint WHERE conname = 'unique_user_id'").size(), 0u);
    EXPECT_EQ(db->Query("SELECT 1 FROM pg_constraint WHERE conname = 'unique_user_token'").size(), 1u);
}

TEST(PsqlAssetDataHandlerInit, QuotedNamesConnectAndBadSettingsFail) {
    vexa_test::PgCluster cluster;
    VEXA_REQUIRE_PG_CLUSTER(cluster);
    LogCapture log;
    // A database name with a blank and a quote only works when quoted.
    TestDatabase db(cluster, vexa_test::UniqueName("fd db'q"));
    PsqlAssetDataHandler handler;
    EXPECT_TRUE(handler.Init(db.role(), db.db(), cluster.host, cluster.port));
    EXPECT_TRUE(log.Has("Connected to PostgreSQL database: " + db.db()));

    PsqlAssetDataHandler refused;
    // An unknown role must make Init fail and log with the given prefix.
    EXPECT_FALSE(refused.Init("no_such_role_fd", db.db(), cluster.host, cluster.port));
    EXPECT_TRUE(log.HasPrefix("Database initialization failed: "));
    // A value cannot smuggle in a further keyword.
    PsqlAssetDataHandler smuggled;
    // Because every value is quoted, the whole string is taken as one database name that does not
    // exist, so Init fails instead of switching user.
    EXPECT_FALSE(smuggled.Init(db.role(), db.db() + " user=postgres", cluster.host, cluster.port));
}

// On an empty table both the maximum subject id and the last update time start at 0; numbers are
// then expected to run 1, 2, 3 in record order.
TEST_F(HandlerTest, BatchStoresRowsWithNumbersEmbeddingAndTime) {
    EXPECT_EQ(handler.GetMaxSubjectId(), 0u);
    EXPECT_EQ(handler.GetLastUpdateTime(), 0);
    ASSERT_TRUE(Store(json::array({Record("u1", "a", 1), Record("u1", "b", 2), Record("u2", "a", 3)}),
                      At(1700000000, 999999)));
    EXPECT_EQ(SubjectIds(), (std::map<std::string, long>{{"u1/a", 1}, {"u1/b", 2}, {"u2/a", 3}}));
    // The time was stored with .999999 s, and the handler is expected to report whole seconds by
    // cutting, so 1700000000 and not 1700000001.
    EXPECT_EQ(handler.GetLastUpdateTime(), 1700000000);  // cut, not rounded

    const auto row = db->Query(
        "SELECT subject_id_str, unique_id, embed::text, last_update_time = '2023-11-14 22:13:20.999999+00' "
        "FROM vx_face_identity_data WHERE subject_name = 'b'")[0];
    EXPECT_EQ(row[0].as<std::string>(), "subj-b");
    EXPECT_EQ(row[1].as<std::string>(), "uniq-b");
    EXPECT_EQ(row[2].as<std::string>(), EmbedText(Embedding(2)));
    // The stored text must keep a small value such as -1.5e-05 in exponent form.
    EXPECT_NE(row[2].as<std::string>().find(", -1.5e-05, "), std::string::npos);
    EXPECT_TRUE(row[3].as<bool>());

    // Numbering continues from the stored maximum 3, so c gets 4 and d gets 5.
    ASSERT_TRUE(Store(json::array({Record("u3", "c", 4), Record("u3", "d", 5)})));
    EXPECT_EQ(SubjectIds()["u3/c"], 4);
    EXPECT_EQ(SubjectIds()["u3/d"], 5);
    EXPECT_EQ(handler.GetMaxSubjectId(), 5u);
}

TEST_F(HandlerTest, ChunksSplitStatementsAndLaterDuplicatesWin) {
    LogCapture log;
    json items = json::array();
    // 250 records with chunk size 100 make chunks of 100, 100 and 50, matching the two chunk lines
    // and one final line logged.
    for (int i = 0; i < 250; ++i) {
        items.push_back(Record("u", "t" + std::to_string(i), i));
    }
    ASSERT_TRUE(Store(items));
    EXPECT_EQ(db->Count(), 250);
    EXPECT_EQ(log.Count("Inserted chunk of 100 records"), 2u);
    EXPECT_EQ(log.Count("Inserted final chunk of 50 records"), 1u);
    EXPECT_EQ(handler.GetMaxSubjectId(), 250u);

    // Same face twice in one statement and across statements: the later
    // record wins, with the later number, and no statement fails.
    json dup = json::array({Record("u", "x", 1), Record("u", "y", 2), Record("u", "x", 3), Record("u", "z", 4),
                            Record("u", "y", 5)});
    // With chunk size 2 the five records get 251 to 255 in order (x 251, y 252, x 253, z 254, y
    // 255); the later x and y replace the earlier ones, leaving 253 rows.
    ASSERT_TRUE(Store(dup, Clock::now(), 2));
    EXPECT_EQ(db->Count(), 253);
    const auto ids = SubjectIds();
    EXPECT_EQ(ids.at("u/x"), 253);
    EXPECT_EQ(ids.at("u/z"), 254);
    EXPECT_EQ(ids.at("u/y"), 255);
    EXPECT_EQ(db->Query("SELECT embed::text FROM vx_face_identity_data WHERE subject_name = 'x'")[0][0].as<std::string>(),
              EmbedText(Embedding(3)));
}

TEST_F(HandlerTest, InvalidRecordsAreSkippedWithALogLine) {
    LogCapture log;
    auto withFeature = [](const std::string &feature) {
        json r = Record("u", "bad", 9);
        r["metadata"]["feature_in_house"] = feature;
        return r;
    };
    std::vector<float> nan = Embedding(1);
    nan[10] = std::numeric_limits<float>::quiet_NaN();
    const std::string good = facedata_test::Feature(1);
    // A feature 4 bytes short of a full embedding, an empty feature, a newline inside the base64,
    // a NaN value, a missing metadata object, metadata as text and a non-object record: all must
    // be skipped, and the batch still succeeds with nothing stored.
    const json invalid = json::array({
        withFeature(Base64Encode(std::vector<uint8_t>(2044, 1))),  // 511 floats
        withFeature(""),
        withFeature(good.substr(0, 100) + "\n" + good.substr(100)),
        withFeature(Base64Encode(FloatBytes(nan))),
        json{{"status", 1}, {"user_id", "u"}},
        json{{"metadata", "text"}},
        json(5),
    });
    ASSERT_TRUE(Store(invalid));
    EXPECT_EQ(db->Count(), 0);
    EXPECT_TRUE(log.Has("No valid face data to insert"));
    // At least one log line is expected for each invalid record.
    EXPECT_GE(log.Lines().size(), invalid.size());

    json mixed = invalid;
    mixed.push_back(Record("u", "good", 1));
    // The one good record among the invalid ones is stored and numbered 1, since the table is
    // empty.
    ASSERT_TRUE(Store(mixed));
    EXPECT_EQ(SubjectIds(), (std::map<std::string, long>{{"u/good", 1}}));

    // An empty array and an empty object both count as success with nothing to insert.
    EXPECT_TRUE(Store(json::array()));
    EXPECT_TRUE(Store(json::object()));
    EXPECT_TRUE(log.Has("No data to insert in batch"));
}

TEST_F(HandlerTest, MissingTokenOrUserIsStoredAsEmptyText) {
    struct Case {
        const char *name;
        bool token;
        bool user;
        std::string stored;  // user_id/subject_name as stored
    };
    const std::vector<Case> cases = {{"no token", false, true, "u/"},
                                     {"no user id", true, false, "/t"},
                                     {"neither", false, false, "/"}};
    const auto record = [](const Case &c, int seed) {
        json r = Record("u", "t", seed);
        if (!c.token) {
            r["metadata"].erase("token");
        }
        if (!c.user) {
            r.erase("user_id");
        }
        return r;
    };
    json batch = json::array();
    std::map<std::string, long> expected;
    for (const auto &c : cases) {
        // The three records get ids 1, 2 and 3 in batch order, stored under keys "u/", "/t" and
        // "/".
        batch.push_back(record(c, static_cast<int>(batch.size()) + 1));
        expected[c.stored] = static_cast<long>(batch.size());
    }
    ASSERT_TRUE(Store(batch));
    EXPECT_EQ(SubjectIds(), expected);
    // The single-row upserts read records the same way: each replaces its row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each single-row upsert with seed 7 must replace its matching row, so the count stays
        // three and every row ends up with the seed-7 embedding.
        EXPECT_TRUE(handler.InsertOrUpdateFaceData(record(c, 7), At(1700000200)));
    }
    EXPECT_EQ(db->Count(), static_cast<long>(cases.size()));
    EXPECT_EQ(db->Query("SELECT count(*) FROM vx_face_identity_data WHERE embed::text = '" + EmbedText(Embedding(7)) +
                        "'")[0][0].as<long>(),
              static_cast<long>(cases.size()));
}

TEST_F(HandlerTest, FeatureBytesPastTheEmbeddingAreIgnored) {
    auto withExtra = [](const std::string &token, int seed, std::size_t extraBytes) {
        std::vector<uint8_t> bytes = FloatBytes(Embedding(seed));
        bytes.resize(bytes.size() + extraBytes, 0x7F);
        json r = Record("u", token, seed);
        r["metadata"]["feature_in_house"] = Base64Encode(bytes);
        return r;
    };
    // One byte, one float and a whole second embedding past the 2,048 bytes.
    ASSERT_TRUE(Store(json::array({withExtra("a", 1, 1), withExtra("b", 2, 4), withExtra("c", 3, 2048)})));
    for (const auto &[token, seed] : std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 3}}) {
        EXPECT_EQ(db->Query("SELECT embed::text FROM vx_face_identity_data WHERE subject_name = '" + token + "'")[0][0]
                      .as<std::string>(),
                  EmbedText(Embedding(seed)))
            << token;
    }
}

TEST_F(HandlerTest, NonTextValueFailsTheBatchAndTheAbortKeepsTheTable) {
    ASSERT_TRUE(Store(json::array({Record("u", "keep", 1)})));
    LogCapture log;
    json bad = Record("u", "b", 2);
    // A user_id that is a number rather than text fails the whole batch; Store then aborts, so the
    // valid record a in the same batch is not kept either, and only keep remains.
    bad["user_id"] = 7;
    EXPECT_FALSE(Store(json::array({Record("u", "a", 1), bad})));
    EXPECT_TRUE(log.HasPrefix("Failed to batch insert face data in transaction: "));
    EXPECT_EQ(SubjectIds(), (std::map<std::string, long>{{"u/keep", 1}}));
}

TEST_F(HandlerTest, DeletesAndClearsInAndOutOfTransactions) {
    ASSERT_TRUE(Store(json::array({Record("u1", "a", 1), Record("u1", "b", 2), Record("u2", "a", 3)})));
    EXPECT_TRUE(handler.DeleteFaceData("u1", "a"));
    // Deleting a subject that does not exist still returns true.
    EXPECT_TRUE(handler.DeleteFaceData("u1", "missing"));
    EXPECT_EQ(db->Count(), 2);
    {
        pqxx::work tx(handler.WriteConnection());
        EXPECT_TRUE(handler.DeleteFaceDataInTransaction("u2", "a", tx));
        // The subject is passed as a value, so the table must survive; abort then undoes both
        // deletes, leaving two rows.
        EXPECT_TRUE(handler.DeleteFaceDataInTransaction("u2", "'; DROP TABLE vx_face_identity_data; --", tx));
        tx.abort();
    }
    EXPECT_EQ(db->Count(), 2);
    {
        pqxx::work tx(handler.WriteConnection());
        EXPECT_TRUE(handler.ClearExistingDataInTransaction(tx));
        tx.commit();
    }
    EXPECT_EQ(db->Count(), 0);
    ASSERT_TRUE(Store(json::array({Record("u1", "a", 1)})));
    EXPECT_TRUE(handler.ClearExistingData());
    EXPECT_EQ(db->Count(), 0);
}

TEST_F(HandlerTest, SingleRowUpsertsNumberEachRecord) {
    const auto when = At(1700000100);
    EXPECT_TRUE(handler.InsertOrUpdateFaceData(json::array({Record("u", "a", 1), Record("u", "b", 2)}), when));
    EXPECT_TRUE(handler.InsertOrUpdateFaceData(Record("u", "a", 3), when));
    // A non-object record returns true and changes nothing.
    EXPECT_TRUE(handler.InsertOrUpdateFaceData(json(42), when));
    EXPECT_EQ(SubjectIds(), (std::map<std::string, long>{{"u/a", 3}, {"u/b", 2}}));
    EXPECT_EQ(db->Query("SELECT embed::text FROM vx_face_identity_data WHERE subject_name = 'a'")[0][0].as<std::string>(),
              EmbedText(Embedding(3)));

    json bad = Record("u", "c", 4);
    bad["unique_id"] = json::array();
    // The unique_id array fails the call, and d from the same array is not kept either, so the
    // count stays 2.
    EXPECT_FALSE(handler.InsertOrUpdateFaceData(json::array({Record("u", "d", 5), bad}), when));
    EXPECT_EQ(db->Count(), 2);
}

TEST_F(HandlerTest, ChunkedInsertFallsBackToSingleRecords) {
    LogCapture log;
    json bad = Record("u", "bad", 9);
    bad["subject_id"] = 12;
    json items = json::array({Record("u", "a", 1), Record("u", "b", 2), bad, Record("u", "c", 3), Record("u", "d", 4)});
    // With chunk size 2 the chunks are [a, b], [bad, c] and [d]. The second chunk fails at index 2
    // and falls back to single inserts, which store c but not bad, giving four rows.
    EXPECT_TRUE(handler.BatchInsertFaceDataChunked(items, Clock::now(), 2));
    EXPECT_EQ(db->Count(), 4);
    EXPECT_TRUE(log.Has("Failed to insert chunk starting at index 2"));
    EXPECT_TRUE(log.Has("Falling back to individual inserts for failed chunk"));
    EXPECT_TRUE(log.Has("Chunked batch insert completed: 4 total records processed"));
    EXPECT_TRUE(handler.BatchInsertFaceData(json::array({Record("u", "e", 5)}), Clock::now()));
    EXPECT_EQ(db->Count(), 5);
}

}  // namespace
