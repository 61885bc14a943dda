// Internal pieces of the vector index shared by its source files and its tests: the random
// generators, basis construction, the quantisation rule, the byte conversion of build_float32 and
// the total order by which candidates are compared.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina::detail {

// Normal variates of mean 0 and deviation 1 by Marsaglia's polar method on one MT19937. The
// second value of each pair is kept for the next call. Written out rather than taken from
// std::normal_distribution so that the draws do not depend on the standard library.
class PolarNormal {
  public:
    explicit PolarNormal(std::mt19937& gen) : gen_(gen) {}

    float operator()() {
        if (has_saved_) {
            has_saved_ = false;
            return saved_;
        }
        float a, b, s;
        do {
            a = 2.0f * uniform() - 1.0f;
            b = 2.0f * uniform() - 1.0f;
            s = a * a + b * b;
        } while (s > 1.0f || s == 0.0f);
        const float f = std::sqrt(-2.0f * std::log(s) / s);
        saved_ = a * f;
        has_saved_ = true;
        return b * f;
    }

  private:
    // The float nearest to x * 2^-32, kept below 1.
    float uniform() {
        const float u = static_cast<float>(gen_()) * 2.3283064365386963e-10f;
        return u >= 1.0f ? 0.99999994f : u;
    }

    std::mt19937& gen_;
    float saved_ = 0.0f;
    bool has_saved_ = false;
};

// rows x dim orthonormal rows (modified Gram-Schmidt over normal draws) from seed s. Rows whose
// remainder has norm <= 1e-10 (rows beyond dim) are left unnormalised.
void random_basis(uint32_t s, int32_t rows, int32_t dim, float* out);

// Top eigenvectors of the uncentred second moment of a sample of `count` float rows, by power
// iteration with deflation. False (out untouched) when rows < 1, rows > dim, no row can be
// sampled, or the sample's trace is below 1e-12.
bool learned_basis(const float* vectors, int32_t count, int32_t dim, int32_t rows, uint32_t s,
                   int32_t basis_sample, bool normalize, float* out);
// The same over byte rows, each widened to float as it is drawn (the values a float copy of the
// bytes would hold).
bool learned_basis(const uint8_t* vectors, int32_t count, int32_t dim, int32_t rows, uint32_t s,
                   int32_t basis_sample, bool normalize, float* out);

// The first of n rows of dim floats that holds NaN or inf, or whose squared norm could overflow
// a float32 sum (above FLT_MAX / 8); -1 when every row is usable.
int64_t first_unusable_row(const float* rows, int64_t n, int32_t dim);

// Quantisation step of a projection whose largest magnitude over the sample is maxabs.
inline float quant_step(float maxabs) {
    const float step = (maxabs / 127.0f) * 1.05f;
    return step > 1e-10f ? step : 1e-10f;
}

// Int8 code of projection value p: p / step rounded half away from zero, saturated.
inline int8_t quantize_code(float p, float step) {
    const float q = p / step;
    const float t = p >= 0.0f ? q + 0.5f : q - 0.5f;
    if (t >= 127.0f) return 127;
    if (t <= -128.0f) return -128;
    if (t != t) return 0;
    return static_cast<int8_t>(static_cast<int32_t>(t));
}

// Byte of build_float32: (1 + x) * 127.5 truncated, 0 below zero and for NaN, 255 at most.
inline uint8_t float_to_byte(float x) {
    const float y = (1.0f + x) * 127.5f;
    if (!(y >= 0.0f)) return 0;
    return static_cast<uint8_t>(y < 255.0f ? y : 255.0f);
}

// An unsigned image of a float whose order is the float order, with -0 and +0 equal and NaN
// placed beyond the infinities. Candidates compare through it, so the sorts and selections stay
// well defined whatever a query or a loaded file holds; for ordinary values the order is the
// float order.
inline uint32_t order_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    b &= 0u - static_cast<uint32_t>((b & 0x7fffffffu) != 0);  // -0 becomes +0
    // Negative floats: all bits flipped; others: the sign bit set. Written without branches,
    // the selection calls this for every key.
    const uint32_t neg = static_cast<uint32_t>(static_cast<int32_t>(b) >> 31);
    return b ^ (neg | 0x80000000u);
}

// (key, id) ascending, the order of std::pair<float, int> for ordinary keys.
inline bool key_id_less(float ka, int32_t ia, float kb, int32_t ib) {
    const uint32_t a = order_bits(ka), b = order_bits(kb);
    return a != b ? a < b : ia < ib;
}

// Saturating double -> int32 truncation toward zero (NaN gives 0).
inline int32_t trunc_to_i32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace ostrel_tavrina::detail
