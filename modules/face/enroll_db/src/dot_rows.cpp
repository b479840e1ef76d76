// Built with -ffp-contract=off: a multiply fused into the following add
// would round once where the plain loop rounds twice.
#include "dot_rows.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qelt {
namespace optiva {

namespace {

float PlainDot(const float *query, const float *row, std::size_t dims) {
    float sum = 0.0f;
    for (std::size_t z = 0; z < dims; ++z) {
        sum += query[z] * row[z];
    }
    return sum;
}

void DotRowsPlain(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    for (std::size_t c = 0; c < count; ++c) {
        out[c] = PlainDot(query, rows[c], dims);
    }
}

// Each query on its own through a one-query kernel.
void DotRowsManyApart(DotRowsFunction one, const float *const *queries, std::size_t queryCount,
                      const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    for (std::size_t q = 0; q < queryCount; ++q) {
        one(queries[q], rows, count, dims, out + q * count);
    }
}

#if defined(__x86_64__)

// Runs `block` (rows per call, whole blocks only) over all rows; the last
// partial block repeats its final row and drops the surplus results. Each
// call also gets the next block's rows (or null), to ask for them early.
template <std::size_t Block, typename Body>
void InBlocks(const float *const *rows, std::size_t count, float *out, Body body) {
    std::size_t c = 0;
    for (; c + Block <= count; c += Block) {
        body(rows + c, c + 2 * Block <= count ? rows + c + Block : nullptr, out + c);
    }
    if (c < count) {
        const float *padded[Block];
        float results[Block];
        for (std::size_t i = 0; i < Block; ++i) {
            padded[i] = rows[std::min(c + i, count - 1)];
        }
        body(padded, nullptr, results);
        std::copy(results, results + (count - c), out + c);
    }
}

// A block reads its rows side by side, more streams than the hardware
// prefetcher follows, and the candidate rows are scattered: each row's line
// two lines ahead is asked for as the block enters a line, and the first
// lines of the next block's rows while this one finishes. A prefetch never
// faults, so reaching past a row's end is harmless.
constexpr std::size_t kPrefetchAhead = 32;  // floats: two cache lines

// Forced inline: GCC 12 drops the prefetches of a plain inline function
// inlined into a function of another target.
template <std::size_t Block>
__attribute__((always_inline)) inline void PrefetchAhead(const float *const *r, const float *const *next, std::size_t z, std::size_t dims) {
    if (z % 16 != 0) {
        return;
    }
    for (std::size_t i = 0; i < Block; ++i) {
        __builtin_prefetch(r[i] + z + kPrefetchAhead, 0, 3);
    }
    if (next != nullptr && z + kPrefetchAhead >= dims) {
        for (std::size_t i = 0; i < Block; ++i) {
            __builtin_prefetch(next[i] + (z + kPrefetchAhead - dims), 0, 3);
        }
    }
}

// Four rows per lane group: after the in-lane 4 x 4 transposition, vector k
// holds component z + k of every row, so each lane adds its row's products
// in component order.
constexpr std::size_t kSseGroups = 4;

void DotRowsSse(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    if (dims % 4 != 0) {
        DotRowsPlain(query, rows, count, dims, out);
        return;
    }
    InBlocks<4 * kSseGroups>(rows, count, out, [&](const float *const *r, const float *const *, float *o) {
        __m128 acc[kSseGroups];
        for (auto &a : acc) {
            a = _mm_setzero_ps();
        }
        for (std::size_t z = 0; z < dims; z += 4) {
            const __m128 q0 = _mm_set1_ps(query[z]);
            const __m128 q1 = _mm_set1_ps(query[z + 1]);
            const __m128 q2 = _mm_set1_ps(query[z + 2]);
            const __m128 q3 = _mm_set1_ps(query[z + 3]);
            for (std::size_t g = 0; g < kSseGroups; ++g) {
                __m128 x0 = _mm_loadu_ps(r[4 * g] + z);
                __m128 x1 = _mm_loadu_ps(r[4 * g + 1] + z);
                __m128 x2 = _mm_loadu_ps(r[4 * g + 2] + z);
                __m128 x3 = _mm_loadu_ps(r[4 * g + 3] + z);
                _MM_TRANSPOSE4_PS(x0, x1, x2, x3);
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(q0, x0));
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(q1, x1));
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(q2, x2));
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(q3, x3));
            }
        }
        for (std::size_t g = 0; g < kSseGroups; ++g) {
            _mm_storeu_ps(o + 4 * g, acc[g]);
        }
    });
}

// Eight rows per group: register i holds four components of row i in its low
// half and of row i + 4 in its high half, and one in-lane transposition
// gives component z + k of all eight rows.
constexpr std::size_t kAvx2Groups = 4;

// c[k] = component z + k of rows r[0] ... r[7], row i in lane i.
__attribute__((target("avx2"), always_inline)) inline void ColumnsAvx2(const float *const *r, std::size_t z,
                                                                       __m256 c[4]) {
    __m256 x[4];
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[i] + z)), _mm_loadu_ps(r[i + 4] + z), 1);
    }
    const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]);
    const __m256 t1 = _mm256_unpacklo_ps(x[2], x[3]);
    const __m256 t2 = _mm256_unpackhi_ps(x[0], x[1]);
    const __m256 t3 = _mm256_unpackhi_ps(x[2], x[3]);
    c[0] = _mm256_shuffle_ps(t0, t1, 0x44);
    c[1] = _mm256_shuffle_ps(t0, t1, 0xEE);
    c[2] = _mm256_shuffle_ps(t2, t3, 0x44);
    c[3] = _mm256_shuffle_ps(t2, t3, 0xEE);
}

// Each lane's sum goes on by query[0] * c[0], then query[1] * c[1], ...: the
// plain loop's order, one rounding per product and per sum.
__attribute__((target("avx2"), always_inline)) inline __m256 AddColumnsAvx2(__m256 acc, const float *query,
                                                                            const __m256 c[4]) {
    for (int k = 0; k < 4; ++k) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[k]), c[k]));
    }
    return acc;
}

__attribute__((target("avx2"))) void BlockAvx2(const float *query, const float *const *r, const float *const *next,
                                               std::size_t dims, float *o) {
    __m256 acc[kAvx2Groups];
    for (auto &a : acc) {
        a = _mm256_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<8 * kAvx2Groups>(r, next, z, dims);
        for (std::size_t g = 0; g < kAvx2Groups; ++g) {
            __m256 c[4];
            ColumnsAvx2(r + 8 * g, z, c);
            acc[g] = AddColumnsAvx2(acc[g], query + z, c);
        }
    }
    for (std::size_t g = 0; g < kAvx2Groups; ++g) {
        _mm256_storeu_ps(o + 8 * g, acc[g]);
    }
}

// Several queries against one group of rows: the group is loaded and
// transposed once, then each query's lane sums go on exactly as in the
// one-query kernel.
template <std::size_t Q>
__attribute__((target("avx2"))) void ManyBlockAvx2(const float *const *queries, const float *const *r,
                                                   const float *const *next, std::size_t dims, float *o,
                                                   std::size_t stride) {
    __m256 acc[Q];
    for (auto &a : acc) {
        a = _mm256_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<8>(r, next, z, dims);
        __m256 c[4];
        ColumnsAvx2(r, z, c);
        for (std::size_t q = 0; q < Q; ++q) {
            acc[q] = AddColumnsAvx2(acc[q], queries[q] + z, c);
        }
    }
    for (std::size_t q = 0; q < Q; ++q) {
        _mm256_storeu_ps(o + q * stride, acc[q]);
    }
}

void DotRowsAvx2(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    if (dims % 4 != 0) {
        DotRowsPlain(query, rows, count, dims, out);
        return;
    }
    InBlocks<8 * kAvx2Groups>(rows, count, out, [&](const float *const *r, const float *const *next, float *o) {
        BlockAvx2(query, r, next, dims, o);
    });
}

// GCC 12's unpack intrinsics pass an undefined value as their merge source
// and warn about it themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen rows per group, the same scheme with four quarters per register:
// register i holds rows i, i + 4, i + 8 and i + 12. Two groups (32 rows, as
// many as the AVX2 kernel) read scattered rows from memory faster than four:
// fewer lines wanted at once.
constexpr std::size_t kAvx512Groups = 2;

// c[k] = component z + k of rows r[0] ... r[15], row i in lane i.
__attribute__((target("avx512f"), always_inline)) inline void ColumnsAvx512(const float *const *r, std::size_t z,
                                                                            __m512 c[4]) {
    __m512 x[4];
    for (int i = 0; i < 4; ++i) {
        __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(r[i] + z));
        v = _mm512_insertf32x4(v, _mm_loadu_ps(r[i + 4] + z), 1);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(r[i + 8] + z), 2);
        x[i] = _mm512_insertf32x4(v, _mm_loadu_ps(r[i + 12] + z), 3);
    }
    const __m512 t0 = _mm512_unpacklo_ps(x[0], x[1]);
    const __m512 t1 = _mm512_unpacklo_ps(x[2], x[3]);
    const __m512 t2 = _mm512_unpackhi_ps(x[0], x[1]);
    const __m512 t3 = _mm512_unpackhi_ps(x[2], x[3]);
    c[0] = _mm512_shuffle_ps(t0, t1, 0x44);
    c[1] = _mm512_shuffle_ps(t0, t1, 0xEE);
    c[2] = _mm512_shuffle_ps(t2, t3, 0x44);
    c[3] = _mm512_shuffle_ps(t2, t3, 0xEE);
}

__attribute__((target("avx512f"), always_inline)) inline __m512 AddColumnsAvx512(__m512 acc, const float *query,
                                                                                 const __m512 c[4]) {
    for (int k = 0; k < 4; ++k) {
        acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(query[k]), c[k]));
    }
    return acc;
}

__attribute__((target("avx512f"))) void BlockAvx512(const float *query, const float *const *r,
                                                    const float *const *next, std::size_t dims, float *o) {
    __m512 acc[kAvx512Groups];
    for (auto &a : acc) {
        a = _mm512_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<16 * kAvx512Groups>(r, next, z, dims);
        for (std::size_t g = 0; g < kAvx512Groups; ++g) {
            __m512 c[4];
            ColumnsAvx512(r + 16 * g, z, c);
            acc[g] = AddColumnsAvx512(acc[g], query + z, c);
        }
    }
    for (std::size_t g = 0; g < kAvx512Groups; ++g) {
        _mm512_storeu_ps(o + 16 * g, acc[g]);
    }
}

template <std::size_t Q>
__attribute__((target("avx512f"))) void ManyBlockAvx512(const float *const *queries, const float *const *r,
                                                        const float *const *next, std::size_t dims, float *o,
                                                        std::size_t stride) {
    __m512 acc[Q];
    for (auto &a : acc) {
        a = _mm512_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<16>(r, next, z, dims);
        __m512 c[4];
        ColumnsAvx512(r, z, c);
        for (std::size_t q = 0; q < Q; ++q) {
            acc[q] = AddColumnsAvx512(acc[q], queries[q] + z, c);
        }
    }
    for (std::size_t q = 0; q < Q; ++q) {
        _mm512_storeu_ps(o + q * stride, acc[q]);
    }
}

void DotRowsAvx512(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    if (dims % 4 != 0) {
        DotRowsPlain(query, rows, count, dims, out);
        return;
    }
    InBlocks<16 * kAvx512Groups>(rows, count, out,
                                 [&](const float *const *r, const float *const *next, float *o) {
                                     BlockAvx512(query, r, next, dims, o);
                                 });
}

#pragma GCC diagnostic pop

// Queries taken together by one block: each keeps a register of sums.
constexpr std::size_t kManyQueries = 8;

// Runs `Block<Q>` over all rows for queries [0, Q): whole blocks write
// straight into `out`, the last partial one repeats its final row and keeps
// only the rows asked for.
template <std::size_t Rows, std::size_t Q, typename Block>
void ManyInBlocks(const float *const *queries, const float *const *rows, std::size_t count, std::size_t dims,
                  float *out, Block block) {
    std::size_t c = 0;
    for (; c + Rows <= count; c += Rows) {
        block(queries, rows + c, c + 2 * Rows <= count ? rows + c + Rows : nullptr, dims, out + c, count);
    }
    if (c < count) {
        const float *padded[Rows];
        float results[Q * Rows];
        for (std::size_t i = 0; i < Rows; ++i) {
            padded[i] = rows[std::min(c + i, count - 1)];
        }
        block(queries, padded, nullptr, dims, results, Rows);
        for (std::size_t q = 0; q < Q; ++q) {
            std::copy(results + q * Rows, results + q * Rows + (count - c), out + q * count + c);
        }
    }
}

// Queries in groups of up to kManyQueries, each group's count a template
// argument so that its sums stay in registers.
template <std::size_t Rows, template <std::size_t> class Block>
void ManyQueries(const float *const *queries, std::size_t queryCount, const float *const *rows, std::size_t count,
                 std::size_t dims, float *out) {
    for (std::size_t first = 0; first < queryCount; first += kManyQueries) {
        const float *const *group = queries + first;
        float *groupOut = out + first * count;
        switch (std::min(kManyQueries, queryCount - first)) {
            case 1: ManyInBlocks<Rows, 1>(group, rows, count, dims, groupOut, Block<1>::run); break;
            case 2: ManyInBlocks<Rows, 2>(group, rows, count, dims, groupOut, Block<2>::run); break;
            case 3: ManyInBlocks<Rows, 3>(group, rows, count, dims, groupOut, Block<3>::run); break;
            case 4: ManyInBlocks<Rows, 4>(group, rows, count, dims, groupOut, Block<4>::run); break;
            case 5: ManyInBlocks<Rows, 5>(group, rows, count, dims, groupOut, Block<5>::run); break;
            case 6: ManyInBlocks<Rows, 6>(group, rows, count, dims, groupOut, Block<6>::run); break;
            case 7: ManyInBlocks<Rows, 7>(group, rows, count, dims, groupOut, Block<7>::run); break;
            default: ManyInBlocks<Rows, 8>(group, rows, count, dims, groupOut, Block<8>::run); break;
        }
    }
}

template <std::size_t Q>
struct Avx2Many {
    static constexpr auto run = ManyBlockAvx2<Q>;
};
template <std::size_t Q>
struct Avx512Many {
    static constexpr auto run = ManyBlockAvx512<Q>;
};

void DotRowsManyAvx2(const float *const *queries, std::size_t queryCount, const float *const *rows,
                     std::size_t count, std::size_t dims, float *out) {
    if (dims % 4 != 0 || count == 0) {
        DotRowsManyApart(DotRowsPlain, queries, queryCount, rows, count, dims, out);
        return;
    }
    ManyQueries<8, Avx2Many>(queries, queryCount, rows, count, dims, out);
}

void DotRowsManyAvx512(const float *const *queries, std::size_t queryCount, const float *const *rows,
                       std::size_t count, std::size_t dims, float *out) {
    if (dims % 4 != 0 || count == 0) {
        DotRowsManyApart(DotRowsPlain, queries, queryCount, rows, count, dims, out);
        return;
    }
    ManyQueries<16, Avx512Many>(queries, queryCount, rows, count, dims, out);
}

#endif  // __x86_64__

DotRowsFunction Widest() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return DotRowsAvx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return DotRowsAvx2;
    }
    return DotRowsSse;
#else
    return DotRowsPlain;
#endif
}

}  // namespace

void DotRows(const float *query, const float *const *rows, std::size_t count, std::size_t dims, float *out) {
    static const DotRowsFunction chosen = Widest();
    chosen(query, rows, count, dims, out);
}

namespace {

struct ManyChoice {
    DotRowsManyFunction run;
    bool shares;
};

ManyChoice WidestMany() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        return {DotRowsManyAvx512, true};
    }
    if (__builtin_cpu_supports("avx2")) {
        return {DotRowsManyAvx2, true};
    }
#endif
    return {[](const float *const *queries, std::size_t queryCount, const float *const *rows, std::size_t count,
               std::size_t dims, float *out) { DotRowsManyApart(DotRows, queries, queryCount, rows, count, dims, out); },
            false};
}

const ManyChoice &ChosenMany() {
    static const ManyChoice chosen = WidestMany();
    return chosen;
}

}  // namespace

void DotRowsMany(const float *const *queries, std::size_t queryCount, const float *const *rows, std::size_t count,
                 std::size_t dims, float *out) {
    ChosenMany().run(queries, queryCount, rows, count, dims, out);
}

bool DotRowsManyShares() { return ChosenMany().shares; }

std::vector<DotRowsManyKernel> AvailableDotRowsManyKernels() {
    std::vector<DotRowsManyKernel> kernels{
        {"apart", [](const float *const *queries, std::size_t queryCount, const float *const *rows, std::size_t count,
                     std::size_t dims, float *out) {
             DotRowsManyApart(DotRowsPlain, queries, queryCount, rows, count, dims, out);
         }}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", DotRowsManyAvx2});
    }
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512f", DotRowsManyAvx512});
    }
#endif
    return kernels;
}

std::vector<DotRowsKernel> AvailableDotRowsKernels() {
    std::vector<DotRowsKernel> kernels{{"plain", DotRowsPlain}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    kernels.push_back({"sse2", DotRowsSse});
    if (__builtin_cpu_supports("avx2")) {
        kernels.push_back({"avx2", DotRowsAvx2});
    }
    if (__builtin_cpu_supports("avx512f")) {
        kernels.push_back({"avx512f", DotRowsAvx512});
    }
#endif
    return kernels;
}

}  // namespace optiva
}  // namespace qelt
