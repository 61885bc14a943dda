// The sequential order over weights packed in panels of 16 rows (PackedRows, matmul.hpp).
//
// Lane r of a panel's column d is W[o + r][d], so each lane accumulates its own row in index
// order, multiply then add, exactly the scalar loop: the same operations as the row-major
// kernels, read as one stream and without transposing tiles in registers.
// GCC 12 warns about the deliberately undefined upper lanes inside its own AVX-512 casts
// (avx512fintrin.h, __Y): a false positive of the intrinsics header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/matmul_rows.hpp"

#define OSTREL_AVX2 __attribute__((target("avx2,f16c")))
#define OSTREL_AVX512 __attribute__((target("avx512f")))

namespace ostrel_nano {
namespace engine_detail {

PackedRows::PackedRows(WeightRef W, int32_t in_dim, int32_t out_dim) {
    const std::size_t in = static_cast<std::size_t>(std::max(in_dim, 0));
    const std::size_t rows = static_cast<std::size_t>(std::max(out_dim, 0));
    const std::size_t size = weight_type_size(W.type);
    const std::size_t stride = panel_stride(W.type, in);
    const std::size_t panels = (rows + kPanel - 1) / kPanel;
    bytes_.assign(std::max<std::size_t>(panels * stride, ostrel_common::kLineBytes), 0);
    for (std::size_t o = 0; o < rows; ++o) {
        const uint8_t* row = W.data + o * in * size;
        uint8_t* panel = bytes_.data() + (o / kPanel) * stride + (o % kPanel) * size;
        for (std::size_t d = 0; d < in; ++d)
            std::memcpy(panel + d * kPanel * size, row + d * size, size);
    }
}

namespace {

constexpr std::size_t kPanel = PackedRows::kPanel;
// Bytes ahead of a panel's current column that are requested while it is read: the panel
// streams (two per thread) run ahead of the hardware prefetcher's reach.
constexpr std::size_t kPrefetchAhead = 4096;

// (an address past the copy's end is only a hint: prefetches never fault)
inline void prefetch(const uint8_t* at) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(at) + kPrefetchAhead),
                 _MM_HINT_T0);
}

// ------------------------------------------------------------------ AVX2
// A panel column is two 8-lane halves.

template <WeightType T>
OSTREL_AVX2 inline __m256 load8(const uint8_t* at) {
    if constexpr (T == WeightType::F32) {
        return _mm256_load_ps(reinterpret_cast<const float*>(at));
    } else {
        const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(at));
        if constexpr (T == WeightType::F16)
            return _mm256_cvtph_ps(h);
        else
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
}

// NP panels from panel p0, NV vectors; rows at or past out_dim are not written.
template <WeightType T, int NP, int NV>
OSTREL_AVX2 void panels_avx2(float* out, std::size_t out_dim, const float* x, std::size_t in,
                             const uint8_t* P, std::size_t p0) {
    constexpr std::size_t kCol = kPanel * weight_type_size(T);
    const std::size_t stride = PackedRows::panel_stride(T, in);
    __m256 acc[NP][2][NV];
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[p][0][v] = acc[p][1][v] = _mm256_setzero_ps();
    for (std::size_t d = 0; d < in; ++d) {
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            const uint8_t* col = P + (p0 + p) * stride + d * kCol;
            prefetch(col);
            const __m256 lo = load8<T>(col), hi = load8<T>(col + kCol / 2);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) {
                const __m256 xv = _mm256_broadcast_ss(x + v * in + d);
                acc[p][0][v] = _mm256_add_ps(acc[p][0][v], _mm256_mul_ps(lo, xv));
                acc[p][1][v] = _mm256_add_ps(acc[p][1][v], _mm256_mul_ps(hi, xv));
            }
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
        const std::size_t o = (p0 + p) * kPanel;
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            float* dst = out + v * out_dim + o;
            if (o + kPanel <= out_dim) {
                _mm256_storeu_ps(dst, acc[p][0][v]);
                _mm256_storeu_ps(dst + 8, acc[p][1][v]);
            } else {
                alignas(32) float tmp[kPanel];
                _mm256_store_ps(tmp, acc[p][0][v]);
                _mm256_store_ps(tmp + 8, acc[p][1][v]);
                std::copy(tmp, tmp + (out_dim - o), dst);
            }
        }
    }
}

// ------------------------------------------------------------------ AVX-512

template <WeightType T, int NP, int NV>
OSTREL_AVX512 void panels_avx512(float* out, std::size_t out_dim, const float* x, std::size_t in,
                                 const uint8_t* P, std::size_t p0) {
    constexpr std::size_t kCol = kPanel * weight_type_size(T);
    const std::size_t stride = PackedRows::panel_stride(T, in);
    __m512 acc[NP][NV];
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[p][v] = _mm512_setzero_ps();
    for (std::size_t d = 0; d < in; ++d) {
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) {
            const uint8_t* col = P + (p0 + p) * stride + d * kCol;
            prefetch(col);
            const __m512 w = load16<T>(col, 0);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v)
                acc[p][v] = _mm512_add_ps(acc[p][v], _mm512_mul_ps(w, _mm512_set1_ps(x[v * in + d])));
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
        const std::size_t o = (p0 + p) * kPanel;
        const __mmask16 keep =
            o + kPanel <= out_dim ? __mmask16(0xffff) : __mmask16((1u << (out_dim - o)) - 1);
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) _mm512_mask_storeu_ps(out + v * out_dim + o, keep, acc[p][v]);
    }
}

// ------------------------------------------------------------------ row ranges

using PanelsFn = void (*)(float*, std::size_t, const float*, std::size_t, const uint8_t*,
                          std::size_t);

template <WeightType T, int NP, int NV>
PanelsFn panels_kernel(ostrel_common::IsaLevel isa) {
    return isa == ostrel_common::IsaLevel::Avx512 ? panels_avx512<T, NP, NV>
                                                  : panels_avx2<T, NP, NV>;
}

// NP panels from p0 for every vector: blocks of four vectors, then the rest.
template <WeightType T, int NP>
void panels_all_vectors(ostrel_common::IsaLevel isa, float* out, std::size_t out_dim,
                        const float* x, std::size_t n_vec, std::size_t in, const uint8_t* P,
                        std::size_t p0) {
    std::size_t v = 0;
    for (; v + 4 <= n_vec; v += 4)
        panels_kernel<T, NP, 4>(isa)(out + v * out_dim, out_dim, x + v * in, in, P, p0);
    float* ov = out + v * out_dim;
    const float* xv = x + v * in;
    switch (n_vec - v) {
        case 3:
            panels_kernel<T, NP, 3>(isa)(ov, out_dim, xv, in, P, p0);
            break;
        case 2:
            panels_kernel<T, NP, 2>(isa)(ov, out_dim, xv, in, P, p0);
            break;
        case 1:
            panels_kernel<T, NP, 1>(isa)(ov, out_dim, xv, in, P, p0);
            break;
        default:
            break;
    }
}

// Rows [r0, r1) of every vector, r0 a multiple of 16; two panels at a time keep two
// independent chains of additions in flight per vector.
template <WeightType T, ostrel_common::IsaLevel Isa>
void packed_rows(float* out, const float* x, std::size_t n_vec, const uint8_t* P, std::size_t in,
                 std::size_t out_dim, std::size_t r0, std::size_t r1) {
    std::size_t p = r0 / kPanel;
    const std::size_t p1 = (r1 + kPanel - 1) / kPanel;
    for (; p + 2 <= p1; p += 2) panels_all_vectors<T, 2>(Isa, out, out_dim, x, n_vec, in, P, p);
    if (p < p1) panels_all_vectors<T, 1>(Isa, out, out_dim, x, n_vec, in, P, p);
}

template <WeightType T>
RowsFn pick(ostrel_common::IsaLevel isa) {
    switch (isa) {
        case ostrel_common::IsaLevel::Avx512:
            return packed_rows<T, ostrel_common::IsaLevel::Avx512>;
        case ostrel_common::IsaLevel::Avx2:
            return packed_rows<T, ostrel_common::IsaLevel::Avx2>;
        default:
            return nullptr;
    }
}

}  // namespace

RowsFn packed_sequential_rows(WeightType type, ostrel_common::IsaLevel isa) {
    return rows_for_type(type, [isa](auto t) { return pick<decltype(t)::value>(isa); });
}

}  // namespace engine_detail
}  // namespace ostrel_nano
