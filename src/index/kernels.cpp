/*
 * Computes projections, upper bounds from compact codes, integer filter passes and exact scores,
 * with scalar and SIMD forms behind functions that pick one by CPU check. A pass turns the dot
 * product of a row's codes with the query's weights into a bound, adds an allowance for what the
 * codes leave out, and keeps the row only if that bound can still meet the threshold. Block passes
 * do this on interleaved groups of sixteen vectors and hand their integer sums to code_pass_more,
 * which adds further components and tests again. Float kernels add in one fixed order in both
 * forms so that rounding does not depend on the CPU, while integer sums are free to add in any
 * order. Output arrays belong to the caller, who must leave room for the case that every vector
 * passes.
 */
#include "index/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/cpu.hpp"
#include "common/half_float.hpp"
#include "common/huge_pages.hpp"

namespace ostrel_tavrina::detail {
namespace {

// Exact scores from the three sums of a cosine.
inline float cosine_of(float dot, float xx, float qq) {
    // A zero row or query would divide by zero here, so a product of norms at or below 1e-10
    // scores 0. With dot 6, xx 9 and qq 16, d is 12 and the score 0.5. A NaN in d also fails the
    // comparison and gives 0.
    const float d = std::sqrt(xx * qq);
    return d > 1e-10f ? dot / d : 0.0f;
}

// The fold of sixteen partial sums shared by every version of dot_codes: lanes l and l + 8
// first, then ((v0 + v1) + (v2 + v3)) + ((v4 + v5) + (v6 + v7)), the order of the horizontal
// additions of AVX2.
inline float fold16(const float* acc) {
    float v[8];
    for (int l = 0; l < 8; ++l) v[l] = acc[l] + acc[l + 8];
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Vectors between a batch of the bound scan and the rows it prefetches.
constexpr int64_t kPrefetchAhead = 64;

// Adds to the code dot product p the most that resid and qresid can contribute, then the two
// allowances. The brackets matter: scan_bounds_avx2 adds in this same order, so a vector gets the
// same bound in a batch of eight as alone.
inline float bound_from(const BoundScan& s, int64_t i, float p) {
    return ((s.resid[i] * s.qresid + p) + s.qslack) + s.margin;
}

// Turns a bound on the dot product into a key where smaller is better under either metric. With
// norms it is a lower bound of the squared distance: norm 3, qn2 16 and ub 10 give 9 + 16 - 20 =
// 5. Without norms it is the negated bound, so ub 0.8 becomes -0.8.
inline float key_from(const BoundScan& s, int64_t i, float ub) {
    if (s.norms) return (s.norms[i] * s.norms[i] + s.qn2) - 2.0f * ub;
    return -ub;
}

// ------------------------------------------------------------------ AVX2 helpers

__attribute__((target("avx2"))) inline float hsum_tree(__m256 v) {
    // The first addition leaves v0+v1, v2+v3, v4+v5, v6+v7 and the second leaves the sums of the
    // lower and upper four lanes in elements 0 and 1. The shuffle brings element 1 down for the
    // last addition. This is the tree of fold16, which the scalar kernels rely on for equal
    // rounding.
    const __m128 t = _mm_hadd_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t2 = _mm_hadd_ps(t, t);
    return _mm_cvtss_f32(_mm_add_ss(t2, _mm_shuffle_ps(t2, t2, 0x55)));
}

// Lane k of the result is hsum_tree(v[k]), with the same additions in the same order.
__attribute__((target("avx2"))) inline __m256 hsum_tree8(const __m256* v) {
    // Horizontal adds work inside each 128-bit half, so after two levels a holds the lower-half
    // sums of v[0] to v[3] in its low half and their upper-half sums in its high half, and b the
    // same for v[4] to v[7]. The two permutes line up lower sums with upper sums for the final
    // addition.
    const __m256 h01 = _mm256_hadd_ps(v[0], v[1]), h23 = _mm256_hadd_ps(v[2], v[3]);
    const __m256 h45 = _mm256_hadd_ps(v[4], v[5]), h67 = _mm256_hadd_ps(v[6], v[7]);
    const __m256 a = _mm256_hadd_ps(h01, h23), b = _mm256_hadd_ps(h45, h67);
    return _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
}

// Sixteen partial sums of the first m16 codes of a row, lanes l and l + 8 already added.
__attribute__((target("avx2"))) inline __m256 partial_i8(const int8_t* c, const float* w,
                                                         int32_t m16) {
    // Two registers stand for lanes 0 to 7 and 8 to 15. Multiply and add stay separate
    // instructions, since a fused one would round differently from the scalar loop. The caller
    // passes m16 as a multiple of sixteen; zero gives a zero register and leaves all components to
    // its tail loop.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int32_t j = 0; j < m16; j += 16) {
        const __m256 f0 = _mm256_cvtepi32_ps(
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j))));
        const __m256 f1 = _mm256_cvtepi32_ps(
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + j + 8))));
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(f0, _mm256_loadu_ps(w + j)));
        a1 = _mm256_add_ps(a1, _mm256_mul_ps(f1, _mm256_loadu_ps(w + j + 8)));
    }
    return _mm256_add_ps(a0, a1);
}

// The same accumulation for codes stored as floats, with unaligned loads because a row starts at a
// multiple of m floats, which need not be a multiple of eight.
__attribute__((target("avx2"))) inline __m256 partial_f32(const float* c, const float* w,
                                                          int32_t m16) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int32_t j = 0; j < m16; j += 16) {
        a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(c + j), _mm256_loadu_ps(w + j)));
        a1 = _mm256_add_ps(a1,
                           _mm256_mul_ps(_mm256_loadu_ps(c + j + 8), _mm256_loadu_ps(w + j + 8)));
    }
    return _mm256_add_ps(a0, a1);
}

__attribute__((target("avx2"))) inline float dot_i8_avx2(const int8_t* c, const float* w,
                                                         int32_t m) {
    // Rounds m down to a multiple of sixteen: 20 components give 16 in registers and 4 in the
    // tail. The tail is added to the folded sum, not to the lanes, because dot_codes_i8_scalar
    // does it that way and the results must match.
    const int32_t m16 = m & ~15;
    float p = hsum_tree(partial_i8(c, w, m16));
    for (int32_t j = m16; j < m; ++j) p = p + static_cast<float>(c[j]) * w[j];
    return p;
}

__attribute__((target("avx2"))) inline float dot_f32_avx2(const float* c, const float* w,
                                                          int32_t m) {
    const int32_t m16 = m & ~15;
    float p = hsum_tree(partial_f32(c, w, m16));
    for (int32_t j = m16; j < m; ++j) p = p + c[j] * w[j];
    return p;
}

// Row i starts i * m codes into whichever array is set, float codes taking precedence over int8.
// The index is 64 bits wide, so the product does not overflow on large collections.
__attribute__((target("avx2"))) inline float dot_codes_avx2_row(const BoundScan& s, int64_t i) {
    return s.codes_f32 ? dot_f32_avx2(s.codes_f32 + i * s.m, s.w, s.m)
                       : dot_i8_avx2(s.codes_i8 + i * s.m, s.w, s.m);
}

// Transposes in place: afterwards lane l of rk holds what lane k of rl held. The unpacks
// interleave pairs of rows, the shuffles collect four rows within each 128-bit half, and the
// permutes join the halves, low ones for columns 0 to 3 and high ones for columns 4 to 7.
__attribute__((target("avx2"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2,
                                                       __m256& r3, __m256& r4, __m256& r5,
                                                       __m256& r6, __m256& r7) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
    const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
    r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
    r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
    r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
    r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
    r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
    r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
    r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The 64-bit load reads exactly eight bytes, so the last tile of a row does not touch memory
// beyond it.
__attribute__((target("avx2"))) inline __m256 load8(const uint8_t* p) {
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

__attribute__((target("avx2"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }

// Eight rows at once, row l in lane l. Components advance in index order in every lane, eight
// at a time through a transposed tile, then one at a time.
template <typename T>
__attribute__((target("avx2"))) void tile8(const T* const* row, const float* q, int32_t dim,
                                           bool l2, float* out_a, float* out_b) {
    // acc_a collects squared differences under l2 and dot products otherwise; acc_b collects
    // squared row norms and stays zero under l2. Transposing first lets each lane add its row's
    // components strictly one after another, the order of the scalar loops, where summing along a
    // row in registers would round differently.
    __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
    int32_t i = 0;
    for (; i + 8 <= dim; i += 8) {
        __m256 c0 = load8(row[0] + i), c1 = load8(row[1] + i), c2 = load8(row[2] + i),
               c3 = load8(row[3] + i), c4 = load8(row[4] + i), c5 = load8(row[5] + i),
               c6 = load8(row[6] + i), c7 = load8(row[7] + i);
        transpose8(c0, c1, c2, c3, c4, c5, c6, c7);
        const __m256 col[8] = {c0, c1, c2, c3, c4, c5, c6, c7};
        if (l2) {
            for (int j = 0; j < 8; ++j) {
                const __m256 d = _mm256_sub_ps(col[j], _mm256_set1_ps(q[i + j]));
                acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(d, d));
            }
        } else {
            for (int j = 0; j < 8; ++j) {
                acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(col[j], _mm256_set1_ps(q[i + j])));
                acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(col[j], col[j]));
            }
        }
    }
    // The last dim % 8 components are gathered one column at a time. They continue in the same
    // accumulators, so the order of additions within a lane is unbroken.
    for (; i < dim; ++i) {
        alignas(32) float lane[8];
        for (int l = 0; l < 8; ++l) lane[l] = static_cast<float>(row[l][i]);
        const __m256 c = _mm256_load_ps(lane);
        if (l2) {
            const __m256 d = _mm256_sub_ps(c, _mm256_set1_ps(q[i]));
            acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(d, d));
        } else {
            acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(c, _mm256_set1_ps(q[i])));
            acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(c, c));
        }
    }
    _mm256_storeu_ps(out_a, acc_a);
    _mm256_storeu_ps(out_b, acc_b);
}

// Declared ahead of its definition further down because the batched scorer needs it for the rows
// left after the last full group of eight.
template <typename T>
float exact_one(const ExactRows& rows, const T* row, const float* q);

// Adds in index order, as exact_cos_t does for its own qq. A row scored in a tile and a row scored
// singly therefore divide by the same query norm.
float query_sq(const float* q, int32_t dim) {
    float qq = 0.0f;
    for (int32_t i = 0; i < dim; ++i) qq = qq + q[i] * q[i];
    return qq;
}

template <typename T>
__attribute__((target("avx2"))) void exact_scores_avx2_t(const T* base, const ExactRows& rows,
                                                         const int32_t* ids, int64_t first,
                                                         int64_t n, const float* q, float* out) {
    const int32_t dim = rows.dim;
    // The query norm is needed only for cosine, so it is computed once for all rows there and
    // skipped for the other two metrics.
    const float qq = rows.l2 || rows.dot ? 0.0f : query_sq(q, dim);
    auto row_of = [&](int64_t j) {
        // The id is widened to 64 bits before it is multiplied by dim, since the offset of a row
        // can exceed the int32 range even when its id does not.
        const int64_t id = ids ? ids[j] : first + j;
        return base + id * dim;
    };
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const T* row[8];
        for (int l = 0; l < 8; ++l) row[l] = row_of(j + l);
        float a[8], b[8];
        tile8(row, q, dim, rows.l2, a, b);
        for (int l = 0; l < 8; ++l)
            out[j + l] = rows.l2 || rows.dot ? a[l] : cosine_of(a[l], b[l], qq);
    }
    // Rows that do not fill a tile are scored singly: with n = 19, two tiles cover positions 0 to
    // 15 and this loop the remaining three.
    for (; j < n; ++j) out[j] = exact_one(rows, row_of(j), q);
}

}  // namespace

// ------------------------------------------------------------------ projections

void project_rows_scalar(const float* bt, int32_t m, int32_t dim, const float* x, float* out) {
    // The basis is stored by component: the m values for component i lie together, and bt[i * m +
    // r] is component i of basis row r. out[r] is the dot product of basis row r with x, summed in
    // component order.
    for (int32_t r = 0; r < m; ++r) {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s = s + bt[static_cast<int64_t>(i) * m + r] * x[i];
        out[r] = s;
    }
}

// Gives each basis row its own lane and walks the components one at a time, which the layout of bt
// allows with plain contiguous loads. Each lane performs the same chain of additions as
// project_rows_scalar. With m = 45, the first loop covers rows 0 to 31, the second 32 to 39 and
// the last the remaining five.
__attribute__((target("avx2"))) void project_rows_avx2(const float* bt, int32_t m, int32_t dim,
                                                       const float* x, float* out) {
    int32_t r = 0;
    // Four groups of eight rows in flight hide the latency of the additions.
    for (; r + 32 <= m; r += 32) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        const float* col = bt + r;
        // Stepping col by m moves to the next component while staying at rows r to r + 31.
        for (int32_t i = 0; i < dim; ++i, col += m) {
            const __m256 xi = _mm256_set1_ps(x[i]);
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(col), xi));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(col + 8), xi));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(col + 16), xi));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(col + 24), xi));
        }
        _mm256_storeu_ps(out + r, a0);
        _mm256_storeu_ps(out + r + 8, a1);
        _mm256_storeu_ps(out + r + 16, a2);
        _mm256_storeu_ps(out + r + 24, a3);
    }
    for (; r + 8 <= m; r += 8) {
        __m256 a0 = _mm256_setzero_ps();
        const float* col = bt + r;
        for (int32_t i = 0; i < dim; ++i, col += m)
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(col), _mm256_set1_ps(x[i])));
        _mm256_storeu_ps(out + r, a0);
    }
    for (; r < m; ++r) {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s = s + bt[static_cast<int64_t>(i) * m + r] * x[i];
        out[r] = s;
    }
}

void project_rows(const float* bt, int32_t m, int32_t dim, const float* x, float* out) {
    if (ostrel_common::cpu_has_avx2()) {
        project_rows_avx2(bt, m, dim, x, out);
    } else {
        project_rows_scalar(bt, m, dim, x, out);
    }
}

// ------------------------------------------------------------------ code dot products

float dot_codes_i8_scalar(const int8_t* c, const float* w, int32_t m) {
    // Sixteen separate partial sums imitate the lanes of the AVX2 version. A single running sum
    // would be simpler but would round differently, and bounds would then depend on the machine.
    float acc[16] = {};
    int32_t j = 0;
    for (; j + 16 <= m; j += 16)
        for (int l = 0; l < 16; ++l) acc[l] = acc[l] + static_cast<float>(c[j + l]) * w[j + l];
    float p = fold16(acc);
    for (; j < m; ++j) p = p + static_cast<float>(c[j]) * w[j];
    return p;
}

float dot_codes_f32_scalar(const float* c, const float* w, int32_t m) {
    float acc[16] = {};
    int32_t j = 0;
    for (; j + 16 <= m; j += 16)
        for (int l = 0; l < 16; ++l) acc[l] = acc[l] + c[j + l] * w[j + l];
    float p = fold16(acc);
    for (; j < m; ++j) p = p + c[j] * w[j];
    return p;
}

__attribute__((target("avx2"))) float dot_codes_i8_avx2(const int8_t* c, const float* w,
                                                        int32_t m) {
    return dot_i8_avx2(c, w, m);
}

__attribute__((target("avx2"))) float dot_codes_f32_avx2(const float* c, const float* w,
                                                         int32_t m) {
    return dot_f32_avx2(c, w, m);
}

float dot_codes_i8(const int8_t* c, const float* w, int32_t m) {
    return ostrel_common::cpu_has_avx2() ? dot_codes_i8_avx2(c, w, m)
                                         : dot_codes_i8_scalar(c, w, m);
}

float dot_codes_f32(const float* c, const float* w, int32_t m) {
    return ostrel_common::cpu_has_avx2() ? dot_codes_f32_avx2(c, w, m)
                                         : dot_codes_f32_scalar(c, w, m);
}

// ------------------------------------------------------------------ bound scans

float bound_of(const BoundScan& s, int64_t i) {
    // Computes the bound of a single vector with the same dot product and the same final additions
    // as the scans, so it reproduces the value that a scan stores in ubs for that vector.
    const float p = s.codes_f32 ? dot_codes_f32(s.codes_f32 + i * s.m, s.w, s.m)
                                : dot_codes_i8(s.codes_i8 + i * s.m, s.w, s.m);
    return bound_from(s, i, p);
}

// Results are positioned relative to begin: vector begin + j fills entry j of keys and ubs, and
// both arrays need end - begin entries. An empty range writes nothing.
void scan_bounds_range_scalar(const BoundScan& s, int64_t begin, int64_t end, float* keys,
                              float* ubs) {
    for (int64_t i = begin; i < end; ++i) {
        const float p = s.codes_f32 ? dot_codes_f32_scalar(s.codes_f32 + i * s.m, s.w, s.m)
                                    : dot_codes_i8_scalar(s.codes_i8 + i * s.m, s.w, s.m);
        const float ub = bound_from(s, i, p);
        ubs[i - begin] = ub;
        keys[i - begin] = key_from(s, i, ub);
    }
}

// Entry j of the results belongs to ids[j], so the order of ids is kept and a repeated id is
// simply computed again.
void scan_bounds_ids_scalar(const BoundScan& s, const int32_t* ids, int64_t n, float* keys,
                            float* ubs) {
    for (int64_t j = 0; j < n; ++j) {
        const int64_t i = ids[j];
        const float p = s.codes_f32 ? dot_codes_f32_scalar(s.codes_f32 + i * s.m, s.w, s.m)
                                    : dot_codes_i8_scalar(s.codes_i8 + i * s.m, s.w, s.m);
        const float ub = bound_from(s, i, p);
        ubs[j] = ub;
        keys[j] = key_from(s, i, ub);
    }
}

namespace {

// Eight vectors at a time: their sixteen-lane partial sums fold together into one register,
// and the bound and key arithmetic runs on eight lanes; the rest one vector at a time. Entry j is
// vector ids[j], or begin + j when ids is null.
__attribute__((target("avx2"))) void scan_bounds_avx2(const BoundScan& s, const int32_t* ids,
                                                      int64_t begin, int64_t n, float* keys,
                                                      float* ubs) {
    const int32_t m = s.m, m16 = m & ~15;
    const __m256 qresid = _mm256_set1_ps(s.qresid), qslack = _mm256_set1_ps(s.qslack);
    const __m256 margin = _mm256_set1_ps(s.margin), qn2 = _mm256_set1_ps(s.qn2);
    const __m256 two = _mm256_set1_ps(2.0f), sign = _mm256_set1_ps(-0.0f);
    // Prefetching works in bytes: 96 components take 96 bytes as int8 codes and 384 as floats.
    const int64_t row_bytes = static_cast<int64_t>(m) * (s.codes_f32 ? 4 : 1);
    const char* base = s.codes_f32 ? reinterpret_cast<const char*>(s.codes_f32)
                                   : reinterpret_cast<const char*>(s.codes_i8);
    int64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        // Rows a few batches ahead are requested now, so that their loads do not stall.
        if (j + kPrefetchAhead + 8 <= n) {
            // The condition above also keeps the look-ahead read of ids inside the array. Listed
            // vectors may be scattered, so each row is requested on its own, while a range is one
            // contiguous run of eight rows.
            if (ids) {
                for (int l = 0; l < 8; ++l) {
                    const char* row = base + ids[j + kPrefetchAhead + l] * row_bytes;
                    for (int64_t b = 0; b < row_bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
                }
            } else {
                const char* row = base + (begin + j + kPrefetchAhead) * row_bytes;
                for (int64_t b = 0; b < 8 * row_bytes; b += 64) _mm_prefetch(row + b, _MM_HINT_T0);
            }
        }
        int64_t id[8];
        __m256 v[8];
        for (int l = 0; l < 8; ++l) {
            id[l] = ids ? ids[j + l] : begin + j + l;
            v[l] = s.codes_f32 ? partial_f32(s.codes_f32 + id[l] * m, s.w, m16)
                               : partial_i8(s.codes_i8 + id[l] * m, s.w, m16);
        }
        __m256 p = hsum_tree8(v);
        // The components past the last multiple of sixteen are added to the folded sums one by
        // one, after the fold, just as dot_i8_avx2 and dot_f32_avx2 do. Adding them before the
        // fold would change the rounding.
        if (m16 < m) {
            alignas(32) float lane[8];
            _mm256_store_ps(lane, p);
            for (int l = 0; l < 8; ++l) {
                for (int32_t t = m16; t < m; ++t) {
                    const float c = s.codes_f32 ? s.codes_f32[id[l] * m + t]
                                                : static_cast<float>(s.codes_i8[id[l] * m + t]);
                    lane[l] = lane[l] + c * s.w[t];
                }
            }
            p = _mm256_load_ps(lane);
        }
        // resid is collected element by element because the eight ids need not be neighbours.
        alignas(32) float r[8], nr[8];
        for (int l = 0; l < 8; ++l) r[l] = s.resid[id[l]];
        const __m256 ub = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(r), qresid), p), qslack),
            margin);
        __m256 key;
        if (s.norms) {
            for (int l = 0; l < 8; ++l) nr[l] = s.norms[id[l]];
            const __m256 nn = _mm256_load_ps(nr);
            key = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(nn, nn), qn2), _mm256_mul_ps(two, ub));
        } else {
            // Flipping the sign bit is exact negation, so the lane agrees with the -ub of
            // key_from.
            key = _mm256_xor_ps(ub, sign);
        }
        _mm256_storeu_ps(ubs + j, ub);
        _mm256_storeu_ps(keys + j, key);
    }
    // Up to seven vectors remain. They go through the single-row form, whose additions are in the
    // same order, so a vector's result does not depend on where it falls in the list.
    for (; j < n; ++j) {
        const int64_t i = ids ? ids[j] : begin + j;
        const float ub = bound_from(s, i, dot_codes_avx2_row(s, i));
        ubs[j] = ub;
        keys[j] = key_from(s, i, ub);
    }
}

}  // namespace

void scan_bounds_range(const BoundScan& s, int64_t begin, int64_t end, float* keys, float* ubs) {
    if (ostrel_common::cpu_has_avx2()) {
        scan_bounds_avx2(s, nullptr, begin, end - begin, keys, ubs);
    } else {
        scan_bounds_range_scalar(s, begin, end, keys, ubs);
    }
}

void scan_bounds_ids(const BoundScan& s, const int32_t* ids, int64_t n, float* keys, float* ubs) {
    if (ostrel_common::cpu_has_avx2()) {
        scan_bounds_avx2(s, ids, 0, n, keys, ubs);
    } else {
        scan_bounds_ids_scalar(s, ids, n, keys, ubs);
    }
}

// ------------------------------------------------------------------ certified pass

namespace {

// Each product is at most 2^22 in magnitude (128 times 32768), so 511 components always fit in an
// int32. Integer addition is exact in any order, which is why the SIMD sums may regroup the terms
// freely and still agree with this loop.
inline int32_t code_sum(const int8_t* c, const int16_t* w, int32_t m) {
    int32_t s = 0;
    for (int32_t j = 0; j < m; ++j) s += static_cast<int32_t>(c[j]) * w[j];
    return s;
}

// Decides whether a vector can still meet the threshold given the upper bound ub. The comparisons
// are written so that a NaN on either side drops the vector, and the SIMD versions use ordered
// comparisons to do the same.
inline bool passes(const CodePass& s, float threshold, int64_t i, float ub) {
    if (s.mode == 0) {
        // Under L2 the left side below is the smallest squared distance the bound allows. With
        // norm 3, qn2 16, ub 10 and rel 0 it is 25 - 20 = 5, which passes a threshold of 6 and
        // fails one of 4. A positive rel widens the limit in proportion to the sizes involved, so
        // rounding does not drop a borderline vector.
        const float nn2 =
            s.sqnorm16 ? ostrel_common::half_bits_to_float(s.sqnorm16[i]) * s.sqnorm16_scale
                       : s.norms[i] * s.norms[i];
        const float t = nn2 + s.qn2;
        return t - 2.0f * ub <= threshold + t * s.rel;
    }
    // Mode 2 has a bound on the plain dot product and must divide by both norms before it is
    // compared with a cosine threshold. A vanishing product of norms counts as 0, as in cosine_of.
    if (s.mode == 2) {
        const float d = s.norms[i] * s.qnorm;
        ub = d > 1e-10f ? ub / d : 0.0f;
    }
    return ub >= threshold - s.abs_allow;
}

// A positive stride replaces m as the distance between rows, for rows that carry more bytes than
// their m codes, such as the trailing float that pass_bound reads.
inline const int8_t* code_row(const CodePass& s, int64_t i) {
    return s.codes + i * (s.codes_stride > 0 ? s.codes_stride : s.m);
}

// Rebuilds the float bound from an exact integer sum. With r 0.5, qresid 2, wscale 0.01, sum 300
// and slack 0.1 it is 1 + 3 + 0.1 = 4.1. The order of the two additions is repeated in PassTest8
// and in the AVX-512 pass, and must stay equal there so that they keep the same vectors.
inline float pass_bound(const CodePass& s, int64_t i, int32_t sum) {
    float r;
    // The first source present wins: a float stored right after the row's codes, then scaled
    // halves, then the plain float array. The stored float is copied out with memcpy because its
    // address need not be aligned.
    if (s.resid_in_rows)
        std::memcpy(&r, code_row(s, i) + s.m, sizeof r);
    else
        r = s.resid16 ? ostrel_common::half_bits_to_float(s.resid16[i]) * s.resid16_scale
                      : s.resid[i];
    return (r * s.qresid + s.wscale * static_cast<float>(sum)) + s.slack;
}

// Component pairs of a block pass, at most.
constexpr int32_t kMaxPairs = 128;

// The int16 weights of component pairs (2t, 2t + 1) in one 32-bit word each, low half first,
// as a 16-bit multiply-add of interleaved codes takes them.
inline void pair_weights(const CodePass& s, int32_t* w2) {
    // The casts through uint16_t stop a negative low weight from filling the upper half with sign
    // bits: weights -1 and 2 pack to 0x0002ffff. w2 receives m / 2 words, so callers with a buffer
    // of kMaxPairs can take at most 128 pairs.
    for (int32_t t = 0; t < s.m / 2; ++t)
        w2[t] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s.w16[2 * t])) |
                                     (static_cast<uint32_t>(static_cast<uint16_t>(s.w16[2 * t + 1]))
                                      << 16));
}

}  // namespace

// Tests vectors begin to end - 1 and writes those that pass densely, in ascending order, with
// their bounds. It returns how many were written. It is also the tail of the AVX2 version, so the
// decisions of both must coincide.
int64_t code_pass_scalar(const CodePass& s, float threshold, int64_t begin, int64_t end,
                         int32_t* ids, float* ubs) {
    int64_t n = 0;
    for (int64_t i = begin; i < end; ++i) {
        const float ub = pass_bound(s, i, code_sum(s.codes + i * s.m, s.w16, s.m));
        if (passes(s, threshold, i, ub)) {
            ids[n] = static_cast<int32_t>(i);
            ubs[n] = ub;
            ++n;
        }
    }
    return n;
}

namespace {

// Eight vectors: lane l of the result is the integer code sum of vector i + l.
__attribute__((target("avx2"))) inline __m256i code_sums8(const int8_t* c, int32_t m,
                                                          const int16_t* w, int32_t m16) {
    // Codes are widened to int16, and the multiply-add then sums neighbouring products into eight
    // int32 lanes. With codes no lower than -128 the sum of two products cannot overflow.
    __m256i v[8];
    for (int l = 0; l < 8; ++l) {
        const int8_t* row = c + static_cast<int64_t>(l) * m;
        __m256i acc = _mm256_setzero_si256();
        for (int32_t j = 0; j < m16; j += 16) {
            const __m256i cw = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j)));
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(
                         cw, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + j))));
        }
        v[l] = acc;
    }
    // Three levels of horizontal addition, arranged as in hsum_tree8, reduce the eight registers
    // to one sum per vector.
    const __m256i h01 = _mm256_hadd_epi32(v[0], v[1]), h23 = _mm256_hadd_epi32(v[2], v[3]);
    const __m256i h45 = _mm256_hadd_epi32(v[4], v[5]), h67 = _mm256_hadd_epi32(v[6], v[7]);
    const __m256i a = _mm256_hadd_epi32(h01, h23), b = _mm256_hadd_epi32(h45, h67);
    __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                   _mm256_permute2x128_si256(a, b, 0x31));
    // The remaining components are summed in scalar code and added to each lane. When m is below
    // sixteen the whole sum comes from here.
    if (m16 < m) {
        alignas(32) int32_t lane[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), sum);
        for (int l = 0; l < 8; ++l)
            lane[l] += code_sum(c + static_cast<int64_t>(l) * m + m16, w + m16, m - m16);
        sum = _mm256_load_si256(reinterpret_cast<const __m256i*>(lane));
    }
    return sum;
}

// The bound and test of `passes` for eight vectors from i, lane l for vector i + l. Under raw
// cosine every lane passes here: that test divides by the norms and is made lane by lane.
struct PassTest8 {
    // Holds a reference, so the CodePass must outlive this object. The registers are the pass's
    // constants spread over eight lanes once, instead of again for each batch.
    const CodePass& s;
    __m256 wscale, qresid, slack, qn2, thr, rel, cos_thr, resid16_scale, sqnorm16_scale;

    __attribute__((target("avx2,f16c"))) PassTest8(const CodePass& pass, float threshold)
        : s(pass),
          wscale(_mm256_set1_ps(pass.wscale)),
          qresid(_mm256_set1_ps(pass.qresid)),
          slack(_mm256_set1_ps(pass.slack)),
          qn2(_mm256_set1_ps(pass.qn2)),
          thr(_mm256_set1_ps(threshold)),
          rel(_mm256_set1_ps(pass.rel)),
          cos_thr(_mm256_set1_ps(threshold - pass.abs_allow)),
          resid16_scale(_mm256_set1_ps(pass.resid16_scale)),
          sqnorm16_scale(_mm256_set1_ps(pass.sqnorm16_scale)) {}

    // eight halves from p, times scale
    __attribute__((target("avx2,f16c"))) static __m256 halves(const uint16_t* p, __m256 scale) {
        return _mm256_mul_ps(
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), scale);
    }

    // pass_bound of the eight integer sums
    __attribute__((target("avx2,f16c"))) __m256 bound(int64_t i, __m256i sum) const {
        // Reads eight consecutive entries of resid16 or resid from i. A caller that sums a whole
        // block must therefore have these arrays extend to the end of the block, even when its
        // range stops earlier.
        const __m256 p = _mm256_mul_ps(wscale, _mm256_cvtepi32_ps(sum));
        const __m256 r =
            s.resid16 ? halves(s.resid16 + i, resid16_scale) : _mm256_loadu_ps(s.resid + i);
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, qresid), p), slack);
    }

    // bit l set when vector i + l passes with bound lane l of ub
    __attribute__((target("avx2,f16c"))) unsigned mask(int64_t i, __m256 ub) const {
        if (s.mode == 0) {
            __m256 nn2;
            if (s.sqnorm16) {
                nn2 = halves(s.sqnorm16 + i, sqnorm16_scale);
            } else {
                const __m256 nn = _mm256_loadu_ps(s.norms + i);
                nn2 = _mm256_mul_ps(nn, nn);
            }
            const __m256 t = _mm256_add_ps(nn2, qn2);
            const __m256 lhs = _mm256_sub_ps(t, _mm256_mul_ps(_mm256_set1_ps(2.0f), ub));
            const __m256 rhs = _mm256_add_ps(thr, _mm256_mul_ps(t, rel));
            return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lhs, rhs, _CMP_LE_OQ)));
        }
        if (s.mode == 1)
            return static_cast<unsigned>(
                _mm256_movemask_ps(_mm256_cmp_ps(ub, cos_thr, _CMP_GE_OQ)));
        // No vector is rejected in this case, so the caller has to apply `passes` to each lane
        // itself.
        return 0xffu;
    }
};

// Appends vector i + l and lane l of ub, for every bit l of mask, at position n of ids and ubs;
// returns the new count.
__attribute__((target("avx2,f16c"))) inline int64_t append_passing(unsigned mask, __m256 ub,
                                                                   int64_t i, int32_t* ids,
                                                                   float* ubs, int64_t n) {
    if (mask == 0) return n;
    alignas(32) float u[8];
    _mm256_store_ps(u, ub);
    // Takes the lowest set bit, then clears it, so vectors are appended in ascending order: mask
    // 0b00100100 appends i + 2, then i + 5.
    while (mask) {
        const int l = __builtin_ctz(mask);
        mask &= mask - 1;
        ids[n] = static_cast<int32_t>(i + l);
        ubs[n] = u[l];
        ++n;
    }
    return n;
}

__attribute__((target("avx2,f16c"))) int64_t code_pass_avx2(const CodePass& s, float threshold,
                                                       int64_t begin, int64_t end, int32_t* ids,
                                                       float* ubs) {
    const int32_t m = s.m, m16 = m & ~15;
    const PassTest8 test(s, threshold);
    int64_t n = 0;
    int64_t i = begin;
    // Raw cosine never enters this loop, because the batched test cannot decide it; the scalar
    // call at the end then handles the whole range. Otherwise that call receives at most seven
    // vectors.
    for (; i + 8 <= end && s.mode != 2; i += 8) {
        const int8_t* c = s.codes + i * m;
        // Requests the codes two batches ahead. Near the end these addresses lie past the array,
        // which a prefetch tolerates because it does not fault.
        for (int64_t b = 0; b < 8 * m; b += 64)
            _mm_prefetch(reinterpret_cast<const char*>(c + 16 * m + b), _MM_HINT_T0);
        const __m256 ub = test.bound(i, code_sums8(c, m, s.w16, m16));
        n = append_passing(test.mask(i, ub), ub, i, ids, ubs, n);
    }
    // The scalar tail appends behind the n entries already written and returns only its own count,
    // hence the addition.
    return n + code_pass_scalar(s, threshold, i, end, ids + n, ubs + n);
}

}  // namespace

// Stores values as 16-bit halves with one shared scale, chosen to use the upper range of the
// format. With up, a decoded value is never below its input, which keeps a bound built from it an
// upper bound; without up it is never above. The result has at least padded entries, the surplus
// being zero, so block passes can load full groups of sixteen. The input is expected to be
// non-negative.
std::vector<uint16_t> scaled_halves(const std::vector<float>& v, size_t padded, bool up,
                                    float& scale) {
    float top = 0.0f;
    for (float f : v) top = std::max(top, f);
    // Brings the largest value into [2^14, 2^15), below the largest finite half, 65504. For a top
    // of 3 the exponent is 1, the scale 2^-13, and 3 becomes 24576. Empty or all-zero input keeps
    // scale 1, since zero has no usable exponent.
    scale = top > 0.0f ? std::ldexp(1.0f, std::ilogb(top) - 14) : 1.0f;
    std::vector<uint16_t> out = ostrel_common::advised_zeros<uint16_t>(std::max(padded, v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        const float f = v[i] / scale;  // exact: a power of two, and the largest is below 2^15
        uint16_t h = ostrel_common::float_to_half_bits(f);
        const float back = ostrel_common::half_bits_to_float(h);
        // Converting to a half may land on either side of f, so the result is decoded and moved
        // one step if it is on the wrong side. Halves near 2049 are 2 apart: if it became 2048, up
        // moves it to 2050. A zero input triggers neither step, so h does not wrap below 0.
        if (up && back < f) ++h;  // the next half up (the bits of positive halves ascend)
        if (!up && back > f) --h;
        out[i] = h;
    }
    return out;
}

int64_t code_pass(const CodePass& s, float threshold, int64_t begin, int64_t end, int32_t* ids,
                  float* ubs) {
    if (ostrel_common::cpu_has_avx2()) return code_pass_avx2(s, threshold, begin, end, ids, ubs);
    return code_pass_scalar(s, threshold, begin, end, ids, ubs);
}

// Works on interleaved codes and returns integer sums instead of bounds, because code_pass_more
// continues from the sums. It visits only vectors in the range, which may begin or end inside a
// block.
int64_t block_pass_scalar(const CodePass& s, float threshold, int64_t begin, int64_t end,
                          int32_t* ids, int32_t* sums) {
    int64_t n = 0;
    for (int64_t i = begin; i < end; ++i) {
        // A block holds sixteen vectors in 16 * m bytes. Within it each component pair takes 32
        // bytes, two per vector. For i = 35 and m = 64 the block is 2, starting at byte 2048, and
        // the vector's first pair is 6 bytes in; its next pair follows 32 bytes later.
        const int8_t* c = s.codes + (i / 16) * 16 * s.m + (i % 16) * 2;
        int32_t sum = 0;
        for (int32_t t = 0; t < s.m / 2; ++t)
            sum += static_cast<int32_t>(c[32 * t]) * s.w16[2 * t] +
                   static_cast<int32_t>(c[32 * t + 1]) * s.w16[2 * t + 1];
        if (passes(s, threshold, i, pass_bound(s, i, sum))) {
            ids[n] = static_cast<int32_t>(i);
            sums[n] = sum;
            ++n;
        }
    }
    return n;
}

// Blocks a block pass requests ahead of the one it sums: a scan starts at the run its ring
// test leaves, where the hardware's prefetchers have not yet found the stream.
constexpr int64_t kBlocksAhead = 8;

// The codes of block b and what its bounds read of each member. Block b may lie past the
// arrays' ends, which a prefetch may name (it never faults): the addresses are formed as
// integers.
__attribute__((target("avx2"))) inline void prefetch_blocks(const CodePass& s, int64_t b) {
    const auto at = [](const void* base, int64_t bytes) {
        return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(base) +
                                             static_cast<uintptr_t>(bytes));
    };
    // A block's codes span 16 * m bytes, while its sixteen halves take only 32 bytes, so one
    // request for each half array is made below.
    for (int32_t o = 0; o < 16 * s.m; o += 64)
        _mm_prefetch(at(s.codes, b * 16 * s.m + o), _MM_HINT_T0);
    if (s.resid16) _mm_prefetch(at(s.resid16, b * 32), _MM_HINT_T0);
    if (s.sqnorm16) _mm_prefetch(at(s.sqnorm16, b * 32), _MM_HINT_T0);
}

// One block: eight lanes from the first sixteen bytes of each component pair, eight from the
// second; each pair of int8 codes meets its pair of int16 weights in one multiply-add.
__attribute__((target("avx2,f16c"))) int64_t block_pass_avx2(const CodePass& s, float threshold,
                                                        int64_t begin, int64_t end, int32_t* ids,
                                                        int32_t* sums) {
    const int32_t pairs = s.m / 2;
    const PassTest8 test(s, threshold);
    alignas(32) int32_t w2[kMaxPairs];
    pair_weights(s, w2);
    int64_t n = 0;
    // Starts with the block that contains begin, even if begin is in its middle. Blocks are summed
    // whole, and the lanes outside the range are masked off before anything is stored.
    for (int64_t b = begin / 16; b * 16 < end; ++b) {
        const int8_t* c = s.codes + b * 16 * s.m;
        prefetch_blocks(s, b + kBlocksAhead);
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (int32_t t = 0; t < pairs; ++t) {
            const __m256i w = _mm256_set1_epi32(w2[t]);
            // The first sixteen bytes of a pair hold its two codes for vectors 0 to 7. After
            // widening, the multiply-add yields one int32 per vector, so lane l is already vector
            // l and no horizontal additions are needed. The second sixteen bytes do the same for
            // vectors 8 to 15.
            const __m256i a = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 32 * t)));
            const __m256i d = _mm256_cvtepi8_epi16(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 32 * t + 16)));
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(a, w));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(d, w));
        }
        for (int half = 0; half < 2; ++half) {
            const int64_t i = b * 16 + half * 8;
            const __m256i sum = half == 0 ? lo : hi;
            const __m256 ub = test.bound(i, sum);
            unsigned mask = test.mask(i, ub);
            // Clears the lanes before begin. With begin 5 and i 0, lanes 0 to 4 go; with begin 13
            // the shift of 13 clears all eight lanes of the first half.
            if (i < begin) mask &= ~0u << (begin - i);
            // Clears the lanes from end on. With end 19, the half at 16 keeps its three lowest
            // lanes. The half at 24 lies wholly past the end, so it needs the explicit zero: its
            // shift count would be negative.
            if (i + 8 > end) mask &= end > i ? (1u << (end - i)) - 1u : 0u;
            if (mask == 0) continue;
            alignas(32) int32_t sv[8];
            alignas(32) float u[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(sv), sum);
            _mm256_store_ps(u, ub);
            while (mask) {
                const int l = __builtin_ctz(mask);
                mask &= mask - 1;
                // The batched test let each lane through under raw cosine, so the real decision is
                // made here with the norms of the individual vector.
                if (s.mode == 2 && !passes(s, threshold, i + l, u[l])) continue;
                ids[n] = static_cast<int32_t>(i + l);
                sums[n] = sv[l];
                ++n;
            }
        }
    }
    return n;
}

// One block in sixteen lanes: each component pair's 32 bytes widen to 32 int16 and meet the
// pair of weights in one multiply-add; the lanes that pass are stored compressed.
__attribute__((target("avx512f,avx512bw"))) int64_t block_pass_avx512(
    const CodePass& s, float threshold, int64_t begin, int64_t end, int32_t* ids, int32_t* sums) {
    const int32_t pairs = s.m / 2;
    const __m512 wscale = _mm512_set1_ps(s.wscale), qresid = _mm512_set1_ps(s.qresid);
    const __m512 slack = _mm512_set1_ps(s.slack), qn2 = _mm512_set1_ps(s.qn2);
    const __m512 thr = _mm512_set1_ps(threshold), rel = _mm512_set1_ps(s.rel);
    const __m512 two = _mm512_set1_ps(2.0f);
    const __m512 cos_thr = _mm512_set1_ps(threshold - s.abs_allow);
    const __m512 resid16_scale = _mm512_set1_ps(s.resid16_scale);
    const __m512 sqnorm16_scale = _mm512_set1_ps(s.sqnorm16_scale);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    alignas(64) int32_t w2[kMaxPairs];
    pair_weights(s, w2);
    int64_t n = 0;
    for (int64_t b = begin / 16; b * 16 < end; ++b) {
        const int8_t* c = s.codes + b * 16 * s.m;
        __m512i acc = _mm512_setzero_si512();
        for (int32_t t = 0; t < pairs; ++t) {
            // This widening keeps the byte order across the full register, so after the
            // multiply-add the sixteen lanes are the block's vectors in order and one accumulator
            // suffices.
            const __m512i v = _mm512_cvtepi8_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 * t)));
            acc = _mm512_add_epi32(acc, _mm512_madd_epi16(v, _mm512_set1_epi32(w2[t])));
        }
        const int64_t i = b * 16;
        const __m512 p = _mm512_mul_ps(wscale, _mm512_cvtepi32_ps(acc));
        const __m512 r =
            s.resid16 ? _mm512_mul_ps(_mm512_cvtph_ps(_mm256_loadu_si256(
                                          reinterpret_cast<const __m256i*>(s.resid16 + i))),
                                      resid16_scale)
                      : _mm512_loadu_ps(s.resid + i);
        const __m512 ub = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(r, qresid), p), slack);
        __mmask16 ok;
        if (s.mode == 0) {
            __m512 nn2;
            if (s.sqnorm16) {
                nn2 = _mm512_mul_ps(_mm512_cvtph_ps(_mm256_loadu_si256(
                                        reinterpret_cast<const __m256i*>(s.sqnorm16 + i))),
                                    sqnorm16_scale);
            } else {
                const __m512 nn = _mm512_loadu_ps(s.norms + i);
                nn2 = _mm512_mul_ps(nn, nn);
            }
            const __m512 t = _mm512_add_ps(nn2, qn2);
            ok = _mm512_cmp_ps_mask(_mm512_sub_ps(t, _mm512_mul_ps(two, ub)),
                                    _mm512_add_ps(thr, _mm512_mul_ps(t, rel)), _CMP_LE_OQ);
        } else if (s.mode == 1) {
            ok = _mm512_cmp_ps_mask(ub, cos_thr, _CMP_GE_OQ);
        } else {
            ok = 0xffff;  // raw cosine: tested lane by lane below
        }
        unsigned mask = ok;
        // The shift can set bits above the sixteenth, but the mask has none there, so they vanish
        // in the and.
        if (i < begin) mask &= 0xffffu << (begin - i);
        // Unlike the eight-lane version, this needs no test for a group wholly past the end: the
        // loop condition guarantees i < end, so the shift count is between 1 and 15.
        if (i + 16 > end) mask &= (1u << (end - i)) - 1u;
        if (mask == 0) continue;
        if (s.mode == 2) {
            alignas(64) int32_t sv[16];
            alignas(64) float u[16];
            _mm512_store_si512(sv, acc);
            _mm512_store_ps(u, ub);
            while (mask) {
                const int l = __builtin_ctz(mask);
                mask &= mask - 1;
                if (!passes(s, threshold, i + l, u[l])) continue;
                ids[n] = static_cast<int32_t>(i + l);
                sums[n] = sv[l];
                ++n;
            }
            continue;
        }
        // The compressed stores write only the selected lanes, packed together in ascending order.
        // For i = 32 and mask 0b1001 they write 32 and 35 with the matching sums, and n grows by
        // 2. Nothing is written beyond the entries counted.
        const __m512i id = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(i)), lane);
        _mm512_mask_compressstoreu_epi32(ids + n, static_cast<__mmask16>(mask), id);
        _mm512_mask_compressstoreu_epi32(sums + n, static_cast<__mmask16>(mask), acc);
        n += __builtin_popcount(mask);
    }
    return n;
}

int64_t block_pass(const CodePass& s, float threshold, int64_t begin, int64_t end, int32_t* ids,
                   int32_t* sums) {
    if (ostrel_common::cpu_has_avx512bw())
        return block_pass_avx512(s, threshold, begin, end, ids, sums);
    if (ostrel_common::cpu_has_avx2()) return block_pass_avx2(s, threshold, begin, end, ids, sums);
    return block_pass_scalar(s, threshold, begin, end, ids, sums);
}

// Second stage after a block pass: sums[j] is what ids[j] has collected so far, and s describes
// the further components to add. Survivors are compacted to the front of ids in place. This works
// because kept never exceeds j, so an id is read before its slot can be overwritten. Order is
// preserved, and the entries of ids past the returned count are left over.
int64_t code_pass_more(const CodePass& s, float threshold, int32_t* ids, const int32_t* sums,
                       int64_t n, float* ubs) {
    int64_t kept = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t i = ids[j];
        // One wscale multiplies the combined total, so the weights behind sums and those in s.w16
        // must have been quantised with the same scale.
        const float ub = pass_bound(s, i, sums[j] + code_sum(code_row(s, i), s.w16, s.m));
        if (passes(s, threshold, i, ub)) {
            ids[kept] = static_cast<int32_t>(i);
            ubs[kept] = ub;
            ++kept;
        }
    }
    return kept;
}

// ------------------------------------------------------------------ group pass

namespace {

// Sixteen rows of sixteen int16 (one 32-byte row each) transposed: out row t holds element t of
// every row, row l in element l.
__attribute__((target("avx2"))) void transpose16x16_epi16(__m256i r[16]) {
    // Each int16 here is really a pair of int8 codes moved as one unit, which keeps the two
    // components of a pair together.
    __m256i a[16], b[16];
    for (int i = 0; i < 16; i += 2) {
        a[i] = _mm256_unpacklo_epi16(r[i], r[i + 1]);
        a[i + 1] = _mm256_unpackhi_epi16(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4)
        for (int j = 0; j < 2; ++j) {
            b[i + j] = _mm256_unpacklo_epi32(a[i + j], a[i + j + 2]);
            b[i + j + 2] = _mm256_unpackhi_epi32(a[i + j], a[i + j + 2]);
        }
    for (int i = 0; i < 16; i += 8)
        for (int j = 0; j < 4; ++j) {
            a[i + j] = _mm256_unpacklo_epi64(b[i + j], b[i + j + 4]);
            a[i + j + 4] = _mm256_unpackhi_epi64(b[i + j], b[i + j + 4]);
        }
    // a[g * 8 + c]: rows 8g .. 8g + 7 in each 128-bit half; the halves hold elements of the
    // lower and upper eight columns. Element order within a half after the three unpacks:
    // c = 0 -> {0}, 4 -> {1}, 2 -> {2}, 6 -> {3}, 1 -> {4}, 5 -> {5}, 3 -> {6}, 7 -> {7}.
    static constexpr int kCol[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int e = 0; e < 8; ++e) {
        const int c = kCol[e];
        // a[c] covers rows 0 to 7 and a[8 + c] rows 8 to 15. Selector 0x20 joins their low halves
        // into element e of all sixteen rows, and 0x31 joins the high halves into element e + 8.
        r[e] = _mm256_permute2x128_si256(a[c], a[8 + c], 0x20);
        r[e + 8] = _mm256_permute2x128_si256(a[c], a[8 + c], 0x31);
    }
}

}  // namespace

// Converts row-major int8 codes to the interleaved layout of the group pass, widened to int16. The
// first vector may be any begin, since blocks are counted from there and not from multiples of
// sixteen. The output needs blocks * 16 * m entries.
__attribute__((target("avx2"))) void block_codes_avx2(const int8_t* codes, int32_t m,
                                                      int64_t begin, int64_t blocks,
                                                      int16_t* out) {
    const int32_t pairs = m / 2;
    for (int64_t b = 0; b < blocks; ++b) {
        const int8_t* rows = codes + (begin + b * 16) * m;
        int16_t* blk = out + b * 16 * m;
        for (int32_t t0 = 0; t0 < pairs; t0 += 16) {
            // Up to sixteen pairs are transposed at a time. With m = 72 there are 36 pairs,
            // handled as 16, 16 and 4.
            const int32_t np = std::min(16, pairs - t0);
            __m256i r[16];
            for (int l = 0; l < 16; ++l) {
                const int8_t* src = rows + l * m + 2 * t0;
                if (np == 16) {
                    r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
                } else {
                    // A short tile is copied into a zeroed buffer so that the load does not run
                    // past the row, which for the last row could be past the array. The zeros end
                    // up in transposed rows from np on, which are not written out.
                    alignas(32) int8_t part[32] = {};
                    std::memcpy(part, src, static_cast<size_t>(2 * np));
                    r[l] = _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
                }
            }
            transpose16x16_epi16(r);
            for (int32_t t = 0; t < np; ++t) {
                __m256i* to = reinterpret_cast<__m256i*>(blk + 32 * (t0 + t));
                // The low sixteen bytes are the pair's codes for vectors 0 to 7 and the high
                // sixteen those for 8 to 15. Widening them in that order fills the pair's 32
                // output entries exactly as block_codes_scalar does.
                _mm256_storeu_si256(to, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(r[t])));
                _mm256_storeu_si256(to + 1, _mm256_cvtepi8_epi16(_mm256_extracti128_si256(r[t], 1)));
            }
        }
    }
}

void block_codes(const int8_t* codes, int32_t m, int64_t begin, int64_t blocks, int16_t* out) {
    if (ostrel_common::cpu_has_avx2()) {
        block_codes_avx2(codes, m, begin, blocks, out);
    } else {
        block_codes_scalar(codes, m, begin, blocks, out);
    }
}

void block_codes_scalar(const int8_t* codes, int32_t m, int64_t begin, int64_t blocks,
                        int16_t* out) {
    const int32_t pairs = m / 2;
    for (int64_t b = 0; b < blocks; ++b) {
        const int8_t* rows = codes + (begin + b * 16) * m;
        int16_t* blk = out + b * 16 * m;
        for (int l = 0; l < 16; ++l)
            for (int32_t t = 0; t < pairs; ++t) {
                // Pair t of vector l goes to entries 32 * t + 2 * l and the one after it: pair 3
                // of vector 5 lands at 106 and 107.
                blk[32 * t + 2 * l] = rows[l * m + 2 * t];
                blk[32 * t + 2 * l + 1] = rows[l * m + 2 * t + 1];
            }
    }
}

// Runs each query over all blocks in turn. Query j writes to its own ids[j] and ubs[j], which need
// 16 * blocks entries each, and its number of survivors goes to counts[j]. The codes in blocked
// are counted from begin, whereas the norms and resid values are looked up by the absolute vector
// number.
void group_pass_scalar(const CodePass* const* passes_of, const float* thresholds, int nq,
                       const int16_t* blocked, int64_t begin, int64_t blocks, int32_t* const* ids,
                       float* const* ubs, int64_t* counts) {
    for (int j = 0; j < nq; ++j) {
        const CodePass& s = *passes_of[j];
        int64_t n = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            const int16_t* blk = blocked + b * 16 * s.m;
            for (int l = 0; l < 16; ++l) {
                int32_t sum = 0;
                for (int32_t t = 0; t < s.m / 2; ++t)
                    sum += static_cast<int32_t>(blk[32 * t + 2 * l]) * s.w16[2 * t] +
                           static_cast<int32_t>(blk[32 * t + 2 * l + 1]) * s.w16[2 * t + 1];
                const int64_t i = begin + b * 16 + l;
                const float ub = pass_bound(s, i, sum);
                if (passes(s, thresholds[j], i, ub)) {
                    ids[j][n] = static_cast<int32_t>(i);
                    ubs[j][n] = ub;
                    ++n;
                }
            }
        }
        counts[j] = n;
    }
}

namespace {

// The group pass's test of eight lanes in two steps: a cheaper form of the test, loosened by
// more than its float rounding can change (a superset of the lanes that pass), then `passes`
// itself on the few lanes left, so that the decisions and bounds are code_pass's own. Under L2
// t - 2 ub <= thr + t rel is rearranged to nn^2 (1 - rel) - 2 qresid resid
// <= 2 wscale sum + (thr + 2 slack - qn2 (1 - rel)), nn^2 (1 - rel) taken from `scaled`.
struct GroupTest {
    const CodePass& s;
    float threshold;
    __m256 two_qresid, two_wscale, bias, wscale, qresid, cos_bias;

    __attribute__((target("avx2"))) GroupTest(const CodePass& pass, float thr, float norm_max)
        : s(pass), threshold(thr) {
        const float keep = 1.0f - pass.rel;
        // Float rounding of either form stays far below this (terms up to norm_max^2 + qn2).
        const float margin = 1e-5f * (norm_max * norm_max + pass.qn2) + 1e-30f;
        two_qresid = _mm256_set1_ps(2.0f * pass.qresid);
        two_wscale = _mm256_set1_ps(2.0f * pass.wscale);
        // Collects the terms that do not depend on the vector. With rel 0, nn 3, qn2 16, resid
        // 0.5, qresid 2, wscale 0.01, sum 900, slack 0.1 and thr 6, `passes` compares 25 - 20.2 =
        // 4.8 with 6. The rearranged form compares 9 - 2 = 7 with 18 - 9.8 = 8.2. The gap is 1.2
        // both times, before margin widens it.
        bias = _mm256_set1_ps(thr + 2.0f * pass.slack - pass.qn2 * keep + margin);
        wscale = _mm256_set1_ps(pass.wscale);
        qresid = _mm256_set1_ps(pass.qresid);
        // Under cosine and inner product the bound's terms reach |x| |q| (and the threshold).
        const float cos_margin =
            1e-5f * (norm_max * pass.qnorm + std::fabs(thr) + pass.slack) + 1e-5f;
        // Slack is moved from the bound to the threshold side, which saves an addition per batch.
        // Subtracting the margin lowers the limit, so rounding can only admit extra lanes.
        cos_bias = _mm256_set1_ps(thr - pass.abs_allow - pass.slack - cos_margin);
    }

    // Lanes of vectors i .. i + 7 (sums in sum, their nn^2 (1 - rel) at scaled) that may
    // pass; L2: whether s.mode is 0.
    template <bool L2>
    __attribute__((target("avx2,fma"))) unsigned candidates(int64_t i, __m256i sum,
                                                            const float* scaled) const {
        const __m256 f = _mm256_cvtepi32_ps(sum);
        // This first test reads the float array resid directly, so a group pass needs that array
        // for all vectors of its blocks.
        const __m256 r = _mm256_loadu_ps(s.resid + i);
        if constexpr (L2) {
            // Fused operations round differently from code_pass, which is acceptable here because
            // the margin in bias absorbs it and `append` makes the final decision.
            const __m256 lhs = _mm256_fnmadd_ps(two_qresid, r, _mm256_loadu_ps(scaled));
            const __m256 rhs = _mm256_fmadd_ps(two_wscale, f, bias);
            return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(lhs, rhs, _CMP_LE_OQ)));
        }
        const __m256 ub = _mm256_fmadd_ps(wscale, f, _mm256_mul_ps(r, qresid));
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(ub, cos_bias, _CMP_GE_OQ)));
    }

    // Appends the lanes of mask that pass code_pass's own test at ids/ubs + n; the new count.
    __attribute__((target("avx2"))) int64_t append(unsigned mask, int64_t i, __m256i sum,
                                                   int32_t* ids, float* ubs, int64_t n) const {
        alignas(32) int32_t v[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(v), sum);
        while (mask) {
            const int l = __builtin_ctz(mask);
            mask &= mask - 1;
            // The bound is recomputed from the exact integer sum in the scalar form, so the stored
            // value is the one code_pass would store.
            const float ub = pass_bound(s, i + l, v[l]);
            if (!passes(s, threshold, i + l, ub)) continue;
            ids[n] = static_cast<int32_t>(i + l);
            ubs[n] = ub;
            ++n;
        }
        return n;
    }
};

// Four queries over one block of sixteen vectors (their nn^2 (1 - rel) at scaled): each pair
// of widened codes meets every query's pair of weights.
template <bool L2>
__attribute__((target("avx2,fma"))) void group_block4(const GroupTest* const* tests,
                                                      const int32_t (*w2)[kMaxPairs],
                                                      int32_t pairs, const int16_t* c, int64_t i0,
                                                      const float* scaled, int32_t* const* ids,
                                                      float* const* ubs, int64_t* counts) {
    // Two accumulators per query: lo for vectors 0 to 7 of the block, hi for 8 to 15.
    __m256i lo0 = _mm256_setzero_si256(), lo1 = lo0, lo2 = lo0, lo3 = lo0;
    __m256i hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
#pragma GCC unroll 2
    for (int32_t t = 0; t < pairs; ++t) {
        // The codes of a pair are loaded once and used by four queries, which is the gain over
        // four separate passes. They are already int16, so no widening is needed here.
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 * t));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 * t + 16));
        __m256i w = _mm256_set1_epi32(w2[0][t]);
        lo0 = _mm256_add_epi32(lo0, _mm256_madd_epi16(a, w));
        hi0 = _mm256_add_epi32(hi0, _mm256_madd_epi16(d, w));
        w = _mm256_set1_epi32(w2[1][t]);
        lo1 = _mm256_add_epi32(lo1, _mm256_madd_epi16(a, w));
        hi1 = _mm256_add_epi32(hi1, _mm256_madd_epi16(d, w));
        w = _mm256_set1_epi32(w2[2][t]);
        lo2 = _mm256_add_epi32(lo2, _mm256_madd_epi16(a, w));
        hi2 = _mm256_add_epi32(hi2, _mm256_madd_epi16(d, w));
        w = _mm256_set1_epi32(w2[3][t]);
        lo3 = _mm256_add_epi32(lo3, _mm256_madd_epi16(a, w));
        hi3 = _mm256_add_epi32(hi3, _mm256_madd_epi16(d, w));
    }
    // Joins the two halves into one mask, vectors 0 to 7 in the low byte and 8 to 15 in the next:
    // low 0b1 and high 0b10 give 0x201, vectors 0 and 9.
    const unsigned m0 = tests[0]->candidates<L2>(i0, lo0, scaled) |
                        tests[0]->candidates<L2>(i0 + 8, hi0, scaled + 8) << 8;
    const unsigned m1 = tests[1]->candidates<L2>(i0, lo1, scaled) |
                        tests[1]->candidates<L2>(i0 + 8, hi1, scaled + 8) << 8;
    const unsigned m2 = tests[2]->candidates<L2>(i0, lo2, scaled) |
                        tests[2]->candidates<L2>(i0 + 8, hi2, scaled + 8) << 8;
    const unsigned m3 = tests[3]->candidates<L2>(i0, lo3, scaled) |
                        tests[3]->candidates<L2>(i0 + 8, hi3, scaled + 8) << 8;
    if ((m0 | m1 | m2 | m3) == 0) return;
    const unsigned masks[4] = {m0, m1, m2, m3};
    const __m256i lo[4] = {lo0, lo1, lo2, lo3}, hi[4] = {hi0, hi1, hi2, hi3};
    for (int j = 0; j < 4; ++j) {
        if (masks[j] == 0) continue;
        // The low half is appended before the high half so that ids ascend, and the second call
        // starts at the count the first one returned.
        counts[j] = tests[j]->append(masks[j] & 0xffu, i0, lo[j], ids[j], ubs[j], counts[j]);
        counts[j] = tests[j]->append(masks[j] >> 8, i0 + 8, hi[j], ids[j], ubs[j], counts[j]);
    }
}

}  // namespace

__attribute__((target("avx2,fma"))) void group_pass_avx2(const CodePass* const* passes_of,
                                                         const float* thresholds, int nq,
                                                         const int16_t* blocked, int64_t begin,
                                                         int64_t blocks, int32_t* const* ids,
                                                         float* const* ubs, int64_t* counts) {
    // Returns before passes_of[0] is read, which does not exist when nq is 0. With no blocks the
    // counts must still be set to 0.
    if (nq <= 0 || blocks <= 0) {
        for (int j = 0; j < nq; ++j) counts[j] = 0;
        return;
    }
    // m, mode, rel and norms are taken from the first query for the whole group, so the passes of
    // one call have to agree on them. Weights, threshold and query norms may differ.
    const CodePass& first = *passes_of[0];
    const int32_t m = first.m, pairs = m / 2;
    // nn^2 (1 - rel) of the step's vectors, for every query's test; and the largest norm.
    const int64_t n = 16 * blocks;
    std::vector<float> scaled_buf(static_cast<size_t>(n));
    const __m256 keep = _mm256_set1_ps(1.0f - first.rel);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 top = _mm256_setzero_ps();
    for (int64_t v = 0; v < n; v += 8) {  // n is a multiple of sixteen
        // The float norms are needed in every mode here, because their largest magnitude sets the
        // rounding margins of GroupTest.
        const __m256 nn = _mm256_loadu_ps(first.norms + begin + v);
        _mm256_storeu_ps(scaled_buf.data() + v, _mm256_mul_ps(_mm256_mul_ps(nn, nn), keep));
        // Clearing the sign bit gives the absolute value before the maximum is taken.
        top = _mm256_max_ps(top, _mm256_andnot_ps(sign, nn));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top);
    const float norm_max = *std::max_element(lanes, lanes + 8);
    for (int j0 = 0; j0 < nq; j0 += 4) {
        const int q = std::min(4, nq - j0);
        alignas(32) int32_t w2[4][kMaxPairs] = {};
        // GroupTest has a reference member and no default constructor, so the slots start empty
        // and are constructed in place.
        std::optional<GroupTest> held[4];
        const GroupTest* tests[4] = {};
        // A tile of fewer than four repeats its last query; only the real ones are counted.
        for (int j = 0; j < 4; ++j) {
            // With nq = 6 the second tile has j0 = 4 and q = 2, so its slots take queries 4, 5, 5,
            // 5.
            const int src = j0 + std::min(j, q - 1);
            pair_weights(*passes_of[src], w2[j]);
            tests[j] = &held[j].emplace(*passes_of[src], thresholds[src], norm_max);
        }
        // The repeated slots still write results, and these buffers receive them so that the
        // caller's arrays are not touched. A full tile needs none and both vectors are empty.
        std::vector<int32_t> spare_ids(static_cast<size_t>(4 - q) * n);
        std::vector<float> spare_ubs(static_cast<size_t>(4 - q) * n);
        int32_t* tile_ids[4];
        float* tile_ubs[4];
        int64_t tile_counts[4] = {0, 0, 0, 0};
        for (int j = 0; j < 4; ++j) {
            tile_ids[j] = j < q ? ids[j0 + j] : spare_ids.data() + (j - q) * n;
            tile_ubs[j] = j < q ? ubs[j0 + j] : spare_ubs.data() + (j - q) * n;
        }
        // Taking the block kernel as an argument lets the metric be chosen once per tile instead
        // of once per block.
        const auto run = [&](auto block) {
            for (int64_t b = 0; b < blocks; ++b)
                block(tests, w2, pairs, blocked + b * 16 * m, begin + b * 16,
                      scaled_buf.data() + b * 16, tile_ids, tile_ubs, tile_counts);
        };
        if (first.mode == 0) {
            run(group_block4<true>);
        } else {
            run(group_block4<false>);
        }
        for (int j = 0; j < q; ++j) counts[j0 + j] = tile_counts[j];
    }
}

void group_pass(const CodePass* const* passes_of, const float* thresholds, int nq,
                const int16_t* blocked, int64_t begin, int64_t blocks, int32_t* const* ids,
                float* const* ubs, int64_t* counts) {
    if (ostrel_common::cpu_has_avx2()) {
        group_pass_avx2(passes_of, thresholds, nq, blocked, begin, blocks, ids, ubs, counts);
    } else {
        group_pass_scalar(passes_of, thresholds, nq, blocked, begin, blocks, ids, ubs, counts);
    }
}

// ------------------------------------------------------------------ exact scores

namespace {

// The squared distance, without a root, summed in component order as each lane of tile8 does. No
// components give 0.
template <typename T>
float exact_l2_t(const T* row, const float* q, int32_t dim) {
    float s = 0.0f;
    for (int32_t i = 0; i < dim; ++i) {
        const float d = static_cast<float>(row[i]) - q[i];
        s = s + d * d;
    }
    return s;
}

// Gathers the three sums of a cosine in one walk over the row. The query norm is summed again on
// each call, which makes the function usable for a single row with no prepared state.
template <typename T>
float exact_cos_t(const T* row, const float* q, int32_t dim) {
    if (dim < 1) return 0.0f;
    float dot = 0.0f, xx = 0.0f, qq = 0.0f;
    for (int32_t i = 0; i < dim; ++i) {
        const float x = static_cast<float>(row[i]);
        dot = dot + x * q[i];
        xx = xx + x * x;
        qq = qq + q[i] * q[i];
    }
    return cosine_of(dot, xx, qq);
}

template <typename T>
float exact_dot_t(const T* row, const float* q, int32_t dim) {
    float dot = 0.0f;
    for (int32_t i = 0; i < dim; ++i) dot = dot + static_cast<float>(row[i]) * q[i];
    return dot;
}

// l2 takes precedence over dot, and cosine applies when neither is set. Scores are returned as
// they are, so smaller is better under l2 and larger under the other two.
template <typename T>
float exact_one(const ExactRows& rows, const T* row, const float* q) {
    if (rows.l2) return exact_l2_t(row, q, rows.dim);
    return rows.dot ? exact_dot_t(row, q, rows.dim) : exact_cos_t(row, q, rows.dim);
}

}  // namespace

float exact_l2_u8(const uint8_t* row, const float* q, int32_t dim) { return exact_l2_t(row, q, dim); }
float exact_l2_f32(const float* row, const float* q, int32_t dim) { return exact_l2_t(row, q, dim); }
float exact_cos_u8(const uint8_t* row, const float* q, int32_t dim) { return exact_cos_t(row, q, dim); }
float exact_cos_f32(const float* row, const float* q, int32_t dim) { return exact_cos_t(row, q, dim); }
float exact_dot_u8(const uint8_t* row, const float* q, int32_t dim) { return exact_dot_t(row, q, dim); }
float exact_dot_f32(const float* row, const float* q, int32_t dim) { return exact_dot_t(row, q, dim); }

void exact_scores_scalar(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                         const float* q, float* out) {
    const int64_t dim = rows.dim;
    for (int64_t j = 0; j < n; ++j) {
        // A null ids selects the consecutive rows from first on; otherwise first is ignored. The
        // score of the j-th requested row goes to out[j], whatever the order of the ids.
        const int64_t id = ids ? ids[j] : first + j;
        out[j] = rows.f32 ? exact_one(rows, rows.f32 + id * dim, q)
                          : exact_one(rows, rows.u8 + id * dim, q);
    }
}

void exact_scores_avx2(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                       const float* q, float* out) {
    // Rows without components go to the scalar version, which scores each of them 0 under all
    // three metrics.
    if (rows.dim < 1) {
        exact_scores_scalar(rows, ids, first, n, q, out);
    } else if (rows.f32) {
        exact_scores_avx2_t(rows.f32, rows, ids, first, n, q, out);
    } else {
        exact_scores_avx2_t(rows.u8, rows, ids, first, n, q, out);
    }
}

void exact_scores(const ExactRows& rows, const int32_t* ids, int64_t first, int64_t n,
                  const float* q, float* out) {
    if (ostrel_common::cpu_has_avx2()) {
        exact_scores_avx2(rows, ids, first, n, q, out);
    } else {
        exact_scores_scalar(rows, ids, first, n, q, out);
    }
}

}  // namespace ostrel_tavrina::detail
