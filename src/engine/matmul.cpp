#include "engine/matmul.hpp"

// GCC 12 warns about the deliberately undefined upper lanes inside its own AVX-512 casts
// (avx512fintrin.h, __Y): a false positive of the intrinsics header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/cpu.hpp"
#include "engine/matmul_rows.hpp"

#define OSTREL_AVX2 __attribute__((target("avx2")))
#define OSTREL_AVX512 __attribute__((target("avx512f")))

namespace ostrel_nano {
namespace engine_detail {
namespace {

// Multiply-adds below which a product runs on the calling thread alone.
constexpr std::size_t kParallelWork = std::size_t{1} << 18;
// Vectors from which 16-bit weights are widened once per chunk of rows.
constexpr std::size_t kWidenVectors = 8;

// ------------------------------------------------------------------ scalar twin

// Rows [r0, r1) of every vector, each sum in index order.
template <WeightType T>
void rows_scalar(float* out, const float* x, std::size_t n_vec, const uint8_t* W, std::size_t in,
                 std::size_t out_dim, std::size_t r0, std::size_t r1) {
    const std::size_t row_bytes = in * weight_type_size(T);
    for (std::size_t o = r0; o < r1; ++o) {
        const uint8_t* row = W + o * row_bytes;
        for (std::size_t v = 0; v < n_vec; ++v) {
            const float* xv = x + v * in;
            float acc = 0.0f;
            for (std::size_t d = 0; d < in; ++d) acc = acc + load_weight<T>(row, d) * xv[d];
            out[v * out_dim + o] = acc;
        }
    }
}

// ------------------------------------------------------------------ AVX2
//
// An 8 x 8 tile (8 rows, 8 columns) is loaded and transposed in registers so that lane r of
// column vector j holds W[o + r][d + j]. Each lane then accumulates its own row in index order
// (multiply, then add), which is exactly the scalar loop, eight rows at a time.

// Exact widening of eight halves held in the low 16 bits of 32-bit lanes (see
// half_bits_to_float).
OSTREL_AVX2 inline __m256 half8_to_float(__m256i h) {
    const __m256i em = _mm256_and_si256(h, _mm256_set1_epi32(0x7fff));
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(h, _mm256_set1_epi32(0x8000)), 16);
    const __m256i normal =
        _mm256_add_epi32(_mm256_slli_epi32(em, 13), _mm256_set1_epi32(112 << 23));
    const __m256i special =
        _mm256_or_si256(_mm256_set1_epi32(0x7f800000),
                        _mm256_slli_epi32(_mm256_and_si256(em, _mm256_set1_epi32(0x3ff)), 13));
    const __m256 sub = _mm256_mul_ps(_mm256_cvtepi32_ps(em), _mm256_set1_ps(5.9604645e-08f));
    const __m256i is_special = _mm256_cmpgt_epi32(em, _mm256_set1_epi32(0x7bff));
    const __m256i is_sub = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x0400), em);
    __m256i bits = _mm256_blendv_epi8(normal, special, is_special);
    bits = _mm256_blendv_epi8(bits, _mm256_castps_si256(sub), is_sub);
    return _mm256_castsi256_ps(_mm256_or_si256(bits, sign));
}

// a[r] = [row r, 4 columns | row r + 4, the same columns] -> c[k] = the k-th of those columns,
// lanes = rows 0..7. One shuffle and two blends replace two shuffles: blends do not compete for
// the shuffle port.
OSTREL_AVX2 inline void transpose4(const __m256 a[4], __m256 c[4]) {
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);                       // a0_0 a1_0 a0_1 a1_1
    const __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);                       // a0_2 a1_2 a0_3 a1_3
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);                       // a2_0 a3_0 a2_1 a3_1
    const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);                       // a2_2 a3_2 a2_3 a3_3
    const __m256 m02 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 3, 2));  // a0_1 a1_1 a2_0 a3_0
    const __m256 m13 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 3, 2));  // a0_3 a1_3 a2_2 a3_2
    c[0] = _mm256_blend_ps(t0, m02, 0xCC);
    c[1] = _mm256_blend_ps(t2, m02, 0x33);
    c[2] = _mm256_blend_ps(t1, m13, 0xCC);
    c[3] = _mm256_blend_ps(t3, m13, 0x33);
}

// c[j] = W[rows 0..7 of `rows`][col + j] as float. Rows r and r + 4 share a register (one per
// 128-bit half) so that the loads do part of the transpose. A 32-bit lane of 16-bit data holds
// columns 2k and 2k + 1: a shift or a mask widens each without a shuffle, and the even and odd
// columns are transposed separately.
template <WeightType T>
OSTREL_AVX2 inline void load_tile(const uint8_t* rows, std::size_t row_bytes, std::size_t col,
                                  __m256 c[8]) {
    const uint8_t* base = rows + col * weight_type_size(T);
    if constexpr (T == WeightType::F32) {
        __m256 lo[4], hi[4], t[4];
#pragma GCC unroll 8
        for (int r = 0; r < 4; ++r) {
            const float* a = reinterpret_cast<const float*>(base + r * row_bytes);
            const float* b = reinterpret_cast<const float*>(base + (r + 4) * row_bytes);
            lo[r] =
                _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
            hi[r] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + 4)),
                                         _mm_loadu_ps(b + 4), 1);
        }
        transpose4(lo, c);
        transpose4(hi, t);
        c[4] = t[0];
        c[5] = t[1];
        c[6] = t[2];
        c[7] = t[3];
    } else {
        __m256 even[4], odd[4], e[4], o[4];
#pragma GCC unroll 8
        for (int r = 0; r < 4; ++r) {
            const __m256i v = _mm256_inserti128_si256(
                _mm256_castsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + r * row_bytes))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (r + 4) * row_bytes)), 1);
            if constexpr (T == WeightType::BF16) {
                even[r] = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
                odd[r] = _mm256_castsi256_ps(
                    _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xffff0000u))));
            } else {
                even[r] = half8_to_float(_mm256_and_si256(v, _mm256_set1_epi32(0xffff)));
                odd[r] = half8_to_float(_mm256_srli_epi32(v, 16));
            }
        }
        transpose4(even, e);
        transpose4(odd, o);
#pragma GCC unroll 8
        for (int k = 0; k < 4; ++k) {
            c[2 * k] = e[k];
            c[2 * k + 1] = o[k];
        }
    }
}

// NB blocks of 8 rows starting at o0, NV vectors: NB * NV independent accumulation chains.
// The small loops are unrolled so that the accumulators live in registers: a round trip through
// memory would add store-forwarding latency to every chain.
template <WeightType T, int NB, int NV>
OSTREL_AVX2 void block_avx2(float* out, std::size_t out_dim, const float* x, std::size_t in,
                            const uint8_t* W, std::size_t o0) {
    const std::size_t row_bytes = in * weight_type_size(T);
    const uint8_t* rows = W + o0 * row_bytes;
    __m256 acc[NB][NV];
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[b][v] = _mm256_setzero_ps();
    std::size_t d = 0;
    for (; d + 8 <= in; d += 8) {
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) {
            __m256 c[8];
            load_tile<T>(rows + 8 * b * row_bytes, row_bytes, d, c);
#pragma GCC unroll 8
            for (int j = 0; j < 8; ++j)
#pragma GCC unroll 8
                for (int v = 0; v < NV; ++v)
                    acc[b][v] = _mm256_add_ps(
                        acc[b][v], _mm256_mul_ps(c[j], _mm256_broadcast_ss(x + v * in + d + j)));
        }
    }
    for (; d < in; ++d) {
#pragma GCC unroll 8
        for (int b = 0; b < NB; ++b) {
            const uint8_t* r = rows + 8 * b * row_bytes;
            const __m256 c = _mm256_setr_ps(
                load_weight<T>(r, d), load_weight<T>(r + row_bytes, d),
                load_weight<T>(r + 2 * row_bytes, d), load_weight<T>(r + 3 * row_bytes, d),
                load_weight<T>(r + 4 * row_bytes, d), load_weight<T>(r + 5 * row_bytes, d),
                load_weight<T>(r + 6 * row_bytes, d), load_weight<T>(r + 7 * row_bytes, d));
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v)
                acc[b][v] =
                    _mm256_add_ps(acc[b][v], _mm256_mul_ps(c, _mm256_broadcast_ss(x + v * in + d)));
        }
    }
#pragma GCC unroll 8
    for (int b = 0; b < NB; ++b)
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) _mm256_storeu_ps(out + v * out_dim + o0 + 8 * b, acc[b][v]);
}

// Rows [r0, r1) of every vector; r0 is a multiple of 8, a tail of fewer than 8 rows runs scalar.
template <WeightType T>
OSTREL_AVX2 void rows_avx2(float* out, const float* x, std::size_t n_vec, const uint8_t* W,
                           std::size_t in, std::size_t out_dim, std::size_t r0, std::size_t r1) {
    std::size_t o = r0;
    if (n_vec == 1) {
        // two row blocks in flight hide the latency of each block's chain of additions
        for (; o + 16 <= r1; o += 16) block_avx2<T, 2, 1>(out, out_dim, x, in, W, o);
        for (; o + 8 <= r1; o += 8) block_avx2<T, 1, 1>(out, out_dim, x, in, W, o);
    } else {
        for (; o + 8 <= r1; o += 8) {
            std::size_t v = 0;
            for (; v + 4 <= n_vec; v += 4)
                block_avx2<T, 1, 4>(out + v * out_dim, out_dim, x + v * in, in, W, o);
            float* ov = out + v * out_dim;
            const float* xv = x + v * in;
            switch (n_vec - v) {
                case 3:
                    block_avx2<T, 1, 3>(ov, out_dim, xv, in, W, o);
                    break;
                case 2:
                    block_avx2<T, 1, 2>(ov, out_dim, xv, in, W, o);
                    break;
                case 1:
                    block_avx2<T, 1, 1>(ov, out_dim, xv, in, W, o);
                    break;
                default:
                    break;
            }
        }
    }
    if (o < r1) rows_scalar<T>(out, x, n_vec, W, in, out_dim, o, r1);
}

// ------------------------------------------------------------------ AVX-512
//
// The same order with sixteen rows per register: a 16 x 16 tile (16 rows, 16 columns) is
// loaded, widened to float and transposed in registers so that lane r of column vector j holds
// W[o + r][d + j]; each lane then accumulates its own row in index order (multiply, then add).

// r[k] = row k of a 16 x 16 tile -> c[j] = column j (lane = row). Three rounds of in-lane
// unpacks and two of 128-bit block shuffles.
OSTREL_AVX512 inline void transpose16(const __m512 r[16], __m512 c[16]) {
    __m512 t[16], u[16];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
// u[4i + k], in 128-bit block b: column 4b + k of rows 4i .. 4i + 3
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 2]);
        const __m512d e = _mm512_castps_pd(t[4 * i + 1]), f = _mm512_castps_pd(t[4 * i + 3]);
        u[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, b));
        u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, b));
        u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(e, f));
        u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(e, f));
    }
// column 4b + k gathers block b of u[k], u[4 + k], u[8 + k], u[12 + k]
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m512 a = _mm512_shuffle_f32x4(u[k], u[4 + k], 0x88);
        const __m512 b = _mm512_shuffle_f32x4(u[k], u[4 + k], 0xdd);
        const __m512 e = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0x88);
        const __m512 f = _mm512_shuffle_f32x4(u[8 + k], u[12 + k], 0xdd);
        c[k] = _mm512_shuffle_f32x4(a, e, 0x88);
        c[8 + k] = _mm512_shuffle_f32x4(a, e, 0xdd);
        c[4 + k] = _mm512_shuffle_f32x4(b, f, 0x88);
        c[12 + k] = _mm512_shuffle_f32x4(b, f, 0xdd);
    }
}

// NB blocks of 16 rows from o0, NV vectors: NB * NV independent accumulation chains.
template <WeightType T, int NB, int NV>
OSTREL_AVX512 void block_avx512(float* out, std::size_t out_dim, const float* x, std::size_t in,
                                const uint8_t* W, std::size_t o0) {
    const std::size_t row_bytes = in * weight_type_size(T);
    const uint8_t* rows = W + o0 * row_bytes;
    __m512 acc[NB][NV];
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) acc[b][v] = _mm512_setzero_ps();
    std::size_t d = 0;
    for (; d + 16 <= in; d += 16) {
#pragma GCC unroll 4
        for (int b = 0; b < NB; ++b) {
            __m512 r[16], c[16];
#pragma GCC unroll 16
            for (int k = 0; k < 16; ++k) r[k] = load16<T>(rows + (16 * b + k) * row_bytes, d);
            transpose16(r, c);
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
#pragma GCC unroll 4
                for (int v = 0; v < NV; ++v)
                    acc[b][v] = _mm512_add_ps(
                        acc[b][v], _mm512_mul_ps(c[j], _mm512_set1_ps(x[v * in + d + j])));
        }
    }
    for (; d < in; ++d) {
#pragma GCC unroll 4
        for (int b = 0; b < NB; ++b) {
            alignas(64) float col[16];
            for (int k = 0; k < 16; ++k)
                col[k] = load_weight<T>(rows + (16 * b + k) * row_bytes, d);
            const __m512 c = _mm512_load_ps(col);
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v)
                acc[b][v] =
                    _mm512_add_ps(acc[b][v], _mm512_mul_ps(c, _mm512_set1_ps(x[v * in + d])));
        }
    }
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) _mm512_storeu_ps(out + v * out_dim + o0 + 16 * b, acc[b][v]);
}

// Rows [r0, r1) of every vector; r0 is a multiple of 16, a tail of fewer than 16 rows takes the
// AVX2 kernel.
template <WeightType T>
OSTREL_AVX512 void rows_avx512(float* out, const float* x, std::size_t n_vec, const uint8_t* W,
                               std::size_t in, std::size_t out_dim, std::size_t r0,
                               std::size_t r1) {
    std::size_t o = r0;
    if (n_vec == 1) {
        for (; o + 32 <= r1; o += 32) block_avx512<T, 2, 1>(out, out_dim, x, in, W, o);
        for (; o + 16 <= r1; o += 16) block_avx512<T, 1, 1>(out, out_dim, x, in, W, o);
    } else {
        for (; o + 16 <= r1; o += 16) {
            std::size_t v = 0;
            for (; v + 4 <= n_vec; v += 4)
                block_avx512<T, 1, 4>(out + v * out_dim, out_dim, x + v * in, in, W, o);
            float* ov = out + v * out_dim;
            const float* xv = x + v * in;
            switch (n_vec - v) {
                case 3:
                    block_avx512<T, 1, 3>(ov, out_dim, xv, in, W, o);
                    break;
                case 2:
                    block_avx512<T, 1, 2>(ov, out_dim, xv, in, W, o);
                    break;
                case 1:
                    block_avx512<T, 1, 1>(ov, out_dim, xv, in, W, o);
                    break;
                default:
                    break;
            }
        }
    }
    if (o < r1) rows_avx2<T>(out, x, n_vec, W, in, out_dim, o, r1);
}

// Rows [r0, r1) of a 16-bit matrix widened into out (float32, row-major), exactly.
void widen_rows(WeightRef W, std::size_t in, std::size_t r0, std::size_t r1, float* out) {
    const std::size_t n = (r1 - r0) * in;
    const uint8_t* src = W.data + r0 * in * 2;
    if (W.type == WeightType::BF16) {
        for (std::size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, src + 2 * i, 2);
            const uint32_t u = static_cast<uint32_t>(h) << 16;
            std::memcpy(out + i, &u, 4);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = weight_at(WeightRef{src, W.type}, i);
    }
}

template <WeightType T>
RowsFn pick_sequential(ostrel_common::IsaLevel isa) {
    // The 16 x 16 tile runs all its shuffles on one port and measured no faster than the 8 x 8
    // tile with blends for F32 and BF16; it pays for F16, which it widens in one instruction.
    switch (isa) {
        case ostrel_common::IsaLevel::Avx512:
            return T == WeightType::F16 ? rows_avx512<T> : rows_avx2<T>;
        case ostrel_common::IsaLevel::Avx2:
            return rows_avx2<T>;
        default:
            return rows_scalar<T>;
    }
}

}  // namespace

RowsFn sequential_rows(WeightType type, ostrel_common::IsaLevel isa) {
    return rows_for_type(type, [isa](auto t) { return pick_sequential<decltype(t)::value>(isa); });
}

void run_in_pieces(const MatmulTask* tasks, int n_tasks, int team,
                   const std::function<void(int, std::size_t, std::size_t)>& run) {
    // The rows of all products, one after the other, go to the threads in pieces taken from
    // the front as the threads come free, each piece 1 / (2 * team) of the rows that remain
    // (at least kMinPiece rows, in multiples of 32): a thread reads long runs of consecutive
    // rows, which the kernels prefetch as one stream, and the last pieces, small, even out the
    // threads' ends. (Chunks of 64 rows made the products of a decoding step about 15% slower:
    // every chunk starts cold.) A piece that spans two products is two calls.
    constexpr std::size_t kMinPiece = 64;
    std::size_t start[kMaxGroup + 1] = {0};
    for (int k = 0; k < n_tasks; ++k)
        start[k + 1] = start[k] + static_cast<std::size_t>(std::max(tasks[k].out_dim, 0));
    const std::size_t total = start[n_tasks];
    std::atomic<std::size_t> next{0};
#pragma omp parallel num_threads(team) if (team > 1)
    {
        const std::size_t share = 2 * static_cast<std::size_t>(omp_get_num_threads());
        for (;;) {
            std::size_t lo = next.load(std::memory_order_relaxed), hi = 0;
            do {
                if (lo >= total) break;
                const std::size_t rest = total - lo;
                const std::size_t piece = std::max(kMinPiece, (rest / share + 31) / 32 * 32);
                hi = lo + std::min(piece, rest);
            } while (!next.compare_exchange_weak(lo, hi, std::memory_order_relaxed));
            if (lo >= total) break;
            for (int k = 0; k < n_tasks; ++k) {
                const std::size_t a = std::max(lo, start[k]), b = std::min(hi, start[k + 1]);
                if (a < b) run(k, a - start[k], b - start[k]);
            }
        }
    }
}

void matmul_group_path(const MatmulTask* tasks, int n_tasks, const float* x, int32_t n_vec,
                       int32_t in_dim, SumOrder order, ostrel_common::IsaLevel isa) {
    if (n_vec < 1 || n_tasks < 1) return;
    if (n_tasks > kMaxGroup) {
        matmul_group_path(tasks, kMaxGroup, x, n_vec, in_dim, order, isa);
        matmul_group_path(tasks + kMaxGroup, n_tasks - kMaxGroup, x, n_vec, in_dim, order, isa);
        return;
    }
    const std::size_t n = static_cast<std::size_t>(n_vec);
    // In the sequential order, threads take chunks of 32 output rows, of any product of the
    // group, as they come free: every output is still one thread's sum, one parallel region
    // serves the whole group, and a thread that the system deschedules holds up one chunk only.
    // The blocked order and quantized products take runs of rows (run_in_pieces); their chunk
    // count (of 64 rows in the blocked order) only decides whether a team is worth starting.
    constexpr std::size_t kChunkRows = 32;
    const std::size_t chunk_rows = order == SumOrder::Blocked ? 2 * kChunkRows : kChunkRows;
    int64_t first_chunk[kMaxGroup + 1] = {0};
    RowsFn kernel[kMaxGroup] = {};
    QuantRowsFn qkernel[kMaxGroup] = {};
    const uint8_t* data[kMaxGroup] = {};
    bool packed[kMaxGroup] = {};
    for (int k = 0; k < n_tasks; ++k) data[k] = tasks[k].W.data;
    std::size_t work = 0;
    int quantized = 0;
    for (int k = 0; k < n_tasks; ++k) {
        const std::size_t rows =
            tasks[k].out_dim > 0 ? static_cast<std::size_t>(tasks[k].out_dim) : 0;
        std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
        if (in_dim < 1) {
            std::fill(tasks[k].out, tasks[k].out + n * rows, 0.0f);
            chunks = 0;
        }
        first_chunk[k + 1] = first_chunk[k] + static_cast<int64_t>(chunks);
        work += n * rows * static_cast<std::size_t>(std::max(in_dim, 0));
        if (weight_type_quantized(tasks[k].W.type)) {
            qkernel[k] = quant_rows(tasks[k].W.type, isa);
            ++quantized;
            if (in_dim % static_cast<int32_t>(weight_block_elements(tasks[k].W.type)) != 0)
                throw std::invalid_argument("matmul: quantized rows must be whole blocks");
            continue;
        }
        kernel[k] = order == SumOrder::Blocked ? blocked_rows(tasks[k].W.type, isa)
                                               : sequential_rows(tasks[k].W.type, isa);
        if (order == SumOrder::Sequential && tasks[k].W.packed != nullptr) {
            const RowsFn packed_kernel = packed_sequential_rows(tasks[k].W.type, isa);
            if (packed_kernel != nullptr) {
                kernel[k] = packed_kernel;
                data[k] = tasks[k].W.packed->data();
                packed[k] = true;
            }
        }
    }
    const int64_t total = first_chunk[n_tasks];
    const bool all_quantized = quantized == n_tasks;
    const std::size_t in = static_cast<std::size_t>(std::max(in_dim, 0));
    const bool parallel = total > 1 && work >= kParallelWork;
    // quantized products share one quantization of the inputs
    QuantActs acts;
    for (int k = 0; k < n_tasks; ++k)
        if (qkernel[k] != nullptr && in_dim > 0) {
            quantize_acts(x, n, in, &acts, isa);
            break;
        }
    const int team = parallel ? omp_get_max_threads() : 1;
    // Quantized and blocked-order products take long runs of rows; the sequential order keeps
    // chunks, whose size its widening buffers and panel kernels are made for.
    if (in > 0 && (all_quantized || order == SumOrder::Blocked)) {
        run_in_pieces(tasks, n_tasks, team, [&](int k, std::size_t r0, std::size_t r1) {
            const MatmulTask& t = tasks[k];
            const std::size_t rows = static_cast<std::size_t>(t.out_dim);
            if (qkernel[k] != nullptr)
                qkernel[k](t.out, acts, t.W.data, rows, r0, r1);
            else
                kernel[k](t.out, x, n, data[k], in, rows, r0, r1);
        });
        return;
    }
    // With many vectors a chunk of 16-bit rows is widened once into a float buffer and the
    // float kernel runs on it: the same values (widening is exact), converted once instead of
    // once per block of vectors. Packed weights are widened in registers, one load per column;
    // the blocked kernels widen their rows themselves.
    bool widen = false;
    if (n >= kWidenVectors)
        for (int k = 0; k < n_tasks; ++k)
            widen = widen || (tasks[k].W.type != WeightType::F32 && !packed[k] && !qkernel[k]);
    std::vector<float> widened(widen ? static_cast<std::size_t>(team) * kChunkRows * in : 0);
    const RowsFn f32_kernel = sequential_rows(WeightType::F32, isa);  // for widened chunks
#pragma omp parallel for schedule(dynamic, 1) if (parallel) num_threads(team)
    for (int64_t c = 0; c < total; ++c) {
        int k = 0;
        while (c >= first_chunk[k + 1]) ++k;
        const MatmulTask& t = tasks[k];
        const std::size_t rows = static_cast<std::size_t>(t.out_dim);
        const std::size_t r0 = static_cast<std::size_t>(c - first_chunk[k]) * chunk_rows;
        const std::size_t r1 = std::min(r0 + chunk_rows, rows);
        if (qkernel[k] != nullptr) {
            qkernel[k](t.out, acts, t.W.data, rows, r0, r1);
        } else if (widen && t.W.type != WeightType::F32 && !packed[k]) {
            float* buf =
                widened.data() + static_cast<std::size_t>(omp_get_thread_num()) * kChunkRows * in;
            widen_rows(t.W, in, r0, r1, buf);
            f32_kernel(t.out + r0, x, n, reinterpret_cast<const uint8_t*>(buf), in, rows, 0,
                       r1 - r0);
        } else {
            kernel[k](t.out, x, n, data[k], in, rows, r0, r1);
        }
    }
}

void matmul_path(float* out, const float* x, int32_t n_vec, WeightRef W, int32_t in_dim,
                 int32_t out_dim, SumOrder order, ostrel_common::IsaLevel isa) {
    const MatmulTask task{out, W, out_dim};
    matmul_group_path(&task, 1, x, n_vec, in_dim, order, isa);
}

void matmul(float* out, const float* x, int32_t n_vec, WeightRef W, int32_t in_dim, int32_t out_dim,
            SumOrder order) {
    matmul_path(out, x, n_vec, W, in_dim, out_dim, order, ostrel_common::isa_level());
}

void matmul_group(const MatmulTask* tasks, int n_tasks, const float* x, int32_t n_vec,
                  int32_t in_dim, SumOrder order) {
    matmul_group_path(tasks, n_tasks, x, n_vec, in_dim, order, ostrel_common::isa_level());
}

}  // namespace engine_detail
}  // namespace ostrel_nano
