// Greedy suppression: the overlap rule, the order of survivors, reordering of
// the candidates, and NaN confidences.
#include <gtest/gtest.h>

#include <cmath>

#include "nms.h"

using namespace qelt::optiva;

namespace {

// Candidates default to face, so the class plays no part unless a case sets it.
VxObject Box(float x, float y, float w, float h, float conf, VxObjectType type = VxObjectType::face) {
    VxObject o;
    o.box = cv::Rect2f(x, y, w, h);
    o.confidence = conf;
    o.type = type;
    return o;
}

// Cases compare survivors by confidence alone, which also pins their order.
std::vector<float> Confidences(const std::vector<VxObject> &objects) {
    std::vector<float> c;
    for (const auto &o : objects) c.push_back(o.confidence);
    return c;
}

struct NmsCase {
    const char *what;
    std::vector<VxObject> candidates;
    float threshold;
    std::vector<float> kept;  // confidences, in order
};

TEST(NmsTest, Cases) {
    // (0,0,3,1) and (1,0,3,1) overlap by exactly 0.5.
    const NmsCase cases[] = {
        {"single", {Box(0, 0, 1, 1, 0.5f)}, 0.4f, {0.5f}},
        {"overlap equal to threshold", {Box(0, 0, 3, 1, 0.6f), Box(1, 0, 3, 1, 0.7f)}, 0.5f, {0.7f, 0.6f}},
        {"overlap above threshold", {Box(0, 0, 3, 1, 0.6f), Box(1, 0, 3, 1, 0.7f)}, 0.49f, {0.7f}},
        {"identical, equal confidence", {Box(0, 0, 2, 2, 0.5f), Box(0, 0, 2, 2, 0.5f)}, 0.4f, {0.5f}},
        {"zero width survives", {Box(0, 0, 0, 2, 0.9f), Box(0, 0, 2, 2, 0.8f)}, 0.0f, {0.9f, 0.8f}},
        {"zero height never suppresses", {Box(0, 0, 2, 0, 0.9f), Box(0, 0, 2, 2, 0.8f)}, 0.0f, {0.9f, 0.8f}},
        {"threshold 1 keeps identical", {Box(0, 0, 2, 2, 0.9f), Box(0, 0, 2, 2, 0.8f)}, 1.0f, {0.9f, 0.8f}},
        {"negative threshold keeps the best only",
         {Box(0, 0, 1, 1, 0.2f), Box(50, 50, 1, 1, 0.9f), Box(9, 9, 0, 0, 0.5f)},
         -0.1f,
         {0.9f}},
        {"classes are not compared",
         {Box(0, 0, 2, 2, 0.8f, VxObjectType::person), Box(0, 0, 2, 2, 0.9f, VxObjectType::face)},
         0.45f,
         {0.9f}},
        {"chain: a suppressed box suppresses nothing",
         {Box(2, 0, 4, 4, 0.8f), Box(4, 0, 4, 4, 0.7f), Box(0, 0, 4, 4, 0.9f)},
         0.3f,
         {0.9f, 0.7f}},
        {"disjoint boxes all survive, best first",
         {Box(0, 0, 1, 1, 0.1f), Box(5, 5, 1, 1, 0.3f), Box(10, 10, 1, 1, 0.2f)},
         0.45f,
         {0.3f, 0.2f, 0.1f}},
    };
    for (const NmsCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy is handed over because the call reorders its candidates; their count must stay
        // the same.
        std::vector<VxObject> candidates = c.candidates;
        std::vector<VxObject> kept;
        NonMaxSuppression(candidates, kept, c.threshold);
        EXPECT_EQ(Confidences(kept), c.kept);
        EXPECT_EQ(candidates.size(), c.candidates.size());
    }
}

// kept is appended to, never cleared, and an empty candidate list adds nothing to it. The two
// (0,0,2,2) boxes overlap fully, so 0.3 goes. The survivors carry their tag and keypoints along.
TEST(NmsTest, KeptKeepsEarlierContentsAndCandidatesAreSorted) {
    std::vector<VxObject> kept = {Box(0, 0, 1, 1, 0.05f)};
    std::vector<VxObject> empty;
    NonMaxSuppression(empty, kept, 0.5f);
    ASSERT_EQ(kept.size(), 1u);

    std::vector<VxObject> candidates = {Box(0, 0, 2, 2, 0.3f), Box(10, 0, 2, 2, 0.9f), Box(0, 0, 2, 2, 0.6f)};
    candidates[1].tag = "ski";
    candidates[1].keypoints = {{1, 2}};
    NonMaxSuppression(candidates, kept, 0.5f);
    EXPECT_EQ(Confidences(candidates), (std::vector<float>{0.9f, 0.6f, 0.3f}));
    EXPECT_EQ(Confidences(kept), (std::vector<float>{0.05f, 0.9f, 0.6f}));
    EXPECT_EQ(kept[1].tag, "ski");
    EXPECT_EQ(kept[1].keypoints.size(), 1u);
}

TEST(NmsTest, NanConfidencesSortLastAndAreNeverKept) {
    // Of i = 0..39, the 14 multiples of 3 get NaN, leaving 26 real disjoint boxes. With the extra
    // NaN box there are 41 candidates, 15 of them NaN. All 26 real boxes survive, including the
    // 0.01 box at x 10 under the extra NaN box.
    std::vector<VxObject> candidates;
    for (int i = 0; i < 40; ++i) {
        // Disjoint boxes; every third confidence is NaN.
        candidates.push_back(Box(i * 10.0f, 0, 5, 5, i % 3 == 0 ? NAN : i / 100.0f));
    }
    // A NaN box on top of a real one suppresses nothing.
    candidates.push_back(Box(10, 0, 5, 5, NAN));
    std::vector<VxObject> kept;
    NonMaxSuppression(candidates, kept, 0.45f);
    ASSERT_EQ(candidates.size(), 41u);
    EXPECT_EQ(kept.size(), 26u);
    for (const auto &o : kept) EXPECT_FALSE(std::isnan(o.confidence));
    for (size_t i = 0; i < 26; ++i) EXPECT_FALSE(std::isnan(candidates[i].confidence)) << i;
    for (size_t i = 26; i < candidates.size(); ++i) EXPECT_TRUE(std::isnan(candidates[i].confidence)) << i;
    for (size_t i = 1; i < 26; ++i) EXPECT_GE(candidates[i - 1].confidence, candidates[i].confidence);
}

TEST(NmsTest, OverlapRule) {
    EXPECT_FLOAT_EQ(BoxOverlap({0, 0, 3, 1}, {1, 0, 3, 1}), 0.5f);
    EXPECT_EQ(BoxOverlap({0, 0, 1, 1}, {1, 0, 1, 1}), 0.0f);  // touching edges
    // A negative width counts as no area, so the overlap is 0.
    EXPECT_EQ(BoxOverlap({0, 0, -1, 1}, {0, 0, 1, 1}), 0.0f);
    EXPECT_EQ(BoxOverlap({0, 0, 2, 2}, {0, 0, 2, 2}), 1.0f);
}

}  // namespace
