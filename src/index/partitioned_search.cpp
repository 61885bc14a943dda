// Partitioned layer, search: groups visited by centroid distance with a running k-th exact
// score, group bounds, ring tests and the two-step integer pass over the members.
#include "ostrel_tavrina/partitioned.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <memory>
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
    tail_pass.resid = nullptr;  // members' residuals are in their rows (the index's are by id)
    tail_pass.norms = norms.data();
    head_pass = tail_pass;
    head_pass.codes = head_codes.data();
    head_pass.m = head;
    head_pass.resid = nullptr;
    head_pass.resid16 = rhead16.data();
    head_pass.resid16_scale = rhead_scale;
    if (!sqnorm16.empty()) {
        head_pass.sqnorm16 = sqnorm16.data();
        head_pass.sqnorm16_scale = sqnorm_scale;
    }
    // The query's norm outside the head's span from its residual and its projections beyond
    // the head (no cancellation), rounded up, as rhead is for the members.
    float rest = t1.qresid * t1.qresid;
    for (int32_t j = head; j < m; ++j) rest = rest + t1.qproj[j] * t1.qproj[j];
    head_pass.qresid = std::sqrt(rest) * (1.0f + 1.0f / 1048576.0f);
    tail_pass.codes = tail_rows.data();
    tail_pass.codes_stride = tail_stride;
    tail_pass.resid_in_rows = true;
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
    from = gend;
    to = gend;
    if (room >= 0.0f) {
        const size_t first = static_cast<size_t>(gbegin), last = static_cast<size_t>(gend) - 1;
        from = mrad[first] >= near ? gbegin : ring_end(gbegin, gend, near, false);
        to = mrad[last] <= far ? gend : ring_end(from, gend, far, true);
    }
}

int64_t PartitionedLayer::Impl::ring_end(int64_t b, int64_t e, float v, bool after) const {
    const auto search = [&](auto first, auto last) {
        return after ? std::upper_bound(first, last, v) : std::lower_bound(first, last, v);
    };
    // the sampled positions kRingStride * j in [b, e), j in [j0, j1): the first of them at or
    // past the answer, J, leaves the answer in the stride before it
    const auto [j0, j1] = samples_of(b, e);
    const int64_t J = search(mrad_every.begin() + j0, mrad_every.begin() + j1) - mrad_every.begin();
    const int64_t lo = J == j0 ? b : kRingStride * (J - 1) + 1;
    const int64_t hi = J == j1 ? e : kRingStride * J;
    return search(mrad.begin() + lo, mrad.begin() + hi) - mrad.begin();
}

// One query's search through the layer, resumable visit position by visit position, so that
// the queries of a batch can take their visits in step (see PartitionedLayer::search_batch).
class GroupSearch {
  public:
    GroupSearch(const PartitionedLayer::Impl& layer, const float* q, int32_t k,
                const PartitionBudget& budget, bool lists);
    // Takes visit position `visit`; false once the search has ended (nothing unvisited can
    // beat the k-th result, or the budget is spent).
    bool step();
    bool done() const { return done_; }
    // The group of the next visit position (-1 when done).
    int32_t next_group() {
        return done_ || visit_ >= L.groups ? -1 : order_.at(visit_);
    }
    PartitionedResult finish(std::vector<float>* scores);
    GroupSearch(const GroupSearch&) = delete;
    GroupSearch& operator=(const GroupSearch&) = delete;

  private:
    // The stage-1 terms and every group's bound and centroid distance, which the visit order
    // is made from.
    const std::vector<float>& bounds_ready() {
        detail::stage_terms(*L.ix, pq_, 1, t1_);
        L.bounds(t1_, lb_.data(), cd_.data());
        return lb_;
    }
    bool group_excluded(float bound, float thr) const {
        if (!prune_) return false;
        return L.l2 ? bound > thr + group_allow_ : 1.0f - 0.5f * bound < thr - group_allow_;
    }
    float threshold() const {
        return prune_ && best_.full() ? best_.worst()
                                      : (L.l2 ? std::numeric_limits<float>::infinity()
                                              : -std::numeric_limits<float>::infinity());
    }
    void list_group(int32_t g) {
        r_.excluded_ids.insert(r_.excluded_ids.end(),
                               L.ids.begin() + L.offsets[static_cast<size_t>(g)],
                               L.ids.begin() + L.offsets[static_cast<size_t>(g) + 1]);
    }
    static void prefetch_range(const void* from, int64_t bytes) {
        const char* p = static_cast<const char*>(from);
        for (int64_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, 0, 2);
    }
    void prefetch_group(int32_t g) const;
    void flush();
    void take(int64_t p, float ub, bool is_clipped);
    void flush_tail();
    void scan_group(int64_t gbegin, int64_t gend);

    const PartitionedLayer::Impl& L;
    const float* q_;
    PartitionBudget budget_;
    bool lists_;
    int64_t t0_;
    PartitionedResult out_;
    SearchResult& r_ = out_.result;
    detail::PreparedQuery pq_;
    detail::StageTerms t1_;
    detail::BoundScan scan_;
    std::vector<int16_t> w16_;
    detail::CodePass head_pass_, tail_pass_;
    // A cosine query too short to scale says nothing through its bounds: everything is
    // rescored.
    bool prune_ = true;
    // Group bounds on the squared distance in the bounded space, and centroid distances.
    std::vector<float> lb_, cd_;
    VisitOrder order_;
    // A group (or every group from a visit position on) is excluded when even its bound cannot
    // beat the threshold, widened by twice the rounding allowance of the largest norm.
    float group_allow_ = 0.0f;
    detail::ExclusionTest test_;
    detail::ExactRows rows_;
    detail::BestK best_;
    // held: members of the visited groups; scanned: those whose codes were read.
    int64_t rescored_ = 0, excluded_ = 0, scanned_ = 0, held_ = 0, uncertified_ = 0,
            violations_ = 0;
    float keys_[kChunk], ubs_[kPending], exact_[kPending], pkeys_[kPending], pubs_[kPending],
        pnorms_[kPending];
    int32_t pass_[kPending], cand_[kChunk], sums_[kChunk], tpos_[kPending], tsum_[kPending],
        tkept_[kPending];
    uint8_t mark_[kChunk];
    // Members to rescore wait in pass_[0 .. np_), their rows requested as they arrive, and are
    // scored together once kFlush wait (at once while fewer than k results are known): the
    // scattered rows then arrive while other members are scanned. The threshold meanwhile
    // stays the one before them, which only lets more members pass.
    int64_t np_ = 0;
    // Members that passed the head step wait in tpos_[0 .. nt_) with their head sums, the rest
    // of their codes requested as they arrive, for the second step in batches as well.
    int64_t nt_ = 0;
    int32_t visit_ = 0, fetched_ = -1;  // fetched_: the last visit position prefetched
    bool done_ = false;
};

GroupSearch::GroupSearch(const PartitionedLayer::Impl& layer, const float* q, int32_t k,
                         const PartitionBudget& budget, bool lists)
    : L(layer),
      q_(q),
      budget_(budget),
      lists_(lists),
      t0_(ostrel_common::now_ns()),
      pq_(detail::prepare_query(*layer.ix, q, nullptr)),
      lb_(static_cast<size_t>(layer.groups)),
      cd_(static_cast<size_t>(layer.groups)),
      order_(bounds_ready(), cd_, budget),
      rows_(detail::exact_rows(*layer.ix)),
      best_(layer.l2, k) {
    scan_ = t1_.scan;
    scan_.codes_i8 = nullptr;
    scan_.codes_f32 = L.f32 ? L.codes_f32.data() : nullptr;
    scan_.resid = L.resid.data();
    if (L.l2) scan_.norms = L.norms.data();
    if (!L.f32) L.int8_passes(pq_, t1_, w16_, head_pass_, tail_pass_);
    prune_ = !pq_.unscaled_cosine;
    group_allow_ = L.l2 ? 2.0f * detail::l2_rounding(L.norm_max, pq_.qn2)
                        : 2.0f * detail::kCosRounding;
    test_.l2 = L.l2;
    test_.raw_cosine = false;
    test_.qn2 = pq_.qn2;
    test_.allow = true;
}

// The start of each array of a group, and the ends of its distances (the ring test reads them
// first): enough to set the hardware's stream prefetch going without flooding the memory queue
// with a whole group at once.
void GroupSearch::prefetch_group(int32_t g) const {
    const int64_t a = L.offsets[static_cast<size_t>(g)], e = L.offsets[static_cast<size_t>(g) + 1];
    if (e == a) return;
    const auto start = [&](const void* from, int64_t bytes) {
        prefetch_range(from, std::min<int64_t>(bytes, kStartLines * 64));
    };
    if (L.f32) {
        start(L.codes_f32.data() + a * L.m, (e - a) * L.m * 4);
    } else {
        start(L.head_codes.data() + a / 16 * 16 * L.head, ((e + 15) / 16 - a / 16) * 16 * L.head);
        start(L.rhead16.data() + a, (e - a) * 2);
        if (!L.sqnorm16.empty()) start(L.sqnorm16.data() + a, (e - a) * 2);
    }
    if (L.f32 || L.sqnorm16.empty()) start(L.norms.data() + a, (e - a) * 4);
    __builtin_prefetch(L.mrad.data() + a, 0, 2);
    __builtin_prefetch(L.mrad.data() + e - 1, 0, 2);
    const auto [j0, j1] = L.samples_of(a, e);
    prefetch_range(L.mrad_every.data() + j0, (j1 - j0) * 4);
}

void GroupSearch::flush() {
    if (np_ == 0) return;
    detail::exact_scores(rows_, pass_, 0, np_, q_, exact_);
    rescored_ += np_;
    for (int64_t j = 0; j < np_; ++j) {
        best_.offer({exact_[j], pass_[j]});
        detail::ExclusionTest one = test_;
        one.keys = pkeys_ + j;
        one.ubs = pubs_ + j;
        one.norms = pnorms_ + j;
        if (one.violated(0, exact_[j])) ++violations_;
    }
    np_ = 0;
}

// A member that passes goes to the rescoring queue; clipped members always pass, with no bound
// to check. The queue is scored first when it could overflow.
void GroupSearch::take(int64_t p, float ub, bool is_clipped) {
    if (np_ == kPending) flush();
    const int32_t id = L.ids[static_cast<size_t>(p)];
    prefetch_range(rows_.f32 ? static_cast<const void*>(rows_.f32 + int64_t{id} * L.dim)
                             : static_cast<const void*>(rows_.u8 + int64_t{id} * L.dim),
                   rows_.f32 ? L.dim * 4 : L.dim);
    pass_[np_] = id;
    pubs_[np_] = is_clipped ? std::numeric_limits<float>::infinity() : ub;
    const float nn = L.norms[static_cast<size_t>(p)];
    pkeys_[np_] = is_clipped ? -std::numeric_limits<float>::infinity()
                  : L.l2     ? (nn * nn + pq_.qn2) - 2.0f * ub
                             : -ub;
    pnorms_[np_] = nn;
    ++np_;
}

void GroupSearch::flush_tail() {
    if (nt_ == 0) return;
    const float thr = threshold();
    std::copy_n(tpos_, nt_, tkept_);
    const int64_t kept = detail::code_pass_more(tail_pass_, thr, tkept_, tsum_, nt_, ubs_);
    excluded_ += nt_ - kept;
    for (int64_t j = 0, t = 0; j < nt_; ++j) {
        if (t < kept && tkept_[t] == tpos_[j]) {
            take(tpos_[j], ubs_[t], false);
            ++t;
        } else if (lists_) {
            r_.excluded_ids.push_back(L.ids[static_cast<size_t>(tpos_[j])]);
        }
    }
    nt_ = 0;
}

// Members [gbegin, gend) of a group (what its ring test left), chunk by chunk.
void GroupSearch::scan_group(int64_t gbegin, int64_t gend) {
    auto clip = std::lower_bound(L.clipped.begin(), L.clipped.end(), static_cast<int32_t>(gbegin));
    for (int64_t begin = gbegin; begin < gend; begin += kChunk) {
        const int64_t end = std::min(gend, begin + kChunk);
        test_.threshold = threshold();
        // Members of this chunk that go on (to the second step or to rescoring).
        int64_t on = 0;
        if (lists_) std::fill_n(mark_, end - begin, uint8_t{0});
        const auto go_on = [&](int64_t p) {
            ++on;
            if (lists_) mark_[p - begin] = 1;
        };
        const auto clipped_before = [&](int64_t limit) {
            for (; clip != L.clipped.end() && *clip < limit; ++clip) {
                take(*clip, 0.0f, true);
                go_on(*clip);
            }
        };
        if (!L.f32) {
            if (nt_ + kChunk > kPending) flush_tail();
            const int64_t na =
                detail::block_pass(head_pass_, test_.threshold, begin, end, cand_, sums_);
            for (int64_t j = 0; j < na; ++j) {
                const int64_t p = cand_[j];
                clipped_before(p);
                if (clip != L.clipped.end() && *clip == p) continue;  // taken with the clipped
                // the member's tail row, which may cross a line
                const int8_t* row = L.tail_rows.data() + p * L.tail_stride;
                __builtin_prefetch(row, 0, 2);
                __builtin_prefetch(row + L.tail_stride - 1, 0, 2);
                // and what take reads of those the second step keeps (the head pass reads
                // the norms as halves, so the floats are not in the cache)
                __builtin_prefetch(L.norms.data() + p, 0, 2);
                __builtin_prefetch(L.ids.data() + p, 0, 2);
                tpos_[nt_] = static_cast<int32_t>(p);
                tsum_[nt_] = sums_[j];
                ++nt_;
                go_on(p);
            }
            clipped_before(end);
        } else {
            detail::scan_bounds_range(scan_, begin, end, keys_, ubs_);
            test_.keys = keys_ - begin;
            test_.ubs = ubs_ - begin;
            test_.norms = L.norms.data();
            for (int64_t p = begin; p < end; ++p) {
                if (prune_ && best_.full() && test_(p)) continue;
                take(p, ubs_[p - begin], false);
                go_on(p);
            }
        }
        excluded_ += (end - begin) - on;
        if (lists_)
            for (int64_t p = begin; p < end; ++p)
                if (!mark_[p - begin]) r_.excluded_ids.push_back(L.ids[static_cast<size_t>(p)]);
        if (nt_ >= kFlush || !best_.full()) flush_tail();
        if (np_ >= kFlush || !best_.full()) flush();
    }
}

bool GroupSearch::step() {
    if (done_) return false;
    if (visit_ >= L.groups) return !(done_ = true);
    const int32_t g = order_.at(visit_);
    const int64_t size = L.offsets[static_cast<size_t>(g) + 1] - L.offsets[static_cast<size_t>(g)];
    if (best_.full() && group_excluded(order_.bound_from(visit_), best_.worst()))
        return !(done_ = true);
    if (best_.full() && group_excluded(lb_[static_cast<size_t>(g)], best_.worst())) {
        excluded_ += size;
        ++out_.groups_excluded;
        if (lists_) list_group(g);
        ++visit_;
        return true;
    }
    if ((budget_.max_groups > 0 && out_.groups_visited >= budget_.max_groups) ||
        (budget_.max_vectors > 0 && held_ >= budget_.max_vectors))
        return !(done_ = true);
    // A chance to take a pending interrupt after every kInterruptVectors members held.
    if (held_ / detail::kInterruptVectors != (held_ + size) / detail::kInterruptVectors)
        detail::interrupt_point();
    ++out_.groups_visited;
    held_ += size;
    int64_t gbegin = L.offsets[static_cast<size_t>(g)], gend = gbegin + size;
    if (prune_ && best_.full() && gend > gbegin) {
        int64_t from, to;
        L.ring_run(g, best_.worst(), group_allow_, t1_.qresid, cd_[static_cast<size_t>(g)], from,
                   to);
        excluded_ += (from - gbegin) + (gend - to);
        if (lists_) {
            auto& out_ids = r_.excluded_ids;
            out_ids.insert(out_ids.end(), L.ids.begin() + gbegin, L.ids.begin() + from);
            out_ids.insert(out_ids.end(), L.ids.begin() + to, L.ids.begin() + gend);
        }
        gbegin = from;
        gend = to;
    }
    scanned_ += gend - gbegin;
    // The next kAhead groups this threshold lets through are read while this one is scanned:
    // all of them at first, then one more per visited group.
    int32_t credit = 1;
    if (fetched_ < visit_) {
        fetched_ = visit_;
        credit = kAhead;
    }
    for (int32_t i = fetched_ + 1; i < order_.ordered() && credit > 0; ++i) {
        const int32_t h = order_.at(i);
        if (best_.full() && group_excluded(lb_[static_cast<size_t>(h)], best_.worst())) continue;
        prefetch_group(h);
        fetched_ = i;
        --credit;
    }
    scan_group(gbegin, gend);
    ++visit_;
    return true;
}

PartitionedResult GroupSearch::finish(std::vector<float>* scores) {
    flush_tail();
    flush();
    // Groups not visited: excluded by their bound against the final k-th score, or unchecked.
    for (int32_t i = visit_; i < L.groups; ++i) {
        const int32_t g = order_.group_at(i);
        const int64_t size = L.offsets[static_cast<size_t>(g) + 1] - L.offsets[static_cast<size_t>(g)];
        if (best_.full() && group_excluded(lb_[static_cast<size_t>(g)], best_.worst())) {
            excluded_ += size;
            ++out_.groups_excluded;
            if (lists_) list_group(g);
        } else {
            uncertified_ += size;
        }
    }
    std::sort(r_.excluded_ids.begin(), r_.excluded_ids.end());
    detail::take_best(r_, best_, rescored_, violations_, scores);
    r_.scanned = scanned_;
    r_.excluded_count = excluded_;
    r_.uncertified = uncertified_;
    r_.latency_ms = ostrel_common::ms_since(t0_);
    return std::move(out_);
}

std::vector<PartitionedResult> PartitionedLayer::search_group(
    const float* queries, int64_t nq, int32_t k, const PartitionBudget& budget,
    std::vector<std::vector<float>>* scores) const {
    const Impl& s = *impl_;
    std::vector<PartitionedResult> out(static_cast<size_t>(std::max<int64_t>(nq, 0)));
    if (scores) scores->assign(out.size(), {});
    if (s.groups < 1 || !s.fresh() || k < 1 || nq < 1) return out;
    std::vector<std::unique_ptr<GroupSearch>> searches;
    for (int64_t i = 0; i < nq; ++i)
        searches.push_back(
            std::make_unique<GroupSearch>(s, queries + i * s.dim, k, budget, false));
    if (budget.max_groups > 0 || budget.max_vectors > 0) {
        // Nearest groups first, for each query its own: visits in step by position.
        for (bool any = true; any;) {
            any = false;
            for (auto& g : searches) any = g->step() || any;
        }
    } else {
        // Each query's nearest kLead groups, then the sweep of the rest in storage order, in
        // step by group: every query whose next visit is group g takes it before any goes on.
        for (int32_t p = 0; p < kLead; ++p)
            for (auto& g : searches) g->step();
        for (int32_t group = 0; group < s.groups; ++group)
            for (auto& g : searches)
                if (g->next_group() == group) g->step();
        for (auto& g : searches)
            while (g->step()) {
            }
    }
    for (int64_t i = 0; i < nq; ++i)
        out[static_cast<size_t>(i)] =
            searches[static_cast<size_t>(i)]->finish(scores ? &(*scores)[static_cast<size_t>(i)] : nullptr);
    return out;
}

PartitionedResult PartitionedLayer::Impl::search(const float* q, int32_t k,
                                                 const PartitionBudget& budget,
                                                 std::vector<float>* scores, bool lists) const {
    if (scores) scores->clear();
    if (groups < 1 || !fresh() || k < 1) return {};
    auto s = std::make_unique<GroupSearch>(*this, q, k, budget, lists);
    while (s->step()) {
    }
    return s->finish(scores);
}

}  // namespace ostrel_tavrina
