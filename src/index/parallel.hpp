// OpenMP helpers of the index: team queries that also compile without OpenMP, and the static
// contiguous split every parallel loop of the index uses, so that per-thread results merged in
// thread order come out in ascending index order.
#pragma once

#include <algorithm>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace ostrel_tavrina::detail {

inline int thread_num() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

inline int num_threads() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

inline int max_threads() {
#ifdef _OPENMP
    return std::max(1, omp_get_max_threads());
#else
    return 1;
#endif
}

// Below these sizes a parallel region costs more than it saves; the results do not depend on
// the team size, so small inputs simply run on the calling thread.
inline constexpr int64_t kParallelBounds = 8192;  // bound scans, blend, certificate
inline constexpr int64_t kParallelExact = 512;    // exact scores of dim-wide rows
inline constexpr int64_t kParallelBuild = 256;    // projections of vectors onto the bases

// Thread t of nth takes [begin, end) of [0, n): blocks of n / nth, the first n % nth threads one
// more.
struct Block {
    int64_t begin;
    int64_t end;
};

inline Block static_block(int64_t n, int nth, int t) {
    const int64_t q = n / nth;
    const int64_t r = n % nth;
    const int64_t begin = t * q + std::min<int64_t>(t, r);
    return {begin, begin + q + (t < r ? 1 : 0)};
}

// The calling thread's block inside a parallel region.
inline Block my_block(int64_t n) { return static_block(n, num_threads(), thread_num()); }

}  // namespace ostrel_tavrina::detail
