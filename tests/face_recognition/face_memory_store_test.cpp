// Memory against the store across a client's changing requests: renames,
// faces whose embeddings no database can hold, moves into a subject whose
// named rows are unverified, and exports, which write names back; after every
// request memory equals the store by unique id and by name.
#include "change_test_fixture.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

class MemoryStoreTest : public ChangeTest {
protected:
    // Every name the tests give, so that an earlier one is looked up too.
    const std::set<std::string> names = {"alice", "eve", "Ann", "Bo"};

    std::string Differences() {
        return MemoryDifferences(*face, [this](const std::string &s) { return Admin(s); }, names);
    }
    // One changing request, then memory against the store.
    json Change(const std::string &what, const std::string &path, const json &body, int status = 200) {
        const auto reply = Post(path, body);
        EXPECT_EQ(reply.status, status) << what << ": " << reply.body;
        EXPECT_EQ(Differences(), "") << "after " << what;
        return reply.body.empty() ? json() : Body(reply);
    }
    bool Answers(const std::string &db, const std::string &name) {
        const auto reply = net_test::Fetch(port, "GET", "/db/" + db + "/query?subject=" + name);
        return Body(reply)["found"] == "true";
    }
    // Subjects with verified rows both named and unnamed.
    long long HalfNamed() {
        return Count("SELECT count(*) FROM (SELECT subject_id FROM vx_face_db WHERE is_verified GROUP BY subject_id "
                     "HAVING count(subject_name) > 0 AND count(subject_name) < count(*)) AS s");
    }
};

TEST_F(MemoryStoreTest, RenamesOddEmbeddingsMovesAndExportsKeepMemoryEqualToTheStore) {
    Seed({});
    Start();
    json saved = Change("save", "/psql/savefacedata", {{"1", Request(Axis(0))}, {"2", Request(Axis(1))}});
    const int64_t a = saved["inserted_instances"]["1"]["subject_id"];
    const uint64_t y = saved["inserted_instances"]["2"]["unique_id"];

    // Embeddings no database holds are refused whole.
    Change("save of 3 values", "/psql/savefacedata", {{"3", Request({0.1f, 0.2f, 0.3f})}}, 400);
    Change("save of 509 values beside a good face", "/psql/savefacedata",
           {{"4", Request(Axis(4))}, {"5", Request(std::vector<float>(509, 0.04f))}}, 400);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db"), 2);

    Change("naming", "/psql/nameassign", {{"alice", a}});
    EXPECT_TRUE(Answers("known", "alice"));
    Change("rename", "/psql/nameassign", {{"eve", a}});
    EXPECT_FALSE(Answers("known", "alice"));
    EXPECT_TRUE(Answers("known", "eve"));

    // Subject t: one verified row and two unverified ones, all named Ann;
    // the verified row is dropped.
    saved = Change("save of t", "/psql/savefacedata", {{"6", Request(Axis(10))}});
    const int64_t t = saved["inserted_instances"]["6"]["subject_id"];
    const uint64_t x = saved["inserted_instances"]["6"]["unique_id"];
    saved = Change("unverified saves of t", "/psql/savefacedata",
                   {{"7", Request(Near(10, 11, 0.9f), {{"blurness", 0}})},
                    {"8", Request(Near(10, 12, 0.9f), {{"blurness", 0}})}});
    EXPECT_EQ(saved["inserted_instances"]["7"]["subject_id"], t);
    const uint64_t t7 = saved["inserted_instances"]["7"]["unique_id"];
    Change("naming t", "/psql/nameassign", {{"Ann", t}});
    Change("drop of t's verified row", "/psql/drop_instance", json::array({x}));

    // Into t: the other subject's verified row and one of t's own. They
    // take the name t's rows carry.
    Change("move into t", "/psql/move_instance", {{std::to_string(t), {y, t7}}});
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(y)), "Ann");
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(t7)), "Ann");
    EXPECT_TRUE(Answers("known", "Ann"));
    // Out again: t's rest gets pivots.
    Change("move out of t", "/psql/move_instance", {{std::to_string(a), {y}}});
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(y)), "eve");
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE is_verified AND subject_id = " + std::to_string(t)), 2);
    EXPECT_EQ(HalfNamed(), 0);

    Change("export", "/psql/export_db", {{"exportType", "all"}});
    Change("unnaming", "/psql/nameassign", {{"", a}});
    EXPECT_TRUE(Answers("unknown", std::to_string(a)));
    Change("export again", "/psql/export_db", {{"exportType", "known"}});
    EXPECT_EQ(HalfNamed(), 0);
}

TEST_F(MemoryStoreTest, AnExportMovesTheRowsItNamesInMemory) {
    // Subject 800001 left half named (by an earlier version): its unnamed
    // verified row is in "unknown", as the store places it.
    Seed({Row(Axis(1), 800001, "Bo"), Row(Axis(2), 800001, "", false)});
    Start();
    const uint64_t unnamed = Uid(800001, 1);
    Admin("UPDATE vx_face_db SET subject_name = NULL, is_verified = TRUE WHERE uid = " + std::to_string(unnamed));
    auto row = Row(Axis(2), 800001);
    row->uid = unnamed;
    ASSERT_TRUE(FaceOpInspector::Locked(
        *face, [&] { return FaceOpInspector::Manager(*face).InsertObjectIDs("unknown", {row}); }));
    ASSERT_EQ(Differences(), "");
    ASSERT_EQ(HalfNamed(), 1);

    // Loading "known" for the export writes the name to every row of the
    // subject; memory takes the renamed row into "known".
    Change("export", "/psql/export_db", {{"exportType", "known"}});
    EXPECT_EQ(Text("SELECT subject_name FROM vx_face_db WHERE uid = " + std::to_string(unnamed)), "Bo");
    EXPECT_EQ(Held("known").count(unnamed), 1u);
    EXPECT_EQ(Held("unknown").count(unnamed), 0u);
    EXPECT_EQ(HalfNamed(), 0);
}

}  // namespace
