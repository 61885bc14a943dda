// Search-quality measures for native callers: recall and nDCG of a returned id list against
// true neighbour ids, and a reader of ground-truth files.
//
// Ground-truth files (host byte order): nq and K as int32, then either per query its K neighbour
// ids (int32, best first) followed by the K matching distances (float32), or (big-ann-benchmarks)
// all ids followed by all distances.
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

// One list of K ids per query, for rows = min(nq, max_queries) queries (all nq when
// max_queries <= 0): the complete records in file order, then empty lists for the queries the
// file does not hold whole (reading stops at the first incomplete record). A missing or
// unreadable file (a directory, FIFO or device included) gives an empty result; a negative K or
// query count, and a query count above the file's size in bytes, throw std::length_error; a
// path holding a NUL character throws std::invalid_argument. Memory is allocated only for what
// the file backs: one record at a time, after checking that the file still holds it.
std::vector<std::vector<int>> read_bigann_groundtruth(const std::string& path, int32_t max_queries);

// The same for the layout that big-ann-benchmarks writes: n and K as int32, then all n x K ids
// (int32, row by row, best first), then all n x K distances (float32). Query i's list is read
// when both its ids and its distances lie inside the file; the rest are empty lists. Errors and
// allocation as read_bigann_groundtruth.
std::vector<std::vector<int>> read_groundtruth_ibin(const std::string& path, int32_t max_queries);

}  // namespace ostrel_tavrina
