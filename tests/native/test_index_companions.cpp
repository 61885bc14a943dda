// Vector index companions: exhaustive and batched search, the audited search and its JSON
// report, the search with commitment, and the evaluation helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "index_test_util.hpp"
#include "ostrel_tavrina/evaluation.hpp"

using namespace index_test;
using ostrel_tavrina::AuditedResult;
using ostrel_tavrina::CommitmentResult;

namespace {

// Settings shared by most of the tests below. The keep limits are small next to the 2000 to 4000
// vectors usually built, so the stage-1 bound has plenty to exclude, and k = 6 stays below
// stage2_keep_min = 15, so a large enough index fills all k results.
Config companion_config(int metric, int float_codes) {
    Config cfg;
    cfg.dim = 20;
    cfg.m1 = 8;
    cfg.m2 = 16;
    cfg.k = 6;
    cfg.metric = metric;
    cfg.float_codes = float_codes;
    cfg.stage1_keep_min = 40;
    cfg.stage2_keep_min = 15;
    cfg.stage2_keep_max = 60;
    return cfg;
}

// Best k ids by exact score over every vector, from plain loops over the bytes.
std::vector<int> brute_force(const TavrinaL2& ix, const std::vector<uint8_t>& data,
                             const float* q) {
    const int32_t dim = ix.cfg.dim;
    std::vector<std::pair<float, int>> all;
    // Both branches produce a key where smaller is better, so one ascending sort serves the two
    // metrics: metric 1 uses the squared distance as it is, any other value uses the negated
    // cosine.
    for (int32_t i = 0; i < ix.count; ++i) {
        float score;
        if (ix.cfg.metric == 1) {
            score = 0.0f;
            for (int j = 0; j < dim; ++j) {
                const float d = float(data[i * dim + j]) - q[j];
                score += d * d;
            }
        } else {
            float dot = 0, xx = 0, qq = 0;
            for (int j = 0; j < dim; ++j) {
                const float x = float(data[i * dim + j]);
                dot += x * q[j];
                xx += x * x;
                qq += q[j] * q[j];
            }
            // The norms are multiplied before the root is taken. An all-zero vector or query makes
            // d zero, and the 1e-10 guard then gives score 0 instead of dividing by zero.
            const float d = std::sqrt(xx * qq);
            score = -(d > 1e-10f ? dot / d : 0.0f);  // ascending order below
        }
        all.push_back({score, i});
    }
    // Pairs compare by score first and then by id, so equal scores come out in ascending id order.
    // The exact search is compared id by id with this list and has to break ties the same way.
    std::sort(all.begin(), all.end());
    std::vector<int> ids;
    // With fewer vectors than k the whole list is returned, and with k <= 0 the loop adds nothing.
    for (int j = 0; j < std::min<int>(ix.cfg.k, all.size()); ++j) ids.push_back(all[j].second);
    return ids;
}

// Splits on newlines and drops them. A newline at the very end adds no empty last line, so a
// caller that cares about it must check for it separately.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search with commitment recomputed from the public bounds and a reference MT19937.
struct RefCommitment {
    // Counts all exclusions over the index, whatever the sample limit is.
    int64_t excluded = 0;
    // Stays 0 when the search returned fewer results than the requested rank.
    float threshold = 0.0f;
    // Id and raw upper bound, in the order they were taken: first pass by ascending id, then the
    // reservoir by slot.
    std::vector<std::pair<int64_t, float>> samples;
    size_t first_pass = 0;  // samples taken before the reservoir
};

// Takes the threshold from the exact score of the result at the requested rank, hashes the
// prepared query into a generator seed, and then scans the index by ascending id. A first pass
// takes exclusions near the threshold; if that leaves room, a second pass fills a reservoir. The
// order of scans and generator draws is part of the result, because the samples are compared
// position by position.
RefCommitment reference_commitment(const TavrinaL2& ix, const float* q, int64_t rank_arg,
                                   int64_t max_samples) {
    RefCommitment rc;
    const SearchResult r = ix.search(q);
    // Ranks count from 1. With k = 6, rank 3 stays 3, while 99, 0 and -4 all become 6.
    const int64_t rank = rank_arg > 0 ? std::min<int64_t>(ix.cfg.k, rank_arg) : ix.cfg.k;
    const int64_t s = std::max<int64_t>(0, max_samples);
    // Without a result at that rank there is no threshold to test against, so the defaults go
    // back: nothing excluded, threshold 0, no samples. The check also keeps the index rank - 1 on
    // the next line within r.ids.
    if (rank < 1 || static_cast<int64_t>(r.ids.size()) < rank) return rc;
    rc.threshold = ix.exact_score(r.ids[rank - 1], q);
    const RefQuery pq = ref_prepare(ix, q, nullptr);
    const RefTerms t = ref_terms(ix, pq, 1);
    // The hash starts from the configured seed and folds in the bit patterns of at most 16
    // prepared query components. Unsigned arithmetic makes the wrap-around well defined. Each step
    // reads the h left by the one before, so component order matters.
    uint32_t h = static_cast<uint32_t>(ix.cfg.seed);
    for (int i = 0; i < std::min(ix.cfg.dim, 16); ++i) {
        uint32_t v;
        std::memcpy(&v, &pq.v[i], 4);
        h ^= v + 0x9e3779b9u + (h << 6) + (h >> 2);
    }
    // The C++ standard fixes the output sequence of mt19937 for a given seed, so draws can be
    // compared exactly; a standard distribution object would not give that guarantee.
    std::mt19937 gen(h);
    // The near-threshold band is one percent of |threshold| + 1. A threshold of 50 gives about
    // 0.51, and the added 1 keeps the band open when the threshold is 0.
    const float tol = (std::fabs(rc.threshold) + 1.0f) * 0.01f;
    // Tells whether vector i is excluded, and by how much. The comparisons are strict, so a bound
    // equal to the threshold excludes nothing. The margin is positive for an excluded vector under
    // both metrics.
    const auto test = [&](int32_t i, float* ub, float* margin) {
        *ub = ix.ub_raw(i, 1, t.qproj.data(), t.qresid, t.qslack);
        // Squared distances improve downwards, so the upper bound is first turned into a lower
        // bound on the distance and the comparison is reversed. The caller still receives the
        // untransformed ub, and that is the value stored in the samples.
        if (ix.cfg.metric == 1) {
            const float lb = ref_key(ix, i, pq.qn2, *ub);
            *margin = lb - rc.threshold;
            return rc.threshold < lb;
        }
        *margin = rc.threshold - *ub;
        return *ub < rc.threshold;
    };
    for (int32_t i = 0; i < ix.count; ++i) {
        float ub, margin;
        if (!test(i, &ub, &margin)) continue;
        ++rc.excluded;
        // The size test lets the first four exclusions in whatever their margin, since the list
        // then holds 0 to 3 entries; later ones need a margin below tol. The limit s comes first,
        // so s = 1 stops after one sample.
        if (static_cast<int64_t>(rc.samples.size()) < s && (margin < tol || rc.samples.size() <= 3))
            rc.samples.push_back({i, ub});
    }
    rc.first_pass = rc.samples.size();
    // Skipped when the first pass already took s samples or every exclusion, in which case the
    // generator is not used at all. Entering here implies s > 0, which the modulo by s below
    // depends on.
    if (static_cast<int64_t>(rc.samples.size()) < std::min(rc.excluded, s)) {
        std::vector<std::pair<int64_t, float>> res;
        int64_t seen = 0;
        // The scan restarts at id 0 and counts every exclusion again, including those the first
        // pass took.
        for (int32_t i = 0; i < ix.count; ++i) {
            float ub, margin;
            if (!test(i, &ub, &margin)) continue;
            ++seen;
            // The first s exclusions fill the slots without a draw. An extra draw here would shift
            // the sequence for all later replacements.
            if (static_cast<int64_t>(res.size()) < s) {
                res.push_back({i, ub});
            } else {
                // A single draw decides both acceptance and slot. With s = 20 and seen = 25, x =
                // 47 gives 47 % 25 = 22 and is rejected, while x = 55 gives 5, is accepted and
                // replaces slot 55 % 20 = 15.
                const uint64_t x = gen();
                if (x % seen < static_cast<uint64_t>(s)) res[x % s] = {i, ub};
            }
        }
        // Slots are appended in order until s samples are reached, so after a first pass of p
        // samples at most the leading s - p slots are used.
        for (const auto& e : res)
            if (static_cast<int64_t>(rc.samples.size()) < s) rc.samples.push_back(e);
    }
    return rc;
}

// Compares floats for exact equality, which requires index and reference to carry out the same
// arithmetic. Samples must also agree in order.
void expect_commitment(const CommitmentResult& c, const RefCommitment& rc) {
    EXPECT_EQ(c.excluded_count, rc.excluded);
    EXPECT_EQ(c.threshold, rc.threshold);
    // Stops before the loop would index past the shorter list. A fatal assertion leaves only this
    // helper; the calling test carries on.
    ASSERT_EQ(c.samples.size(), rc.samples.size());
    for (size_t j = 0; j < c.samples.size(); ++j) {
        EXPECT_EQ(c.samples[j].doc_id, rc.samples[j].first) << j;
        EXPECT_EQ(c.samples[j].upper_bound, rc.samples[j].second) << j;
        EXPECT_TRUE(c.samples[j].excluded);
    }
}

}  // namespace

// ------------------------------------------------------------------ exact and batch search

TEST(IndexExact, MatchesBruteForceAndSetsOnlyItsFields) {
    for (int metric : {0, 1}) {
        Config cfg = companion_config(metric, 0);
        const auto data = clustered_u8(3000, cfg.dim, 20, 30, 50 + metric);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 3000);
        for (int qi = 0; qi < 4; ++qi) {
            const auto q = query_near(data, cfg.dim, qi * 701, qi);
            const SearchResult r = ix.search_exact(q.data());
            EXPECT_EQ(r.ids, brute_force(ix, data, q.data())) << metric << " " << qi;
            // The exhaustive search scores all 3000 vectors, and the counters of the staged search
            // checked below must keep their default values.
            EXPECT_EQ(r.exact_count, 3000);
            EXPECT_EQ(r.scanned, 3000);
            EXPECT_GE(r.latency_ms, 0.0);
            EXPECT_EQ(r.stage1_count, 0);
            EXPECT_EQ(r.stage2_count, 0);
            EXPECT_EQ(r.exact_evaluated, 0);
            EXPECT_EQ(r.uncertified, 0);
            EXPECT_EQ(r.kth_score, 0.0);
            EXPECT_EQ(r.excluded_count, 0);
            EXPECT_TRUE(r.excluded_ids.empty());
            EXPECT_EQ(ix.search_exact(q.data(), {123.0f}).ids, r.ids);  // the norm is not read
        }
    }
}

// Covers an unbuilt index, fewer vectors than k, tied distances, k = 0, and an index loaded from a
// file before and after its vectors are attached.
TEST(IndexExact, EdgeCases) {
    Config cfg = companion_config(1, 0);
    cfg.k = 5;
    TavrinaL2 unbuilt(cfg);
    const std::vector<float> q(cfg.dim, 7.0f);
    expect_same_result(unbuilt.search_exact(q.data()), SearchResult{});

    // Fewer vectors than k: all of them, best first; equal distances by ascending id.
    auto data = clustered_u8(3, cfg.dim, 1, 20, 3);
    // Row 0 becomes a copy of row 2 and the query equals both, so the two tie at distance 0. The
    // tie must put id 0 before id 2, with row 1 last.
    for (int j = 0; j < cfg.dim; ++j) data[0 * cfg.dim + j] = data[2 * cfg.dim + j];
    std::vector<float> on_two(cfg.dim);
    for (int j = 0; j < cfg.dim; ++j) on_two[j] = data[2 * cfg.dim + j];
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 3);
    EXPECT_EQ(ix.search_exact(on_two.data()).ids, (std::vector<int>{0, 2, 1}));

    // k <= 0: no ids.
    ix.cfg.k = 0;
    // Changing k on the built index takes effect at the next search, with no rebuild.
    EXPECT_TRUE(ix.search_exact(on_two.data()).ids.empty());
    ix.cfg.k = 5;

    // A loaded index without vectors scores nothing.
    TempFile f("exact");
    // The saved file does not bring the raw vectors back. After loading, scanned still reports the
    // 3 indexed rows while exact_count is 0, and attaching the same bytes restores the earlier
    // ranking.
    ASSERT_TRUE(ix.save_index(f.path()));
    TavrinaL2 loaded(cfg);
    ASSERT_TRUE(loaded.load_index(f.path()));
    const SearchResult r = loaded.search_exact(on_two.data());
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(r.exact_count, 0);
    EXPECT_EQ(r.scanned, 3);
    ASSERT_TRUE(loaded.attach_vectors(data.data(), 3));
    EXPECT_EQ(loaded.search_exact(on_two.data()).ids, (std::vector<int>{0, 2, 1}));
}

// A batch result is one flat array of nq * width ids, and row i must equal a single search for
// query i, cut or padded to the width.
TEST(IndexBatch, RowsAreTheSearchResultsPaddedWithMinusOne) {
    Config cfg = companion_config(0, 0);
    cfg.k = 3;
    const auto data = clustered_u8(2000, cfg.dim, 15, 25, 61);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 2000);
    const int32_t nq = 9;
    std::vector<float> queries;
    for (int i = 0; i < nq; ++i) {
        const auto q = query_near(data, cfg.dim, i * 211, i);
        // Queries are laid end to end, so query i starts at i * dim.
        queries.insert(queries.end(), q.begin(), q.end());
    }
    // With k = 3, width 5 needs padding, 3 fits exactly, and 2 and 1 cut the result to its best
    // ids.
    for (int32_t width : {5, 3, 2, 1}) {
        std::vector<int> one, two;
        {
            // The thread setting lives only inside its block, so the two runs do not overlap.
            // Their outputs must be identical, which means the split of queries over threads may
            // not affect any row.
            Threads t(1);
            one = ix.search_batch(queries.data(), nq, width);
        }
        {
            Threads t(2);
            two = ix.search_batch(queries.data(), nq, width);
        }
        EXPECT_EQ(one, two);
        ASSERT_EQ(one.size(), static_cast<size_t>(nq * width));
        for (int i = 0; i < nq; ++i) {
            const std::vector<int> ids = ix.search(queries.data() + i * cfg.dim).ids;
            for (int j = 0; j < width; ++j)
                EXPECT_EQ(one[i * width + j], j < static_cast<int>(ids.size()) ? ids[j] : -1)
                    << width << " " << i << " " << j;
        }
    }
    // Three ids, then two -1 in every row of width 5.
    const auto rows = ix.search_batch(queries.data(), nq, 5);
    for (int i = 0; i < nq; ++i) {
        EXPECT_GE(rows[i * 5 + 2], 0);
        EXPECT_EQ(rows[i * 5 + 3], -1);
        EXPECT_EQ(rows[i * 5 + 4], -1);
    }
    // A query count or width that is zero or negative gives an empty array rather than an error.
    // An unbuilt index does the same instead of returning rows of -1.
    EXPECT_TRUE(ix.search_batch(queries.data(), 0, 5).empty());
    EXPECT_TRUE(ix.search_batch(queries.data(), -2, 5).empty());
    EXPECT_TRUE(ix.search_batch(queries.data(), nq, 0).empty());
    EXPECT_TRUE(ix.search_batch(queries.data(), nq, -1).empty());
    TavrinaL2 unbuilt(cfg);
    EXPECT_TRUE(unbuilt.search_batch(queries.data(), nq, 5).empty());
}

// ------------------------------------------------------------------ audit

TEST(IndexAudit, ReportOfASmallFixedIndex) {
    // Two vectors on the axes, an identity basis (exact projections, zero residuals) and the
    // query (1, -1): result 0 with cosine 1/sqrt(2), vector 1 excluded by its bound.
    Config cfg;
    // m1 equals the dimension, so the first-stage projection covers the whole space, and m2 = 0
    // leaves no second-stage basis, which is why set_basis receives a null pointer for it.
    cfg.dim = 2;
    cfg.m1 = 2;
    cfg.m2 = 0;
    cfg.metric = 0;
    cfg.float_codes = 1;
    cfg.k = 1;
    cfg.stage1_keep_min = 2;
    const uint8_t data[4] = {255, 0, 0, 255};
    TavrinaL2 ix(cfg);
    ix.build(data, 2);
    const float identity[4] = {1, 0, 0, 1};
    // The basis is set after build, and the expected bounds depend on it: with nothing left
    // outside the projection, the residual term is exactly 0.
    ix.set_basis(identity, nullptr);
    const float q[2] = {1.0f, -1.0f};
    // Excluded records come first in the trail, then the results. The latency entry is a
    // placeholder that holds its position in the list; the comparison loop handles that line
    // separately.
    const std::vector<std::string> want = {
        "{",
        "  \"query_id\": \"tavrina_audit\",",
        "  \"latency_ms\": (latency),",
        "  \"bound_violations\": 0,",
        "  \"results\": [",
        "    {\"rank\": 1, \"doc_id\": 0}",
        "  ],",
        "  \"audit_trail\": [",
        "    {\"doc_id\": 1, \"true_cosine\": -0.707107, \"upper_bound\": -0.707007, "
        "\"threshold\": 0.707107, \"excluded\": true, \"stage\": \"stage1\"},",
        "    {\"doc_id\": 0, \"true_cosine\": 0.707107, \"upper_bound\": 0.000000, "
        "\"threshold\": 0.707107, \"excluded\": false, \"stage\": \"in_topk\"}",
        "  ]",
        "}",
    };
    const std::string json = ix.audit_json(q, 0, 0);
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.back(), '\n');
    const auto got = lines_of(json);
    ASSERT_EQ(got.size(), want.size()) << json;
    for (size_t i = 0; i < want.size(); ++i) {
        // Latency varies between runs, so only its form is checked: digits, a point and exactly
        // six decimals.
        if (i == 2) {
            EXPECT_TRUE(
                std::regex_match(got[i], std::regex("  \"latency_ms\": [0-9]+\\.[0-9]{6},")))
                << got[i];
        } else {
            EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
        }
    }
    // The record behind the report.
    const AuditedResult a = ix.search_audited(q, 0, 0);
    ASSERT_EQ(a.audit_trail.size(), 2u);
    EXPECT_EQ(a.indexed, 2);
    EXPECT_EQ(a.excluded_listed, 1);
    const auto& ex = a.audit_trail[0];
    // The bound is the projected score plus the residual term plus a slack of 1e-4. Here that is
    // -0.707107 + 0 + 0.0001 = -0.707007, the figure printed in the report.
    EXPECT_DOUBLE_EQ(ex.projected_score, ex.upper_bound - ex.residual_term - 1e-4);
    EXPECT_EQ(ex.residual_term, 0.0);
    // Records for returned results carry no bound, so their projected score and residual term are
    // 0.
    EXPECT_EQ(a.audit_trail[1].projected_score, 0.0);
    EXPECT_EQ(a.audit_trail[1].residual_term, 0.0);
}

// Pins the output when no certificate exists. The report must keep its full structure with empty
// lists, and the last two arguments leave the fixed query_id unchanged.
TEST(IndexAudit, UnbuiltIndexAndEmptyLists) {
    TavrinaL2 unbuilt(companion_config(0, 0));
    const std::vector<float> q(20, 1.0f);
    const AuditedResult a = unbuilt.search_audited(q.data(), 1, 2);
    EXPECT_TRUE(a.audit_trail.empty());
    EXPECT_EQ(a.indexed, 0);
    // The two empty lists print differently: results closes on the next line, while audit_trail
    // has a blank line before its bracket.
    EXPECT_EQ(unbuilt.audit_json(q.data(), 5, -9),
              "{\n  \"query_id\": \"tavrina_audit\",\n  \"latency_ms\": 0.000000,\n"
              "  \"bound_violations\": 0,\n  \"results\": [\n  ],\n  \"audit_trail\": [\n\n"
              "  ]\n}\n");

    // Fewer results than k: no certificate, only "in_topk" records with threshold 0.
    Config cfg = companion_config(1, 0);
    // Asking for 10 of 4 vectors leaves no k-th score, so nothing can be excluded and all four
    // appear as results.
    cfg.k = 10;
    const auto data = clustered_u8(4, cfg.dim, 2, 10, 1);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 4);
    std::vector<float> on0(cfg.dim);
    // The query is float, so adding 5 cannot clip at 255 and the distance to row 0 is exactly 50.
    // Such small whole numbers are exact in float, which allows the equality check below.
    for (int j = 0; j < cfg.dim; ++j) on0[j] = data[j] + (j < 2 ? 5.0f : 0.0f);
    const AuditedResult b = ix.search_audited(on0.data(), 0, 0);
    ASSERT_EQ(b.audit_trail.size(), 4u);
    for (const auto& rec : b.audit_trail) {
        EXPECT_EQ(rec.stage, "in_topk");
        EXPECT_EQ(rec.threshold, 0.0);
    }
    // Under L2 the "cosine" field holds squared distances: 5^2 + 5^2 for row 0.
    EXPECT_EQ(b.audit_trail[0].doc_id, 0);
    EXPECT_EQ(b.audit_trail[0].true_cosine, 50.0);
    const std::string json = ix.audit_json(on0.data(), 0, 0);
    EXPECT_NE(json.find("{\"doc_id\": 0, \"true_cosine\": 50.000000, \"upper_bound\": 0.000000, "
                        "\"threshold\": 0.000000, \"excluded\": false, \"stage\": \"in_topk\"}"),
              std::string::npos)
        << json;
}

// Checks the audit against an ordinary search and recomputes the exact score behind each record,
// for both metrics and with float_codes off and on.
TEST(IndexAudit, EveryExcludedRecordHolds) {
    for (int metric : {0, 1}) {
        for (int float_codes : {0, 1}) {
            Config cfg = companion_config(metric, float_codes);
            const auto data = clustered_u8(4000, cfg.dim, 30, 25, 70 + metric);
            TavrinaL2 ix(cfg);
            ix.build(data.data(), 4000);
            // Counts the excluded records that were verified, so the test cannot pass merely
            // because nothing was excluded.
            int64_t checked = 0;
            for (int qi = 0; qi < 4; ++qi) {
                const auto q = query_near(data, cfg.dim, qi * 977, qi);
                // The last two arguments change with the query, yet the result must match a plain
                // search that does not have them.
                const AuditedResult a = ix.search_audited(q.data(), qi, -qi);
                const SearchResult r = ix.search(q.data());
                EXPECT_EQ(a.result.ids, r.ids);
                EXPECT_EQ(a.result.excluded_ids, r.excluded_ids);
                EXPECT_EQ(a.indexed, 4000);
                EXPECT_EQ(a.excluded_listed, static_cast<int64_t>(r.excluded_ids.size()));
                ASSERT_EQ(a.audit_trail.size(), r.excluded_ids.size() + r.ids.size());
                for (size_t j = 0; j < a.audit_trail.size(); ++j) {
                    const auto& rec = a.audit_trail[j];
                    EXPECT_EQ(rec.threshold, r.kth_score);
                    // The trail is the excluded list followed by the results. With 10 exclusions,
                    // record 12 is result r.ids[2].
                    const bool ex = j < r.excluded_ids.size();
                    EXPECT_EQ(rec.excluded, ex);
                    EXPECT_EQ(rec.stage, ex ? "stage1" : "in_topk");
                    EXPECT_EQ(rec.doc_id,
                              ex ? r.excluded_ids[j] : r.ids[j - r.excluded_ids.size()]);
                    EXPECT_EQ(rec.true_cosine,
                              ix.exact_score(static_cast<int32_t>(rec.doc_id), q.data()));
                    // An exclusion holds only if the exact score is strictly worse than the k-th
                    // score: a larger squared distance for metric 1, a smaller cosine for metric
                    // 0.
                    if (ex) {
                        if (metric == 1) {
                            ASSERT_GT(rec.true_cosine, rec.threshold) << rec.doc_id;
                        } else {
                            ASSERT_LT(rec.true_cosine, rec.threshold) << rec.doc_id;
                        }
                        EXPECT_EQ(rec.upper_bound, r.excluded_upper_bounds[j]);
                        ++checked;
                    }
                }
            }
            EXPECT_GT(checked, 0);
        }
    }
}

// ------------------------------------------------------------------ commitment

TEST(IndexCommitment, MatchesTheReferenceSample) {
    for (int metric : {0, 1}) {
        Config cfg = companion_config(metric, 0);
        const auto data = clustered_u8(3000, cfg.dim, 25, 25, 90 + metric);
        TavrinaL2 ix(cfg);
        ix.build(data.data(), 3000);
        struct Case {
            int64_t rank, max_samples;
        };
        // The first three cases resolve to rank 6. {2, 1} is filled by the first pass alone; {6,
        // 100000} exceeds the 3000 vectors, so its reservoir holds every exclusion without a draw;
        // limits of 0 and -5 still count exclusions but sample none.
        const Case cases[] = {{0, 50},   {-4, 50}, {99, 50}, {1, 50}, {3, 7},
                              {6, 2000}, {6, 0},   {6, -5},  {2, 1},  {6, 100000}};
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << metric << " rank " << c.rank << " s " << c.max_samples);
            const auto q = query_near(data, cfg.dim, 1234, 9);
            const CommitmentResult got = ix.search_with_commitment(q.data(), c.rank, c.max_samples);
            expect_commitment(got, reference_commitment(ix, q.data(), c.rank, c.max_samples));
            EXPECT_EQ(got.ids, ix.search(q.data()).ids);
            EXPECT_EQ(got.scanned, 3000);
            EXPECT_EQ(got.bound_violations, 0);
            if (c.max_samples <= 0) EXPECT_TRUE(got.samples.empty());
            // Makes sure the comparison with the reference covers actual exclusions.
            if (c.max_samples > 0) EXPECT_GT(got.excluded_count, 0);
            // Rank 1 takes the best result's score, ranks 0, negative and above k the k-th.
            const auto& ids = got.ids;
            // The 6 is the k set by companion_config; the two must change together.
            const int64_t rank = c.rank > 0 ? std::min<int64_t>(6, c.rank) : 6;
            EXPECT_EQ(got.threshold, ix.exact_score(ids[rank - 1], q.data()));
            EXPECT_GE(got.latency_ms, 0.0);
        }
    }
}

// Splits the sample at first_pass: the part before it must not depend on the seed, the part after
// it must.
TEST(IndexCommitment, SeedOnlyMovesTheReservoirPart) {
    Config cfg = companion_config(1, 0);
    const auto data = clustered_u8(3000, cfg.dim, 25, 25, 17);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 3000);
    const auto q = query_near(data, cfg.dim, 42, 1);
    // Room for every near-threshold exclusion and 20 reservoir entries.
    const RefCommitment all = reference_commitment(ix, q.data(), 0, 1 << 30);
    // The reference run with a huge limit shows how many samples the first pass takes when it is
    // not cut short. Adding 20 leaves the same first pass and 20 places for the reservoir.
    const int64_t s = static_cast<int64_t>(all.first_pass) + 20;
    // With more exclusions than s, the reservoir has to draw from the generator. Otherwise it
    // would simply hold all exclusions and the seed would have no effect.
    ASSERT_LT(s, all.excluded);
    const CommitmentResult a = ix.search_with_commitment(q.data(), 0, s);
    // An identical second call must repeat the samples, so the generator has to start afresh per
    // call and keep no state in the index.
    const CommitmentResult again = ix.search_with_commitment(q.data(), 0, s);
    ASSERT_EQ(a.samples.size(), static_cast<size_t>(s));
    ASSERT_EQ(again.samples.size(), a.samples.size());
    for (size_t j = 0; j < a.samples.size(); ++j)
        EXPECT_EQ(a.samples[j].doc_id, again.samples[j].doc_id);

    ix.cfg.seed = 9999;  // read by the sampling only; the built arrays stay
    const CommitmentResult b = ix.search_with_commitment(q.data(), 0, s);
    EXPECT_EQ(b.excluded_count, a.excluded_count);
    EXPECT_EQ(b.threshold, a.threshold);
    ASSERT_EQ(b.samples.size(), static_cast<size_t>(s));
    // The near-threshold part, found without the generator, is the same; the rest differs.
    for (size_t j = 0; j < all.first_pass; ++j) EXPECT_EQ(a.samples[j].doc_id, b.samples[j].doc_id);
    // One differing id among the 20 reservoir places is enough, since two seeds may agree on some
    // of them.
    bool differs = false;
    for (size_t j = all.first_pass; j < a.samples.size(); ++j)
        differs |= a.samples[j].doc_id != b.samples[j].doc_id;
    EXPECT_TRUE(differs);
    expect_commitment(b, reference_commitment(ix, q.data(), 0, s));
}

// Checks the start of the sample, then an index too small to fill k, and last an unbuilt one.
TEST(IndexCommitment, FirstFourExclusionsAlwaysEnterAndFewerResultsGiveNothing) {
    Config cfg = companion_config(1, 0);
    const auto data = clustered_u8(2000, cfg.dim, 10, 25, 5);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 2000);
    const auto q = query_near(data, cfg.dim, 7, 3);
    const CommitmentResult c = ix.search_with_commitment(q.data(), 0, 10);
    const SearchResult r = ix.search(q.data());
    // The first four vectors the stage-1 bound excludes (in id order), whatever their margin.
    ASSERT_GE(r.excluded_ids.size(), 4u);
    ASSERT_GE(c.samples.size(), 4u);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(c.samples[j].doc_id, r.excluded_ids[j]);

    cfg.k = 50;
    TavrinaL2 small(cfg);
    small.build(data.data(), 20);
    const CommitmentResult none = small.search_with_commitment(q.data(), 0, 10);
    // The ids are still returned when the certificate is missing. Rank 0 means rank 50 here,
    // beyond the 15 results, so threshold, count and samples keep their defaults.
    EXPECT_EQ(none.ids.size(), 15u);  // stage 2 keeps 15 of the 20
    EXPECT_EQ(none.threshold, 0.0f);
    EXPECT_EQ(none.excluded_count, 0);
    EXPECT_TRUE(none.samples.empty());
    // Rank 15 of those 15 results works.
    const CommitmentResult last = small.search_with_commitment(q.data(), 15, 10);
    EXPECT_NE(last.threshold, 0.0f);
    expect_commitment(last, reference_commitment(small, q.data(), 15, 10));

    TavrinaL2 unbuilt(cfg);
    const CommitmentResult d = unbuilt.search_with_commitment(q.data(), 0, 10);
    EXPECT_TRUE(d.ids.empty());
    EXPECT_EQ(d.scanned, 0);
    EXPECT_EQ(d.latency_ms, 0.0);
}

TEST(IndexCommitment, OnlyTheFirstSixteenComponentsSeedTheGenerator) {
    // 40-dimensional queries that differ only after component 16 draw the same reservoir
    // sequence; the reference, which hashes 16 components, agrees with the index on both.
    Config cfg = companion_config(1, 0);
    // At 40 dimensions 24 components lie outside the hash; the usual 20 would leave only 4.
    cfg.dim = 40;
    const auto data = clustered_u8(2500, cfg.dim, 20, 25, 8);
    TavrinaL2 ix(cfg);
    ix.build(data.data(), 2500);
    auto q1 = query_near(data, cfg.dim, 99, 4);
    auto q2 = q1;
    // Index 16 is the seventeenth component, the first one the hash loop does not reach.
    for (int j = 16; j < 40; ++j) q2[j] += 3.0f;
    for (const auto* q : {&q1, &q2}) {
        const CommitmentResult c = ix.search_with_commitment(q->data(), 0, 30);
        expect_commitment(c, reference_commitment(ix, q->data(), 0, 30));
    }
}

// ------------------------------------------------------------------ evaluation helpers

TEST(IndexEvaluation, RecallAndNdcg) {
    using ostrel_tavrina::ndcg_at_k;
    using ostrel_tavrina::recall_at_k;
    // The truth list is cut to its first k ids, and the divisor is the smaller of k and its
    // length. For k = 3 the truth is {3, 4, 5} with one hit, giving 1/3; for k = 10 all four ids
    // count, giving 1/4.
    EXPECT_DOUBLE_EQ(recall_at_k({1, 2, 3}, {3, 4, 5, 6}, 3), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(recall_at_k({1, 2, 3}, {3, 4, 5, 6}, 10), 0.25);
    // The retrieved list is not cut to k and repeats count separately: two hits over one true id
    // give 2.
    EXPECT_DOUBLE_EQ(recall_at_k({3, 3}, {3}, 1), 2.0);
    // An empty truth list or k <= 0 gives 0 instead of dividing by zero.
    EXPECT_EQ(recall_at_k({1, 2}, {}, 5), 0.0);
    EXPECT_EQ(recall_at_k({1, 2}, {1, 2}, 0), 0.0);
    EXPECT_EQ(recall_at_k({1, 2}, {1, 2}, -3), 0.0);
    EXPECT_DOUBLE_EQ(recall_at_k({}, {1, 2}, 2), 0.0);

    EXPECT_DOUBLE_EQ(ndcg_at_k({4, 9, 2, 7}, {4, 9, 2, 7}, 4), 1.0);
    // Positions count from 0, so with k = 1 the hit at position 1 falls outside the cut.
    EXPECT_DOUBLE_EQ(ndcg_at_k({5, 4}, {4}, 1), 0.0);  // relevant only at position 1
    EXPECT_EQ(ndcg_at_k({1}, {}, 3), 0.0);
    EXPECT_EQ(ndcg_at_k({1}, {1}, 0), 0.0);
    // One hit at position 1 of a = 2: (1 / log2 3) / (1 + 1 / log2 3).
    const double l3 = 1.0 / std::log2(3.0);
    // A hit at position p weighs 1 / log2(p + 2), so l3 is about 0.631 and this ratio about 0.387.
    // The next check adds the third weight, 1 / log2 4 = 0.5, to the ideal sum.
    EXPECT_DOUBLE_EQ(ndcg_at_k({8, 1}, {1, 2}, 2), l3 / (1.0 + l3));
    // Fewer retrieved than a: missing positions count as misses.
    EXPECT_DOUBLE_EQ(ndcg_at_k({1}, {1, 2, 3}, 3), 1.0 / (1.0 + l3 + 0.5));
}

namespace {

// A ground-truth file: nq and K, then per query K ids and K distances.
std::vector<char> gt_file(int32_t nq, int32_t k, int32_t records) {
    // The header values and the number of records written are separate arguments, so a test can
    // announce sizes that the body does not hold.
    std::vector<char> b(8);
    std::memcpy(b.data(), &nq, 4);
    std::memcpy(b.data() + 4, &k, 4);
    for (int32_t i = 0; i < records; ++i) {
        for (int32_t j = 0; j < k; ++j) {
            // Spacing rows by 1000 keeps ids distinct across queries for k up to 1000, so a row
            // read from the wrong offset shows up: query 2, position 3 is 2003.
            const int32_t id = i * 1000 + j;
            b.insert(b.end(), reinterpret_cast<const char*>(&id),
                     reinterpret_cast<const char*>(&id) + 4);
        }
        for (int32_t j = 0; j < k; ++j) {
            const float d = 0.5f * j;
            b.insert(b.end(), reinterpret_cast<const char*>(&d),
                     reinterpret_cast<const char*>(&d) + 4);
        }
    }
    return b;
}

// The ids both file builders write for query i, used as the expected row for either layout.
std::vector<int> gt_row(int32_t i, int32_t k) {
    std::vector<int> r;
    for (int32_t j = 0; j < k; ++j) r.push_back(i * 1000 + j);
    return r;
}

}  // namespace

// The row count comes from the header and max_queries, not from how much data follows. Complete
// records fill their rows, and incomplete ones leave them empty.
TEST(IndexEvaluation, GroundTruthFiles) {
    using ostrel_tavrina::read_bigann_groundtruth;
    TempFile f("gt");
    const auto full = gt_file(100, 7, 100);
    write_bytes(f.path(), full.data(), full.size());
    // A limit of zero or less means all queries, and one above the announced 100 is lowered to
    // 100.
    for (int32_t max_queries : {0, -1, 5, 100, 1000}) {
        const auto rows = read_bigann_groundtruth(f.path(), max_queries);
        const size_t want = max_queries > 0 ? std::min(100, max_queries) : 100;
        ASSERT_EQ(rows.size(), want) << max_queries;
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], gt_row(static_cast<int32_t>(i), 7));
    }
    // Cut inside query 3's distances, then inside its ids: the three complete rows, then empty
    // ones up to the announced count.
    for (size_t cut : {full.size() - 96 * 56 - 4, full.size() - 96 * 56 - 30, size_t(8 + 3 * 56)}) {
        // A record is 7 ids and 7 distances, 56 bytes, so query 3 starts at byte 176. The cuts
        // keep 228 bytes (its last distance lost), 202 (its last id split) and 176 (nothing of
        // it), and all three must read alike.
        write_bytes(f.path(), full.data(), cut);
        for (int32_t max_queries : {0, 5}) {
            const auto rows = read_bigann_groundtruth(f.path(), max_queries);
            ASSERT_EQ(rows.size(), max_queries > 0 ? 5u : 100u) << cut;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i], gt_row(i, 7));
            for (size_t i = 3; i < rows.size(); ++i) EXPECT_TRUE(rows[i].empty()) << i;
        }
    }
    // K 0: every row empty.
    auto k0 = gt_file(6, 0, 0);
    // Six queries announced in an 8-byte file stay within the limit of one query per byte, so this
    // is accepted.
    write_bytes(f.path(), k0.data(), k0.size());
    const auto empty_rows = read_bigann_groundtruth(f.path(), 0);
    ASSERT_EQ(empty_rows.size(), 6u);
    for (const auto& row : empty_rows) EXPECT_TRUE(row.empty());
    // A header announcing more queries than the file has bytes is refused before any list is
    // made; within that bound, a huge K allocates nothing for records the file does not hold
    // (the sanitizer build would abort on an allocation of gigabytes).
    auto huge = gt_file(2147483647, 1000, 2);
    write_bytes(f.path(), huge.data(), huge.size());
    EXPECT_THROW(read_bigann_groundtruth(f.path(), 0), std::length_error);
    // The limit is applied before the size check: 3 queries pass where 2147483647 did not. The
    // file holds two records, so the third row is empty.
    const auto two = read_bigann_groundtruth(f.path(), 3);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[1], gt_row(1, 1000));
    EXPECT_TRUE(two[2].empty());
    auto huge_k = gt_file(2, 2147483647, 0);
    // Adds 8 bytes after the header, far less than one record of the announced K.
    huge_k.resize(16);
    write_bytes(f.path(), huge_k.data(), huge_k.size());
    const auto none = read_bigann_groundtruth(f.path(), 0);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_TRUE(none[0].empty() && none[1].empty());
    // Negative sizes raise the standard length error.
    for (auto bad : {gt_file(5, -1, 0), gt_file(-5, 3, 0)}) {
        write_bytes(f.path(), bad.data(), bad.size());
        EXPECT_THROW(read_bigann_groundtruth(f.path(), 0), std::length_error);
    }
    write_bytes(f.path(), gt_file(-5, 3, 0).data(), 8);
    EXPECT_THROW(read_bigann_groundtruth(f.path(), 4), std::length_error);  // min(-5, 4)
    // Missing file and short header.
    EXPECT_TRUE(read_bigann_groundtruth((tmp_dir() / "no_such_gt.bin").string(), 0).empty());
    // Three bytes do not even hold the query count, which gives an empty list like a missing file,
    // not an exception.
    write_bytes(f.path(), full.data(), 3);
    EXPECT_TRUE(read_bigann_groundtruth(f.path(), 0).empty());
    write_bytes(f.path(), full.data(), 5);  // K unreadable: 0; 100 queries on 5 bytes refused
    EXPECT_THROW(read_bigann_groundtruth(f.path(), 0), std::length_error);
    // Five queries on five bytes just meet the size limit; with K taken as 0, all five rows are
    // empty.
    const auto no_k = read_bigann_groundtruth(f.path(), 5);
    ASSERT_EQ(no_k.size(), 5u);
    EXPECT_TRUE(no_k[4].empty());
    // The explicit length keeps the zero byte inside the string. As a C path it would end at "a"
    // and name another file, so the reader must reject it.
    EXPECT_THROW(read_bigann_groundtruth(std::string("a\0b", 3), 0), std::invalid_argument);
}

// The big-ann-benchmarks layout: all ids, then all distances.
std::vector<char> ibin_file(int32_t nq, int32_t k, int32_t records) {
    // Uses the same header and id formula as gt_file, so gt_row describes the expected rows here
    // too; only the placement of the distances differs.
    std::vector<char> b(8);
    std::memcpy(b.data(), &nq, 4);
    std::memcpy(b.data() + 4, &k, 4);
    for (int32_t i = 0; i < records; ++i)
        for (int32_t j = 0; j < k; ++j) {
            const int32_t id = i * 1000 + j;
            b.insert(b.end(), reinterpret_cast<const char*>(&id),
                     reinterpret_cast<const char*>(&id) + 4);
        }
    for (int32_t i = 0; i < records; ++i)
        for (int32_t j = 0; j < k; ++j) {
            const float d = 0.25f * (i + j);
            b.insert(b.end(), reinterpret_cast<const char*>(&d),
                     reinterpret_cast<const char*>(&d) + 4);
        }
    return b;
}

// Here a query's ids and distances lie in separate blocks, so a row counts as complete only when
// the file reaches the end of that query's distances.
TEST(IndexEvaluation, GroundTruthIbinFiles) {
    using ostrel_tavrina::read_groundtruth_ibin;
    TempFile f("gt_ibin");
    // The file has 328 bytes: an 8-byte header, 160 bytes of ids at 16 per query, and 160 bytes of
    // distances starting at byte 168.
    const auto full = ibin_file(10, 4, 10);
    write_bytes(f.path(), full.data(), full.size());
    for (int32_t max_queries : {0, -3, 4, 10, 50}) {
        const auto rows = read_groundtruth_ibin(f.path(), max_queries);
        ASSERT_EQ(rows.size(), max_queries > 0 ? std::min<size_t>(10, max_queries) : 10u);
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i], gt_row(static_cast<int32_t>(i), 4));
    }
    // The interleaved reader misreads this layout: query 1 gets the ids of query 2.
    EXPECT_EQ(ostrel_tavrina::read_bigann_groundtruth(f.path(), 0)[1], gt_row(2, 4));
    // Cut inside the distances of query 6: queries 0..5 read, the rest empty; cut inside the ids
    // of query 3: no query has its distances, all lists empty.
    for (auto [cut, complete] :
         {std::pair<size_t, size_t>{8 + 160 + 6 * 16 + 5, 6}, {8 + 160, 0}, {8 + 3 * 16 + 2, 0}}) {
        // The first cut keeps 269 bytes. The distances of queries 0 to 5 end at byte 264, so six
        // rows are complete and query 6 has 5 of its 16 bytes. The cut at 168 holds all ids but no
        // distances, and every row is empty.
        write_bytes(f.path(), full.data(), cut);
        const auto rows = read_groundtruth_ibin(f.path(), 0);
        ASSERT_EQ(rows.size(), 10u) << cut;
        for (size_t i = 0; i < 10; ++i)
            EXPECT_EQ(rows[i],
                      i < complete ? gt_row(static_cast<int32_t>(i), 4) : std::vector<int>{})
                << cut << " " << i;
    }
    // A negative K, a negative query count, and a count far above the file's 8 bytes must all
    // raise the same length error.
    for (auto bad : {ibin_file(5, -1, 0), ibin_file(-5, 3, 0), ibin_file(2147483647, 1, 0)}) {
        write_bytes(f.path(), bad.data(), bad.size());
        EXPECT_THROW(read_groundtruth_ibin(f.path(), 0), std::length_error);
    }
    // Huge K and n within the byte bound: nothing read, nothing allocated.
    auto huge = ibin_file(8, 2147483647, 0);
    // Eight queries on eight bytes sit exactly at the size limit, so the header is accepted and
    // eight empty rows come back.
    write_bytes(f.path(), huge.data(), huge.size());
    const auto empty = read_groundtruth_ibin(f.path(), 0);
    ASSERT_EQ(empty.size(), 8u);
    EXPECT_TRUE(empty[7].empty());
    EXPECT_TRUE(read_groundtruth_ibin((tmp_dir() / "no_such_gt.ibin").string(), 0).empty());
}
