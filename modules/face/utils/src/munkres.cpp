/*
 * Finds a minimum-cost one-to-one assignment on the square matrix the constructor fills. Prepare
 * pads and cleans the costs, subtracts row and column minima, and resets marks and covers. Solve
 * then drives a step machine: it stars independent zeros and covers their columns. It then primes
 * uncovered zeros and either flips an alternating path of primes and stars or shifts costs by the
 * least uncovered value, until every column holds a star. The mask marks and the cover flags are
 * the state shared between steps, and pathRow/pathCol carry a path's start from PrimeZeros to
 * BuildAugmentingPath. SolveGatedAssignment drops all-zero rows and columns before solving.
 */
#include "munkres.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace qelt {
namespace optiva {

void Munkres::Prepare() {
    // Padding takes the largest real cost, so a padded row or column prefers
    // no real cell over another.
    float largest = std::numeric_limits<float>::lowest();
    // With no finite real cell, padding and every replacement become 0.
    bool anyFinite = false;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const float value = cost[Index(r, c)];
            if (std::isfinite(value)) {
                largest = std::max(largest, value);
                anyFinite = true;
            }
        }
    }
    if (!anyFinite) {
        largest = 0.0f;
    }
    // Walks the whole square: padding cells and real cells holding inf or NaN both get `largest`,
    // and only the real ones set nonFinite.
    for (uint32_t r = 0; r < size; ++r) {
        for (uint32_t c = 0; c < size; ++c) {
            float &value = cost[Index(r, c)];
            if (r >= rows || c >= cols) {
                value = largest;
            } else if (!std::isfinite(value)) {
                value = largest;
                nonFinite = true;
            }
        }
    }
    // Afterwards every row and every column holds at least one zero, which StarZeros and
    // PrimeZeros work from.
    ReduceRowsAndColumns();
    // Huge finite costs of opposite signs can still overflow in the reduction.
    ReplaceNonFinite();
    // Printed at most once per solver, after both replacement passes.
    if (nonFinite) {
        std::cerr << "precondition failed: non-finite edge cost" << std::endl;
    }
    mask.assign(cost.size(), plain);
    rowCovered.assign(size, false);
    colCovered.assign(size, false);
}

// `largest` starts at 0, so a replacement is never negative; after the reduction every cost is
// already at least 0.
void Munkres::ReplaceNonFinite() {
    float largest = 0.0f;
    bool found = false;
    for (const float value : cost) {
        if (std::isfinite(value)) {
            largest = std::max(largest, value);
        } else {
            found = true;
        }
    }
    if (!found) {
        return;
    }
    nonFinite = true;
    for (float &value : cost) {
        if (!std::isfinite(value)) {
            value = largest;
        }
    }
}

// Row minima are taken first, then column minima of the reduced rows. For example, rows [3,5] and
// [4,9] become [0,2] and [0,5], then column 1 loses 2, giving [0,0] and [0,3].
void Munkres::ReduceRowsAndColumns() {
    for (uint32_t r = 0; r < size; ++r) {
        float *row = &cost[Index(r, 0)];
        const float least = *std::min_element(row, row + size);
        for (uint32_t c = 0; c < size; ++c) {
            row[c] -= least;
        }
    }
    for (uint32_t c = 0; c < size; ++c) {
        float least = std::numeric_limits<float>::max();
        for (uint32_t r = 0; r < size; ++r) {
            least = std::min(least, cost[Index(r, c)]);
        }
        for (uint32_t r = 0; r < size; ++r) {
            cost[Index(r, c)] -= least;
        }
    }
}

// A greedy scan: each zero is starred unless its row or column already has a star, so stars are
// independent from the start.
void Munkres::StarZeros() {
    std::vector<bool> rowTaken(size, false);
    std::vector<bool> colTaken(size, false);
    for (uint32_t r = 0; r < size; ++r) {
        for (uint32_t c = 0; c < size; ++c) {
            if (cost[Index(r, c)] == 0.0f && !rowTaken[r] && !colTaken[c]) {
                mask[Index(r, c)] = starred;
                rowTaken[r] = true;
                colTaken[c] = true;
            }
        }
    }
}

// Each starred column counts once. When every column is covered, the stars form a complete
// assignment.
Munkres::Step Munkres::CoverStarredColumns() {
    uint32_t count = 0;
    for (uint32_t c = 0; c < size; ++c) {
        for (uint32_t r = 0; r < size; ++r) {
            if (mask[Index(r, c)] == starred) {
                colCovered[c] = true;
                ++count;
                break;
            }
        }
    }
    return count >= size ? Step::finish : Step::prime;
}

Munkres::Step Munkres::PrimeZeros() {
    // The first uncovered zero in scan order is the first one of the first
    // uncovered row holding any: counting each row's uncovered zeros (and
    // adding a column's zeros when it is uncovered) finds it without
    // rescanning the matrix from the top after every prime.
    std::vector<uint32_t> zeros(size, 0);
    // Covered rows keep a count of 0 and are never chosen while they stay covered.
    for (uint32_t r = 0; r < size; ++r) {
        if (rowCovered[r]) {
            continue;
        }
        for (uint32_t c = 0; c < size; ++c) {
            if (!colCovered[c] && cost[Index(r, c)] == 0.0f) {
                ++zeros[r];
            }
        }
    }
    for (;;) {
        uint32_t row = 0;
        // Picks the first uncovered row that still has an uncovered zero.
        while (row < size && (rowCovered[row] || zeros[row] == 0)) {
            ++row;
        }
        if (row == size) {
            return Step::adjust;
        }
        uint32_t col = 0;
        // Unbounded on purpose: zeros[row] > 0 guarantees an uncovered zero in this row.
        while (colCovered[col] || cost[Index(row, col)] != 0.0f) {
            ++col;
        }
        mask[Index(row, col)] = primed;
        const uint8_t *rowMask = &mask[Index(row, 0)];
        const auto star = std::find(rowMask, rowMask + size, static_cast<uint8_t>(starred));
        // A prime with no star in its row starts an augmenting path.
        if (star == rowMask + size) {
            pathRow = row;
            pathCol = col;
            return Step::augment;
        }
        // Covers the row and uncovers the star's column. Columns are only ever uncovered inside
        // this loop, so the counts can only grow and never need decrementing.
        rowCovered[row] = true;
        const auto starCol = static_cast<uint32_t>(star - rowMask);
        colCovered[starCol] = false;
        for (uint32_t r = 0; r < size; ++r) {
            if (cost[Index(r, starCol)] == 0.0f) {
                ++zeros[r];
            }
        }
    }
}

// Alternates from the starting prime to the star in its column, then to the prime in that star's
// row. The path ends at a column with no star.
void Munkres::BuildAugmentingPath() {
    std::vector<Pair> path{{pathRow, pathCol}};
    for (;;) {
        const uint32_t col = path.back().second;
        uint32_t starRow = size;
        for (uint32_t r = 0; r < size; ++r) {
            if (mask[Index(r, col)] == starred) {
                starRow = r;
                break;
            }
        }
        if (starRow == size) {
            break;
        }
        path.emplace_back(starRow, col);
        // A starred row reached here always holds the prime that covered it.
        uint32_t primeCol = 0;
        while (mask[Index(starRow, primeCol)] != primed) {
            ++primeCol;
        }
        path.emplace_back(starRow, primeCol);
    }
    // Stars on the path become plain and primes become starred, which adds one star overall.
    for (const auto &cell : path) {
        uint8_t &m = mask[Index(cell.first, cell.second)];
        m = m == starred ? plain : starred;
    }
    // Clears every prime and cover so CoverStarredColumns starts afresh.
    std::replace(mask.begin(), mask.end(), static_cast<uint8_t>(primed), static_cast<uint8_t>(plain));
    std::fill(rowCovered.begin(), rowCovered.end(), false);
    std::fill(colCovered.begin(), colCovered.end(), false);
}

// PrimeZeros only returns adjust when no uncovered zero remains, so `least` is positive.
void Munkres::AdjustCosts() {
    float least = std::numeric_limits<float>::max();
    for (uint32_t r = 0; r < size; ++r) {
        if (rowCovered[r]) {
            continue;
        }
        for (uint32_t c = 0; c < size; ++c) {
            if (!colCovered[c]) {
                least = std::min(least, cost[Index(r, c)]);
            }
        }
    }
    // Covered row and uncovered column would get +least then -least; leaving
    // those cells alone keeps their zeros exact in float.
    for (uint32_t r = 0; r < size; ++r) {
        for (uint32_t c = 0; c < size; ++c) {
            float &value = cost[Index(r, c)];
            if (rowCovered[r] && colCovered[c]) {
                // Clamped at float max so a cell that is covered twice stays finite.
                value = std::min(value + least, std::numeric_limits<float>::max());
            } else if (!rowCovered[r] && !colCovered[c]) {
                value -= least;
            }
        }
    }
}

// Ends only when CoverStarredColumns reports every column covered.
std::vector<Munkres::Pair> Munkres::Solve() {
    Step step = Step::star;
    while (step != Step::finish) {
        switch (step) {
        case Step::star:
            StarZeros();
            step = Step::cover;
            break;
        case Step::cover:
            step = CoverStarredColumns();
            break;
        case Step::prime:
            step = PrimeZeros();
            break;
        case Step::augment:
            BuildAugmentingPath();
            step = Step::cover;
            break;
        case Step::adjust:
            AdjustCosts();
            step = Step::prime;
            break;
        case Step::finish:
            break;
        }
    }
    std::vector<Pair> pairs;
    // Reads only real cells, so stars that landed on padding yield no pair.
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            if (mask[Index(r, c)] == starred) {
                pairs.emplace_back(r, c);
            }
        }
    }
    return pairs;
}

std::vector<Munkres::Pair> SolveGatedAssignment(uint32_t rows, uint32_t cols, const std::vector<float> &cells) {
    std::vector<uint32_t> keptRows;
    std::vector<uint32_t> keptCols;
    std::vector<bool> colUsed(cols, false);
    for (uint32_t r = 0; r < rows; ++r) {
        bool rowUsed = false;
        for (uint32_t c = 0; c < cols; ++c) {
            // A nonzero cell marks an allowed pair; its row and column are kept.
            if (cells[static_cast<std::size_t>(r) * cols + c] != 0.0f) {
                rowUsed = true;
                colUsed[c] = true;
            }
        }
        if (rowUsed) {
            keptRows.push_back(r);
        }
    }
    for (uint32_t c = 0; c < cols; ++c) {
        if (colUsed[c]) {
            keptCols.push_back(c);
        }
    }
    // With no allowed pair at all, no solver is built and the result is empty.
    if (keptRows.empty()) {
        return {};
    }
    // The lambda maps compact indices back to the original cells; keptCols is non-empty whenever
    // keptRows is.
    Munkres solver(static_cast<uint32_t>(keptRows.size()), static_cast<uint32_t>(keptCols.size()),
                   [&](uint32_t r, uint32_t c) { return cells[static_cast<std::size_t>(keptRows[r]) * cols + keptCols[c]]; });
    std::vector<Munkres::Pair> pairs = solver.Solve();
    for (auto &pair : pairs) {
        // Translates the solver's compact indices back to the caller's rows and columns.
        pair = {keptRows[pair.first], keptCols[pair.second]};
    }
    return pairs;
}

}  // namespace optiva
}  // namespace qelt
