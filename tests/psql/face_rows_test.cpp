// Face rows: the record <-> row mapping, statements, subject ids and grouped selects.
#include "psql_fixture.h"
#include "qelt/psql/face_psql_manager.h"

#include <iterator>
#include <limits>

using namespace psql_test;
using qelt::optiva::FaceVerifyType;
using qelt::optiva::ObjectIDs;
using qelt::optiva::VxObjectType;
using qelt::vexa::FacePsqlManager;

namespace {

using Records = std::vector<std::shared_ptr<ObjectIDs>>;

// A fresh record with only the embedding set; every other field keeps the ObjectIDs defaults.
std::shared_ptr<ObjectIDs> WithEmbed(std::vector<float> embed) {
    auto rec = std::make_shared<ObjectIDs>();
    rec->embed = std::move(embed);
    return rec;
}

class FaceRowsTest : public PgTest {
protected:
    // The store is connected only when PgTest::SetUp found a cluster.
    void SetUp() override {
        PgTest::SetUp();
        if (haveCluster) {
            ASSERT_TRUE(store.Init(role, db, cluster.host, cluster.port));
        }
    }
    // First column of the first row as text, or "NULL" for an SQL null; the query must return at
    // least one row.
    std::string Text(const std::string &sql) {
        const auto r = Admin(sql);
        return r[0][0].is_null() ? "NULL" : r[0][0].c_str();
    }
    FacePsqlManager store;
};

TEST_F(FaceRowsTest, FreshRecordStoresItsDefaultsAndReadsBack) {
    Records records{WithEmbed({0.5f, -0.25f})};
    // Insert writes the new uid back into each record.
    ASSERT_TRUE(store.Insert(records));
    const uint64_t uid = records[0]->uid;
    ASSERT_GT(uid, 0u);
    const std::string row = "FROM vx_face_db WHERE uid = " + std::to_string(uid);
    EXPECT_EQ(Text("SELECT embed::text " + row), "[0.5, -0.25]");
    EXPECT_EQ(Text("SELECT mask::text " + row), "{\"confidence\":0.0,\"val\":\"none\"}");
    EXPECT_EQ(Text("SELECT subject_id " + row), "1");  // from the sequence
    EXPECT_EQ(Text("SELECT blurness " + row), "-1");
    EXPECT_EQ(Text("SELECT is_verified::text || is_valid_embed::text " + row), "falsetrue");
    EXPECT_EQ(Text("SELECT concat_ws(',', roll, pitch, yaw) " + row), "0,0,0");
    // Fields left at their defaults are stored as SQL NULL.
    for (const char *unset : {"tid", "camera_id", "subject_name", "instance_name", "landmarks", "verifier_score",
                              "topk", "status"}) {
        EXPECT_EQ(Text(std::string("SELECT ") + unset + "::text " + row), "NULL") << unset;
    }

    Records read;
    // An empty column list reads every column.
    ASSERT_TRUE(store.Select({}, "WHERE uid = " + std::to_string(uid), read));
    ASSERT_EQ(read.size(), 1u);
    const ObjectIDs &r = *read[0];
    EXPECT_EQ(r.uid, uid);
    EXPECT_EQ(r.embed, (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(r.blurness, -1.0f);
    EXPECT_EQ(r.mask.val, VxObjectType::none);
    EXPECT_EQ(r.mask.confidence, 0.0f);
    EXPECT_TRUE(r.subject_name.empty());
    // A NULL tracker id reads back as -1.
    EXPECT_EQ(r.tid, -1);
    EXPECT_EQ(r.subject_id, 1);
}

TEST_F(FaceRowsTest, EveryColumnRoundTrips) {
    auto rec = WithEmbed({1e-05f, 0.0123457f, -3.5f});
    rec->subject_id = 7;
    rec->tid = 12;
    rec->camera_id = "cam-1";
    rec->subject_name = "Alice";
    rec->instance_name = "alice_01";
    rec->is_verified = true;
    rec->is_valid_embed = false;
    rec->blurness = 0.25f;
    rec->landmarks = {{10.7f, 20.2f}, {-30.9f, 40.1f}};
    rec->verifier_score = {{FaceVerifyType::blur_motion, 0.9f}, {FaceVerifyType::occluded, 0.125f}};
    rec->mask.val = VxObjectType::face_mask;
    rec->mask.confidence = 0.75f;
    rec->roll = 1.5f;
    rec->pitch = -2.25f;
    rec->yaw = 44.0f;
    rec->topk = {{"bob", 0.5f}, {"carol", 0.25f}};
    Records records{rec};
    ASSERT_TRUE(store.Insert(records));

    const std::string row = "FROM vx_face_db WHERE uid = " + std::to_string(rec->uid);
    // The map is stored as a JSON object keyed by verdict name; 0.9f appears as its widened
    // double, while 0.125 is exact.
    EXPECT_EQ(Text("SELECT verifier_score::text " + row), "{\"blur_motion\":0.8999999761581421,\"occluded\":0.125}");
    EXPECT_EQ(Text("SELECT topk::text " + row), "[{\"bob\":0.5},{\"carol\":0.25}]");
    // Points are flattened to x, y pairs in one array.
    EXPECT_EQ(Text("SELECT landmarks::text " + row), "[10.7, 20.2, -30.9, 40.1]");
    EXPECT_EQ(Text("SELECT mask::text " + row), "{\"confidence\":0.75,\"val\":\"face_mask\"}");

    Records read;
    ASSERT_TRUE(store.Select({}, "", read));
    ASSERT_EQ(read.size(), 1u);
    const ObjectIDs &r = *read[0];
    EXPECT_EQ(r.uid, rec->uid);
    EXPECT_EQ(r.subject_id, 7);
    EXPECT_EQ(r.tid, 12);
    EXPECT_EQ(r.camera_id, "cam-1");
    EXPECT_EQ(r.subject_name, "Alice");
    EXPECT_EQ(r.instance_name, "alice_01");
    EXPECT_TRUE(r.is_verified);
    EXPECT_FALSE(r.is_valid_embed);
    EXPECT_EQ(r.blurness, 0.25f);
    EXPECT_EQ(r.embed, rec->embed);
    // 10.7 reads back as 10, and -30.9 as -30.
    ASSERT_EQ(r.landmarks.size(), 2u);  // truncated toward zero
    EXPECT_EQ(r.landmarks[0], cv::Point2f(10.0f, 20.0f));
    EXPECT_EQ(r.landmarks[1], cv::Point2f(-30.0f, 40.0f));
    EXPECT_EQ(r.verifier_score, rec->verifier_score);
    EXPECT_EQ(r.mask.val, VxObjectType::face_mask);
    EXPECT_EQ(r.mask.confidence, 0.75f);
    EXPECT_EQ(r.roll, 1.5f);
    EXPECT_EQ(r.pitch, -2.25f);
    EXPECT_EQ(r.yaw, 44.0f);
    ASSERT_EQ(r.topk.size(), 2u);
    EXPECT_EQ(r.topk[1].name, "carol");
    EXPECT_EQ(r.topk[1].score, 0.25f);

    // Requested columns only; unknown names and the server-side columns are ignored.
    read.clear();
    ASSERT_TRUE(store.Select({"uid", "subject_name", "created_at", "status"}, "", read));
    EXPECT_EQ(read[0]->subject_name, "Alice");
    EXPECT_TRUE(read[0]->embed.empty());
    // A column not requested keeps the record default, -1 here.
    EXPECT_EQ(read[0]->subject_id, -1);
}

TEST_F(FaceRowsTest, TextsReadBackAsStored) {
    // Rows written with SQL directly, outside Insert.
    Admin("INSERT INTO vx_face_db (embed, landmarks, verifier_score, topk) VALUES ('[]', '[10.7, 20.2, 30.9]', "
          "'{\"bad_pose\": 0.5, \"unknown_verdict\": 1}', '[{\"a\": 1, \"b\": 2}, {}]')");
    Records read;
    ASSERT_TRUE(store.Select({}, "", read));
    ASSERT_EQ(read.size(), 1u);
    // An empty embedding array reads as a single 0.
    EXPECT_EQ(read[0]->embed, std::vector<float>{0.0f});
    // An odd count of landmark numbers drops the last one: three numbers give one point.
    ASSERT_EQ(read[0]->landmarks.size(), 1u);
    EXPECT_EQ(read[0]->landmarks[0], cv::Point2f(10.0f, 20.0f));
    // The unknown verdict name is ignored and the known one kept.
    EXPECT_EQ(read[0]->verifier_score, (std::map<FaceVerifyType, float>{{FaceVerifyType::bad_pose, 0.5f}}));
    ASSERT_EQ(read[0]->topk.size(), 2u);
    // Both entries come from the first object's two keys; the empty object adds none.
    EXPECT_EQ(read[0]->topk[1].name, "b");
}

TEST_F(FaceRowsTest, SelectReadsLargeTablesSkipsUnrepresentableSubjectsAndRaisesOnOtherValues) {
    // 4500 rows whose subject id n comes with the embedding [n, 0.5].
    Admin("INSERT INTO vx_face_db (subject_id, embed) SELECT n, ('[' || n || ', 0.5]')::json FROM "
          "generate_series(1, 4500) AS n");
    Records read;
    ASSERT_TRUE(store.Select({"uid", "subject_id", "embed"}, "ORDER BY subject_id", read));
    ASSERT_EQ(read.size(), 4500u);
    // Spot checks every 499th row of the ordered result.
    for (std::size_t i = 0; i < read.size(); i += 499) {
        EXPECT_EQ(read[i]->subject_id, static_cast<int32_t>(i + 1));
        EXPECT_EQ(read[i]->embed, (std::vector<float>{static_cast<float>(i + 1), 0.5f}));
    }

    // A subject id no record can hold leaves its row out, with a warning.
    Admin("UPDATE vx_face_db SET subject_id = 4294967296 WHERE subject_id = 1");
    Admin("UPDATE vx_face_db SET subject_id = 2147483648 WHERE subject_id = 2");
    Admin("UPDATE vx_face_db SET subject_id = -5 WHERE subject_id = 3");
    read.clear();
    LogCapture log;
    ASSERT_TRUE(store.Select({"uid", "subject_id"}, "ORDER BY subject_id", read));
    // 4500 rows minus the 3 skipped.
    ASSERT_EQ(read.size(), 4497u);
    EXPECT_EQ(read.front()->subject_id, 4);
    EXPECT_EQ(read.back()->subject_id, 4500);
    EXPECT_EQ(log.CountContaining("outside 0..2147483647: skipped"), 3u);

    // Other values that do not convert still raise.
    Admin("UPDATE vx_face_db SET tid = 99999999999 WHERE subject_id = 4");
    read.clear();
    EXPECT_THROW(store.Select({"tid"}, "", read), std::exception);
    EXPECT_TRUE(read.empty());
}

TEST_F(FaceRowsTest, NonFiniteValuesAreWrittenAsDefaults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto mixed = WithEmbed({1.0f});
    mixed->topk = {{"a", nan}, {"b", 0.5f}, {"c", -inf}};
    mixed->verifier_score = {{FaceVerifyType::occluded, inf}, {FaceVerifyType::bad_pose, 0.25f}};
    mixed->mask.val = VxObjectType::face_mask;
    mixed->mask.confidence = inf;
    mixed->blurness = inf;
    mixed->roll = nan;
    mixed->yaw = -inf;
    mixed->landmarks = {{nan, 1.0f}};
    auto allBad = WithEmbed({2.0f});
    allBad->topk = {{"a", inf}};
    allBad->verifier_score = {{FaceVerifyType::occluded, nan}};
    allBad->blurness = nan;
    allBad->pitch = inf;
    Records records{mixed, allBad};
    LogCapture log;
    ASSERT_NO_THROW(store.Insert(records));
    // Each dropped or replaced non-finite value is logged.
    EXPECT_GE(log.CountContaining("non-finite"), 10u);

    const auto row = [](const std::shared_ptr<ObjectIDs> &r) {
        return " FROM vx_face_db WHERE uid = " + std::to_string(r->uid);
    };
    // Non-finite scores drop their entries, and the finite one is kept.
    EXPECT_EQ(Text("SELECT topk::text" + row(mixed)), "[{\"b\":0.5}]");
    EXPECT_EQ(Text("SELECT verifier_score::text" + row(mixed)), "{\"bad_pose\":0.25}");
    // concat_ws skips NULLs, so "-1" means the mask and landmarks were stored as NULL and blurness
    // as -1.
    EXPECT_EQ(Text("SELECT concat_ws(',', mask::text, blurness, landmarks::text)" + row(mixed)), "-1");
    // NaN and -inf angles are stored as 0; pitch was never set.
    EXPECT_EQ(Text("SELECT concat_ws(',', roll, pitch, yaw)" + row(mixed)), "0,0,0");
    // With every entry dropped, topk and verifier_score are stored as NULL.
    EXPECT_EQ(Text("SELECT concat_ws(',', topk::text, verifier_score::text, blurness)" + row(allBad)), "-1");
    EXPECT_EQ(Text("SELECT pitch" + row(allBad)), "0");

    Records read;
    ASSERT_TRUE(store.Select({}, "ORDER BY uid", read));
    ASSERT_EQ(read.size(), 2u);
    ASSERT_EQ(read[0]->topk.size(), 1u);
    EXPECT_EQ(read[0]->topk[0].name, "b");
    EXPECT_EQ(read[0]->blurness, -1.0f);
    // A NULL mask reads back as none.
    EXPECT_EQ(read[0]->mask.val, VxObjectType::none);
    EXPECT_TRUE(read[1]->topk.empty());
    EXPECT_TRUE(read[1]->verifier_score.empty());
}

TEST_F(FaceRowsTest, UnreadableJsonTakesDefaultsAndTheRestStands) {
    struct Case {
        const char *column;
        const char *json;
    };
    // Each case is JSON of the wrong shape for its column: null or text scores, an object where an
    // array belongs, bare numbers, a mask missing confidence or with a numeric val, an array as
    // mask.
    const Case cases[] = {
        {"topk", "[{\"a\": null}]"},
        {"topk", "{\"a\": 1}"},
        {"topk", "[1, 2]"},
        {"verifier_score", "{\"occluded\": null}"},
        {"verifier_score", "{\"occluded\": \"high\"}"},
        {"mask", "{\"val\": \"face_mask\"}"},
        {"mask", "{\"val\": 3, \"confidence\": 1}"},
        {"mask", "[]"},
    };
    // A good row before the bad ones and another after them, to show the bad rows do not spoil
    // their neighbours.
    Admin("INSERT INTO vx_face_db (subject_id, embed, topk) VALUES (1, '[1]', '[{\"good\": 0.5}]')");
    for (const Case &c : cases) {
        Admin(std::string("INSERT INTO vx_face_db (subject_id, subject_name, embed, ") + c.column +
              ") VALUES (2, 'kept', '[2]', " + SqlQuote(c.json) + ")");
    }
    Admin("INSERT INTO vx_face_db (subject_id, embed, mask) VALUES (3, '[3]', '{\"val\": \"face_mask\", "
          "\"confidence\": 0.5}')");

    LogCapture log;
    Records read;
    ASSERT_TRUE(store.Select({}, "ORDER BY uid", read));
    ASSERT_EQ(read.size(), std::size(cases) + 2);
    ASSERT_EQ(read.front()->topk.size(), 1u);
    EXPECT_EQ(read.front()->topk[0].name, "good");
    EXPECT_EQ(read.back()->mask.val, VxObjectType::face_mask);
    // Each bad row keeps its other columns and reads all three JSON fields as defaults, with a
    // warning naming its uid and column.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const ObjectIDs &r = *read[i + 1];
        SCOPED_TRACE(std::string(cases[i].column) + " " + cases[i].json);
        EXPECT_EQ(r.subject_name, "kept");
        EXPECT_EQ(r.embed, std::vector<float>{2.0f});
        EXPECT_TRUE(r.topk.empty());
        EXPECT_TRUE(r.verifier_score.empty());
        EXPECT_EQ(r.mask.val, VxObjectType::none);
        EXPECT_EQ(r.mask.confidence, 0.0f);
        EXPECT_TRUE(log.Has("Face row uid " + std::to_string(r.uid) + ": unreadable " + cases[i].column +
                            " read as default"));
    }

    // The grouped selects read the same texts out of their arrays.
    Admin("UPDATE vx_face_db SET subject_name = CASE WHEN subject_id = 2 THEN NULL ELSE 'named' END");
    std::map<uint32_t, Records> groups;
    ASSERT_TRUE(store.GroupSelectNearest({"uid", "embed", "topk", "mask", "verifier_score"}, 0, 0, groups));
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[2].size(), std::size(cases));
    for (const auto &r : groups[2]) {
        EXPECT_EQ(r->embed, std::vector<float>{2.0f});
        EXPECT_TRUE(r->topk.empty());
        EXPECT_TRUE(r->verifier_score.empty());
        EXPECT_EQ(r->mask.val, VxObjectType::none);
    }
}

TEST_F(FaceRowsTest, HostileTextsAreStoredAsData) {
    // Texts with quotes, dollar quoting, comment openers, backslashes, non-ASCII letters and
    // control characters.
    const std::vector<std::string> hostile = {
        "O'Brien",
        "'); DROP TABLE vx_face_config; --",
        "a\\'; SELECT 1; --",
        "back\\slash\\",
        "$$; DELETE FROM vx_face_db; $$",
        "$tag$ x $tag$",
        "/* open comment",
        "quote \" and {brace}, [bracket]",
        "Zoë — 名前 🙂",
        "\\x27 E'\\\\'",
        "line\nbreak\ttab",
    };
    Records records;
    for (const auto &text : hostile) {
        auto rec = WithEmbed({1.0f});
        rec->subject_name = text;
        rec->instance_name = text;
        // Cut to 32 characters to fit the column.
        rec->camera_id = text.substr(0, 32);
        rec->topk = {{text, 0.5f}};
        records.push_back(rec);
    }
    ASSERT_TRUE(store.Insert(records));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), static_cast<long long>(hostile.size()));
    // The config table still holds its one row.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_config"), 1);

    for (std::size_t i = 0; i < hostile.size(); ++i) {
        SCOPED_TRACE(hostile[i]);
        Records read;
        ASSERT_TRUE(store.Select({}, "WHERE uid = " + std::to_string(records[i]->uid), read));
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0]->subject_name, hostile[i]);
        EXPECT_EQ(read[0]->instance_name, hostile[i]);
        EXPECT_EQ(read[0]->camera_id, hostile[i].substr(0, 32));
        ASSERT_EQ(read[0]->topk.size(), 1u);
        EXPECT_EQ(read[0]->topk[0].name, hostile[i]);

        // The same texts through an update and a condition built with the literal helper.
        auto renamed = std::make_shared<ObjectIDs>(*read[0]);
        // Takes the text from the other end of the list, so each update writes a different hostile
        // string.
        renamed->subject_name = "renamed " + hostile[hostile.size() - 1 - i];
        ASSERT_TRUE(store.Update(*renamed, {"subject_name", "camera_id"},
                                 "WHERE uid = " + std::to_string(records[i]->uid)));
        read.clear();
        // Val2QueryStr turns the text into an SQL literal; exactly one row must match it.
        ASSERT_TRUE(store.Select({"uid"}, "WHERE subject_name = " + qelt::vexa::Val2QueryStr(renamed->subject_name),
                                 read));
        EXPECT_EQ(read.size(), 1u);
    }
    for (const auto &text : hostile) {
        ASSERT_TRUE(store.UpdateConfig(text.substr(0, 32), {"accuracy_config"}));
        EXPECT_EQ(store.GetAccuracyConfig(), text.substr(0, 32));
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), static_cast<long long>(hostile.size()));
    // Still exactly three vx_ tables: none dropped and none created.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pg_tables WHERE tablename LIKE 'vx_%'"), 3);
}

TEST_F(FaceRowsTest, InsertIsAllOrNothing) {
    Records records;
    for (int i = 0; i < 1200; ++i) {  // more rows than one statement carries
        auto rec = WithEmbed({static_cast<float>(i)});
        rec->subject_name = "s" + std::to_string(i);
        records.push_back(rec);
    }
    auto tooLong = WithEmbed({1.0f});
    tooLong->camera_id = std::string(33, 'c');  // the column holds 32 characters
    records.push_back(tooLong);
    // The last record overflows its column, so the whole batch fails.
    EXPECT_THROW(store.Insert(records), std::exception);
    // Nothing is stored, although 1200 rows before it would fit.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 0);
    for (const auto &rec : records) {
        // No record is given a uid when the batch fails.
        ASSERT_EQ(rec->uid, 0u);
    }

    records.pop_back();
    ASSERT_TRUE(store.Insert(records));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 1200);
    for (std::size_t i = 0; i < records.size(); i += 97) {
        EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(records[i]->uid)),
                  "s" + std::to_string(i));
    }
    Records none;
    // An empty batch succeeds and stores nothing.
    EXPECT_TRUE(store.Insert(none));
}

TEST_F(FaceRowsTest, UpdateAndDeleteReportTheirOutcome) {
    auto rec = WithEmbed({1.0f});
    rec->subject_id = 5;
    rec->subject_name = "named";
    Records records{rec};
    ASSERT_TRUE(store.Insert(records));
    const std::string where = "WHERE uid = " + std::to_string(rec->uid);

    auto cleared = std::make_shared<ObjectIDs>();
    // Writes the defaults of a fresh record into the named columns.
    EXPECT_TRUE(store.Update(*cleared, {"subject_id", "subject_name", "tid"}, where));
    // Only tid is non-null, so the default subject id and empty name are stored as NULL.
    EXPECT_EQ(Text("SELECT concat_ws(',', subject_id, subject_name, tid) FROM vx_face_db"), "-1");

    // -1 written for the tracker id reads back as -1.
    Records read;
    ASSERT_TRUE(store.Select({}, where, read));
    EXPECT_EQ(read[0]->tid, -1);
    EXPECT_EQ(read[0]->subject_id, -1);

    LogCapture log;
    // Fails and logs the mismatch instead of writing.
    EXPECT_FALSE(store.Update(*rec, {"blurness"}, where));
    EXPECT_TRUE(log.Has("Unequal columns and data number"));
    // An SQL error here returns false rather than throwing.
    EXPECT_FALSE(store.Update(*rec, {"subject_id"}, "WHERE no_such_column = 1"));

    // An empty condition deletes nothing and still returns true.
    EXPECT_TRUE(store.Delete(""));
    EXPECT_TRUE(log.Has("receive empty delete command, skip"));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 1);
    EXPECT_FALSE(store.Delete("WHERE no_such_column = 1"));
    EXPECT_TRUE(store.Delete(where));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM vx_face_db"), 0);

    read.clear();
    EXPECT_TRUE(store.Select({}, "", read));
    EXPECT_TRUE(read.empty());
    // An SQL error in Select also returns false.
    EXPECT_FALSE(store.Select({}, "WHERE no_such_column = 1", read));
}

TEST_F(FaceRowsTest, NewSubjectIdsNeverRepeat) {
    // A fresh sequence gives 1, then 2.
    EXPECT_EQ(store.GetNewSubjectId(), 1u);
    EXPECT_EQ(store.GetNewSubjectId(), 2u);
    Admin("INSERT INTO vx_face_db (subject_id, embed) VALUES (40, '[]')");

    Admin("DROP SEQUENCE subject_id_sequence CASCADE");
    LogCapture log;
    // Without the sequence, the id falls back on the highest stored subject id plus one, and ids
    // already given out are not given again.
    const uint32_t a = store.GetNewSubjectId();
    const uint32_t b = store.GetNewSubjectId();
    EXPECT_TRUE(log.Has("Get empty results."));
    EXPECT_EQ(a, 41u);  // highest stored id plus one
    EXPECT_EQ(b, 42u);  // not 41 again

    // Back on a sequence that lags behind what was handed out.
    Admin("CREATE SEQUENCE subject_id_sequence START WITH 1; ALTER SEQUENCE subject_id_sequence OWNER TO \"" + role +
          "\"");
    LogCapture again;
    // The new sequence would give 1, yet the id continues after the last one handed out, and the
    // sequence is moved on with it: its next value is 45.
    EXPECT_EQ(store.GetNewSubjectId(), 43u);
    EXPECT_FALSE(again.Has("Get empty results."));
    EXPECT_EQ(store.GetNewSubjectId(), 44u);
    EXPECT_EQ(Count("SELECT nextval('subject_id_sequence')"), 45);
}

TEST_F(FaceRowsTest, GroupedSelectsGatherUnnamedSubjects) {
    // subject: instances (uid order) and age
    Admin("INSERT INTO vx_face_db (subject_id, embed, is_verified, tid, created_at) VALUES "
          "(1, '[1, 1]', true, 11, NOW() - INTERVAL '2 hours'), (1, '[1, 2]', false, NULL, NOW() - INTERVAL '1 hour'),"
          "(3, '[3]', true, 30, NOW() - INTERVAL '48 hours'),"
          "(4, '[4]', true, -1, NOW())");
    Admin("INSERT INTO vx_face_db (subject_id, subject_name, embed) VALUES (2, 'named', '[2]')");
    Admin("INSERT INTO vx_face_db (subject_id, embed) VALUES (NULL, '[9]')");  // a cleared subject

    std::map<uint32_t, Records> groups;
    // Named subject 2 and the NULL subject are never grouped; with 24, subject 3's 48-hour-old row
    // is left out, so subjects 1 and 4 remain.
    ASSERT_TRUE(store.GroupSelectNearest({"uid", "subject_id", "embed", "is_verified", "tid"}, 0, 24, groups));
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups.count(1), 1u);
    ASSERT_EQ(groups[1].size(), 2u);
    std::map<std::vector<float>, std::shared_ptr<ObjectIDs>> byEmbed;
    for (const auto &rec : groups[1]) {
        EXPECT_EQ(rec->subject_id, 1);
        EXPECT_GT(rec->uid, 0u);
        byEmbed[rec->embed] = rec;
    }
    ASSERT_EQ(byEmbed.size(), 2u);
    const auto older = byEmbed[std::vector<float>{1.0f, 1.0f}];
    const auto newer = byEmbed[std::vector<float>{1.0f, 2.0f}];
    EXPECT_TRUE(older->is_verified);
    EXPECT_EQ(older->tid, 11);
    EXPECT_FALSE(newer->is_verified);
    EXPECT_EQ(newer->tid, -1);  // NULL keeps its place and the default
    // -1 stored for the tracker id reads back as -1 too.
    EXPECT_EQ(groups[4][0]->tid, -1);

    ASSERT_TRUE(store.GroupSelectNearest({"uid", "embed"}, 1, 0, groups));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups.count(4), 1u);  // the newest subject

    ASSERT_TRUE(store.GroupSelectNearest({"uid"}, 0, 0, groups));
    // With both limits 0, subjects 1, 3 and 4 are all returned.
    EXPECT_EQ(groups.size(), 3u);

    LogCapture log;
    EXPECT_FALSE(store.GroupSelectNearest({"uid", "camera_id"}, 0, 0, groups));
    // camera_id is NULL in every row.
    EXPECT_TRUE(log.Has("No data found for camera_id"));
    EXPECT_FALSE(store.GroupSelectNearest({"subject_id"}, 0, 0, groups));

    // Only subject 1 has between 2 and 5 rows.
    ASSERT_TRUE(store.GroupSelectBySize({"uid", "embed", "is_verified"}, 2, 5, groups));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[1].size(), 2u);
    ASSERT_TRUE(store.GroupSelectBySize({"uid"}, 1, 1, groups));
    // With exactly one row each, subjects 3 and 4 are returned.
    EXPECT_EQ(groups.size(), 2u);
}

TEST_F(FaceRowsTest, IdentityFaceDataIsReadAsVerifiedRecords) {
    Admin("CREATE TABLE vx_face_identity_data (uid bigserial PRIMARY KEY, subject_id BIGINT, subject_id_str "
          "VARCHAR(255), subject_name VARCHAR(255), unique_id VARCHAR(255), user_id VARCHAR(255), embed json NOT "
          "NULL, last_update_time timestamptz NOT NULL DEFAULT now(), created_at timestamptz NOT NULL DEFAULT now(), "
          "updated_at timestamptz NOT NULL DEFAULT now(), CONSTRAINT unique_user_token UNIQUE (subject_name, "
          "user_id))");
    // Without this grant the store's role could not read the table.
    Admin("GRANT SELECT ON vx_face_identity_data TO " + std::string("\"") + role + "\"");
    Admin("INSERT INTO vx_face_identity_data (subject_id, subject_name, user_id, embed) VALUES "
          "(1, 'token-a', 'u1', '[0.0123457, -1.5e-05]'), (2, NULL, 'u2', '[1]')");
    Records read;
    ASSERT_TRUE(store.SelectIdentityFaceData({"uid", "subject_id", "subject_name", "embed"}, "ORDER BY uid", read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0]->uid, 1u);
    EXPECT_EQ(read[0]->subject_id, 1);
    EXPECT_EQ(read[0]->subject_name, "token-a");
    EXPECT_EQ(read[0]->embed, (std::vector<float>{0.0123457f, -1.5e-05f}));
    // The identity table has no such columns, yet every record read from it is marked verified
    // with a valid embedding.
    EXPECT_TRUE(read[0]->is_verified);
    EXPECT_TRUE(read[0]->is_valid_embed);
    EXPECT_TRUE(read[1]->subject_name.empty());

    // A table the store may not read is a failure; a missing one holds no records.
    Admin("REVOKE ALL ON vx_face_identity_data FROM \"" + role + "\"");
    read.clear();
    EXPECT_FALSE(store.SelectIdentityFaceData({"uid"}, "", read));
    EXPECT_TRUE(read.empty());
    Admin("DROP TABLE vx_face_identity_data");
    // A missing table succeeds with no records.
    EXPECT_TRUE(store.SelectIdentityFaceData({"uid"}, "", read));
    EXPECT_TRUE(read.empty());
}

}  // namespace
