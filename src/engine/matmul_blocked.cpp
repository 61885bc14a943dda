// The blocked order of matmul (see matmul.hpp): sixteen fused partial sums per output, lanes =
// partial sums, then a fixed pairwise reduction. The scalar twin spells the order out; the
// AVX2 kernel holds the sixteen partials in two registers, the AVX-512 kernel in one.
//
// Register blocking: R rows x NV vectors of outputs at a time, so that each weight vector
// loaded (and widened) serves NV vectors and each input vector R rows. The blocking changes
// which outputs are computed together, never the operations of one output.
// GCC 12 warns about the deliberately undefined upper lanes inside its own AVX-512 casts
// (avx512fintrin.h, __Y): a false positive of the intrinsics header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cmath>

#include "engine/matmul_rows.hpp"

#define OSTREL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define OSTREL_AVX512 __attribute__((target("avx512f")))

namespace ostrel_nano {
namespace engine_detail {
namespace {

using ostrel_common::IsaLevel;

constexpr std::size_t kLanes = 16;

// ------------------------------------------------------------------ scalar twin

template <WeightType T>
void rows_scalar(float* out, const float* x, std::size_t n_vec, const uint8_t* W, std::size_t in,
                 std::size_t out_dim, std::size_t r0, std::size_t r1) {
    const std::size_t row_bytes = in * weight_type_size(T);
    const std::size_t in16 = in - in % kLanes;
    for (std::size_t o = r0; o < r1; ++o) {
        const uint8_t* row = W + o * row_bytes;
        for (std::size_t v = 0; v < n_vec; ++v) {
            const float* xv = x + v * in;
            float p[kLanes] = {};
            for (std::size_t d = 0; d < in16; d += kLanes)
                for (std::size_t k = 0; k < kLanes; ++k)
                    p[k] = std::fma(load_weight<T>(row, d + k), xv[d + k], p[k]);
            for (std::size_t s = kLanes / 2; s >= 1; s /= 2)
                for (std::size_t k = 0; k < s; ++k) p[k] = p[k] + p[k + s];
            float r = p[0];
            for (std::size_t d = in16; d < in; ++d) r = std::fma(load_weight<T>(row, d), xv[d], r);
            out[v * out_dim + o] = r;
        }
    }
}

// ------------------------------------------------------------------ vector kernels

// Eight lanes q[0..7] -> ((q0 + q4) + (q2 + q6)) + ((q1 + q5) + (q3 + q7)): the last three
// steps of the reduction.
OSTREL_AVX2 inline float reduce8(__m256 q) {
    __m128 v = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

struct Avx2Ops {
    struct V {
        __m256 lo, hi;  // partial sums 0..7 and 8..15
    };
    OSTREL_AVX2 static V zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
    OSTREL_AVX2 static V fma(V w, V x, V acc) {
        return {_mm256_fmadd_ps(w.lo, x.lo, acc.lo), _mm256_fmadd_ps(w.hi, x.hi, acc.hi)};
    }
    OSTREL_AVX2 static V load_x(const float* p) {
        return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
    }
    template <WeightType T>
    OSTREL_AVX2 static V load_w(const uint8_t* row, std::size_t d) {
        if constexpr (T == WeightType::F32) {
            return load_x(reinterpret_cast<const float*>(row) + d);
        } else {
            const __m128i* p = reinterpret_cast<const __m128i*>(row + 2 * d);
            const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
            if constexpr (T == WeightType::F16) {
                return {_mm256_cvtph_ps(a), _mm256_cvtph_ps(b)};
            } else {
                return {_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(a), 16)),
                        _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(b), 16))};
            }
        }
    }
    OSTREL_AVX2 static float reduce(V p) { return reduce8(_mm256_add_ps(p.lo, p.hi)); }
};

struct Avx512Ops {
    using V = __m512;
    OSTREL_AVX512 static V zero() { return _mm512_setzero_ps(); }
    OSTREL_AVX512 static V fma(V w, V x, V acc) { return _mm512_fmadd_ps(w, x, acc); }
    OSTREL_AVX512 static V load_x(const float* p) { return _mm512_loadu_ps(p); }
    template <WeightType T>
    OSTREL_AVX512 static V load_w(const uint8_t* row, std::size_t d) {
        return load16<T>(row, d);
    }
    OSTREL_AVX512 static float reduce(V p) {
        const __m256 lo = _mm512_castps512_ps256(p);
        const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1));
        return reduce8_512(_mm256_add_ps(lo, hi));
    }
    // reduce8 compiled for this target (a function of another target cannot be inlined here)
    OSTREL_AVX512 static float reduce8_512(__m256 q) {
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
        v = _mm_add_ps(v, _mm_movehl_ps(v, v));
        v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
};

// R rows from o0 x NV vectors, in full: sixteen-lane steps, reduction, fused tail.
#define OSTREL_BLOCK_KERNEL(ATTR, Ops)                                                          \
    template <WeightType T, int R, int NV>                                                      \
    ATTR void block_##Ops(float* out, std::size_t out_dim, const float* x, std::size_t in,      \
                          const uint8_t* W, std::size_t o0) {                                   \
        const std::size_t row_bytes = in * weight_type_size(T);                                 \
        const std::size_t in16 = in - in % kLanes;                                              \
        const uint8_t* rows = W + o0 * row_bytes;                                               \
        typename Ops::V acc[R][NV];                                                             \
        _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r)                                     \
            _Pragma("GCC unroll 4") for (int v = 0; v < NV; ++v) acc[r][v] = Ops::zero();       \
        for (std::size_t d = 0; d < in16; d += kLanes) {                                        \
            typename Ops::V xs[NV];                                                             \
            _Pragma("GCC unroll 4") for (int v = 0; v < NV; ++v) xs[v] =                        \
                Ops::load_x(x + v * in + d);                                                    \
            _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {                               \
                const typename Ops::V w = Ops::template load_w<T>(rows + r * row_bytes, d);     \
                _Pragma("GCC unroll 4") for (int v = 0; v < NV; ++v) acc[r][v] =                \
                    Ops::fma(w, xs[v], acc[r][v]);                                              \
            }                                                                                   \
        }                                                                                       \
        for (int r = 0; r < R; ++r) {                                                           \
            const uint8_t* row = rows + r * row_bytes;                                          \
            for (int v = 0; v < NV; ++v) {                                                      \
                float s = Ops::reduce(acc[r][v]);                                               \
                for (std::size_t d = in16; d < in; ++d)                                         \
                    s = std::fma(load_weight<T>(row, d), x[v * in + d], s);                     \
                out[v * out_dim + o0 + r] = s;                                                  \
            }                                                                                   \
        }                                                                                       \
    }                                                                                           \
                                                                                                \
    template <WeightType T, int R>                                                              \
    ATTR void vecs_##Ops(float* out, std::size_t out_dim, const float* x, std::size_t n_vec,    \
                         std::size_t in, const uint8_t* W, std::size_t o0) {                    \
        std::size_t v = 0;                                                                      \
        for (; v + 4 <= n_vec; v += 4)                                                          \
            block_##Ops<T, R, 4>(out + v * out_dim, out_dim, x + v * in, in, W, o0);            \
        float* ov = out + v * out_dim;                                                          \
        const float* xv = x + v * in;                                                           \
        switch (n_vec - v) {                                                                    \
            case 3:                                                                             \
                block_##Ops<T, R, 3>(ov, out_dim, xv, in, W, o0);                               \
                break;                                                                          \
            case 2:                                                                             \
                block_##Ops<T, R, 2>(ov, out_dim, xv, in, W, o0);                               \
                break;                                                                          \
            case 1:                                                                             \
                block_##Ops<T, R, 1>(ov, out_dim, xv, in, W, o0);                               \
                break;                                                                          \
            default:                                                                            \
                break;                                                                          \
        }                                                                                       \
    }                                                                                           \
                                                                                                \
    template <WeightType T>                                                                     \
    ATTR void rows_##Ops(float* out, const float* x, std::size_t n_vec, const uint8_t* W,       \
                         std::size_t in, std::size_t out_dim, std::size_t r0, std::size_t r1) { \
        std::size_t o = r0;                                                                     \
        for (; o + 4 <= r1; o += 4) vecs_##Ops<T, 4>(out, out_dim, x, n_vec, in, W, o);         \
        for (; o < r1; ++o) vecs_##Ops<T, 1>(out, out_dim, x, n_vec, in, W, o);                 \
    }

OSTREL_BLOCK_KERNEL(OSTREL_AVX2, Avx2Ops)
OSTREL_BLOCK_KERNEL(OSTREL_AVX512, Avx512Ops)

template <WeightType T>
RowsFn pick(IsaLevel isa) {
    switch (isa) {
        case IsaLevel::Avx512:
            return rows_Avx512Ops<T>;
        case IsaLevel::Avx2:
            return rows_Avx2Ops<T>;
        default:
            return rows_scalar<T>;
    }
}

}  // namespace

RowsFn blocked_rows(WeightType type, IsaLevel isa) {
    switch (type) {
        case WeightType::F16:
            return pick<WeightType::F16>(isa);
        case WeightType::BF16:
            return pick<WeightType::BF16>(isa);
        default:
            return pick<WeightType::F32>(isa);
    }
}

}  // namespace engine_detail
}  // namespace ostrel_nano
