// Vector index query side: kernels (scalar and AVX2), bounds, exact scores, survivor selection,
// the staged search against a plain reference, and the exclusion certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/cpu.hpp"
#include "common/half_float.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/select.hpp"
#include "index_test_util.hpp"

using namespace index_test;
namespace detail = ostrel_tavrina::detail;

namespace {

// The lengths sit just below, at and just above multiples of 8, 16 and 32, with 0 and 1 added. A
// vector loop is thus run with no work, with a tail alone, with whole registers and with registers
// plus a tail.
const int32_t kSizes[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 97, 128, 256};

// Values lie between lo and hi and depend on the seed alone, so two calls with the same arguments
// give the same vector within one build. The tests derive seeds from their sizes to get different
// data for each combination.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(gen);
    return v;
}

// Later tests hard-code these values: dim 24 in data offsets, m1 8 in offsets into the stage-1
// codes, and k 7 in result sizes and in ids[6]. Changing one here means changing them too.
Config search_config(int metric, int float_codes, int m2, bool blend) {
    Config cfg;
    cfg.dim = 24;
    cfg.m1 = 8;
    cfg.m2 = m2;
    cfg.k = 7;
    // In Config, metric 0 is cosine and 1 is L2. The kind loop of the exact-score kernel test
    // numbers them differently, with 0 for L2 and 1 for cosine, so the values can't be carried
    // from one to the other.
    cfg.metric = metric;
    cfg.float_codes = float_codes;
    cfg.blend_bounds = blend;
    // At least 50 vectors survive stage 1, so a search over 40 vectors keeps all of them. The two
    // keep fractions stay at Config's defaults unless a test sets them.
    cfg.stage1_keep_min = 50;
    cfg.stage2_keep_min = 20;
    cfg.stage2_keep_max = 120;
    return cfg;
}

}  // namespace

// ------------------------------------------------------------------ kernels

TEST(IndexKernels, ScalarAndAvx2AreIdentical) {
    // Without AVX2 the whole test is skipped, including the comparisons of the scalar kernels with
    // the plain loops further down.
    if (!ostrel_common::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    for (int32_t m : kSizes) {
        for (int32_t dim : {1, 3, 17, 97, 128}) {
            const auto bt = random_floats(static_cast<size_t>(m) * dim, m * 1000 + dim);
            const auto x = random_floats(dim, dim);
            // The extra element keeps the buffers non-empty when m is 0. It is left out of the
            // comparison, whose last argument is a length in bytes, four per float.
            std::vector<float> a(m + 1), b(m + 1);
            detail::project_rows_scalar(bt.data(), m, dim, x.data(), a.data());
            detail::project_rows_avx2(bt.data(), m, dim, x.data(), b.data());
            EXPECT_TRUE(same_bits(a.data(), b.data(), m * 4)) << m << " " << dim;
            // Each output is a plain sequential dot product.
            for (int32_t r = 0; r < m; ++r) {
                // The matrix stores all m row values of coordinate 0, then those of coordinate 1,
                // so row r at coordinate i is bt[i * m + r]. The exact comparison relies on adding
                // in the order of i and on rounding each product before it is added, because float
                // addition depends on order.
                float s = 0.0f;
                for (int32_t i = 0; i < dim; ++i) s += bt[i * m + r] * x[i];
                ASSERT_EQ(s, a[r]);
            }
        }
        std::vector<int8_t> codes(m + 1);
        std::mt19937 gen(m);
        for (auto& c : codes) c = static_cast<int8_t>(gen());
        // -128 has no positive counterpart in int8, so code that negates a code or takes its
        // absolute value in eight bits would go wrong here. Random bytes alone might miss it at
        // small m.
        if (m > 0) codes[0] = -128;
        const auto w = random_floats(m + 1, 3 * m);
        const auto cf = random_floats(m + 1, 5 * m);
        // The two paths must agree exactly, while the double sum below need only be near. The
        // kernels may therefore add in another order than left to right, as long as both use the
        // same one.
        EXPECT_EQ(detail::dot_codes_i8_scalar(codes.data(), w.data(), m),
                  detail::dot_codes_i8_avx2(codes.data(), w.data(), m))
            << m;
        EXPECT_EQ(detail::dot_codes_f32_scalar(cf.data(), w.data(), m),
                  detail::dot_codes_f32_avx2(cf.data(), w.data(), m))
            << m;
        // The reference is summed in double to keep its own rounding out of the way. The tolerance
        // grows with the number of terms: 1e-4 at m = 0 and about 0.026 at m = 256.
        double want = 0;
        for (int32_t j = 0; j < m; ++j) want += double(codes[j]) * w[j];
        EXPECT_NEAR(detail::dot_codes_i8(codes.data(), w.data(), m), want, 1e-4 * (1 + m));
    }
}

TEST(IndexKernels, ExactScoresOfManyRowsEqualTheSingleRowScores) {
    for (int32_t dim : {1, 3, 7, 8, 9, 17, 97, 128}) {
        const int64_t rows = 40;
        std::mt19937 gen(dim);
        std::vector<uint8_t> u8(rows * dim);
        for (auto& b : u8) b = static_cast<uint8_t>(gen());
        // The zero row is made in the bytes alone; row 3 of the float data stays random. It is the
        // second id of the list, so each n above 1 covers it, and under cosine its norm product is
        // 0.
        for (int j = 0; j < dim; ++j) u8[3 * dim + j] = 0;  // a zero row
        const auto f32 = random_floats(rows * dim, 7 * dim, -1, 1);
        const auto q = random_floats(dim, 11 * dim, 0, 255);
        // The 17 ids are unsorted, repeat 0 and 3, and include the last row, 39. The lengths taken
        // from the list are 1, 7, 8, 9 and 17, which fall on both sides of a group of eight.
        const std::vector<int32_t> ids = {5, 3, 39, 0, 0, 17, 8, 1, 2, 33, 3, 4, 6, 7, 9, 21, 22};
        // Kinds: {metric: 0 L2, 1 cosine, 2 inner product} x {bytes, floats}.
        for (int kind = 0; kind < 6; ++kind) {
            // Kind 4, for example, gives metric 1 and floats, so cosine over the float rows.
            // Cosine has no flag of its own: it is what remains when l2 and dot are both false.
            const int metric = kind % 3;
            const bool floats = kind >= 3;
            detail::ExactRows er;
            er.u8 = u8.data();
            er.dim = dim;
            er.l2 = metric == 0;
            er.dot = metric == 2;
            // The byte pointer stays set for the float kinds as well, and the expected values then
            // come from f32. A non-null f32 must therefore take precedence over u8.
            if (floats) er.f32 = f32.data();
            for (size_t n : {size_t(1), size_t(7), size_t(8), size_t(9), ids.size()}) {
                std::vector<float> s(n), v(n);
                detail::exact_scores_scalar(er, ids.data(), 0, n, q.data(), s.data());
                if (ostrel_common::cpu_has_avx2()) {
                    detail::exact_scores_avx2(er, ids.data(), 0, n, q.data(), v.data());
                    EXPECT_TRUE(same_bits(s.data(), v.data(), n * 4)) << dim << " " << kind;
                }
                // Against plain sequential loops.
                for (size_t j = 0; j < n; ++j) {
                    const int64_t id = ids[j];
                    const auto x_at = [&](int i) {
                        return floats ? f32[id * dim + i] : float(u8[id * dim + i]);
                    };
                    float want;
                    if (metric == 0) {
                        want = 0.0f;
                        for (int i = 0; i < dim; ++i) {
                            const float d = x_at(i) - q[i];
                            want += d * d;
                        }
                    } else {
                        float dot = 0, xx = 0, qq = 0;
                        for (int i = 0; i < dim; ++i) {
                            const float x = x_at(i);
                            dot += x * q[i];
                            xx += x * x;
                            qq += q[i] * q[i];
                        }
                        // The root of the product of the squared norms is the cosine divisor. At
                        // 1e-10 or below the score is defined as 0, so the zero row gives 0 / 0 no
                        // chance to become NaN.
                        const float d = std::sqrt(xx * qq);
                        want = metric == 2 ? dot : (d > 1e-10f ? dot / d : 0.0f);
                    }
                    // Exact equality ties the kernels to this loop's order of additions and to its
                    // single square root over the product. Taking two roots and multiplying them
                    // could round differently.
                    ASSERT_EQ(s[j], want) << dim << " " << kind << " " << j;
                }
            }
            // Contiguous rows from `first`.
            std::vector<float> s(9), v(9);
            // With null ids the rows are first to first + n - 1, here 30 to 38, inside the 40
            // rows. This comparison also runs on machines without AVX2, through the entry point
            // that has no suffix.
            detail::exact_scores_scalar(er, nullptr, 30, 9, q.data(), s.data());
            detail::exact_scores(er, nullptr, 30, 9, q.data(), v.data());
            EXPECT_TRUE(same_bits(s.data(), v.data(), 9 * 4));
        }
    }
}

// ------------------------------------------------------------------ selection

TEST(IndexSelect, RadixSelectionKeepsTheNthElementSet) {
    std::mt19937 gen(5);
    // 65537 is one more than 16 bits can count, so an index or a counter kept in 16 bits would
    // wrap at this size.
    for (int64_t n : {16384L, 20000L, 65537L}) {
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<float> keys(n);
            for (auto& k : keys) {
                switch (variant) {
                    case 0:
                        k = std::uniform_real_distribution<float>(-1e3f, 1e3f)(gen);
                        break;
                    case 1:
                        // There are seven distinct keys, from -3 to 3. With n = 20000 each occurs
                        // about 2857 times, so the cut usually falls inside a run of equal keys
                        // and the test depends on which of the tied ids are kept.
                        k = static_cast<float>(gen() % 7) - 3.0f;
                        break;  // heavy ties
                    case 2:
                        // The two zeros compare equal but differ in their sign bit. A selection
                        // that orders keys by their bits must treat them as ties, or it would keep
                        // other ids than the comparison-based one.
                        k = (gen() % 2) ? 0.0f : -0.0f;
                        break;  // only zeros
                    default: {
                        const float specials[] = {std::numeric_limits<float>::infinity(),
                                                  -std::numeric_limits<float>::infinity(),
                                                  1.0f,
                                                  -1e-30f,
                                                  1e30f,
                                                  0.0f};
                        k = specials[gen() % 6];
                    }
                }
            }
            // keep is also tried outside 0 to n. With n = 20000, keep = 20005 must select all
            // 20000 ids and keep = -3 must select none, which is the clamp in the size check
            // below.
            for (int64_t keep :
                 {int64_t(1), int64_t(2), n / 3, n / 2, n - 1, n, n + 5, int64_t(0), int64_t(-3)}) {
                std::vector<int32_t> a, b;
                detail::select_smallest(keys.data(), n, keep, a);
                detail::select_smallest_nth(keys.data(), n, keep, b);
                // Comparing the vectors checks the order of the ids as well as the set, so both
                // selections must put out their ids in the same order.
                ASSERT_EQ(a, b) << n << " " << variant << " " << keep;
                ASSERT_EQ(a.size(), static_cast<size_t>(std::clamp<int64_t>(keep, 0, n)));
            }
        }
    }
    // NaN keys: no crash, a full-size selection.
    std::vector<float> keys(20000, std::numeric_limits<float>::quiet_NaN());
    // Every third key becomes a number, 6667 in all. Keeping 7000 therefore forces at least 333
    // NaN keys into the selection. NaN has no place in the order, so the size is the one thing
    // checked.
    for (int i = 0; i < 20000; i += 3) keys[i] = static_cast<float>(i);
    std::vector<int32_t> out;
    detail::select_smallest(keys.data(), 20000, 7000, out);
    EXPECT_EQ(out.size(), 7000u);
}

// ------------------------------------------------------------------ bounds and scores

TEST(IndexBounds, UbRawStagesAndCodes) {
    Config cfg = search_config(1, 0, 12, true);
    const auto data = clustered_u8(300, cfg.dim, 4, 30, 2);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 300);
    const auto qp = random_floats(16, 4);
    // Any stage other than 1 reads the stage-2 arrays.
    for (int stage : {0, 2, 7, -1})
        EXPECT_EQ(ix.ub_raw(3, stage, qp.data(), 0.5f, 0.25f),
                  ix.ub_raw(3, 2, qp.data(), 0.5f, 0.25f));
    EXPECT_NE(ix.ub_raw(3, 1, qp.data(), 0.5f, 0.25f), ix.ub_raw(3, 2, qp.data(), 0.5f, 0.25f));

    // Signed codes: -128 contributes -128 * step * projection.
    for (int j = 0; j < 8; ++j) ix.codes1_i8[5 * 8 + j] = j == 2 ? -128 : 0;
    // The bound is the residual product, plus the code sum, plus the slack, plus a small margin
    // that is added last. The code is multiplied by the component's step times the projection.
    const float want = ix.resid1[5] * 0.5f + (-128.0f * (ix.scale1[2] * qp[2])) + 0.25f + 1e-5f;
    EXPECT_FLOAT_EQ(ix.ub_raw(5, 1, qp.data(), 0.5f, 0.25f), want);
}

// With m1 = 0 no part of a vector is projected, so its stage-1 residual is its whole norm and the
// bound reduces to norm times query residual plus the constants.
TEST(IndexBounds, StageWithoutProjections) {
    for (int float_codes : {0, 1}) {
        Config cfg;
        cfg.dim = 6;
        cfg.m1 = 0;
        cfg.m2 = 0;
        cfg.metric = 1;
        cfg.float_codes = float_codes;
        const auto data = clustered_u8(20, 6, 2, 10, 1);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 20);
        const float qp[1] = {0};
        const float ub = ix.ub_raw(4, 1, qp, 0.75f, 0.5f);
        // Int8 codes add the slack and a margin of 1e-5; float codes leave out the slack and use
        // 1e-4. For a residual of 10 this gives about 8.00001 and 7.5001. The parentheses fix the
        // order of rounding, which the exact comparison needs.
        EXPECT_EQ(
            ub, float_codes ? ix.resid1[4] * 0.75f + 1e-4f : (ix.resid1[4] * 0.75f + 0.5f) + 1e-5f);
        EXPECT_EQ(ix.resid1[4], ix.norms[4]);
        // No stage 2 at all: a stage-2 bound has no projections and the norm as residual.
        EXPECT_EQ(ix.resid2, nullptr);
        EXPECT_EQ(ix.ub_raw(4, 2, qp, 0.75f, 0.5f), ub);
        // The search still works: the bound is the residual term alone.
        const auto q = query_near(data, 6, 4, 1);
        EXPECT_EQ(ix.search(q.data()).ids, reference_search(ix, q.data()).ids);
    }
}

TEST(IndexBounds, BoundsHoldForEveryVector) {
    // Every stored vector's inner product with the prepared query stays below its bound, for
    // both stages, both code kinds and both metrics (all vectors are in the step sample).
    for (int metric : {0, 1}) {
        for (int float_codes : {0, 1}) {
            Config cfg = search_config(metric, float_codes, 20, true);
            const auto data = clustered_u8(800, cfg.dim, 6, 40, 4 + metric);
            TavrinaL2 ix(cfg);
            ix.build(data.data(), 800);
            for (int qi = 0; qi < 5; ++qi) {
                const auto q = query_near(data, cfg.dim, qi * 97, qi);
                const RefQuery pq = ref_prepare(ix, q.data(), nullptr);
                const RefTerms t1 = ref_terms(ix, pq, 1), t2 = ref_terms(ix, pq, 2);
                for (int32_t i = 0; i < 800; ++i) {
                    double x2 = 0, dot = 0;
                    for (int j = 0; j < cfg.dim; ++j)
                        x2 += double(data[i * 24 + j]) * data[i * 24 + j];
                    // Under cosine the bound speaks of unit-length vectors, so the bytes are
                    // scaled by one over their norm: a squared norm of 25 gives 0.2. A zero row
                    // keeps the factor 1 to avoid dividing by zero, and its product is 0 either
                    // way.
                    const double scale = (metric == 0 && x2 > 0) ? 1.0 / std::sqrt(x2) : 1.0;
                    for (int j = 0; j < cfg.dim; ++j) dot += data[i * 24 + j] * scale * pq.v[j];
                    // The bounds are computed in float and the reference in double, so a little
                    // rounding is allowed for. The allowance grows with the product: about 0.01 at
                    // a product of 1000.
                    const double tol = 1e-5 * (1 + std::fabs(dot));
                    ASSERT_GE(ix.ub_raw(i, 1, t1.qproj.data(), t1.qresid, t1.qslack) + tol, dot)
                        << metric << float_codes << " " << i;
                    ASSERT_GE(ix.ub_raw(i, 2, t2.qproj.data(), t2.qresid, t2.qslack) + tol, dot);
                }
            }
        }
    }
}

TEST(IndexScores, ExactScoreCases) {
    Config cfg;
    cfg.dim = 4;
    cfg.m1 = 2;
    cfg.m2 = 3;
    cfg.metric = 1;
    const uint8_t data[8] = {0, 0, 0, 0, 10, 20, 30, 255};
    TavrinaL2 l2(cfg);
    l2.build(data, 2);
    const float self[4] = {10, 20, 30, 255};
    // A vector's distance to itself has to be exactly 0, since each coordinate difference is 0
    // before it is squared.
    EXPECT_EQ(l2.exact_score(1, self), 0.0f);
    const float q[4] = {1.5f, -2, 3, 4};
    // The second row starts at data + 4. The query is passed as it stands, with a fraction and a
    // negative value, so the score must not convert it to bytes.
    EXPECT_EQ(l2.exact_score(1, q), ostrel_tavrina::l2_sq(data + 4, q, 4));

    cfg.metric = 0;
    TavrinaL2 cosine(cfg);
    cosine.build(data, 2);
    const float zero[4] = {0, 0, 0, 0};
    // A zero norm on either side makes the score 0 and not NaN, which would compare false with
    // everything and upset a ranking.
    EXPECT_EQ(cosine.exact_score(0, q), 0.0f);     // zero stored row
    EXPECT_EQ(cosine.exact_score(1, zero), 0.0f);  // zero query
    EXPECT_NEAR(cosine.exact_score(1, self), 1.0f, 1e-6f);

    // A build_float32 index with int8 codes scores on the bytes, with float codes on the copy.
    const float fv[4] = {0.3f, -0.7f, 0.1f, 0.9f};
    const float fq[4] = {0.2f, 0.1f, -0.5f, 0.4f};
    for (int float_codes : {0, 1}) {
        cfg.float_codes = float_codes;
        TavrinaL2 ix(cfg);
        ix.build_float32(fv, 1);
        float dot = 0, xx = 0, qq = 0;
        for (int i = 0; i < 4; ++i) {
            // The bytes are read back from the index, so this check doesn't depend on how
            // build_float32 turns fractions and negative values into bytes.
            const float x = float_codes ? fv[i] : float(ix.vectors_u8_owned[i]);
            dot += x * fq[i];
            xx += x * x;
            qq += fq[i] * fq[i];
        }
        // The metric is still cosine from the block above. The sums run in coordinate order and
        // the root is taken of the product, as in the kernel test, so exact equality can be asked
        // for.
        EXPECT_EQ(ix.exact_score(0, fq), dot / std::sqrt(xx * qq)) << float_codes;
    }
}

// ------------------------------------------------------------------ staged search

TEST(IndexSearch, UnbuiltIndexReturnsTheDefaultRecord) {
    TavrinaL2 ix(search_config(0, 0, 16, true));
    const std::vector<float> q(24, 1.0f);
    const SearchResult r = ix.search(q.data());
    expect_same_result(r, SearchResult{});
    EXPECT_EQ(r.latency_ms, 0.0);
}

// Each case compares the ids and the counts of every stage with a plain search over the same built
// index. A difference in a count points at the stage that went wrong even where the final ids
// agree.
TEST(IndexSearch, MatchesThePlainReference) {
    struct Case {
        int metric, float_codes, m2;
        bool blend, rerank;
        int32_t n;
    };
    const Case cases[] = {
        {1, 0, 16, true, true, 3000},  {0, 0, 16, true, true, 3000}, {0, 1, 16, true, true, 3000},
        {1, 1, 16, false, true, 3000}, {1, 0, 0, true, true, 1500},  {0, 0, 16, false, false, 3000},
        {1, 0, 16, true, false, 3000}, {0, 0, 16, true, true, 40},  // n below keep1
        {1, 0, 16, true, true, 40000},  // radix selection at stage 1 and stage 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "metric " << c.metric << " float " << c.float_codes << " m2 " << c.m2
                     << " blend " << c.blend << " rerank " << c.rerank << " n " << c.n);
        Config cfg = search_config(c.metric, c.float_codes, c.m2, c.blend);
        cfg.exact_rerank = c.rerank;
        if (c.n >= 40000) {
            // The fraction applies to all 40000 vectors, not to the survivors: 0.45 * 40000 is
            // 18000. The minimum of 18000 holds the count there should the product round down, and
            // the maximum must be raised because search_config caps it at 120.
            cfg.stage2_keep_frac = 0.45;  // keep2 = 18000 of 20000 survivors: radix at stage 2
            cfg.stage2_keep_max = 25000;
            cfg.stage2_keep_min = 18000;
        }
        const auto data = clustered_u8(c.n, cfg.dim, 30, 25, 100 + c.n);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), c.n);
        for (int qi = 0; qi < 4; ++qi) {
            // The remainder keeps the row within 0 to n - 1 for the small cases too. With n = 40
            // the four queries use rows 0, 39, 38 and 37.
            const auto q = query_near(data, cfg.dim, (qi * 7919) % c.n, qi);
            const SearchResult r = ix.search(q.data());
            const RefResult want = reference_search(ix, q.data());
            EXPECT_EQ(r.ids, want.ids);
            EXPECT_EQ(r.stage1_count, want.stage1_count);
            EXPECT_EQ(r.stage2_count, want.stage2_count);
            EXPECT_EQ(r.exact_count, want.exact_count);
            // Early stop is off here, so each candidate that reaches the exact stage is also
            // scored.
            EXPECT_EQ(r.exact_evaluated, r.exact_count);
            EXPECT_EQ(r.scanned, c.n);
            EXPECT_EQ(r.bound_violations, 0);
            // A vector counts as certified if it was scored exactly or excluded by its bound. The
            // max is needed where the two counts together exceed n: with n = 40, 30 scored and 15
            // excluded would give -5, reported as 0.
            EXPECT_EQ(r.uncertified, std::max<int64_t>(0, c.n - r.exact_count - r.excluded_count));
            // Blending needs both the flag and a second stage, so without either of them no shift
            // may be reported.
            if (!(c.blend && c.m2 > 0)) EXPECT_EQ(r.blend_shift, 0.0);
            // With no stage-2 components there is nothing to narrow the list by, and the stage-1
            // survivors go on to exact scoring unchanged.
            if (c.m2 == 0) EXPECT_EQ(r.stage2_count, r.stage1_count);
            EXPECT_GE(r.latency_ms, 0.0);
        }
    }
}

// Stage 1 keeps the larger of f1 * n and min1. Stage 2 takes the larger of f2 * n and min2, then
// caps it at max2. Both counts are held between 0 and the vectors available. In the second case 10
// is raised to 100, then 200 is capped to 50.
TEST(IndexSearch, StageCounts) {
    const auto data = clustered_u8(1000, 24, 10, 20, 3);
    const auto q = query_near(data, 24, 5, 1);
    struct Case {
        double f1, f2;
        int32_t min1, min2, max2;
        int32_t want1, want2;
    };
    const Case cases[] = {
        {0.5, 0.2, 100, 10, 256, 500, 200}, {0.01, 0.2, 100, 10, 50, 100, 50},
        {0.5, 0.001, 100, 30, 20, 500, 20},  // max below min: the max wins
        {2.0, 0.9, 1, 1, 5000, 1000, 900},   // keep1 above n: no selection
        {0.0, 0.0, -5, -5, -5, 0, 0},        // nothing kept
        {0.5, 0.2, 100, 10, -3, 500, 0},    {1e300, 1e300, 0, 0, 2147483647, 1000, 1000},
    };
    // The last case asks for 1e303 vectors, far beyond any integer type. The count must be limited
    // while it is still a double, because converting such a value to an integer is undefined. The
    // negative settings must come out as 0 and not as a huge unsigned size.
    for (const Case& c : cases) {
        Config cfg = search_config(1, 0, 16, true);
        cfg.stage1_keep_frac = c.f1;
        cfg.stage2_keep_frac = c.f2;
        cfg.stage1_keep_min = c.min1;
        cfg.stage2_keep_min = c.min2;
        cfg.stage2_keep_max = c.max2;
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 1000);
        const SearchResult r = ix.search(q.data());
        EXPECT_EQ(r.stage1_count, c.want1) << c.f1 << " " << c.min1;
        EXPECT_EQ(r.stage2_count, c.want2) << c.f2 << " " << c.max2;
        EXPECT_EQ(r.exact_count, c.want2);
        // 7 is k from search_config. With 200 survivors 7 ids come back, with none the list is
        // empty.
        EXPECT_EQ(r.ids.size(), static_cast<size_t>(std::min(c.want2, 7)));
    }
}

TEST(IndexSearch, EarlyStopFindsTheSameResults) {
    for (int metric : {0, 1}) {
        Config cfg = search_config(metric, 0, 16, true);
        const auto data = clustered_u8(4000, cfg.dim, 40, 20, 8);
        // full must be constructed before the flag is set; in the other order both indexes would
        // be given early stop and the comparison would prove nothing.
        TavrinaL2 full(cfg);
        cfg.early_stop = true;
        TavrinaL2 early(cfg);
        full.build(data.data(), 4000);
        early.build(data.data(), 4000);
        for (int qi = 0; qi < 6; ++qi) {
            const auto q = query_near(data, cfg.dim, qi * 613, qi);
            const SearchResult a = full.search(q.data()), b = early.search(q.data());
            EXPECT_EQ(a.ids, b.ids) << metric << " " << qi;
            EXPECT_LE(b.exact_count, a.exact_count);
            // Seven results need at least seven exact scores, however soon the scan stops.
            EXPECT_GE(b.exact_count, 7);
            EXPECT_EQ(b.exact_evaluated, b.exact_count);
            EXPECT_EQ(a.kth_score, b.kth_score);
        }
    }
    // Fewer candidates than k: every candidate is scored, the result comes from the exact list.
    Config cfg = search_config(1, 0, 16, true);
    cfg.early_stop = true;
    // k is above the stage-2 cap of 30, so the list of results never fills up and there is no k-th
    // score that could stop the scan.
    cfg.k = 50;
    cfg.stage2_keep_max = 30;
    const auto data = clustered_u8(500, cfg.dim, 5, 20, 9);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 500);
    const auto q = query_near(data, cfg.dim, 3, 3);
    const SearchResult r = ix.search(q.data());
    EXPECT_EQ(r.exact_count, 30);
    EXPECT_EQ(r.ids.size(), 30u);
    EXPECT_EQ(r.kth_score, 0.0);  // fewer than k results: no certificate
    EXPECT_EQ(r.excluded_count, 0);
    EXPECT_EQ(r.uncertified, 500 - 30);
    // The same settings without early stop must give the same ids in the same order, so the short
    // list is sorted alike on both paths.
    cfg.early_stop = false;
    TavrinaL2 plain(cfg);
    plain.build(data.data(), 500);
    EXPECT_EQ(plain.search(q.data()).ids, r.ids);
}

TEST(IndexSearch, L2TiesComeOutByAscendingId) {
    Config cfg = search_config(1, 0, 16, true);
    cfg.k = 4;
    const int32_t n = 300;
    auto data = clustered_u8(n, cfg.dim, 3, 60, 14);
    // Rows 250, 40, 7 and 120 are copies of one row; the query sits on it.
    for (int32_t id : {40, 7, 120})
        for (int j = 0; j < cfg.dim; ++j) data[id * cfg.dim + j] = data[250 * cfg.dim + j];
    std::vector<float> q(cfg.dim);
    for (int j = 0; j < cfg.dim; ++j) q[j] = data[250 * cfg.dim + j];
    for (bool early : {false, true}) {
        cfg.early_stop = early;
        TavrinaL2 ix(cfg);
        ix.build(data.data(), n);
        // All four copies are at distance 0 and k is 4, so the scores can't order them and the id
        // rule alone decides. Early stop must follow the same rule in whatever order it scores the
        // copies.
        EXPECT_EQ(ix.search(q.data()).ids, (std::vector<int>{7, 40, 120, 250})) << early;
    }
}

// Without a k-th result there is no threshold to measure a bound against, so nothing can be
// excluded and each vector not scored stays uncertified.
TEST(IndexSearch, NonPositiveKGivesNothingAndNoCertificate) {
    const auto data = clustered_u8(400, 24, 4, 20, 1);
    for (int32_t k : {0, -2}) {
        for (bool early : {false, true}) {
            Config cfg = search_config(1, 0, 16, true);
            cfg.k = k;
            cfg.early_stop = early;
            TavrinaL2 ix(cfg);
            ix.build(data.data(), 400);
            const auto q = query_near(data, 24, 1, 1);
            const SearchResult r = ix.search(q.data());
            EXPECT_TRUE(r.ids.empty());
            EXPECT_EQ(r.kth_score, 0.0);
            EXPECT_EQ(r.excluded_count, 0);
            EXPECT_EQ(r.uncertified, 400 - r.exact_count);
            // With early stop nothing needs scoring once zero results are asked for. Without it
            // survivors may still be scored, which is why the line above reads exact_count from
            // the result.
            if (early) EXPECT_EQ(r.exact_count, 0);
        }
    }
}

TEST(IndexSearch, GivenQueryNormReplacesTheComputedOne) {
    Config cfg = search_config(1, 0, 16, true);
    const auto data = clustered_u8(600, cfg.dim, 6, 20, 2);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 600);
    std::vector<float> q(cfg.dim, 0.0f);
    q[0] = 1.0f;
    const SearchResult plain = ix.search(q.data());
    // The query has length 1, so passing 1 as its norm must change nothing. The 99 must be
    // ignored: a search for one query uses the first norm.
    const SearchResult as_one = ix.search(q.data(), {1.0f, 99.0f});
    const SearchResult as_two = ix.search(q.data(), {2.0f});
    expect_same_result(plain, as_one);
    const float two = 2.0f;
    EXPECT_EQ(as_two.ids, reference_search(ix, q.data(), &two).ids);
    // qn2 goes from 1 to 4, and with it the query's residual: every stage-1 lower bound moves
    // by 3 - 2 resid1 (qresid' - qresid).
    const float qresid1 = ref_terms(ix, ref_prepare(ix, q.data(), nullptr), 1).qresid;
    const float qresid2 = ref_terms(ix, ref_prepare(ix, q.data(), &two), 1).qresid;
    EXPECT_GT(qresid2, qresid1);
    // The loop walks both lists side by side, always moving on the one with the smaller id, and so
    // relies on ascending ids. Lists 2, 5, 9 and 5, 6, 9 are compared at 5 and 9.
    size_t compared = 0;
    for (size_t a = 0, b = 0; a < plain.excluded_ids.size() && b < as_two.excluded_ids.size();) {
        if (plain.excluded_ids[a] < as_two.excluded_ids[b]) {
            ++a;
        } else if (plain.excluded_ids[a] > as_two.excluded_ids[b]) {
            ++b;
        } else {
            const int64_t id = plain.excluded_ids[a];
            // A lower bound is norm² + qn2 - 2 * ub, and ub contains resid1 * qresid. If qresid
            // went from 0.5 to 1.5 for a vector with resid1 = 10, its bound would move by 3 - 20 =
            // -17.
            const double want = 3.0 - 2.0 * ix.resid1[id] * (double(qresid2) - qresid1);
            // The bounds were rounded at their own size, so the tolerance has a part relative to
            // the bound besides the fixed 1e-3. At a bound of 100000 it is about 0.101.
            EXPECT_NEAR(as_two.excluded_lower_bounds[b] - plain.excluded_lower_bounds[a], want,
                        1e-6 * std::fabs(plain.excluded_lower_bounds[a]) + 1e-3);
            ++compared;
            ++a;
            ++b;
        }
    }
    // This guards against a pass without substance: were the two lists disjoint, the loop would
    // compare nothing and still succeed.
    EXPECT_GT(compared, 100u);
}

TEST(IndexSearch, TinyQueryUnderCosineIsUsedUnscaled) {
    Config cfg = search_config(0, 0, 16, true);
    const auto data = clustered_u8(300, cfg.dim, 6, 20, 2);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 300);
    std::vector<float> q(cfg.dim, 0.0f);
    // The square, 1e-22, is still an ordinary nonzero float. The case therefore tests the rule for
    // very short queries, not merely a check for a norm of exactly 0.
    q[3] = 1e-11f;
    const SearchResult r = ix.search(q.data());
    EXPECT_EQ(r.ids, reference_search(ix, q.data()).ids);
    // qn2 is 1 and the query is almost zero: qresid is ~1 and every bound ~resid1.
    const RefTerms t = ref_terms(ix, ref_prepare(ix, q.data(), nullptr), 1);
    EXPECT_NEAR(t.qresid, 1.0f, 1e-6f);
}

TEST(IndexSearch, IdenticalWithOneAndTwoThreads) {
    for (int metric : {0, 1}) {
        for (bool early : {false, true}) {
            Config cfg = search_config(metric, 0, 16, true);
            cfg.early_stop = early;
            cfg.stage2_keep_max = 1000;  // enough survivors for a parallel exact re-ranking
            const auto data = clustered_u8(30000, cfg.dim, 50, 20, 6);
            TavrinaL2 ix(cfg);
            ix.build(data.data(), 30000);
            for (int qi = 0; qi < 3; ++qi) {
                const auto q = query_near(data, cfg.dim, qi * 9001, qi);
                SearchResult one, two;
                {
                    // Each thread setting lives in its own block, so the first guard is destroyed
                    // before the second one is made.
                    Threads t(1);
                    one = ix.search(q.data());
                }
                {
                    Threads t(2);
                    two = ix.search(q.data());
                }
                // The whole record is compared, certificate lists included. Splitting the work
                // over threads must change neither the order of the ids nor the grouping of float
                // sums.
                expect_same_result(one, two);
            }
        }
    }
}

// ------------------------------------------------------------------ certificate

TEST(IndexCertificate, ListsExactlyTheSoundExclusions) {
    for (int metric : {0, 1}) {
        for (int float_codes : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "metric " << metric << " float " << float_codes);
            Config cfg = search_config(metric, float_codes, 16, true);
            const int32_t n = 5000;
            const auto data = clustered_u8(n, cfg.dim, 25, 25, 40 + metric);
            TavrinaL2 ix(cfg);
            ix.build(data.data(), n);
            int64_t listed = 0;
            for (int qi = 0; qi < 5; ++qi) {
                const auto q = query_near(data, cfg.dim, qi * 999, qi);
                const SearchResult r = ix.search(q.data());
                ASSERT_EQ(r.ids.size(), 7u);
                // The threshold is the exact score of the last result, at index k - 1 = 6.
                // Converting it from float to double loses nothing, so kth_score can be compared
                // for equality.
                const float threshold = ix.exact_score(r.ids[6], q.data());
                EXPECT_EQ(r.kth_score, static_cast<double>(threshold));
                // The lists are compared element by element with the reference, order included: a
                // sound exclusion that is missing fails the test just as an extra one does.
                const RefCertificate rc = reference_certificate(ix, q.data(), threshold);
                EXPECT_EQ(r.excluded_ids, rc.ids);
                EXPECT_EQ(r.excluded_upper_bounds, rc.ubs);
                EXPECT_EQ(r.excluded_lower_bounds, rc.lbs);
                EXPECT_EQ(r.excluded_residual_terms, rc.terms);
                EXPECT_EQ(r.excluded_count, static_cast<int64_t>(r.excluded_ids.size()));
                // Under cosine the upper bound of the similarity settles the matter alone. Lower
                // bounds are distances and exist under L2 alone.
                if (metric == 0) EXPECT_TRUE(r.excluded_lower_bounds.empty());
                // Soundness: every listed vector really scores worse than the threshold.
                for (int64_t id : r.excluded_ids) {
                    const float s = ix.exact_score(static_cast<int32_t>(id), q.data());
                    // L2 scores are distances, where larger is worse; cosine scores are
                    // similarities, where smaller is worse. The comparison is strict, so a vector
                    // that ties with the k-th result may not be listed.
                    if (metric == 1) {
                        ASSERT_GT(s, threshold) << id;
                    } else {
                        ASSERT_LT(s, threshold) << id;
                    }
                }
                listed += r.excluded_count;
            }
            // Without this the loops above could pass on empty lists.
            EXPECT_GT(listed, 0);
        }
    }
}

TEST(IndexCertificate, NothingListedWhenTheThresholdIsBelowEveryBound) {
    // Cosine with a threshold of -1 (a query opposite to its k-th result): no bound is below.
    Config cfg = search_config(0, 0, 16, true);
    // With every vector returned, the k-th score is the lowest score there is. Each upper bound is
    // at least its own vector's score, so none lies below the threshold. All three keep limits
    // must be 300 too, or a stage would drop vectors before the exact scoring.
    cfg.k = 300;  // every vector is a result
    cfg.stage1_keep_min = 300;
    cfg.stage2_keep_min = 300;
    cfg.stage2_keep_max = 300;
    const auto data = clustered_u8(300, cfg.dim, 3, 20, 5);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 300);
    std::vector<float> q(cfg.dim, -1.0f);
    const SearchResult r = ix.search(q.data());
    ASSERT_EQ(r.ids.size(), 300u);
    EXPECT_EQ(r.excluded_count, 0);
    EXPECT_TRUE(r.excluded_ids.empty());
    EXPECT_EQ(r.uncertified, 0);
}

// The keep minimums exceed 12, so all vectors are scored and returned. There is still no 20th
// result, so kth_score stays 0 and the certificate lists stay empty.
TEST(IndexCertificate, FewerVectorsThanK) {
    Config cfg = search_config(1, 0, 16, true);
    cfg.k = 20;
    const auto data = clustered_u8(12, cfg.dim, 3, 20, 5);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 12);
    const auto q = query_near(data, cfg.dim, 0, 0);
    const SearchResult r = ix.search(q.data());
    EXPECT_EQ(r.ids.size(), 12u);
    EXPECT_EQ(r.kth_score, 0.0);
    EXPECT_EQ(r.excluded_count, 0);
    EXPECT_TRUE(r.excluded_upper_bounds.empty());
    EXPECT_TRUE(r.excluded_residual_terms.empty());
    EXPECT_EQ(r.uncertified, 12 - r.exact_count);
}

TEST(IndexCertificate, EqualLowerBoundIsNotListed) {
    // Under L2, one vector whose lower bound is made to equal the threshold exactly.
    Config cfg = search_config(1, 1, 16, false);
    cfg.k = 1;
    const auto data = clustered_u8(200, cfg.dim, 3, 20, 6);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 200);
    const auto q = query_near(data, cfg.dim, 0, 0);
    SearchResult r = ix.search(q.data());
    ASSERT_EQ(r.ids.size(), 1u);
    const float threshold = static_cast<float>(r.kth_score);
    // Pick a listed vector and move its lower bound onto the threshold through its norm.
    ASSERT_FALSE(r.excluded_ids.empty());
    const int32_t id = static_cast<int32_t>(r.excluded_ids.back());
    const RefQuery pq = ref_prepare(ix, q.data(), nullptr);
    const RefTerms t1 = ref_terms(ix, pq, 1);
    const float ub = ix.ub_raw(id, 1, t1.qproj.data(), t1.qresid, t1.qslack);
    // This solves norm² + qn2 - 2 * ub = threshold for norm². With threshold 100, qn2 900 and ub
    // 1000 it gives 1200, so a norm near 34.64.
    const float base = threshold - pq.qn2 + 2.0f * ub;
    ASSERT_GT(base, 0.0f);
    bool placed = false;
    float nrm = std::sqrt(base);
    // Rounding may put the fitting norm a few floats away from the computed root. The search
    // starts 64 floats below it and tries 128 neighbours going up; 1e30f just gives the direction.
    for (int i = 0; i < 64; ++i) nrm = std::nextafter(nrm, 0.0f);
    for (int step = 0; step < 128 && !placed; ++step, nrm = std::nextafter(nrm, 1e30f)) {
        // The terms are grouped as in the scans' own key, norm² plus qn2 first and then minus
        // twice the bound. Another grouping could round to a different float and miss the
        // equality.
        if ((nrm * nrm + pq.qn2) - 2.0f * ub == threshold) {
            ix.norms[id] = nrm;
            placed = true;
        }
    }
    if (!placed) GTEST_SKIP() << "no float norm lands exactly on the threshold";
    r = ix.search(q.data());
    // A lower bound equal to the threshold still allows the vector to tie with the k-th result, so
    // the certificate must use a strict comparison.
    for (int64_t e : r.excluded_ids) EXPECT_NE(e, id);
}

TEST(IndexKernels, BoundScansAgreeWithTheSingleVectorBound) {
    const int64_t n = 45;
    for (int32_t m : kSizes) {
        std::mt19937 gen(m + 1);
        std::vector<int8_t> ci8(n * m + 1);
        for (auto& c : ci8) c = static_cast<int8_t>(gen());
        const auto cf = random_floats(n * m + 1, 2 * m + 1);
        const auto w = random_floats(m + 1, 3 * m + 1);
        const auto resid = random_floats(n, 4 * m + 1, 0.0f, 3.0f);
        const auto norms = random_floats(n, 5 * m + 1, 0.5f, 9.0f);
        // The 18 ids are out of order, hold 3 twice and include the last vector, 44. The id scan
        // must give one output per entry, in the order of the list.
        const std::vector<int32_t> ids = {44, 0, 3, 3, 17, 8, 9,  10, 40,
                                          41, 2, 1, 5, 6,  7, 30, 31, 12};
        // Bit 0 of the variant selects float codes, bit 1 adds norms and so L2 keys. Variant 3 is
        // float codes with L2 keys.
        for (int variant = 0; variant < 4; ++variant) {
            detail::BoundScan s;
            s.m = m;
            s.w = w.data();
            s.resid = resid.data();
            s.qresid = 0.75f;
            // Slack and margin go together as in ub_raw: int8 codes have a slack and the margin
            // 1e-5, float codes no slack and 1e-4.
            s.qslack = variant & 1 ? 0.0f : 0.125f;
            s.margin = variant & 1 ? 1e-4f : 1e-5f;
            if (variant & 1) {
                s.codes_f32 = cf.data();
            } else {
                s.codes_i8 = ci8.data();
            }
            if (variant & 2) {
                s.norms = norms.data();
                s.qn2 = 2.5f;
            }
            std::vector<float> k1(n), u1(n), k2(n), u2(n);
            // The range starts at 3, away from any register boundary, and covers 42 vectors.
            // Output 0 belongs to vector 3, hence the i - 3 below.
            detail::scan_bounds_range_scalar(s, 3, n, k1.data(), u1.data());
            detail::scan_bounds_range(s, 3, n, k2.data(), u2.data());
            for (int64_t i = 3; i < n; ++i) {
                const float ub = detail::bound_of(s, i);
                ASSERT_EQ(u1[i - 3], ub) << m << " " << variant << " " << i;
                ASSERT_EQ(u2[i - 3], ub) << m << " " << variant << " " << i;
                // A smaller key is better in both forms. With norm 3, qn2 2.5 and ub 4 the key is
                // 9 + 2.5 - 8 = 3.5, a lower bound on the distance; without norms it is -4, the
                // negated upper bound.
                const float key = s.norms ? (norms[i] * norms[i] + s.qn2) - 2.0f * ub : -ub;
                ASSERT_EQ(k1[i - 3], key);
                ASSERT_EQ(k2[i - 3], key);
            }
            std::vector<float> k3(ids.size()), u3(ids.size()), k4(ids.size()), u4(ids.size());
            detail::scan_bounds_ids_scalar(s, ids.data(), ids.size(), k3.data(), u3.data());
            detail::scan_bounds_ids(s, ids.data(), ids.size(), k4.data(), u4.data());
            for (size_t j = 0; j < ids.size(); ++j) {
                ASSERT_EQ(u3[j], detail::bound_of(s, ids[j]));
                ASSERT_EQ(u4[j], u3[j]);
                ASSERT_EQ(k4[j], k3[j]);
            }
        }
    }
}

namespace {

// Codes of n rows (m per row) rearranged into the blocks of block_pass, padded to whole blocks.
std::vector<int8_t> to_blocks(const std::vector<int8_t>& rows, int64_t n, int32_t m) {
    // The row count is rounded up to a multiple of 16, so 203 rows take the space of 208 and the
    // codes of the last five stay zero.
    std::vector<int8_t> out(static_cast<size_t>((n + 15) / 16 * 16 * m), 0);
    // A block holds 16 vectors, and within it components go in pairs: 32 bytes per pair, two per
    // vector. With m = 8, component 5 of vector 18 lands at 128 + 64 + 4 + 1 = 197. m must be
    // even, as the last pair of an odd m would run past its block.
    for (int64_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < m; ++j)
            out[static_cast<size_t>((i / 16) * 16 * m + (j / 2) * 32 + (i % 16) * 2 + j % 2)] =
                rows[static_cast<size_t>(i * m + j)];
    return out;
}

// The code-pass terms the pass tests share: fixed scales, residual and norms of the query.
detail::CodePass test_code_pass(const int8_t* codes, int32_t m, const int16_t* w16,
                                const float* resid, const float* norms, int mode) {
    detail::CodePass c;
    c.codes = codes;
    c.m = m;
    c.w16 = w16;
    c.wscale = 1.0f / 4096.0f;
    c.resid = resid;
    c.qresid = 3.0f;
    c.slack = 0.5f;
    c.norms = norms;
    // qn2 is the square of qnorm and the two must be changed together: mode 0 uses the first, mode
    // 2 the second.
    c.qn2 = 900.0f;
    c.qnorm = 30.0f;
    c.mode = mode;
    c.rel = 3.0517578e-5f;
    c.abs_allow = 6.1035156e-5f;
    return c;
}

// The block pass of every instruction-set path this machine runs, by name.
using BlockKernel =
    int64_t (*)(const detail::CodePass&, float, int64_t, int64_t, int32_t*, int32_t*);
// The scalar kernel is always in the list. The others are added after a check of the processor,
// since running an instruction it lacks would end the test program.
std::vector<std::pair<const char*, BlockKernel>> block_pass_kernels() {
    std::vector<std::pair<const char*, BlockKernel>> kernels = {
        {"scalar", detail::block_pass_scalar}};
    if (ostrel_common::cpu_has_avx2()) kernels.emplace_back("avx2", detail::block_pass_avx2);
    if (ostrel_common::cpu_has_avx512bw())
        kernels.emplace_back("avx512", detail::block_pass_avx512);
    return kernels;
}

// head has to be even because to_blocks stores components in pairs; tail may be any number. Either
// may be 0, which leaves one of the two steps without components.
struct PassCase {
    int32_t head;  // components in blocks
    int32_t tail;  // components in rows after them
    int mode;
};

class BlockPass : public ::testing::TestWithParam<PassCase> {};

// The block pass (every instruction-set path) followed by the row pass over the remaining
// components decides exactly as the row pass over all components, with the same integer sums,
// on ranges that start and end inside blocks.
TEST_P(BlockPass, TwoStepsDecideAsTheRowPass) {
    const PassCase pc = GetParam();
    const int32_t m = pc.head + pc.tail;
    const int64_t n = 203;  // padded to 208
    std::mt19937 gen(static_cast<uint32_t>(7 + m + pc.mode));
    std::vector<int8_t> rows(static_cast<size_t>(n * m));
    // The cast to int comes before the subtraction, which in the generator's unsigned type would
    // wrap. Codes run from -127 to 127.
    for (int8_t& c : rows) c = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
    std::vector<int16_t> w(static_cast<size_t>(m));
    for (int16_t& v : w) v = static_cast<int16_t>(static_cast<int>(gen() % 65535) - 32767);
    // Residuals and norms cover the padded 208 rows, so a kernel that loads the values of a whole
    // block at once stays inside the arrays.
    std::vector<float> resid = random_floats(208, 11, 0.0f, 50.0f);
    std::vector<float> norms = random_floats(208, 12, 10.0f, 60.0f);
    detail::CodePass full = test_code_pass(rows.data(), m, w.data(), resid.data(), norms.data(), pc.mode);
    // A threshold near the middle of the tests' values, so that about half pass.
    std::vector<int32_t> all(static_cast<size_t>(n));
    std::vector<float> ubs(static_cast<size_t>(n));
    // Mode 0 passes values up to the threshold, the other modes values from the threshold up.
    // These infinities therefore let all vectors pass, ids come out as 0 to n - 1, and ubs[i] is
    // the bound of vector i.
    const float open = pc.mode == 0 ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity();
    ASSERT_EQ(detail::code_pass_scalar(full, open, 0, n, all.data(), ubs.data()), n);
    std::vector<float> vals(ubs);
    for (int64_t i = 0; i < n; ++i) {
        // The bound is turned into the value the mode compares. With norm 40 and ub 1000, mode 0
        // gives 1600 + 900 - 2000 = 500 and mode 2 gives 1000 / 1200, about 0.83. Mode 1 uses the
        // bound itself.
        const float t = norms[i] * norms[i] + full.qn2;
        if (pc.mode == 0) vals[i] = t - 2.0f * ubs[i];
        if (pc.mode == 2) vals[i] = ubs[i] / (norms[i] * full.qnorm);
    }
    std::nth_element(vals.begin(), vals.begin() + n / 2, vals.end());
    const float thr = vals[n / 2];

    // Head codes in blocks with their own residuals, the rest in rows.
    std::vector<int8_t> head_rows, tail_rows;
    for (int64_t i = 0; i < n; ++i) {
        head_rows.insert(head_rows.end(), rows.begin() + i * m, rows.begin() + i * m + pc.head);
        tail_rows.insert(tail_rows.end(), rows.begin() + i * m + pc.head,
                         rows.begin() + (i + 1) * m);
    }
    const std::vector<int8_t> blocks = to_blocks(head_rows, n, pc.head);
    std::vector<float> rhead = random_floats(208, 13, 50.0f, 80.0f);
    detail::CodePass head = full, tail = full;
    head.codes = blocks.data();
    head.m = pc.head;
    head.resid = rhead.data();
    // Large enough that the head's residual term covers the full residual term and any tail sum.
    head.qresid = (50.0f * 3.0f + pc.tail * 128.0f * 32767.0f / 4096.0f) / 50.0f;
    tail.codes = tail_rows.data();
    tail.m = pc.tail;
    // Tail component 0 is component head of the full row, so its weights start that far into w.
    tail.w16 = w.data() + pc.head;
    // The same tail with each row's residual stored after its codes.
    const int32_t stride = pc.tail + 4;
    std::vector<int8_t> tail_recs(static_cast<size_t>(n * stride));
    for (int64_t i = 0; i < n; ++i) {
        std::copy_n(tail_rows.begin() + i * pc.tail, pc.tail, tail_recs.begin() + i * stride);
        // The residual follows the codes at whatever byte offset that is, 5 for a tail of 5, so it
        // is copied bytewise and not through a float pointer, which could be misaligned.
        std::memcpy(tail_recs.data() + i * stride + pc.tail, &resid[static_cast<size_t>(i)], 4);
    }
    detail::CodePass tail_in_rows = tail;
    tail_in_rows.codes = tail_recs.data();
    tail_in_rows.codes_stride = stride;
    tail_in_rows.resid_in_rows = true;
    // With no separate array the kernel has to take the residual from the row itself.
    tail_in_rows.resid = nullptr;

    const auto kernels = block_pass_kernels();
    // The ranges cover all rows, a start and an end inside different blocks, a part of one block,
    // a single vector, no vector, and the end of the padded last block. Padding rows 203 to 207
    // must not appear in the results.
    for (const auto& [begin, end] : {std::pair<int64_t, int64_t>{0, n}, {5, 37}, {17, 31}, {33, 34},
                                     {40, 40}, {190, n}}) {
        std::vector<int32_t> want(static_cast<size_t>(n));
        std::vector<float> want_ub(static_cast<size_t>(n));
        const int64_t nw =
            detail::code_pass_scalar(full, thr, begin, end, want.data(), want_ub.data());
        want.resize(static_cast<size_t>(nw));
        for (const auto& [name, kernel] : kernels) {
            std::vector<int32_t> got(static_cast<size_t>(n)), sums(static_cast<size_t>(n));
            int64_t ng = kernel(head, thr, begin, end, got.data(), sums.data());
            // Every head sum is the sum over the head components, in exact integers.
            for (int64_t j = 0; j < ng; ++j) {
                // The reference sum is 64 bits wide and can't overflow. The kernel's 32 bits
                // suffice here: the largest head gives at most 128 * 127 * 32767 = 532660352.
                int64_t s = 0;
                for (int32_t c = 0; c < pc.head; ++c)
                    s += int64_t{rows[static_cast<size_t>(got[j] * m + c)]} *
                         w[static_cast<size_t>(c)];
                ASSERT_EQ(sums[j], s) << name;
                // Ids must be in range and strictly ascending, which rules out duplicates and lets
                // the second step keep the order.
                ASSERT_TRUE(got[j] >= begin && got[j] < end && (j == 0 || got[j] > got[j - 1]));
            }
            // Same decisions as the scalar kernel, also with a head bound that lets few pass.
            for (const float qr : {head.qresid, 0.0f}) {
                // The generous residual factor lets vectors through easily, so a kernel that
                // rejects wrongly might go unnoticed. A factor of 0 removes the residual term and
                // makes the head reject on its own.
                detail::CodePass h = head;
                h.qresid = qr;
                std::vector<int32_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n)),
                    sa(static_cast<size_t>(n)), sb(static_cast<size_t>(n));
                const int64_t na = kernel(h, thr, begin, end, a.data(), sa.data());
                const int64_t nb =
                    detail::block_pass_scalar(h, thr, begin, end, b.data(), sb.data());
                ASSERT_EQ(std::vector<int32_t>(a.begin(), a.begin() + na),
                          std::vector<int32_t>(b.begin(), b.begin() + nb))
                    << name;
                ASSERT_EQ(std::vector<int32_t>(sa.begin(), sa.begin() + na),
                          std::vector<int32_t>(sb.begin(), sb.begin() + nb));
            }
            std::vector<float> ub(static_cast<size_t>(n));
            // code_pass_more filters the id list in place, so each storage form of the tail needs
            // its own copy. Both calls read the same head sums, which must come through the first
            // call unchanged.
            std::vector<int32_t> got_rows(got);
            std::vector<float> ub_rows(static_cast<size_t>(n));
            const int64_t nr = detail::code_pass_more(tail_in_rows, thr, got_rows.data(),
                                                      sums.data(), ng, ub_rows.data());
            ng = detail::code_pass_more(tail, thr, got.data(), sums.data(), ng, ub.data());
            ASSERT_EQ(nr, ng) << name;
            for (int64_t j = 0; j < ng; ++j) {
                ASSERT_EQ(got_rows[j], got[j]);
                ASSERT_EQ(ub_rows[j], ub[j]);
            }
            got.resize(static_cast<size_t>(ng));
            // The head's bound is looser than the full one here, so the two steps keep exactly
            // the row pass's vectors: each passes the head step too.
            ASSERT_EQ(got, want) << name << " " << begin << ".." << end;
            for (int64_t j = 0; j < ng; ++j) ASSERT_EQ(ub[j], want_ub[j]);
        }
    }
}

// With the members' residuals and squared norms as halves (rounded up and down), every
// instruction-set path decides as the scalar one, with the same sums, and passes at least the
// vectors that the float values pass: the halves only widen the bound.
TEST_P(BlockPass, HalvesDecideAlikeAndKeepEveryFloatPasser) {
    const PassCase pc = GetParam();
    if (pc.head == 0) GTEST_SKIP() << "no head components";
    const int64_t n = 203;
    std::mt19937 gen(static_cast<uint32_t>(31 + pc.head + pc.mode));
    std::vector<int8_t> rows(static_cast<size_t>(n * pc.head));
    for (int8_t& c : rows) c = static_cast<int8_t>(static_cast<int>(gen() % 255) - 127);
    std::vector<int16_t> w(static_cast<size_t>(pc.head));
    for (int16_t& v : w) v = static_cast<int16_t>(static_cast<int>(gen() % 65535) - 32767);
    // residuals and norms over several binades, a few zero
    std::vector<float> resid = random_floats(208, 41, 0.0f, 50.0f);
    std::vector<float> norms = random_floats(208, 42, 10.0f, 60.0f);
    for (int64_t i = 0; i < n; i += 17) resid[static_cast<size_t>(i)] *= 1e-3f;
    for (int64_t i = 5; i < n; i += 23) resid[static_cast<size_t>(i)] = 0.0f;
    for (int64_t i = 3; i < n; i += 19) norms[static_cast<size_t>(i)] *= 1e-2f;
    const std::vector<int8_t> blocks = to_blocks(rows, n, pc.head);
    detail::CodePass floats =
        test_code_pass(blocks.data(), pc.head, w.data(), resid.data(), norms.data(), pc.mode);
    std::vector<float> sq(norms.size());
    for (size_t i = 0; i < sq.size(); ++i) sq[i] = norms[i] * norms[i];
    detail::CodePass halves = floats;
    // Residuals are rounded up and squared norms down, since both raise the chance to pass. At
    // scale 1 a residual of 10.3 becomes 10.3046875; times the query residual of 3 this widens the
    // bound by about 0.014.
    const std::vector<uint16_t> r16 =
        detail::scaled_halves(resid, resid.size(), true, halves.resid16_scale);
    const std::vector<uint16_t> s16 =
        detail::scaled_halves(sq, sq.size(), false, halves.sqnorm16_scale);
    for (size_t i = 0; i < resid.size(); ++i) {
        ASSERT_GE(ostrel_common::half_bits_to_float(r16[i]) * halves.resid16_scale, resid[i]);
        ASSERT_LE(ostrel_common::half_bits_to_float(s16[i]) * halves.sqnorm16_scale, sq[i]);
        // one half step at most from the value
        ASSERT_NEAR(ostrel_common::half_bits_to_float(s16[i]) * halves.sqnorm16_scale, sq[i],
                    sq[i] / 1024.0f + halves.sqnorm16_scale / 16777216.0f);
    }
    // The float residuals are taken away so that the kernels must use the halves. Squared norms
    // matter in mode 0 alone; mode 2 goes on using the float norms.
    halves.resid = nullptr;
    halves.resid16 = r16.data();
    if (pc.mode == 0) halves.sqnorm16 = s16.data();
    const auto kernels = block_pass_kernels();
    // thresholds that let few, about half, and most vectors pass
    std::vector<int32_t> all(static_cast<size_t>(n)), sums(static_cast<size_t>(n));
    const float open = pc.mode == 0 ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity();
    ASSERT_EQ(detail::block_pass_scalar(floats, open, 0, n, all.data(), sums.data()), n);
    std::vector<float> vals(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // The open pass returned all vectors in order, so sums[i] belongs to vector i. This
        // repeats the bound without its rounding allowances, which is enough for picking
        // thresholds.
        const float ub = (resid[i] * floats.qresid + floats.wscale * static_cast<float>(sums[i])) +
                         floats.slack;
        vals[i] = pc.mode == 0   ? sq[i] + floats.qn2 - 2.0f * ub
                  : pc.mode == 2 ? ub / (norms[i] * floats.qnorm)
                                 : ub;
    }
    std::sort(vals.begin(), vals.end());
    // The positions are 20, 101 and 182 of the 203 sorted values. In mode 0 the low threshold lets
    // few pass; in modes 1 and 2 it lets most pass.
    for (const int64_t at : {n / 10, n / 2, 9 * n / 10}) {
        const float thr = vals[static_cast<size_t>(at)];
        std::vector<int32_t> want(static_cast<size_t>(n)), want_sums(static_cast<size_t>(n));
        const int64_t nw =
            detail::block_pass_scalar(halves, thr, 0, n, want.data(), want_sums.data());
        std::vector<int32_t> by_floats(static_cast<size_t>(n)), fs(static_cast<size_t>(n));
        const int64_t nf =
            detail::block_pass_scalar(floats, thr, 0, n, by_floats.data(), fs.data());
        want.resize(static_cast<size_t>(nw));
        // The ids are ascending, so a binary search can test membership. The halves may let more
        // vectors pass, which costs later work but loses no result; the reverse would drop a
        // vector that belongs.
        for (int64_t j = 0; j < nf; ++j)
            ASSERT_TRUE(std::binary_search(want.begin(), want.end(), by_floats[j]))
                << "vector " << by_floats[j] << " passes with floats, not with halves";
        for (const auto& [name, kernel] : kernels) {
            std::vector<int32_t> got(static_cast<size_t>(n)), gs(static_cast<size_t>(n));
            const int64_t ng = kernel(halves, thr, 0, n, got.data(), gs.data());
            got.resize(static_cast<size_t>(ng));
            ASSERT_EQ(got, want) << name << " at " << at;
            for (int64_t j = 0; j < ng; ++j) ASSERT_EQ(gs[j], want_sums[j]) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlockPass,
                         ::testing::Values(PassCase{16, 16, 0}, PassCase{16, 16, 1},
                                           PassCase{16, 16, 2}, PassCase{0, 5, 0},
                                           PassCase{2, 0, 1}, PassCase{14, 1, 0},
                                           PassCase{64, 64, 0}, PassCase{128, 0, 2}),
                         [](const ::testing::TestParamInfo<PassCase>& info) {
                             // Test names must be unique and may hold letters and digits, so the
                             // case 16, 16, 0 becomes H16T16Mode0. Two cases with the same three
                             // numbers would clash.
                             return "H" + std::to_string(info.param.head) + "T" +
                                    std::to_string(info.param.tail) + "Mode" +
                                    std::to_string(info.param.mode);
                         });

}  // namespace

// The batch's group pass: block_codes (both paths) gives to_blocks' layout widened to int16, and group_pass
// (both paths) gives every query exactly code_pass's ids and bounds, for any number of queries
// (the AVX2 path takes them four at a time) and thresholds that let some, all or none pass.
TEST(IndexKernels, GroupPassDecidesAsTheRowPassOfEachQuery) {
    // The sizes are even, as the paired layout needs, but 2, 8, 30 and 66 are not multiples of 16,
    // so loops over wide registers are left with a remainder.
    for (int32_t m : {2, 8, 30, 32, 48, 64, 66}) {
        SCOPED_TRACE(::testing::Message() << "m " << m);
        // Seven whole blocks, 112 rows, so there is no padding to leave out of the comparisons.
        const int64_t n = 16 * 7;
        std::mt19937 gen(static_cast<uint32_t>(m));
        std::vector<int8_t> rows(static_cast<size_t>(n * m));
        for (int8_t& c : rows) c = static_cast<int8_t>(static_cast<int>(gen() % 256) - 128);
        const std::vector<int8_t> want_blocks = to_blocks(rows, n, m);
        // Blocks 2 .. 6 only: the rearrangement starts at its first vector.
        const int64_t first = 32, blocks = 5;
        std::vector<int16_t> got(static_cast<size_t>(blocks * 16 * m));
        // Copying from int8 to int16 keeps the sign, so -128 stays -128. Each vector takes m
        // values, hence the offsets in multiples of m.
        const std::vector<int16_t> part(want_blocks.begin() + first * m,
                                        want_blocks.begin() + (first + blocks * 16) * m);
        detail::block_codes_scalar(rows.data(), m, first, blocks, got.data());
        EXPECT_EQ(got, part);
        if (ostrel_common::cpu_has_avx2()) {
            // The buffer still holds the correct scalar result. Clearing it makes sure the next
            // comparison sees what the AVX2 version wrote.
            std::fill(got.begin(), got.end(), int16_t{0});
            detail::block_codes_avx2(rows.data(), m, first, blocks, got.data());
            EXPECT_EQ(got, part);
        }

        const std::vector<float> resid = random_floats(n, 21, 0.0f, 50.0f);
        const std::vector<float> norms = random_floats(n, 22, 10.0f, 60.0f);
        for (int mode : {0, 1}) {
            // Seven is one group of four and a rest of three. With the counts tried below, the
            // kernel gets less than a group, exactly one, and one with a remainder.
            constexpr int kQueries = 7;
            std::vector<std::vector<int16_t>> w(kQueries, std::vector<int16_t>(m));
            std::vector<detail::CodePass> cps(kQueries);
            std::vector<float> thr(kQueries);
            for (int j = 0; j < kQueries; ++j) {
                for (int16_t& v : w[j]) v = static_cast<int16_t>(static_cast<int>(gen() % 65535) - 32767);
                // Each pass keeps a pointer into w[j]. The outer and inner vectors have their
                // final size from the start, so no reallocation can leave these pointers dangling.
                cps[j] = test_code_pass(rows.data(), m, w[j].data(), resid.data(), norms.data(), mode);
                // none, all, or about half pass
                const float inf = std::numeric_limits<float>::infinity();
                // Query 0 lets nothing pass and query 1 everything, with the infinities swapped
                // between modes because they compare in opposite directions. The others get
                // different finite values: query 2 has 3100 in mode 0 and -20 in mode 1.
                thr[j] = j == 0 ? (mode == 0 ? -inf : inf)
                                : j == 1 ? (mode == 0 ? inf : -inf)
                                         : (mode == 0 ? 2500.0f + 300.0f * j : -10.0f * j);
            }
            std::vector<const detail::CodePass*> ptrs;
            for (const auto& c : cps) ptrs.push_back(&c);
            std::vector<std::vector<int32_t>> ids(kQueries, std::vector<int32_t>(n));
            std::vector<std::vector<float>> ubs(kQueries, std::vector<float>(n));
            std::vector<int32_t*> idp;
            std::vector<float*> ubp;
            for (int j = 0; j < kQueries; ++j) {
                idp.push_back(ids[j].data());
                ubp.push_back(ubs[j].data());
            }
            using Group = void (*)(const detail::CodePass* const*, const float*, int,
                                   const int16_t*, int64_t, int64_t, int32_t* const*,
                                   float* const*, int64_t*);
            std::vector<std::pair<const char*, Group>> kernels = {
                {"scalar", detail::group_pass_scalar}};
            if (ostrel_common::cpu_has_avx2()) kernels.emplace_back("avx2", detail::group_pass_avx2);
            for (const auto& [name, kernel] : kernels) {
                for (int nq : {1, 4, kQueries}) {
                    // A count the kernel fails to write stays -1, which no reference count can
                    // equal.
                    std::vector<int64_t> counts(kQueries, -1);
                    kernel(ptrs.data(), thr.data(), nq, part.data(), first, blocks, idp.data(),
                           ubp.data(), counts.data());
                    for (int j = 0; j < nq; ++j) {
                        std::vector<int32_t> want(n);
                        std::vector<float> want_ub(n);
                        // The reference runs over vectors 32 to 111, so the group pass must report
                        // ids counted from the start of the index and not from its first block.
                        const int64_t nw = detail::code_pass_scalar(
                            cps[j], thr[j], first, first + 16 * blocks, want.data(), want_ub.data());
                        ASSERT_EQ(counts[j], nw) << name << " mode " << mode << " query " << j;
                        for (int64_t e = 0; e < nw; ++e) {
                            ASSERT_EQ(ids[j][e], want[e]) << name;
                            ASSERT_EQ(ubs[j][e], want_ub[e]) << name;
                        }
                    }
                }
            }
        }
    }
}
