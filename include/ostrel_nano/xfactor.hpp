// Spectral factorization of embedding tables and the embedding tools built on it.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j]; float32 unless
// named otherwise. Every result is fixed down to float32 rounding: each sum runs in index order,
// and the vectorised kernels behind these functions only ever put different outputs in different
// lanes, never partial sums of one output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_nano {

class Safetensors;

// The principal subspace of a table of V rows of D floats: the eigenvectors of the covariance of
// the first min(V, 20000) rows, found one at a time by power iteration with deflation until
// `variance_tau` of the total variance is captured, and the orthogonal projector onto their span.
class XFactor {
  public:
    // Rows of the table that the constructor reads: the first kMaxRows, never a random sample.
    static constexpr int32_t kMaxRows = 20000;
    static int64_t rows_read(int32_t V) { return V < kMaxRows ? V : kMaxRows; }

    // Reads rows 0 .. rows_read(V) - 1 of E (D floats each). Throws std::runtime_error
    // "XFactor: invalid embed_tokens (V or D <= 0)" for a null table or V, D <= 0, and
    // "XFactor: covariance has zero variance" when the trace is below 1e-12. Takes a pending
    // interrupt (the host's check) between row spans of the covariance and power iterations.
    XFactor(const float* E, int32_t V, int32_t D, double variance_tau);

    int32_t dim = 0;                 // D
    double variance_tau = 0.0;       // the target fraction given to the constructor
    double variance_captured = 0.0;  // captured / total variance after the last eigenvector
    std::vector<float> basis;      // (D, k): column j is eigenvector j, unit length, in order found
    std::vector<float> projector;  // (D, D): basis times its transpose

    // k, the number of eigenvectors kept (1 <= k <= D after construction).
    int32_t rank() const { return dim > 0 ? static_cast<int32_t>(basis.size() / dim) : 0; }

    // out = projector * in, D values each; the mean is not subtracted. Does nothing when a pointer
    // is null or dim <= 0. Allocates nothing.
    void project(const float* in, float* out) const;
    // project of n consecutive D-vectors; n <= 0 does nothing.
    void project_batch(const float* in, float* out, int32_t n) const;
};

// dst[0 .. D) = the first min(d, D) values of src, zero-filled, then scaled to unit length
// (divided by sqrt(sum of squares) + 1e-9, so an all-zero vector stays zero). Null pointers write
// nothing; reads exactly max(0, min(d, D)) values of src.
void expand_spectral(const float* src, int32_t d, float* dst, int32_t D);

// n rows of a (V, D) float table drawn with replacement by MT19937 seeded with seed mod 2^32.
struct EmbeddingSample {
    int32_t rows = 0;           // n
    int32_t cols = 0;           // D, the tensor's second dimension
    std::vector<float> values;  // (rows, cols)
};

// Draws n rows of the 2-D tensor `name`: row j is row (r_j mod V) where r_j is the j-th output of
// std::mt19937(uint32(seed)). Errors: the reader's "Safetensors: ..." errors for an absent name
// or a non-float tensor, "read_rows: tensor must be 2D" when the shape does not hold two values,
// "sample_embeddings: tensor has no rows" for V == 0 and n > 0, "sample_embeddings: row length
// does not fit in 32 bits" for D >= 2^32 (all std::runtime_error), and std::invalid_argument
// "negative dimensions are not allowed" for n < 0 or a D that reads negative in 32 bits. Only the
// drawn rows are converted; every read stays inside the tensor.
EmbeddingSample sample_embeddings(const Safetensors& safetensors, const std::string& name,
                                  int32_t n, int32_t seed = 42);

}  // namespace ostrel_nano
