// Staged search: stage-1 bounds over every vector, stage-2 bounds over the survivors, blended
// keys, exact re-ranking, then the exclusion certificate.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/search_internal.hpp"
#include "index/select.hpp"

namespace ostrel_tavrina {
namespace detail {

// Answers a k-nearest query with cheap upper bounds on inner products, turned into keys where
// smaller is better under both metrics, so one selection routine serves L2 and cosine.
// staged_search drives it: prepare_query fixes the query's scale, stage_terms derives the weights
// and allowances of a stage, and the scans fill bound and key arrays that selection narrows to a
// shrinking list of ids. The stage-1 arrays are indexed by vector id and outlive the narrowing,
// because blending and certify read them again. certify must run after the result ids are final,
// since its threshold is the exact score of the k-th one, and before the tally of rescored
// vectors, which uses the test it fills in.
PreparedQuery prepare_query(const TavrinaL2& ix, const float* q, const float* given_norm) {
    PreparedQuery pq;
    const int32_t dim = ix.cfg.dim;
    float norm;
    if (given_norm) {
        norm = *given_norm;
    } else {
        float s = 0.0f;
        for (int32_t i = 0; i < dim; ++i) s = s + q[i] * q[i];
        norm = std::sqrt(s);
    }
    pq.v = q;
    if (ix.cfg.metric == 0 && ix.cfg.normalize) {
        pq.qn2 = 1.0f;
        // A zero or NaN norm fails this comparison too and takes the unscaled branch, so the
        // division below never sees one.
        if (norm > 1e-10f) {
            const float inv = 1.0f / norm;
            pq.buf.resize(static_cast<size_t>(std::max(dim, 0)));
            for (int32_t i = 0; i < dim; ++i) pq.buf[i] = q[i] * inv;
            // v points into buf. Returning or moving the struct keeps the heap block and the
            // pointer with it, but a copy's v would still point into the source's buffer.
            pq.v = pq.buf.data();
        } else {
            pq.unscaled_cosine = true;
        }
    } else {
        pq.qn2 = norm * norm;
    }
    return pq;
}

// Projects the prepared query onto the stage's basis rows, then derives what an upper bound on an
// inner product needs: code weights, the residual norm and the rounding slack. Needs m to fit the
// fixed arrays of StageTerms.
void stage_terms(const TavrinaL2& ix, const PreparedQuery& pq, int32_t stage, StageTerms& t) {
    const bool one = stage == 1;
    const int32_t dim = ix.cfg.dim;
    const int32_t m = std::max(0, one ? ix.cfg.m1 : ix.cfg.m2);
    const float* basis = one ? ix.basis1.get() : ix.basis2.get();
    const float* scale = one ? ix.scale1.get() : ix.scale2.get();
    const bool f32 = ix.cfg.float_codes != 0;
    t.m = m;
    float sum = 0.0f;
    for (int32_t j = 0; j < m; ++j) {
        const float* b = basis + static_cast<int64_t>(j) * dim;
        float d = 0.0f;
        for (int32_t i = 0; i < dim; ++i) d = d + pq.v[i] * b[i];
        t.qproj[j] = d;
        sum = sum + d * d;
    }
    // What the projections leave of the squared norm: with qn2 = 1 and projections 0.6 and 0, sum
    // is 0.36 and the residual is 0.8. Rounding can push sum slightly past qn2, and the clamp at
    // zero keeps the square root from giving NaN.
    t.qresid = std::sqrt(std::max(0.0f, m < 1 ? pq.qn2 : pq.qn2 - sum));
    t.qpnorm = std::sqrt(sum);
    t.qslack = 0.0f;
    // A code rounded to the nearest step is off by at most half a step, so each projection can
    // misstate the inner product by |qproj| * scale / 2: 0.8 with step 0.01 adds 0.004.
    if (!f32)
        for (int32_t j = 0; j < m; ++j)
            t.qslack = t.qslack + std::fabs(t.qproj[j]) * 0.5f * scale[j];

    // Starting from a fresh BoundScan drops pointers left by an earlier use of t. This matters for
    // norms, which is set only under L2 and whose null value tells add_clipping to form cosine
    // keys.
    t.scan = BoundScan{};
    t.scan.m = m;
    t.scan.resid = one ? ix.resid1.get() : ix.resid2.get();
    t.scan.qresid = t.qresid;
    if (f32) {
        t.scan.codes_f32 = one ? ix.codes1_f32.get() : ix.codes2_f32.get();
        // The scan points at an array inside t itself, here and in the int8 branch, so t must stay
        // in place while the scan is used; a copied StageTerms would still refer to the original's
        // weights.
        t.scan.w = t.qproj;
        t.scan.margin = 1e-4f;
    } else {
        for (int32_t j = 0; j < m; ++j) t.w[j] = scale[j] * t.qproj[j];
        t.scan.codes_i8 = one ? ix.codes1_i8.get() : ix.codes2_i8.get();
        t.scan.w = t.w;
        t.scan.qslack = t.qslack;
        t.scan.margin = 1e-5f;
    }
    if (ix.cfg.metric == 1) t.scan.norms = ix.norms.get();
    t.scan.qn2 = pq.qn2;
}

// Raises the bounds of the listed vectors and rebuilds their keys from the raised bound. It must
// run once per scan, before any selection reads the keys: a second call would add the allowance
// again.
void add_clipping(const TavrinaL2& ix, const StageTerms& t, int32_t stage, const int32_t* ids,
                  int64_t n, float* keys, float* ubs) {
    if (ix.cfg.float_codes != 0) return;
    const TavrinaL2::ClipList& list = ix.clipped(stage);
    if (list.empty() || n <= 0) return;
    const auto fix = [&](int64_t j, float excess) {
        // j is the slot in keys and ubs, id the vector it belongs to; norms are indexed by id, and
        // the two differ when scanning survivors.
        const int64_t id = ids ? ids[j] : j;
        // By Cauchy-Schwarz, an error of length excess in the projections changes the inner
        // product by at most excess * qpnorm. With 0.02 and 0.5 the bound rises by 0.01, and an L2
        // key falls by twice that, 0.02.
        ubs[j] = ubs[j] + excess * t.qpnorm;
        keys[j] = t.scan.norms ? (t.scan.norms[id] * t.scan.norms[id] + t.scan.qn2) - 2.0f * ubs[j]
                               : -ubs[j];
    };
    if (!ids) {
        for (const auto& e : list)
            if (e.first < n) fix(e.first, e.second);
        return;
    }
    // Both lists ascend: walk them together.
    size_t c = 0;
    // The cursor c never moves back, so the walk costs the sum of both lengths at most. Unsorted
    // ids would make it step past entries and leave their bounds too low.
    for (int64_t j = 0; j < n && c < list.size(); ++j) {
        while (c < list.size() && list[c].first < ids[j]) ++c;
        if (c < list.size() && list[c].first == ids[j]) fix(j, list[c].second);
    }
}

void scan_stage_all(const TavrinaL2& ix, const StageTerms& t, int32_t stage, float* keys,
                    float* ubs) {
    const int64_t n = ix.count;
#pragma omp parallel if (n >= kParallelBounds)
    {
        const Block blk = my_block(n);
        scan_bounds_range(t.scan, blk.begin, blk.end, keys + blk.begin, ubs + blk.begin);
    }
    // Runs after the parallel region has joined, when all bounds and keys are written, because it
    // updates them in place.
    add_clipping(ix, t, stage, nullptr, n, keys, ubs);
}

ExactRows exact_rows(const TavrinaL2& ix) {
    ExactRows rows;
    rows.u8 = ix.vectors;
    rows.dim = ix.cfg.dim;
    rows.l2 = ix.cfg.metric == 1;
    rows.dot = ix.cfg.metric == 2;
    if (ix.float_rows()) {
        rows.f32 = ix.float_rows();
    } else if (!rows.l2 && ix.vectors_f32 && ix.cfg.float_codes != 0) {
        rows.f32 = ix.vectors_f32.get();
    }
    return rows;
}

void exact_scores_parallel(const TavrinaL2& ix, const int32_t* ids, int64_t n, const float* q,
                           float* out) {
    const ExactRows rows = exact_rows(ix);
#pragma omp parallel if (n >= kParallelExact)
    {
        const Block blk = my_block(n);
        // A null ids stays null here, without the offset, and blk.begin passed as the first row
        // tells each thread where its rows start.
        if (blk.end > blk.begin)
            exact_scores(rows, ids ? ids + blk.begin : nullptr, blk.begin, blk.end - blk.begin, q,
                         out + blk.begin);
    }
}

void rank_exact(bool l2, std::vector<std::pair<float, int32_t>>& list, int64_t m) {
    // Clamping first keeps mid inside the list, so a negative m gives an empty result and an m
    // beyond the size sorts the whole list.
    m = std::clamp<int64_t>(m, 0, static_cast<int64_t>(list.size()));
    const auto mid = list.begin() + m;
    if (l2) {
        std::partial_sort(list.begin(), mid, list.end(), [](const auto& a, const auto& b) {
            return key_id_less(a.first, a.second, b.first, b.second);
        });
    } else {
        // Highest score first; equal scores by id, which keeps the order reproducible.
        std::partial_sort(list.begin(), mid, list.end(), [](const auto& a, const auto& b) {
            // Negating only the scores turns their order round while ids still ascend: (0.9, 7),
            // (0.5, 1), (0.9, 3) comes out as ids 3, 7, 1.
            return key_id_less(-a.first, a.second, -b.first, b.second);
        });
    }
    list.resize(static_cast<size_t>(m));
}

}  // namespace detail

namespace {

using Candidate = std::pair<float, int32_t>;

// Squared distance is |x|^2 + |q|^2 - 2 x.q, so an upper bound on the inner product gives a lower
// bound on the distance: norm 3, qn2 4 and ub 5 give 9 + 4 - 10 = 3. For cosine the negated bound
// also puts the best candidate first.
inline float key_of_bound(bool l2, float norm, float qn2, float ub) {
    return l2 ? (norm * norm + qn2) - 2.0f * ub : -ub;
}

bool candidate_less(const Candidate& a, const Candidate& b) {
    return detail::key_id_less(a.first, a.second, b.first, b.second);
}

// The fraction is truncated, then raised to the minimum: 1000 vectors at 0.0155 give 15, or 100
// with a minimum of 100. The result may exceed n or be negative, which the callers deal with.
int64_t keep_count(int64_t n, double frac, int32_t minimum) {
    return std::max(detail::trunc_to_i32(static_cast<double>(n) * frac), minimum);
}

// The ids of list[0 .. m).
std::vector<int> ids_of(const std::vector<Candidate>& list, size_t m) {
    std::vector<int> ids;
    ids.reserve(m);
    for (size_t j = 0; j < m; ++j) ids.push_back(list[j].second);
    return ids;
}

// One stage's bounds and keys of vectors ids[0 .. n) (on the OpenMP team), clipping allowances
// included.
void scan_stage_ids(const TavrinaL2& ix, const detail::StageTerms& t, int32_t stage,
                    const int32_t* ids, int64_t n, float* keys, float* ubs) {
#pragma omp parallel if (n >= detail::kParallelBounds)
    {
        const detail::Block blk = detail::my_block(n);
        detail::scan_bounds_ids(t.scan, ids + blk.begin, blk.end - blk.begin, keys + blk.begin,
                                ubs + blk.begin);
    }
    detail::add_clipping(ix, t, stage, ids, n, keys, ubs);
}

// The k best of fin by key alone, best first (fin is left partly sorted).
std::vector<int> best_by_key(std::vector<Candidate>& fin, int32_t k) {
    const int64_t m = std::clamp<int64_t>(k, 0, static_cast<int64_t>(fin.size()));
    std::partial_sort(fin.begin(), fin.begin() + m, fin.end(), candidate_less);
    return ids_of(fin, static_cast<size_t>(m));
}

// Exact re-ranking of every candidate of fin (in key order): the exact scores on the OpenMP
// team into `exact`, then the best k of them.
std::vector<int> rerank_all(const TavrinaL2& ix, const std::vector<Candidate>& fin,
                            const float* q, bool l2, int32_t k, int32_t* scored,
                            std::vector<Candidate>& exact) {
    const int64_t c = static_cast<int64_t>(fin.size());
    std::vector<int32_t> ids(static_cast<size_t>(c));
    std::vector<float> scores(static_cast<size_t>(c));
    for (int64_t j = 0; j < c; ++j) ids[j] = fin[j].second;
    detail::exact_scores_parallel(ix, ids.data(), c, q, scores.data());
    exact.resize(static_cast<size_t>(c));
    for (int64_t j = 0; j < c; ++j) exact[j] = {scores[j], ids[j]};
    *scored = static_cast<int32_t>(c);
    std::vector<Candidate> best = exact;
    detail::rank_exact(l2, best, k);
    return ids_of(best, best.size());
}

// Exact re-ranking one candidate at a time in key order, stopping once the next key shows it
// cannot beat the worst of the best k found so far.
std::vector<int> rerank_early_stop(const TavrinaL2& ix, const std::vector<Candidate>& fin,
                                   const float* q, bool l2, int32_t k, int32_t* scored,
                                   std::vector<Candidate>& exact) {
    *scored = 0;
    exact.clear();
    if (k < 1) return {};
    // "a is worse than b": the heap keeps its worst pair on top.
    const auto worse = [l2](const Candidate& a, const Candidate& b) {
        const uint32_t x = detail::order_bits(a.first), y = detail::order_bits(b.first);
        return l2 ? x > y : x < y;
    };
    const auto heap_less = [&](const Candidate& a, const Candidate& b) { return worse(b, a); };
    std::vector<Candidate> heap;
    heap.reserve(std::min<size_t>(static_cast<size_t>(k), fin.size()));
    for (const Candidate& c : fin) {
        if (heap.size() == static_cast<size_t>(k)) {
            const float worst = heap.front().first;
            if (l2 ? c.first >= worst : worst >= -c.first) break;
        }
        const Candidate e{ix.exact_score(c.second, q), c.second};
        exact.push_back(e);
        ++*scored;
        if (heap.size() < static_cast<size_t>(k)) {
            heap.push_back(e);
            if (heap.size() == static_cast<size_t>(k))
                std::make_heap(heap.begin(), heap.end(), heap_less);
        } else if (worse(heap.front(), e)) {
            std::pop_heap(heap.begin(), heap.end(), heap_less);
            heap.back() = e;
            std::push_heap(heap.begin(), heap.end(), heap_less);
        }
    }
    std::vector<Candidate> best = heap.size() == static_cast<size_t>(k) ? heap : exact;
    detail::rank_exact(l2, best, k);
    return ids_of(best, best.size());
}

// Removes the rescored vectors from the certificate's exclusions (count and lists).
void drop_rescored(const std::vector<Candidate>& scored, SearchResult& r) {
    std::vector<int64_t> known;
    known.reserve(scored.size());
    for (const Candidate& e : scored) known.push_back(e.second);
    std::sort(known.begin(), known.end());
    if (r.excluded_ids.empty()) {
        // Counts only: the rescored vectors the exclusion test also passed were counted twice.
        r.excluded_count = std::max<int64_t>(
            0, r.scanned - static_cast<int64_t>(known.size()) - r.uncertified);
        return;
    }
    const bool l2 = !r.excluded_lower_bounds.empty();
    size_t o = 0, c = 0;
    for (size_t j = 0; j < r.excluded_ids.size(); ++j) {
        const int64_t id = r.excluded_ids[j];
        while (c < known.size() && known[c] < id) ++c;
        if (c < known.size() && known[c] == id) continue;
        r.excluded_ids[o] = id;
        r.excluded_upper_bounds[o] = r.excluded_upper_bounds[j];
        r.excluded_residual_terms[o] = r.excluded_residual_terms[j];
        if (l2) r.excluded_lower_bounds[o] = r.excluded_lower_bounds[j];
        ++o;
    }
    r.excluded_ids.resize(o);
    r.excluded_upper_bounds.resize(o);
    r.excluded_residual_terms.resize(o);
    if (l2) r.excluded_lower_bounds.resize(o);
    r.excluded_count = static_cast<int64_t>(o);
}

// The vectors left for the final keys: ids with their current keys (stage-2 keys after stage
// 2, else stage-1 keys) and, after stage 2, their stage-2 bounds.
struct Survivors {
    bool stage2 = false;
    std::vector<int32_t> ids;
    std::vector<float> keys;
    std::vector<float> ubs2;
};

// One staged search's state: the prepared query, its stage-1 terms and the stage-1 keys and
// bounds of every vector, which stay for the certificate. TavrinaL2::staged_search calls the
// steps in the order they are declared.
class StagedSearch {
  public:
    StagedSearch(const TavrinaL2& ix, const float* q, const float* given_norm)
        : ix_(ix), q_(q), l2_(ix.cfg.metric == 1), pq_(detail::prepare_query(ix, q, given_norm)) {
        detail::stage_terms(ix_, pq_, 1, t1_);
    }
    StagedSearch(const StagedSearch&) = delete;
    StagedSearch& operator=(const StagedSearch&) = delete;

    // Stage 1: the bound and key of every vector, and the ids of the keep1 smallest keys,
    // ascending.
    std::vector<int32_t> stage1();
    // Stage 2 (when m2 >= 1) over the stage-1 survivors: the keep2 smallest stage-2 keys.
    Survivors stage2(std::vector<int32_t> ids) const;
    // (final key, id) of every survivor: the stage-1 and stage-2 bounds blended (blend_bounds
    // with stage 2, which also sets the mean shift of the keys), else the current keys.
    std::vector<Candidate> final_keys(const Survivors& s, double resid1_mean,
                                      double* blend_shift) const;
    // The result ids, best first, and the (exact score, id) of every rescored vector in
    // `scored`. Without vectors (a loaded index not yet attached) the keys decide.
    void select(std::vector<Candidate>& fin, int32_t k, SearchResult& r,
                std::vector<Candidate>& scored) const;
    // The exclusion certificate of r and the counts made with it. disjoint: the rescored
    // vectors are taken out of the exclusions.
    void certify(int32_t k, bool lists, bool disjoint, const std::vector<Candidate>& scored,
                 SearchResult& r) const;

  private:
    std::vector<double> blended_keys(const Survivors& s, double resid1_mean,
                                     std::vector<Candidate>& fin) const;

    const TavrinaL2& ix_;
    const float* q_;
    bool l2_;
    detail::PreparedQuery pq_;
    detail::StageTerms t1_;  // its scan points into itself: the object stays where it is made
    std::unique_ptr<float[]> keys1_, ubs1_;
};

std::vector<int32_t> StagedSearch::stage1() {
    const int64_t n = ix_.count;
    keys1_.reset(new float[static_cast<size_t>(n)]);
    ubs1_.reset(new float[static_cast<size_t>(n)]);
    detail::scan_stage_all(ix_, t1_, 1, keys1_.get(), ubs1_.get());
    const int64_t keep1 =
        std::max<int64_t>(0, keep_count(n, ix_.cfg.stage1_keep_frac, ix_.cfg.stage1_keep_min));
    std::vector<int32_t> ids;
    detail::select_smallest(keys1_.get(), n, keep1, ids);
    return ids;
}

Survivors StagedSearch::stage2(std::vector<int32_t> ids) const {
    Survivors s;
    s.stage2 = ix_.cfg.m2 >= 1;
    if (!s.stage2) {
        s.keys.resize(ids.size());
        for (size_t j = 0; j < ids.size(); ++j) s.keys[j] = keys1_[ids[j]];
        s.ids = std::move(ids);
        return s;
    }
    detail::StageTerms t2;
    detail::stage_terms(ix_, pq_, 2, t2);
    const int64_t c = static_cast<int64_t>(ids.size());
    std::unique_ptr<float[]> keys2(new float[static_cast<size_t>(c)]);
    std::unique_ptr<float[]> ubs2(new float[static_cast<size_t>(c)]);
    scan_stage_ids(ix_, t2, 2, ids.data(), c, keys2.get(), ubs2.get());
    const Config& cfg = ix_.cfg;
    const int64_t keep2 = std::clamp<int64_t>(
        std::min<int64_t>(keep_count(ix_.count, cfg.stage2_keep_frac, cfg.stage2_keep_min),
                          cfg.stage2_keep_max),
        0, c);
    std::vector<int32_t> pos;
    detail::select_smallest(keys2.get(), c, keep2, pos);
    s.ids.resize(pos.size());
    s.keys.resize(pos.size());
    s.ubs2.resize(pos.size());
    for (size_t j = 0; j < pos.size(); ++j) {
        s.ids[j] = ids[pos[j]];
        s.keys[j] = keys2[pos[j]];
        s.ubs2[j] = ubs2[pos[j]];
    }
    return s;
}

std::vector<Candidate> StagedSearch::final_keys(const Survivors& s, double resid1_mean,
                                                double* blend_shift) const {
    const int64_t c = static_cast<int64_t>(s.ids.size());
    std::vector<Candidate> fin(static_cast<size_t>(c));
    if (!(ix_.cfg.blend_bounds && s.stage2)) {
        for (int64_t j = 0; j < c; ++j) fin[j] = {s.keys[j], s.ids[j]};
        return fin;
    }
    // The shifts are summed in candidate order here, so blend_shift does not depend on the
    // threads or the order they finish in.
    double total = 0.0;
    for (const double d : blended_keys(s, resid1_mean, fin)) total += d;
    *blend_shift = total / static_cast<double>(std::max<int64_t>(c, 1));
    return fin;
}

// The blended keys into fin (on the OpenMP team), weighted by how much of each vector lies
// outside each basis; returns each key's |shift| from its stage-2 key.
std::vector<double> StagedSearch::blended_keys(const Survivors& s, double resid1_mean,
                                               std::vector<Candidate>& fin) const {
    const int64_t c = static_cast<int64_t>(s.ids.size());
    const double temp = std::max(1e-9, resid1_mean);
    const float* resid1 = ix_.resid1.get();
    const float* resid2 = ix_.resid2.get();
    const float* norms = ix_.norms.get();
    std::vector<double> shift(static_cast<size_t>(c));
#pragma omp parallel if (c >= detail::kParallelBounds)
    {
        const detail::Block blk = detail::my_block(c);
        for (int64_t j = blk.begin; j < blk.end; ++j) {
            const int32_t id = s.ids[j];
            const float d1 = ubs1_[id];
            const float e2 = s.ubs2[j];
            const float w = static_cast<float>(
                1.0 / (1.0 + std::exp(static_cast<double>(-0.5f * (resid1[id] - resid2[id])) /
                                      temp)));
            const float g = d1 + w * (e2 - d1);
            const float key = key_of_bound(l2_, norms[id], pq_.qn2, g);
            fin[j] = {key, id};
            shift[j] = std::fabs(static_cast<double>(key) - static_cast<double>(s.keys[j]));
        }
    }
    return shift;
}

void StagedSearch::select(std::vector<Candidate>& fin, int32_t k, SearchResult& r,
                          std::vector<Candidate>& scored) const {
    if (!(ix_.cfg.exact_rerank && ix_.has_rows())) {
        r.ids = best_by_key(fin, k);
    } else {
        std::sort(fin.begin(), fin.end(), candidate_less);
        r.ids = ix_.cfg.early_stop
                    ? rerank_early_stop(ix_, fin, q_, l2_, k, &r.exact_count, scored)
                    : rerank_all(ix_, fin, q_, l2_, k, &r.exact_count, scored);
    }
    r.exact_evaluated = r.exact_count;
}

void StagedSearch::certify(int32_t k, bool lists, bool disjoint,
                           const std::vector<Candidate>& scored, SearchResult& r) const {
    detail::ExclusionTest test;
    const bool certified = detail::certify(ix_, q_, pq_, t1_.qresid, keys1_.get(), ubs1_.get(),
                                           k, lists, r, &test);
    // Every rescored vector is known exactly; those the certificate also excludes are counted
    // once. A rescored vector that beats its own stage-1 bound is a broken bound.
    int64_t rescored_only = 0;
    for (const Candidate& e : scored) {
        if (!certified || !test(e.second)) ++rescored_only;
        if (!pq_.unscaled_cosine && test.violated(e.second, e.first)) ++r.bound_violations;
    }
    r.uncertified = std::max<int64_t>(0, ix_.count - r.excluded_count - rescored_only);
    if (disjoint && certified) drop_rescored(scored, r);
}

// The exact score of every result in result order (NaN without vectors).
void result_scores(const TavrinaL2& ix, const std::vector<int>& ids, const float* q,
                   std::vector<float>& out) {
    out.reserve(ids.size());
    for (int id : ids)
        out.push_back(ix.has_rows() ? ix.exact_score(id, q)
                                    : std::numeric_limits<float>::quiet_NaN());
}

}  // namespace

SearchResult TavrinaL2::search(const float* q) const { return search(q, {}); }

SearchResult TavrinaL2::search(const float* q, const std::vector<float>& query_norm) const {
    // Only the first element of query_norm is read; an empty vector makes prepare_query compute
    // the norm.
    return staged_search(q, query_norm.empty() ? nullptr : query_norm.data(), cfg.k, true,
                         nullptr);
}

SearchResult TavrinaL2::search_with(const float* q, int32_t k, bool exclusion_lists,
                                    std::vector<float>* scores) const {
    return staged_search(q, nullptr, k, exclusion_lists, scores);
}

SearchResult TavrinaL2::search_staged(const float* q, int32_t k, bool exclusion_lists,
                                      std::vector<float>* scores) const {
    return staged_search(q, nullptr, k, exclusion_lists, scores, true);
}

SearchResult TavrinaL2::staged_search(const float* q, const float* given_norm, int32_t k,
                                      bool exclusion_lists, std::vector<float>* scores,
                                      bool disjoint) const {
    SearchResult r;
    if (scores) scores->clear();
    if (!built) return r;
    const int64_t t0 = ostrel_common::now_ns();
    StagedSearch s(*this, q, given_norm);
    r.scanned = count;

    std::vector<int32_t> stage1_ids = s.stage1();
    r.stage1_count = static_cast<int32_t>(stage1_ids.size());
    detail::interrupt_point();  // between the stages: each is one pass over its vectors

    const Survivors survivors = s.stage2(std::move(stage1_ids));
    r.stage2_count = static_cast<int32_t>(survivors.ids.size());

    std::vector<Candidate> fin = s.final_keys(survivors, resid1_mean_, &r.blend_shift);
    std::vector<Candidate> scored;  // (exact score, id) of every rescored vector
    s.select(fin, k, r, scored);

    detail::interrupt_point();
    s.certify(k, exclusion_lists, disjoint, scored, r);
    if (scores) result_scores(*this, r.ids, q, *scores);
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

namespace detail {
namespace {

// The vectors a test excludes, counted in contiguous blocks of the OpenMP team: offsets[b] is
// where block b's entries start in the lists, offsets[team] their total.
struct ExclusionBlocks {
    std::vector<int64_t> offsets;
    int team = 1;
};

ExclusionBlocks count_exclusions(const ExclusionTest& listed, int64_t n) {
    ExclusionBlocks b;
    b.offsets.assign(static_cast<size_t>(max_threads()) + 1, 0);
    int team = 1;
#pragma omp parallel if (n >= kParallelBounds)
    {
        const int nt = num_threads(), t = thread_num();
        if (t == 0) team = nt;
        const Block blk = static_block(n, nt, t);
        int64_t c = 0;
        for (int64_t i = blk.begin; i < blk.end; ++i) c += listed(i);
        b.offsets[t + 1] = c;
    }
    for (int t = 0; t < team; ++t) b.offsets[t + 1] += b.offsets[t];
    b.team = team;
    return b;
}

// Every thread writes the entries of its blocks from their offsets: the lists come out in
// ascending id order, whatever the team size.
void list_exclusions(const TavrinaL2& ix, const ExclusionTest& listed, const ExclusionBlocks& b,
                     float qresid, const float* keys1, const float* ubs1, SearchResult& r) {
    const int64_t n = ix.count;
    const int64_t total = b.offsets[b.team];
    const bool l2 = listed.l2;
    const float* resid1 = ix.resid1.get();
    r.excluded_ids.resize(static_cast<size_t>(total));
    r.excluded_upper_bounds.resize(static_cast<size_t>(total));
    r.excluded_residual_terms.resize(static_cast<size_t>(total));
    if (l2) r.excluded_lower_bounds.resize(static_cast<size_t>(total));
#pragma omp parallel if (n >= kParallelBounds)
    {
        for (int blk_no = thread_num(); blk_no < b.team; blk_no += num_threads()) {
            const Block blk = static_block(n, b.team, blk_no);
            int64_t o = b.offsets[blk_no];
            for (int64_t i = blk.begin; i < blk.end; ++i) {
                if (!listed(i)) continue;
                r.excluded_ids[o] = i;
                r.excluded_upper_bounds[o] = ubs1[i];
                r.excluded_residual_terms[o] = qresid * resid1[i];
                if (l2) r.excluded_lower_bounds[o] = keys1[i];
                ++o;
            }
        }
    }
}

}  // namespace

bool certify(const TavrinaL2& ix, const float* q, const PreparedQuery& pq, float qresid,
             const float* keys1, const float* ubs1, int32_t k, bool lists, SearchResult& r,
             ExclusionTest* test) {
    r.excluded_ids.clear();
    r.excluded_upper_bounds.clear();
    r.excluded_lower_bounds.clear();
    r.excluded_residual_terms.clear();
    r.excluded_count = 0;
    test->l2 = ix.cfg.metric == 1;
    test->dot = ix.cfg.metric == 2;
    test->raw_cosine = ix.cfg.metric == 0 && !ix.cfg.normalize;
    test->qn2 = pq.qn2;
    test->keys = keys1;
    test->ubs = ubs1;
    test->norms = ix.norms.get();
    if (k < 1 || r.ids.size() < static_cast<size_t>(k) || !ix.has_rows()) return false;
    const float threshold = ix.exact_score(r.ids[k - 1], q);
    r.kth_score = threshold;
    test->threshold = threshold;
    // A cosine query too short to be scaled leaves its bounds unrelated to cosines.
    if (pq.unscaled_cosine) return false;

    const ExclusionTest listed = *test;
    const ExclusionBlocks blocks = count_exclusions(listed, ix.count);
    r.excluded_count = blocks.offsets[blocks.team];
    if (lists) list_exclusions(ix, listed, blocks, qresid, keys1, ubs1, r);
    return true;
}

}  // namespace detail
}  // namespace ostrel_tavrina
