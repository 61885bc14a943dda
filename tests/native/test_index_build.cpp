// Vector index build: norms, codes, residuals and steps against a plain reference; blocks,
// threads, float input, set_basis and failed builds.
#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <vector>

#include "index/internal.hpp"
#include "index_test_util.hpp"

using namespace index_test;
namespace detail = ostrel_tavrina::detail;

namespace {

// The build's per-vector arrays recomputed one vector at a time from the bases it made, with
// plain sequential dot products.
struct RefBuild {
    // Flat arrays in the index's own layout: scales hold one entry per basis row, norms and
    // residuals one per vector, and p and c hold m values per vector. Both projections and codes
    // are filled whatever float_codes says, so the comparison can pick the kind the index kept.
    std::vector<float> scale1, scale2, resid1, resid2, raw_norms, norms, p1, p2;
    std::vector<int8_t> c1, c2;
};

// The row index is 64-bit, so g * dim is computed in 64 bits too. With float_source set, the index
// must hold its float copy, as vectors_f32 is read without a check.
std::vector<float> as_float_row(const TavrinaL2& ix, int64_t g, bool float_source) {
    const int32_t dim = ix.cfg.dim;
    std::vector<float> x(dim);
    for (int32_t i = 0; i < dim; ++i)
        x[i] = float_source ? ix.vectors_f32[g * dim + i]
                            : static_cast<float>(ix.vectors[g * dim + i]);
    return x;
}

// The sums run in float from component 0 upwards. Float addition depends on order and the results
// are later compared bit for bit, so reordering this loop or widening s to double can break the
// expectations.
std::vector<float> project(const float* basis, int32_t m, const std::vector<float>& x) {
    // A negative m would turn into a huge unsigned size here; clamped to 0, it gives an empty
    // result.
    std::vector<float> p(std::max(m, 0));
    const int32_t dim = static_cast<int32_t>(x.size());
    for (int32_t r = 0; r < m; ++r) {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s += basis[r * dim + i] * x[i];
        p[r] = s;
    }
    return p;
}

// Works in two passes over an index that is already built: the first finds the largest projection
// per basis row and turns it into a step, the second computes norms, codes and residuals. Codes
// need finished steps, so the passes cannot be merged.
RefBuild reference_build(const TavrinaL2& ix) {
    RefBuild rb;
    const Config& c = ix.cfg;
    const int32_t n = ix.count, m1 = c.m1, m2 = std::max(c.m2, 0);
    // Under any metric other than 0 the normalize flag has no effect, and vectors keep their own
    // length.
    const bool normalise = c.metric == 0 && c.normalize;
    std::vector<float> mx1(m1, 0.0f), mx2(m2, 0.0f);
    // Only the first 100000 vectors decide the steps; later ones are coded with steps that never
    // saw them.
    for (int32_t g = 0; g < std::min(n, 100000); ++g) {
        // Steps come from the byte vectors even where the second pass projects the float copy.
        auto x = as_float_row(ix, g, false);
        float s = 0.0f;
        for (float v : x) s += v * v;
        const float nrm = std::sqrt(s);
        // A vector of almost no length stays as it is, which avoids dividing by zero.
        if (normalise && nrm > 1e-10f)
            for (float& v : x) v *= 1.0f / nrm;
        const auto p1 = project(ix.basis1.get(), m1, x), p2 = project(ix.basis2.get(), m2, x);
        for (int r = 0; r < m1; ++r) mx1[r] = std::max(mx1[r], std::fabs(p1[r]));
        for (int r = 0; r < m2; ++r) mx2[r] = std::max(mx2[r], std::fabs(p2[r]));
    }
    // The largest projection lands about 5% inside the int8 range: a maximum of 127 gives a step
    // of 1.05, and 127 / 1.05 is about 121 steps. The floor keeps the step above zero when each
    // projection was 0 or there were no vectors.
    for (float v : mx1) rb.scale1.push_back(std::max(1e-10f, (v / 127.0f) * 1.05f));
    for (float v : mx2) rb.scale2.push_back(std::max(1e-10f, (v / 127.0f) * 1.05f));
    // Float input alone is not enough: with int8 codes the second pass still reads the bytes made
    // from it.
    const bool float_source = ix.vectors_f32 && c.float_codes == 1;
    for (int32_t g = 0; g < n; ++g) {
        auto x = as_float_row(ix, g, float_source);
        float s = 0.0f;
        for (float v : x) s += v * v;
        const float nrm = std::sqrt(s);
        // Taken before scaling, so the original length survives in raw_norms even when norms holds
        // 1.
        rb.raw_norms.push_back(nrm);
        float norm = nrm;
        if (normalise) {
            // Under normalisation the norm is 1 even for a vector too short to scale, such as the
            // zero vector.
            norm = 1.0f;
            // The two sources use different cut-offs: floats test the squared length, bytes the
            // length. A float vector of length 1e-6 has s = 1e-12 and stays unscaled, though 1e-6
            // itself is above 1e-10.
            if (float_source ? s > 1e-10f : nrm > 1e-10f)
                for (float& v : x) v *= 1.0f / nrm;
        }
        rb.norms.push_back(norm);
        // Appends one vector's results for one stage. Since g rises by one and each call adds m
        // values, vector g's projections start at g * m, as in the index arrays. It reads x and
        // norm by reference, so it must run after both are final.
        const auto stage = [&](const float* basis, int32_t m, const std::vector<float>& scale,
                               std::vector<float>& p_out, std::vector<int8_t>& c_out,
                               std::vector<float>& resid) {
            // A stage without basis rows captures nothing, so the whole norm is left as residual.
            if (m < 1) {
                resid.push_back(std::fabs(norm));
                return;
            }
            const auto p = project(basis, m, x);
            float sum = 0.0f;
            for (int r = 0; r < m; ++r) {
                sum += p[r] * p[r];
                p_out.push_back(p[r]);
                c_out.push_back(detail::quantize_code(p[r], scale[r]));
            }
            // What the projections leave of the length: norm 5 with projections 3 and 0 gives
            // sqrt(25 - 9) = 4. When the rows capture nearly everything, rounding can push sum
            // above the squared norm, and the clamp keeps the root from becoming NaN.
            resid.push_back(std::sqrt(std::max(0.0f, norm * norm - sum)));
        };
        stage(ix.basis1.get(), m1, rb.scale1, rb.p1, rb.c1, rb.resid1);
        // The stages differ when empty: m1 = 0 still yields resid1, while m2 = 0 yields no resid2
        // at all.
        if (c.m2 > 0) stage(ix.basis2.get(), m2, rb.scale2, rb.p2, rb.c2, rb.resid2);
    }
    return rb;
}

// Compares bits rather than values, so a difference in the last place fails. The sizes passed are
// bytes, hence the factor 4 for floats and none for int8 codes.
void expect_matches_reference(const TavrinaL2& ix) {
    const RefBuild rb = reference_build(ix);
    const size_t n = ix.count, m1 = ix.cfg.m1, m2 = std::max(ix.cfg.m2, 0);
    EXPECT_TRUE(same_bits(ix.scale1.get(), rb.scale1.data(), m1 * 4));
    EXPECT_TRUE(same_bits(ix.raw_norms.get(), rb.raw_norms.data(), n * 4));
    EXPECT_TRUE(same_bits(ix.norms.get(), rb.norms.data(), n * 4));
    EXPECT_TRUE(same_bits(ix.resid1.get(), rb.resid1.data(), n * 4));
    // An index keeps either float projections or int8 codes, and the other pointer must stay null.
    if (ix.cfg.float_codes) {
        EXPECT_TRUE(same_bits(ix.codes1_f32.get(), rb.p1.data(), n * m1 * 4));
        EXPECT_EQ(ix.codes1_i8, nullptr);
    } else {
        EXPECT_TRUE(same_bits(ix.codes1_i8.get(), rb.c1.data(), n * m1));
        EXPECT_EQ(ix.codes1_f32, nullptr);
    }
    if (m2 > 0) {
        EXPECT_TRUE(same_bits(ix.scale2.get(), rb.scale2.data(), m2 * 4));
        EXPECT_TRUE(same_bits(ix.resid2.get(), rb.resid2.data(), n * 4));
        if (ix.cfg.float_codes) {
            EXPECT_TRUE(same_bits(ix.codes2_f32.get(), rb.p2.data(), n * m2 * 4));
        } else {
            EXPECT_TRUE(same_bits(ix.codes2_i8.get(), rb.c2.data(), n * m2));
        }
    } else {
        EXPECT_EQ(ix.basis2, nullptr);
        EXPECT_EQ(ix.resid2, nullptr);
        EXPECT_EQ(ix.scale2, nullptr);
    }
}

// The table below fills these fields by position, so their order must not change without changing
// each row.
struct BuildCase {
    int32_t dim, m1, m2, metric, float_codes;
    bool normalize;
    bool use_float32;
};

Config config_of(const BuildCase& b) {
    Config cfg;
    cfg.dim = b.dim;
    cfg.m1 = b.m1;
    cfg.m2 = b.m2;
    cfg.metric = b.metric;
    cfg.float_codes = b.float_codes;
    cfg.normalize = b.normalize;
    return cfg;
}

// Besides ordinary shapes the rows cover m2 equal to dim (97), m2 above dim (17 rows in 16
// dimensions, which cannot all be orthogonal), no first stage, no second stage, and a single
// dimension.
const BuildCase kBuildCases[] = {
    {17, 5, 9, 1, 0, true, false}, {17, 5, 9, 0, 0, true, false},   {17, 5, 9, 0, 1, true, false},
    {3, 1, 0, 0, 0, false, false}, {97, 33, 97, 1, 1, true, false}, {16, 3, 17, 0, 1, true, true},
    {16, 3, 17, 0, 0, true, true}, {16, 0, 4, 1, 0, true, false},   {1, 1, 0, 0, 1, true, true},
};

}  // namespace

TEST(IndexBuild, ArraysMatchAPlainReference) {
    for (const BuildCase& b : kBuildCases) {
        SCOPED_TRACE(::testing::Message() << "dim " << b.dim << " m1 " << b.m1 << " m2 " << b.m2
                                          << " metric " << b.metric << " float " << b.float_codes);
        TavrinaL2 ix(config_of(b));
        const int32_t n = 301;
        auto bytes = clustered_u8(n, b.dim, 7, 40, 5);
        // Only the byte builds see this row; the float input is generated separately.
        for (int j = 0; j < b.dim; ++j) bytes[4 * b.dim + j] = 0;  // one zero vector
        const auto floats = uniform_f32(n, b.dim, 6);
        if (b.use_float32) {
            ix.build_float32(floats.data(), n);
            ASSERT_NE(ix.vectors_f32, nullptr);
            // A float build makes and owns its bytes, whereas a byte build points at the caller's
            // buffer, which must therefore outlive the index's use of it.
            EXPECT_EQ(ix.vectors, ix.vectors_u8_owned.get());
        } else {
            ix.build(bytes.data(), n);
            EXPECT_EQ(ix.vectors, bytes.data());
            EXPECT_EQ(ix.vectors_f32, nullptr);
        }
        EXPECT_TRUE(ix.built);
        EXPECT_EQ(ix.count, n);
        EXPECT_GE(ix.build_seconds, 0.0);
        expect_matches_reference(ix);
    }
}

// Checks in double that the squared residual plus the squared projections gives back the squared
// norm in both stages. Float codes are used because int8 codes would add quantisation error to the
// sum.
TEST(IndexBuild, NormsAndResidualInvariant) {
    for (int metric : {0, 1}) {
        Config cfg;
        cfg.dim = 40;
        cfg.m1 = 8;
        cfg.m2 = 20;
        cfg.metric = metric;
        cfg.float_codes = 1;
        auto data = clustered_u8(200, cfg.dim, 4, 60, 9);
        // Vector 0 becomes the zero vector, which gets its own expectation below.
        for (int j = 0; j < cfg.dim; ++j) data[j] = 0;
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 200);
        for (int i = 0; i < 200; ++i) {
            double raw = 0;
            for (int j = 0; j < cfg.dim; ++j) raw += double(data[i * 40 + j]) * data[i * 40 + j];
            EXPECT_NEAR(ix.raw_norms[i], std::sqrt(raw), 1e-3 * (1 + std::sqrt(raw)));
            if (metric == 0) {
                EXPECT_EQ(ix.norms[i], 1.0f);  // the zero vector included
            } else {
                EXPECT_EQ(ix.norms[i], ix.raw_norms[i]);
            }
            for (int stage : {1, 2}) {
                const int m = stage == 1 ? 8 : 20;
                const float* p = (stage == 1 ? ix.codes1_f32.get() : ix.codes2_f32.get()) + i * m;
                const float r = (stage == 1 ? ix.resid1 : ix.resid2)[i];
                // Starts from the squared residual, so after the loop sum should equal the squared
                // norm.
                double sum = double(r) * r;
                for (int j = 0; j < m; ++j) sum += double(p[j]) * p[j];
                const double nn = double(ix.norms[i]) * ix.norms[i];
                if (i == 0 && metric == 0) {
                    EXPECT_EQ(r, 1.0f);  // a zero vector stays zero, its residual is its norm 1
                } else {
                    EXPECT_NEAR(sum, nn, 1e-4 * (1 + nn));
                }
            }
        }
    }
}

TEST(IndexBuild, IdenticalWithOneAndTwoThreadsAndAcrossBuilds) {
    Config cfg;
    cfg.dim = 33;
    cfg.m1 = 12;
    cfg.m2 = 31;
    cfg.learned_basis = 1;
    cfg.basis_sample = 500;
    const auto data = clustered_u8(3001, cfg.dim, 9, 20, 12);
    TavrinaL2 one(cfg), two(cfg), again(cfg);
    {
        Threads t(1);
        one.build(data.data(), 3001);
    }
    {
        Threads t(2);
        two.build(data.data(), 3001);
        // Built under the same setting as two, so a mismatch in this one alone points to
        // repeatability rather than to the thread count.
        again.build(data.data(), 3001);
    }
    // Every array an index file holds (raw_norms included), through the list save and load use.
    const auto arrays = one.index_file_arrays();
    ASSERT_EQ(arrays.size(), 10u);
    for (const TavrinaL2* other : {&two, &again}) {
        const auto theirs = other->index_file_arrays();
        for (size_t i = 0; i < arrays.size(); ++i)
            EXPECT_TRUE(same_bits(arrays[i].data(), theirs[i].data(), arrays[i].bytes()))
                << arrays[i].name;
    }
}

TEST(IndexBuild, StepsComeFromTheFirstHundredThousandVectors) {
    // 150000 vectors: the first 100000 are small; a later large one saturates its codes.
    Config cfg;
    cfg.dim = 2;
    cfg.m1 = 2;
    cfg.m2 = 0;
    cfg.metric = 1;
    const int32_t n = 150000;
    std::vector<uint8_t> data(static_cast<size_t>(n) * 2, 1);
    // Row 120000 lies past the 100000 sampled vectors and is 255 times as long as the others.
    data[2 * 120000] = 255;
    data[2 * 120000 + 1] = 255;
    TavrinaL2 ix(cfg);
    ix.build(data.data(), n);
    // Steps fit the small vectors: |p| <= sqrt(2) for them.
    for (int r = 0; r < 2; ++r) EXPECT_LT(ix.scale1[r], 2.0f / 127.0f);
    // All other rows are identical, so this row's projection is 255 times the sampled maximum in
    // each direction. That is 255 * 127 / 1.05, about 30800 steps, far outside int8, so the code
    // must stop at an end of the range; the sign depends on the basis.
    for (int r = 0; r < 2; ++r) {
        const int c = ix.codes1_i8[120000 * 2 + r];
        EXPECT_TRUE(c == 127 || c == -128) << c;
    }
    expect_matches_reference(ix);
}

TEST(IndexBuild, BlocksOfHalfAMillionGiveTheSameRows) {
    // 600000 vectors repeating a pattern of 1000: every row equals its pattern row, across the
    // block boundary at 500000 as well.
    Config cfg;
    cfg.dim = 3;
    cfg.m1 = 2;
    cfg.m2 = 3;
    cfg.metric = 0;
    const int32_t n = 600000;
    const auto pattern = clustered_u8(1000, 3, 5, 50, 77);
    std::vector<uint8_t> data(static_cast<size_t>(n) * 3);
    for (int64_t i = 0; i < n; ++i)
        for (int j = 0; j < 3; ++j) data[i * 3 + j] = pattern[(i % 1000) * 3 + j];
    TavrinaL2 ix(cfg);
    ix.build(data.data(), n);
    // 1000 divides 500000, so the rows around the boundary map to pattern rows 999, 0 and 1.
    for (int64_t i : {0L, 499999L, 500000L, 500001L, 599999L}) {
        const int64_t p = i % 1000;
        EXPECT_EQ(ix.resid1[i], ix.resid1[p]);
        EXPECT_EQ(ix.resid2[i], ix.resid2[p]);
        EXPECT_EQ(ix.raw_norms[i], ix.raw_norms[p]);
        EXPECT_TRUE(same_bits(ix.codes1_i8.get() + i * 2, ix.codes1_i8.get() + p * 2, 2));
        EXPECT_TRUE(same_bits(ix.codes2_i8.get() + i * 3, ix.codes2_i8.get() + p * 3, 3));
    }
    bool all_same = true;
    // Sweeps the remaining rows on second-stage values only, and stops at the first mismatch to
    // report one failure instead of thousands.
    for (int64_t i = 1000; i < n && all_same; ++i)
        all_same = ix.resid2[i] == ix.resid2[i % 1000] &&
                   ix.codes2_i8[i * 3 + 2] == ix.codes2_i8[(i % 1000) * 3 + 2];
    EXPECT_TRUE(all_same);
}

TEST(IndexBuild, EmptyBuild) {
    Config cfg;
    cfg.dim = 5;
    cfg.m1 = 2;
    cfg.m2 = 4;
    cfg.learned_basis = 1;  // fails on no data and falls back to random
    TavrinaL2 ix(cfg);
    ix.build(nullptr, 0);
    EXPECT_TRUE(ix.built);
    EXPECT_EQ(ix.count, 0);
    std::vector<float> want(2 * 5);
    detail::random_basis(42 + 2, 2, 5, want.data());
    EXPECT_TRUE(same_bits(ix.basis1.get(), want.data(), want.size() * 4));
    // With no vectors the maxima stay 0, so each step is exactly the floor value.
    for (int r = 0; r < 2; ++r) EXPECT_EQ(ix.scale1[r], 1e-10f);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(ix.scale2[r], 1e-10f);
    const float q[5] = {1, 2, 3, 4, 5};
    const SearchResult r = ix.search(q);
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(r.scanned, 0);
    EXPECT_EQ(r.stage1_count, 0);
    EXPECT_EQ(r.stage2_count, 0);
    EXPECT_EQ(r.exact_count, 0);
    EXPECT_EQ(r.uncertified, 0);
}

TEST(IndexBuild, FailedBuildLeavesTheIndexUnbuilt) {
    Config cfg;
    cfg.dim = 4;
    cfg.m1 = 2;
    cfg.m2 = 3;
    const auto data = clustered_u8(10, 4, 2, 5, 1);
    const auto floats = uniform_f32(10, 4, 2);
    for (int variant = 0; variant < 3; ++variant) {
        // Each variant first builds successfully, so the failing build has real state to discard.
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 10);
        ASSERT_TRUE(ix.built);
        if (variant == 0) EXPECT_THROW(ix.build(data.data(), -1), std::bad_alloc);
        if (variant == 1) EXPECT_THROW(ix.build_float32(floats.data(), -5), std::bad_alloc);
        if (variant == 2) {
            ix.cfg.dim = -4;  // a size that cannot be allocated
            EXPECT_THROW(ix.build(data.data(), 10), std::bad_alloc);
            // Restored before the search and the rebuild below, which both depend on the true
            // dimension.
            ix.cfg.dim = 4;
        }
        EXPECT_FALSE(ix.built);
        EXPECT_EQ(ix.count, 0);
        EXPECT_EQ(ix.vectors, nullptr);
        EXPECT_EQ(ix.resid1, nullptr);
        EXPECT_TRUE(ix.search(floats.data()).ids.empty());
        // A later build works as usual.
        ix.build(data.data(), 10);
        EXPECT_TRUE(ix.built);
        EXPECT_EQ(ix.count, 10);
    }
}

TEST(IndexBuild, Float32InputAndItsFloatCopy) {
    Config cfg;
    cfg.dim = 4;
    cfg.m1 = 2;
    cfg.m2 = 3;
    const float v[8] = {-1.0f, 0.0f, 1.0f, 2.0f, -2.0f, NAN, 0.5f, -0.25f};
    TavrinaL2 ix(cfg);
    ix.build_float32(v, 2);
    // The range -1 to 1 maps to 0 to 255 with the fraction dropped: 0 gives 127.5 and so 127,
    // -0.25 gives 95.625 and so 95. Values outside are clamped, and NaN becomes 0.
    const uint8_t want[8] = {0, 127, 255, 255, 0, 0, 191, 95};
    EXPECT_TRUE(same_bits(ix.vectors_u8_owned.get(), want, 8));
    // The float copy keeps the input unclamped. Comparing bits also lets the NaN match, which ==
    // never would.
    EXPECT_TRUE(same_bits(ix.vectors_f32.get(), v, 8 * 4));
    EXPECT_EQ(ix.vectors, ix.vectors_u8_owned.get());

    // A direct build over other bytes discards the float copy of the earlier data...
    const auto other = clustered_u8(5, 4, 2, 5, 3);
    ix.build(other.data(), 5);
    EXPECT_EQ(ix.vectors_f32, nullptr);
    EXPECT_EQ(ix.vectors_u8_owned, nullptr);
    EXPECT_EQ(ix.vectors, other.data());

    // ...while rebuilding over the index's own bytes keeps it.
    ix.build_float32(v, 2);
    // The argument is memory the index itself owns, so the build has to recognise it before
    // releasing anything.
    ix.build(ix.vectors_u8_owned.get(), 2);
    ASSERT_NE(ix.vectors_f32, nullptr);
    EXPECT_TRUE(same_bits(ix.vectors_f32.get(), v, 8 * 4));
}

TEST(IndexBuild, SetBasis) {
    const auto data = clustered_u8(400, 20, 6, 25, 21);
    for (int float_codes : {0, 1}) {
        SCOPED_TRACE(float_codes);
        Config a_cfg;
        a_cfg.dim = 20;
        a_cfg.m1 = 6;
        a_cfg.m2 = 11;
        a_cfg.metric = 1;
        a_cfg.float_codes = float_codes;
        Config b_cfg = a_cfg;
        // The seed is the only difference between the two configs, so once a takes over b's bases,
        // b serves as the expected result.
        b_cfg.seed = 1234;
        TavrinaL2 a(a_cfg), b(b_cfg);
        a.build(data.data(), 400);
        b.build(data.data(), 400);
        a.set_basis(b.basis1.get(), b.basis2.get());
        EXPECT_TRUE(a.built);
        EXPECT_TRUE(same_bits(a.basis1.get(), b.basis1.get(), 6 * 20 * 4));
        EXPECT_TRUE(same_bits(a.basis2.get(), b.basis2.get(), 11 * 20 * 4));
        if (float_codes == 0) {
            // int8 codes: steps and codes derived anew, as the build with those bases made them.
            EXPECT_TRUE(same_bits(a.scale1.get(), b.scale1.get(), 6 * 4));
            EXPECT_TRUE(same_bits(a.codes1_i8.get(), b.codes1_i8.get(), 400 * 6));
            EXPECT_TRUE(same_bits(a.codes2_i8.get(), b.codes2_i8.get(), 400 * 11));
            EXPECT_TRUE(same_bits(a.resid1.get(), b.resid1.get(), 400 * 4));
        } else {
            // Float projections: the same dot products; residuals from the squared norm.
            EXPECT_TRUE(same_bits(a.codes1_f32.get(), b.codes1_f32.get(), 400 * 6 * 4));
            EXPECT_TRUE(same_bits(a.codes2_f32.get(), b.codes2_f32.get(), 400 * 11 * 4));
            for (int i = 0; i < 400; ++i) {
                EXPECT_NEAR(a.resid1[i], b.resid1[i], 1e-3f * (1 + b.resid1[i]));
                EXPECT_NEAR(a.resid2[i], b.resid2[i], 1e-3f * (1 + b.resid2[i]));
            }
        }
        // Only basis1 given: basis2 and its projections stay.
        const std::vector<float> before2(a.basis2.get(), a.basis2.get() + 11 * 20);
        a.set_basis(b.basis1.get(), nullptr);
        EXPECT_TRUE(same_bits(a.basis2.get(), before2.data(), before2.size() * 4));
    }
    // Unbuilt index, or a null first basis: nothing happens.
    Config cfg;
    cfg.dim = 20;
    cfg.m1 = 6;
    cfg.m2 = 11;
    TavrinaL2 unbuilt(cfg);
    // Sized for the larger second basis, since the same pointer is passed for both.
    std::vector<float> basis(11 * 20, 1.0f);
    unbuilt.set_basis(basis.data(), basis.data());
    EXPECT_EQ(unbuilt.basis1, nullptr);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 400);
    const std::vector<float> keep(ix.basis1.get(), ix.basis1.get() + 6 * 20);
    // A valid second basis does not help: without the first one the call must leave the index
    // alone.
    ix.set_basis(nullptr, basis.data());
    EXPECT_TRUE(same_bits(ix.basis1.get(), keep.data(), keep.size() * 4));
}
