// Certified exact search: one pass over the stage-1 codes with a running threshold. A vector is
// rescored exactly when its bound could still beat the k-th best exact score found so far; every
// other vector is excluded by its bound, so the answer is the exhaustive one and every vector
// is accounted for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/search_internal.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {
namespace {

using detail::BestK;
using detail::Scored;

// Vectors per step of the pass: their bounds are computed together, the ones that pass the
// threshold are rescored together (eight rows at a time), then the threshold moves.
constexpr int64_t kChunk = 4096;


}  // namespace

namespace detail {

CodePass code_pass_terms(const TavrinaL2& ix, const PreparedQuery& pq, const StageTerms& t1,
                         std::vector<int16_t>& w16) {
    CodePass cp;
    w16.assign(static_cast<size_t>(t1.m), 0);
    double wmax = 0.0;
    for (int32_t j = 0; j < t1.m; ++j) wmax = std::max(wmax, std::fabs(double(t1.w[j])));
    const double wscale = wmax > 0.0 ? wmax / 32767.0 : 1.0;
    double lost = 0.0;  // what rounding the weights can change in any code sum
    for (int32_t j = 0; j < t1.m; ++j) {
        const double v = std::nearbyint(double(t1.w[j]) / wscale);
        w16[j] = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
        lost += std::fabs(double(t1.w[j]) - wscale * w16[j]) * 128.0;
    }
    const bool l2 = ix.cfg.metric == 1;
    cp.codes = ix.codes1_i8.get();
    cp.m = t1.m;
    cp.w16 = w16.data();
    cp.wscale = static_cast<float>(wscale);
    cp.resid = ix.resid1.get();
    cp.qresid = t1.qresid;
    cp.slack = static_cast<float>((double(t1.qslack) + 1e-5 + lost) * (1.0 + 1e-6));
    cp.norms = ix.norms.get();
    cp.qn2 = pq.qn2;
    cp.qnorm = std::sqrt(pq.qn2);
    const bool raw_cosine = ix.cfg.metric == 0 && !ix.cfg.normalize;
    cp.mode = l2 ? 0 : (raw_cosine ? 2 : 1);
    cp.rel = 3.0517578e-5f;
    // Inner products: the allowance of the largest score scale, |x|max |q|.
    cp.abs_allow = ix.cfg.metric == 2 ? dot_rounding(ix.max_norm(), pq.qn2) : kCosRounding;
    return cp;
}

}  // namespace detail

SearchResult TavrinaL2::search_certified(const float* q, int32_t k, bool exclusion_lists,
                                         std::vector<float>* scores) const {
    SearchResult r;
    if (scores) scores->clear();
    if (!built) return r;
    const int64_t t0 = ostrel_common::now_ns();
    const int64_t n = count;
    r.scanned = n;
    if (!has_rows() || k < 1) {
        r.uncertified = !has_rows() ? n : 0;
        r.excluded_count = !has_rows() ? 0 : n;
        r.latency_ms = ostrel_common::ms_since(t0);
        return r;
    }
    const bool l2 = cfg.metric == 1;
    const detail::PreparedQuery pq = detail::prepare_query(*this, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(*this, pq, 1, t1);

    detail::ExclusionTest test;
    test.l2 = l2;
    test.dot = cfg.metric == 2;
    test.raw_cosine = cfg.metric == 0 && !cfg.normalize;
    test.qn2 = pq.qn2;
    test.norms = norms.get();
    test.allow = true;
    // A cosine query too short to be scaled leaves the bounds unrelated to cosines: everything
    // is rescored.
    const bool prune = !pq.unscaled_cosine;

    const detail::ExactRows rows = detail::exact_rows(*this);
    BestK best(l2, k);
    std::vector<int32_t> rescored;  // ascending within the pass
    int64_t violations = 0;
    const auto rescore = [&](const int32_t* ids, int64_t m, const float* keys, const float* ubs,
                             float* exact) {
        // The rows are scattered: ask for all of them before scoring any.
        const int64_t row_bytes = rows.f32 ? 4 * int64_t{cfg.dim} : cfg.dim;
        const char* base = rows.f32 ? reinterpret_cast<const char*>(rows.f32)
                                    : reinterpret_cast<const char*>(rows.u8);
        for (int64_t j = 0; j < m; ++j)
            for (int64_t b = 0; b < row_bytes; b += 64)
                __builtin_prefetch(base + ids[j] * row_bytes + b, 0, 2);
        detail::exact_scores(rows, ids, 0, m, q, exact);
        for (int64_t j = 0; j < m; ++j) {
            best.offer({exact[j], ids[j]});
            if (keys) {
                detail::ExclusionTest one = test;
                one.keys = keys + j;
                one.ubs = ubs + j;
                one.norms = norms.get() + ids[j];
                if (one.violated(0, exact[j])) ++violations;
            }
        }
    };

    // Vectors with clipped codes are rescored first, whatever their bounds: their bounds carry
    // the clipping allowance, and scoring them outright keeps the pass free of that case.
    const ClipList& clipped = cfg.float_codes != 0 ? ClipList{} : clipped1_;
    {
        std::vector<int32_t> ids;
        ids.reserve(clipped.size());
        for (const auto& e : clipped) ids.push_back(e.first);
        std::vector<float> exact(ids.size());
        rescore(ids.data(), static_cast<int64_t>(ids.size()), nullptr, nullptr, exact.data());
    }

    const auto threshold_now = [&] {
        return best.full() ? best.worst()
                           : (l2 ? std::numeric_limits<float>::infinity()
                                 : -std::numeric_limits<float>::infinity());
    };
    const auto is_clipped = [&](int32_t id) {
        return std::binary_search(clipped.begin(), clipped.end(), std::make_pair(id, -1.0f),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    };
    std::vector<int32_t> pass(kChunk);
    std::vector<float> pkeys(kChunk), pubs(kChunk), exact(kChunk), keys(kChunk), ubs(kChunk);
    // Chunks start small, so that the threshold is set after few rescored vectors, and grow.
    int64_t chunk = 32;
    if (cfg.float_codes == 0 && t1.m > 0 && prune) {
        // int8 codes: integer sums against int16 weights, the threshold tested in the same pass.
        std::vector<int16_t> w16;
        const detail::CodePass cp = detail::code_pass_terms(*this, pq, t1, w16);
        for (int64_t begin = 0; begin < n; begin += chunk, chunk = std::min(chunk * 2, kChunk)) {
            const int64_t end = std::min(n, begin + chunk);
            if (begin / detail::kInterruptVectors != end / detail::kInterruptVectors)
                detail::interrupt_point();
            const int64_t m = detail::code_pass(cp, threshold_now(), begin, end, pass.data(),
                                                pubs.data());
            int64_t kept = 0;
            for (int64_t j = 0; j < m; ++j) {
                if (!clipped.empty() && is_clipped(pass[j])) continue;
                pass[kept] = pass[j];
                pubs[kept] = pubs[j];
                if (l2) {
                    const float nn = norms[pass[j]];
                    pkeys[kept] = (nn * nn + pq.qn2) - 2.0f * pubs[j];
                } else if (test.raw_cosine) {
                    const float d = norms[pass[j]] * cp.qnorm;
                    pubs[kept] = d > 1e-10f ? pubs[j] / d : 0.0f;
                    pkeys[kept] = -pubs[kept];
                } else {
                    pkeys[kept] = -pubs[j];
                }
                ++kept;
            }
            if (kept > 0) {
                // The pass's bounds stand in for the stage-1 ones when violations are checked.
                detail::ExclusionTest saved = test;
                test.raw_cosine = false;
                rescore(pass.data(), kept, pkeys.data(), pubs.data(), exact.data());
                test = saved;
                rescored.insert(rescored.end(), pass.begin(), pass.begin() + kept);
            }
        }
    } else {
        size_t next_clipped = 0;
        for (int64_t begin = 0; begin < n; begin += chunk, chunk = std::min(chunk * 2, kChunk)) {
            const int64_t end = std::min(n, begin + chunk);
            if (begin / detail::kInterruptVectors != end / detail::kInterruptVectors)
                detail::interrupt_point();
            detail::scan_bounds_range(t1.scan, begin, end, keys.data(), ubs.data());
            // Everything may pass until k vectors are scored; then only bounds that can still
            // beat (or tie) the k-th.
            test.threshold = threshold_now();
            test.keys = keys.data() - begin;
            test.ubs = ubs.data() - begin;
            int64_t m = 0;
            for (int64_t i = begin; i < end; ++i) {
                if (next_clipped < clipped.size() && clipped[next_clipped].first == i) {
                    ++next_clipped;
                    continue;
                }
                if (prune && best.full() && test(i)) continue;
                pass[m] = static_cast<int32_t>(i);
                pkeys[m] = keys[i - begin];
                pubs[m] = ubs[i - begin];
                ++m;
            }
            if (m > 0) {
                rescore(pass.data(), m, pkeys.data(), pubs.data(), exact.data());
                rescored.insert(rescored.end(), pass.begin(), pass.begin() + m);
            }
        }
    }

    const std::vector<Scored> top = best.sorted();
    for (const Scored& e : top) r.ids.push_back(e.second);
    if (scores)
        for (const Scored& e : top) scores->push_back(e.first);
    const int64_t scored = static_cast<int64_t>(rescored.size() + clipped.size());
    r.exact_count = static_cast<int32_t>(std::min<int64_t>(scored, INT32_MAX));
    r.exact_evaluated = scored;
    r.stage1_count = static_cast<int32_t>(std::min<int64_t>(scored, INT32_MAX));
    r.stage2_count = r.stage1_count;
    r.bound_violations = violations;
    r.excluded_count = n - scored;
    r.uncertified = 0;
    if (best.full()) r.kth_score = best.worst();

    if (exclusion_lists && r.excluded_count > 0) {
        // Every vector neither rescored nor clipped was excluded by its bound; list them with
        // the bounds that excluded them.
        r.excluded_ids.reserve(static_cast<size_t>(r.excluded_count));
        std::vector<float> keys(kChunk), ubs(kChunk);
        std::vector<int32_t> known = rescored;
        for (const auto& e : clipped) known.push_back(e.first);
        std::sort(known.begin(), known.end());
        size_t c = 0;
        for (int64_t begin = 0; begin < n; begin += kChunk) {
            const int64_t end = std::min(n, begin + kChunk);
            detail::scan_bounds_range(t1.scan, begin, end, keys.data(), ubs.data());
            for (int64_t i = begin; i < end; ++i) {
                while (c < known.size() && known[c] < i) ++c;
                if (c < known.size() && known[c] == i) continue;
                r.excluded_ids.push_back(i);
                r.excluded_upper_bounds.push_back(ubs[i - begin]);
                r.excluded_residual_terms.push_back(t1.qresid * resid1[i]);
                if (l2) r.excluded_lower_bounds.push_back(keys[i - begin]);
            }
        }
    }
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

}  // namespace ostrel_tavrina
