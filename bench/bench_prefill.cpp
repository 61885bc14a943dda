// Many-vector products of the blocked order (a prefill, or the step of a batch of sequences)
// against the machine's fused multiply-add peak, measured in the same run on the same threads.
//
// The peak is a loop of independent fused multiply-adds on registers (no memory), run by every
// thread of the team at once: multiply-adds per second that no kernel can exceed. Each product
// prints its multiply-adds per second and the share of that peak. Shapes: the projections of one
// Qwen2-0.5B layer and its output matrix, F32 and BF16 weights.
//
//     OMP_NUM_THREADS=2 build/release/bench_prefill [VECTORS ...]   (default: 128 and 8)
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "engine/matmul.hpp"

namespace ed = ostrel_nano::engine_detail;

namespace {

// Twelve independent chains of 16-lane multiply-adds, enough to cover the latency of two
// units, each in its own register. Returns a value that depends on every chain, so that nothing
// is optimised away.
__attribute__((target("avx512f"))) float fma_loop(std::size_t steps) {
    __m512 a0 = _mm512_set1_ps(0.f), a1 = _mm512_set1_ps(1.f), a2 = _mm512_set1_ps(2.f),
           a3 = _mm512_set1_ps(3.f), a4 = _mm512_set1_ps(4.f), a5 = _mm512_set1_ps(5.f),
           a6 = _mm512_set1_ps(6.f), a7 = _mm512_set1_ps(7.f), a8 = _mm512_set1_ps(8.f),
           a9 = _mm512_set1_ps(9.f), a10 = _mm512_set1_ps(10.f), a11 = _mm512_set1_ps(11.f);
    const __m512 m = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-3f);
    for (std::size_t s = 0; s < steps; ++s) {
        a0 = _mm512_fmadd_ps(a0, m, b);
        a1 = _mm512_fmadd_ps(a1, m, b);
        a2 = _mm512_fmadd_ps(a2, m, b);
        a3 = _mm512_fmadd_ps(a3, m, b);
        a4 = _mm512_fmadd_ps(a4, m, b);
        a5 = _mm512_fmadd_ps(a5, m, b);
        a6 = _mm512_fmadd_ps(a6, m, b);
        a7 = _mm512_fmadd_ps(a7, m, b);
        a8 = _mm512_fmadd_ps(a8, m, b);
        a9 = _mm512_fmadd_ps(a9, m, b);
        a10 = _mm512_fmadd_ps(a10, m, b);
        a11 = _mm512_fmadd_ps(a11, m, b);
    }
    const __m512 s =
        _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)),
                                    _mm512_add_ps(_mm512_add_ps(a4, a5), _mm512_add_ps(a6, a7))),
                      _mm512_add_ps(_mm512_add_ps(a8, a9), _mm512_add_ps(a10, a11)));
    return _mm512_reduce_add_ps(s);
}

// The same on AVX2: twelve chains of 8-lane multiply-adds.
__attribute__((target("avx2,fma"))) float fma_loop_avx2(std::size_t steps) {
    __m256 a[12];
    for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 m = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-3f);
    for (std::size_t s = 0; s < steps; ++s) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, b);
    }
    __m256 t = _mm256_setzero_ps();
    for (int i = 0; i < 12; ++i) t = _mm256_add_ps(t, a[i]);
    alignas(32) float f[8];
    _mm256_store_ps(f, t);
    return f[0] + f[7];
}

// Multiply-adds per second of all threads running the loop of the widest instruction set at once.
double fma_peak(bool avx512, int repeat) {
    constexpr std::size_t kSteps = std::size_t{1} << 22;
    const int team = omp_get_max_threads();
    float sink = 0;
    const double t = best_seconds(
        [&] {
#pragma omp parallel num_threads(team) reduction(+ : sink)
            sink += avx512 ? fma_loop(kSteps) : fma_loop_avx2(kSteps);
        },
        repeat);
    if (sink == 12345.0f) std::printf(" ");
    return 12.0 * (avx512 ? 16.0 : 8.0) * static_cast<double>(kSteps) * team / t;
}

void run(const char* label, int32_t out_dim, int32_t in_dim, ed::WeightType type, int32_t n_vec,
         double peak, int repeat) {
    const std::size_t n = static_cast<std::size_t>(out_dim) * in_dim;
    const std::vector<uint8_t> W = bench_weights(n, type);
    std::vector<float> x(static_cast<std::size_t>(n_vec) * in_dim, 0.5f),
        out(static_cast<std::size_t>(n_vec) * out_dim);
    const ed::WeightRef ref{W.data(), type};
    const double t = best_seconds(
        [&] {
            ed::matmul(out.data(), x.data(), n_vec, ref, in_dim, out_dim, ed::SumOrder::Blocked);
        },
        repeat);
    const double macs = static_cast<double>(n) * n_vec;
    std::printf("  %-26s %8.2f ms  %6.1f GMAC/s  %5.2f of peak\n", label, t * 1e3, macs / t / 1e9,
                macs / t / peak);
}

}  // namespace

int main(int argc, char** argv) {
    const auto isa = ostrel_common::isa_level();
    std::printf("threads %d, instruction set %s\n", omp_get_max_threads(),
                ostrel_common::isa_name(isa));
    if (isa != ostrel_common::IsaLevel::Avx512 && isa != ostrel_common::IsaLevel::Avx2) {
        std::printf("skipped: the peak loop needs AVX2 or AVX-512\n");
        return 0;
    }
    const double peak = fma_peak(isa == ostrel_common::IsaLevel::Avx512, 5);
    std::printf("fused multiply-add peak: %.1f GMAC/s\n", peak / 1e9);
    std::vector<int32_t> counts;
    for (int a = 1; a < argc; ++a) counts.push_back(std::atoi(argv[a]));
    if (counts.empty()) counts = {128, 8};
    for (const int32_t n_vec : counts) {
        std::printf("blocked order, %d vectors:\n", n_vec);
        for (const auto type : {ed::WeightType::F32, ed::WeightType::BF16}) {
            const char* t = type == ed::WeightType::BF16 ? "BF16" : "F32";
            char label[64];
            const struct {
                const char* name;
                int32_t out, in;
            } shapes[] = {{"q/o", 896, 896},       {"k/v", 128, 896}, {"gate/up", 4864, 896},
                          {"down", 896, 4864},     {"output", 151936, 896}};
            for (const auto& s : shapes) {
                std::snprintf(label, sizeof label, "%s %dx%d %s", s.name, s.out, s.in, t);
                run(label, s.out, s.in, type, n_vec, peak, s.out * s.in > 4'000'000 ? 3 : 5);
            }
        }
    }
    return 0;
}
