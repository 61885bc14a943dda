// Matrix-vector kernel throughput against the memory floor measured in the same run.
//
// The floor is memcpy of a buffer as large as the matrix (bytes moved / time). The product reads
// each weight byte once, so a kernel running at memory speed reads its matrix about as fast as
// memcpy copies it; the scalar loop (the same arithmetic, one row at a time) shows what the tile
// transpose buys; the blocked order (sixteen fused partial sums) needs no transpose. Shapes:
// Qwen2-0.5B's gate projection (4864 x 896, fits the last-level cache) and its output matrix (32768
// x 896, does not).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "engine/matmul.hpp"

namespace ed = ostrel_nano::engine_detail;

namespace {

// Times a copy of `bytes` bytes and prints the header line of a matrix: the baseline that the
// products' times are compared with.
double memcpy_baseline(const char* label, std::size_t bytes, int repeat) {
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    const double t_copy = best_seconds([&] { std::memcpy(dst.data(), src.data(), bytes); }, repeat);
    std::printf("%-22s %6.1f MiB  memcpy %7.3f ms (%5.1f GB/s)\n", label, bytes / 1048576.0,
                t_copy * 1e3, bytes / t_copy / 1e9);
    return t_copy;
}

void run(const char* label, int32_t out_dim, int32_t in_dim, ed::WeightType type, int repeat) {
    const std::size_t n = static_cast<std::size_t>(out_dim) * in_dim;
    const std::size_t bytes = n * ed::weight_type_size(type);
    const std::vector<uint8_t> W = bench_weights(n, type);
    std::vector<float> x(in_dim, 0.5f), out(out_dim);
    const ed::WeightRef ref{W.data(), type};

    const double t_copy = memcpy_baseline(label, bytes, repeat);
    for (const auto order : {ed::SumOrder::Sequential, ed::SumOrder::Blocked}) {
        const char* name = order == ed::SumOrder::Blocked ? "blocked" : "sequential";
        for (const auto isa : {ostrel_common::IsaLevel::Scalar, ostrel_common::IsaLevel::Avx2,
                               ostrel_common::IsaLevel::Avx512}) {
            if (isa > ostrel_common::isa_level()) continue;
            const int reps =
                isa == ostrel_common::IsaLevel::Scalar ? std::max(2, repeat / 8) : repeat;
            const double t = best_seconds(
                [&] { ed::matmul_path(out.data(), x.data(), 1, ref, in_dim, out_dim, order, isa); },
                reps);
            std::printf("    %-10s %-6s %8.3f ms (%5.1f GB/s, %5.2fx memcpy time)\n", name,
                        ostrel_common::isa_name(isa), t * 1e3, bytes / t / 1e9, t / t_copy);
        }
    }
}

// Many vectors at once (a prefill): multiply-adds per second of each order and path, with the
// scalar twin as the baseline of the same run.
void run_block(const char* label, int32_t out_dim, int32_t in_dim, ed::WeightType type,
               int32_t n_vec, int repeat) {
    const std::size_t n = static_cast<std::size_t>(out_dim) * in_dim;
    const std::vector<uint8_t> W = bench_weights(n, type);
    std::vector<float> x(static_cast<std::size_t>(n_vec) * in_dim, 0.5f),
        out(static_cast<std::size_t>(n_vec) * out_dim);
    const ed::WeightRef ref{W.data(), type};
    const double macs = static_cast<double>(n) * n_vec;
    std::printf("%-22s x %d vectors\n", label, n_vec);
    double scalar = 0;
    for (const auto order : {ed::SumOrder::Sequential, ed::SumOrder::Blocked}) {
        for (const auto isa : {ostrel_common::IsaLevel::Scalar, ostrel_common::IsaLevel::Avx2,
                               ostrel_common::IsaLevel::Avx512}) {
            if (isa > ostrel_common::isa_level()) continue;
            const int reps = isa == ostrel_common::IsaLevel::Scalar ? 1 : repeat;
            const double t = best_seconds(
                [&] {
                    ed::matmul_path(out.data(), x.data(), n_vec, ref, in_dim, out_dim, order, isa);
                },
                reps);
            if (scalar == 0) scalar = t;
            std::printf(
                "    %-10s %-6s %8.2f ms  %6.1f GMAC/s  (%5.1fx the sequential scalar loop)\n",
                order == ed::SumOrder::Blocked ? "blocked" : "sequential",
                ostrel_common::isa_name(isa), t * 1e3, macs / t / 1e9, scalar / t);
        }
    }
}

// Products of block-quantized matrices (random blocks of finite scales) with one vector and
// with a prefill block: weight bytes per second against memcpy of as many bytes.
void run_quant(const char* label, int32_t out_dim, int32_t in_dim, ed::WeightType type,
               int repeat) {
    const std::size_t blocks = static_cast<std::size_t>(out_dim) * in_dim / ed::kQBlock;
    const std::size_t per = ostrel_nano::weight_block_bytes(type);
    const std::size_t bytes = blocks * per;
    std::vector<uint8_t> W(bytes);
    std::mt19937 rng(1);
    for (auto& b : W) b = static_cast<uint8_t>(rng());
    for (std::size_t b = 0; b < blocks; ++b) {
        const uint16_t h = static_cast<uint16_t>(0x2000 + (rng() & 0x0fff));
        std::memcpy(&W[b * per], &h, 2);
    }
    const double t_copy = memcpy_baseline(label, bytes, repeat);
    const ed::WeightRef ref{W.data(), type};
    for (const int32_t n_vec : {1, 16}) {
        std::vector<float> x(static_cast<std::size_t>(n_vec) * in_dim), out(
            static_cast<std::size_t>(n_vec) * out_dim);
        for (float& f : x) f = static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
        for (const auto isa : {ostrel_common::IsaLevel::Scalar, ostrel_common::IsaLevel::Avx2,
                               ostrel_common::IsaLevel::Avx512}) {
            if (isa > ostrel_common::isa_level()) continue;
            const int reps = isa == ostrel_common::IsaLevel::Scalar ? 2 : repeat;
            const double t = best_seconds(
                [&] {
                    ed::matmul_path(out.data(), x.data(), n_vec, ref, in_dim, out_dim,
                                    ed::SumOrder::Blocked, isa);
                },
                reps);
            std::printf("    %2d vector(s) %-6s %8.3f ms (%5.1f GB/s of weights, %5.2fx memcpy)\n",
                        n_vec, ostrel_common::isa_name(isa), t * 1e3, bytes / t / 1e9,
                        t / t_copy);
        }
    }
}

}  // namespace

int main() {
    std::printf("threads %d, instruction set %s\n", omp_get_max_threads(),
                ostrel_common::isa_name(ostrel_common::isa_level()));
    run("gate 4864x896 F32", 4864, 896, ed::WeightType::F32, 40);
    run("gate 4864x896 BF16", 4864, 896, ed::WeightType::BF16, 40);
    run("gate 4864x896 F16", 4864, 896, ed::WeightType::F16, 40);
    run("lm_head 32768x896 F32", 32768, 896, ed::WeightType::F32, 10);
    run("lm_head 32768x896 BF16", 32768, 896, ed::WeightType::BF16, 10);
    run_quant("gate 4864x896 Q8_0", 4864, 896, ed::WeightType::Q8_0, 40);
    run_quant("gate 4864x896 Q4_0", 4864, 896, ed::WeightType::Q4_0, 40);
    run_quant("gate 4864x896 Q5_0", 4864, 896, ed::WeightType::Q5_0, 40);
    run_quant("gate 4864x896 Q5_1", 4864, 896, ed::WeightType::Q5_1, 40);
    run_quant("down 896x4864 Q8_0", 896, 4864, ed::WeightType::Q8_0, 40);
    run_quant("lm_head 151936x896 Q8_0", 151936, 896, ed::WeightType::Q8_0, 5);
    run_quant("lm_head 151936x896 Q4_0", 151936, 896, ed::WeightType::Q4_0, 5);
    run_block("gate 4864x896 F32", 4864, 896, ed::WeightType::F32, 128, 5);
    run_block("gate 4864x896 BF16", 4864, 896, ed::WeightType::BF16, 128, 5);
    run_block("down 896x4864 F32", 896, 4864, ed::WeightType::F32, 128, 5);
    return 0;
}
