// Proximity graph, distance kernels: exact integer squared distances of uint8 rows and the
// weighted code distance of float rows (see graph_impl.hpp for the order of the sums).
#include <immintrin.h>

#include <cstdint>

#include "common/cpu.hpp"
#include "index/graph_impl.hpp"

namespace ostrel_tavrina::detail {
namespace {

// The fold of the eight lane sums of l2_codes, shared by both versions.
inline float fold8(const float* v) {
    // Float addition is not associative, so another grouping could change the last bits and let
    // the two versions disagree.
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// pf wins when both are given; pc is read only when pf is null. Codes 0 to 255 convert to float
// exactly.
inline float point_at(const float* pf, const uint8_t* pc, int32_t i) {
    return pf != nullptr ? pf[i] : static_cast<float>(pc[i]);
}

// The components after the last whole block of eight, one by one.
inline float codes_tail(float s, const float* pf, const uint8_t* pc, const uint8_t* c,
                        const float* w, int32_t from, int32_t dim) {
    for (int32_t i = from; i < dim; ++i) {
        const float d = point_at(pf, pc, i) - static_cast<float>(c[i]);
        // Same order of operations as in the blocks: square, weight, add. When dim is a multiple
        // of eight the loop does not run and s is returned unchanged.
        s = s + (d * d) * w[i];
    }
    return s;
}

// Eight bytes as floats.
__attribute__((target("avx2"))) inline __m256 widen8(const uint8_t* p) {
    // Loads exactly eight bytes, so a block that ends at the end of a row reads nothing beyond it.
    return _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace

// A component adds at most 255 * 255 = 65025, so the int32 sum holds for any rows of up to 33025
// components.
int32_t l2_u8_int_scalar(const uint8_t* a, const uint8_t* b, int32_t dim) {
    int32_t s = 0;
    for (int32_t i = 0; i < dim; ++i) {
        const int32_t d = int32_t{a[i]} - int32_t{b[i]};
        s += d * d;
    }
    return s;
}

__attribute__((target("avx2"))) int32_t l2_u8_int_avx2(const uint8_t* a, const uint8_t* b,
                                                       int32_t dim) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    int32_t i = 0;
    // Two accumulators take 16 components each per round. For dim = 100 this loop covers 96, the
    // next one none, and the scalar call the last 4.
    for (; i + 32 <= dim; i += 32) {
        const __m128i* pa = reinterpret_cast<const __m128i*>(a + i);
        const __m128i* pb = reinterpret_cast<const __m128i*>(b + i);
        // Widening to 16 bits before subtracting keeps the sign: differences run from -255 to 255.
        const __m256i d0 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(pa)),
                                            _mm256_cvtepu8_epi16(_mm_loadu_si128(pb)));
        const __m256i d1 = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(pa + 1)),
                                            _mm256_cvtepu8_epi16(_mm_loadu_si128(pb + 1)));
        // madd squares the 16-bit differences and adds neighbouring pairs, at most 130050 per
        // 32-bit lane.
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(d0, d0));
        acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(d1, d1));
    }
    for (; i + 16 <= dim; i += 16) {
        const __m256i d0 = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))),
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
        acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(d0, d0));
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    // Folds eight lanes to four; the shuffles then swap the 64-bit halves and the neighbouring
    // lanes, leaving the total in lane 0.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    // Integer sums: any order gives the same total.
    return _mm_cvtsi128_si32(s) + l2_u8_int_scalar(a + i, b + i, dim - i);
}

int32_t l2_u8_int(const uint8_t* a, const uint8_t* b, int32_t dim) {
    // The processor is asked once, on the first call; later calls reuse the answer.
    static const bool avx2 = ostrel_common::cpu_has_avx2();
    return avx2 ? l2_u8_int_avx2(a, b, dim) : l2_u8_int_scalar(a, b, dim);
}

float l2_codes_scalar(const float* pf, const uint8_t* pc, const uint8_t* c, const float* w,
                      int32_t dim) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t i = 0;
    // Lane l collects components l, l + 8, l + 16 and so on, as the vector register does. For dim
    // = 20 two blocks run and components 16 to 19 go to the tail.
    for (; i + 8 <= dim; i += 8)
        for (int32_t l = 0; l < 8; ++l) {
            const float d = point_at(pf, pc, i + l) - static_cast<float>(c[i + l]);
            acc[l] = acc[l] + (d * d) * w[i + l];
        }
    return codes_tail(fold8(acc), pf, pc, c, w, i, dim);
}

__attribute__((target("avx2"))) float l2_codes_avx2(const float* pf, const uint8_t* pc,
                                                    const uint8_t* c, const float* w,
                                                    int32_t dim) {
    __m256 acc = _mm256_setzero_ps();
    int32_t i = 0;
    for (; i + 8 <= dim; i += 8) {
        // The null test on pf decides the source for the whole block, matching point_at.
        const __m256 p = pf != nullptr ? _mm256_loadu_ps(pf + i) : widen8(pc + i);
        const __m256 d = _mm256_sub_ps(p, widen8(c + i));
        // Multiply and add stay separate, rounding after each as the scalar code does; a fused
        // multiply-add would round once and could give other bits.
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_mul_ps(d, d), _mm256_loadu_ps(w + i)));
    }
    alignas(32) float lanes[8];
    // Stored to memory so that fold8 adds the lanes in the same order as the scalar version; the
    // aligned store needs the 32-byte alignment.
    _mm256_store_ps(lanes, acc);
    return codes_tail(fold8(lanes), pf, pc, c, w, i, dim);
}

float l2_codes(const float* pf, const uint8_t* pc, const uint8_t* c, const float* w,
               int32_t dim) {
    static const bool avx2 = ostrel_common::cpu_has_avx2();
    // Either branch gives the same bits, so distances do not depend on which one the processor
    // gets.
    return avx2 ? l2_codes_avx2(pf, pc, c, w, dim) : l2_codes_scalar(pf, pc, c, w, dim);
}

}  // namespace ostrel_tavrina::detail
