// The state of a partitioned layer (PartitionedLayer::Impl), shared by its build
// (partitioned.cpp), its search (partitioned_search.cpp) and its files (partitioned_files.cpp).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "index/search_internal.hpp"
#include "ostrel_tavrina/partitioned.hpp"

namespace ostrel_tavrina {

using detail::Scored;

struct PartitionedLayer::Impl {
    // ---- what the layer was made from
    const TavrinaL2* ix = nullptr;
    const void* rows = nullptr;  // the index's rows and codes at build or load time
    const void* codes = nullptr;
    int32_t dim = 0;
    int32_t count = 0;
    int32_t m = 0;  // stage-1 projections
    bool l2 = true;
    bool f32 = false;
    double build_seconds = 0.0;

    // ---- groups (saved)
    int32_t groups = 0;
    std::vector<int32_t> ids;      // members, group by group (see mrad for the order within)
    std::vector<int32_t> offsets;  // groups + 1
    std::vector<float> centroids;  // groups x m, in the projected space
    std::vector<float> lo, hi;     // groups x m: the box of the members' projections
    std::vector<float> rlo, rhi;   // groups: range of the members' residual norms
    std::vector<float> radius;     // groups: largest |projection - centroid|
    std::vector<float> maxnorm;    // groups: largest norm of a member as bounded

    // ---- members in group order (taken from the index)
    // int8 codes are split: the first `head` components in blocks of sixteen members (the
    // layout of detail::block_pass), the rest in rows. Every member is first tested with the
    // bound of its head codes alone, whose residual is rhead, the norm outside the span of the
    // first `head` projections; only members that pass read the rest of their codes. The
    // per-member arrays are padded with zeros to whole blocks.
    int32_t head = 0;
    std::vector<int8_t> head_codes;
    // Rows of tail_stride bytes: a member's m - head codes, then its residual norm (a float,
    // unaligned), which the second step needs with them: one cache line for both.
    std::vector<int8_t> tail_rows;
    int32_t tail_stride = 0;
    // Beside the head codes, the head pass reads rhead and (under L2) the squared norm of each
    // member as halves times a power of two, rhead16 rounded up and sqnorm16 rounded down: the
    // bound holds with them as it does with the floats, and the scan reads half the bytes.
    std::vector<uint16_t> rhead16, sqnorm16;
    float rhead_scale = 1.0f, sqnorm_scale = 1.0f;
    std::vector<float> codes_f32;
    std::vector<float> resid;  // float codes: each member's residual norm
    std::vector<float> norms;
    // Distance of each member's projection to its group's centroid. Members are ordered by it
    // within their group (ties by id), so that the members a ring test leaves, those with
    // |distance - |Pq - centroid|| small enough, are one contiguous run.
    std::vector<float> mrad;
    // mrad at every kRingStride-th position: the ring test searches these first (a few lines a
    // group, requested ahead of its visit), then one stride of mrad.
    static constexpr int64_t kRingStride = 32;
    std::vector<float> mrad_every;
    // The samples of positions [b, e): mrad_every[j] for j in [first, second).
    static std::pair<int64_t, int64_t> samples_of(int64_t b, int64_t e) {
        return {(b + kRingStride - 1) / kRingStride, (e + kRingStride - 1) / kRingStride};
    }
    std::vector<int32_t> clipped;  // positions whose codes are clipped, ascending
    float norm_max = 0.0f;
    // Centroids and boxes in panels of eight groups (component j of group 8p + l at panel p,
    // row j, lane l), padded with empty groups, for the bound kernel.
    std::vector<float> pc, plo, phi;

    bool fresh() const {
        return ix != nullptr && ix->built && ix->rows_identity() == rows && ix->count == count &&
               ix->cfg.dim == dim && ix->cfg.m1 == m &&
               (f32 ? static_cast<const void*>(ix->codes1_f32.get())
                    : static_cast<const void*>(ix->codes1_i8.get())) == codes;
    }

    // Group bounds that hold nothing yet, and group g's bounds widened to hold a member with
    // projection x (m floats), residual norm res and norm nrm.
    void reset_bounds();
    void widen(int32_t g, const float* x, float res, float nrm);
    // proj and res: the projections and residual norms of every vector (by id) as the bounds
    // see them; computed here when null.
    void take_members(const TavrinaL2& x, const float* proj, const float* res);
    PartitionedResult search(const float* q, int32_t k, const PartitionBudget& budget,
                             std::vector<float>* scores, bool lists) const;
    // Group bounds (lb) and squared centroid distances (cd) of a query's stage-1 terms.
    void bounds(const detail::StageTerms& t1, float* lb, float* cd) const;
    // The integer pass in two steps over int8 codes: the head codes of every member (their
    // bound with rhead as residual), then the rest of the codes of those that pass.
    void int8_passes(const detail::PreparedQuery& pq, const detail::StageTerms& t1,
                     std::vector<int16_t>& w16, detail::CodePass& head_pass,
                     detail::CodePass& tail_pass) const;
    // The ring test of group g against threshold thr: only its members [from, to) can pass.
    void ring_run(int32_t g, float thr, float group_allow, float qresid, float cd_g,
                  int64_t& from, int64_t& to) const;
    // The first position p of [b, e), a run of ascending mrad, with mrad[p] >= v (> v when
    // `after`); e when there is none.
    int64_t ring_end(int64_t b, int64_t e, float v, bool after) const;
};

}  // namespace ostrel_tavrina
