// Order-exact kernels of the factorization, each with a plain C++ twin of the same arithmetic
// beside the AVX2 and AVX-512 versions. All give bit-identical results: lanes always hold different
// output elements, every element's sum runs over its index in ascending order, and multiplies and
// adds are never fused (the build uses -ffp-contract=off).
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_nano/xfactor.hpp"

namespace ostrel_nano {
namespace xfactor_detail {

// Kernel sets. Scalar and Plain32 are plain C++ (Plain32 packs the 32-column panels of the
// AVX-512 tiles); the matrix-vector products use AVX2 under Avx512 too (they are bound by memory).
enum class Isa { Scalar, Plain32, Avx2, Avx512 };

// The widest set the processor has (the choice made in common/cpu.hpp).
Isa best_isa();
bool isa_supported(Isa isa);

// C (cols x cols, row-major) = sum over r = 0 .. rows - 1, in that order, of
// (X[r][b] - mu[b]) * (X[r][a] - mu[a]) for element (a, b), starting from 0.0f. X has row stride
// cols; mu may be null for no centring. C is exactly symmetric: x * y == y * x in IEEE
// arithmetic, so only the upper triangle is computed and the lower one is its mirror. Runs on the
// OpenMP team when the work is large, each thread on its own share of tile rows.
void gram(const float* X, int64_t rows, int32_t cols, const float* mu, float* C, Isa isa);

// y[a] = sum over b = 0 .. n - 1, in that order, of T[b][a] * x[b], for a < n (T is n x n,
// row-major). With T the transpose of S this is S times x with S read row by row. Allocates
// nothing; single-threaded.
void matvec_t(const float* T, int32_t n, const float* x, float* y, Isa isa);

// y[a] = sum over b = 0 .. n - 1, in that order, of M[a][b] * x[b] (M is n x n, row-major).
// Allocates nothing; single-threaded.
void matvec_rows(const float* M, int32_t n, const float* x, float* y, Isa isa);

// The covariance of the first `rows` rows of E (D floats each): the row-order float32 mean, then
// gram of the centred rows divided by float(rows).
std::vector<float> covariance(const float* E, int64_t rows, int32_t D, Isa isa);

// The whole factorization of XFactor's constructor with a given instruction set.
void build(XFactor& f, const float* E, int32_t V, int32_t D, Isa isa);

}  // namespace xfactor_detail
}  // namespace ostrel_nano
