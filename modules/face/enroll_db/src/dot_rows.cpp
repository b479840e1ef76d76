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

__attribute__((target("avx2"))) void BlockAvx2(const float *query, const float *const *r, const float *const *next,
                                               std::size_t dims, float *o) {
    __m256 acc[kAvx2Groups];
    for (auto &a : acc) {
        a = _mm256_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<8 * kAvx2Groups>(r, next, z, dims);
        const __m256 q0 = _mm256_set1_ps(query[z]);
        const __m256 q1 = _mm256_set1_ps(query[z + 1]);
        const __m256 q2 = _mm256_set1_ps(query[z + 2]);
        const __m256 q3 = _mm256_set1_ps(query[z + 3]);
        for (std::size_t g = 0; g < kAvx2Groups; ++g) {
            const float *const *gr = r + 8 * g;
            __m256 x[4];
            for (int i = 0; i < 4; ++i) {
                x[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(gr[i] + z)),
                                            _mm_loadu_ps(gr[i + 4] + z), 1);
            }
            const __m256 t0 = _mm256_unpacklo_ps(x[0], x[1]);
            const __m256 t1 = _mm256_unpacklo_ps(x[2], x[3]);
            const __m256 t2 = _mm256_unpackhi_ps(x[0], x[1]);
            const __m256 t3 = _mm256_unpackhi_ps(x[2], x[3]);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q0, _mm256_shuffle_ps(t0, t1, 0x44)));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q1, _mm256_shuffle_ps(t0, t1, 0xEE)));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q2, _mm256_shuffle_ps(t2, t3, 0x44)));
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(q3, _mm256_shuffle_ps(t2, t3, 0xEE)));
        }
    }
    for (std::size_t g = 0; g < kAvx2Groups; ++g) {
        _mm256_storeu_ps(o + 8 * g, acc[g]);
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

__attribute__((target("avx512f"))) void BlockAvx512(const float *query, const float *const *r,
                                                    const float *const *next, std::size_t dims, float *o) {
    __m512 acc[kAvx512Groups];
    for (auto &a : acc) {
        a = _mm512_setzero_ps();
    }
    for (std::size_t z = 0; z < dims; z += 4) {
        PrefetchAhead<16 * kAvx512Groups>(r, next, z, dims);
        const __m512 q0 = _mm512_set1_ps(query[z]);
        const __m512 q1 = _mm512_set1_ps(query[z + 1]);
        const __m512 q2 = _mm512_set1_ps(query[z + 2]);
        const __m512 q3 = _mm512_set1_ps(query[z + 3]);
        for (std::size_t g = 0; g < kAvx512Groups; ++g) {
            const float *const *gr = r + 16 * g;
            __m512 x[4];
            for (int i = 0; i < 4; ++i) {
                __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(gr[i] + z));
                v = _mm512_insertf32x4(v, _mm_loadu_ps(gr[i + 4] + z), 1);
                v = _mm512_insertf32x4(v, _mm_loadu_ps(gr[i + 8] + z), 2);
                x[i] = _mm512_insertf32x4(v, _mm_loadu_ps(gr[i + 12] + z), 3);
            }
            const __m512 t0 = _mm512_unpacklo_ps(x[0], x[1]);
            const __m512 t1 = _mm512_unpacklo_ps(x[2], x[3]);
            const __m512 t2 = _mm512_unpackhi_ps(x[0], x[1]);
            const __m512 t3 = _mm512_unpackhi_ps(x[2], x[3]);
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(q0, _mm512_shuffle_ps(t0, t1, 0x44)));
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(q1, _mm512_shuffle_ps(t0, t1, 0xEE)));
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(q2, _mm512_shuffle_ps(t2, t3, 0x44)));
            acc[g] = _mm512_add_ps(acc[g], _mm512_mul_ps(q3, _mm512_shuffle_ps(t2, t3, 0xEE)));
        }
    }
    for (std::size_t g = 0; g < kAvx512Groups; ++g) {
        _mm512_storeu_ps(o + 16 * g, acc[g]);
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
