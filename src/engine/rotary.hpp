// The rotary rotation shared by rope_apply and the engine's layer step.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ostrel_nano {
namespace engine_detail {

// Rotates the n_heads heads of head_dim floats in `row` for position pos: the pair (i, i + 1),
// i even, turns by pow(theta, i * -2 / head_dim) * pos. The exponent uses the component index
// i itself, not the pair index i / 2. An odd head's last component has no partner and stays.
inline void rope_row(float* row, std::size_t n_heads, std::size_t head_dim, int64_t pos,
                     float theta) {
    const float fdim = static_cast<float>(head_dim);
    const float fpos = static_cast<float>(pos);
    for (std::size_t i = 0; i + 1 < head_dim; i += 2) {
        const float freq = std::pow(theta, (static_cast<float>(i) * -2.0f) / fdim);
        const float angle = freq * fpos;
        const float c = std::cos(angle), s = std::sin(angle);
        for (std::size_t h = 0; h < n_heads; ++h) {
            float* v = row + h * head_dim + i;
            const float a = v[0], b = v[1];
            v[0] = c * a - s * b;
            v[1] = s * a + c * b;
        }
    }
}

}  // namespace engine_detail
}  // namespace ostrel_nano
