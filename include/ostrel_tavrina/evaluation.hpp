// Search-quality measures for native callers: recall and nDCG of a returned id list against
// true neighbour ids, and a reader of ground-truth files.
//
// Ground-truth file (host byte order): nq and K as int32, then per query its K neighbour ids
// (int32, best first) followed by the K matching distances (float32).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_tavrina {

// Entries of `retrieved` (each occurrence counted) that occur anywhere in `truth`, divided by
// min(|truth|, k); 0 when that is below 1.
double recall_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k);

// Binary-relevance nDCG over the first a = min(|truth|, k) positions: sum of 1 / log2(i + 2)
// over relevant positions of `retrieved`, divided by the same sum over a positions; 0 when a is
// below 1.
double ndcg_at_k(const std::vector<int>& retrieved, const std::vector<int>& truth, int32_t k);

// One list of K ids per query, for min(nq, max_queries) queries (all nq when max_queries <= 0).
// An unreadable file gives an empty result; a negative K or query count throws
// std::length_error. A file shorter than its header announces gives its complete records only:
// reading stops at the first incomplete one, and nothing is allocated for records the file
// cannot hold.
std::vector<std::vector<int>> read_bigann_groundtruth(const std::string& path, int32_t max_queries);

}  // namespace ostrel_tavrina
