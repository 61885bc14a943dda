// Exact widening of IEEE half and bfloat16 bit patterns to float32, shared by the weight reader
// and the engine's in-place weight kernels. Inline and branch-free so that conversion loops
// inline and vectorise them (calls to exported functions of a shared object are not inlined
// under -fPIC).
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel_common {

inline float half_bits_to_float(uint16_t h) {
    // Branch-free so that conversion loops vectorise. The exponent and mantissa move up by 13
    // bits; a normal half (exponent 1..30) rebiases its exponent by +112, an infinity or NaN
    // (exponent 31) gets the all-ones exponent and keeps its payload, and a subnormal or zero
    // is exactly mantissa * 2^-24, which the float product gives without rounding.
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t magnitude = h & 0x7FFFu;
    const uint32_t shifted = magnitude << 13;
    const float small = static_cast<float>(magnitude) * 5.9604645e-8f;  // 2^-24
    uint32_t small_bits;
    std::memcpy(&small_bits, &small, sizeof small_bits);
    const uint32_t special = 0u - static_cast<uint32_t>(magnitude >= 0x7C00u);  // all ones or 0
    const uint32_t subnormal = 0u - static_cast<uint32_t>(magnitude < 0x0400u);
    const uint32_t normal_bits = shifted + (112u << 23) + (special & (112u << 23));
    const uint32_t bits = ((normal_bits & ~subnormal) | (small_bits & subnormal)) | sign;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline float bf16_bits_to_float(uint16_t v) {
    const uint32_t bits = static_cast<uint32_t>(v) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The half nearest to f, ties to the even one (IEEE round-to-nearest, as numpy's astype
// rounds): values from 65520 up become infinity, NaNs stay NaNs (quiet, the top of the payload
// kept), magnitudes below 2^-14 become subnormal halves or zero.
inline uint16_t float_to_half_bits(float f) {
    uint32_t x;
    std::memcpy(&x, &f, sizeof x);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t a = x & 0x7FFFFFFFu;
    if (a >= 0x7F800000u)  // infinity, NaN
        return static_cast<uint16_t>(sign | 0x7C00u |
                                     (a > 0x7F800000u ? 0x0200u | ((a >> 13) & 0x03FFu) : 0u));
    if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
    if (a < 0x38800000u) {
        // |f| < 2^-14: the half is round(|f| * 2^24) units of 2^-24 (1024 units is the
        // smallest normal half, whose bits are the same number)
        const uint32_t e = a >> 23;
        if (e < 102) return sign;  // below 2^-25: rounds to zero
        const uint32_t m = (a & 0x007FFFFFu) | 0x00800000u;
        const uint32_t s = 126 - e;  // |f| * 2^24 = m * 2^-s, 14 <= s <= 24
        uint32_t q = m >> s;
        const uint32_t rem = m & ((1u << s) - 1u), half = 1u << (s - 1);
        if (rem > half || (rem == half && (q & 1u) != 0)) ++q;
        return static_cast<uint16_t>(sign | q);
    }
    // normal: rebias the exponent, round the 13 dropped mantissa bits to nearest even (a carry
    // moves into the exponent, as it should)
    const uint32_t r = a - (112u << 23) + 0x0FFFu + ((a >> 13) & 1u);
    return static_cast<uint16_t>(sign | (r >> 13));
}

}  // namespace ostrel_common
