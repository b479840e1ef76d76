// The enrolment store: insertion, the two embedding states, lookups and
// counters.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "face_test_util.h"
#include "qelt/optiva/enroll_db.h"

using namespace qelt::optiva;
using face_test::Axis;
using face_test::Face;

namespace {

TEST(EnrollDBStore, InsertGroupsInstancesBySubjectName) {
    EnrollDB db;
    // Insert takes a unique id, an embedding, a subject name, an instance name and an optional
    // verified flag; the two "alice" calls must join one subject rather than make two.
    EXPECT_TRUE(db.Insert(100, Axis(0), "alice", "a0", true));
    EXPECT_TRUE(db.Insert(101, Axis(1), "alice", "a1"));
    EXPECT_TRUE(db.Insert(102, Axis(2), "bob", "b0"));
    EXPECT_FALSE(db.CreateSubject("alice"));  // exists already

    // Three instances over two subjects: alice holds two and bob one.
    EXPECT_EQ(db.GetInstanceCount(), 3u);
    EXPECT_EQ(db.GetSubjectCount(), 2u);
    const uint32_t alice = db.GetSubjectId("alice");
    EXPECT_EQ(db.GetSubjectInstanceCount(alice), 2u);
    EXPECT_EQ(db.GetSubjectName(alice), "alice");
    // Instance ids follow insertion order from 0, so unique id 101, the second insert, is instance
    // 1, and instance 2 maps back to unique id 102.
    EXPECT_EQ(db.GetInstanceId(101), 1u);
    EXPECT_EQ(db.GetUniqueId(2), 102u);
    EXPECT_EQ(db.GetInstanceName(1), "a1");
    EXPECT_TRUE(db.IsVerified(100));
    EXPECT_FALSE(db.IsVerified(101));
    EXPECT_EQ(db.GetAllUniqueIds(), (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_EQ(db.GetSubjectNames(), (std::vector<std::string>{"alice", "bob"}));
    // With instances 0 to 2 taken, the next instance id is 3.
    EXPECT_EQ(db.GetNextInstanceId(), 3u);
    // Inserts into a fresh store set both change flags.
    EXPECT_TRUE(db.IsMetadataChanged());
    EXPECT_TRUE(db.IsEmbeddingsChanged());
}

TEST(EnrollDBStore, MissingKeysThrowOutOfRange) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    // A lookup by a name or id the store lacks throws std::out_of_range rather than returning a
    // default.
    EXPECT_THROW(db.GetSubjectId("nobody"), std::out_of_range);
    EXPECT_THROW(db.GetSubjectName(42), std::out_of_range);
    EXPECT_THROW(db.GetInstanceId(999), std::out_of_range);
    EXPECT_THROW(db.GetSubjectIdOfInstance(5), std::out_of_range);
    // Only instance 0 exists, so a similarity that needs instance 1 throws.
    EXPECT_THROW(db.GetSimilarity(0, 1, 1.0f), std::out_of_range);
}

TEST(EnrollDBStore, EmbeddingsOfWrongSizeAreRefusedWithoutChange) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    // Each of these sizes must be refused by every insert and search path, and no refusal may
    // leave anything behind, which the checks after the loop confirm.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{511}, std::size_t{513}, std::size_t{1024}}) {
        SCOPED_TRACE(size);
        const std::vector<float> embedding(size, 0.5f);
        EXPECT_FALSE(db.Insert(2, embedding, "bob", ""));
        EXPECT_FALSE(db.InsertIDs(*Face(3, 7, "carol", embedding)));
        EXPECT_FALSE(db.InsertIDs(*Face(4, -1, "dave", embedding)));
        EXPECT_FALSE(db.InsertIDs(*Face(0, -1, "", embedding), "erin", "img"));
        EXPECT_FALSE(db.InsertEmbedding(5, embedding));
        std::vector<float> sims;
        std::vector<uint32_t> ids;
        EXPECT_FALSE(db.SearchNeighbours(embedding, 3, sims, ids));
        std::vector<RetrievedSubjectInfo> hits;
        EXPECT_FALSE(db.SearchSubjects(face_test::Query(embedding), 3, hits, 1.0f));
    }
    // Only the first insert, with an Axis row, is left.
    EXPECT_EQ(db.GetInstanceCount(), 1u);
    EXPECT_EQ(db.GetSubjectCount(), 1u);
    EXPECT_FALSE(db.HasSubject("bob"));
    EXPECT_FALSE(db.HasUniqueId(5));
}

TEST(EnrollDBStore, InsertIDsWithSubjectIdNamesAndRenames) {
    EnrollDB db;
    // A face with subject id 7 and no name creates subject 7, named by its id in decimal, "7", and
    // keeps its verified flag.
    ASSERT_TRUE(db.InsertIDs(*Face(10, 7, "", Axis(0), true)));
    EXPECT_TRUE(db.HasSubjectId(7));
    EXPECT_EQ(db.GetSubjectName(7), "7");
    EXPECT_TRUE(db.IsVerified(10));
    // A later face with the same subject id and a name renames subject 7 and adds its instance to
    // it.
    ASSERT_TRUE(db.InsertIDs(*Face(11, 7, "grace", Axis(1))));
    EXPECT_EQ(db.GetSubjectName(7), "grace");
    EXPECT_FALSE(db.HasSubject("7"));  // the earlier name no longer answers
    EXPECT_EQ(db.GetSubjectInstanceCount(7), 2u);
    // A rename leaves alone an earlier name that another subject took over.
    ASSERT_TRUE(db.InsertIDs(*Face(13, 8, "grace", Axis(3))));
    ASSERT_TRUE(db.InsertIDs(*Face(14, 7, "ivan", Axis(4))));
    // Subject 7 went from "grace" to "ivan", but "grace" still answers for subject 8, which took
    // it over.
    EXPECT_EQ(db.GetSubjectId("grace"), 8u);
    EXPECT_EQ(db.GetSubjectId("ivan"), 7u);
    EXPECT_EQ(db.GetSubjectName(7), "ivan");
    EXPECT_EQ(db.GetSubjectInstanceCount(7), 3u);
    EXPECT_EQ(db.GetNextSubjectId(), 0u);  // caller-chosen ids do not move the counter

    // Without a subject id the record goes in by name, unverified.
    ASSERT_TRUE(db.InsertIDs(*Face(12, -1, "heidi", Axis(2), true)));
    EXPECT_TRUE(db.HasSubject("heidi"));
    // The verified flag passed in is not kept on this path.
    EXPECT_FALSE(db.IsVerified(12));
}

// Caller-chosen subject ids 0 and 1 are taken, so a subject made by name must take the first free
// id instead of the counter's value.
TEST(EnrollDBStore, NewSubjectsSkipIdsAlreadyHeld) {
    EnrollDB db;
    ASSERT_TRUE(db.InsertIDs(*Face(10, 0, "bob", Axis(0))));
    ASSERT_TRUE(db.InsertIDs(*Face(11, 1, "", Axis(1))));
    ASSERT_TRUE(db.Insert(12, Axis(2), "alice", ""));  // the counter still stands at 0
    // The counter at 0 skips the held ids 0 and 1 and gives alice 2.
    EXPECT_EQ(db.GetSubjectId("alice"), 2u);
    EXPECT_EQ(db.GetSubjectName(0), "bob");
    EXPECT_EQ(db.GetSubjectInstanceCount(0), 1u);
    // Instance 2 is the third insert, alice's.
    EXPECT_EQ(db.GetSubjectIdOfInstance(2), 2u);
    ASSERT_TRUE(db.CreateSubject("carol"));
    EXPECT_EQ(db.GetSubjectId("carol"), 3u);
    // After carol takes 3, the counter reads 4.
    EXPECT_EQ(db.GetNextSubjectId(), 4u);
}

TEST(EnrollDBStore, InsertByEnrolmentName) {
    EnrollDB db;
    const auto face = Face(0, -1, "", Axis(0));
    EXPECT_FALSE(db.InsertIDs(*face, "", "img"));  // no name at all
    ASSERT_TRUE(db.InsertIDs(*face, "ivan", ""));
    EXPECT_EQ(db.GetInstanceName(0), "0");  // named by its instance id
    ASSERT_TRUE(db.InsertIDs(*face, "ivan", "front.jpg"));
    EXPECT_FALSE(db.InsertIDs(*face, "ivan", "front.jpg"));  // already registered
    EXPECT_EQ(db.GetInstanceCount(), 2u);
    // The face's own unique id is 0 for both inserts, yet the two records must get different
    // unique ids.
    EXPECT_NE(db.GetUniqueId(0), db.GetUniqueId(1));
}

TEST(EnrollDBStore, ClockUniqueIdsNeverRepeat) {
    // Many ids within one millisecond, from several threads at once.
    std::vector<std::vector<uint64_t>> perThread(4);
    std::vector<std::thread> threads;
    // Each thread pushes only to its own vector, so the vectors need no lock.
    for (auto &ids : perThread) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 5000; ++i) {
                ids.push_back(NextClockUniqueId());
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<uint64_t> all;
    for (const auto &ids : perThread) {
        // Within one thread the ids must strictly rise.
        for (std::size_t i = 1; i < ids.size(); ++i) {
            EXPECT_LT(ids[i - 1], ids[i]);
        }
        all.insert(ids.begin(), ids.end());
    }
    // Four threads of 5000 ids give 20000 distinct values only if no id repeats across threads.
    EXPECT_EQ(all.size(), 20000u);
    // A fresh id is never below the monotonic clock's millisecond reading.
    EXPECT_GE(NextClockUniqueId(), GetMonotonicMilliseconds());

    // Images enrolled by name in a burst keep distinct unique ids.
    EnrollDB db;
    for (int i = 0; i < 200; ++i) {
        // Every face carries unique id 0, so the 200 distinct ids must come from the store's clock
        // ids.
        ASSERT_TRUE(db.InsertIDs(*Face(0, -1, "", Axis(i)), "burst", "img" + std::to_string(i)));
    }
    const auto ids = db.GetAllUniqueIds();
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 200u);
}

TEST(EnrollDBStore, ConsolidationRoundTripAndInsertRefusal) {
    EnrollDB db;
    for (uint32_t i = 0; i < 5; ++i) {
        // Subjects alternate by i % 2: s0 gets instances 0, 2 and 4, and s1 gets 1 and 3.
        db.Insert(i, Axis(i), "s" + std::to_string(i % 2), "");
    }
    EXPECT_TRUE(db.UnConsolidate());  // not consolidated: nothing to do
    ASSERT_TRUE(db.Consolidate());
    EXPECT_TRUE(db.IsConsolidated());
    EXPECT_TRUE(db.Consolidate());  // already consolidated: kept as it is
    EXPECT_EQ(db.GetInstanceCount(), 5u);
    // A consolidated store refuses inserts and keeps no trace of the refused subject.
    EXPECT_FALSE(db.Insert(9, Axis(9), "x", ""));
    EXPECT_EQ(db.GetInstanceCount(), 5u);
    EXPECT_FALSE(db.HasSubject("x"));

    ASSERT_TRUE(db.UnConsolidate());
    EXPECT_FALSE(db.IsConsolidated());
    std::vector<float> row;
    for (uint32_t i = 0; i < 5; ++i) {
        // Unconsolidating gives each row back exactly as it was inserted.
        ASSERT_TRUE(db.GetEmbedding(i, row));
        EXPECT_EQ(row, Axis(i));
    }
    // Only instances 0 to 4 exist.
    EXPECT_FALSE(db.GetEmbedding(5, row));
    EXPECT_TRUE(db.Insert(9, Axis(9), "x", ""));
    EXPECT_EQ(db.GetInstanceCount(), 6u);
}

TEST(EnrollDBStore, StatusCountsInactiveAndEmptySubjects) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    db.Insert(2, Axis(1), "alice", "");
    db.Insert(3, Axis(2), "bob", "");
    db.CreateSubject("empty");
    db.IgnoreInstance(2);  // bob's only instance: bob becomes inactive
    const EnrollDBStatus status = db.GetStatus();
    EXPECT_EQ(status.num_subject, 3u);
    EXPECT_EQ(status.num_instance, 3u);
    // The ignored instance still counts as an instance and an embedding, three of each.
    EXPECT_EQ(status.num_embedding, 3u);
    EXPECT_EQ(status.num_ignored_instance, 1u);
    EXPECT_EQ(status.num_ignored_subject, 2u);  // bob and the empty subject
    EXPECT_EQ(status.num_empty_subject, 1u);
    EXPECT_EQ(status.num_similar_subject, 0u);
    EXPECT_EQ(db.GetInactiveSubjectNames(), (std::vector<std::string>{"bob", "empty"}));

    // Instance 3 does not exist; unlike GetInstanceId, this lookup returns an empty record, unique
    // id 0 and no name, instead of throwing.
    const InstanceInfo missing = db.GetInstanceInfo(3);
    EXPECT_EQ(missing.unique_id, 0u);
    EXPECT_EQ(missing.instance_name, "");
    const SubjectInfo alice = db.GetSubjectInfo(db.GetSubjectId("alice"), true);
    EXPECT_EQ(alice.num_instance, 2u);
    EXPECT_EQ(alice.instance_list.size(), 2u);
    // Alice's instances were inserted without the verified flag.
    EXPECT_FALSE(alice.is_verified);
}

TEST(EnrollDBStore, ResetEmptiesAndMarksBothFilesChanged) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    db.Consolidate();
    // Reset also clears the consolidated state, so the insert that follows succeeds.
    db.Reset();
    EXPECT_EQ(db.GetInstanceCount(), 0u);
    EXPECT_EQ(db.GetSubjectCount(), 0u);
    EXPECT_FALSE(db.IsConsolidated());
    EXPECT_TRUE(db.IsMetadataChanged());
    EXPECT_TRUE(db.IsEmbeddingsChanged());
    EXPECT_TRUE(db.Insert(1, Axis(0), "alice", ""));
}

TEST(EnrollDBStore, UnassignedInstancesAfterSubjectRemoval) {
    EnrollDB db;
    for (uint32_t i = 0; i < 3; ++i) {
        db.Insert(i, Axis(i), "alice", "");
    }
    db.Insert(3, Axis(3), "bob", "");
    // Removing a subject keeps its instances: all four stay, and alice's three become unassigned.
    ASSERT_TRUE(db.RemoveSubject(db.GetSubjectId("alice")));
    EXPECT_EQ(db.GetInstanceCount(), 4u);
    EXPECT_EQ(db.GetUnassignedInstanceIds(), (std::vector<uint32_t>{0, 1, 2}));
    // Instance 0 belonged to alice and now has no subject, while bob's instance 3 is still
    // enrolled.
    EXPECT_FALSE(db.IsInstanceEnrolled(0));
    EXPECT_TRUE(db.IsInstanceEnrolled(3));
}

}  // namespace
