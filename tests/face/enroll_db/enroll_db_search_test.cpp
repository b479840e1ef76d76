// Similarity search, subject ranking, centres and clustering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "face_test_util.h"
#include "qelt/optiva/enroll_db.h"

using namespace qelt::optiva;
using face_test::Axis;
using face_test::Near;
using face_test::Query;
using face_test::RandomUnit;
using face_test::Towards;

namespace {

// Sets top similarity and coverage directly, without AddSimilarity, so the ranking tests can pick
// any pair of values; the name is "s" plus the id, and the last constructor argument is 1 where
// the top-k test below passes 3 and keeps three similarities.
RetrievedSubjectInfo Record(uint32_t id, float top, float coverage, uint32_t enrolled) {
    RetrievedSubjectInfo r(id, "s" + std::to_string(id), enrolled, 1);
    r.top_similarity = top;
    r.coverage = coverage;
    return r;
}

// For every one of the 120 orders of the five values, the three largest (1.9, 1.8, 1.7) are kept:
// top_similarity is the smallest kept, 1.7; the sum covers only those three, 5.4; all five count
// as retrieved; coverage is 5 retrieved over 10 enrolled, 0.5.
TEST(RetrievedSubjectInfo, KeepsTheTopKSimilaritiesWhateverTheOrder) {
    std::vector<float> values{1.6f, 1.9f, 1.5f, 1.7f, 1.8f};
    do {
        RetrievedSubjectInfo r(1, "a", 10, 3);
        for (float v : values) {
            r.AddSimilarity(v);
        }
        EXPECT_EQ(r.num_retrieved_instances, 5u);
        EXPECT_FLOAT_EQ(r.top_similarity, 1.7f);
        EXPECT_NEAR(r.sum_of_similarities, 5.4f, 1e-5f);
        EXPECT_FLOAT_EQ(r.coverage, 0.5f);
        EXPECT_EQ(r.similarities.size(), 3u);
    } while (std::next_permutation(values.begin(), values.end()));

    // An enrolled count of 0 is stored as 1, and with one similarity kept, the larger of 1.4 and
    // 1.8 remains.
    RetrievedSubjectInfo single(1, "a", 0, 1);  // no instances counts as one
    single.AddSimilarity(1.4f);
    single.AddSimilarity(1.8f);
    EXPECT_EQ(single.num_enrolled_instances, 1u);
    EXPECT_FLOAT_EQ(single.top_similarity, 1.8f);
}

// Each case states the expected result of RanksAbove in both directions; where both are true, the
// predicate calls the pair a tie.
TEST(RetrievedSubjectInfo, RanksAboveAndItsStrictOrder) {
    struct Case {
        RetrievedSubjectInfo a, b;
        bool aAboveB, bAboveA;
    };
    const Case cases[] = {
        {Record(1, 1.8f, 0.1f, 5), Record(2, 1.7f, 1.0f, 5), true, false},  // top similarity first
        {Record(1, 1.8f, 0.8f, 2), Record(2, 1.8f, 0.5f, 3), true, false},  // coverage breaks the tie
        {Record(1, 1.8f, 0.8f, 2), Record(2, 1.8f, 0.5f, 4), true, true},   // half the enrolled: a tie
        {Record(1, 1.8f, 0.8f, 1), Record(2, 1.8f, 0.5f, 3), true, true},   // a single instance: a tie
        {Record(1, 1.8f, 0.5f, 3), Record(2, 1.8f, 0.5f, 3), true, true},   // equal coverage
    };
    for (const auto &c : cases) {
        // Both directions are checked, because a tie shows up only as true both ways.
        EXPECT_EQ(c.a.RanksAbove(c.b), c.aAboveB);
        EXPECT_EQ(c.b.RanksAbove(c.a), c.bAboveA);
        // Wherever the predicate decides one way only, the strict order agrees.
        if (c.aAboveB && !c.bAboveA) {
            EXPECT_TRUE(c.a.OutranksStrictly(c.b));
        }
        EXPECT_FALSE(c.a.OutranksStrictly(c.b) && c.b.OutranksStrictly(c.a));
        EXPECT_FALSE(c.a.OutranksStrictly(c.a));
    }
}

TEST(RetrievedSubjectInfo, StrictOrderIsTransitiveEvenWhereRanksAboveIsNot) {
    // a ties with b (half the enrolled), c outranks b, a outranks c: the
    // predicate's ties are not transitive, the strict order must be.
    const auto a = Record(1, 1.8f, 0.8f, 2);
    const auto b = Record(2, 1.8f, 0.5f, 4);
    const auto c = Record(3, 1.8f, 0.6f, 3);
    // A NaN top similarity must still get a place in the strict order, so sorting by it is never
    // left without an order.
    const auto nan = Record(4, std::numeric_limits<float>::quiet_NaN(), 0.5f, 3);
    std::vector<RetrievedSubjectInfo> all{a, b, c, nan};
    for (const auto &x : all) {
        for (const auto &y : all) {
            for (const auto &z : all) {
                if (x.OutranksStrictly(y) && y.OutranksStrictly(z)) {
                    EXPECT_TRUE(x.OutranksStrictly(z));
                }
            }
        }
        // Each record with a real top similarity strictly outranks the NaN record.
        EXPECT_TRUE(x.subject_id == 4 || x.OutranksStrictly(nan));
    }
}

TEST(RetrievedSubjectInfo, TextForm) {
    RetrievedSubjectInfo r(3, "carol", 2, 1);
    r.AddSimilarity(1.5f);
    // Each field is followed by a comma and a newline, except the last, which has a newline only;
    // a line of 32 dashes closes the record.
    EXPECT_EQ(ToString(r),
              "subject_id: 3, subject_name: carol, \nnum_retrieved_instances: 1, \nnum_enrolled_instances: 2, \n"
              "coverage: 0.5, \ntop_similarity: 1.5, \nsum_of_similarities: 1.5\n" +
                  std::string(32, '-') + "\n");
}

// With nothing stored, a search still returns true and leaves the caller's hits untouched, both
// before and after Consolidate.
TEST(EnrollDBSearch, EmptyDatabaseLeavesOutputAlone) {
    EnrollDB db;
    std::vector<RetrievedSubjectInfo> hits(1, Record(9, 1.0f, 1.0f, 1));
    EXPECT_TRUE(db.SearchSubjects(Query(Axis(0)), 3, hits, 1.0f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_id, 9u);
    db.Consolidate();
    EXPECT_TRUE(db.SearchSubjects(Query(Axis(0)), 3, hits, 1.0f));
    EXPECT_EQ(hits.size(), 1u);
}

TEST(EnrollDBSearch, SubjectsRankedAndThresholdStrict) {
    EnrollDB db;
    // alice: four instances, two close to the query; bob: one instance, closest.
    db.Insert(1, Towards(0, 1, 0.9f), "alice", "");
    db.Insert(2, Towards(0, 2, 0.8f), "alice", "");
    db.Insert(3, Axis(3), "alice", "");
    db.Insert(4, Axis(4), "alice", "");
    db.Insert(5, Towards(0, 5, 0.95f), "bob", "");
    // Similarity here is 1 plus the dot product, so an identical face scores 2 and an orthogonal
    // one scores 1.
    db.Insert(6, Towards(0, 6, 0.5f), "carol", "");  // similarity 1.5 exactly
    // The same checks run first on the unconsolidated store and then after Consolidate, so both
    // search paths must agree.
    for (bool consolidated : {false, true}) {
        SCOPED_TRACE(consolidated);
        if (consolidated) {
            db.Consolidate();
        }
        std::vector<RetrievedSubjectInfo> hits;
        ASSERT_TRUE(db.SearchSubjects(Query(Axis(0)), 3, hits, 1.5f));
        ASSERT_EQ(hits.size(), 2u);  // carol sits on the threshold: not accepted
        EXPECT_EQ(hits[0].subject_name, "bob");
        EXPECT_EQ(hits[1].subject_name, "alice");
        EXPECT_EQ(hits[1].num_retrieved_instances, 2u);
        EXPECT_EQ(hits[1].num_enrolled_instances, 4u);
        EXPECT_FLOAT_EQ(hits[1].coverage, 0.5f);

        ASSERT_TRUE(db.SearchSubjects(Query(Axis(0)), 1, hits, 1.5f));
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].subject_name, "bob");

        // When no neighbour passes 1.99, the search still returns true but clears the output,
        // unlike the empty database above.
        ASSERT_TRUE(db.SearchSubjects(Query(Axis(0)), 3, hits, 1.99f));
        EXPECT_TRUE(hits.empty());  // neighbours found, none above: emptied
    }
}

TEST(EnrollDBSearch, IgnoredAndUnassignedInstancesAreNotReported) {
    EnrollDB db;
    db.Insert(1, Axis(0), "alice", "");
    db.Insert(2, Towards(0, 1, 0.9f), "bob", "");
    db.Insert(3, Towards(0, 2, 0.8f), "carol", "");
    // Instance 0 stays searchable but is marked not valid; removing bob leaves his instance
    // without a subject.
    db.RemoveInstance(0);
    db.RemoveSubject(db.GetSubjectId("bob"));
    db.Consolidate();
    std::vector<RetrievedSubjectInfo> hits;
    ASSERT_TRUE(db.SearchSubjects(Query(Axis(0)), 3, hits, 1.0f));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject_name, "carol");

    std::vector<RetrievedInstanceInfo> instances;
    // The threshold 1.35 is below alice's 2.0 and carol's 1.8, so only the instance without a
    // subject drops out.
    ASSERT_TRUE(db.SearchInstances(*Query(Axis(0)), 3, instances, 1.35f));
    ASSERT_EQ(instances.size(), 2u);  // bob's instance is unassigned: skipped
    EXPECT_EQ(instances[0].rank, 1);
    EXPECT_FALSE(instances[0].is_valid);  // alice's instance is ignored
    // Ranks keep counting the skipped instance, so carol is rank 3, not 2.
    EXPECT_EQ(instances[1].rank, 3);
    EXPECT_EQ(instances[1].subject_name, "carol");
    EXPECT_TRUE(instances[1].is_valid);
}

TEST(EnrollDBSearch, IndexAgreesWithExhaustiveSearch) {
    std::mt19937 rng(7);
    // The same 300 faces go into an exhaustive buffer and into a store that Consolidate indexes,
    // so the two searches can be compared.
    EnrollDB buffer;
    EnrollDB indexed;
    std::vector<std::vector<float>> centres;
    for (int s = 0; s < 50; ++s) {
        centres.push_back(RandomUnit(rng));
        for (int i = 0; i < 6; ++i) {
            const auto e = Near(centres.back(), 0.3f, rng);
            buffer.Insert(s * 10 + i, e, "s" + std::to_string(s), "");
            indexed.Insert(s * 10 + i, e, "s" + std::to_string(s), "");
        }
    }
    indexed.Consolidate();
    std::size_t agree = 0;
    std::size_t total = 0;
    for (int q = 0; q < 20; ++q) {
        const auto query = Near(centres[q], 0.3f, rng);
        std::vector<float> s1, s2;
        std::vector<uint32_t> n1, n2;
        buffer.SearchNeighbours(query, 10, s1, n1);
        indexed.SearchNeighbours(query, 10, s2, n2);
        ASSERT_EQ(n1.size(), 10u);
        // Reverse iterators check that similarities come back in descending order.
        EXPECT_TRUE(std::is_sorted(s1.rbegin(), s1.rend()));
        EXPECT_TRUE(std::is_sorted(s2.rbegin(), s2.rend()));
        for (uint32_t id : n2) {
            agree += std::count(n1.begin(), n1.end(), id);
        }
        total += n1.size();
        // The index may miss some neighbours, but it must find the same best match and at least
        // 90% of the exhaustive top ten overall.
        EXPECT_EQ(n1.front(), n2.front());
        EXPECT_NEAR(s1.front(), s2.front(), 1e-5f);
    }
    EXPECT_GE(static_cast<double>(agree) / static_cast<double>(total), 0.9);
}

TEST(EnrollDBSearch, SimilaritiesCentresAndClusters) {
    EnrollDB db;
    db.Insert(1, Axis(0), "a", "");
    db.Insert(2, Axis(1), "b", "");
    db.Insert(3, Towards(0, 2, 0.9f), "a", "");
    std::vector<float> negated = Axis(5);
    negated[5] = -1.0f;
    db.Insert(4, Axis(5), "opposite", "");
    db.Insert(5, negated, "opposite", "");
    // The third argument is 1.0f in every call here; a face against itself gives 2, and orthogonal
    // faces give 1.
    EXPECT_FLOAT_EQ(db.GetSimilarity(0, 0, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(db.GetSimilarity(0, 1, 1.0f), 1.0f);
    EXPECT_NEAR(db.GetSubjectSimilarity(db.GetSubjectId("a"), db.GetSubjectId("b"), 1.0f), 1.0f, 1e-6f);
    db.CreateSubject("none");
    // A subject with no instances has no similarity: NaN, not zero.
    EXPECT_TRUE(std::isnan(db.GetSubjectSimilarity(db.GetSubjectId("a"), db.GetSubjectId("none"), 1.0f)));

    EXPECT_EQ(db.GetCenterEmbedding(db.GetSubjectId("b")), Axis(1));
    // Axis(5) and its negation sum to zero, and a zero centre comes back as zeros; an unknown
    // subject id gives the same.
    EXPECT_EQ(db.GetCenterEmbedding(db.GetSubjectId("opposite")), std::vector<float>(kEmbeddingSize, 0.0f));
    EXPECT_EQ(db.GetCenterEmbedding(999), std::vector<float>(kEmbeddingSize, 0.0f));
    const auto centre = db.GetCenterEmbedding(db.GetSubjectId("a"));
    // The centre of a non-cancelling subject is scaled to unit length.
    EXPECT_NEAR(ComputeDotProduct(centre.data(), centre.data(), kEmbeddingSize), 1.0f, 1e-5f);

    // Instances 0 and 2 score 1.9, above 1.35, and join one cluster; instance 1 is orthogonal to
    // both (1.0) and stays alone; the clusters come back in the order of their first members.
    const auto clusters = db.ClusterInstances({0, 1, 2}, 1.35f);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters.at(0), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(clusters.at(1), (std::vector<uint32_t>{1}));
    EXPECT_EQ(db.ClusterInstances({1}, 1.35f).at(0), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(db.ClusterInstances({}, 1.35f).empty());
    EXPECT_EQ(db.ClusterSubjectInstances(db.GetSubjectId("b"), 1.35f).at(0), (std::vector<uint32_t>{1}));
}

}  // namespace
