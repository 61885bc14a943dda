// Numeric kernels of the forward engine: RMS normalisation, rotary positions, SiLU and the
// matrix-vector product.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j], one row per output;
// float32 unless named otherwise. Every sum runs sequentially in index order, starting from 0,
// with separately rounded multiplications and additions (never fused): results are the same
// bits whatever the number of OpenMP threads and whichever instruction set runs.
// None of these functions allocates or throws; the caller sizes every buffer.
#pragma once

#include <cstdint>

namespace ostrel_nano {

// Row r of x (dim floats at r * dim): s = sum of x[i]^2, inv = 1 / sqrt(s / dim + eps),
// out[i] = (x[i] * inv) * w[i], or x[i] * inv when w is null. w has dim entries shared by all
// rows. Nothing is written when rows < 1 or dim < 1. out may be x.
void rms_norm(float* out, const float* x, const float* w, int32_t rows, int32_t dim, float eps);

// Rotates x (seq_len rows of n_heads heads of head_dim floats) in place: the pair of components
// (i, i + 1), i even, of every head at row p turns by the angle
// pow(theta, i * -2 / head_dim) * p. Does nothing when any size is below 1; head_dim should be
// even (an odd head's last component has no partner and is left as it is).
void rope_apply(float* x, int32_t seq_len, int32_t n_heads, int32_t head_dim, float theta);

// x[i] = x[i] / (exp(-x[i]) + 1) for i < n.
void silu_inplace(float* x, int32_t n);

// out[o] = sum over d < in_dim of W[o * in_dim + d] * x[d], for o < out_dim (zeros when
// in_dim < 1).
void dense_matmul(float* out, const float* x, const float* W, int32_t in_dim, int32_t out_dim);

}  // namespace ostrel_nano
