// Subject ids stay positive 32-bit values end to end: merges, imports, the
// subject-id sequence at its end, and start-up over a stored row no record can
// hold.
#include "change_test_fixture.h"

#include "qelt/optiva/enroll_db_manager.h"

#include <filesystem>

using namespace face_service_test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMax = 2147483647;

class SubjectBoundsTest : public ChangeTest {
protected:
    int64_t Scalar(const std::string &sql) { return Admin(sql)[0][0].as<int64_t>(); }

    // An enrolment database below the enrolment root holding one face of `subject`.
    std::string CraftedDatabase(uint32_t subject) {
        const std::string root = enrolRoot + "/crafted-root";
        fs::create_directories(root);
        // Kept until the test ends: the manager may clean up what it made.
        crafter = qelt::optiva::CreateFaceDatabaseManager("single");
        auto &manager = crafter;
        EXPECT_TRUE(manager->SetRootDir(root));
        EXPECT_TRUE(manager->CreateDB("crafted"));
        auto face = Face(Axis(30));
        face->uid = 9;
        face->subject_id = static_cast<int32_t>(subject);
        face->subject_name = "Big";
        face->is_verified = true;
        EXPECT_TRUE(manager->InsertObjectIDs("crafted", {face}));
        EXPECT_TRUE(manager->UpdateDB("crafted"));
        EXPECT_TRUE(fs::is_directory(root + "/crafted"));
        return root + "/crafted";
    }

    std::unique_ptr<qelt::optiva::EnrollDBManagerSDK> crafter;
};

TEST_F(SubjectBoundsTest, IdsPastTheBoundAreRefusedAndTheSequenceEndsCleanly) {
    Seed({Row(Axis(0), 100, "Ann"), Row(Axis(1), 101)});
    Admin("ALTER SEQUENCE subject_id_sequence NO MAXVALUE");  // as made by earlier versions
    psql_test::LogCapture log;
    Start();
    // Start-up bounded the sequence it found.
    EXPECT_EQ(Scalar("SELECT max_value FROM pg_sequences WHERE sequencename = 'subject_id_sequence'"), kMax);

    // 1-2: a parent never handed out, or past the bound, changes nothing.
    std::string before = Snapshot();
    auto reply = Post("/psql/merge-groups", {{"2147483647", {100}}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply)["message"], "parent subject id 2147483647 is not a known subject");
    reply = Post("/psql/merge-groups", {{"2147483648", {100}}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(qelt::vexa::FaceOpInspector::Locked(
        *face, [&] { return qelt::vexa::FaceOpInspector::PseudoMergeGroups(*face).empty(); }));

    // 3-4: an export imported again gets a fresh id for the colliding subject.
    reply = Post("/psql/export_db", {{"exportType", "known"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    reply = PostText("/psql/load_db?dbpath=" + enrolRoot + "/known", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["psql_status"], true);
    EXPECT_EQ(Count("SELECT count(DISTINCT subject_id) FROM vx_face_db WHERE subject_name = 'Ann'"), 2);
    EXPECT_LE(Scalar("SELECT max(subject_id) FROM vx_face_db"), kMax);

    // 5: a file naming an id past the bound is refused whole.
    before = Snapshot();
    reply = PostText("/psql/load_db?dbpath=" + CraftedDatabase(2147483648u), "");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(Body(reply)["message"], "imported subject id 2147483648 is outside 0..2147483647");
    EXPECT_EQ(Snapshot(), before);

    // 6: two new subjects when one id is left: nothing is stored.
    Admin("SELECT setval('subject_id_sequence', 2147483646)");
    reply = Post("/psql/savefacedata", {{"1", Request(Axis(10))}, {"2", Request(Axis(20))}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Body(reply)["message"], "subject ids are exhausted: 2 more would pass 2147483647");
    EXPECT_EQ(Snapshot(), before);

    // 7: the last id is handed out and reported as stored.
    reply = Post("/psql/savefacedata", {{"1", Request(Axis(10))}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["inserted_instances"]["1"]["subject_id"], kMax);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id = 2147483647"), 1);
    const uint64_t last = Uid(kMax);

    // 8-9: regrouping and a new id then fail clearly and change nothing.
    before = Snapshot();
    reply = Post("/psql/drop_instance?regroup=true", json::array({last}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Body(reply)["message"], "subject ids are exhausted: 1 more would pass 2147483647");
    EXPECT_EQ(Snapshot(), before);
    reply = net_test::Fetch(port, "GET", "/psql/subject_id");
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(Body(reply)["message"].get<std::string>().find("exhausted"), std::string::npos);
    EXPECT_EQ(Snapshot(), before);

    // 10: a row stored past the bound (by an earlier version) is skipped by
    // the routes and by start-up, with a warning.
    Admin("INSERT INTO vx_face_db (subject_id, embed, is_verified) VALUES (2147483659, '[1]', TRUE)");
    reply = net_test::Fetch(port, "GET", "/psql");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["num_total_instances"], Count("SELECT count(*) FROM vx_face_db") - 1);
    reply = net_test::Fetch(port, "GET", "/psql/subjects");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(Body(reply)["subject"].contains("2147483659"));
    Stop();
    ASSERT_TRUE(Init());
    EXPECT_GE(log.CountContaining("has subject id 2147483659, outside 0..2147483647: skipped"), 1u);
    face.reset();  // before the capture leaves the logger
}

TEST_F(SubjectBoundsTest, ASequencePastTheBoundIsReportedAndHandsOutNothing) {
    Seed({Row(Axis(0), 5)});
    Admin("ALTER SEQUENCE subject_id_sequence NO MAXVALUE");
    Admin("SELECT setval('subject_id_sequence', 2147483650)");
    psql_test::LogCapture log;
    Start();
    EXPECT_TRUE(log.Has(
        "subject_id_sequence stands at 2147483650, past 2147483647: no new subject id can be handed out"));
    const std::string before = Snapshot();
    const auto reply = Post("/psql/savefacedata", {{"1", Request(Axis(10))}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Snapshot(), before);
    Stop();  // before the capture leaves the logger
}

TEST_F(SubjectBoundsTest, AMissingSequenceFallsBackToTheHighestStoredId) {
    Seed({Row(Axis(0), 40)});
    Start();
    Admin("DROP SEQUENCE subject_id_sequence CASCADE");
    auto reply = Post("/psql/savefacedata", {{"1", Request(Axis(10))}, {"2", Request(Axis(20))}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json inserted = Body(reply)["inserted_instances"];
    EXPECT_EQ(inserted["1"]["subject_id"], 41);
    EXPECT_EQ(inserted["2"]["subject_id"], 42);
    reply = net_test::Fetch(port, "GET", "/psql/subject_id");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["subject_id"], 43);
    EXPECT_EQ(Count("SELECT count(*) FROM vx_face_db WHERE subject_id IN (41, 42)"), 2);
}

}  // namespace
