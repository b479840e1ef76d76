// Minimum-cost one-to-one assignment (Hungarian method, Munkres' variant) on
// small float matrices. Its scans are fixed (rows top to bottom, columns left
// to right), so on equal costs the earlier row keeps the earlier column: the
// tracker relies on that to decide which face keeps which track.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qelt {
namespace optiva {

class Munkres {
public:
    using Pair = std::pair<uint32_t, uint32_t>;

    // `costOf(row, column)` is called once per real cell, in row-major order.
    // A non-rectangular problem is padded to a square with the largest real
    // cost; a non-finite cost is reported once on standard error and replaced
    // by the largest finite one, so the solver always ends.
    template <typename CostOf>
    Munkres(uint32_t rows, uint32_t cols, CostOf &&costOf) : rows(rows), cols(cols), size(rows > cols ? rows : cols) {
        cost.assign(static_cast<std::size_t>(size) * size, 0.0f);
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t c = 0; c < cols; ++c) {
                cost[Index(r, c)] = static_cast<float>(costOf(r, c));
            }
        }
        Prepare();
    }

    // The assigned (row, column) pairs in row-major order; rows or columns
    // that only met padding have none.
    std::vector<Pair> Solve();

    // Whether a cost had to be replaced because it was not finite.
    bool HadNonFiniteCost() const { return nonFinite; }

private:
    enum class Step { star, cover, prime, augment, adjust, finish };
    enum Mark : uint8_t { plain = 0, starred = 1, primed = 2 };

    std::size_t Index(uint32_t r, uint32_t c) const { return static_cast<std::size_t>(r) * size + c; }

    void Prepare();
    void ReplaceNonFinite();
    void ReduceRowsAndColumns();
    void StarZeros();
    Step CoverStarredColumns();
    Step PrimeZeros();
    void BuildAugmentingPath();
    void AdjustCosts();

    uint32_t rows;
    uint32_t cols;
    uint32_t size;
    std::vector<float> cost;
    std::vector<uint8_t> mask;
    std::vector<bool> rowCovered;
    std::vector<bool> colCovered;
    uint32_t pathRow = 0;  // the primed zero an augmenting path starts from
    uint32_t pathCol = 0;
    bool nonFinite = false;
};

// The tracker's assignment: `cells` is rows × cols row-major, 0 for a pair
// that may not be matched and the negated score of one that may. Rows and
// columns without any allowed pair could only be matched at cost 0, so they
// are left out of the solver, which keeps the optimal total and, apart from
// exact ties, the same allowed pairs. Returns the pairs in row-major order,
// including those of cost 0 among the rows and columns kept.
std::vector<Munkres::Pair> SolveGatedAssignment(uint32_t rows, uint32_t cols, const std::vector<float> &cells);

}  // namespace optiva
}  // namespace qelt
