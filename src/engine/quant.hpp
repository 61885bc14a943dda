// Block-quantized weights (GGUF's layouts, see ostrel_nano/weight_set.hpp): the
// value of one element, the reference quantizers, and the inputs' own quantization for the
// integer products.
//
// The products of a quantized matrix W with vectors x have one order of operations, the same on
// every instruction-set path, for any thread count and any number of vectors:
//
// 1. Each vector is cut into blocks of 32 and quantized per block (quantize_acts):
//    d = amax / 127 (float), id = d == 0 ? 0 : 1 / d, q[i] = x[i] * id rounded to the nearest
//    integer, ties to even (NaN taken as 0, clamped to [-127, 127]).
// 2. Output o of vector v (quant_dot): eight float partial sums acc[0..7] start at 0; for each
//    block b in index order, with s = dw * dx (the weight block's scale widened from half, the
//    input block's scale, one float product) and for k < 8
//        p = sum over i = 4k .. 4k + 3 of w[32b + i] * q[32b + i]    (exact, in integers)
//        acc[k] = fma((float)p, s, acc[k])
//    where w are the block's signed codes (Q8_0: q; Q4_0: nibble - 8; Q5_0: code - 16; Q5_1:
//    code 0 .. 31). Q5_1 follows every block with
//        acc[k] = fma((float)(q[32b + 4k] + .. + q[32b + 4k + 3]), m * dx, acc[k])
//    for its block minimum m (widened from half), one float product m * dx. Then
//    acc[k] += acc[k + s] for s = 4, 2, 1 (k < s), and the output is acc[0].
//    The K types go through their super-blocks in chunks b of 32 elements the same way, each
//    lane with its own block scale in place of dw: Q6_K: w = code - 32 and dw = d * scale of
//    the lane's 16 elements; Q4_K: w = code (0 .. 15) and dw = d * scale of the sub-block,
//    followed in every chunk by acc[k] = fma((float)(q[4k] + .. + q[4k + 3]), -(m * dx),
//    acc[k]) with m = dmin * min of the sub-block.
// Integer sums are exact in any order, so vector kernels may form p however they like.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/cpu.hpp"
#include "common/half_float.hpp"
#include "common/line_vector.hpp"
#include "ostrel_nano/weight_set.hpp"

namespace ostrel_nano {
namespace engine_detail {

using ostrel_nano::WeightType;

constexpr std::size_t kQBlock = 32;   // elements per block of Q8_0, Q4_0, Q5_0 and Q5_1
constexpr std::size_t kQ8Bytes = 34;  // half scale + 32 int8 codes
constexpr std::size_t kQ4Bytes = 18;  // half scale + 16 bytes of two 4-bit codes each
constexpr std::size_t kQ50Bytes = 22; // half scale, 4 bytes of high bits, 16 of low nibbles
constexpr std::size_t kQ51Bytes = 24; // half scale, half minimum, then as Q5_0
constexpr std::size_t kLanes = 8;     // partial sums per output (step 2 above)

inline float half_at(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return ostrel_common::half_bits_to_float(h);
}

// Element i of a Q8_0 row or matrix (as gguf's dequantize computes it: code * scale).
inline float q8_0_element(const uint8_t* data, std::size_t i) {
    const uint8_t* b = data + (i / kQBlock) * kQ8Bytes;
    return static_cast<float>(static_cast<int8_t>(b[2 + i % kQBlock])) * half_at(b);
}

// The 4-bit code of element j (< 32) of a Q4_0 block: low nibbles hold elements 0 .. 15, high
// nibbles 16 .. 31.
inline int q4_code(const uint8_t* block, std::size_t j) {
    const uint8_t byte = block[2 + (j & 15)];
    return j < 16 ? (byte & 0x0F) : (byte >> 4);
}

inline float q4_0_element(const uint8_t* data, std::size_t i) {
    const uint8_t* b = data + (i / kQBlock) * kQ4Bytes;
    return half_at(b) * static_cast<float>(q4_code(b, i % kQBlock) - 8);
}

// The 5-bit code (0 .. 31) of element j (< 32) of a Q5_0 or Q5_1 block whose high bits start
// at `qh`: the low 4 bits as Q4_0 keeps them in the 16 bytes after qh, bit 4 in bit j of qh
// (four bytes, little-endian).
inline int q5_code(const uint8_t* qh, std::size_t j) {
    const uint8_t byte = qh[4 + (j & 15)];
    const int low = j < 16 ? (byte & 0x0F) : (byte >> 4);
    return low | (((qh[j / 8] >> (j % 8)) & 1) << 4);
}

// Q5_0: half d first; x = d * (code - 16). Q5_1: half d, half m; x = d * code + m.
inline float q5_0_element(const uint8_t* data, std::size_t i) {
    const uint8_t* b = data + (i / kQBlock) * kQ50Bytes;
    return half_at(b) * static_cast<float>(q5_code(b + 2, i % kQBlock) - 16);
}

inline float q5_1_element(const uint8_t* data, std::size_t i) {
    const uint8_t* b = data + (i / kQBlock) * kQ51Bytes;
    return half_at(b) * static_cast<float>(q5_code(b + 4, i % kQBlock)) + half_at(b + 2);
}

// The K types: super-blocks of 256 elements, read in chunks of 32 (a sub-block of Q4_K, two
// scale groups of Q6_K).
constexpr std::size_t kKBlock = 256;
constexpr std::size_t kQ4KBytes = 144;  // half d, half dmin, 12 bytes of scales, 128 of codes
constexpr std::size_t kQ6KBytes = 210;  // 128 bytes low bits, 64 high bits, 16 scales, half d

// Scale and min (6 bits each) of sub-block j (< 8) of a Q4_K super-block, from its 12 bytes.
inline void q4_k_scale_min(const uint8_t* s, std::size_t j, int* scale, int* min) {
    if (j < 4) {
        *scale = s[j] & 63;
        *min = s[j + 4] & 63;
    } else {
        *scale = (s[j + 4] & 0x0F) | ((s[j - 4] >> 6) << 4);
        *min = (s[j + 4] >> 4) | ((s[j] >> 6) << 4);
    }
}

// The same for all eight sub-blocks at once, in 64-bit words: byte j of *scales is the scale
// of sub-block j, byte j of *mins its minimum. Bytes 0 .. 3 of s hold scales 0 .. 3 in their
// low 6 bits, bytes 4 .. 7 mins 0 .. 3; scales 4 .. 7 take their low 4 bits from the low
// nibbles of bytes 8 .. 11 and their top 2 from the top bits of bytes 0 .. 3, mins 4 .. 7 from
// the high nibbles and the top bits of bytes 4 .. 7.
inline void q4_k_scales_mins(const uint8_t* s, uint64_t* scales, uint64_t* mins) {
    uint64_t lo;
    uint32_t hi;
    std::memcpy(&lo, s, 8);
    std::memcpy(&hi, s + 8, 4);
    constexpr uint64_t k6 = 0x3F3F3F3F, k4 = 0x0F0F0F0F, k2 = 0x03030303;
    const uint64_t high_scales = (hi & k4) | (((lo >> 6) & k2) << 4);
    const uint64_t high_mins = ((hi >> 4) & k4) | (((lo >> 38) & k2) << 4);
    *scales = (lo & k6) | (high_scales << 32);
    *mins = ((lo >> 32) & k6) | (high_mins << 32);
}

// Code (0 .. 15) of element e (< 256) of a Q4_K super-block: sub-block pairs share 32 bytes,
// the even one in the low nibbles.
inline int q4_k_code(const uint8_t* sb, std::size_t e) {
    const std::size_t j = e / 32;
    const uint8_t byte = sb[16 + 32 * (j / 2) + e % 32];
    return (j & 1) != 0 ? byte >> 4 : byte & 0x0F;
}

// Code (0 .. 63) of element e of a Q6_K super-block: each half of 128 elements takes 64 bytes
// of low bits (elements 0 .. 63 in the low nibbles, 64 .. 127 in the high ones) and 32 bytes
// of high bits (element 32t + i in bits 2t, 2t + 1 of byte i).
inline int q6_k_code(const uint8_t* sb, std::size_t e) {
    const std::size_t h = e / 128, t = e % 128 / 32, i = e % 32;
    const int low = (sb[64 * h + 32 * (t & 1) + i] >> (4 * (t >> 1))) & 0x0F;
    const int high = (sb[128 + 32 * h + i] >> (2 * t)) & 3;
    return low | (high << 4);
}

inline float q4_k_element(const uint8_t* data, std::size_t i) {
    const uint8_t* sb = data + (i / kKBlock) * kQ4KBytes;
    const std::size_t e = i % kKBlock;
    int scale, min;
    q4_k_scale_min(sb + 4, e / 32, &scale, &min);
    const float d = half_at(sb) * static_cast<float>(scale);
    const float m = half_at(sb + 2) * static_cast<float>(min);
    return d * static_cast<float>(q4_k_code(sb, e)) - m;
}

inline float q6_k_element(const uint8_t* data, std::size_t i) {
    const uint8_t* sb = data + (i / kKBlock) * kQ6KBytes;
    const std::size_t e = i % kKBlock;
    const float d = half_at(sb + 208) * static_cast<float>(static_cast<int8_t>(sb[192 + e / 16]));
    return d * static_cast<float>(q6_k_code(sb, e) - 32);
}

// Elements and bytes of a block (Q8_0, Q4_0, Q5_0, Q5_1) or super-block (Q4_K, Q6_K); one element of 4 or
// 2 bytes for a float type; 0 for a code that names no type.
constexpr std::size_t type_block_elements(WeightType t) {
    switch (t) {
        case WeightType::F32:
        case WeightType::F16:
        case WeightType::BF16:
            return 1;
        case WeightType::Q8_0:
        case WeightType::Q4_0:
        case WeightType::Q5_0:
        case WeightType::Q5_1:
            return kQBlock;
        case WeightType::Q4_K:
        case WeightType::Q6_K:
            return kKBlock;
    }
    return 0;
}
constexpr std::size_t type_block_bytes(WeightType t) {
    switch (t) {
        case WeightType::F32:
            return 4;
        case WeightType::F16:
        case WeightType::BF16:
            return 2;
        case WeightType::Q8_0:
            return kQ8Bytes;
        case WeightType::Q4_0:
            return kQ4Bytes;
        case WeightType::Q5_0:
            return kQ50Bytes;
        case WeightType::Q5_1:
            return kQ51Bytes;
        case WeightType::Q4_K:
            return kQ4KBytes;
        case WeightType::Q6_K:
            return kQ6KBytes;
    }
    return 0;
}

// Bytes of a block of a block type, and of one row of `in` elements.
template <WeightType T>
constexpr std::size_t block_bytes() {
    return type_block_bytes(T);
}
template <WeightType T>
constexpr std::size_t row_bytes_of(std::size_t in) {
    return in / type_block_elements(T) * type_block_bytes(T);
}

// acc[k] += acc[k + s] for s = 4, 2, 1: the last step of every output.
inline float fold8(float acc[kLanes]) {
    for (std::size_t s = 4; s >= 1; s /= 2)
        for (std::size_t k = 0; k < s; ++k) acc[k] = acc[k] + acc[k + s];
    return acc[0];
}

// n floats (a multiple of 32, all finite) as n / 32 blocks, rounded as GGUF's reference
// quantizer rounds:
//   Q8_0: d = amax / 127, q = round(x * (1 / d)), halfway away from zero, d stored as half;
//   Q4_0: m = the element of largest magnitude (the first of equals), d = m / -8,
//         code = min(15, trunc(x * (1 / d) + 8.5)), d stored as half;
//   Q5_0: as Q4_0 with d = m / -16, code = min(31, trunc(x * (1 / d) + 16.5)).
// (1 / d is 0 when d is 0; a block whose scale is subnormal may meet infinite or NaN values
// of x / d, which become the codes x86's conversion gives them, as in the reference.)
void quantize_q8_0(const float* x, std::size_t n, uint8_t* out);
void quantize_q4_0(const float* x, std::size_t n, uint8_t* out);
void quantize_q5_0(const float* x, std::size_t n, uint8_t* out);
// One of them by type: Q8_0, Q5_0, else Q4_0.
void quantize_blocks(WeightType type, const float* x, std::size_t n, uint8_t* out);

// Vectors quantized per block of 32 for the integer products (step 1 above).
struct QuantActs {
    std::size_t n_vec = 0, blocks = 0;         // blocks per vector
    ostrel_common::LineVector<int8_t> q;       // (n_vec * blocks, 32) codes
    ostrel_common::LineVector<float> d;        // (n_vec * blocks) scales
    ostrel_common::LineVector<int32_t> sums4;  // (n_vec * blocks, 8): q[4k] + .. + q[4k + 3]
};

// x: n_vec rows of `in` floats, in a multiple of 32. Every instruction-set level gives the same
// codes and scales; `isa` picks the loop (it must not exceed ostrel_common::isa_level()).
void quantize_acts(const float* x, std::size_t n_vec, std::size_t in, QuantActs* out,
                   ostrel_common::IsaLevel isa);

// The parts of step 1 that every path shares: a block's scale d from its largest magnitude and
// the factor id its inputs take; adding and removing kRoundShift rounds |t| < 2^22 to an
// integer, ties to even.
inline void act_scale(float amax, float* d, float* id) {
    *d = amax / 127.0f;
    *id = *d == 0.0f ? 0.0f : 1.0f / *d;
}
constexpr float kRoundShift = 12582912.0f;  // 1.5 * 2^23

// The AVX2 loop of quantize_acts over the blocks of vectors already sized in out.
void quantize_act_blocks_avx2(const float* x, std::size_t in, QuantActs* out);

}  // namespace engine_detail
}  // namespace ostrel_nano
