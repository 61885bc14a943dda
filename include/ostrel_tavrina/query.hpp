// The query side of the index for callers that search many queries at once: checks of
// configurations and queries, the batch loop with its padding, and one record per query of what
// its search proved.
//
// Conventions: queries are nq rows of dim floats, row-major; results are nq x k, row-major, best
// first, padded with id -1 and score +inf (L2) or -inf (cosine, inner product).
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_tavrina/partitioned.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {

// Throws std::invalid_argument naming the first field of cfg that is out of range, for
// example "Config: m1 must be in [0, 256], not -3".
void check_config(const Config& cfg);

// Throws std::invalid_argument naming the first of nq queries (dim floats each) that holds NaN
// or inf or whose squared norm overflows float32: "query 4 holds NaN or inf, ...".
void check_queries(const float* queries, int64_t nq, int32_t dim);

enum class SearchMode : int32_t {
    certified = 0,    // TavrinaL2::search_certified: the exhaustive answer, every vector proved
    staged = 1,       // TavrinaL2::search_staged: approximate, the certificate counts the rest
    partitioned = 2,  // PartitionedLayer::search: certified unless a budget stops it
};

struct QueryOptions {
    int32_t k = 10;
    SearchMode mode = SearchMode::certified;
    PartitionBudget budget;  // partitioned searches only
    // Threads of the call; 0 or less: one thread for a single query, the OpenMP default team
    // for a batch.
    int32_t threads = 0;
    bool lists = false;  // a single query: list its excluded vectors (QueryAnswers::lists)
};

// What one search proved about the index's vectors: each is rescored exactly, excluded because
// a bound shows it cannot beat the k-th result, or neither; the three counts add up to scanned
// (the index's count). bound_violations counts rescored vectors whose exact score beat their own
// bound, which no sound bound allows: such an answer is not certified.
struct Certificate {
    int32_t k = 0;
    double kth_score = 0.0;  // exact score of the k-th result, the threshold of the exclusions
    int64_t exact_count = 0;
    int64_t excluded_count = 0;
    int64_t uncertified = 0;
    int64_t bound_violations = 0;
    int64_t scanned = 0;
    int32_t stage1_count = 0;
    int32_t stage2_count = 0;
    int32_t groups_visited = 0;  // partitioned searches
    double latency_ms = 0.0;     // in a batch whose queries share their scans: the group's share

    // The result is the exact top k: every vector rescored or excluded, no bound broken.
    bool fully_certified() const {
        return scanned > 0 && uncertified == 0 && bound_violations == 0 &&
               exact_count + excluded_count == scanned;
    }
};

struct QueryAnswers {
    int64_t nq = 0;
    int32_t k = 0;
    std::vector<int64_t> ids;               // nq x k
    std::vector<float> scores;              // nq x k, exact scores in the caller's units
    std::vector<Certificate> certificates;  // one per query
    SearchResult lists;                     // with QueryOptions::lists: the excluded lists
    bool listed = false;                    // lists holds them
};

// Searches nq queries. layer is needed by (and only read in) the partitioned mode. A batch of
// certified searches runs in groups of queries that take every step of their passes together,
// reading each step's codes once for the group; answers and counts are those of single
// searches. Checks the
// queries first (check_queries) and throws std::invalid_argument for k < 1, a partitioned
// search without a layer, or lists with more than one query. A pending interrupt
// (ostrel_common::check_interrupt) is taken between blocks of queries and, in single searches
// on the calling thread, between blocks of vectors.
QueryAnswers search_queries(const TavrinaL2& ix, const PartitionedLayer* layer,
                            const float* queries, int64_t nq, const QueryOptions& opt);

// Every vector within radius of each of nq queries: under L2 a squared distance below radius,
// otherwise a score above it (the faiss convention; a vector exactly at the radius is not
// included). One pass over the stage-1 codes per query: a vector is rescored unless its bound
// shows it outside the radius, so the answer is the exhaustive one. Query i's hits are
// ids[lims[i] .. lims[i + 1]) with their exact scores, best first (equal scores by id);
// rescored[i] counts the vectors it rescored, the rest (count - rescored[i]) being excluded by
// their bounds. threads: 0 or less for one thread with a single query, the OpenMP default team
// for a batch. Throws std::invalid_argument for a radius that is not finite, an index without
// vectors, or queries check_queries refuses.
struct RangeAnswers {
    int64_t nq = 0;
    std::vector<int64_t> lims;  // nq + 1
    std::vector<int64_t> ids;
    std::vector<float> scores;
    std::vector<int64_t> rescored;  // nq
};
RangeAnswers range_search_queries(const TavrinaL2& ix, const float* queries, int64_t nq,
                                  float radius, int32_t threads);

// Ids of the index's rows replaced by labels[row] (the caller's ids of the vectors); negative
// entries (padding) stay. Nothing changes with labels null.
void relabel(std::vector<int64_t>& ids, const int64_t* labels);

}  // namespace ostrel_tavrina
