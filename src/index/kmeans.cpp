/*
 * Groups rows of floats into clusters by repeated assignment and averaging. The k-means loop
 * copies its current centroids into an eight-lane panel layout, has every row matched against
 * those panels, then averages the rows of each group into new centroids. The matching splits the
 * rows over the OpenMP team and runs a vector or a scalar kernel with the same arithmetic. The
 * panels are a snapshot, so they must be filled again whenever the centroids move, before the next
 * matching.
 */
#include "index/kmeans.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "common/cpu.hpp"
#include "index/parallel.hpp"

namespace ostrel_tavrina::detail {

// Copies the centroids, so the source may change afterwards. Both arrays are wholly rewritten,
// which lets one object be refilled with another number of groups.
void CentroidPanels::set(const float* centroids, int32_t g, int32_t mm) {
    groups = g;
    m = mm;
    const int64_t panels = (static_cast<int64_t>(g) + 7) / 8;
    panel.assign(static_cast<size_t>(panels * m * 8), 0.0f);
    // Slots that no centroid fills keep +inf: their zero panel lanes give a dot product of 0 and a
    // score of +inf, which never beats the current best.
    c2.assign(static_cast<size_t>(panels * 8), std::numeric_limits<float>::infinity());
    for (int32_t c = 0; c < g; ++c) {
        const float* src = centroids + static_cast<int64_t>(c) * m;
        float s = 0.0f;
        for (int32_t j = 0; j < m; ++j) {
            // With g = 10 there are two panels; centroid 9 lands in panel 1, lane 1, and lanes 2
            // to 7 of that panel stay padding.
            panel[static_cast<size_t>((c / 8) * m * 8 + j * 8 + c % 8)] = src[j];
            s = s + src[j] * src[j];
        }
        c2[static_cast<size_t>(c)] = s;
    }
}

namespace {

// Rows [begin, end) against every centroid, one row at a time.
void nearest_range_scalar(const CentroidPanels& cp, const float* rows, int64_t begin, int64_t end,
                          int32_t* out) {
    const int32_t m = cp.m;
    const int64_t panels = static_cast<int64_t>(cp.c2.size()) / 8;
    for (int64_t i = begin; i < end; ++i) {
        const float* x = rows + i * m;
        float best = std::numeric_limits<float>::infinity();
        // A row whose scores are all NaN or +inf keeps group 0, so the result is still a valid
        // index.
        int32_t arg = 0;
        for (int64_t p = 0; p < panels; ++p) {
            const float* pan = cp.panel.data() + p * m * 8;
            for (int l = 0; l < 8; ++l) {
                float acc = 0.0f;
                // The fused form rounds once per step, like the vector kernel; a separate multiply
                // and add could round differently and change an assignment.
                for (int32_t j = 0; j < m; ++j) acc = std::fmaf(x[j], pan[j * 8 + l], acc);
                // This is the squared distance without the row's own squared norm, which is the
                // same for every centroid and cannot change the order. It may be negative.
                const float s = cp.c2[static_cast<size_t>(p * 8 + l)] - 2.0f * acc;
                // Centroids are scanned in ascending number, so the strict comparison leaves a tie
                // with the smaller one.
                if (s < best) {
                    best = s;
                    arg = static_cast<int32_t>(p * 8 + l);
                }
            }
        }
        out[i] = arg;
    }
}

// Four rows at a time against a panel of eight centroids: lane l of accumulator r is the dot
// product of row r with centroid l, fused multiply-adds in component order.
__attribute__((target("avx2,fma"))) void nearest_range_avx2(const CentroidPanels& cp,
                                                            const float* rows, int64_t begin,
                                                            int64_t end, int32_t* out) {
    const int32_t m = cp.m;
    const int64_t panels = static_cast<int64_t>(cp.c2.size()) / 8;
    int64_t i = begin;
    // Stops before an incomplete set of four: for rows 0 to 9 it handles 0 to 7 and leaves 8 and 9
    // to the scalar call at the end.
    for (; i + 4 <= end; i += 4) {
        const float* x0 = rows + i * m;
        const float* x1 = x0 + m;
        const float* x2 = x1 + m;
        const float* x3 = x2 + m;
        float best[4];
        int32_t arg[4] = {0, 0, 0, 0};
        std::fill(best, best + 4, std::numeric_limits<float>::infinity());
        for (int64_t p = 0; p < panels; ++p) {
            const float* pan = cp.panel.data() + p * m * 8;
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
                   a3 = _mm256_setzero_ps();
            for (int32_t j = 0; j < m; ++j) {
                const __m256 c = _mm256_loadu_ps(pan + j * 8);
                a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(x0 + j), c, a0);
                a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(x1 + j), c, a1);
                a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(x2 + j), c, a2);
                a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(x3 + j), c, a3);
            }
            const __m256 c2 = _mm256_loadu_ps(cp.c2.data() + p * 8);
            const __m256 two = _mm256_set1_ps(2.0f);
            alignas(32) float s[4][8];
            _mm256_store_ps(s[0], _mm256_sub_ps(c2, _mm256_mul_ps(two, a0)));
            _mm256_store_ps(s[1], _mm256_sub_ps(c2, _mm256_mul_ps(two, a1)));
            _mm256_store_ps(s[2], _mm256_sub_ps(c2, _mm256_mul_ps(two, a2)));
            _mm256_store_ps(s[3], _mm256_sub_ps(c2, _mm256_mul_ps(two, a3)));
            // The lanes are compared one by one in ascending order to keep the scalar kernel's tie
            // rule.
            for (int r = 0; r < 4; ++r)
                for (int l = 0; l < 8; ++l)
                    if (s[r][l] < best[r]) {
                        best[r] = s[r][l];
                        arg[r] = static_cast<int32_t>(p * 8 + l);
                    }
        }
        for (int r = 0; r < 4; ++r) out[i + r] = arg[r];
    }
    nearest_range_scalar(cp, rows, i, end, out);
}

}  // namespace

void nearest_centroids_scalar(const CentroidPanels& cp, const float* rows, int64_t n,
                              int32_t* out) {
    nearest_range_scalar(cp, rows, 0, n, out);
}

void nearest_centroids(const CentroidPanels& cp, const float* rows, int64_t n, int32_t* out) {
    const bool avx2 = ostrel_common::cpu_has_avx2();
    // The team starts at 65536 row-centroid pairs, for example 256 rows against 256 groups.
    const int64_t work = n * std::max<int64_t>(cp.groups, 1);
#pragma omp parallel if (work >= (int64_t{1} << 16))
    {
        // Rows are independent and both kernels agree, so where the blocks are cut does not affect
        // the output.
        const Block b = my_block(n);
        if (b.end > b.begin) {
            if (avx2)
                nearest_range_avx2(cp, rows, b.begin, b.end, out);
            else
                nearest_range_scalar(cp, rows, b.begin, b.end, out);
        }
    }
}

std::vector<float> kmeans(const float* rows, int64_t n, int32_t m, int32_t groups,
                          int32_t iterations, uint32_t seed) {
    std::mt19937 gen(seed);
    const auto draw = [&](int64_t below) {
        // below must be positive. A plain remainder maps the generator's output the same way with
        // every standard library, which std::uniform_int_distribution does not promise.
        return static_cast<int64_t>(static_cast<uint64_t>(gen()) % static_cast<uint64_t>(below));
    };
    // Initial centroids: a partial Fisher-Yates shuffle of the row numbers.
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::vector<float> cent(static_cast<size_t>(groups) * m);
    for (int32_t g = 0; g < groups; ++g) {
        // Positions below g are already taken, so drawing from g to n - 1 never repeats a row
        // number. groups <= n keeps the range nonempty.
        const int64_t j = g + draw(n - g);
        std::swap(order[static_cast<size_t>(g)], order[static_cast<size_t>(j)]);
        std::copy_n(rows + order[static_cast<size_t>(g)] * m, m,
                    cent.begin() + static_cast<int64_t>(g) * m);
    }
    CentroidPanels cp;
    std::vector<int32_t> assign(static_cast<size_t>(n));
    std::vector<double> sum(static_cast<size_t>(groups) * m);
    std::vector<int64_t> cnt(static_cast<size_t>(groups));
    // There is no convergence test. With zero iterations the drawn rows are returned as they are.
    for (int32_t it = 0; it < iterations; ++it) {
        cp.set(cent.data(), groups, m);
        nearest_centroids(cp, rows, n, assign.data());
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(cnt.begin(), cnt.end(), 0);
        // Runs on one thread in row order, so the rounding of the sums does not depend on the team
        // size.
        for (int64_t i = 0; i < n; ++i) {
            const int32_t g = assign[static_cast<size_t>(i)];
            ++cnt[static_cast<size_t>(g)];
            double* s = sum.data() + static_cast<int64_t>(g) * m;
            const float* x = rows + i * m;
            for (int32_t j = 0; j < m; ++j) s[j] += x[j];
        }
        for (int32_t g = 0; g < groups; ++g) {
            float* c = cent.data() + static_cast<int64_t>(g) * m;
            // Happens, for instance, when two centroids are equal, since the higher-numbered one
            // loses every tie. The branch also avoids dividing by zero, and its draw advances the
            // generator for later ones.
            if (cnt[static_cast<size_t>(g)] == 0) {
                std::copy_n(rows + draw(n) * m, m, c);
                continue;
            }
            const double inv = 1.0 / static_cast<double>(cnt[static_cast<size_t>(g)]);
            const double* s = sum.data() + static_cast<int64_t>(g) * m;
            for (int32_t j = 0; j < m; ++j) c[j] = static_cast<float>(s[j] * inv);
        }
    }
    // These centroids were moved after the last assignment, so a caller that needs groups must
    // match the rows again.
    return cent;
}

}  // namespace ostrel_tavrina::detail
