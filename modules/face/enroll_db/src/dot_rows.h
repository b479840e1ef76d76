// Dot products of one query with many rows, several rows at a time.
//
// Each row's sum is formed exactly as the plain loop `s += q[z] * r[z]`
// forms it (products and sums rounded to float, components in order), so
// every result is bit for bit the one the index library's own distance
// gives. The speed comes from working on several rows at once, one row per
// vector lane, never from reordering a row's sum.
#pragma once

#include <cstddef>
#include <vector>

namespace qelt {
namespace optiva {

// out[c] = query · rows[c] over `dims` components, for c below `count`.
using DotRowsFunction = void (*)(const float *query, const float *const *rows, std::size_t count, std::size_t dims,
                                 float *out);

struct DotRowsKernel {
    const char *name;
    DotRowsFunction run;
};

// The widest kernel this processor runs, chosen on first use.
void DotRows(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out);

// Every kernel this processor can run, the plain one first (for tests and
// benchmarks that compare them).
std::vector<DotRowsKernel> AvailableDotRowsKernels();

// out[q * count + c] = queries[q] · rows[c]: each value the bits DotRows
// gives, with every group of rows read once for several queries.
using DotRowsManyFunction = void (*)(const float *const *queries, std::size_t queryCount, const float *const *rows,
                                     std::size_t count, std::size_t dims, float *out);

struct DotRowsManyKernel {
    const char *name;
    DotRowsManyFunction run;
};

void DotRowsMany(const float *const *queries, std::size_t queryCount, const float *const *rows, std::size_t count,
                 std::size_t dims, float *out);

// Whether DotRowsMany reads the rows once for several queries on this
// processor; without, it is DotRows query after query.
bool DotRowsManyShares();

// Every many-query kernel this processor can run, query after query first.
std::vector<DotRowsManyKernel> AvailableDotRowsManyKernels();

}  // namespace optiva
}  // namespace qelt
