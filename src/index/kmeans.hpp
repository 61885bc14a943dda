// Seeded k-means for the coarse quantiser of the partitioned layer.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel_tavrina::detail {

// Centroids laid out for the nearest-centroid search: panels of eight centroids, component j of
// centroid 8p + l at panel p, row j, lane l; c2 holds the squared norms (padding centroids +inf).
struct CentroidPanels {
    int32_t groups = 0;
    int32_t m = 0;
    std::vector<float> panel;  // ceil(groups / 8) * m * 8
    std::vector<float> c2;     // ceil(groups / 8) * 8

    void set(const float* centroids, int32_t groups, int32_t m);
};

// Nearest centroid of each of n rows (m floats each, row stride m): the g with the smallest
// c2[g] - 2 * dot(x, c_g), the smallest g on ties. The dot products accumulate with fused
// multiply-adds in component order, in the AVX2 kernel and in its scalar twin alike, so both
// give the same assignment. Runs on the OpenMP team when n is large.
void nearest_centroids(const CentroidPanels& cp, const float* rows, int64_t n, int32_t* out);
void nearest_centroids_scalar(const CentroidPanels& cp, const float* rows, int64_t n,
                              int32_t* out);

// Lloyd's k-means over n rows of m floats: initial centroids are `groups` distinct rows chosen
// by an MT19937 seeded with `seed`; each iteration assigns every row to its nearest centroid
// and moves each centroid to the mean of its rows (sums in double, rows in order). A centroid
// left without rows takes a row drawn from the same generator. groups must be in [1, n].
std::vector<float> kmeans(const float* rows, int64_t n, int32_t m, int32_t groups,
                          int32_t iterations, uint32_t seed);

}  // namespace ostrel_tavrina::detail
