// The assignment solver: optimal totals against a search over every
// permutation, the padding of non-square problems, which pair wins on equal
// costs, non-finite costs, and the gated form the tracker uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "munkres.h"

namespace {

using qelt::optiva::Munkres;
using qelt::optiva::SolveGatedAssignment;
using Pairs = std::vector<Munkres::Pair>;

std::vector<Munkres::Pair> SolveMatrix(uint32_t rows, uint32_t cols, const std::vector<float> &cells) {
    Munkres solver(rows, cols, [&](uint32_t r, uint32_t c) { return cells[r * cols + c]; });
    return solver.Solve();
}

double Total(uint32_t cols, const std::vector<float> &cells, const Pairs &pairs) {
    double sum = 0.0;
    for (const auto &p : pairs) {
        sum += cells[p.first * cols + p.second];
    }
    return sum;
}

// Least total over every way of giving min(rows, cols) rows distinct columns.
double BruteForceLeast(uint32_t rows, uint32_t cols, const std::vector<float> &cells) {
    const uint32_t n = std::max(rows, cols);
    std::vector<uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    double best = std::numeric_limits<double>::max();
    do {
        double sum = 0.0;
        for (uint32_t r = 0; r < rows; ++r) {
            if (perm[r] < cols) {
                sum += cells[r * cols + perm[r]];
            } else {
                // a padded column costs the largest real cost
                sum += *std::max_element(cells.begin(), cells.end());
            }
        }
        for (uint32_t r = rows; r < n; ++r) {
            if (perm[r] < cols) {
                sum += *std::max_element(cells.begin(), cells.end());
            }
        }
        best = std::min(best, sum);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

void ExpectOneToOne(uint32_t rows, uint32_t cols, const Pairs &pairs) {
    std::vector<bool> rowSeen(rows, false);
    std::vector<bool> colSeen(cols, false);
    for (const auto &p : pairs) {
        ASSERT_LT(p.first, rows);
        ASSERT_LT(p.second, cols);
        EXPECT_FALSE(rowSeen[p.first]);
        EXPECT_FALSE(colSeen[p.second]);
        rowSeen[p.first] = colSeen[p.second] = true;
    }
    EXPECT_EQ(pairs.size(), std::min(rows, cols));
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
}

TEST(MunkresTest, OptimalAgainstEveryPermutationUpToSeven) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-4.0f, 0.0f);
    std::uniform_int_distribution<int> coarse(-3, 0);
    for (uint32_t rows = 1; rows <= 7; ++rows) {
        for (uint32_t cols = 1; cols <= 7; ++cols) {
            for (int trial = 0; trial < 6; ++trial) {
                std::vector<float> cells(rows * cols);
                // Half the trials draw from four values, so ties are common.
                for (float &x : cells) {
                    x = trial % 2 == 0 ? uniform(rng) : static_cast<float>(coarse(rng));
                }
                const Pairs pairs = SolveMatrix(rows, cols, cells);
                SCOPED_TRACE(testing::Message() << rows << "x" << cols << " trial " << trial);
                ExpectOneToOne(rows, cols, pairs);
                const double padded = static_cast<double>(std::max(rows, cols) - std::min(rows, cols)) *
                                      *std::max_element(cells.begin(), cells.end());
                EXPECT_NEAR(Total(cols, cells, pairs) + padded, BruteForceLeast(rows, cols, cells), 1e-4);
            }
        }
    }
}

TEST(MunkresTest, EmptyAndSingleCell) {
    EXPECT_TRUE(SolveMatrix(0, 0, {}).empty());
    EXPECT_TRUE(SolveMatrix(3, 0, {}).empty());
    EXPECT_TRUE(SolveMatrix(0, 2, {}).empty());
    EXPECT_EQ(SolveMatrix(1, 1, {-1.25f}), (Pairs{{0, 0}}));
}

TEST(MunkresTest, FillerColumnsHoldTheLargestRealCost) {
    // Three faces, one track: one row gets the real column, the others the
    // padding. The padding must not look cheaper than a real cell.
    EXPECT_EQ(SolveMatrix(3, 1, {-1.2f, -1.5f, -1.4f}), (Pairs{{1, 0}}));
    // With the padding at the largest cost (0 here), a row that has only
    // zeros is as good on padding as on a real column; the gated row wins.
    EXPECT_EQ(SolveMatrix(2, 2, {0.0f, 0.0f, -1.3f, 0.0f}), (Pairs{{0, 1}, {1, 0}}));
    // One face, three tracks: the best column.
    EXPECT_EQ(SolveMatrix(1, 3, {-1.2f, -1.6f, -1.6f}), (Pairs{{0, 1}}));
}

TEST(MunkresTest, EqualCostsGoToTheEarlierRowAndColumn) {
    struct Case {
        uint32_t rows, cols;
        std::vector<float> cells;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        // every pair equal: the diagonal, in scan order
        {2, 2, {-1.5f, -1.5f, -1.5f, -1.5f}, {{0, 0}, {1, 1}}},
        {3, 3, std::vector<float>(9, -2.0f), {{0, 0}, {1, 1}, {2, 2}}},
        // two faces equally like one track: the first face keeps it
        {2, 1, {-1.4f, -1.4f}, {{0, 0}}},
        // one face equally like two tracks: the older (first) track
        {1, 2, {-1.4f, -1.4f}, {{0, 0}}},
        // the cheaper diagonal, whichever way round
        {2, 2, {-1.0f, -2.0f, -2.0f, -1.0f}, {{0, 1}, {1, 0}}},
        {2, 2, {-2.0f, -1.0f, -1.0f, -2.0f}, {{0, 0}, {1, 1}}},
        // three faces, two tracks, all equal: the first two faces
        {3, 2, std::vector<float>(6, -1.3f), {{0, 0}, {1, 1}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SolveMatrix(c.rows, c.cols, c.cells), c.expected) << c.rows << "x" << c.cols;
    }
}

TEST(MunkresTest, ScanOrderWhenAugmentingPathsAreNeeded) {
    // The greedy stars in scan order clash; the solver must re-route them and
    // still reach the unique optimum.
    const std::vector<float> cells = {
        -1.0f, -2.0f, -3.0f,  //
        -2.0f, -4.0f, -6.0f,  //
        -3.0f, -6.0f, -9.0f,
    };
    const Pairs pairs = SolveMatrix(3, 3, cells);
    EXPECT_DOUBLE_EQ(Total(3, cells, pairs), BruteForceLeast(3, 3, cells));
    EXPECT_EQ(pairs, (Pairs{{0, 0}, {1, 1}, {2, 2}}));
    // Unique optimum 5: 0-1, 1-0, 2-2.
    const std::vector<float> classic = {4, 1, 3, 2, 0, 5, 3, 2, 2};
    EXPECT_EQ(SolveMatrix(3, 3, classic), (Pairs{{0, 1}, {1, 0}, {2, 2}}));
}

TEST(MunkresTest, NonFiniteCostsAreReplacedByTheLargestFiniteOne) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint32_t rows, cols;
        std::vector<float> cells;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {2, 2, {nan, -1.5f, -1.4f, -1.2f}, {{0, 1}, {1, 0}}},
        {2, 2, {-inf, -1.5f, -1.4f, inf}, {{0, 1}, {1, 0}}},
        // row 0 is all -1.3 once replaced: the earliest column
        {2, 3, {nan, nan, -1.3f, nan, -1.6f, nan}, {{0, 0}, {1, 1}}},
        // nothing finite at all: still ends, one-to-one
        {2, 2, {nan, inf, -inf, nan}, {{0, 0}, {1, 1}}},
    };
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        Munkres solver(c.rows, c.cols, [&](uint32_t r, uint32_t col) { return c.cells[r * c.cols + col]; });
        EXPECT_TRUE(solver.HadNonFiniteCost());
        EXPECT_EQ(solver.Solve(), c.expected);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("precondition failed: non-finite edge cost\n"), std::string::npos);

    // Finite costs whose reduction would overflow are handled the same way.
    const float big = std::numeric_limits<float>::max();
    testing::internal::CaptureStderr();
    Munkres huge(2, 2, [&](uint32_t r, uint32_t c) { return (r + c) % 2 == 0 ? -big : big; });
    const Pairs pairs = huge.Solve();
    testing::internal::GetCapturedStderr();
    ExpectOneToOne(2, 2, pairs);

    Munkres clean(1, 1, [](uint32_t, uint32_t) { return -1.0f; });
    EXPECT_FALSE(clean.HadNonFiniteCost());
}

TEST(MunkresTest, CostOfIsCalledOncePerRealCellInRowMajorOrder) {
    std::vector<std::pair<uint32_t, uint32_t>> calls;
    Munkres solver(2, 3, [&](uint32_t r, uint32_t c) {
        calls.emplace_back(r, c);
        return -static_cast<float>(r + c);
    });
    EXPECT_EQ(calls, (Pairs{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
}

// Gated matrices as the tracker builds them: most pairs 0 (no gate passed),
// a few negative scores. Leaving out all-zero rows and columns keeps the
// total and, with distinct scores, the same scored pairs.
TEST(MunkresTest, GatedAssignmentKeepsTheScoredPairs) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> score(1.09f, 4.0f);
    std::bernoulli_distribution gated(0.15);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t rows = 1 + rng() % 9;
        const uint32_t cols = 1 + rng() % 14;
        std::vector<float> cells(rows * cols, 0.0f);
        for (float &x : cells) {
            if (gated(rng)) {
                x = -score(rng);
            }
        }
        const auto scored = [&](const Pairs &pairs) {
            Pairs kept;
            std::copy_if(pairs.begin(), pairs.end(), std::back_inserter(kept),
                         [&](const Munkres::Pair &p) { return cells[p.first * cols + p.second] != 0.0f; });
            return kept;
        };
        const Pairs full = SolveMatrix(rows, cols, cells);
        const Pairs gatedPairs = SolveGatedAssignment(rows, cols, cells);
        SCOPED_TRACE(trial);
        EXPECT_NEAR(Total(cols, cells, gatedPairs), Total(cols, cells, full), 1e-4);
        EXPECT_EQ(scored(gatedPairs), scored(full));
    }
    EXPECT_TRUE(SolveGatedAssignment(2, 3, std::vector<float>(6, 0.0f)).empty());
}

}  // namespace
