// Grouping by embedding similarity, the order of search hits and the score
// functions: the worked cases, and instances whose embedding is short,
// empty or not finite.
#include "face_test_util.h"

#include <gtest/gtest.h>

#include <limits>

using namespace face_service_test;
using qelt::optiva::RetrievedSubjectInfo;
using qelt::vexa::FaceOp;
using Groups = std::vector<std::vector<uint32_t>>;

namespace {

// No state is shared; the fixture only groups the tests.
class ClusteringTest : public ::testing::Test {};

TEST_F(ClusteringTest, KnnGroupsAroundRunningCentroids) {
    // Similarity of the second to the first 1.8, the third orthogonal to both.
    const FaceOp::ObjectList faces = {Face(Axis(0)), Face(Near(0, 1, 0.8f)), Face(Axis(2))};
    Groups groups;
    std::vector<float> best;
    // With threshold 1.3 the second face joins the first while the third starts its own group;
    // true is returned because all three embeddings are usable, whereas the cases below with
    // unusable ones expect false.
    EXPECT_TRUE(FaceOp::ClusterAnonymousKNN(faces, groups, &best, 1.3f));
    EXPECT_EQ(groups, (Groups{{0, 1}, {2}}));
    ASSERT_EQ(best.size(), 3u);
    // Faces that join no earlier group are expected to report exactly the threshold, and the
    // second its 1.8 match.
    EXPECT_FLOAT_EQ(best[0], 1.3f);
    EXPECT_NEAR(best[1], 1.8f, 1e-5);
    EXPECT_FLOAT_EQ(best[2], 1.3f);
}

TEST_F(ClusteringTest, KnnLeavesOutUnusableEmbeddingsAndGroupsTheRest) {
    std::vector<float> withNan = Axis(0);
    withNan[3] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> shortOne(100, 0.1f);
    struct Case {
        const char *name;
        FaceOp::ObjectList faces;
        Groups expected;
    };
    // Unusable embeddings are empty, shorter or longer than the others, or hold a NaN; they appear
    // in no group, and the rest keep their original indices.
    const std::vector<Case> cases = {
        // An empty first embedding does not stop the others being grouped.
        {"empty first", {Face({}), Face(Axis(0)), Face(Near(0, 1, 0.9f))}, {{1, 2}}},
        {"short later", {Face(Axis(0)), Face(shortOne), Face(Near(0, 1, 0.9f))}, {{0, 2}}},
        {"longer later", {Face(Axis(0)), Face(std::vector<float>(600, 0.0f)), Face(Axis(5))}, {{0}, {2}}},
        {"not finite", {Face(withNan), Face(Axis(0))}, {{1}}},
        {"only short", {Face(shortOne), Face(shortOne)}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Groups groups;
        // Every case holds an unusable embedding, so false is expected even though the usable
        // faces are still grouped.
        EXPECT_FALSE(FaceOp::ClusterAnonymousKNN(c.faces, groups, nullptr, 1.3f));
        EXPECT_EQ(groups, c.expected);
    }
    Groups none;
    // An empty list is not a failure: true with no groups.
    EXPECT_TRUE(FaceOp::ClusterAnonymousKNN({}, none, nullptr, 1.3f));
    EXPECT_TRUE(none.empty());
}

// c is close to b but not to a, so chained comparisons would merge all three; comparing with the
// pivot only keeps c apart.
TEST_F(ClusteringTest, ClusterAnonymousComparesWithThePivotOnly) {
    // b near a, c near b but not near a.
    const auto a = Axis(0);
    const auto b = Near(0, 1, 0.8f);
    std::vector<float> c(kDim, 0.0f);
    c[0] = 0.2f;
    c[1] = std::sqrt(1.0f - 0.04f);
    Groups groups;
    EXPECT_TRUE(FaceOp::ClusterAnonymous({Face(a), Face(b), Face(c)}, groups, 1.3f));
    EXPECT_EQ(groups, (Groups{{0, 1}, {2}}));

    // Short and empty embeddings are kept apart, never read past their end.
    Groups apart;
    // Unlike the KNN variant, unusable embeddings here still give true, each becoming a group of
    // its own, while the two copies of a join.
    EXPECT_TRUE(FaceOp::ClusterAnonymous({Face(a), Face({}), Face(std::vector<float>(3, 1.0f)), Face(a)}, apart, 1.3f));
    EXPECT_EQ(apart, (Groups{{0, 3}, {1}, {2}}));
}

// Pivots are always full-length embeddings, and pivots and others together account for every input
// face.
TEST_F(ClusteringTest, ChoosePivots) {
    const auto similar = [](int n) {
        FaceOp::ObjectList faces;
        for (int i = 0; i < n; ++i) {
            faces.push_back(Face(Near(0, 1 + i, 0.9f)));
        }
        return faces;
    };
    struct Case {
        const char *name;
        FaceOp::ObjectList faces;
        float threshold;
        std::size_t pivots;
    };
    // 39 pivots out of 50 similar faces, and a single pivot at threshold 1.95, are the fixed
    // results for these inputs.
    const std::vector<Case> cases = {
        {"fifty similar", similar(50), 1.3f, 39},
        {"all below", similar(10), 1.95f, 1},
        {"one", similar(1), 1.3f, 1},
        {"short ones rank last", {Face({}), Face(Axis(0)), Face(std::vector<float>(7, 1.0f)), Face(Axis(0))}, 1.3f, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FaceOp::ObjectList pivots;
        FaceOp::ObjectList others;
        EXPECT_TRUE(FaceOp::ChoosePivots(c.faces, pivots, others, c.threshold));
        EXPECT_EQ(pivots.size(), c.pivots);
        EXPECT_EQ(pivots.size() + others.size(), c.faces.size());
        for (const auto &p : pivots) {
            EXPECT_EQ(p->embed.size(), static_cast<std::size_t>(kDim));
        }
    }
}

RetrievedSubjectInfo Hit(uint32_t id, float similarity, float coverage) {
    RetrievedSubjectInfo h;
    h.subject_id = id;
    h.top_similarity = similarity;
    h.coverage = coverage;
    return h;
}

std::vector<uint32_t> Ids(const FaceOp::HitList &hits) {
    std::vector<uint32_t> ids;
    for (const auto &h : hits) {
        ids.push_back(h.subject_id);
    }
    return ids;
}

// Similarities within 1e-6 count as equal and fall back to higher coverage; the first pair differs
// by 5e-7, so id 2 with coverage 0.9 leads.
TEST(SortHits, OrdersBySimilarityThenCoverageAndStaysInsideChains) {
    FaceOp::HitList byCoverage = {Hit(1, 1.4f, 0.2f), Hit(2, 1.4000005f, 0.9f)};
    FaceOp::SortHits(byCoverage);
    EXPECT_EQ(Ids(byCoverage), (std::vector<uint32_t>{2, 1}));

    // a within 1e-6 of b, b within 1e-6 of c, a and c farther apart.
    FaceOp::HitList chain = {Hit(1, 1.5f, 0.1f), Hit(2, 1.5000008f, 0.5f), Hit(3, 1.5000016f, 0.9f),
                             Hit(4, 1.7f, 0.0f), Hit(5, 1.2f, 1.0f)};
    // Near-equality does not chain, so the order among 1, 2 and 3 may follow input order; each
    // rotation only checks that 4 leads, 5 ends and no hit is lost or duplicated.
    for (int round = 0; round < 5; ++round) {
        std::rotate(chain.begin(), chain.begin() + 1, chain.end());
        FaceOp::HitList sorted = chain;
        FaceOp::SortHits(sorted);
        ASSERT_EQ(sorted.size(), chain.size());
        EXPECT_EQ(sorted.front().subject_id, 4u);
        EXPECT_EQ(sorted.back().subject_id, 5u);
        auto ids = Ids(sorted);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    }
}

TEST(Scores, QualityAndNaiveSimilarity) {
    EXPECT_FLOAT_EQ(FaceOp::QualityToScore(0.3f, 0.6f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(FaceOp::QualityToScore(0.7f, 0.6f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(FaceOp::QualityToScore(-1.0f, 35.0f, 0.0f), 0.0f);
    // EXPECT_EQ, so the results must equal these float expressions exactly, not merely within
    // rounding.
    EXPECT_EQ(FaceOp::NaiveSimilarityToScore(1.5f), 1.5f * 0.5f * 1.15f);
    EXPECT_EQ(FaceOp::NaiveSimilarityToScore(1.8f), 0.9867f);
}

}  // namespace
