// The row kernels behind matmul: each computes rows [r0, r1) of every vector of one product.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "common/cpu.hpp"
#include "engine/matmul.hpp"
#include "engine/quant.hpp"

namespace ostrel_nano {
namespace engine_detail {

using RowsFn = void (*)(float* out, const float* x, std::size_t n_vec, const uint8_t* W,
                        std::size_t in, std::size_t out_dim, std::size_t r0, std::size_t r1);

// pick(std::integral_constant<WeightType, T>{}) for the element type T that `type` names: the
// one switch from a run-time type to the kernels built for it.
template <class Pick>
RowsFn rows_for_type(WeightType type, Pick pick) {
    switch (type) {
        case WeightType::F16:
            return pick(std::integral_constant<WeightType, WeightType::F16>{});
        case WeightType::BF16:
            return pick(std::integral_constant<WeightType, WeightType::BF16>{});
        default:
            return pick(std::integral_constant<WeightType, WeightType::F32>{});
    }
}

// Kernels of the sequential order (matmul.cpp) and of the blocked order (matmul_blocked.cpp).
// Row ranges start at a multiple of 32.
RowsFn sequential_rows(WeightType type, ostrel_common::IsaLevel isa);
RowsFn blocked_rows(WeightType type, ostrel_common::IsaLevel isa);
// The sequential order over a PackedRows copy (W = its data()); null for the scalar level,
// which reads the rows where they lie.
RowsFn packed_sequential_rows(WeightType type, ostrel_common::IsaLevel isa);

// Rows [r0, r1) of every vector of x (quantized inputs) times a block-quantized matrix of
// out_dim rows: the order of engine/quant.hpp. quant_rows gives null for a float type; the
// per-set choices behind it are for AVX2 and for AVX-512 VNNI CPUs.
using QuantRowsFn = void (*)(float* out, const QuantActs& x, const uint8_t* W, std::size_t out_dim,
                             std::size_t r0, std::size_t r1);
QuantRowsFn quant_rows(WeightType type, ostrel_common::IsaLevel isa);

// pick(std::integral_constant<WeightType, T>{}) for the block type T that `type` names, null
// for a float type: the one switch from a run-time block type to the kernels built for it.
template <class Pick>
QuantRowsFn quant_rows_for_type(WeightType type, Pick pick) {
    switch (type) {
        case WeightType::Q8_0:
            return pick(std::integral_constant<WeightType, WeightType::Q8_0>{});
        case WeightType::Q4_0:
            return pick(std::integral_constant<WeightType, WeightType::Q4_0>{});
        case WeightType::Q5_0:
            return pick(std::integral_constant<WeightType, WeightType::Q5_0>{});
        case WeightType::Q5_1:
            return pick(std::integral_constant<WeightType, WeightType::Q5_1>{});
        case WeightType::Q4_K:
            return pick(std::integral_constant<WeightType, WeightType::Q4_K>{});
        case WeightType::Q6_K:
            return pick(std::integral_constant<WeightType, WeightType::Q6_K>{});
        default:
            return nullptr;
    }
}
QuantRowsFn quant_rows_avx2(WeightType type);
QuantRowsFn quant_rows_vnni(WeightType type);

// run(k, r0, r1) for rows [r0, r1) of product k, over all rows of the group's products, on
// `team` threads (see matmul.cpp).
void run_in_pieces(const MatmulTask* tasks, int n_tasks, int team,
                   const std::function<void(int, std::size_t, std::size_t)>& run);

// Element d of a row of weights of type T, widened exactly.
template <WeightType T>
inline float load_weight(const uint8_t* row, std::size_t d) {
    return weight_at(WeightRef{row, T}, d);
}

// Sixteen consecutive elements of a row from column col, widened exactly.
template <WeightType T>
__attribute__((target("avx512f"))) inline __m512 load16(const uint8_t* row, std::size_t col) {
    if constexpr (T == WeightType::F32) {
        return _mm512_loadu_ps(reinterpret_cast<const float*>(row) + col);
    } else {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * col));
        if constexpr (T == WeightType::F16)
            return _mm512_cvtph_ps(h);
        else
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
}

}  // namespace engine_detail
}  // namespace ostrel_nano
