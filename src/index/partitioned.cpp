// Partitioned layer: k-means groups over the stage-1 projections and the members' arrays in
// group order. The search is in partitioned_search.cpp, the layer file in partitioned_files.cpp.
#include "ostrel_tavrina/partitioned.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "common/clock.hpp"
#include "common/cpu.hpp"
#include "common/huge_pages.hpp"
#include "index/internal.hpp"
#include "index/kernels.hpp"
#include "index/kmeans.hpp"
#include "index/parallel.hpp"
#include "index/partitioned_impl.hpp"
#include "index/search_internal.hpp"

namespace ostrel_tavrina {

namespace {

// Guards build only; add_vectors and keep_vectors do their own checks against the stored index
// pointer and count. Metric 1 is the L2 case, the one in which unnormalised vectors are accepted.
// The m1 test matters because the grouping, the bounds and the stored codes all live in the
// m1-dimensional stage-1 projection.
void check_index(const TavrinaL2& ix) {
    if (!ix.built || !ix.has_rows() || ix.count < 1)
        throw std::invalid_argument("PartitionedLayer: the index must be built and hold vectors");
    if (ix.cfg.metric != 1 && !ix.cfg.normalize)
        throw std::invalid_argument(
            "PartitionedLayer: cosine groups need normalised vectors (normalize)");
    if (ix.cfg.m1 < 1) throw std::invalid_argument("PartitionedLayer: the index has no stage 1");
}

// Projections onto basis1, residual norms and norms of rows [begin, end) as the bounds see them:
// the rows exact_score reads, scaled to unit length under cosine.
void project_range(const TavrinaL2& ix, const std::vector<float>& bt, int64_t begin, int64_t end,
                   float* proj, float* res, float* nrm) {
    const detail::ExactRows rows = detail::exact_rows(ix);
    const int32_t dim = ix.cfg.dim, m = ix.cfg.m1;
    const bool unit = ix.cfg.metric != 1;
    std::vector<float> x(static_cast<size_t>(dim));
    for (int64_t i = begin; i < end; ++i) {
        float s = 0.0f;
        for (int32_t d = 0; d < dim; ++d) {
            const float v = rows.f32 ? rows.f32[i * dim + d]
                                     : static_cast<float>(rows.u8[i * dim + d]);
            x[static_cast<size_t>(d)] = v;
            s = s + v * v;
        }
        // Under cosine the row is scaled and s summed again from the scaled values, so that s and
        // the projection below describe the same vector. A row with norm at or below 1e-10 is left
        // unscaled, which avoids dividing by zero.
        float norm = std::sqrt(s);
        if (unit && norm > 1e-10f) {
            const float inv = 1.0f / norm;
            s = 0.0f;
            for (int32_t d = 0; d < dim; ++d) {
                x[static_cast<size_t>(d)] *= inv;
                s = s + x[static_cast<size_t>(d)] * x[static_cast<size_t>(d)];
            }
            norm = std::sqrt(s);
        }
        float* p = proj + (i - begin) * m;
        detail::project_rows(bt.data(), m, dim, x.data(), p);
        float pp = 0.0f;
        for (int32_t j = 0; j < m; ++j) pp = pp + p[j] * p[j];
        // With orthonormal basis rows, s - pp is the squared length outside their span: a vector
        // with s = 25 and pp = 16 gives a residual of 3. Rounding can push pp just above s when
        // the vector lies almost inside the span, and the clamp then gives 0 instead of NaN.
        res[i - begin] = std::sqrt(std::max(0.0f, s - pp));
        nrm[i - begin] = norm;
    }
}

// project_range over rows [begin, end) on the OpenMP team; the outputs start at row begin.
void project_rows_parallel(const TavrinaL2& ix, const std::vector<float>& bt, int64_t begin,
                           int64_t end, float* proj, float* res, float* nrm) {
    const int64_t n = end - begin;
    const int32_t m = ix.cfg.m1;
#pragma omp parallel if (n >= detail::kParallelBuild)
    {
        const detail::Block b = detail::my_block(n);
        // A team larger than n leaves some threads with an empty share. The others offset every
        // output by their own start, so the ranges written never overlap and need no locking.
        if (b.end > b.begin)
            project_range(ix, bt, begin + b.begin, begin + b.end, proj + b.begin * m,
                          res + b.begin, nrm + b.begin);
    }
}

// basis1 transposed (dim x m1), the layout project_rows reads.
std::vector<float> transposed_basis1(const TavrinaL2& ix) {
    const int32_t m = ix.cfg.m1, dim = ix.cfg.dim;
    std::vector<float> bt(static_cast<size_t>(m) * dim);
    for (int32_t r = 0; r < m; ++r)
        for (int32_t d = 0; d < dim; ++d)
            bt[static_cast<size_t>(d) * m + r] = ix.basis1[static_cast<int64_t>(r) * dim + d];
    return bt;
}

}  // namespace

namespace {

// Components in the head of the codes: three quarters of them (even) from 16 on, else all but
// an odd last one.
int32_t head_components(int32_t m) { return (m >= 16 ? m * 3 / 4 : m) & ~1; }

}  // namespace

// Rebuilds everything stored per member position from the index. The caller must already have set
// groups, ids, offsets, centroids, lo, hi and maxnorm, since these are read here and, apart from
// the order of ids inside each group, left unchanged. proj and res are indexed by vector id, not
// by position; if either is null, both are computed again for all vectors.
void PartitionedLayer::Impl::take_members(const TavrinaL2& x, const float* proj,
                                          const float* res) {
    // The layer keeps the address of the index and, below, a raw pointer to its codes. The update
    // methods compare this address, so they accept only the same index object, and each of them
    // ends here to refresh the pointers and the count.
    ix = &x;
    rows = x.rows_identity();
    dim = x.cfg.dim;
    count = x.count;
    m = x.cfg.m1;
    l2 = x.cfg.metric == 1;
    f32 = x.cfg.float_codes != 0;
    codes = f32 ? static_cast<const void*>(x.codes1_f32.get())
                : static_cast<const void*>(x.codes1_i8.get());
    const size_t n = static_cast<size_t>(count);
    // Rounded up to whole blocks of sixteen because the block scans read norms and residuals to
    // the end of the last block: 20 vectors give 32 entries, the last 12 of them zero.
    const size_t padded = (n + 15) / 16 * 16;
    head = f32 ? 0 : head_components(m);
    const int32_t rest = m - head;
    // The arrays the scans stream, on huge pages where the system gives them on request: a
    // scan through tens of megabytes otherwise misses the TLB every 4 KiB.
    using ostrel_common::advised_zeros;
    codes_f32.clear();
    head_codes.clear();
    tail_rows.clear();
    resid.clear();
    rhead16.clear();
    sqnorm16.clear();
    std::vector<float> rhead;
    // Each tail row holds the codes beyond the head followed by a 4-byte float residual. With m =
    // 32 the head has 24 codes, the rest 8, and the stride is 12 bytes.
    tail_stride = f32 ? 0 : rest + 4;
    if (f32) {
        codes_f32 = advised_zeros<float>(n * m);
        resid = advised_zeros<float>(padded);
    } else {
        head_codes = advised_zeros<int8_t>(padded * static_cast<size_t>(head));
        tail_rows = advised_zeros<int8_t>(n * static_cast<size_t>(tail_stride));
        rhead.assign(n, 0.0f);
    }
    norms = advised_zeros<float>(padded);
    std::vector<float> own_proj, own_res, own_nrm;
    if (proj == nullptr || res == nullptr) {
        const std::vector<float> bt = transposed_basis1(x);
        own_proj.resize(n * m);
        own_res.resize(n);
        own_nrm.resize(n);
        project_rows_parallel(x, bt, 0, count, own_proj.data(), own_res.data(), own_nrm.data());
        proj = own_proj.data();
        res = own_res.data();
    }
    // Members by distance to their centroid, ties by id.
    std::vector<float> rad_of(n);
    // Sorts each group's slice of ids in place, so offsets stay valid. Distances are kept by
    // vector id because positions change during the sort. The tie rule on distinct ids makes the
    // order independent of how ids were arranged before, whether by build or by an update.
    for (int32_t g = 0; g < groups; ++g) {
        const float* c = centroids.data() + static_cast<int64_t>(g) * m;
        const auto first = ids.begin() + offsets[static_cast<size_t>(g)];
        const auto last = ids.begin() + offsets[static_cast<size_t>(g) + 1];
        for (auto it = first; it != last; ++it) {
            const float* xp = proj + static_cast<int64_t>(*it) * m;
            double d2 = 0.0;
            for (int32_t j = 0; j < m; ++j) {
                const double d = static_cast<double>(xp[j]) - c[j];
                d2 += d * d;
            }
            rad_of[static_cast<size_t>(*it)] = static_cast<float>(std::sqrt(d2));
        }
        std::sort(first, last, [&](int32_t a, int32_t b) {
            const float ra = rad_of[static_cast<size_t>(a)], rb = rad_of[static_cast<size_t>(b)];
            return ra != rb ? ra < rb : a < b;
        });
    }
    mrad = advised_zeros<float>(n);
    for (size_t p = 0; p < n; ++p) mrad[p] = rad_of[static_cast<size_t>(ids[p])];
    // One sample of mrad for each started stride: n = 2 * kRingStride + 1 gives three entries,
    // taken at positions 0, kRingStride and 2 * kRingStride. Since mrad ascends only within a
    // group, the samples ascend only within a group too.
    mrad_every.resize((n + kRingStride - 1) / kRingStride);
    for (size_t j = 0; j < mrad_every.size(); ++j) mrad_every[j] = mrad[j * kRingStride];
    for (size_t p = 0; p < n; ++p) {
        const int64_t id = ids[p];
        if (f32) {
            std::copy_n(x.codes1_f32.get() + id * m, m, codes_f32.data() + p * m);
            resid[p] = x.resid1[id];
        } else {
            const int8_t* c = x.codes1_i8.get() + id * m;
            // Position p goes to block p / 16, lane p % 16, two bytes per lane. With head = 24,
            // position 18 starts at byte 1 * 16 * 24 + 2 * 2 = 388, and its next pair of codes
            // lies 32 bytes further, at 420.
            int8_t* block = head_codes.data() + (p / 16) * 16 * head + (p % 16) * 2;
            for (int32_t t = 0; t < head / 2; ++t) {
                block[32 * t] = c[2 * t];
                block[32 * t + 1] = c[2 * t + 1];
            }
            int8_t* row = tail_rows.data() + p * tail_stride;
            std::copy_n(c + head, rest, row);
            // The residual follows the codes directly and may be unaligned, so it is copied as
            // bytes. It is the index's residual for all m components, whereas rhead below covers
            // what lies outside the head alone.
            std::memcpy(row + rest, &x.resid1[id], sizeof(float));
            // The norm outside the head's span from the residual and the projections beyond
            // the head (no cancellation), rounded up.
            const float* pr = proj + id * m;
            // The squares add because the two parts are orthogonal: a residual of 3 and a single
            // tail projection of 4 give 5 before the final scaling.
            float s = res[id] * res[id];
            for (int32_t j = head; j < m; ++j) s = s + pr[j] * pr[j];
            rhead[p] = std::sqrt(s) * (1.0f + 1.0f / 1048576.0f);
        }
        norms[p] = x.norms[id];
    }
    if (!f32) {
        // The rounding directions follow the pass test. A larger residual raises the upper bound
        // and a smaller squared norm lowers the L2 key, so either error can only let an extra
        // vector through, not drop one that should pass. Under cosine sqnorm16 stays empty.
        rhead16 = detail::scaled_halves(rhead, padded, true, rhead_scale);
        if (l2) {
            std::vector<float> sq(n);
            for (size_t p = 0; p < n; ++p) sq[p] = norms[p] * norms[p];
            sqnorm16 = detail::scaled_halves(sq, padded, false, sqnorm_scale);
        }
    }
    // Clipped codes: their bounds need an allowance the group scan does not add, so they are
    // always rescored when their group is visited.
    std::vector<int32_t> pos_of(n);
    // The inverse of ids, valid only now that the groups are sorted. The index lists clipped codes
    // by vector id while the scans work by position.
    for (size_t p = 0; p < n; ++p) pos_of[static_cast<size_t>(ids[p])] = static_cast<int32_t>(p);
    clipped.clear();
    if (!f32)
        for (const auto& e : x.clipped(1)) clipped.push_back(pos_of[static_cast<size_t>(e.first)]);
    // A group occupies one contiguous range of positions, so in ascending order its clipped
    // members form a single run in this list.
    std::sort(clipped.begin(), clipped.end());
    norm_max = 0.0f;
    for (float v : maxnorm) norm_max = std::max(norm_max, v);
    // Copies centroids and boxes into panels of eight groups, so this has to follow any change to
    // lo and hi. Lanes beyond the last group stay zero, which does not mark them as empty: groups
    // tells where the real ones end.
    const int64_t panels = (static_cast<int64_t>(groups) + 7) / 8;
    pc.assign(static_cast<size_t>(panels * m * 8), 0.0f);
    plo.assign(pc.size(), 0.0f);
    phi.assign(pc.size(), 0.0f);
    for (int32_t g = 0; g < groups; ++g)
        for (int32_t j = 0; j < m; ++j) {
            // Panel, then component, then lane: for m = 4, group 10 and component 2 land at 1 * 4
            // * 8 + 2 * 8 + 2 = 50.
            const size_t at = static_cast<size_t>((g / 8) * m * 8 + j * 8 + g % 8);
            const size_t from = static_cast<size_t>(g) * m + j;
            pc[at] = centroids[from];
            plo[at] = lo[from];
            phi[at] = hi[from];
        }
}


// Needs groups and m to be set. The infinities are the neutral values for min and max, so the
// first widen of a group replaces them with that member's own values. A group that gets no member
// keeps an inverted box and radius 0.
void PartitionedLayer::Impl::reset_bounds() {
    const float inf = std::numeric_limits<float>::infinity();
    const size_t g = static_cast<size_t>(groups);
    lo.assign(g * m, inf);
    hi.assign(g * m, -inf);
    rlo.assign(g, inf);
    rhi.assign(g, -inf);
    radius.assign(g, 0.0f);
    maxnorm.assign(g, 0.0f);
}

// Extends a group's bounds to cover one more member, given its m projections, residual norm and
// norm. Bounds only grow, so earlier members stay covered, and the radius stays meaningful only
// while the group's centroid does not move.
void PartitionedLayer::Impl::widen(int32_t g, const float* x, float res, float nrm) {
    float* l = lo.data() + static_cast<int64_t>(g) * m;
    float* h = hi.data() + static_cast<int64_t>(g) * m;
    const float* c = centroids.data() + static_cast<int64_t>(g) * m;
    double d2 = 0.0;
    for (int32_t j = 0; j < m; ++j) {
        l[j] = std::min(l[j], x[j]);
        h[j] = std::max(h[j], x[j]);
        const double d = static_cast<double>(x[j]) - c[j];
        d2 += d * d;
    }
    const size_t at = static_cast<size_t>(g);
    // Rounded up, so that the radius covers every member.
    radius[at] = std::max(radius[at], static_cast<float>(std::sqrt(d2) * (1.0 + 1e-6)));
    rlo[at] = std::min(rlo[at], res);
    rhi[at] = std::max(rhi[at], res);
    maxnorm[at] = std::max(maxnorm[at], nrm);
}

// ---- updates

void PartitionedLayer::add_vectors(const TavrinaL2& ix, int32_t first) {
    Impl& s = *impl_;
    // Meant to run after the index has grown: the layer must still hold exactly the vectors below
    // first, while ix.count already includes the new ones.
    if (s.groups < 1 || s.ix != &ix || s.count != first || ix.count < first)
        throw std::invalid_argument("PartitionedLayer: the layer is not the index's before the add");
    const int64_t n = ix.count - first;
    const int32_t m = s.m;
    const std::vector<float> bt = transposed_basis1(ix);
    std::vector<float> proj(static_cast<size_t>(n) * m), res(static_cast<size_t>(n)),
        nrm(static_cast<size_t>(n));
    project_rows_parallel(ix, bt, first, ix.count, proj.data(), res.data(), nrm.data());
    // Each new vector joins its nearest centroid; its group's bounds widen to hold it, and it
    // is stored after the group's earlier members.
    detail::CentroidPanels cp;
    // The centroids are not trained again. Keeping them fixed is what lets the existing radii
    // stand while widen adds the newcomers.
    cp.set(s.centroids.data(), s.groups, m);
    std::vector<int32_t> assign(static_cast<size_t>(n));
    detail::nearest_centroids(cp, proj.data(), n, assign.data());
    // Counts are shifted by one slot, so added[g + 1] belongs to group g and lines up with the
    // offset that ends the group.
    std::vector<int32_t> added(static_cast<size_t>(s.groups) + 1, 0);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t g = assign[static_cast<size_t>(i)];
        s.widen(g, proj.data() + i * m, res[static_cast<size_t>(i)], nrm[static_cast<size_t>(i)]);
        ++added[static_cast<size_t>(g) + 1];
    }
    std::vector<int32_t> ids(static_cast<size_t>(ix.count)), offsets(s.offsets.size(), 0);
    for (int32_t g = 0; g < s.groups; ++g) {
        const size_t at = static_cast<size_t>(g);
        // Old size plus newcomers, accumulated. Offsets {0, 3, 5} with one vector added to group 0
        // and two to group 1 become {0, 4, 8}.
        offsets[at + 1] = offsets[at] + (s.offsets[at + 1] - s.offsets[at]) + added[at + 1];
    }
    std::vector<int32_t> fill(static_cast<size_t>(s.groups));
    for (int32_t g = 0; g < s.groups; ++g) {
        const size_t at = static_cast<size_t>(g);
        const auto from = s.ids.begin() + s.offsets[at], to = s.ids.begin() + s.offsets[at + 1];
        std::copy(from, to, ids.begin() + offsets[at]);
        // First free slot after the copied members; in the example above, 3 for group 0 and 6 for
        // group 1.
        fill[at] = offsets[at] + static_cast<int32_t>(to - from);
    }
    for (int64_t i = 0; i < n; ++i)
        ids[static_cast<size_t>(fill[static_cast<size_t>(assign[static_cast<size_t>(i)])]++)] =
            static_cast<int32_t>(first + i);
    s.ids = std::move(ids);
    s.offsets = std::move(offsets);
    // The new ids and offsets must be in place first. Null projections make this call project the
    // whole index again, as only the new rows were projected above, and the sort inside it then
    // moves the newcomers to their place by distance.
    s.take_members(ix, nullptr, nullptr);
}

void PartitionedLayer::keep_vectors(const TavrinaL2& ix, const int32_t* keep, int32_t n) {
    Impl& s = *impl_;
    // Expects the index to be reduced to n vectors already, while the layer still has the old
    // count and numbering.
    if (s.groups < 1 || s.ix != &ix || ix.count != n)
        throw std::invalid_argument("PartitionedLayer: the layer is not the index's before the removal");
    // Maps old ids to new ones, with -1 for removed vectors: 5 vectors and keep = {0, 2, 4} give
    // {0, -1, 1, -1, 2}. The entries of keep are used as indices unchecked, so they must be old
    // ids below s.count.
    std::vector<int32_t> new_id(static_cast<size_t>(s.count), -1);
    for (int32_t i = 0; i < n; ++i) new_id[static_cast<size_t>(keep[i])] = i;
    // Members keep their groups and order; a group left without members goes. The bounds of
    // the others still hold for their remaining members.
    std::vector<int32_t> ids, offsets{0};
    std::vector<int32_t> kept_groups;
    ids.reserve(static_cast<size_t>(n));
    for (int32_t g = 0; g < s.groups; ++g) {
        const size_t at = static_cast<size_t>(g);
        for (int32_t p = s.offsets[at]; p < s.offsets[at + 1]; ++p) {
            const int32_t id = new_id[static_cast<size_t>(s.ids[static_cast<size_t>(p)])];
            if (id >= 0) ids.push_back(id);
        }
        // The group is kept only if it contributed at least one id. Later groups move down to fill
        // the gap, so group numbers are not stable across a removal.
        if (static_cast<int32_t>(ids.size()) > offsets.back()) {
            offsets.push_back(static_cast<int32_t>(ids.size()));
            kept_groups.push_back(g);
        }
    }
    // Compacts one per-group array to the kept groups, where width is the number of values per
    // group: m for centroids and boxes, 1 for scalars. Any per-group array that take_members does
    // not rebuild has to pass through here, or it falls out of step with the new numbering.
    const auto pick = [&](std::vector<float>& v, int32_t width) {
        std::vector<float> out;
        out.reserve(kept_groups.size() * static_cast<size_t>(width));
        for (int32_t g : kept_groups)
            out.insert(out.end(), v.begin() + static_cast<int64_t>(g) * width,
                       v.begin() + static_cast<int64_t>(g + 1) * width);
        v = std::move(out);
    };
    pick(s.centroids, s.m);
    pick(s.lo, s.m);
    pick(s.hi, s.m);
    pick(s.rlo, 1);
    pick(s.rhi, 1);
    pick(s.radius, 1);
    pick(s.maxnorm, 1);
    // If no vectors remain this is 0, which built() reports as not built.
    s.groups = static_cast<int32_t>(kept_groups.size());
    s.ids = std::move(ids);
    s.offsets = std::move(offsets);
    s.take_members(ix, nullptr, nullptr);
}

PartitionedLayer::PartitionedLayer() : impl_(std::make_unique<Impl>()) {}
PartitionedLayer::~PartitionedLayer() = default;

bool PartitionedLayer::built() const { return impl_->groups > 0; }
int32_t PartitionedLayer::groups() const { return impl_->groups; }
double PartitionedLayer::build_seconds() const { return impl_->build_seconds; }

// Returns an empty list for a group number out of range. Members are stored by distance to the
// centroid, so the copy is sorted to give ascending ids.
std::vector<int32_t> PartitionedLayer::members(int32_t g) const {
    if (g < 0 || g >= impl_->groups) return {};
    std::vector<int32_t> out(impl_->ids.begin() + impl_->offsets[static_cast<size_t>(g)],
                             impl_->ids.begin() + impl_->offsets[static_cast<size_t>(g) + 1]);
    std::sort(out.begin(), out.end());
    return out;
}

int64_t PartitionedLayer::nbytes() const {
    const Impl& s = *impl_;
    // Counts elements in use, not reserved capacity. The operand of sizeof is not evaluated, so
    // v[0] is fine on an empty array.
    const auto b = [](const auto& v) {
        return static_cast<int64_t>(v.size() * sizeof(v[0]));
    };
    return b(s.ids) + b(s.offsets) + b(s.centroids) + b(s.lo) + b(s.hi) + b(s.rlo) + b(s.rhi) +
           b(s.radius) + b(s.maxnorm) + b(s.head_codes) + b(s.tail_rows) + b(s.rhead16) +
           b(s.sqnorm16) + b(s.mrad) + b(s.mrad_every) + b(s.codes_f32) + b(s.resid) +
           b(s.norms) + b(s.clipped);
}

// Projects all vectors, trains centroids on a sample, assigns every vector, derives the group
// bounds and lets take_members lay out the arrays. The work goes into a fresh Impl that replaces
// the current one only at the end, so an exception on the way leaves the existing layer as it was.
void PartitionedLayer::build(const TavrinaL2& ix, const PartitionConfig& pc) {
    check_index(ix);
    if (pc.groups < 1) throw std::invalid_argument("PartitionedLayer: groups must be at least 1");
    const int64_t t0 = ostrel_common::now_ns();
    auto next = std::make_unique<Impl>();
    Impl& s = *next;
    const int64_t n = ix.count;
    const int32_t m = ix.cfg.m1;
    // kmeans needs groups in [1, n], and the clamp of the sample size below needs its lower limit
    // not to exceed n.
    const int32_t groups = static_cast<int32_t>(std::min<int64_t>(pc.groups, n));

    // Projections of every vector (the transposed basis feeds project_rows).
    const std::vector<float> bt = transposed_basis1(ix);
    std::vector<float> proj(static_cast<size_t>(n) * m), res(static_cast<size_t>(n)),
        nrm(static_cast<size_t>(n));
    project_rows_parallel(ix, bt, 0, n, proj.data(), res.data(), nrm.data());

    // Centroids from a sample: the first `sample` rows of a seeded shuffle, kept in id order.
    const int64_t ns = std::clamp<int64_t>(pc.sample, groups, n);
    std::vector<float> sample;
    const float* train = proj.data();
    if (ns < n) {
        std::mt19937 gen(static_cast<uint32_t>(pc.seed));
        std::vector<int32_t> perm(static_cast<size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        // A partial shuffle: step i swaps in one of the entries i to n - 1, so after ns steps the
        // first ns entries are distinct and the rest need no work. Taking the raw generator output
        // modulo the range keeps the choice the same across standard libraries, which the standard
        // distributions do not promise.
        for (int64_t i = 0; i < ns; ++i) {
            const int64_t j = i + static_cast<int64_t>(static_cast<uint64_t>(gen()) %
                                                       static_cast<uint64_t>(n - i));
            std::swap(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(j)]);
        }
        std::sort(perm.begin(), perm.begin() + ns);
        sample.resize(static_cast<size_t>(ns) * m);
        for (int64_t i = 0; i < ns; ++i)
            std::copy_n(proj.data() + static_cast<int64_t>(perm[static_cast<size_t>(i)]) * m, m,
                        sample.data() + i * m);
        train = sample.data();
    }
    // The seed is moved by one so that kmeans does not replay the random sequence that drew the
    // sample. Negative iteration counts are treated as 0.
    s.centroids = detail::kmeans(train, ns, m, groups, std::max(pc.iterations, 0),
                                 static_cast<uint32_t>(pc.seed) + 1u);
    // Frees the sample before the large arrays are built. train may point into it and must not be
    // used from here on.
    sample.clear();
    sample.shrink_to_fit();

    // Every vector joins its nearest centroid; members are stored group by group, ids ascending
    // (take_members then orders each group by distance to its centroid).
    detail::CentroidPanels cp;
    cp.set(s.centroids.data(), groups, m);
    std::vector<int32_t> assign(static_cast<size_t>(n));
    detail::nearest_centroids(cp, proj.data(), n, assign.data());
    s.groups = groups;
    s.offsets.assign(static_cast<size_t>(groups) + 1, 0);
    // Counting sort by group. Assignments {1, 0, 1} with two groups give counts {0, 1, 2}, offsets
    // {0, 1, 3} and, once filled, ids {1, 0, 2}.
    for (int32_t g : assign) ++s.offsets[static_cast<size_t>(g) + 1];
    for (int32_t g = 0; g < groups; ++g)
        s.offsets[static_cast<size_t>(g) + 1] += s.offsets[static_cast<size_t>(g)];
    s.ids.resize(static_cast<size_t>(n));
    {
        // A separate copy of the group starts, because filling advances these cursors and offsets
        // must keep its values.
        std::vector<int32_t> fill(s.offsets.begin(), s.offsets.end() - 1);
        for (int64_t i = 0; i < n; ++i)
            s.ids[static_cast<size_t>(fill[static_cast<size_t>(assign[static_cast<size_t>(i)])]++)] =
                static_cast<int32_t>(i);
    }

    // Group bounds from the members themselves.
    s.m = m;
    s.reset_bounds();
    for (int32_t g = 0; g < groups; ++g)
        for (int32_t p = s.offsets[static_cast<size_t>(g)]; p < s.offsets[static_cast<size_t>(g) + 1];
             ++p) {
            const int64_t id = s.ids[static_cast<size_t>(p)];
            s.widen(g, proj.data() + id * m, res[id], nrm[id]);
        }
    // Has to follow the widen loop, since it copies lo and hi into panels and takes the largest
    // maxnorm. Handing over the projections spares it a second pass over all vectors.
    s.take_members(ix, proj.data(), res.data());
    s.build_seconds = static_cast<double>(ostrel_common::now_ns() - t0) / 1e9;
    impl_ = std::move(next);
}

}  // namespace ostrel_tavrina
