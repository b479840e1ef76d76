// Searching many queries at once (SearchBySubjects) gives each query exactly
// the hits and result of searching it alone, on both managers, over random
// shards, whether the shards run on the caller alone or on a pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "face_test_util.h"
#include "search_expect.h"
#include "qelt/optiva/enroll_db_managers.h"
#include "vexa_test/test_env.h"

using namespace qelt::optiva;
using face_test::ExpectSameHits;
using face_test::Face;
using face_test::Query;
using ObjectList = EnrollDBManagerSDK::ObjectList;

namespace {

class BatchSearch : public ::testing::TestWithParam<const char *> {};

TEST_P(BatchSearch, EachQueryGetsItsOwnSearchResult) {
    vexa_test::TempDir root;
    auto manager = CreateFaceDatabaseManager(GetParam());
    ASSERT_TRUE(manager->SetRootDir(root.path()));
    ASSERT_TRUE(manager->CreateDB("unknown"));
    std::mt19937 rng(41);
    // 3,100 subjects of 3 instances: four shards in the sharded manager, with
    // one embedding held by three subjects in different shards.
    const std::vector<float> tie = face_test::Axis(9);
    ObjectList records;
    std::vector<std::vector<float>> centres;
    for (int s = 0; s < 3100; ++s) {
        centres.push_back(face_test::RandomUnit(rng));
        const std::string name = s % 3 ? "" : "person-" + std::to_string(s);
        for (int i = 0; i < 3; ++i) {
            records.push_back(Face(records.size() + 1, s, name, face_test::Near(centres.back(), 0.7f, rng)));
        }
        if (s == 10 || s == 1500 || s == 3080) {
            records.push_back(Face(records.size() + 1, 800000 + s, "", tie));
        }
    }
    ASSERT_TRUE(manager->InsertObjectIDs("unknown", records));

    // Queries near stored faces, at centres, random ones, the tie, and ones
    // no search can take (no embedding, a wrong length).
    ObjectList queries;
    std::uniform_int_distribution<std::size_t> pick(0, records.size() - 1);
    for (int i = 0; i < 60; ++i) queries.push_back(Query(face_test::Near(records[pick(rng)]->embed, 0.5f, rng)));
    for (int i = 0; i < 15; ++i) queries.push_back(Query(centres[pick(rng) % centres.size()]));
    for (int i = 0; i < 15; ++i) queries.push_back(Query(face_test::RandomUnit(rng)));
    queries.push_back(Query(tie));
    queries.push_back(Query({}));
    queries.push_back(Query(std::vector<float>(17, 0.1f)));
    queries.push_back(nullptr);
    std::shuffle(queries.begin(), queries.end(), rng);

    struct Case {
        int k;
        float threshold;
    };
    SearchPool none(0), three(3);
    auto *sharded = dynamic_cast<EnrollDBManager *>(manager.get());
    // The single manager has no pool: one run of each case is enough.
    const std::vector<SearchPool *> pools = sharded ? std::vector<SearchPool *>{&none, &three}
                                                    : std::vector<SearchPool *>{&SearchPool::Shared()};
    for (const Case c : {Case{3, 1.30f}, Case{1, 1.05f}, Case{10, -10.0f}, Case{0, 1.3f}}) {
        SCOPED_TRACE(::testing::Message() << "k " << c.k << ", threshold " << c.threshold);
        std::vector<std::vector<RetrievedSubjectInfo>> expected(queries.size());
        std::vector<bool> expectedFound(queries.size());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            expectedFound[q] = manager->SearchBySubject("unknown", queries[q], c.k, expected[q], c.threshold);
        }
        for (SearchPool *pool : pools) {
            if (sharded) sharded->SetSearchPool(*pool);
            std::vector<std::vector<RetrievedSubjectInfo>> hits;
            std::vector<bool> found;
            manager->SearchBySubjects("unknown", queries, c.k, hits, found, c.threshold);
            ASSERT_EQ(hits.size(), queries.size());
            EXPECT_EQ(found, expectedFound);
            for (std::size_t q = 0; q < queries.size(); ++q) {
                SCOPED_TRACE(q);
                ExpectSameHits(hits[q], expected[q]);
            }
        }
        if (sharded) sharded->SetSearchPool(SearchPool::Shared());
    }
    // Something was found: one subject of the three that hold the tie.
    std::vector<std::vector<RetrievedSubjectInfo>> hits;
    std::vector<bool> found;
    manager->SearchBySubjects("unknown", {Query(tie)}, 3, hits, found, 1.3f);
    ASSERT_TRUE(found.at(0));
    ASSERT_FALSE(hits.at(0).empty());
    EXPECT_TRUE(hits[0].front().subject_id == 800010u || hits[0].front().subject_id == 801500u ||
                hits[0].front().subject_id == 803080u);
}

TEST_P(BatchSearch, MissingDatabaseAndNoQueries) {
    vexa_test::TempDir root;
    auto manager = CreateFaceDatabaseManager(GetParam());
    ASSERT_TRUE(manager->SetRootDir(root.path()));
    std::vector<std::vector<RetrievedSubjectInfo>> hits(2);
    std::vector<bool> found(2, true);
    manager->SearchBySubjects("unknown", {Query(face_test::Axis(1))}, 3, hits, found, 1.3f);
    EXPECT_EQ(found, std::vector<bool>{false});
    ASSERT_TRUE(manager->CreateDB("unknown"));
    manager->SearchBySubjects("unknown", {}, 3, hits, found, 1.3f);
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(found.empty());
}

// A search in two steps (SearchParts, a commit, then SearchBySubjects with
// what SearchParts kept) gives what one search after the commit gives; the
// sharded manager asks again only the shards the commit replaced.
TEST_P(BatchSearch, AnswersKeptBeforeACommitAreTakenFromTheShardsItLeft) {
    vexa_test::TempDir root;
    auto manager = CreateFaceDatabaseManager(GetParam());
    ASSERT_TRUE(manager->SetRootDir(root.path()));
    ASSERT_TRUE(manager->CreateDB("unknown"));
    std::mt19937 rng(43);
    ObjectList records;
    for (int s = 0; s < 1700; ++s) {  // 5,100 faces: a full shard and one of 2,100
        const auto centre = face_test::RandomUnit(rng);
        for (int i = 0; i < 3; ++i) records.push_back(Face(records.size() + 1, s, "", face_test::Near(centre, 0.7f, rng)));
    }
    ASSERT_TRUE(manager->InsertObjectIDs("unknown", records));
    // Queries near faces of the first shard and of the last, and new faces
    // the commit is about to store.
    ObjectList queries, batch;
    for (int i = 0; i < 6; ++i) {
        queries.push_back(Query(face_test::Near(records[static_cast<std::size_t>(i * 900)]->embed, 0.5f, rng)));
        batch.push_back(Face(100000 + static_cast<uint64_t>(i), 9000 + i, "", face_test::RandomUnit(rng)));
        queries.push_back(Query(batch.back()->embed));
    }
    batch.push_back(Face(100100, 7, "", face_test::Near(records[21]->embed, 0.9f, rng)));  // the first shard's subject 7
    const auto plain = [&](float threshold, std::vector<std::vector<RetrievedSubjectInfo>> &hits,
                           std::vector<bool> &found) {
        manager->SearchBySubjects("unknown", queries, 3, hits, found, threshold);
    };

    PartAnswers kept;
    std::vector<std::vector<RetrievedSubjectInfo>> before, plainBefore;
    std::vector<bool> foundBefore, plainFoundBefore;
    manager->SearchParts("unknown", queries, 3, 1.2f, kept, before, foundBefore);
    plain(1.2f, plainBefore, plainFoundBefore);
    EXPECT_EQ(foundBefore, plainFoundBefore);
    for (std::size_t q = 0; q < queries.size(); ++q) ExpectSameHits(before[q], plainBefore[q]);
    const bool sharded = std::string(GetParam()) == "default";
    EXPECT_EQ(kept.parts.size(), sharded ? 2u : 0u);  // two shards; the single manager keeps nothing
    auto prepared = manager->PrepareInsertObjectIDs("unknown", batch);
    ASSERT_TRUE(manager->CommitInsertObjectIDs(*prepared));
    PartAnswers stale = kept;

    for (const float threshold : {1.2f, 1.3f}) {  // kept answers of another threshold are not taken
        SCOPED_TRACE(threshold);
        std::vector<std::vector<RetrievedSubjectInfo>> expected, hits;
        std::vector<bool> expectedFound, found;
        plain(threshold, expected, expectedFound);
        PartAnswers earlier = kept;
        manager->SearchBySubjects("unknown", queries, 3, hits, found, threshold, earlier);
        EXPECT_EQ(found, expectedFound);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            SCOPED_TRACE(q);
            ExpectSameHits(hits[q], expected[q]);
        }
        EXPECT_TRUE(earlier.parts.empty());
    }
    if (sharded) {
        // Both shards were replaced; after a commit that leaves the first
        // shard alone, its kept answers are taken as they are.
        manager->SearchParts("unknown", queries, 3, 1.2f, kept, before, foundBefore);
        auto later = manager->PrepareInsertObjectIDs(
            "unknown", {Face(100200, 9100, "", face_test::RandomUnit(rng))});
        ASSERT_TRUE(manager->CommitInsertObjectIDs(*later));
        ASSERT_EQ(kept.parts.size(), 2u);
        for (auto &part : kept.parts) {
            for (auto &hits : part.second.hits) hits.clear();  // marks what is taken from here
        }
        std::vector<std::vector<RetrievedSubjectInfo>> hits;
        std::vector<bool> found;
        manager->SearchBySubjects("unknown", queries, 3, hits, found, 1.2f, kept);
        EXPECT_TRUE(hits[0].empty());  // near the first shard's face: only the emptied answer was read
        EXPECT_FALSE(hits[8].empty());  // near a face of the second shard, which was searched again
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, BatchSearch, ::testing::Values("default", "single"));

}  // namespace
