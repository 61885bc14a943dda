/*
 * Cuts or zero-pads a vector from d to D floats, then scales it to roughly unit length.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ostrel_nano/xfactor.hpp"

namespace ostrel_nano {

void expand_spectral(const float* src, int32_t d, float* dst, int32_t D) {
    if (src == nullptr || dst == nullptr) return;
    // Clearing dst before the copy means src must not overlap it.
    for (int32_t i = 0; i < D; ++i) dst[i] = 0.0f;
    const int32_t copy = std::min(d, D);
    for (int32_t i = 0; i < copy; ++i) dst[i] = src[i];
    if (D < 1) return;
    float s = 0.0f;
    for (int32_t i = 0; i < D; ++i) s = s + dst[i] * dst[i];
    // The added term keeps an all-zero vector at 0 / 1e-9 = 0 instead of NaN.
    const float den = std::sqrt(s) + 1e-9f;
    for (int32_t i = 0; i < D; ++i) dst[i] = dst[i] / den;
}

}  // namespace ostrel_nano
