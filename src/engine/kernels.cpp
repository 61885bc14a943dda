/*
 * Elementary float32 kernels: root-mean-square row scaling, rotary position encoding, an in-place
 * activation and a single-vector matrix product. The first and third compute here and split across
 * threads once the array is large enough; the other two check or wrap their arguments and delegate
 * to engine_detail.
 */
#include "ostrel_nano/kernels.hpp"

#include <cmath>
#include <cstddef>

#include "engine/matmul.hpp"
#include "engine/rotary.hpp"

namespace ostrel_nano {
namespace {

// Floats below which a row-wise or element-wise kernel runs on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{1} << 14;

}  // namespace

// Passing out equal to x works, because a row's sum is finished before that row is written. With
// eps 0 and no w, row {3, 4} gives s = 25, inv = 1/sqrt(12.5), about 0.283, and output {0.849,
// 1.131}.
void rms_norm(float* out, const float* x, const float* w, int32_t rows, int32_t dim, float eps) {
    if (rows < 1 || dim < 1) return;
    const std::size_t n = static_cast<std::size_t>(dim);
    const float fdim = static_cast<float>(dim);
    const int64_t n_rows = rows;
#pragma omp parallel for schedule(static) if (static_cast<std::size_t>(rows) * n >= kParallelFloats)
    for (int64_t r = 0; r < n_rows; ++r) {
        const float* xr = x + static_cast<std::size_t>(r) * n;
        float* outr = out + static_cast<std::size_t>(r) * n;
        float s = 0.0f;
        // Summed in index order by one thread, so the rounding does not depend on the thread
        // count.
        for (std::size_t i = 0; i < n; ++i) s = s + xr[i] * xr[i];
        const float inv = 1.0f / std::sqrt(s / fdim + eps);
        // element-wise from here on: vector lanes hold different elements, each rounded as the
        // scalar expression is
        if (w != nullptr) {
            for (std::size_t i = 0; i < n; ++i) outr[i] = (xr[i] * inv) * w[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) outr[i] = xr[i] * inv;
        }
    }
}

// Positions restart at 0 on every call, so x must begin at the sequence's first token.
void rope_apply(float* x, int32_t seq_len, int32_t n_heads, int32_t head_dim, float theta) {
    if (seq_len < 1 || n_heads < 1 || head_dim < 1) return;
    const std::size_t heads = static_cast<std::size_t>(n_heads);
    const std::size_t d = static_cast<std::size_t>(head_dim);
    for (int32_t p = 0; p < seq_len; ++p)
        engine_detail::rope_row(x + static_cast<std::size_t>(p) * heads * d, heads, d, p, theta);
}

void silu_inplace(float* x, int32_t n) {
    if (n < 1) return;
    const int64_t count = n;
#pragma omp parallel for schedule(static) if (static_cast<std::size_t>(n) >= kParallelFloats)
    // For very negative x the exponential overflows to infinity and the quotient becomes -0, not
    // NaN.
    for (int64_t i = 0; i < count; ++i) x[i] = x[i] / (std::exp(-x[i]) + 1.0f);
}

void dense_matmul(float* out, const float* x, const float* W, int32_t in_dim, int32_t out_dim) {
    engine_detail::WeightRef ref{reinterpret_cast<const uint8_t*>(W), engine_detail::WeightType::F32};
    // An in_dim below 1 fills out with zeros.
    engine_detail::matmul(out, x, 1, ref, in_dim, out_dim);
}

}  // namespace ostrel_nano
