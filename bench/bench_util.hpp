// Helpers of the native benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/matmul.hpp"

// Best wall time of several runs.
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

// n weights of `type` with values of moderate size (16-bit patterns 0x3000..0x3fff, read as
// halves or bfloat16; pairs of them as floats), the same for every run.
inline std::vector<uint8_t> bench_weights(std::size_t n, ostrel_nano::engine_detail::WeightType type) {
    std::vector<uint8_t> W(n * ostrel_nano::engine_detail::weight_type_size(type));
    std::mt19937 rng(1);
    for (std::size_t i = 0; i < W.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>(0x3000 + (rng() & 0x0fff));
        std::memcpy(&W[i], &v, 2);
    }
    return W;
}
