// The blocked order of matmul (see matmul.hpp): sixteen fused partial sums per output, lanes =
// partial sums, then a fixed pairwise reduction. The scalar twin spells the order out; the
// AVX2 kernel holds the sixteen partials in two registers, the AVX-512 kernel in one.
//
// Register blocking: R rows x NV vectors of outputs at a time (a tile), so that each weight
// register loaded (and widened) serves NV vectors and each input register R rows. Cache
// blocking: a few vectors run as one group, whose tiles take the same rows one after the other
// while those rows are in the first-level cache (the weights come from memory once per call);
// many vectors run in groups of one tile that read a widened copy of the rows. Each group runs
// through kRowBlock rows in passes over the inputs short enough that the group's inputs stay in
// the first-level cache, the tiles' partial sums kept between passes. The blocking changes which
// outputs are computed together and when, never the operations of one output.
// GCC 12 warns about the deliberately undefined upper lanes inside its own AVX-512 casts
// (avx512fintrin.h, __Y): a false positive of the intrinsics header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/line_vector.hpp"
#include "engine/matmul_rows.hpp"

#define OSTREL_AVX2 __attribute__((target("avx2,fma,f16c")))
#define OSTREL_AVX512 __attribute__((target("avx512f")))
// one function per tile shape, which keeps the loops of each shape laid out as its own
#define NOINLINE __attribute__((noinline))

namespace ostrel_nano {
namespace engine_detail {
namespace {

using ostrel_common::IsaLevel;

constexpr std::size_t kLanes = 16;
// Rows whose partial sums the vector kernels keep between passes over the inputs.
constexpr std::size_t kRowBlock = 64;
// The first-level cache that a pass keeps, in floats (24 KiB): the inputs of one group of
// vectors, and the rows of the tiles that read them side by side, stay in it while the pass runs
// through kRowBlock rows of weights (see Passes).
constexpr std::size_t kPassFloats = 6144;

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

// The calling thread's buffer for widened rows, at least n floats, on a cache line.
float* copy_buffer(std::size_t n) {
    thread_local ostrel_common::LineVector<float> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

// Eight lanes q[0..7] -> ((q0 + q4) + (q2 + q6)) + ((q1 + q5) + (q3 + q7)): the last three
// steps of the reduction.
OSTREL_AVX2 inline float reduce8(__m256 q) {
    __m128 v = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
    v = _mm_add_ps(v, _mm_movehl_ps(v, v));
    v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
    return _mm_cvtss_f32(v);
}

// The operations of a vector kernel: Reg holds kWidth of the sixteen partial sums of an output,
// kParts registers all of them (partial sums p * kWidth .. p * kWidth + kWidth - 1 in part p).
struct Avx2Ops {
    // a tile of outputs: two rows by four vectors. Up to 12 accumulators (of the 16 registers)
    // hold both parts of a tile at once; the full tile's 16 run in two sweeps over the inputs,
    // the first part's lanes then the second's, 8 accumulators each, so that two weight and
    // one input register serve a sweep (each weight register loaded serves four inputs, each
    // input register two rows: 6 loads for 8 multiply-adds). The lanes of an output are
    // independent sums, so the sweeps leave its operations as they are.
    static constexpr int kRows = 2, kVecs = 4, kParts = 2, kWidth = 8, kAccumulators = 12;
    // vectors whose blocks share a tile's weights while they are in the first-level cache
    static constexpr std::size_t kGroup = 12;
    using Reg = __m256;
    OSTREL_AVX2 static Reg zero() { return _mm256_setzero_ps(); }
    OSTREL_AVX2 static Reg fma(Reg w, Reg x, Reg acc) { return _mm256_fmadd_ps(w, x, acc); }
    OSTREL_AVX2 static Reg load_x(const float* p) { return _mm256_loadu_ps(p); }
    template <WeightType T>
    OSTREL_AVX2 static Reg load_w(const uint8_t* row, std::size_t d) {
        if constexpr (T == WeightType::F32) {
            return load_x(reinterpret_cast<const float*>(row) + d);
        } else {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * d));
            if constexpr (T == WeightType::F16)
                return _mm256_cvtph_ps(a);
            else
                return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(a), 16));
        }
    }
    OSTREL_AVX2 static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
    // the reduction of the sixteen partial sums at p
    OSTREL_AVX2 static float reduce(const float* p) {
        return reduce8(_mm256_add_ps(load_x(p), load_x(p + 8)));
    }
    // out[i] = the reduction of the sixteen floats at p + i * stride, i < 16, eight at a time:
    // each step adds the same pairs as reduce8, for the lanes of two or four outputs at once.
    OSTREL_AVX2 static void reduce16(const float* p, std::size_t stride, float* out) {
        for (int h = 0; h < 2; ++h) reduce8x8(p + 8 * h * stride, stride, out + 8 * h);
    }
    OSTREL_AVX2 static void reduce8x8(const float* p, std::size_t stride, float* out) {
        __m256 q[8];  // q of each output: p[k] + p[k + 8]
        for (int i = 0; i < 8; ++i)
            q[i] = _mm256_add_ps(load_x(p + i * stride), load_x(p + i * stride + 8));
        _mm256_storeu_ps(out, reduce8_each(q));
    }
    // reduce8 of each of the eight q, lane i holding that of q[i]
    OSTREL_AVX2 static __m256 reduce8_each(const __m256* q) {
        __m256 t[4], u[2];
        for (int i = 0; i < 4; ++i) {
            // q[k] + q[k + 4] of two: q[2i]'s in the low half, q[2i + 1]'s in the high half
            const __m256 qa = q[2 * i], qb = q[2 * i + 1];
            t[i] = _mm256_add_ps(_mm256_permute2f128_ps(qa, qb, 0x20),
                                 _mm256_permute2f128_ps(qa, qb, 0x31));
        }
        for (int k = 0; k < 2; ++k) {  // (q0 + q4) + (q2 + q6) and (q1 + q5) + (q3 + q7)
            const __m256 a = t[2 * k], b = t[2 * k + 1];
            u[k] = _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0)),
                                 _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)));
        }
        // the sum of the two: outputs 0, 2, 4, 6 in the low half, 1, 3, 5, 7 in the high one
        const __m256 r = _mm256_add_ps(_mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm256_shuffle_ps(u[0], u[1], _MM_SHUFFLE(3, 1, 3, 1)));
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        return _mm256_permutevar8x32_ps(r, order);
    }
};

struct Avx512Ops {
    // a tile of outputs: 24 accumulators, 4 weight vectors and one input vector of the 32
    // registers
    static constexpr int kRows = 4, kVecs = 6, kParts = 1, kWidth = 16, kAccumulators = 24;
    static constexpr std::size_t kGroup = 12;
    using Reg = __m512;
    OSTREL_AVX512 static Reg zero() { return _mm512_setzero_ps(); }
    OSTREL_AVX512 static Reg fma(Reg w, Reg x, Reg acc) { return _mm512_fmadd_ps(w, x, acc); }
    OSTREL_AVX512 static Reg load_x(const float* p) { return _mm512_loadu_ps(p); }
    OSTREL_AVX512 static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
    template <WeightType T>
    OSTREL_AVX512 static Reg load_w(const uint8_t* row, std::size_t d) {
        return load16<T>(row, d);
    }
    OSTREL_AVX512 static float reduce(const float* p) {
        const __m512 v = _mm512_loadu_ps(p);
        const __m256 lo = _mm512_castps512_ps256(v);
        const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
        return reduce8_512(_mm256_add_ps(lo, hi));
    }
    // out[i] = the reduction of the sixteen floats at p + i * stride, i < 16, sixteen at a time:
    // each step adds the same pairs (p[k], p[k + s]) as reduce, for the lanes of two vectors
    // at once, so lane 4b + m ends up holding sum 4m + b.
    OSTREL_AVX512 static void reduce16(const float* p, std::size_t stride, float* out) {
        __m512 t[8], u[4], w[2];
        for (int i = 0; i < 8; ++i) {  // s = 8: lanes 0-7 from slot 2i, 8-15 from slot 2i + 1
            const __m512 a = _mm512_loadu_ps(p + 2 * i * stride);
            const __m512 b = _mm512_loadu_ps(p + (2 * i + 1) * stride);
            t[i] =
                _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
        }
        for (int j = 0; j < 4; ++j)  // s = 4: block b from slot 4j + b
            u[j] = _mm512_add_ps(_mm512_shuffle_f32x4(t[2 * j], t[2 * j + 1], 0x88),
                                 _mm512_shuffle_f32x4(t[2 * j], t[2 * j + 1], 0xdd));
        for (int k = 0; k < 2; ++k)  // s = 2: in block b, slot 8k + b then slot 8k + 4 + b
            w[k] =
                _mm512_add_ps(_mm512_shuffle_ps(u[2 * k], u[2 * k + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                              _mm512_shuffle_ps(u[2 * k], u[2 * k + 1], _MM_SHUFFLE(3, 2, 3, 2)));
        const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                       _mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
        const __m512i order =
            _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        _mm512_storeu_ps(out, _mm512_permutexvar_ps(order, r));
    }
    // reduce8 compiled for this target (a function of another target cannot be inlined here)
    OSTREL_AVX512 static float reduce8_512(__m256 q) {
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(q), _mm256_extractf128_ps(q, 1));
        v = _mm_add_ps(v, _mm_movehl_ps(v, v));
        v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
        return _mm_cvtss_f32(v);
    }
};

// How a kernel reads weights of type T: by Ops::load_w, eight (or sixteen) elements in order,
// unless a specialization splits them.
template <class Ops, WeightType T>
struct SplitWeights {
    static constexpr bool kOn = false;
};

// BF16 weights on AVX2: a bfloat16 is the upper half of its float, so one load of sixteen
// weights gives the even ones by a shift and the odd ones by a mask, two single operations in
// place of two widening loads of eight and their shifts. Part 0 of a step then holds the
// partial sums of the even elements (0, 2, .., 14), part 1 those of the odd ones, and the
// inputs are laid out the same way (split). The reduction of the two parts E and O adds the
// same pairs as reduce8(p[k] + p[k + 8]): E[k] + E[k + 4] is p[2k] + p[2k + 8], and so on, so
// reduce8(E) + reduce8(O) is the sum of the usual order.
template <>
struct SplitWeights<Avx2Ops, WeightType::BF16> {
    static constexpr bool kOn = true;
    OSTREL_AVX2 static __m256 load(const uint8_t* row, std::size_t d, int part) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * d));
        return _mm256_castsi256_ps(part == 0
                                       ? _mm256_slli_epi32(a, 16)
                                       : _mm256_and_si256(a, _mm256_set1_epi32(-65536)));
    }
    // n floats (whole steps) from src to dst, each step's sixteen as [even | odd]
    OSTREL_AVX2 static void split(const float* src, std::size_t n, float* dst) {
        for (std::size_t d = 0; d < n; d += kLanes) {
            const __m256 a = _mm256_loadu_ps(src + d), b = _mm256_loadu_ps(src + d + 8);
            _mm256_storeu_ps(dst + d, blocks0213(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
            _mm256_storeu_ps(dst + d + 8,
                             blocks0213(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
    }
    OSTREL_AVX2 static __m256 blocks0213(__m256 v) {  // the 64-bit blocks 0, 2, 1, 3 of v
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xd8));
    }
    // the sum of the sixteen partial sums at p, [E | O]
    OSTREL_AVX2 static float reduce(const float* p) {
        return reduce8(_mm256_loadu_ps(p)) + reduce8(_mm256_loadu_ps(p + 8));
    }
    // out[i] = reduce(p + i * stride), i < 16, eight at a time
    OSTREL_AVX2 static void reduce16(const float* p, std::size_t stride, float* out) {
        for (int h = 0; h < 2; ++h) {
            __m256 r[2];  // reduce8 of E0, O0, E1, O1, .. of four outputs each
            for (int k = 0; k < 2; ++k) {
                __m256 q[8];
                for (int i = 0; i < 8; ++i)
                    q[i] = _mm256_loadu_ps(p + (8 * h + 4 * k + i / 2) * stride + 8 * (i % 2));
                r[k] = Avx2Ops::reduce8_each(q);
            }
            // E's and O's of outputs 0, 1, 4, 5 | 2, 3, 6, 7, added and put in order
            const __m256 e = _mm256_shuffle_ps(r[0], r[1], _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 o = _mm256_shuffle_ps(r[0], r[1], _MM_SHUFFLE(3, 1, 3, 1));
            _mm256_storeu_ps(out + 8 * h, blocks0213(_mm256_add_ps(e, o)));
        }
    }
};

// The steps [d0, d1) of a pass; the first starts the partial sums at zero.
struct Pass {
    std::size_t d0, d1;
    bool first;
};

// The sixteen-lane steps of a row split into passes (whole steps) short enough that the inputs
// of nv vectors stay in the first-level cache through a pass beside `weight_bytes` bytes of
// weights per input (the rows of the tile running and of the one it prefetches): at most
// kPassFloats floats of cache in all. The passes run in index order and carry the partial
// sums, so every output sees the same operations as in one pass.
struct Passes {
    std::size_t in16, count, len;
    Passes(std::size_t in, std::size_t nv, std::size_t weight_bytes) : in16(in - in % kLanes) {
        const std::size_t per_input = 4 * std::max<std::size_t>(nv, 1) + weight_bytes;
        const std::size_t budget = std::max(kLanes, 4 * kPassFloats / per_input / kLanes * kLanes);
        count = std::max<std::size_t>(1, (in16 + budget - 1) / budget);
        len = (in16 / kLanes + count - 1) / count * kLanes;  // at most budget
    }
    Pass at(std::size_t p) const {
        const std::size_t d0 = std::min(in16, p * len);
        return Pass{d0, std::min(in16, d0 + len), p == 0};
    }
};

// Rows a tile prefetches: those of the tile after it (row r at rows + r * row_bytes, elements of
// `size` bytes) into the first-level cache, and those of the tile after that (at far, or rows
// again at the end of the call's rows) into the second-level cache, so that each tile finds its
// rows on the way in when it starts.
struct Ahead {
    const uint8_t* rows;
    std::size_t row_bytes, size;
    const uint8_t* far;
};

// tile: one pass of an R x NV tile of outputs, rows from `w` (row_bytes apart), the inputs d of
// vector v at x + v * stride + (d - d0). The partial sums start at zero on the first pass and
// wait in `state` after each: the sixteen of row r, vector v at state + r * slot + v * kLanes.
// With kAhead, each step also prefetches the same columns of the R rows of `next`: the rows the
// following tiles read from memory.
//
// rows: blocks of kRowBlock rows; in each, groups of at most kGroup vectors; for each group,
// the passes over the inputs (short enough that the inputs of the whole group stay in the
// first-level cache); in each pass, the tiles of the rows, each running the group's blocks of
// kVecs vectors one after the other on the same weights, which the first block brings from
// memory and the others find in the first-level cache; then the reductions, sixteen rows at a
// time, and the fused tails. With more than one group, 16-bit weights (and float ones off the
// cache lines) are widened into an aligned float copy of the row block by the first group, a
// tile's rows just before it runs while the previous tile prefetches them; the other groups
// read the copy. Inputs off the cache lines (with more than one vector) are copied to an
// aligned buffer pass by pass. A load across two lines costs two. One vector takes tiles of one
// row, both parts at once and no prefetch: it streams its rows, which the hardware prefetchers
// follow best alone.
#define OSTREL_BLOCK_KERNEL(ATTR, Ops)                                                             \
    template <WeightType T, int R, bool kAhead, int NV>                                            \
    ATTR NOINLINE void tile_##Ops(const uint8_t* w, std::size_t row_bytes, const float* x,         \
                                  std::size_t stride, const Pass& pass, float* state,              \
                                  std::size_t slot, const Ahead& next) {                           \
        constexpr int P = Ops::kParts, W = Ops::kWidth;                                           \
        /* the parts of a sweep: all of them when their accumulators fit the registers */          \
        constexpr int S = R * NV * P <= Ops::kAccumulators ? P : 1;                               \
        using Split = SplitWeights<Ops, T>;                                                        \
        const uint8_t* wd = w + pass.d0 * weight_type_size(T);                                     \
        /* unrolled: the part of every load is known where it is compiled */                      \
        _Pragma("GCC unroll 2") for (int q = 0; q < P; q += S) {                                   \
            typename Ops::Reg acc[R][NV][S];                                                       \
            _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)                                    \
                _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v)                               \
                    _Pragma("GCC unroll 2") for (int s = 0; s < S; ++s) acc[r][v][s] =             \
                        pass.first ? Ops::zero()                                                   \
                                   : Ops::load_x(state + r * slot + v * kLanes + (q + s) * W);     \
            for (std::size_t j = 0; j < pass.d1 - pass.d0; j += kLanes) {                          \
                /* the tile after the next one into the second-level cache on the first           \
                   sweep, the next one into the first-level cache on the last */                   \
                if (kAhead && q == 0)                                                              \
                    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) _mm_prefetch(              \
                        reinterpret_cast<const char*>(next.far + r * next.row_bytes +              \
                                                      j * next.size),                              \
                        _MM_HINT_T1);                                                              \
                if (kAhead && q + S == P)                                                          \
                    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) _mm_prefetch(              \
                        reinterpret_cast<const char*>(next.rows + r * next.row_bytes +             \
                                                      j * next.size),                              \
                        _MM_HINT_T0);                                                              \
                _Pragma("GCC unroll 2") for (int s = 0; s < S; ++s) {                              \
                    const std::size_t d = j + (q + s) * W;                                         \
                    typename Ops::Reg ws[R];                                                       \
                    _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) {                          \
                        if constexpr (Split::kOn)                                                  \
                            ws[r] = Split::load(wd + r * row_bytes, j, q + s);                     \
                        else                                                                       \
                            ws[r] = Ops::template load_w<T>(wd + r * row_bytes, d);                \
                    }                                                                              \
                    _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v) {                         \
                        typename Ops::Reg xv = Ops::load_x(x + v * stride + d);                    \
                        /* one load serves the R rows: no folding into each multiply-add */        \
                        __asm__("" : "+x"(xv));                                                    \
                        _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r) acc[r][v][s] =         \
                            Ops::fma(ws[r], xv, acc[r][v][s]);                                     \
                    }                                                                              \
                }                                                                                  \
            }                                                                                      \
            _Pragma("GCC unroll 8") for (int r = 0; r < R; ++r)                                    \
                _Pragma("GCC unroll 8") for (int v = 0; v < NV; ++v)                               \
                    _Pragma("GCC unroll 2") for (int s = 0; s < S; ++s)                            \
                        Ops::store(state + r * slot + v * kLanes + (q + s) * W, acc[r][v][s]);     \
        }                                                                                          \
    }                                                                                              \
                                                                                                   \
    /* tile_##Ops<T, R, kAhead, nv> for nv = 1 .. kVecs */                                         \
    template <WeightType T, int R, bool kAhead = false, int NV = Ops::kVecs>                       \
    ATTR void tile_of_##Ops(int nv, const uint8_t* w, std::size_t row_bytes, const float* x,       \
                            std::size_t stride, const Pass& pass, float* state, std::size_t slot,  \
                            const Ahead& next = {}) {                                              \
        if constexpr (NV > 0) {                                                                    \
            if (nv == NV)                                                                          \
                tile_##Ops<T, R, kAhead, NV>(w, row_bytes, x, stride, pass, state, slot, next);    \
            else                                                                                   \
                tile_of_##Ops<T, R, kAhead, NV - 1>(nv, w, row_bytes, x, stride, pass, state,      \
                                                    slot, next);                                   \
        }                                                                                          \
    }                                                                                              \
                                                                                                   \
    /* tile_of_##Ops of R rows (full) or one row, prefetching `next` when ahead (full only) */    \
    template <WeightType T>                                                                        \
    ATTR void tiles_##Ops(bool full, bool ahead, int nv, const uint8_t* w, std::size_t row_bytes,  \
                          const float* x, std::size_t stride, const Pass& pass, float* state,      \
                          std::size_t slot, const Ahead& next) {                                   \
        constexpr int R = Ops::kRows;                                                              \
        if (ahead)                                                                                 \
            tile_of_##Ops<T, R, true>(nv, w, row_bytes, x, stride, pass, state, slot, next);       \
        else if (full)                                                                             \
            tile_of_##Ops<T, R>(nv, w, row_bytes, x, stride, pass, state, slot);                   \
        else                                                                                       \
            tile_of_##Ops<T, 1>(nv, w, row_bytes, x, stride, pass, state, slot);                   \
    }                                                                                              \
                                                                                                   \
    /* out[o], o < n: the sums of the partial sums at state + o * slot, in Reduce's layout (Ops's \
       own, or a weight split's) */                                                                \
    template <class Reduce>                                                                        \
    ATTR void reduce_rows_##Ops(const float* state, std::size_t slot, std::size_t n, float* out) { \
        std::size_t o = 0;                                                                         \
        for (; o + 16 <= n; o += 16) Reduce::reduce16(state + o * slot, slot, out + o);            \
        for (; o < n; ++o) out[o] = Reduce::reduce(state + o * slot);                              \
    }                                                                                              \
                                                                                                   \
    /* Columns [d0, d1) of n rows of W (row_bytes apart) widened into dst (in floats apart). */    \
    template <WeightType T>                                                                        \
    ATTR void widen_##Ops(const uint8_t* W, std::size_t row_bytes, std::size_t n, Pass pass,       \
                          float* dst, std::size_t in) {                                            \
        for (std::size_t r = 0; r < n; ++r)                                                        \
            for (std::size_t d = pass.d0; d < pass.d1; d += Ops::kWidth)                           \
                Ops::store(dst + r * in + d, Ops::template load_w<T>(W + r * row_bytes, d));       \
    }                                                                                              \
                                                                                                   \
    template <WeightType T>                                                                        \
    ATTR void rows_##Ops(float* out, const float* x, std::size_t n_vec, const uint8_t* W,          \
                         std::size_t in, std::size_t out_dim, std::size_t r0, std::size_t r1) {    \
        if (n_vec == 0) return;                                                                    \
        constexpr int R = Ops::kRows, NV = Ops::kVecs;                                             \
        constexpr std::size_t G = Ops::kGroup;                                                     \
        static_assert(kPassFloats >= G * kLanes, "a pass takes one step of every vector");         \
        const std::size_t row_bytes = in * weight_type_size(T);                                    \
        const bool copy =                                                                          \
            n_vec > G && (T != WeightType::F32 || reinterpret_cast<uintptr_t>(W) % 64 != 0);       \
        float* const copied = copy ? copy_buffer(kRowBlock * in) : nullptr;                        \
        /* split weights on the stored rows read inputs laid out as they are: a copy of the        \
           whole steps for the call, on whole lines (the buffer of widened rows is not in use) */  \
        using Split = SplitWeights<Ops, T>;                                                        \
        const bool split = Split::kOn && !copy;                                                    \
        const std::size_t in16 = in - in % kLanes;                                                 \
        const float* xin = x;                                                                      \
        std::size_t x_stride = in;                                                                 \
        if constexpr (Split::kOn)                                                                  \
            if (split) {                                                                           \
                float* xs = copy_buffer(std::max<std::size_t>(1, n_vec * in16));                   \
                for (std::size_t v = 0; v < n_vec; ++v)                                            \
                    Split::split(x + v * in, in16, xs + v * in16);                                 \
                xin = xs;                                                                          \
                x_stride = in16;                                                                   \
            }                                                                                      \
        const bool pack = n_vec > 1 && (reinterpret_cast<uintptr_t>(xin) % 64 != 0 ||              \
                                        x_stride % 16 != 0);                                       \
        constexpr std::size_t slot = G * kLanes; /* floats of state per row */                     \
        alignas(64) float state[kRowBlock * slot];                                                 \
        alignas(64) float packed[kPassFloats];                                                     \
        /* A few vectors make one group; more make groups of one block each, which read the   \
           weight copy from the second-level cache instead. Groups, and blocks in a group, as      \
           even as possible (no narrow one at the end). */                                         \
        const std::size_t group = n_vec <= G ? n_vec : static_cast<std::size_t>(NV);              \
        const std::size_t groups = (n_vec + group - 1) / group;                                    \
        for (std::size_t c0 = r0; c0 < r1; c0 += kRowBlock) {                                      \
            const std::size_t c1 = std::min(c0 + kRowBlock, r1);                                   \
            for (std::size_t g = 0; g < groups; ++g) {                                             \
                const std::size_t g0 = g * (n_vec / groups) + std::min(g, n_vec % groups);         \
                const std::size_t gn = n_vec / groups + (g < n_vec % groups ? 1 : 0);              \
                const std::size_t blocks = (gn + NV - 1) / NV;                                     \
                const float* xg = x + g0 * in;                                                     \
                /* tiles of several vectors on the stored rows keep those rows and the next        \
                   tile's beside the inputs (the copy's rows come from the second-level cache) */  \
                const std::size_t tile_bytes = gn > 1 && !copy ? 2 * R * weight_type_size(T) : 0;  \
                const Passes passes(in, gn, tile_bytes);                                           \
                for (std::size_t p = 0; p < passes.count; ++p) {                                   \
                    const Pass pass = passes.at(p);                                                \
                    const float* block = xin + g0 * x_stride + pass.d0;                            \
                    std::size_t stride = x_stride;                                                 \
                    if (pack) {                                                                    \
                        stride = pass.d1 - pass.d0;                                                \
                        for (std::size_t v = 0; v < gn; ++v)                                       \
                            std::memcpy(packed + v * stride, block + v * x_stride, stride * 4);    \
                        block = packed;                                                            \
                    }                                                                              \
                    for (std::size_t o = c0; o < c1;) {                                            \
                        const std::size_t n = gn > 1 && o + R <= c1 ? R : 1;                       \
                        const uint8_t* w = W + o * row_bytes;                                      \
                        std::size_t w_bytes = row_bytes;                                           \
                        /* the first block of the first group prefetches the next tile's rows */   \
                        Ahead next{nullptr, row_bytes, weight_type_size(T), nullptr};              \
                        if (g == 0 && gn > 1 && o + n + R <= c1) {                                 \
                            next.rows = w + n * row_bytes + pass.d0 * next.size;                   \
                            /* the tile after it when it is still in the call's rows */            \
                            const bool far = o + n + 2 * R <= r1;                                  \
                            next.far = far ? next.rows + R * row_bytes : next.rows;                \
                        }                                                                          \
                        if (copy) {                                                                \
                            float* rows = copied + (o - c0) * in;                                  \
                            if (g == 0) widen_##Ops<T>(w, row_bytes, n, pass, rows, in);           \
                            w = reinterpret_cast<const uint8_t*>(rows);                            \
                            w_bytes = in * 4;                                                      \
                        }                                                                          \
                        float* st = state + (o - c0) * slot;                                       \
                        for (std::size_t b = 0; b < blocks; ++b) {                                 \
                            const std::size_t v0 = b * (gn / blocks) + std::min(b, gn % blocks);   \
                            const int nv = static_cast<int>(gn / blocks + (b < gn % blocks));      \
                            const float* xb = block + v0 * stride;                                 \
                            float* sb = st + v0 * kLanes;                                          \
                            /* next is set only for full tiles */                                  \
                            const bool ahead = next.rows != nullptr && b == 0;                     \
                            if (copy)                                                              \
                                tiles_##Ops<WeightType::F32>(n == R, ahead, nv, w, w_bytes, xb,    \
                                                             stride, pass, sb, slot, next);        \
                            else                                                                   \
                                tiles_##Ops<T>(n == R, ahead, nv, w, w_bytes, xb, stride, pass,    \
                                               sb, slot, next);                                    \
                        }                                                                          \
                        o += n;                                                                    \
                    }                                                                              \
                }                                                                                  \
                for (std::size_t v = 0; v < gn; ++v) {                                             \
                    float* ov = out + (g0 + v) * out_dim;                                          \
                    const float* sv = state + v * kLanes;                                          \
                    if constexpr (Split::kOn)                                                      \
                        (split ? reduce_rows_##Ops<Split>                                          \
                               : reduce_rows_##Ops<Ops>)(sv, slot, c1 - c0, ov + c0);              \
                    else                                                                           \
                        reduce_rows_##Ops<Ops>(sv, slot, c1 - c0, ov + c0);                        \
                    for (std::size_t o = c0; o < c1 && passes.in16 < in; ++o) {                    \
                        float s = ov[o];                                                           \
                        for (std::size_t d = passes.in16; d < in; ++d)                             \
                            s = std::fma(load_weight<T>(W + o * row_bytes, d), xg[v * in + d], s); \
                        ov[o] = s;                                                                 \
                    }                                                                              \
                }                                                                                  \
            }                                                                                      \
        }                                                                                          \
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
    return rows_for_type(type, [isa](auto t) { return pick<decltype(t)::value>(isa); });
}

}  // namespace engine_detail
}  // namespace ostrel_nano
