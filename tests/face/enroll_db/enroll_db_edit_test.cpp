// Renaming and removing subjects, ignoring and removing instances, and the
// purge that renumbers the survivors.
#include <gtest/gtest.h>

#include "face_test_util.h"
#include "qelt/optiva/enroll_db.h"

using namespace qelt::optiva;
using face_test::Axis;
using face_test::Query;

namespace {

// Subject ids stay fixed while names move between them.
TEST(EnrollDBEdit, RenameSubject) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    db.Insert(2, Axis(1), "bob", "");
    const uint32_t alice = db.GetSubjectId("alice");
    const uint32_t bob = db.GetSubjectId("bob");

    EXPECT_TRUE(db.RenameSubject("alice", "alice"));  // to itself: unchanged
    EXPECT_EQ(db.GetSubjectId("alice"), alice);
    EXPECT_FALSE(db.RenameSubject("nobody", "x"));

    EXPECT_TRUE(db.RenameSubject("alice", "alicia"));
    EXPECT_FALSE(db.HasSubject("alice"));
    EXPECT_EQ(db.GetSubjectId("alicia"), alice);
    EXPECT_EQ(db.GetSubjectName(alice), "alicia");
    EXPECT_TRUE(db.RenameSubject("bob", "alice"));  // a freed name can be taken

    // Onto a name another subject holds: the name finds the renamed subject,
    // the other keeps it as its name; erasing one leaves the other named.
    EXPECT_TRUE(db.RenameSubject("alice", "alicia"));
    // Before this rename, alice's id holds "alicia" and bob's id holds "alice", so bob is the
    // renamed subject and the name now finds it.
    EXPECT_EQ(db.GetSubjectId("alicia"), bob);
    EXPECT_EQ(db.GetSubjectName(alice), "alicia");
    EXPECT_EQ(db.GetSubjectName(bob), "alicia");
    EXPECT_TRUE(db.EraseSubject(alice));
    EXPECT_EQ(db.GetSubjectId("alicia"), bob);
}

// Instances 0 and 1 belong to alice, and instance 2 belongs to bob.
TEST(EnrollDBEdit, RemoveSubjectsAndInstances) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    db.Insert(2, Axis(1), "alice", "");
    db.Insert(3, Axis(2), "bob", "");
    EXPECT_FALSE(db.RemoveSubjectByName("nobody"));
    EXPECT_FALSE(db.EraseSubject(99));
    ASSERT_TRUE(db.RemoveSubjectByName("alice"));
    EXPECT_FALSE(db.HasSubject("alice"));
    // The subject's instances stay in the database and are reported as unassigned.
    EXPECT_EQ(db.GetUnassignedInstanceIds(), (std::vector<uint32_t>{0, 1}));

    EXPECT_FALSE(db.RemoveInstance(3));  // the id equal to the count
    // Removal only marks instance 2; the purge that drops it comes later.
    ASSERT_TRUE(db.RemoveInstance(2));
    EXPECT_FALSE(db.IsRemovedSetEmpty());
    EXPECT_FALSE(db.IgnoreInstance(2));  // already ignored by the removal
    std::vector<RetrievedSubjectInfo> hits;
    // Searching with bob's own vector now finds nothing: the call succeeds with no hits.
    ASSERT_TRUE(db.SearchSubjects(Query(Axis(2)), 3, hits, 1.0f));
    EXPECT_TRUE(hits.empty());
}

TEST(EnrollDBEdit, PurgeRenumbersSurvivors) {
    // The purge must behave the same whether or not the database was consolidated first.
    for (bool consolidated : {false, true}) {
        SCOPED_TRACE(consolidated);
        EnrollDB db;
        for (uint32_t i = 0; i < 5; ++i) {
            // Instance i gets unique id 100 + i, subject even or odd, and name ni; only instance 4
            // is passed true as the last argument, which later reads as verified.
            db.Insert(100 + i, Axis(i), i % 2 == 0 ? "even" : "odd", "n" + std::to_string(i), i == 4);
        }
        db.IgnoreInstance(4);
        if (consolidated) {
            db.Consolidate();
        }
        // Ignoring instance 4 did not mark it for the purge.
        EXPECT_FALSE(db.PurgeRemovedInstances());  // nothing marked
        db.RemoveInstance(1);
        db.RemoveInstance(3);
        // Removing 1 and 3 leaves 0, 2 and 4, renumbered 0, 1 and 2: unique id 104 becomes
        // instance 2, name n2 and vector Axis(2) move to instance 1, and the ignore and verified
        // marks follow their instances.
        ASSERT_TRUE(db.PurgeRemovedInstances());
        // In both loop passes the purge leaves the database consolidated.
        EXPECT_TRUE(db.IsConsolidated());
        EXPECT_TRUE(db.IsRemovedSetEmpty());
        ASSERT_EQ(db.GetInstanceCount(), 3u);
        EXPECT_EQ(db.GetNextInstanceId(), 3u);
        EXPECT_EQ(db.GetAllUniqueIds(), (std::vector<uint64_t>{100, 102, 104}));
        EXPECT_EQ(db.GetInstanceId(104), 2u);
        EXPECT_FALSE(db.HasUniqueId(101));
        EXPECT_FALSE(db.ContainsUniqueId(103));
        EXPECT_EQ(db.GetInstanceName(1), "n2");
        EXPECT_FALSE(db.IsInstanceNotIgnored(2));
        EXPECT_TRUE(db.IsInstanceNotIgnored(1));
        EXPECT_TRUE(db.IsVerified(104));
        EXPECT_EQ(db.GetSubjectInstanceCount(db.GetSubjectId("even")), 3u);
        // The odd subject is left with no instances.
        EXPECT_EQ(db.GetSubjectInstanceCount(db.GetSubjectId("odd")), 0u);
        std::vector<float> row;
        ASSERT_TRUE(db.GetEmbedding(1, row));
        EXPECT_EQ(row, Axis(2));
        // Both change flags are set, so a following Update has both files to write.
        EXPECT_TRUE(db.IsMetadataChanged());
        EXPECT_TRUE(db.IsEmbeddingsChanged());
    }
}

// Removing every instance removes the subjects too and clears the consolidated state; a second
// purge has nothing to do, and instance ids restart at 0.
TEST(EnrollDBEdit, PurgeOfEverythingEmptiesTheDatabase) {
    EnrollDB db;
    db.Insert(1, Axis(0), "a", "");
    db.Insert(2, Axis(1), "b", "");
    db.Consolidate();
    db.RemoveInstance(0);
    db.RemoveInstance(1);
    ASSERT_TRUE(db.PurgeRemovedInstances());
    EXPECT_EQ(db.GetInstanceCount(), 0u);
    EXPECT_EQ(db.GetSubjectCount(), 0u);
    EXPECT_FALSE(db.IsConsolidated());
    EXPECT_FALSE(db.PurgeRemovedInstances());
    EXPECT_TRUE(db.Insert(3, Axis(2), "c", ""));
    EXPECT_EQ(db.GetInstanceId(3), 0u);
}

TEST(EnrollDBEdit, ReinsertedUniqueIdSurvivesThePurgeOfItsOldInstance) {
    // Removing an instance and inserting it again before the purge (as the
    // face service does when it moves a face) keeps the unique id known.
    EnrollDB db;
    db.Insert(7, Axis(0), "a", "");
    db.Insert(8, Axis(1), "a", "");
    db.RemoveInstance(0);
    // Unique id 7 returns as instance 2 under subject b; the purge drops instance 0 and shifts it
    // to 1.
    db.Insert(7, Axis(0), "b", "");
    ASSERT_TRUE(db.PurgeRemovedInstances());
    EXPECT_TRUE(db.HasUniqueId(7));
    EXPECT_TRUE(db.ContainsUniqueId(7));
    EXPECT_EQ(db.GetInstanceId(7), 1u);
    EXPECT_EQ(db.GetSubjectName(db.GetSubjectIdOfInstance(1)), "b");
}

// CreateSubjectWithInstances moves the listed instances into the named subject, creating that
// subject only when it is missing.
TEST(EnrollDBEdit, MovingInstancesBetweenSubjects) {
    EnrollDB db;
    db.Insert(1, Axis(0), "a", "");
    db.Insert(2, Axis(1), "a", "");
    ASSERT_TRUE(db.CreateSubjectWithInstances("b", {0}));
    EXPECT_EQ(db.GetSubjectInstanceIdsByName("a"), (std::vector<uint32_t>{1}));
    EXPECT_EQ(db.GetSubjectInstanceIdsByName("b"), (std::vector<uint32_t>{0}));
    ASSERT_TRUE(db.CreateSubjectWithInstances("b", {1}));  // existing subject: moved in
    EXPECT_EQ(db.GetSubjectInstanceCount(db.GetSubjectId("b")), 2u);
    EXPECT_EQ(db.GetSubjectInstanceCount(db.GetSubjectId("a")), 0u);
}

}  // namespace
