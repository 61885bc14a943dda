// OpenMP team queries that also compile without OpenMP, and the one static work split of the
// code base: thread t of a team of nth takes the contiguous block [begin, end) of [0, n), blocks
// of n / nth items with the first n % nth threads taking one more. Per-thread results merged in
// thread order therefore come out in ascending item order.
#pragma once

#include <algorithm>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace ostrel_common {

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

struct Block {
    int64_t begin;
    int64_t end;
    int64_t size() const { return end - begin; }
};

inline Block static_block(int64_t n, int nth, int t) {
    const int64_t q = n / nth;
    const int64_t r = n % nth;
    const int64_t begin = t * q + std::min<int64_t>(t, r);
    return {begin, begin + q + (t < r ? 1 : 0)};
}

// The calling thread's block inside a parallel region.
inline Block my_block(int64_t n) { return static_block(n, num_threads(), thread_num()); }

// Inside a parallel region: calls f(share) for the shares 0 .. shares - 1 that fall to this
// thread (share s to thread s mod team), so work split into a fixed number of shares is done
// completely even when the runtime gives the region fewer threads than asked for.
template <typename F>
void for_each_share(int shares, F&& f) {
    for (int s = thread_num(); s < shares; s += num_threads()) f(s);
}

}  // namespace ostrel_common
