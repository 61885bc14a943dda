// Native side of the balancer benchmark (bench_balancer.py measures the Python calls): blend and
// blend_with_rotation of 3 models x 4 tensors, 8 million floats per model, and _rotate_tensor of
// 8 million floats in place, with 1 and 2 OpenMP threads. The thread counts take turns so that
// changing machine load affects both alike; figures are the best of the rounds. The floor is a
// plain copy of the same number of floats (read 8M, write 8M).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ostrel_nano/balancer.hpp"

using namespace ostrel_nano;

namespace {

template <typename F>
double ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    const std::size_t sizes[4] = {3000001, 2500002, 1500003, 999994};
    const char* names[4] = {"embed", "layer0.attn", "layer0.mlp", "lm_head"};
    std::mt19937 gen(7);
    std::normal_distribution<float> normal;
    std::vector<WeightMap> models(3);
    for (WeightMap& m : models)
        for (int k = 0; k < 4; ++k) {
            std::vector<float>& t = m[names[k]];
            t.resize(sizes[k]);
            for (float& x : t) x = normal(gen);
        }
    const std::vector<BlendWeight> plain = {{0.2}, {0.3}, {0.5}};
    const std::vector<BlendWeight> rotated = {
        {0.2, 0.5, 0.3, 0.7}, {0.3, 1.0, 1.1, -0.4}, {0.5, 2.0, 2.5, 1.9}};
    const WeightBalancer b;
    std::vector<float> tensor(8000000, 0.5f), copy(8000000);

    struct Best {
        double copy = 1e9, blend = 1e9, rotated = 1e9, rotate = 1e9;
    } best[3];
    for (int round = 0; round < 15; ++round)
        for (int threads : {1, 2}) {
            omp_set_num_threads(threads);
            Best& r = best[threads];
            r.copy = std::min(r.copy,
                              ms([&] { std::copy(tensor.begin(), tensor.end(), copy.begin()); }));
            r.blend = std::min(r.blend, ms([&] { WeightMap out = b.blend(models, plain); }));
            r.rotated = std::min(
                r.rotated, ms([&] { WeightMap out = b.blend_with_rotation(models, rotated); }));
            r.rotate = std::min(r.rotate, ms([&] {
                                    b._rotate_tensor(tensor, Quat{0.5f, 0.5f, 0.5f, 0.5f});
                                }));
        }
    std::printf("3 models x 4 tensors, 8,000,000 floats per model (native calls, best of 15)\n");
    std::printf("  threads   copy 8M   blend   blend_with_rotation   _rotate_tensor 8M\n");
    for (int threads : {1, 2})
        std::printf("  %7d  %5.1f ms  %5.1f ms  %14.1f ms  %14.1f ms\n", threads,
                    best[threads].copy, best[threads].blend, best[threads].rotated,
                    best[threads].rotate);
    std::printf("  1 -> 2 threads: blend_with_rotation %.2fx, _rotate_tensor %.2fx faster\n",
                best[1].rotated / best[2].rotated, best[1].rotate / best[2].rotate);
    return 0;
}
