// The memory check itself: silent when memory matches the store, and naming
// each kind of difference a faulty route could leave behind.
#include "face_service_fixture.h"
#include "memory_check.h"

using namespace face_service_test;
using qelt::vexa::FaceOpInspector;

namespace {

// Fixture for tests that compare the service's in-memory state with the rows in the store.
class MemoryCheckTest : public FaceServiceTest {
protected:
    // Hands MemoryDifferences the started service and a callback that runs statements through
    // Admin. An empty result means memory and store agree, which is what each EXPECT_EQ(..., "")
    // relies on.
    std::string Differences() {
        return MemoryDifferences(*face, [this](const std::string &s) { return Admin(s); });
    }
};

TEST_F(MemoryCheckTest, MatchesAfterStartAndNamesEachDifference) {
    Seed({Row(Axis(1), 700001, "Ann"), Row(Axis(2), 700002), Row(Axis(3), 700003, "Bo", true, false),
          Row(Axis(4), 700004, "", true, false), Row(Axis(5), 700005, "", false)});
    // Links 700002 under 700001. This gives the store a pseudo-merge group and a merge
    // relationship, which are later removed from the store and from memory one at a time.
    Admin("INSERT INTO vx_pseudo_merge (parent_subject_id, child_subject_ids) VALUES (700001, '{700002}')");
    // A bad pose stays out of "known".
    Admin("UPDATE vx_face_db SET yaw = 50 WHERE subject_id = 700003");
    // Start loads memory from the seeded rows, so the first check must report nothing.
    Start();
    EXPECT_EQ(Differences(), "");

    // A name memory answers to that a restart would not give the subject.
    auto &manager = FaceOpInspector::Manager(*face);
    qelt::optiva::EnrollDBManagerSDK::SubjectMap renamed;
    // renamed is only an out value here; it is reused for the rename back.
    manager.AssignSubjectNames("known", {{"Ann", "Old"}}, renamed);
    EXPECT_NE(Differences().find("known: name 'Old' finds subject 700001, which a restart names 'Ann'"),
              std::string::npos)
        << Differences();
    // Renaming back restores agreement, so the next difference is reported on its own.
    manager.AssignSubjectNames("known", {{"Old", "Ann"}}, renamed);
    EXPECT_EQ(Differences(), "");

    // Each store change below is undone right after its check, so every check sees exactly one
    // kind of difference.
    Admin("UPDATE vx_face_db SET subject_name = 'Cy' WHERE subject_id = 700001");
    EXPECT_NE(Differences().find("held with name 'Ann', stored as 'Cy'"), std::string::npos) << Differences();
    Admin("UPDATE vx_face_db SET subject_name = 'Ann' WHERE subject_id = 700001");

    Admin("UPDATE vx_face_db SET is_verified = TRUE WHERE subject_id = 700005");
    EXPECT_NE(Differences().find("would be loaded but is not held"), std::string::npos) << Differences();
    Admin("UPDATE vx_face_db SET is_verified = FALSE WHERE subject_id = 700005");

    // Memory still holds the subject as 700002, so the report names the id the store now uses.
    Admin("UPDATE vx_face_db SET subject_id = 700009 WHERE subject_id = 700002");
    EXPECT_NE(Differences().find("stored under 700009"), std::string::npos) << Differences();
    Admin("UPDATE vx_face_db SET subject_id = 700002 WHERE subject_id = 700009");
    EXPECT_EQ(Differences(), "");

    // The store is emptied first and memory cleared after. This way the report first names the
    // groups, and after the groups are cleared it names only the relationships.
    Admin("DELETE FROM vx_pseudo_merge");
    EXPECT_NE(Differences().find("pseudo-merge groups"), std::string::npos);
    FaceOpInspector::PseudoMergeGroups(*face).clear();
    EXPECT_NE(Differences().find("merge relationships"), std::string::npos);
    FaceOpInspector::MergeRelationships(*face).clear();

    // An embedding for an id with no row at all is reported by that subject id.
    FaceOpInspector::PersonEmbeddings(*face)[700077].push_back({Axis(7), 1});
    EXPECT_NE(Differences().find("subject 700077"), std::string::npos);
    FaceOpInspector::PersonEmbeddings(*face).clear();
    EXPECT_EQ(Differences(), "");

    // A removed instance stays in the index, ignored: it is not held.
    Admin("UPDATE vx_face_db SET is_verified = FALSE WHERE subject_id = 700002");
    // Exactly one id list is expected in "unknown" here; the ASSERT stops the test before the
    // removal if that is not so.
    std::vector<std::shared_ptr<ObjectIDs>> gone;
    FaceOpInspector::Manager(*face).GetAllObjectIDs("unknown", gone);
    ASSERT_EQ(gone.size(), 1u);
    FaceOpInspector::Manager(*face).RemoveObjectIDs("unknown", gone);
    EXPECT_EQ(Differences(), "");
}

}  // namespace
