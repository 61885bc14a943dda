// Range search: every vector whose exact score lies within a radius of the query. One pass over
// the stage-1 codes against the fixed radius: a vector is rescored exactly unless its bound
// shows it outside the radius (widened by float rounding), so no vector inside is left
// unchecked.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "common/omp_exception.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/search_internal.hpp"
#include "ostrel_tavrina/query.hpp"

namespace ostrel_tavrina {
namespace {

struct RangeHits {
    std::vector<detail::Scored> hits;  // (exact score, id), best first
    int64_t rescored = 0;
};

RangeHits range_one(const TavrinaL2& ix, const float* q, float radius) {
    RangeHits out;
    const detail::PreparedQuery pq = detail::prepare_query(ix, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(ix, pq, 1, t1);
    const bool l2 = ix.cfg.metric == 1;
    detail::ExclusionTest test = detail::exclusion_test(ix, pq);
    test.threshold = radius;
    // A cosine query too short to scale says nothing through its bounds: all are rescored.
    const bool prune = !pq.unscaled_cosine;
    static const TavrinaL2::ClipList none;
    const TavrinaL2::ClipList& clipped = ix.cfg.float_codes != 0 ? none : ix.clipped(1);
    size_t next_clipped = 0;
    const detail::ExactRows rows = detail::exact_rows(ix);
    const int64_t n = ix.count;
    const int64_t chunk = detail::kPassChunk;
    std::vector<float> keys(chunk), ubs(chunk), exact(chunk);
    std::vector<int32_t> pass(chunk);
    for (int64_t begin = 0; begin < n; begin += chunk) {
        const int64_t end = std::min(n, begin + chunk);
        detail::scan_bounds_range(t1.scan, begin, end, keys.data(), ubs.data());
        test.keys = keys.data() - begin;
        test.ubs = ubs.data() - begin;
        int64_t m = 0;
        for (int64_t i = begin; i < end; ++i) {
            // Clipped codes' bounds lack their allowance here: such vectors are rescored.
            const bool clip = next_clipped < clipped.size() && clipped[next_clipped].first == i;
            if (clip) ++next_clipped;
            if (!clip && prune && test(i)) continue;
            pass[static_cast<size_t>(m++)] = static_cast<int32_t>(i);
        }
        detail::exact_scores(rows, pass.data(), 0, m, q, exact.data());
        for (int64_t j = 0; j < m; ++j) {
            const float s = exact[static_cast<size_t>(j)];
            if (l2 ? s < radius : s > radius) out.hits.emplace_back(s, pass[static_cast<size_t>(j)]);
        }
        out.rescored += m;
    }
    detail::rank_exact(l2, out.hits, static_cast<int64_t>(out.hits.size()));
    return out;
}

}  // namespace

RangeAnswers range_search_queries(const TavrinaL2& ix, const float* queries, int64_t nq,
                                  float radius, int32_t threads) {
    if (!std::isfinite(radius)) throw std::invalid_argument("range_search: radius must be finite");
    if (!ix.built || !ix.has_rows())
        throw std::invalid_argument("range_search: the index holds no vectors to score");
    const int32_t dim = ix.cfg.dim;
    check_queries(queries, nq, dim);
    std::vector<RangeHits> per(static_cast<size_t>(nq));
    const int team = threads > 0 ? threads : (nq > 1 ? detail::max_threads() : 1);
    ostrel_common::OmpExceptionCapture errors;
    constexpr int64_t kBlock = 64;  // queries between two looks at a pending interrupt
    for (int64_t b = 0; b < nq; b += kBlock) {
        const int64_t e = std::min(nq, b + kBlock);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (e - b > 1)
        for (int64_t i = b; i < e; ++i)
            errors.run([&] { per[static_cast<size_t>(i)] = range_one(ix, queries + i * dim, radius); });
        errors.rethrow();
        ostrel_common::check_interrupt();
    }
    RangeAnswers a;
    a.nq = nq;
    a.lims.assign(static_cast<size_t>(nq) + 1, 0);
    a.rescored.resize(static_cast<size_t>(nq));
    for (int64_t i = 0; i < nq; ++i) {
        const RangeHits& h = per[static_cast<size_t>(i)];
        a.lims[static_cast<size_t>(i) + 1] = a.lims[static_cast<size_t>(i)] +
                                             static_cast<int64_t>(h.hits.size());
        a.rescored[static_cast<size_t>(i)] = h.rescored;
        for (const detail::Scored& s : h.hits) {
            a.ids.push_back(s.second);
            a.scores.push_back(s.first);
        }
    }
    return a;
}

void relabel(std::vector<int64_t>& ids, const int64_t* labels) {
    if (labels == nullptr) return;
    for (int64_t& id : ids)
        if (id >= 0) id = labels[id];
}

}  // namespace ostrel_tavrina
