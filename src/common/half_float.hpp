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

}  // namespace ostrel_common
