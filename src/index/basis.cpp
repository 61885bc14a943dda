// Projection bases: random orthonormal rows, or the top eigenvectors of a data sample.
#include <cmath>
#include <random>
#include <vector>

#include "index/internal.hpp"

namespace ostrel_tavrina::detail {
namespace {

float dot(const float* a, const float* b, int32_t n) {
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

float norm(const float* a, int32_t n) { return std::sqrt(dot(a, a, n)); }

}  // namespace

void random_basis(uint32_t s, int32_t rows, int32_t dim, float* out) {
    std::mt19937 gen(s);
    PolarNormal normal(gen);
    for (int32_t r = 0; r < rows; ++r) {
        float* row = out + static_cast<int64_t>(r) * dim;
        for (int32_t i = 0; i < dim; ++i) row[i] = normal();
        // Modified Gram-Schmidt: each projection is taken from the row as it stands.
        for (int32_t j = 0; j < r; ++j) {
            const float* prev = out + static_cast<int64_t>(j) * dim;
            const float d = dot(row, prev, dim);
            for (int32_t i = 0; i < dim; ++i) row[i] = row[i] - d * prev[i];
        }
        const float nrm = norm(row, dim);
        if (nrm > 1e-10f)
            for (int32_t i = 0; i < dim; ++i) row[i] = row[i] / nrm;
    }
}

namespace {

// Rows of either element type are widened to float as they are drawn, so a build over bytes
// needs no float copy of every vector.
template <typename T>
bool learned_basis_t(const T* vectors, int32_t count, int32_t dim, int32_t rows, uint32_t s,
                     int32_t basis_sample, bool normalize, float* out) {
    if (rows < 1 || rows > dim) return false;
    const int32_t n_sample = count < basis_sample ? count : basis_sample;
    if (n_sample <= 0) return false;
    const int64_t d = dim;

    // M = sum of x x^T over the sample, rows in draw order. Every element accumulates in that
    // order, so the rows can be added as they are drawn without keeping the sample. M is exactly
    // symmetric (x[a] * x[b] == x[b] * x[a]); only a <= b is accumulated.
    std::vector<float> m(static_cast<size_t>(d * d), 0.0f);
    std::vector<float> x(static_cast<size_t>(d));
    std::mt19937 pick(s);
    for (int32_t t = 0; t < n_sample; ++t) {
        const uint32_t row = pick() % static_cast<uint32_t>(count);
        const T* src = vectors + static_cast<int64_t>(row) * d;
        for (int64_t i = 0; i < d; ++i) x[i] = static_cast<float>(src[i]);
        if (normalize) {
            const float sq = dot(x.data(), x.data(), dim);
            if (sq > 1e-10f) {
                const float inv = 1.0f / std::sqrt(sq);
                for (int64_t i = 0; i < d; ++i) x[i] = x[i] * inv;
            }
        }
        for (int64_t a = 0; a < d; ++a) {
            const float xa = x[a];
            float* ma = m.data() + a * d;
            for (int64_t b = a; b < d; ++b) ma[b] = ma[b] + xa * x[b];
        }
    }
    const float inv_s = 1.0f / static_cast<float>(n_sample);
    for (int64_t a = 0; a < d; ++a)
        for (int64_t b = a; b < d; ++b) {
            m[a * d + b] = m[a * d + b] * inv_s;
            m[b * d + a] = m[a * d + b];
        }

    double trace = 0.0;
    for (int64_t a = 0; a < d; ++a) trace += m[a * d + a];
    if (trace < 1e-12) return false;

    // The working matrix is kept transposed, wt[j][i] = W[i][j], so that w = W v accumulates
    // every w[i] over j in index order while the inner loop runs along contiguous memory.
    std::vector<float> wt(static_cast<size_t>(d * d));
    for (int64_t i = 0; i < d; ++i)
        for (int64_t j = 0; j < d; ++j) wt[j * d + i] = m[i * d + j];
    m.clear();
    m.shrink_to_fit();

    std::mt19937 gen(s + 24301u);
    PolarNormal normal(gen);
    std::vector<float> comps(static_cast<size_t>(rows * d));
    std::vector<float> v(static_cast<size_t>(d)), w(static_cast<size_t>(d));
    for (int32_t c = 0; c < rows; ++c) {
        for (int64_t i = 0; i < d; ++i) v[i] = normal();
        const float vn = norm(v.data(), dim) + 1e-12f;
        for (int64_t i = 0; i < d; ++i) v[i] = v[i] / vn;

        double lambda_prev = 0.0;
        double lambda = 0.0;
        for (int iter = 0; iter < 200; ++iter) {
            for (int64_t i = 0; i < d; ++i) w[i] = 0.0f;
            for (int64_t j = 0; j < d; ++j) {
                const float vj = v[j];
                const float* col = wt.data() + j * d;
                for (int64_t i = 0; i < d; ++i) w[i] = w[i] + col[i] * vj;
            }
            for (int32_t j = 0; j < c; ++j) {
                const float* u = comps.data() + static_cast<int64_t>(j) * d;
                const float dj = dot(w.data(), u, dim);
                for (int64_t i = 0; i < d; ++i) w[i] = w[i] - dj * u[i];
            }
            lambda = 0.0;
            for (int64_t i = 0; i < d; ++i) lambda += v[i] * w[i];
            const float nrm = norm(w.data(), dim) + 1e-12f;
            if (nrm < 1e-10f) {
                lambda = lambda_prev;
                break;
            }
            for (int64_t i = 0; i < d; ++i) v[i] = w[i] / nrm;
            if ((std::fabs(lambda) + 1.0) * 1e-8 > std::fabs(lambda - lambda_prev)) break;
            lambda_prev = lambda;
        }
        float* comp = comps.data() + static_cast<int64_t>(c) * d;
        for (int64_t i = 0; i < d; ++i) comp[i] = v[i];
        // Deflate: W[i][j] -= v[j] * (v[i] * lambda), the product in double.
        for (int64_t i = 0; i < d; ++i) {
            const double vil = static_cast<double>(v[i]) * lambda;
            for (int64_t j = 0; j < d; ++j)
                wt[j * d + i] = wt[j * d + i] - static_cast<float>(v[j] * vil);
        }
    }
    for (int64_t i = 0; i < rows * d; ++i) out[i] = comps[i];
    return true;
}

}  // namespace

bool learned_basis(const float* vectors, int32_t count, int32_t dim, int32_t rows, uint32_t s,
                   int32_t basis_sample, bool normalize, float* out) {
    return learned_basis_t(vectors, count, dim, rows, s, basis_sample, normalize, out);
}

bool learned_basis(const uint8_t* vectors, int32_t count, int32_t dim, int32_t rows, uint32_t s,
                   int32_t basis_sample, bool normalize, float* out) {
    return learned_basis_t(vectors, count, dim, rows, s, basis_sample, normalize, out);
}

}  // namespace ostrel_tavrina::detail
