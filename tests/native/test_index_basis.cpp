// Vector index: construction, random generators, bases, quantisation rule, l2_sq.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "index/internal.hpp"
#include "index_test_util.hpp"

using namespace index_test;
namespace detail = ostrel_tavrina::detail;

// A positive m2 that does not exceed m1 is raised to min(m1 + 1, dim), while a zero or negative m2
// is kept as it stands. With {32, 32, 20} the cap wins and m2 ends at 20, below m1. The row {255,
// 200, 300} gives min(256, 300) = 256, the largest value the next test accepts.
TEST(IndexConfig, ConstructorAdjustsStageTwo) {
    struct Case {
        int32_t m1, m2, dim, want_m2;
    };
    const Case cases[] = {
        {32, 16, 64, 33},                    // m2 <= m1: min(m1 + 1, dim)
        {64, 64, 64, 64},                    // capped by dim
        {32, 32, 20, 20}, {32, 64, 64, 64},  // m2 > m1: kept
        {32, 0, 64, 0},                      // no stage 2
        {32, -3, 64, -3}, {0, 0, 8, 0},     {255, 200, 300, 256},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.m1 = c.m1;
        cfg.m2 = c.m2;
        cfg.dim = c.dim;
        TavrinaL2 ix(cfg);
        EXPECT_EQ(ix.cfg.m2, c.want_m2) << c.m1 << " " << c.m2 << " " << c.dim;
        EXPECT_EQ(ix.cfg.m1, c.m1);
        // Construction only settles the configuration: the arrays stay null and the count stays
        // zero until build() runs.
        EXPECT_FALSE(ix.built);
        EXPECT_EQ(ix.count, 0);
        EXPECT_EQ(ix.vectors, nullptr);
        EXPECT_EQ(ix.basis1, nullptr);
        EXPECT_EQ(ix.build_seconds, 0.0);
    }
}

// Each stage may have at most 256 projections, and the limit applies to m2 after its adjustment.
// In {256, 100, 512} the 100 given would fit, but it becomes 257 and the constructor throws; with
// dim 256 the same pair is capped at 256 and passes.
TEST(IndexConfig, RefusesMoreProjectionsThanTheWorkingBuffers) {
    struct Case {
        int32_t m1, m2, dim;
        bool ok;
    };
    const Case cases[] = {
        {256, 0, 512, true},   {257, 0, 512, false},   {32, 256, 512, true},
        {32, 257, 512, false}, {256, 100, 512, false},  // m2 becomes min(257, 512)
        {256, 100, 256, true},                          // m2 becomes min(257, 256)
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.m1 = c.m1;
        cfg.m2 = c.m2;
        cfg.dim = c.dim;
        if (c.ok) {
            EXPECT_NO_THROW(TavrinaL2{cfg}) << c.m1 << " " << c.m2;
        } else {
            EXPECT_THROW(TavrinaL2{cfg}, std::invalid_argument) << c.m1 << " " << c.m2;
        }
    }
}

TEST(IndexRandom, PolarNormalMatchesTheStandardLibrary) {
#ifdef __GLIBCXX__
    // libstdc++ draws its float normals the same way: one 32-bit draw per uniform, the polar
    // pair, the second value kept.
    for (uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
        std::mt19937 a(seed), b(seed);
        detail::PolarNormal mine(a);
        std::normal_distribution<float> theirs;
        // The odd count stops halfway through a pair, with one value still held back. Both sides
        // have then drawn for 2501 whole pairs, so the raw generators must still agree afterwards.
        for (int i = 0; i < 5001; ++i) ASSERT_EQ(mine(), theirs(b)) << seed << " " << i;
        EXPECT_EQ(a(), b());  // the same number of draws consumed
    }
#else
    GTEST_SKIP() << "reference normal_distribution is libstdc++'s";
#endif
}

TEST(IndexRandom, PolarNormalFirstPairByHand) {
    // The first value of a fresh generator, computed by hand from the first accepted pair.
    std::mt19937 raw(7);
    float a, b, s;
    do {
        const auto uni = [&] {
            // The factor is 2^-32, which maps a 32-bit draw to [0, 1]. Draws close to 2^32 round
            // up when converted to float and would give exactly 1, hence the clamp to the largest
            // float below 1.
            const float u = static_cast<float>(raw()) * 2.3283064365386963e-10f;
            return u >= 1.0f ? 0.99999994f : u;
        };
        // The two draws sit in separate statements because their order matters: a takes the first
        // draw and b the second.
        a = 2.0f * uni() - 1.0f;
        b = 2.0f * uni() - 1.0f;
        s = a * a + b * b;
    } while (s > 1.0f || s == 0.0f);
    // The loop has left s in (0, 1], so the logarithm is finite and not positive, and the root is
    // real. For s = 0.5 the factor is about 1.665.
    const float f = std::sqrt(-2.0f * std::log(s) / s);
    std::mt19937 gen(7);
    detail::PolarNormal normal(gen);
    // The second coordinate comes out first; the first one is saved for the next call, which makes
    // no new draws.
    EXPECT_EQ(normal(), b * f);
    EXPECT_EQ(normal(), a * f);
}

namespace {

// Modified Gram-Schmidt over libstdc++'s normals, a plain loop independent of the index code.
std::vector<float> reference_random_basis(uint32_t s, int32_t rows, int32_t dim) {
    // One generator and one distribution serve all rows, so a saved second value carries over a
    // row boundary. With dim 17, row 0 ends in the middle of a pair and row 1 starts with the
    // value left over.
    std::mt19937 gen(s);
    std::normal_distribution<float> normal;
    std::vector<float> out(static_cast<size_t>(rows) * dim);
    for (int32_t r = 0; r < rows; ++r) {
        float* row = &out[static_cast<size_t>(r) * dim];
        for (int32_t i = 0; i < dim; ++i) row[i] = normal(gen);
        for (int32_t j = 0; j < r; ++j) {
            const float* prev = &out[static_cast<size_t>(j) * dim];
            // The dot product uses the row as already reduced by the earlier rows, not the
            // original draw. Computing all the products first would round differently and break
            // the bitwise comparison.
            float d = 0.0f;
            for (int32_t i = 0; i < dim; ++i) d += row[i] * prev[i];
            for (int32_t i = 0; i < dim; ++i) row[i] -= d * prev[i];
        }
        float nn = 0.0f;
        for (int32_t i = 0; i < dim; ++i) nn += row[i] * row[i];
        const float nrm = std::sqrt(nn);
        // A row with almost nothing left after the projections stays unscaled, which avoids
        // dividing by zero.
        if (nrm > 1e-10f)
            for (int32_t i = 0; i < dim; ++i) row[i] /= nrm;
    }
    return out;
}

}  // namespace

TEST(IndexBasis, RandomBasisOfABuildIsSeededBySeedPlusRows) {
#ifdef __GLIBCXX__
    Config cfg;
    cfg.dim = 17;
    cfg.m1 = 5;
    cfg.m2 = 9;
    cfg.seed = -3;  // seed + rows wraps as unsigned 32-bit
    cfg.metric = 1;
    const auto data = clustered_u8(20, cfg.dim, 3, 5, 1);
    TavrinaL2 a(cfg), b(cfg);
    a.build(data.data(), 20);
    b.build(data.data(), 20);
    // With seed -3 the sums wrap to 2 for five rows and 6 for nine, so the two stages get
    // different random streams.
    const auto r1 = reference_random_basis(static_cast<uint32_t>(cfg.seed) + 5u, 5, 17);
    const auto r2 = reference_random_basis(static_cast<uint32_t>(cfg.seed) + 9u, 9, 17);
    EXPECT_TRUE(same_bits(a.basis1.get(), r1.data(), r1.size() * 4));
    EXPECT_TRUE(same_bits(a.basis2.get(), r2.data(), r2.size() * 4));
    EXPECT_TRUE(same_bits(a.basis1.get(), b.basis1.get(), r1.size() * 4));
    // Orthonormal rows.
    for (int r = 0; r < 9; ++r)
        for (int s = 0; s <= r; ++s) {
            double d = 0;
            for (int i = 0; i < 17; ++i) d += a.basis2[r * 17 + i] * a.basis2[s * 17 + i];
            EXPECT_NEAR(d, r == s ? 1.0 : 0.0, 1e-5);
        }
#else
    GTEST_SKIP() << "reference normal_distribution is libstdc++'s";
#endif
}

// Four rows already span four dimensions, so rows 4 and 5 hold only rounding residue once the
// earlier rows are projected out.
TEST(IndexBasis, RowsBeyondDimAreRemainders) {
    std::vector<float> basis(6 * 4);
    detail::random_basis(11, 6, 4, basis.data());
    for (int r = 4; r < 6; ++r) {
        double nn = 0;
        for (int i = 0; i < 4; ++i) nn += basis[r * 4 + i] * basis[r * 4 + i];
        // Either a near-zero remainder or (its norm above 1e-10) a rescaled one; never NaN.
        EXPECT_TRUE(std::isfinite(nn));
        EXPECT_TRUE(nn < 1e-6 || std::fabs(nn - 1.0) < 1e-3) << nn;
    }
}

TEST(IndexBasis, LearnedBasisFindsTheDominantDirection) {
    // Identical non-zero vectors: the second moment has rank one along that vector.
    const int32_t dim = 8;
    std::vector<float> rows(50 * dim);
    const float dir[dim] = {1, 2, 0, -1, 3, 0.5f, 0, 1};
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < dim; ++j) rows[i * dim + j] = dir[j];
    std::vector<float> basis(3 * dim);
    ASSERT_TRUE(detail::learned_basis(rows.data(), 50, dim, 3, 5, 20, false, basis.data()));
    double dot = 0, nn = 0;
    for (int j = 0; j < dim; ++j) {
        dot += basis[j] * dir[j];
        nn += dir[j] * dir[j];
    }
    // A direction is defined only up to sign, hence the absolute value. The squared length of dir
    // is 16.25, so a matching unit row gives a dot product of about ±4.031 before the division.
    EXPECT_NEAR(std::fabs(dot) / std::sqrt(nn), 1.0, 1e-5);
}

TEST(IndexBasis, LearnedBasisFallsBackToRandom) {
    const int32_t dim = 6;
    // The -7 fill exposes a write made before a failure. The buffer holds 4 rows, so the call
    // asking for 7 must refuse before it writes anything.
    std::vector<float> zeros(10 * dim, 0.0f), ones(10 * dim, 1.0f), out(4 * dim, -7.0f);
    EXPECT_FALSE(detail::learned_basis(zeros.data(), 10, dim, 4, 3, 100, true, out.data()));
    EXPECT_FALSE(detail::learned_basis(ones.data(), 10, dim, 7, 3, 100, true, out.data()));
    EXPECT_FALSE(detail::learned_basis(ones.data(), 10, dim, 0, 3, 100, true, out.data()));
    EXPECT_FALSE(detail::learned_basis(ones.data(), 0, dim, 4, 3, 100, true, out.data()));
    EXPECT_FALSE(detail::learned_basis(ones.data(), 10, dim, 4, 3, 0, true, out.data()));
    EXPECT_EQ(out[0], -7.0f);  // untouched on failure

    // In a build: all-zero vectors learn nothing, and the random basis of the same seed value
    // is used; the same for more rows than dim.
    for (int32_t m1 : {4, 7}) {
        Config cfg;
        cfg.dim = dim;
        cfg.m1 = m1;
        cfg.m2 = 0;
        cfg.metric = 1;
        cfg.learned_basis = 1;
        std::vector<uint8_t> data(12 * dim, m1 == 4 ? 0 : 9);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 12);
        std::vector<float> want(static_cast<size_t>(m1) * dim);
        detail::random_basis(static_cast<uint32_t>(cfg.seed + m1), m1, dim, want.data());
        EXPECT_TRUE(same_bits(ix.basis1.get(), want.data(), want.size() * 4)) << m1;
        EXPECT_EQ(ix.vectors_f32, nullptr);  // the bytes are sampled directly, no float copy
    }
}

TEST(IndexBasis, LearnedBasisOfABuildIsOrthonormal) {
    Config cfg;
    cfg.dim = 24;
    cfg.m1 = 6;
    cfg.m2 = 10;
    cfg.learned_basis = 1;
    cfg.basis_sample = 300;
    const auto data = clustered_u8(500, cfg.dim, 5, 30, 3);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 500);
    for (const float* b : {ix.basis1.get(), ix.basis2.get()}) {
        // The pointer tells which stage is being checked, since the two bases differ in row count.
        const int rows = b == ix.basis1.get() ? 6 : 10;
        for (int r = 0; r < rows; ++r)
            for (int s = 0; s <= r; ++s) {
                double d = 0;
                for (int i = 0; i < 24; ++i) d += b[r * 24 + i] * b[s * 24 + i];
                // The tolerance is wider than the 1e-5 used for the random basis.
                EXPECT_NEAR(d, r == s ? 1.0 : 0.0, 2e-3) << r << " " << s;
            }
    }
}

TEST(IndexQuantisation, CodesAndSteps) {
    // A power of two keeps products such as 0.5 * step exact, so the tie cases really are ties.
    const float step = 0.25f;
    struct Case {
        float p;
        int code;
    };
    // Codes round to the nearest integer with halves going away from zero, then saturate to [-128,
    // 127]; NaN becomes 0. Rounding halves to even would turn the first case into 0 instead of 1.
    const Case cases[] = {
        {0.5f * step, 1},
        {-0.5f * step, -1},
        {200 * step, 127},
        {-200 * step, -128},
        {0.0f, 0},
        {0.49f * step, 0},
        {-0.49f * step, 0},
        {1.5f * step, 2},
        {-1.5f * step, -2},
        {126.6f * step, 127},
        {-127.6f * step, -128},
        {127.4f * step, 127},
        {-128.4f * step, -128},
        {INFINITY, 127},
        {-INFINITY, -128},
        {NAN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::quantize_code(c.p, step), c.code) << c.p;
    // The floor keeps the step above zero when every projection is zero, so dividing by it stays
    // defined.
    EXPECT_EQ(detail::quant_step(0.0f), 1e-10f);
    // The factor 1.05 leaves headroom: the largest magnitude lands near 127 / 1.05, about code
    // 121, short of saturation.
    EXPECT_EQ(detail::quant_step(127.0f), (127.0f / 127.0f) * 1.05f);
    EXPECT_EQ(detail::quant_step(3.3f), (3.3f / 127.0f) * 1.05f);
    // A tiny maxabs whose step rounds below the floor.
    EXPECT_EQ(detail::quant_step(1e-9f), 1e-10f);
    // Huge projections on the floor step saturate instead of overflowing the conversion.
    EXPECT_EQ(detail::quantize_code(1.0f, 1e-10f), 127);
}

TEST(IndexQuantisation, FloatToByte) {
    struct Case {
        float x;
        int byte;
    };
    // The range [-1, 1] maps linearly to 0..255 and the fraction is dropped: 0 gives 127.5 and so
    // 127, 0.5 gives 191.25 and so 191. Values outside are clamped, and NaN gives 0.
    const Case cases[] = {{-1.0f, 0},  {0.0f, 127},  {1.0f, 255}, {2.0f, 255},     {-2.0f, 0},
                          {0.5f, 191}, {-0.999f, 0}, {NAN, 0},    {INFINITY, 255}, {-INFINITY, 0}};
    for (const Case& c : cases) EXPECT_EQ(detail::float_to_byte(c.x), c.byte) << c.x;
}

TEST(IndexScores, L2Sq) {
    const uint8_t a[5] = {0, 10, 255, 3, 7};
    const float same[5] = {0, 10, 255, 3, 7};
    const float b[5] = {1.5f, -2, 250, 3, 0};
    EXPECT_EQ(ostrel_tavrina::l2_sq(a, same, 5), 0.0f);
    EXPECT_EQ(ostrel_tavrina::l2_sq(a, b, 0), 0.0f);
    // A negative length counts as empty and reads no elements.
    EXPECT_EQ(ostrel_tavrina::l2_sq(a, b, -4), 0.0f);
    // The terms are 2.25, 144, 25, 0 and 49, which sum to 220.25. All of them are exact in float,
    // so the equality holds in whatever order the terms are added.
    float want = 0.0f;
    for (int i = 0; i < 5; ++i)
        want += (static_cast<float>(a[i]) - b[i]) * (static_cast<float>(a[i]) - b[i]);
    EXPECT_EQ(ostrel_tavrina::l2_sq(a, b, 5), want);
}
