// The exclusion certificate checked by brute force: bounds against exact scores of every vector,
// exclusions against the k-th result, the uncertified count against the rescored and excluded
// sets, on data stored in cluster order where the step sample (the first vectors) misses the
// later clusters. Also the certified exact search, which must equal the exhaustive search.
#include <map>
#include <memory>
#include <set>

#include "index/internal.hpp"
#include "index_test_util.hpp"
#include "ostrel_tavrina/query.hpp"

using namespace index_test;

namespace {

constexpr int32_t kDim = 16;
constexpr int32_t kSampled = 100000;  // vectors whose projections decide the int8 steps
constexpr int32_t kLate = 3000;       // vectors stored after them, from other clusters
constexpr int32_t kCount = kSampled + kLate;

// The first kSampled vectors lie around centres whose energy sits in components 8..15, the
// later ones around centres in components 0..7: their projections (and, under cosine, their
// directions) reach beyond anything the step sample saw.
const std::vector<uint8_t>& cluster_order_data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out(static_cast<size_t>(kCount) * kDim);
        std::mt19937 gen(77);
        const auto fill = [&](int64_t begin, int64_t end, int lo_dim, int clusters, int seed) {
            std::mt19937 cg(static_cast<uint32_t>(seed));
            std::vector<int> centres(static_cast<size_t>(clusters) * kDim);
            for (int c = 0; c < clusters; ++c)
                for (int j = 0; j < kDim; ++j)
                    centres[c * kDim + j] = (j >= lo_dim && j < lo_dim + 8)
                                                ? 150 + static_cast<int>(cg() % 100)
                                                : static_cast<int>(cg() % 12);
            for (int64_t i = begin; i < end; ++i) {
                const int c = static_cast<int>((i - begin) * clusters / (end - begin));
                for (int j = 0; j < kDim; ++j) {
                    const int v = centres[c * kDim + j] + static_cast<int>(gen() % 13) - 6;
                    out[i * kDim + j] = static_cast<uint8_t>(std::clamp(v, 0, 255));
                }
            }
        };
        fill(0, kSampled, 8, 4, 5);
        fill(kSampled, kCount, 0, 3, 6);
        return out;
    }();
    return data;
}

struct Case {
    int metric;
    int float_codes;
    int learned;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return std::string(c.metric == 1 ? "L2" : "Cosine") + (c.float_codes ? "Float" : "Int8") +
           (c.learned ? "Learned" : "Random");
}

Config case_config(const Case& c) {
    Config cfg;
    cfg.dim = kDim;
    cfg.m1 = 6;
    cfg.m2 = 10;
    cfg.k = 5;
    cfg.metric = c.metric;
    cfg.float_codes = c.float_codes;
    cfg.learned_basis = c.learned;
    cfg.basis_sample = 2000;
    cfg.stage1_keep_frac = 0.002;
    cfg.stage1_keep_min = 50;
    cfg.stage2_keep_min = 20;
    cfg.stage2_keep_max = 40;
    return cfg;
}

// Exact score of row i in double: squared distance under L2, else the cosine.
double true_score(const TavrinaL2& ix, const std::vector<uint8_t>& data, int64_t i,
                  const float* q) {
    return index_test::true_score(ix.cfg.metric == 1, data.data() + i * kDim, q, kDim);
}

// Every stored bound of every vector holds: under L2 the stage keys stay at or below the true
// squared distance, under cosine the bounds at or above the inner product of the normalised
// vector with the prepared query. Tolerances are float32 rounding of the terms.
void check_bounds(const TavrinaL2& ix, const std::vector<uint8_t>& data, const float* q) {
    const RefQuery pq = ref_prepare(ix, q, nullptr);
    const RefTerms t1 = ref_terms(ix, pq, 1), t2 = ref_terms(ix, pq, 2);
    for (int32_t i = 0; i < ix.count; ++i) {
        for (int stage : {1, 2}) {
            const RefTerms& t = stage == 1 ? t1 : t2;
            const float ub = ix.ub_raw(i, stage, t.qproj.data(), t.qresid, t.qslack);
            if (ix.cfg.metric == 1) {
                const double d2 = true_score(ix, data, i, q);
                const double scale = ix.norms[i] * ix.norms[i] + pq.qn2;
                ASSERT_LE(ref_key(ix, i, pq.qn2, ub), d2 + 1e-5 * scale)
                    << "vector " << i << " stage " << stage;
            } else {
                double xx = 0, dot = 0;
                for (int j = 0; j < kDim; ++j) xx += double(data[i * kDim + j]) * data[i * kDim + j];
                const double inv = xx > 0 ? 1.0 / std::sqrt(xx) : 1.0;
                for (int j = 0; j < kDim; ++j) dot += data[i * kDim + j] * inv * pq.v[j];
                ASSERT_GE(ub, dot - 1e-5) << "vector " << i << " stage " << stage;
            }
        }
    }
}

// Every listed exclusion is truly worse than the k-th result, no result is listed, and the
// lists agree with each other.
void check_exclusions(const TavrinaL2& ix, const std::vector<uint8_t>& data, const float* q,
                      const SearchResult& r) {
    const bool l2 = ix.cfg.metric == 1;
    ASSERT_EQ(r.excluded_ids.size(), static_cast<size_t>(r.excluded_count));
    ASSERT_EQ(r.excluded_upper_bounds.size(), r.excluded_ids.size());
    ASSERT_EQ(r.excluded_lower_bounds.size(), l2 ? r.excluded_ids.size() : 0u);
    const std::set<int> results(r.ids.begin(), r.ids.end());
    ASSERT_TRUE(std::is_sorted(r.excluded_ids.begin(), r.excluded_ids.end()));
    const double kth = true_score(ix, data, r.ids.back(), q);
    for (int64_t id : r.excluded_ids) {
        ASSERT_EQ(results.count(static_cast<int>(id)), 0u) << id;
        const double s = true_score(ix, data, id, q);
        if (l2) {
            ASSERT_GT(s, kth) << id;
        } else {
            ASSERT_LT(s, kth) << id;
        }
    }
}

// Queries: the later vectors themselves (clipped codes when int8), and points near the
// sampled clusters.
std::vector<std::vector<float>> case_queries(const TavrinaL2& ix) {
    const auto& data = cluster_order_data();
    std::vector<int64_t> rows = {kSampled + 17, kCount - 1, 12, kSampled / 2};
    if (!ix.clipped(1).empty()) rows.push_back(ix.clipped(1).front().first);
    std::vector<std::vector<float>> qs;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i % 2 == 0) {
            qs.emplace_back(data.begin() + rows[i] * kDim, data.begin() + (rows[i] + 1) * kDim);
        } else {
            qs.push_back(query_near(data, kDim, rows[i], static_cast<uint32_t>(i)));
        }
    }
    return qs;
}

class CertificateAudit : public ::testing::TestWithParam<Case> {
  protected:
    static const TavrinaL2& index_for(const Case& c) {
        static std::map<int, std::unique_ptr<TavrinaL2>> built;
        auto& slot = built[c.metric * 4 + c.float_codes * 2 + c.learned];
        if (!slot) {
            slot = std::make_unique<TavrinaL2>(case_config(c));
            slot->build(cluster_order_data().data(), kCount);
        }
        return *slot;
    }
};

}  // namespace

TEST_P(CertificateAudit, ClippedCodesAreListedWithTheirExcess) {
    const TavrinaL2& ix = index_for(GetParam());
    if (ix.cfg.float_codes) {
        EXPECT_TRUE(ix.clipped(1).empty());
        EXPECT_TRUE(ix.clipped(2).empty());
        return;
    }
    // The fixture shows the fault: later vectors saturate codes of the sampled steps.
    ASSERT_FALSE(ix.clipped(1).empty());
    for (int stage : {1, 2}) {
        const auto& list = ix.clipped(stage);
        const int32_t m = stage == 1 ? ix.cfg.m1 : ix.cfg.m2;
        const int8_t* codes = stage == 1 ? ix.codes1_i8.get() : ix.codes2_i8.get();
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (const auto& [id, excess] : list) {
            EXPECT_GE(id, kSampled);  // the sample's own vectors always fit their steps
            EXPECT_GT(excess, 0.0f);
            bool saturated = false;
            for (int32_t j = 0; j < m; ++j)
                saturated |= codes[int64_t(id) * m + j] == 127 || codes[int64_t(id) * m + j] == -128;
            EXPECT_TRUE(saturated) << id;
            EXPECT_EQ(ix.clip_excess(id, stage), excess);
        }
    }
    EXPECT_EQ(ix.clip_excess(0, 1), 0.0f);
}

TEST_P(CertificateAudit, BoundsHoldForEveryVector) {
    const TavrinaL2& ix = index_for(GetParam());
    for (const auto& q : case_queries(ix)) check_bounds(ix, cluster_order_data(), q.data());
}

TEST_P(CertificateAudit, StagedSearchCertificateIsSound) {
    const TavrinaL2& ix = index_for(GetParam());
    const auto& data = cluster_order_data();
    for (const auto& q : case_queries(ix)) {
        const SearchResult r = ix.search(q.data());
        ASSERT_EQ(r.ids.size(), 5u);
        check_exclusions(ix, data, q.data(), r);
        EXPECT_EQ(r.bound_violations, 0);
        // uncertified: the vectors neither rescored nor excluded, each counted once.
        const RefResult ref = reference_search(ix, q.data());
        std::set<int64_t> known(r.excluded_ids.begin(), r.excluded_ids.end());
        known.insert(ref.rescored.begin(), ref.rescored.end());
        EXPECT_EQ(r.uncertified, kCount - static_cast<int64_t>(known.size()));
        // Without lists the counts stay and nothing is listed.
        std::vector<float> scores;
        const SearchResult lean = ix.search_with(q.data(), ix.cfg.k, false, &scores);
        EXPECT_EQ(lean.ids, r.ids);
        EXPECT_EQ(lean.excluded_count, r.excluded_count);
        EXPECT_EQ(lean.uncertified, r.uncertified);
        EXPECT_TRUE(lean.excluded_ids.empty() && lean.excluded_upper_bounds.empty());
        ASSERT_EQ(scores.size(), r.ids.size());
        for (size_t j = 0; j < scores.size(); ++j)
            EXPECT_EQ(scores[j], ix.exact_score(r.ids[j], q.data()));
    }
}

TEST_P(CertificateAudit, CertifiedSearchIsTheExhaustiveSearchFullyCertified) {
    const TavrinaL2& ix = index_for(GetParam());
    const auto& data = cluster_order_data();
    for (const auto& q : case_queries(ix)) {
        for (int32_t k : {1, 5, 40}) {
            SCOPED_TRACE(::testing::Message() << "k " << k);
            std::vector<float> scores;
            const SearchResult r = ix.search_certified(q.data(), k, true, &scores);
            // The exhaustive reference over all vectors, in double, ties by id.
            std::vector<std::pair<double, int>> all;
            for (int32_t i = 0; i < kCount; ++i) {
                const double s = true_score(ix, data, i, q.data());
                all.push_back({ix.cfg.metric == 1 ? s : -s, i});
            }
            std::partial_sort(all.begin(), all.begin() + k, all.end());
            ASSERT_EQ(r.ids.size(), static_cast<size_t>(k));
            for (int32_t j = 0; j < k; ++j) {
                // Equal up to float rounding of near ties.
                const double got = true_score(ix, data, r.ids[j], q.data());
                const double want = ix.cfg.metric == 1 ? all[j].first : -all[j].first;
                EXPECT_NEAR(got, want, 1e-4 * (1 + std::fabs(want))) << j;
                EXPECT_EQ(scores[j], ix.exact_score(r.ids[j], q.data()));
            }
            EXPECT_EQ(r.uncertified, 0);
            EXPECT_EQ(r.exact_evaluated + r.excluded_count, kCount);
            EXPECT_EQ(r.bound_violations, 0);
            EXPECT_EQ(r.kth_score, static_cast<double>(scores.back()));
            check_exclusions(ix, data, q.data(), r);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CertificateAudit,
                         ::testing::Values(Case{1, 0, 0}, Case{1, 0, 1}, Case{1, 1, 0},
                                           Case{1, 1, 1}, Case{0, 0, 0}, Case{0, 0, 1},
                                           Case{0, 1, 0}, Case{0, 1, 1}),
                         case_name);

TEST(IndexCertified, EqualsSearchExactOnSmallIndexes) {
    // Ties (duplicated rows) come out by ascending id, as in search_exact; fewer vectors than k
    // gives them all.
    for (int metric : {0, 1}) {
        for (int32_t n : {3, 40, 700}) {
            Config cfg;
            cfg.dim = 12;
            cfg.m1 = 4;
            cfg.m2 = 0;
            cfg.k = 6;
            cfg.metric = metric;
            auto data = clustered_u8(n, cfg.dim, 3, 4, 9);
            for (int32_t i = n / 2; i < n; i += 7)
                std::copy(data.begin(), data.begin() + cfg.dim, data.begin() + int64_t(i) * cfg.dim);
            TavrinaL2 ix(cfg);
            ix.build(data.data(), n);
            for (int64_t row : {int64_t(0), int64_t(n - 1)}) {
                const auto q = query_near(data, cfg.dim, row, 3);
                const SearchResult want = ix.search_exact(q.data());
                const SearchResult got = ix.search_certified(q.data(), cfg.k, false, nullptr);
                EXPECT_EQ(got.ids, want.ids) << metric << " " << n;
                EXPECT_EQ(got.uncertified, 0);
                EXPECT_EQ(got.exact_evaluated + got.excluded_count, n);
                EXPECT_TRUE(got.excluded_ids.empty());
            }
        }
    }
}

TEST(IndexCertified, EdgeCases) {
    Config cfg;
    cfg.dim = 8;
    cfg.m1 = 4;
    cfg.m2 = 0;
    cfg.k = 3;
    const auto data = clustered_u8(300, cfg.dim, 3, 10, 2);
    const auto q = query_near(data, cfg.dim, 5, 1);
    TavrinaL2 unbuilt(cfg);
    EXPECT_TRUE(unbuilt.search_certified(q.data(), 3, true, nullptr).ids.empty());

    TavrinaL2 ix(cfg);
    ix.build(data.data(), 300);
    const SearchResult none = ix.search_certified(q.data(), 0, true, nullptr);
    EXPECT_TRUE(none.ids.empty());
    EXPECT_EQ(none.uncertified, 0);

    // A cosine query too short to scale: its bounds say nothing, so everything is rescored.
    std::vector<float> tiny(cfg.dim, 0.0f);
    tiny[1] = 1e-12f;
    const SearchResult t = ix.search_certified(tiny.data(), 3, false, nullptr);
    EXPECT_EQ(t.exact_evaluated, 300);
    EXPECT_EQ(t.ids, ix.search_exact(tiny.data()).ids);

    // Without vectors (loaded, not attached) nothing is scored and nothing certified.
    TempFile f("certified");
    ASSERT_TRUE(ix.save_index(f.path()));
    TavrinaL2 loaded(cfg);
    ASSERT_TRUE(loaded.load_index(f.path()));
    const SearchResult bare = loaded.search_certified(q.data(), 3, false, nullptr);
    EXPECT_TRUE(bare.ids.empty());
    EXPECT_EQ(bare.uncertified, 300);
}

TEST(IndexCertificateFaults, BoundViolationsCountBrokenBounds) {
    // A vector whose stored code and residual are wiped has a bound its exact score beats; with
    // every vector rescored the search sees it, and so does the certified search.
    for (int metric : {0, 1}) {
        Config cfg;
        cfg.dim = 12;
        cfg.m1 = 4;
        cfg.m2 = 0;
        cfg.k = 3;
        cfg.metric = metric;
        cfg.stage1_keep_min = 1000;
        const auto data = clustered_u8(400, cfg.dim, 4, 6, 3);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 400);
        const std::vector<float> q(data.begin() + 7 * cfg.dim, data.begin() + 8 * cfg.dim);
        EXPECT_EQ(ix.search(q.data()).bound_violations, 0);
        EXPECT_EQ(ix.search_certified(q.data(), 3, false, nullptr).bound_violations, 0);
        for (int j = 0; j < cfg.m1; ++j) ix.codes1_i8[7 * cfg.m1 + j] = metric == 1 ? 0 : -128;
        ix.resid1[7] = 0.0f;
        EXPECT_EQ(ix.search(q.data()).bound_violations, 1) << metric;
    }
}

TEST(IndexCertificateFaults, AttachMeasuresClippingAgain) {
    // A loaded index has no vectors to measure; attaching them lists the clipped vectors again,
    // the same as the build did.
    Config cfg = case_config({1, 0, 0});
    const auto& data = cluster_order_data();
    TavrinaL2 ix(cfg);
    ix.build(data.data(), kCount);
    ASSERT_FALSE(ix.clipped(1).empty());
    TempFile f("clip");
    ASSERT_TRUE(ix.save_index(f.path()));
    TavrinaL2 loaded(cfg);
    ASSERT_TRUE(loaded.load_index(f.path()));
    EXPECT_TRUE(loaded.clipped(1).empty());
    ASSERT_TRUE(loaded.attach_vectors(data.data(), kCount));
    EXPECT_EQ(loaded.clipped(1), ix.clipped(1));
    EXPECT_EQ(loaded.clipped(2), ix.clipped(2));
    const auto q = query_near(data, kDim, kCount - 3, 4);
    EXPECT_EQ(loaded.search_certified(q.data(), 5, false, nullptr).ids,
              ix.search_certified(q.data(), 5, false, nullptr).ids);
}

TEST(IndexCertificateFaults, LearnedBasisOfBytesNeedsNoFloatCopy) {
    // The basis learned while sampling the bytes equals the one learned from a float copy.
    const auto data = clustered_u8(500, 20, 5, 30, 8);
    for (int normalize : {0, 1}) {
        std::vector<float> floats(data.begin(), data.end());
        std::vector<float> a(6 * 20), b(6 * 20);
        ASSERT_TRUE(ostrel_tavrina::detail::learned_basis(floats.data(), 500, 20, 6, 11, 300,
                                                          normalize, a.data()));
        ASSERT_TRUE(ostrel_tavrina::detail::learned_basis(data.data(), 500, 20, 6, 11, 300,
                                                          normalize, b.data()));
        EXPECT_TRUE(same_bits(a.data(), b.data(), a.size() * 4));
    }
}

std::vector<float> spread_floats(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (float& x : v) x = lo + (hi - lo) * static_cast<float>(gen() >> 8) * 5.9604645e-8f;
    return v;
}

// Float rows of any range are indexed as they are: the certified search gives the exhaustive
// answer of search_exact on those floats, under every metric and code kind.
TEST(FloatRows, CertifiedSearchIsTheExhaustiveSearchOnTheFloats) {
    constexpr int32_t n = 3000, dim = 20;
    std::vector<float> rows = spread_floats(static_cast<size_t>(n) * dim, 5, -400.0f, 900.0f);
    for (int32_t i = 0; i < 40; ++i) rows[(n - 1 - i) * dim + 3] *= 1e4f;  // far-out rows
    const std::vector<float> q = spread_floats(dim, 9, -400.0f, 900.0f);
    for (int32_t metric : {0, 1, 2}) {
        for (int32_t float_codes : {0, 1}) {
            Config cfg;
            cfg.dim = dim;
            cfg.metric = metric;
            cfg.float_codes = float_codes;
            cfg.m1 = 8;
            cfg.m2 = 0;
            cfg.k = 6;
            TavrinaL2 ix(cfg);
            ix.build_rows(rows.data(), n);
            ASSERT_EQ(ix.vectors, nullptr);  // no byte image
            const SearchResult want = ix.search_exact(q.data());
            std::vector<float> scores;
            const SearchResult got = ix.search_certified(q.data(), cfg.k, false, &scores);
            EXPECT_EQ(got.ids, want.ids) << metric << " " << float_codes;
            EXPECT_EQ(got.bound_violations, 0);
            EXPECT_EQ(got.exact_evaluated + got.excluded_count, n);
            for (size_t j = 0; j < scores.size(); ++j)
                EXPECT_EQ(scores[j], ix.exact_score(got.ids[j], q.data()));
        }
    }
}

TEST(FloatRows, RowsThatAreNotFiniteAreRefusedByNumber) {
    Config cfg;
    cfg.dim = 4;
    TavrinaL2 ix(cfg);
    std::vector<float> rows(40, 1.0f);
    rows[6 * 4 + 2] = std::numeric_limits<float>::quiet_NaN();
    rows[8 * 4 + 1] = std::numeric_limits<float>::infinity();
    try {
        ix.build_rows(rows.data(), 10);
        FAIL() << "accepted a NaN row";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("row 6 "), std::string::npos) << e.what();
    }
    EXPECT_FALSE(ix.built);
    EXPECT_EQ(ostrel_tavrina::detail::first_unusable_row(rows.data(), 6, 4), -1);
    rows[1] = 1e20f;  // its square overflows float32
    EXPECT_EQ(ostrel_tavrina::detail::first_unusable_row(rows.data(), 6, 4), 0);
}

// A single query runs its parallel regions on one thread unless asked, and every search leaves
// the caller's team size as it was.
TEST(FloatRows, SearchQueriesLeavesTheCallersTeamSize) {
    constexpr int32_t n = 20000, dim = 8;
    const std::vector<float> rows = spread_floats(static_cast<size_t>(n) * dim, 3, -1.0f, 1.0f);
    Config cfg;
    cfg.dim = dim;
    cfg.metric = 1;
    cfg.m1 = 4;
    cfg.m2 = 0;
    TavrinaL2 ix(cfg);
    ix.build_rows(rows.data(), n);
    const int before = omp_get_max_threads();
    for (int32_t threads : {0, 1, 3}) {
        ostrel_tavrina::QueryOptions opt;
        opt.k = 4;
        opt.threads = threads;
        for (int64_t nq : {1, 9}) {
            const auto a = ostrel_tavrina::search_queries(ix, nullptr, rows.data(), nq, opt);
            EXPECT_EQ(omp_get_max_threads(), before);
            for (int64_t i = 0; i < nq; ++i) EXPECT_EQ(a.ids[i * 4], i);
        }
    }
}
