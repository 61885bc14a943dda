// Partitioned layer of a TavrinaL2 index: the vectors grouped by a coarse quantiser so that a
// search visits a few groups instead of every vector.
//
// Groups come from k-means in the space of the index's stage-1 projections (centroids trained
// on a seeded sample; every vector then joins its nearest centroid). Each group keeps its
// members contiguously, with their stage-1 codes, residuals and norms, and a bound that holds
// for every member: for a member x and a query q, with P the stage-1 projection and r the norm
// outside its span,
//     |x - q|^2 >= |Px - Pq|^2 + (r_x - r_q)^2,
// and over the group |Px - Pq| is at least the distance from Pq to the group's box of
// projections and at least |Pq - centroid| - radius, while r_x lies in the group's range of
// residuals. Under cosine (vectors and queries of unit length) the same bound on the squared
// distance bounds the cosine: cos = 1 - |x - q|^2 / 2.
//
// A search visits groups by centroid distance. A group whose bound cannot beat the running k-th
// exact score is skipped whole, and the search stops when no unvisited group can. Within a
// visited group the members are kept by distance to the centroid, and since |Px - Pq| is at
// least the difference of the member's and the query's distances to the centroid, only one
// run of members can pass: the others are excluded unread. Each member of that run is tested
// first with the bound of its leading int8 codes alone (the rest of its projection counted
// with its residual), then, if it passes, with its full stage-1 bound; only members that could
// still beat the k-th score are rescored. That answer is the exhaustive one and every vector is
// accounted for. Without a budget, the nearest few groups are visited first and the rest in
// storage order, which reads memory mostly forward.
// A budget of groups or vectors stops the search earlier (approximate); the vectors of the
// unvisited groups that their group's bound does not exclude are then reported as uncertified.
//
// The layer refers to the index it was made from: a build, load, attach or set_basis of that
// index makes the layer stale, and search then returns an empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {

struct PartitionConfig {
    int32_t groups = 1024;       // number of groups (k-means centroids), at least 1
    int32_t sample = 131072;     // vectors the centroids are trained on (all when fewer)
    int32_t iterations = 10;     // Lloyd iterations
    int32_t seed = 42;           // seed of the sample and of the initial centroids
};

// A budget of 0 (or less) is no limit; with no limit the search is certified exact.
struct PartitionBudget {
    int64_t max_groups = 0;   // visit at most this many groups
    int64_t max_vectors = 0;  // stop once the visited groups hold at least this many vectors
};

struct PartitionedResult {
    // ids best first (the order of search_exact); exact_count / exact_evaluated: vectors
    // rescored; excluded_count: vectors shown worse than the k-th result by their own bound or
    // their group's; uncertified: the rest (0 without a budget); scanned: vectors whose codes
    // were read; kth_score: the k-th exact score; bound_violations: rescored vectors whose
    // exact score beat their bound. excluded_ids lists the excluded vectors (ascending) when
    // the search is asked for lists; the other excluded lists stay empty.
    SearchResult result;
    int32_t groups_visited = 0;   // groups whose members were scanned
    int32_t groups_excluded = 0;  // groups skipped whole because of their bound
};

class PartitionedLayer {
  public:
    PartitionedLayer();
    ~PartitionedLayer();
    PartitionedLayer(const PartitionedLayer&) = delete;
    PartitionedLayer& operator=(const PartitionedLayer&) = delete;

    // Groups the vectors of a built index that holds its vectors. Throws std::invalid_argument
    // when the index is unbuilt or has no vectors, under cosine without normalisation (the
    // bounds are on unit vectors), or when pc.groups < 1; groups above count are reduced to
    // count. Deterministic: the same index and configuration give the same groups.
    void build(const TavrinaL2& ix, const PartitionConfig& pc);

    // The k best vectors for query q (dim floats, as given to TavrinaL2::search_certified).
    // scores, when not null, receives their exact scores; with lists the excluded vectors are
    // listed (memory in proportion to count). Empty when the layer is not built, stale, or
    // k < 1.
    PartitionedResult search(const float* q, int32_t k, const PartitionBudget& budget,
                             std::vector<float>* scores, bool lists = false) const;
    // search for nq queries (rows of dim floats) at once: their searches take their visits in
    // step, so that a group's members are read from memory once for the queries that visit it
    // (past its nearest few groups, a search without budget sweeps the groups in storage order:
    // the queries then visit each group together). Result i (and scores[i], when scores is not null) is search()'s for
    // query i.
    std::vector<PartitionedResult> search_group(const float* queries, int64_t nq, int32_t k,
                                                const PartitionBudget& budget,
                                                std::vector<std::vector<float>>* scores) const;
    // Every group's lower bound on the squared distance between query q and any member, in
    // the space the bounds work in (the vectors scaled to unit length under cosine).
    std::vector<float> group_bounds(const float* q) const;

    // Updates, after the same update of the index the layer was made from (with the layer as
    // it was before it). add_vectors: vectors [first, ix.count), appended by
    // TavrinaL2::append_rows, join their nearest groups, whose bounds widen to hold them.
    // keep_vectors: after TavrinaL2::keep_rows(keep, n, ...), the dropped vectors leave their
    // groups and the kept ones take their new ids; the group bounds stay (they still hold), and
    // a group left empty goes. Both throw std::invalid_argument when the layer does not match.
    void add_vectors(const TavrinaL2& ix, int32_t first);
    void keep_vectors(const TavrinaL2& ix, const int32_t* keep, int32_t n);

    // Layer file ("OTAVPRT1": dim, count, projections, groups, then the member ids, group
    // offsets, centroids, boxes, residual ranges, radii and largest norms). The codes are not
    // stored: load takes them from the index, which must be the one the layer was made from
    // (same dim, count and stage-1 projections), and projects its vectors again for the
    // members' distances to their centroids; the order of the members within a group in the
    // file does not matter. load returns false, leaving the layer empty, when the file cannot
    // be read, is short, or does not describe a grouping of that index.
    bool save(const std::string& path) const;
    bool load(const std::string& path, const TavrinaL2& ix);

    bool built() const;
    int32_t groups() const;
    // Members of group g (ids ascending), for inspection and tests.
    std::vector<int32_t> members(int32_t g) const;
    // Seconds of the last build.
    double build_seconds() const;
    // Bytes of the layer's own arrays.
    int64_t nbytes() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel_tavrina
