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
        if (norm > 1e-10f) {
            const float inv = 1.0f / norm;
            pq.buf.resize(static_cast<size_t>(std::max(dim, 0)));
            for (int32_t i = 0; i < dim; ++i) pq.buf[i] = q[i] * inv;
            pq.v = pq.buf.data();
        } else {
            pq.unscaled_cosine = true;
        }
    } else {
        pq.qn2 = norm * norm;
    }
    return pq;
}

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
    t.qresid = std::sqrt(std::max(0.0f, m < 1 ? pq.qn2 : pq.qn2 - sum));
    t.qpnorm = std::sqrt(sum);
    t.qslack = 0.0f;
    if (!f32)
        for (int32_t j = 0; j < m; ++j)
            t.qslack = t.qslack + std::fabs(t.qproj[j]) * 0.5f * scale[j];

    t.scan = BoundScan{};
    t.scan.m = m;
    t.scan.resid = one ? ix.resid1.get() : ix.resid2.get();
    t.scan.qresid = t.qresid;
    if (f32) {
        t.scan.codes_f32 = one ? ix.codes1_f32.get() : ix.codes2_f32.get();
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

void add_clipping(const TavrinaL2& ix, const StageTerms& t, int32_t stage, const int32_t* ids,
                  int64_t n, float* keys, float* ubs) {
    if (ix.cfg.float_codes != 0) return;
    const TavrinaL2::ClipList& list = ix.clipped(stage);
    if (list.empty() || n <= 0) return;
    const auto fix = [&](int64_t j, float excess) {
        const int64_t id = ids ? ids[j] : j;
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
        if (blk.end > blk.begin)
            exact_scores(rows, ids ? ids + blk.begin : nullptr, blk.begin, blk.end - blk.begin, q,
                         out + blk.begin);
    }
}

void rank_exact(bool l2, std::vector<std::pair<float, int32_t>>& list, int64_t m) {
    m = std::clamp<int64_t>(m, 0, static_cast<int64_t>(list.size()));
    const auto mid = list.begin() + m;
    if (l2) {
        std::partial_sort(list.begin(), mid, list.end(), [](const auto& a, const auto& b) {
            return key_id_less(a.first, a.second, b.first, b.second);
        });
    } else {
        // Highest score first; equal scores by id, which keeps the order reproducible.
        std::partial_sort(list.begin(), mid, list.end(), [](const auto& a, const auto& b) {
            return key_id_less(-a.first, a.second, -b.first, b.second);
        });
    }
    list.resize(static_cast<size_t>(m));
}

}  // namespace detail

namespace {

using Candidate = std::pair<float, int32_t>;

inline float key_of_bound(bool l2, float norm, float qn2, float ub) {
    return l2 ? (norm * norm + qn2) - 2.0f * ub : -ub;
}

bool candidate_less(const Candidate& a, const Candidate& b) {
    return detail::key_id_less(a.first, a.second, b.first, b.second);
}

int64_t keep_count(int64_t n, double frac, int32_t minimum) {
    return std::max(detail::trunc_to_i32(static_cast<double>(n) * frac), minimum);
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
    std::vector<int> ids;
    ids.reserve(best.size());
    for (const Candidate& c : best) ids.push_back(c.second);
    return ids;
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

}  // namespace

SearchResult TavrinaL2::search(const float* q) const { return search(q, {}); }

SearchResult TavrinaL2::search(const float* q, const std::vector<float>& query_norm) const {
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
    const int64_t n = count;
    const bool l2 = cfg.metric == 1;
    const detail::PreparedQuery pq = detail::prepare_query(*this, q, given_norm);
    detail::StageTerms t1;
    detail::stage_terms(*this, pq, 1, t1);
    r.scanned = n;

    // Stage 1: bound and key of every vector. Both arrays stay for the certificate.
    std::unique_ptr<float[]> keys1(new float[static_cast<size_t>(n)]);
    std::unique_ptr<float[]> ubs1(new float[static_cast<size_t>(n)]);
    detail::scan_stage_all(*this, t1, 1, keys1.get(), ubs1.get());
    std::vector<int32_t> cand;  // survivor ids, ascending
    std::vector<float> cand_keys;
    const int64_t keep1 =
        std::max<int64_t>(0, keep_count(n, cfg.stage1_keep_frac, cfg.stage1_keep_min));
    detail::select_smallest(keys1.get(), n, keep1, cand);
    r.stage1_count = static_cast<int32_t>(cand.size());

    detail::interrupt_point();  // between the stages: each is one pass over its vectors

    // Stage 2 over the survivors.
    const bool stage2 = cfg.m2 >= 1;
    detail::StageTerms t2;
    std::vector<float> cand_ubs2;
    if (!stage2) {
        cand_keys.resize(cand.size());
        for (size_t j = 0; j < cand.size(); ++j) cand_keys[j] = keys1[cand[j]];
    } else {
        detail::stage_terms(*this, pq, 2, t2);
        const int64_t c = static_cast<int64_t>(cand.size());
        std::unique_ptr<float[]> keys2(new float[static_cast<size_t>(c)]);
        std::unique_ptr<float[]> ubs2(new float[static_cast<size_t>(c)]);
#pragma omp parallel if (c >= detail::kParallelBounds)
        {
            const detail::Block blk = detail::my_block(c);
            detail::scan_bounds_ids(t2.scan, cand.data() + blk.begin, blk.end - blk.begin,
                                    keys2.get() + blk.begin, ubs2.get() + blk.begin);
        }
        detail::add_clipping(*this, t2, 2, cand.data(), c, keys2.get(), ubs2.get());
        const int64_t keep2 = std::clamp<int64_t>(
            std::min<int64_t>(keep_count(n, cfg.stage2_keep_frac, cfg.stage2_keep_min),
                              cfg.stage2_keep_max),
            0, c);
        std::vector<int32_t> pos;
        detail::select_smallest(keys2.get(), c, keep2, pos);
        std::vector<int32_t> ids2(pos.size());
        cand_keys.resize(pos.size());
        cand_ubs2.resize(pos.size());
        for (size_t j = 0; j < pos.size(); ++j) {
            ids2[j] = cand[pos[j]];
            cand_keys[j] = keys2[pos[j]];
            cand_ubs2[j] = ubs2[pos[j]];
        }
        cand.swap(ids2);
    }
    const int64_t c = static_cast<int64_t>(cand.size());
    r.stage2_count = static_cast<int32_t>(c);

    // Final keys: the stage-1 and stage-2 bounds blended by how much of each vector lies
    // outside each basis, or the current keys as they are.
    std::vector<Candidate> fin(static_cast<size_t>(c));
    if (cfg.blend_bounds && stage2) {
        const double temp = std::max(1e-9, resid1_mean_);
        // Each key's shift is kept and the shifts are summed in candidate order afterwards, so
        // blend_shift does not depend on the threads or the order they finish in.
        std::vector<double> shift(static_cast<size_t>(c));
#pragma omp parallel if (c >= detail::kParallelBounds)
        {
            const detail::Block blk = detail::my_block(c);
            for (int64_t j = blk.begin; j < blk.end; ++j) {
                const int32_t id = cand[j];
                const float d1 = ubs1[id];
                const float e2 = cand_ubs2[j];
                const float s = static_cast<float>(
                    1.0 / (1.0 + std::exp(static_cast<double>(-0.5f * (resid1[id] - resid2[id])) /
                                          temp)));
                const float g = d1 + s * (e2 - d1);
                const float key = key_of_bound(l2, norms[id], pq.qn2, g);
                fin[j] = {key, id};
                shift[j] = std::fabs(static_cast<double>(key) - static_cast<double>(cand_keys[j]));
            }
        }
        double total = 0.0;
        for (const double d : shift) total += d;
        r.blend_shift = total / static_cast<double>(std::max<int64_t>(c, 1));
    } else {
        for (int64_t j = 0; j < c; ++j) fin[j] = {cand_keys[j], cand[j]};
    }

    // Result selection. Without vectors (a loaded index not yet attached) the bounds decide.
    const bool exact = cfg.exact_rerank && has_rows();
    std::vector<Candidate> scored;  // (exact score, id) of every rescored vector
    if (!exact) {
        const int64_t m = std::clamp<int64_t>(k, 0, c);
        std::partial_sort(fin.begin(), fin.begin() + m, fin.end(), candidate_less);
        r.ids.reserve(static_cast<size_t>(m));
        for (int64_t j = 0; j < m; ++j) r.ids.push_back(fin[j].second);
    } else {
        std::sort(fin.begin(), fin.end(), candidate_less);
        if (!cfg.early_stop) {
            std::vector<int32_t> ids(static_cast<size_t>(c));
            std::vector<float> exact_scores(static_cast<size_t>(c));
            for (int64_t j = 0; j < c; ++j) ids[j] = fin[j].second;
            detail::exact_scores_parallel(*this, ids.data(), c, q, exact_scores.data());
            scored.resize(static_cast<size_t>(c));
            for (int64_t j = 0; j < c; ++j) scored[j] = {exact_scores[j], ids[j]};
            r.exact_count = static_cast<int32_t>(c);
            std::vector<Candidate> list = scored;
            detail::rank_exact(l2, list, k);
            r.ids.reserve(list.size());
            for (const Candidate& e : list) r.ids.push_back(e.second);
        } else {
            r.ids = rerank_early_stop(*this, fin, q, l2, k, &r.exact_count, scored);
        }
    }
    r.exact_evaluated = r.exact_count;

    detail::interrupt_point();
    detail::ExclusionTest test;
    const bool certified = detail::certify(*this, q, pq, t1.qresid, keys1.get(), ubs1.get(), k,
                                           exclusion_lists, r, &test);
    // Every rescored vector is known exactly; those the certificate also excludes are counted
    // once. A rescored vector that beats its own stage-1 bound is a broken bound.
    int64_t rescored_only = 0;
    for (const Candidate& e : scored) {
        if (!certified || !test(e.second)) ++rescored_only;
        if (!pq.unscaled_cosine && test.violated(e.second, e.first)) ++r.bound_violations;
    }
    r.uncertified = std::max<int64_t>(0, n - r.excluded_count - rescored_only);
    if (disjoint && certified) drop_rescored(scored, r);
    if (scores) {
        scores->reserve(r.ids.size());
        for (int id : r.ids)
            scores->push_back(has_rows() ? exact_score(id, q)
                                                 : std::numeric_limits<float>::quiet_NaN());
    }
    r.latency_ms = ostrel_common::ms_since(t0);
    return r;
}

namespace detail {

bool certify(const TavrinaL2& ix, const float* q, const PreparedQuery& pq, float qresid,
             const float* keys1, const float* ubs1, int32_t k, bool lists, SearchResult& r,
             ExclusionTest* test) {
    r.excluded_ids.clear();
    r.excluded_upper_bounds.clear();
    r.excluded_lower_bounds.clear();
    r.excluded_residual_terms.clear();
    r.excluded_count = 0;
    const bool l2 = ix.cfg.metric == 1;
    test->l2 = l2;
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

    const int64_t n = ix.count;
    const float* resid1 = ix.resid1.get();
    const ExclusionTest listed = *test;

    // Every thread counts its contiguous block, the blocks get their offsets in thread order,
    // then every thread writes its own block: the lists come out in ascending id order.
    std::vector<int64_t> counts(static_cast<size_t>(max_threads()) + 1, 0);
    int team = 1;
#pragma omp parallel if (n >= kParallelBounds)
    {
        const int nt = num_threads(), t = thread_num();
        if (t == 0) team = nt;
        const Block blk = static_block(n, nt, t);
        int64_t c = 0;
        for (int64_t i = blk.begin; i < blk.end; ++i) c += listed(i);
        counts[t + 1] = c;
    }
    for (int t = 0; t < team; ++t) counts[t + 1] += counts[t];
    const int64_t total = counts[team];
    r.excluded_count = total;
    if (!lists) return true;
    r.excluded_ids.resize(static_cast<size_t>(total));
    r.excluded_upper_bounds.resize(static_cast<size_t>(total));
    r.excluded_residual_terms.resize(static_cast<size_t>(total));
    if (l2) r.excluded_lower_bounds.resize(static_cast<size_t>(total));
#pragma omp parallel if (n >= kParallelBounds)
    {
        for (int b = thread_num(); b < team; b += num_threads()) {
            const Block blk = static_block(n, team, b);
            int64_t o = counts[b];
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
    return true;
}

}  // namespace detail
}  // namespace ostrel_tavrina
