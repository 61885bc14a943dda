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
#include "index/search_internal.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {
namespace {

using Scored = std::pair<float, int32_t>;  // (exact score, id)

// Vectors per step of the pass: their bounds are computed together, the ones that pass the
// threshold are rescored together (eight rows at a time), then the threshold moves.
constexpr int64_t kChunk = 256;

// The k best (exact score, id) pairs in the order of search_exact: under L2 ascending
// (score, id), otherwise descending score with equal scores by ascending id.
class BestK {
  public:
    BestK(bool l2, int32_t k) : l2_(l2), k_(static_cast<size_t>(std::max(k, 0))) {
        heap_.reserve(k_);
    }
    bool full() const { return k_ > 0 && heap_.size() == k_; }
    // The score a vector must reach to enter (ties enter by id).
    float worst() const { return heap_.front().first; }
    void offer(const Scored& e) {
        if (k_ == 0) return;
        if (heap_.size() < k_) {
            heap_.push_back(e);
            std::push_heap(heap_.begin(), heap_.end(), cmp());
        } else if (better(e, heap_.front())) {
            std::pop_heap(heap_.begin(), heap_.end(), cmp());
            heap_.back() = e;
            std::push_heap(heap_.begin(), heap_.end(), cmp());
        }
    }
    std::vector<Scored> sorted() const {
        std::vector<Scored> out = heap_;
        std::sort(out.begin(), out.end(), cmp());
        return out;
    }

  private:
    // "a ranks before b"; the heap's top is then the worst pair.
    struct Better {
        bool l2;
        bool operator()(const Scored& a, const Scored& b) const {
            return l2 ? detail::key_id_less(a.first, a.second, b.first, b.second)
                      : detail::key_id_less(-a.first, a.second, -b.first, b.second);
        }
    };
    bool better(const Scored& a, const Scored& b) const { return cmp()(a, b); }
    Better cmp() const { return Better{l2_}; }

    bool l2_;
    size_t k_;
    std::vector<Scored> heap_;  // worst on top
};

}  // namespace

SearchResult TavrinaL2::search_certified(const float* q, int32_t k, bool exclusion_lists,
                                         std::vector<float>* scores) const {
    SearchResult r;
    if (scores) scores->clear();
    if (!built) return r;
    const int64_t t0 = ostrel_common::now_ns();
    const int64_t n = count;
    r.scanned = n;
    if (vectors == nullptr || k < 1) {
        r.uncertified = vectors == nullptr ? n : 0;
        r.excluded_count = vectors == nullptr ? 0 : n;
        r.latency_ms = ostrel_common::ms_since(t0);
        return r;
    }
    const bool l2 = cfg.metric == 1;
    const detail::PreparedQuery pq = detail::prepare_query(*this, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(*this, pq, 1, t1);

    detail::ExclusionTest test;
    test.l2 = l2;
    test.raw_cosine = !l2 && !cfg.normalize;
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

    float keys[kChunk], ubs[kChunk], exact[kChunk], pkeys[kChunk], pubs[kChunk];
    int32_t pass[kChunk];
    size_t next_clipped = 0;
    for (int64_t begin = 0; begin < n; begin += kChunk) {
        const int64_t end = std::min(n, begin + kChunk);
        detail::scan_bounds_range(t1.scan, begin, end, keys, ubs);
        // Everything may pass until k vectors are scored; then only bounds that can still beat
        // (or tie) the k-th.
        test.threshold = best.full() ? best.worst()
                                     : (l2 ? std::numeric_limits<float>::infinity()
                                           : -std::numeric_limits<float>::infinity());
        test.keys = keys - begin;
        test.ubs = ubs - begin;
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
            rescore(pass, m, pkeys, pubs, exact);
            rescored.insert(rescored.end(), pass, pass + m);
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
        std::vector<int32_t> known = rescored;
        for (const auto& e : clipped) known.push_back(e.first);
        std::sort(known.begin(), known.end());
        size_t c = 0;
        for (int64_t begin = 0; begin < n; begin += kChunk) {
            const int64_t end = std::min(n, begin + kChunk);
            detail::scan_bounds_range(t1.scan, begin, end, keys, ubs);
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
