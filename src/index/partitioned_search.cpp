// Partitioned layer, search: groups visited by centroid distance with a running k-th exact
// score, group bounds, ring tests and the two-step integer pass over the members.
#include "ostrel_tavrina/partitioned.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/clock.hpp"
#include "common/cpu.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/parallel.hpp"
#include "index/partitioned_impl.hpp"
#include "index/search_internal.hpp"

namespace ostrel_tavrina {

namespace {

// Members per step of a group's scan: their bounds are computed together, those that pass the
// threshold are rescored together.
constexpr int64_t kChunk = 256;
// Members waiting to be rescored: scored once this many wait; room for a whole chunk more.
constexpr int64_t kFlush = 64;
constexpr int64_t kPending = kFlush + kChunk;
// Cache lines of each array of a group requested ahead of its scan.
constexpr int64_t kStartLines = 4;
// Groups read ahead of the one being scanned.
constexpr int32_t kAhead = 3;
// Groups a search without budget visits by centroid distance before sweeping the rest.
constexpr int32_t kLead = 32;

// The bound of one group from its sums: the larger of the box and ball bounds on the projected
// part, plus the residual range's.
inline float group_bound(float d2, float box, float radius, float rlo, float rhi, float qresid) {
    const float ball = std::max(0.0f, std::sqrt(d2) - radius);
    const float rr = std::max(0.0f, std::max(rlo - qresid, qresid - rhi));
    return std::max(box, ball * ball) + rr * rr;
}

// Eight groups of a panel at once, group l in lane l, components in order: the same products
// and sums as the one-group loop.
__attribute__((target("avx2"))) void panel_sums_avx2(const float* c, const float* lo,
                                                     const float* hi, const float* qproj,
                                                     int32_t m, float* d2, float* box) {
    __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
    const __m256 zero = _mm256_setzero_ps();
    for (int32_t j = 0; j < m; ++j) {
        const __m256 q = _mm256_set1_ps(qproj[j]);
        const __m256 d = _mm256_sub_ps(q, _mm256_loadu_ps(c + j * 8));
        a = _mm256_add_ps(a, _mm256_mul_ps(d, d));
        const __m256 e = _mm256_max_ps(zero, _mm256_max_ps(_mm256_sub_ps(_mm256_loadu_ps(lo + j * 8), q),
                                                           _mm256_sub_ps(q, _mm256_loadu_ps(hi + j * 8))));
        b = _mm256_add_ps(b, _mm256_mul_ps(e, e));
    }
    _mm256_storeu_ps(d2, a);
    _mm256_storeu_ps(box, b);
}


}  // namespace

PartitionedResult PartitionedLayer::search(const float* q, int32_t k, const PartitionBudget& budget,
                                           std::vector<float>* scores, bool lists) const {
    return impl_->search(q, k, budget, scores, lists);
}

std::vector<float> PartitionedLayer::group_bounds(const float* q) const {
    const Impl& s = *impl_;
    if (s.groups < 1 || !s.fresh()) return {};
    const detail::PreparedQuery pq = detail::prepare_query(*s.ix, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(*s.ix, pq, 1, t1);
    std::vector<float> lb(static_cast<size_t>(s.groups)), cd(static_cast<size_t>(s.groups));
    s.bounds(t1, lb.data(), cd.data());
    return lb;
}

void PartitionedLayer::Impl::bounds(const detail::StageTerms& t1, float* lbs, float* cds) const {
    const auto finish = [&](int32_t g, float d2, float box) {
        const size_t i = static_cast<size_t>(g);
        lbs[g] = group_bound(d2, box, radius[i], rlo[i], rhi[i], t1.qresid);
        cds[g] = d2;
    };
    if (ostrel_common::cpu_has_avx2()) {
        for (int32_t p = 0; p * 8 < groups; ++p) {
            float d2[8], box[8];
            const size_t at = static_cast<size_t>(p) * m * 8;
            panel_sums_avx2(pc.data() + at, plo.data() + at, phi.data() + at, t1.qproj, m, d2, box);
            for (int32_t l = 0; l < 8 && p * 8 + l < groups; ++l) finish(p * 8 + l, d2[l], box[l]);
        }
        return;
    }
    for (int32_t g = 0; g < groups; ++g) {
        const float* c = centroids.data() + static_cast<int64_t>(g) * m;
        const float* l = lo.data() + static_cast<int64_t>(g) * m;
        const float* h = hi.data() + static_cast<int64_t>(g) * m;
        float d2 = 0.0f, box = 0.0f;
        for (int32_t j = 0; j < m; ++j) {
            const float qj = t1.qproj[j];
            const float d = qj - c[j];
            d2 = d2 + d * d;
            const float e = std::max(0.0f, std::max(l[j] - qj, qj - h[j]));
            box = box + e * e;
        }
        finish(g, d2, box);
    }
}

namespace {

// The order in which a search visits the groups: by centroid distance (ties by group number),
// and for every visit position the smallest bound of the groups from there on, which tells when
// nothing unvisited can beat the k-th result. Under a budget only the nearest few groups are
// ordered at first, the rest when a visit reaches them. Without one every group is scanned or
// excluded in any order: the nearest few first, to set the threshold close to its final value,
// then the rest in storage order, so that the scan reads memory mostly forward.
class VisitOrder {
  public:
    VisitOrder(const std::vector<float>& lb, const std::vector<float>& cd,
               const PartitionBudget& budget)
        : lb_(lb), groups_(static_cast<int32_t>(lb.size())) {
        keyed_.resize(lb.size());
        for (int32_t g = 0; g < groups_; ++g)
            keyed_[static_cast<size_t>(g)] =
                (static_cast<uint64_t>(detail::order_bits(cd[static_cast<size_t>(g)])) << 32) |
                static_cast<uint32_t>(g);
        order_.resize(lb.size());
        ahead_.assign(lb.size() + 1, std::numeric_limits<float>::infinity());
        if (budget.max_groups > 0 || budget.max_vectors > 0) {
            const int64_t first_part = budget.max_groups > 0 ? 2 * budget.max_groups + 64 : groups_;
            extend(0, static_cast<int32_t>(std::min<int64_t>(groups_, first_part)));
            return;
        }
        const int32_t lead = std::min(groups_, kLead);
        extend(0, lead);
        std::vector<uint8_t> led(lb.size(), 0);
        for (int32_t i = 0; i < lead; ++i) led[static_cast<size_t>(order_[static_cast<size_t>(i)])] = 1;
        for (int32_t g = 0, i = lead; g < groups_; ++g)
            if (!led[static_cast<size_t>(g)]) order_[static_cast<size_t>(i++)] = g;
        ahead_[lb.size()] = std::numeric_limits<float>::infinity();
        for (int32_t i = groups_ - 1; i >= 0; --i)
            ahead_[static_cast<size_t>(i)] =
                std::min(ahead_[static_cast<size_t>(i) + 1], lb_[static_cast<size_t>(order_[static_cast<size_t>(i)])]);
        ordered_ = groups_;
    }

    // The group visited at position i (orders the rest when i reaches them).
    int32_t at(int32_t i) {
        if (i == ordered_) extend(i, groups_);
        return order_[static_cast<size_t>(i)];
    }
    // The smallest bound of the groups at positions i and after (i ordered).
    float bound_from(int32_t i) const { return ahead_[static_cast<size_t>(i)]; }
    int32_t ordered() const { return ordered_; }
    // The group at position i, ordered or not (for the groups never visited).
    int32_t group_at(int32_t i) const {
        return i < ordered_ ? order_[static_cast<size_t>(i)]
                            : static_cast<int32_t>(keyed_[static_cast<size_t>(i)] & 0xffffffffu);
    }

  private:
    // Positions [from, upto) ordered; the rest keep their bound's minimum at upto.
    void extend(int32_t from, int32_t upto) {
        const auto first = keyed_.begin() + from, mid = keyed_.begin() + upto;
        if (upto < groups_) std::nth_element(first, mid, keyed_.end());
        std::sort(first, mid);
        float tail = std::numeric_limits<float>::infinity();
        for (int32_t i = upto; i < groups_; ++i)
            tail = std::min(tail, lb_[static_cast<size_t>(keyed_[static_cast<size_t>(i)] & 0xffffffffu)]);
        ahead_[static_cast<size_t>(upto)] = tail;
        for (int32_t i = upto - 1; i >= from; --i) {
            order_[static_cast<size_t>(i)] =
                static_cast<int32_t>(keyed_[static_cast<size_t>(i)] & 0xffffffffu);
            ahead_[static_cast<size_t>(i)] = std::min(
                ahead_[static_cast<size_t>(i) + 1], lb_[static_cast<size_t>(order_[static_cast<size_t>(i)])]);
        }
        ordered_ = upto;
    }

    const std::vector<float>& lb_;
    int32_t groups_;
    std::vector<uint64_t> keyed_;
    std::vector<int32_t> order_;
    std::vector<float> ahead_;
    int32_t ordered_ = 0;  // positions [0, ordered_) of order_ and ahead_ are final
};

}  // namespace

void PartitionedLayer::Impl::int8_passes(const detail::PreparedQuery& pq,
                                         const detail::StageTerms& t1, std::vector<int16_t>& w16,
                                         detail::CodePass& head_pass,
                                         detail::CodePass& tail_pass) const {
    tail_pass = detail::code_pass_terms(*ix, pq, t1, w16);
    tail_pass.resid = resid.data();
    tail_pass.norms = norms.data();
    head_pass = tail_pass;
    head_pass.codes = head_codes.data();
    head_pass.m = head;
    head_pass.resid = rhead.data();
    // The query's norm outside the head's span from its residual and its projections beyond
    // the head (no cancellation), rounded up, as rhead is for the members.
    float rest = t1.qresid * t1.qresid;
    for (int32_t j = head; j < m; ++j) rest = rest + t1.qproj[j] * t1.qproj[j];
    head_pass.qresid = std::sqrt(rest) * (1.0f + 1.0f / 1048576.0f);
    tail_pass.codes = tail_codes.data();
    tail_pass.m = m - head;
    tail_pass.w16 = w16.data() + head;
}

void PartitionedLayer::Impl::ring_run(int32_t g, float thr, float group_allow, float qresid,
                                      float cd_g, int64_t& from, int64_t& to) const {
    // |Px - Pq| >= |r_x - d| with r_x the member's distance to the centroid and d the query's,
    // so only members with r_x within s of d can pass, where s^2 is what the threshold (widened
    // as for the group test) leaves beside the residual term. The run ends are widened by a
    // relative 1e-5 against rounding.
    const int64_t gbegin = offsets[static_cast<size_t>(g)];
    const int64_t gend = offsets[static_cast<size_t>(g) + 1];
    const float limit = l2 ? thr + group_allow : 2.0f * (1.0f - (thr - group_allow));
    const float rr = std::max(0.0f, std::max(rlo[static_cast<size_t>(g)] - qresid,
                                             qresid - rhi[static_cast<size_t>(g)]));
    const float room = limit - rr * rr;
    const float d = std::sqrt(cd_g);
    const float sr = std::sqrt(std::max(0.0f, room));
    const float widen = 1e-5f * (d + sr);
    const float near = d - sr - widen, far = d + sr + widen;
    const auto first = mrad.begin() + gbegin, last = mrad.begin() + gend;
    from = gend;
    to = gend;
    if (room >= 0.0f) {
        from = *first >= near ? gbegin : std::lower_bound(first, last, near) - mrad.begin();
        to = *(last - 1) <= far ? gend
                                : std::upper_bound(mrad.begin() + from, last, far) - mrad.begin();
    }
}

PartitionedResult PartitionedLayer::Impl::search(const float* q, int32_t k,
                                                 const PartitionBudget& budget,
                                                 std::vector<float>* scores, bool lists) const {
    PartitionedResult out;
    SearchResult& r = out.result;
    if (scores) scores->clear();
    if (groups < 1 || !fresh() || k < 1) return out;
    const int64_t t0 = ostrel_common::now_ns();
    const TavrinaL2& x = *ix;
    const detail::PreparedQuery pq = detail::prepare_query(x, q, nullptr);
    detail::StageTerms t1;
    detail::stage_terms(x, pq, 1, t1);
    detail::BoundScan scan = t1.scan;
    scan.codes_i8 = nullptr;
    scan.codes_f32 = f32 ? codes_f32.data() : nullptr;
    scan.resid = resid.data();
    if (l2) scan.norms = norms.data();
    std::vector<int16_t> w16;
    detail::CodePass head_pass, tail_pass;
    if (!f32) int8_passes(pq, t1, w16, head_pass, tail_pass);

    // A cosine query too short to scale says nothing through its bounds: everything is
    // rescored.
    const bool prune = !pq.unscaled_cosine;

    // Group bounds on the squared distance in the bounded space, and centroid distances.
    std::vector<float> lb(static_cast<size_t>(groups)), cd(static_cast<size_t>(groups));
    bounds(t1, lb.data(), cd.data());
    VisitOrder order(lb, cd, budget);

    // A group (or every group from a visit position on) is excluded when even its bound cannot
    // beat the threshold, widened by twice the rounding allowance of the largest norm.
    const float group_allow = l2 ? 2.0f * detail::l2_rounding(norm_max, pq.qn2)
                                 : 2.0f * detail::kCosRounding;
    const auto group_excluded = [&](float bound, float thr) {
        if (!prune) return false;
        return l2 ? bound > thr + group_allow : 1.0f - 0.5f * bound < thr - group_allow;
    };

    detail::ExclusionTest test;
    test.l2 = l2;
    test.raw_cosine = false;
    test.qn2 = pq.qn2;
    test.allow = true;

    const auto list_group = [&](int32_t g) {
        r.excluded_ids.insert(r.excluded_ids.end(), ids.begin() + offsets[static_cast<size_t>(g)],
                              ids.begin() + offsets[static_cast<size_t>(g) + 1]);
    };
    const detail::ExactRows rows = detail::exact_rows(x);
    const auto prefetch_range = [](const void* from, int64_t bytes) {
        const char* p = static_cast<const char*>(from);
        for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, 0, 2);
    };
    // The start of each array of a group, and the ends of its distances (the ring test reads
    // them first): enough to set the hardware's stream prefetch going without flooding the
    // memory queue with a whole group at once.
    const auto prefetch_group = [&](int32_t g) {
        const int64_t a = offsets[static_cast<size_t>(g)], e = offsets[static_cast<size_t>(g) + 1];
        if (e == a) return;
        const auto start = [&](const void* from, int64_t bytes) {
            prefetch_range(from, std::min<int64_t>(bytes, kStartLines * 64));
        };
        if (f32) {
            start(codes_f32.data() + a * m, (e - a) * m * 4);
        } else {
            start(head_codes.data() + a / 16 * 16 * head, ((e + 15) / 16 - a / 16) * 16 * head);
            start(rhead.data() + a, (e - a) * 4);
        }
        start(norms.data() + a, (e - a) * 4);
        __builtin_prefetch(mrad.data() + a, 0, 2);
        __builtin_prefetch(mrad.data() + e - 1, 0, 2);
    };
    detail::BestK best(l2, k);
    // held: members of the visited groups; scanned: those whose codes were read.
    int64_t rescored = 0, excluded = 0, scanned = 0, held = 0, uncertified = 0, violations = 0;
    float keys[kChunk], ubs[kPending], exact[kPending], pkeys[kPending], pubs[kPending],
        pnorms[kPending];
    int32_t pass[kPending], cand[kChunk], sums[kChunk], tpos[kPending], tsum[kPending],
        tkept[kPending];
    uint8_t mark[kChunk];
    // Members to rescore wait in pass[0 .. np), their rows requested as they arrive, and are
    // scored together once kFlush wait (at once while fewer than k results are known): the
    // scattered rows then arrive while other members are scanned. The threshold meanwhile
    // stays the one before them, which only lets more members pass.
    int64_t np = 0;
    const auto flush = [&] {
        if (np == 0) return;
        detail::exact_scores(rows, pass, 0, np, q, exact);
        rescored += np;
        for (int64_t j = 0; j < np; ++j) {
            best.offer({exact[j], pass[j]});
            detail::ExclusionTest one = test;
            one.keys = pkeys + j;
            one.ubs = pubs + j;
            one.norms = pnorms + j;
            if (one.violated(0, exact[j])) ++violations;
        }
        np = 0;
    };
    // A member that passes goes to the rescoring queue; clipped members always pass, with no
    // bound to check. The queue is scored first when it could overflow.
    const auto take = [&](int64_t p, float ub, bool is_clipped) {
        if (np == kPending) flush();
        const int32_t id = ids[static_cast<size_t>(p)];
        prefetch_range(rows.f32 ? static_cast<const void*>(rows.f32 + int64_t{id} * dim)
                                : static_cast<const void*>(rows.u8 + int64_t{id} * dim),
                       rows.f32 ? dim * 4 : dim);
        pass[np] = id;
        pubs[np] = is_clipped ? std::numeric_limits<float>::infinity() : ub;
        const float nn = norms[static_cast<size_t>(p)];
        pkeys[np] = is_clipped ? -std::numeric_limits<float>::infinity()
                    : l2       ? (nn * nn + pq.qn2) - 2.0f * ub
                               : -ub;
        pnorms[np] = nn;
        ++np;
    };
    // Members that passed the head step wait in tpos[0 .. nt) with their head sums, the rest
    // of their codes requested as they arrive, for the second step in batches as well.
    int64_t nt = 0;
    const auto flush_tail = [&] {
        if (nt == 0) return;
        const float thr = prune && best.full() ? best.worst()
                                               : (l2 ? std::numeric_limits<float>::infinity()
                                                     : -std::numeric_limits<float>::infinity());
        std::copy_n(tpos, nt, tkept);
        const int64_t kept = detail::code_pass_more(tail_pass, thr, tkept, tsum, nt, ubs);
        excluded += nt - kept;
        for (int64_t j = 0, t = 0; j < nt; ++j) {
            if (t < kept && tkept[t] == tpos[j]) {
                take(tpos[j], ubs[t], false);
                ++t;
            } else if (lists) {
                r.excluded_ids.push_back(ids[static_cast<size_t>(tpos[j])]);
            }
        }
        nt = 0;
    };
    int32_t visit = 0, fetched = -1;  // fetched: the last visit position prefetched
    for (; visit < groups; ++visit) {
        const int32_t g = order.at(visit);
        const int64_t size = offsets[static_cast<size_t>(g) + 1] - offsets[static_cast<size_t>(g)];
        if (best.full() && group_excluded(order.bound_from(visit), best.worst())) break;
        if (best.full() && group_excluded(lb[static_cast<size_t>(g)], best.worst())) {
            excluded += size;
            ++out.groups_excluded;
            if (lists) list_group(g);
            continue;
        }
        if ((budget.max_groups > 0 && out.groups_visited >= budget.max_groups) ||
            (budget.max_vectors > 0 && held >= budget.max_vectors))
            break;
        // A chance to take a pending interrupt after every kInterruptVectors members held.
        if (held / detail::kInterruptVectors != (held + size) / detail::kInterruptVectors)
            detail::interrupt_point();
        ++out.groups_visited;
        held += size;
        int64_t gbegin = offsets[static_cast<size_t>(g)], gend = gbegin + size;
        if (prune && best.full() && gend > gbegin) {
            int64_t from, to;
            ring_run(g, best.worst(), group_allow, t1.qresid, cd[static_cast<size_t>(g)], from,
                     to);
            excluded += (from - gbegin) + (gend - to);
            if (lists) {
                auto& out_ids = r.excluded_ids;
                out_ids.insert(out_ids.end(), ids.begin() + gbegin, ids.begin() + from);
                out_ids.insert(out_ids.end(), ids.begin() + to, ids.begin() + gend);
            }
            gbegin = from;
            gend = to;
        }
        scanned += gend - gbegin;
        // The next kAhead groups this threshold lets through are read while this one is
        // scanned: all of them at first, then one more per visited group.
        int32_t credit = 1;
        if (fetched < visit) {
            fetched = visit;
            credit = kAhead;
        }
        for (int32_t i = fetched + 1; i < order.ordered() && credit > 0; ++i) {
            const int32_t h = order.at(i);
            if (best.full() && group_excluded(lb[static_cast<size_t>(h)], best.worst())) continue;
            prefetch_group(h);
            fetched = i;
            --credit;
        }
        auto clip = std::lower_bound(clipped.begin(), clipped.end(), static_cast<int32_t>(gbegin));
        for (int64_t begin = gbegin; begin < gend; begin += kChunk) {
            const int64_t end = std::min(gend, begin + kChunk);
            test.threshold = prune && best.full() ? best.worst()
                                                  : (l2 ? std::numeric_limits<float>::infinity()
                                                        : -std::numeric_limits<float>::infinity());
            // Members of this chunk that go on (to the second step or to rescoring).
            int64_t on = 0;
            if (lists) std::fill_n(mark, end - begin, uint8_t{0});
            const auto go_on = [&](int64_t p) {
                ++on;
                if (lists) mark[p - begin] = 1;
            };
            const auto clipped_before = [&](int64_t limit) {
                for (; clip != clipped.end() && *clip < limit; ++clip) {
                    take(*clip, 0.0f, true);
                    go_on(*clip);
                }
            };
            if (!f32) {
                if (nt + kChunk > kPending) flush_tail();
                const int64_t na =
                    detail::block_pass(head_pass, test.threshold, begin, end, cand, sums);
                for (int64_t j = 0; j < na; ++j) {
                    const int64_t p = cand[j];
                    clipped_before(p);
                    if (clip != clipped.end() && *clip == p) continue;  // taken with the clipped
                    __builtin_prefetch(tail_codes.data() + p * (m - head), 0, 2);
                    __builtin_prefetch(resid.data() + p, 0, 2);
                    tpos[nt] = static_cast<int32_t>(p);
                    tsum[nt] = sums[j];
                    ++nt;
                    go_on(p);
                }
                clipped_before(end);
            } else {
                detail::scan_bounds_range(scan, begin, end, keys, ubs);
                test.keys = keys - begin;
                test.ubs = ubs - begin;
                test.norms = norms.data();
                for (int64_t p = begin; p < end; ++p) {
                    if (prune && best.full() && test(p)) continue;
                    take(p, ubs[p - begin], false);
                    go_on(p);
                }
            }
            excluded += (end - begin) - on;
            if (lists)
                for (int64_t p = begin; p < end; ++p)
                    if (!mark[p - begin]) r.excluded_ids.push_back(ids[static_cast<size_t>(p)]);
            if (nt >= kFlush || !best.full()) flush_tail();
            if (np >= kFlush || !best.full()) flush();
        }
    }
    flush_tail();
    flush();
    // Groups not visited: excluded by their bound against the final k-th score, or unchecked.
    for (int32_t i = visit; i < groups; ++i) {
        const int32_t g = order.group_at(i);
        const int64_t size = offsets[static_cast<size_t>(g) + 1] - offsets[static_cast<size_t>(g)];
        if (best.full() && group_excluded(lb[static_cast<size_t>(g)], best.worst())) {
            excluded += size;
            ++out.groups_excluded;
            if (lists) list_group(g);
        } else {
            uncertified += size;
        }
    }

    std::sort(r.excluded_ids.begin(), r.excluded_ids.end());
    const std::vector<Scored> top = best.sorted();
    for (const Scored& e : top) r.ids.push_back(e.second);
    if (scores)
        for (const Scored& e : top) scores->push_back(e.first);
    r.exact_count = static_cast<int32_t>(std::min<int64_t>(rescored, INT32_MAX));
    r.exact_evaluated = rescored;
    r.stage1_count = r.exact_count;
    r.stage2_count = r.exact_count;
    r.scanned = scanned;
    r.bound_violations = violations;
    r.excluded_count = excluded;
    r.uncertified = uncertified;
    if (best.full()) r.kth_score = best.worst();
    r.latency_ms = ostrel_common::ms_since(t0);
    return out;
}

}  // namespace ostrel_tavrina
