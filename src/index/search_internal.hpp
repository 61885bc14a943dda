// Query-side pieces shared by the searches of TavrinaL2.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "index/kernels.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina::detail {

// The query as the bounds see it: unit length under cosine with normalize (when its norm
// exceeds 1e-10), else the caller's values; qn2 is its squared norm (1 when normalised).
struct PreparedQuery {
    std::vector<float> buf;
    const float* v = nullptr;
    float qn2 = 0.0f;
};

// One stage's query terms and the scan description built from them.
struct StageTerms {
    float qproj[kMaxProjections];  // projections of the prepared query onto the basis rows
    float w[kMaxProjections];      // step * qproj, the weights of the int8 codes
    float qresid = 0.0f;           // norm of the query outside the basis span
    float qslack = 0.0f;           // rounding allowance of the int8 codes
    int32_t m = 0;
    BoundScan scan;
};

// given_norm, when not null, replaces the computed norm of q.
PreparedQuery prepare_query(const TavrinaL2& ix, const float* q, const float* given_norm);
void stage_terms(const TavrinaL2& ix, const PreparedQuery& pq, int32_t stage, StageTerms& t);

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
void certify(const TavrinaL2& ix, const float* q, float qresid, const float* keys1,
             const float* ubs1, SearchResult& r);

}  // namespace ostrel_tavrina::detail
