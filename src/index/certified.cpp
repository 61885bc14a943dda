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
namespace detail {

ExclusionTest exclusion_test(const TavrinaL2& ix, const PreparedQuery& pq) {
    ExclusionTest t;
    t.l2 = ix.cfg.metric == 1;
    t.dot = ix.cfg.metric == 2;
    t.raw_cosine = ix.cfg.metric == 0 && !ix.cfg.normalize;
    t.qn2 = pq.qn2;
    t.norms = ix.norms.get();
    t.allow = true;
    return t;
}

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

namespace detail {

CertifiedPass::CertifiedPass(const TavrinaL2& ix, const float* q, int32_t k, bool keep_ids)
    : ix_(ix),
      q_(q),
      l2_(ix.cfg.metric == 1),
      keep_ids_(keep_ids),
      pq_(prepare_query(ix, q, nullptr)),
      best_(ix.cfg.metric == 1, k),
      clipped_(ix.cfg.float_codes != 0 ? empty_clips_ : ix.clipped(1)),
      rows_(exact_rows(ix)) {
    stage_terms(ix, pq_, 1, t1_);
    test_ = exclusion_test(ix, pq_);
    // A cosine query too short to be scaled leaves the bounds unrelated to cosines: everything
    // is rescored.
    prune_ = !pq_.unscaled_cosine;
    int8_pass_ = ix.cfg.float_codes == 0 && t1_.m > 0 && prune_;
    if (int8_pass_) cp_ = code_pass_terms(ix, pq_, t1_, w16_);

    // Vectors with clipped codes are rescored first, whatever their bounds: their bounds carry
    // the clipping allowance, and scoring them outright keeps the pass free of that case.
    std::vector<int32_t> ids;
    ids.reserve(clipped_.size());
    for (const auto& e : clipped_) ids.push_back(e.first);
    std::vector<float> exact(ids.size());
    rescore(ids.data(), static_cast<int64_t>(ids.size()), nullptr, nullptr, exact.data(), false);
}

float CertifiedPass::threshold() const {
    return best_.full() ? best_.worst()
                        : (l2_ ? std::numeric_limits<float>::infinity()
                               : -std::numeric_limits<float>::infinity());
}

void CertifiedPass::rescore(const int32_t* ids, int64_t m, const float* keys, const float* ubs,
                            float* exact, bool pass_bounds) {
    // The rows are scattered: ask for all of them before scoring any.
    const int64_t row_bytes = rows_.f32 ? 4 * int64_t{rows_.dim} : rows_.dim;
    const char* base = rows_.f32 ? reinterpret_cast<const char*>(rows_.f32)
                                 : reinterpret_cast<const char*>(rows_.u8);
    for (int64_t j = 0; j < m; ++j)
        for (int64_t b = 0; b < row_bytes; b += 64)
            __builtin_prefetch(base + ids[j] * row_bytes + b, 0, 2);
    exact_scores(rows_, ids, 0, m, q_, exact);
    for (int64_t j = 0; j < m; ++j) {
        best_.offer({exact[j], ids[j]});
        if (keys) {
            ExclusionTest one = test_;
            // The integer pass's bounds are already cosines: they stand in for the stage-1 ones.
            if (pass_bounds) one.raw_cosine = false;
            one.keys = keys + j;
            one.ubs = ubs + j;
            one.norms = ix_.norms.get() + ids[j];
            if (one.violated(0, exact[j])) ++violations_;
        }
    }
    scored_ += m;
    if (keep_ids_ && keys) rescored_.insert(rescored_.end(), ids, ids + m);
}

void CertifiedPass::scan(int64_t begin, int64_t end, PassScratch& s) {
    if (int8_pass_) {
        // int8 codes: integer sums against int16 weights, the threshold tested in the same pass.
        take(code_pass(cp_, threshold(), begin, end, s.pass.data(), s.pubs.data()), s);
        return;
    }
    scan_bounds_range(t1_.scan, begin, end, s.keys.data(), s.ubs.data());
    // Everything may pass until k vectors are scored; then only bounds that can still beat (or
    // tie) the k-th.
    ExclusionTest test = test_;
    test.threshold = threshold();
    test.keys = s.keys.data() - begin;
    test.ubs = s.ubs.data() - begin;
    int64_t m = 0;
    for (int64_t i = begin; i < end; ++i) {
        if (next_clipped_ < clipped_.size() && clipped_[next_clipped_].first == i) {
            ++next_clipped_;
            continue;
        }
        if (prune_ && best_.full() && test(i)) continue;
        s.pass[m] = static_cast<int32_t>(i);
        s.pkeys[m] = s.keys[i - begin];
        s.pubs[m] = s.ubs[i - begin];
        ++m;
    }
    if (m > 0) rescore(s.pass.data(), m, s.pkeys.data(), s.pubs.data(), s.exact.data(), false);
}

void CertifiedPass::take(int64_t m, PassScratch& s) {
    const float* norms = ix_.norms.get();
    int64_t kept = 0;
    for (int64_t j = 0; j < m; ++j) {
        if (!clipped_.empty() && is_clipped(s.pass[j])) continue;
        s.pass[kept] = s.pass[j];
        s.pubs[kept] = s.pubs[j];
        if (l2_) {
            const float nn = norms[s.pass[j]];
            s.pkeys[kept] = (nn * nn + pq_.qn2) - 2.0f * s.pubs[j];
        } else if (test_.raw_cosine) {
            const float d = norms[s.pass[j]] * cp_.qnorm;
            s.pubs[kept] = d > 1e-10f ? s.pubs[j] / d : 0.0f;
            s.pkeys[kept] = -s.pubs[kept];
        } else {
            s.pkeys[kept] = -s.pubs[j];
        }
        ++kept;
    }
    if (kept > 0) rescore(s.pass.data(), kept, s.pkeys.data(), s.pubs.data(), s.exact.data(), true);
}

bool CertifiedPass::is_clipped(int32_t id) const {
    return std::binary_search(clipped_.begin(), clipped_.end(), std::make_pair(id, -1.0f),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
}

SearchResult CertifiedPass::finish(bool lists, std::vector<float>* scores) const {
    SearchResult r;
    const int64_t n = ix_.count;
    r.scanned = n;
    take_best(r, best_, scored_, violations_, scores);
    r.excluded_count = n - scored_;
    r.uncertified = 0;
    if (lists && r.excluded_count > 0) list_exclusions(r);
    return r;
}

// Every vector neither rescored nor clipped was excluded by its bound; lists them with the
// bounds that excluded them.
void CertifiedPass::list_exclusions(SearchResult& r) const {
    const int64_t n = ix_.count;
    r.excluded_ids.reserve(static_cast<size_t>(r.excluded_count));
    std::vector<float> keys(kPassChunk), ubs(kPassChunk);
    std::vector<int32_t> known = rescored_;
    for (const auto& e : clipped_) known.push_back(e.first);
    std::sort(known.begin(), known.end());
    size_t c = 0;
    for (int64_t begin = 0; begin < n; begin += kPassChunk) {
        const int64_t end = std::min(n, begin + kPassChunk);
        scan_bounds_range(t1_.scan, begin, end, keys.data(), ubs.data());
        for (int64_t i = begin; i < end; ++i) {
            while (c < known.size() && known[c] < i) ++c;
            if (c < known.size() && known[c] == i) continue;
            r.excluded_ids.push_back(i);
            r.excluded_upper_bounds.push_back(ubs[i - begin]);
            r.excluded_residual_terms.push_back(t1_.qresid * ix_.resid1[i]);
            if (l2_) r.excluded_lower_bounds.push_back(keys[i - begin]);
        }
    }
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
    detail::CertifiedPass pass(*this, q, k, exclusion_lists);
    detail::PassScratch scratch;
    for (int64_t begin = 0, end; begin < n; begin = end) {
        end = detail::pass_chunk_end(begin, n);
        if (begin / detail::kInterruptVectors != end / detail::kInterruptVectors)
            detail::interrupt_point();
        pass.scan(begin, end, scratch);
    }
    r = pass.finish(exclusion_lists, scores);
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

}  // namespace ostrel_tavrina
