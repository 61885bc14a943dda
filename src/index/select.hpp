// Survivor selection of the staged search.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel_tavrina::detail {

// Positions of the `keep` smallest of keys[0 .. n) in the order (key, position), returned in
// ascending position order. Candidates are listed in ascending id order, so this is the set the
// order (key, id) keeps. keep <= 0 keeps nothing, keep >= n everything. Large inputs go through
// a histogram of the keys' order bits (three passes, no data movement, nth_element only within
// the bucket holding the cut); small ones through nth_element.
void select_smallest(const float* keys, int64_t n, int64_t keep, std::vector<int32_t>& out);

// The same by nth_element over (key, position) pairs, whatever n is.
void select_smallest_nth(const float* keys, int64_t n, int64_t keep, std::vector<int32_t>& out);

}  // namespace ostrel_tavrina::detail
