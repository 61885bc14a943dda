// Query-side pieces shared by the searches of TavrinaL2.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina::detail {

// The query as the bounds see it: unit length under cosine with normalize (when its norm
// exceeds 1e-10), else the caller's values; qn2 is its squared norm (1 when normalised).
struct PreparedQuery {
    std::vector<float> buf;
    const float* v = nullptr;
    float qn2 = 0.0f;
    // Under cosine with normalisation, a query too short to scale (norm <= 1e-10, not zero) is
    // used as it is: its bounds then say nothing about cosines, and nothing can be excluded.
    bool unscaled_cosine = false;
};

// One stage's query terms and the scan description built from them.
struct StageTerms {
    float qproj[kMaxProjections];  // projections of the prepared query onto the basis rows
    float w[kMaxProjections];      // step * qproj, the weights of the int8 codes
    float qresid = 0.0f;           // norm of the query outside the basis span
    float qslack = 0.0f;           // rounding allowance of the int8 codes
    float qpnorm = 0.0f;           // norm of qproj, the factor of the clipping allowances
    int32_t m = 0;
    BoundScan scan;
};

// given_norm, when not null, replaces the computed norm of q.
PreparedQuery prepare_query(const TavrinaL2& ix, const float* q, const float* given_norm);
void stage_terms(const TavrinaL2& ix, const PreparedQuery& pq, int32_t stage, StageTerms& t);

// One stage's bounds and keys of every vector (on the OpenMP team), clipping allowances included.
void scan_stage_all(const TavrinaL2& ix, const StageTerms& t, int32_t stage, float* keys,
                    float* ubs);
// Adds the clipping allowances (TavrinaL2::clipped) to the bounds and keys of vectors ids[0 .. n),
// ascending; ids null means vectors 0 .. n - 1.
void add_clipping(const TavrinaL2& ix, const StageTerms& t, int32_t stage, const int32_t* ids,
                  int64_t n, float* keys, float* ubs);

// Float32 rounding of a bound, its key and an exact score, far above what their sums can lose:
// under L2 relative to the key's terms norms^2 + qn2, under cosine to a cosine's scale of 1. A
// bound is violated only when an exact score beats it by more than this.
inline float l2_rounding(float norm, float qn2) { return (norm * norm + qn2) * 3.0517578e-5f; }
inline constexpr float kCosRounding = 6.1035156e-5f;
// Under the inner product the same allowance relative to the scale of a score, |x| |q|.
inline float dot_rounding(float norm, float qn2) {
    return std::fabs(norm) * std::sqrt(qn2) * kCosRounding;
}

// The certificate's test: can vector i be shown worse than the threshold from its stage-1 bound
// alone? Under L2 its lower bound (the key) must exceed the threshold; under cosine its upper
// bound must stay below it. Without normalisation the bound is on the raw inner product, and
// the cosine's bound is that divided by both norms. Comparisons are strict; `allow` widens them
// by the rounding allowance.
struct ExclusionTest {
    bool l2 = false;
    bool dot = false;         // inner product: the allowance scales with the norms
    bool raw_cosine = false;  // cosine without normalisation
    float threshold = 0.0f;
    float qn2 = 0.0f;
    const float* keys = nullptr;
    const float* ubs = nullptr;
    const float* norms = nullptr;
    bool allow = false;

    bool operator()(int64_t i) const {
        if (l2) {
            const float a = allow ? l2_rounding(norms[i], qn2) : 0.0f;
            return keys[i] > threshold + a;
        }
        float ub = ubs[i];
        if (raw_cosine) {
            const float d = norms[i] * std::sqrt(qn2);
            ub = d > 1e-10f ? ub / d : 0.0f;
        }
        return ub < threshold - (allow ? score_rounding(i) : 0.0f);
    }
    float score_rounding(int64_t i) const {
        return dot ? dot_rounding(norms[i], qn2) : kCosRounding;
    }
    // An exact score that beats its own bound beyond rounding: a broken bound.
    bool violated(int64_t i, float exact) const {
        if (l2) return exact < keys[i] - l2_rounding(norms[i], qn2);
        float ub = ubs[i];
        if (raw_cosine) {
            const float d = norms[i] * std::sqrt(qn2);
            if (!(d > 1e-10f)) return false;
            ub = ub / d;
        }
        return exact > ub + score_rounding(i);
    }
};

// The test for the index's metric and a prepared query, with the rounding allowance; its
// threshold, keys and bounds are the caller's to set.
ExclusionTest exclusion_test(const TavrinaL2& ix, const PreparedQuery& pq);

// The rows exact_score reads.
ExactRows exact_rows(const TavrinaL2& ix);
// Exact scores of rows ids[0 .. n) (all rows from 0 when ids is null) on the OpenMP team.
void exact_scores_parallel(const TavrinaL2& ix, const int32_t* ids, int64_t n, const float* q,
                           float* out);
// Keeps the best m of (exact score, id) pairs, best first: ascending (score, id) under L2,
// otherwise descending score with equal scores by id.
void rank_exact(bool l2, std::vector<std::pair<float, int32_t>>& list, int64_t m);

// The exclusion certificate of a finished search r: every vector whose stage-1 bound shows it
// cannot beat the k-th result. keys1 and ubs1 are the stage-1 keys and bounds of every vector.
// With `lists` clear only the count is made. Returns whether a threshold was set (and so the
// test in *test applies).
bool certify(const TavrinaL2& ix, const float* q, const PreparedQuery& pq, float qresid,
             const float* keys1, const float* ubs1, int32_t k, bool lists, SearchResult& r,
             ExclusionTest* test);

// The integer pass of the stage-1 bound (CodePass) over the index's int8 codes for a prepared
// query: the query weights rounded to int16 into w16 (which the result points to), the slack
// that covers that rounding, the codes' half steps and the bound's margin, and the test for the
// index's metric.
CodePass code_pass_terms(const TavrinaL2& ix, const PreparedQuery& pq, const StageTerms& t1,
                         std::vector<int16_t>& w16);

using Scored = std::pair<float, int32_t>;  // (exact score, id)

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

// The answer of an exact pass into r: the best k's ids (and their scores, when asked), the exact
// scores computed, the bound violations met and, once k were found, the k-th score.
inline void take_best(SearchResult& r, const BestK& best, int64_t scored, int64_t violations,
                      std::vector<float>* scores) {
    const std::vector<Scored> top = best.sorted();
    for (const Scored& e : top) r.ids.push_back(e.second);
    if (scores)
        for (const Scored& e : top) scores->push_back(e.first);
    r.exact_count = static_cast<int32_t>(std::min<int64_t>(scored, INT32_MAX));
    r.exact_evaluated = scored;
    r.stage1_count = r.exact_count;
    r.stage2_count = r.exact_count;
    r.bound_violations = violations;
    if (best.full()) r.kth_score = best.worst();
}

// ---- the certified search's pass, one query's state

// Vectors per step of the pass: their bounds are computed together, the ones that pass the
// threshold are rescored together (eight rows at a time), then the threshold moves. Steps
// start at 32 vectors, so that the threshold is set after few rescored vectors, and double up
// to kPassChunk.
inline constexpr int64_t kPassChunk = 4096;
inline int64_t pass_chunk_end(int64_t begin, int64_t n) {
    int64_t size = 32;
    while (size < kPassChunk && begin >= 2 * size - 32) size *= 2;
    return std::min(n, begin + size);
}

// Working buffers of one thread's steps, for any number of passes.
struct PassScratch {
    std::vector<int32_t> pass = std::vector<int32_t>(kPassChunk);
    std::vector<float> pkeys = std::vector<float>(kPassChunk), pubs = std::vector<float>(kPassChunk),
                       exact = std::vector<float>(kPassChunk), keys = std::vector<float>(kPassChunk),
                       ubs = std::vector<float>(kPassChunk);
};

// One query's certified pass over the stage-1 codes: scan() takes the vectors of the steps in
// ascending order (pass_chunk_end), rescoring those whose bound could still beat or tie the k-th
// exact score so far; finish() gives the search's result. Several passes may take the same
// step one after another (a batch), so that the step's codes are read from memory once.
class CertifiedPass {
  public:
    // keep_ids: remember the rescored ids, for finish(lists = true).
    CertifiedPass(const TavrinaL2& ix, const float* q, int32_t k, bool keep_ids);
    void scan(int64_t begin, int64_t end, PassScratch& s);
    SearchResult finish(bool lists, std::vector<float>* scores) const;

    // For a batch's group pass: whether this pass runs on int8 codes in a mode group_pass
    // takes (m even, not raw cosine); its code-pass terms and current threshold; and take(),
    // the rest of a step of scan() once s.pass and s.pubs hold the m vectors that passed.
    bool groupable() const { return int8_pass_ && cp_.mode != 2 && cp_.m % 2 == 0; }
    const CodePass& pass_terms() const { return cp_; }
    float threshold() const;
    void take(int64_t m, PassScratch& s);

  private:
    bool is_clipped(int32_t id) const;
    // Exact scores of rows ids[0 .. m), offered to the best k; keys and ubs (null for clipped
    // rows) are their bounds, checked for violations; pass_bounds: they come from the integer
    // pass, already as cosines.
    void rescore(const int32_t* ids, int64_t m, const float* keys, const float* ubs, float* exact,
                 bool pass_bounds);
    void list_exclusions(SearchResult& r) const;

    const TavrinaL2& ix_;
    const float* q_;
    bool l2_;
    bool keep_ids_;
    PreparedQuery pq_;
    StageTerms t1_;
    ExclusionTest test_;
    BestK best_;
    inline static const TavrinaL2::ClipList empty_clips_{};
    const TavrinaL2::ClipList& clipped_;
    size_t next_clipped_ = 0;
    ExactRows rows_;
    bool prune_ = true;
    bool int8_pass_ = false;
    CodePass cp_;
    std::vector<int16_t> w16_;
    int64_t scored_ = 0;  // exact scores computed, clipped rows included
    int64_t violations_ = 0;
    std::vector<int32_t> rescored_;  // with keep_ids: ascending, clipped rows apart
};

}  // namespace ostrel_tavrina::detail
