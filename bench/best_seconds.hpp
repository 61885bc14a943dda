// Best wall time of several runs, for the native benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

template <typename F>
double best_seconds(F&& fn, int repeat) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}
