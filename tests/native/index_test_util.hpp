// Shared fixtures of the vector-index tests: data generators, temporary files, thread-count
// scopes and a plain reference of the staged search on std::pair lists and nth_element, written
// independently of the index code and using only its public bounds and scores.
#pragma once

#include "test_tmp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "ostrel_tavrina/tavrina.hpp"

namespace index_test {

using ostrel_tavrina::Config;
using ostrel_tavrina::SearchResult;
using ostrel_tavrina::TavrinaL2;

inline std::filesystem::path tmp_dir() { return test_tmp_dir(); }

// A file path unique to the running test, removed when the object goes.
class TempFile {
  public:
    explicit TempFile(const std::string& tag) {
        // Needs a running test: current_test_info() is null outside one. Two objects in the same
        // test need different tags, or they share a path.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = (tmp_dir() / ("tavrina_" + std::string(info->test_suite_name()) + "_" +
                              info->name() + "_" + tag + ".bin"))
                    .string();
        // Clears what an earlier run may have left, so the test starts without the file.
        std::filesystem::remove(path_);
    }
    ~TempFile() {
        // The error_code overload does not throw on a failed removal; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<char> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Earlier content is dropped, so writing fewer bytes than the file held leaves no old tail.
inline void write_bytes(const std::string& path, const char* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(n));
}

// Sets the OpenMP team size for the scope.
class Threads {
  public:
    explicit Threads(int n) {
#ifdef _OPENMP
        // Saved before the change, so nested scopes unwind to the size each of them found.
        old_ = omp_get_max_threads();
        omp_set_num_threads(n);
#else
        (void)n;
#endif
    }
    ~Threads() {
#ifdef _OPENMP
        omp_set_num_threads(old_);
#endif
    }

  private:
    int old_ = 1;
};

// n rows of dim bytes around `clusters` random centres (spread `spread`), clipped to 0..255.
// Each row picks its centre at random, or with in_cluster_order the rows of each cluster are
// stored together (the layout where sampled steps and samples fail worst).
inline std::vector<uint8_t> clustered_u8(int64_t n, int32_t dim, int clusters, int spread,
                                         uint32_t seed, bool in_cluster_order = false) {
    // Centres are drawn first, so both layouts share them for a given seed. The noise differs,
    // because the random layout spends one more draw per row on its centre.
    std::mt19937 gen(seed);
    std::vector<int> centres(static_cast<size_t>(clusters) * dim);
    for (int& c : centres) c = static_cast<int>(gen() % 256);
    std::vector<uint8_t> out(static_cast<size_t>(n * dim));
    for (int64_t i = 0; i < n; ++i) {
        // Cuts the rows into nearly equal runs: 10 rows and 3 clusters give centre 0 to rows 0-3,
        // centre 1 to rows 4-6 and centre 2 to rows 7-9.
        const int c = in_cluster_order ? static_cast<int>(i * clusters / n)
                                       : static_cast<int>(gen() % clusters);
        for (int32_t j = 0; j < dim; ++j) {
            // The remainder is shifted to be symmetric about zero: spread 2 draws 0..4 and adds
            // -2..2. The sum may leave the byte range, hence the clamp before the narrowing cast.
            const int v =
                centres[c * dim + j] + static_cast<int>(gen() % (2 * spread + 1)) - spread;
            out[i * dim + j] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return out;
}

// Exact score of a row of dim bytes in double: squared distance under L2, else the cosine.
inline double true_score(bool l2, const uint8_t* row, const float* q, int32_t dim) {
    // One pass gathers the sums for both metrics. Row (3, 4) and query (4, 3) give d2 = 2, dot =
    // 24 and xx = qq = 25, so the cosine is 0.96.
    double d2 = 0, dot = 0, xx = 0, qq = 0;
    for (int32_t j = 0; j < dim; ++j) {
        const double x = row[j], y = q[j];
        d2 += (x - y) * (x - y);
        dot += x * y;
        xx += x * x;
        qq += y * y;
    }
    if (l2) return d2;
    // An all-zero row or query has no direction; it scores 0 instead of dividing by zero.
    return xx * qq > 0 ? dot / std::sqrt(xx * qq) : 0.0;
}

// n rows of dim floats uniform in [-1, 1).
inline std::vector<float> uniform_f32(int64_t n, int32_t dim, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> out(static_cast<size_t>(n * dim));
    for (float& v : out) v = u(gen);
    return out;
}

// A query made of byte values (as floats) near row `row` of data.
inline std::vector<float> query_near(const std::vector<uint8_t>& data, int32_t dim, int64_t row,
                                     uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> q(static_cast<size_t>(dim));
    // Each byte moves by -10..10 and is clamped, so 250 + 10 becomes 255. The row must lie inside
    // data.
    for (int32_t j = 0; j < dim; ++j)
        q[j] = static_cast<float>(std::clamp(
            static_cast<int>(data[row * dim + j]) + static_cast<int>(gen() % 21) - 10, 0, 255));
    return q;
}

// Stricter than float equality: 0.0 and -0.0 differ, while identical NaNs match. With zero bytes
// the pointers are not read, so the null data() of an empty vector is fine.
inline bool same_bits(const void* a, const void* b, size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// ------------------------------------------------------------------ reference staged search

struct RefTerms {
    // Dot products of the prepared query with the stage's basis rows.
    std::vector<float> qproj;
    // Length of the part of the query that the projections leave over.
    float qresid = 0.0f;
    // Allowance for codes being off by up to half a scale step; stays 0 with float codes.
    float qslack = 0.0f;
};

// The query as the bounds see it: v is scaled to unit length where the configuration asks for it,
// and qn2 is the squared length that goes with v.
struct RefQuery {
    std::vector<float> v;
    float qn2 = 0.0f;
};

// A given norm is taken as it is, without checking it against q. For q = (3, 4) the computed norm
// is 5: normalising gives v = (0.6, 0.8) and qn2 = 1, otherwise v stays and qn2 = 25.
inline RefQuery ref_prepare(const TavrinaL2& ix, const float* q, const float* norm_given) {
    const int32_t dim = ix.cfg.dim;
    float norm;
    if (norm_given) {
        norm = *norm_given;
    } else {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s += q[i] * q[i];
        norm = std::sqrt(s);
    }
    RefQuery r;
    r.v.assign(q, q + dim);
    if (ix.cfg.metric == 0 && ix.cfg.normalize) {
        // Set to 1 even when the norm is too small to divide by and v keeps its values.
        r.qn2 = 1.0f;
        if (norm > 1e-10f)
            for (float& x : r.v) x *= 1.0f / norm;
    } else {
        r.qn2 = norm * norm;
    }
    return r;
}

inline RefTerms ref_terms(const TavrinaL2& ix, const RefQuery& pq, int stage) {
    const int32_t dim = ix.cfg.dim;
    // A negative dimension count acts as zero: no projections, and the whole query length becomes
    // the residual.
    const int32_t m = std::max(0, stage == 1 ? ix.cfg.m1 : ix.cfg.m2);
    const float* basis = stage == 1 ? ix.basis1.get() : ix.basis2.get();
    const float* scale = stage == 1 ? ix.scale1.get() : ix.scale2.get();
    RefTerms t;
    float sum = 0.0f;
    for (int32_t j = 0; j < m; ++j) {
        float d = 0.0f;
        for (int32_t i = 0; i < dim; ++i) d += pq.v[i] * basis[j * dim + i];
        t.qproj.push_back(d);
        sum += d * d;
    }
    // Pythagoras, which relies on orthonormal basis rows: qn2 = 25 and a single projection of 3
    // leave sqrt(25 - 9) = 4. Rounding can push the difference slightly below zero, and the clamp
    // keeps the root from becoming NaN.
    t.qresid = std::sqrt(std::max(0.0f, m < 1 ? pq.qn2 : pq.qn2 - sum));
    // A projection of -3 with scale 0.1 adds 3 * 0.5 * 0.1 = 0.15. The absolute value makes errors
    // add up rather than cancel.
    if (ix.cfg.float_codes == 0)
        for (int32_t j = 0; j < m; ++j) t.qslack += std::fabs(t.qproj[j]) * 0.5f * scale[j];
    // Gives data() an element to point at when there are no projections. Added last, so it enters
    // neither the residual nor the slack.
    if (t.qproj.empty()) t.qproj.push_back(0.0f);
    return t;
}

// Turns an upper bound on the dot product into a key where smaller is better under both metrics.
// Under metric 1 it is a lower bound on the squared distance: row norm 2, qn2 = 9 and ub = 5 give
// 4 + 9 - 10 = 3.
inline float ref_key(const TavrinaL2& ix, int32_t id, float qn2, float ub) {
    if (ix.cfg.metric == 1) return (ix.norms[id] * ix.norms[id] + qn2) - 2.0f * ub;
    return -ub;
}

struct RefResult {
    // Best first, at most k of them.
    std::vector<int> ids;
    int32_t stage1_count = 0;
    // Equals stage1_count when the second stage is off.
    int32_t stage2_count = 0;
    // Stays 0 without exact re-ranking.
    int32_t exact_count = 0;
    std::vector<int> rescored;  // ids scored exactly by the re-ranking
};

// The staged search without early stopping, on std::pair<float, int> lists.
inline RefResult reference_search(const TavrinaL2& ix, const float* q,
                                  const float* norm_given = nullptr) {
    RefResult r;
    const Config& c = ix.cfg;
    const int32_t n = ix.count;
    const bool l2 = c.metric == 1;
    const RefQuery pq = ref_prepare(ix, q, norm_given);
    const RefTerms t1 = ref_terms(ix, pq, 1);
    std::vector<std::pair<float, int>> list;
    for (int32_t i = 0; i < n; ++i)
        list.push_back(
            {ref_key(ix, i, pq.qn2, ix.ub_raw(i, 1, t1.qproj.data(), t1.qresid, t1.qslack)), i});
    // The minimum wins over a small fraction: n = 1000, fraction 0.05 and minimum 100 keep 100
    // rows. The result may exceed n, so the selection below is guarded and the count capped.
    const int32_t keep1 = std::max(static_cast<int32_t>(n * c.stage1_keep_frac), c.stage1_keep_min);
    // Pairs compare by key, then id, so equal keys at the cut keep the lower id. The kept rows
    // come out in no particular order.
    if (keep1 < n) std::nth_element(list.begin(), list.begin() + keep1, list.end());
    int32_t cnt = std::min(n, keep1);
    list.resize(cnt);
    r.stage1_count = cnt;
    RefTerms t2;
    if (c.m2 >= 1) {
        t2 = ref_terms(ix, pq, 2);
        // Second-stage keys replace the first-stage ones; the two are not combined.
        for (auto& e : list)
            e.first = ref_key(ix, e.second, pq.qn2,
                              ix.ub_raw(e.second, 2, t2.qproj.data(), t2.qresid, t2.qslack));
        // The maximum is applied after the minimum and so wins: a fraction giving 20, minimum 50
        // and maximum 40 keep 40. Capping at cnt keeps the iterator below within the list.
        const int32_t keep2 = std::min(
            cnt, std::min(std::max(static_cast<int32_t>(n * c.stage2_keep_frac), c.stage2_keep_min),
                          c.stage2_keep_max));
        std::nth_element(list.begin(), list.begin() + keep2, list.end());
        cnt = keep2;
        list.resize(cnt);
    }
    r.stage2_count = cnt;
    // Runs after the last cut, so it changes only the order of the survivors. With exact
    // re-ranking on, the ids do not depend on it.
    if (c.blend_bounds && c.m2 >= 1) {
        double sum = 0.0;
        for (int32_t i = 0; i < n; ++i) sum += ix.resid1[i];
        // Mean first-stage residual over the whole index, not just the survivors. The floor and
        // max(n, 1) keep the divisions defined for zero residuals or an empty index.
        const double temp = std::max(1e-9, sum / std::max(n, 1));
        for (auto& e : list) {
            const int id = e.second;
            const float d = ix.ub_raw(id, 1, t1.qproj.data(), t1.qresid, t1.qslack);
            const float f = ix.ub_raw(id, 2, t2.qproj.data(), t2.qresid, t2.qslack);
            // Logistic weight of the second-stage bound. Equal residuals give 0.5, the midpoint of
            // both bounds; residuals 0.6 and 0.2 with temp 0.4 give about 0.62.
            const float s = static_cast<float>(
                1.0 / (1.0 + std::exp(-0.5f * (ix.resid1[id] - ix.resid2[id]) / temp)));
            e.first = ref_key(ix, id, pq.qn2, d + s * (f - d));
        }
    }
    if (!c.exact_rerank) {
        // A negative k gives no ids, and one above cnt gives all survivors.
        const int32_t m = std::clamp(c.k, 0, cnt);
        std::partial_sort(list.begin(), list.begin() + m, list.end());
        for (int32_t j = 0; j < m; ++j) r.ids.push_back(list[j].second);
        return r;
    }
    std::vector<std::pair<float, int>> exact;
    // Scored with the caller's q, not the prepared copy.
    for (const auto& e : list) exact.push_back({ix.exact_score(e.second, q), e.second});
    for (const auto& e : list) r.rescored.push_back(e.second);
    r.exact_count = cnt;
    if (l2) {
        // Distances: smallest first, then lower id.
        std::sort(exact.begin(), exact.end());
    } else {
        // Here larger scores are better, but ties must still go to the lower id, so reversing the
        // pair order would not do: (0.9, 7), (0.9, 3), (0.5, 1) gives ids 3, 7, 1.
        std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
    }
    for (int32_t j = 0; j < std::clamp(c.k, 0, cnt); ++j) r.ids.push_back(exact[j].second);
    return r;
}

// The certificate's lists recomputed one vector at a time from ub_raw.
struct RefCertificate {
    std::vector<int64_t> ids;
    // Parallel to ids, except that lbs is filled only under metric 1.
    std::vector<float> ubs, lbs, terms;
};

// Lists, in ascending id order, the rows whose first-stage bound alone puts them on the losing
// side of the threshold. Both comparisons are strict, so a row exactly at the threshold is not
// listed.
inline RefCertificate reference_certificate(const TavrinaL2& ix, const float* q, float threshold) {
    RefCertificate rc;
    const RefQuery pq = ref_prepare(ix, q, nullptr);
    const RefTerms t1 = ref_terms(ix, pq, 1);
    for (int32_t i = 0; i < ix.count; ++i) {
        const float ub = ix.ub_raw(i, 1, t1.qproj.data(), t1.qresid, t1.qslack);
        // The residuals' share of the bound, by Cauchy-Schwarz the most the parts outside the
        // basis can add to the dot product.
        const float term = t1.qresid * ix.resid1[i];
        if (ix.cfg.metric == 1) {
            const float lb = ref_key(ix, i, pq.qn2, ub);
            if (lb > threshold) {
                rc.ids.push_back(i);
                rc.ubs.push_back(ub);
                rc.lbs.push_back(lb);
                rc.terms.push_back(term);
            }
        } else if (ub < threshold) {
            rc.ids.push_back(i);
            rc.ubs.push_back(ub);
            rc.terms.push_back(term);
        }
    }
    return rc;
}

// Every field of two results except the wall time, and blend_shift to rounding (its per-thread
// partial sums are added atomically in whatever order the threads finish).
inline void expect_same_result(const SearchResult& a, const SearchResult& b) {
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.stage1_count, b.stage1_count);
    EXPECT_EQ(a.stage2_count, b.stage2_count);
    EXPECT_EQ(a.exact_count, b.exact_count);
    EXPECT_EQ(a.scanned, b.scanned);
    EXPECT_EQ(a.bound_violations, b.bound_violations);
    // The tolerance is absolute near zero and relative for large values: 1e-9 at 0, 1e-7 at 99.
    EXPECT_NEAR(a.blend_shift, b.blend_shift, 1e-9 * (1.0 + std::fabs(a.blend_shift)));
    EXPECT_EQ(a.excluded_count, b.excluded_count);
    EXPECT_EQ(a.uncertified, b.uncertified);
    EXPECT_EQ(a.exact_evaluated, b.exact_evaluated);
    EXPECT_EQ(a.kth_score, b.kth_score);
    EXPECT_EQ(a.excluded_ids, b.excluded_ids);
    EXPECT_EQ(a.excluded_upper_bounds, b.excluded_upper_bounds);
    EXPECT_EQ(a.excluded_lower_bounds, b.excluded_lower_bounds);
    EXPECT_EQ(a.excluded_residual_terms, b.excluded_residual_terms);
}

}  // namespace index_test
