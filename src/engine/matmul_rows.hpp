// The row kernels behind matmul: each computes rows [r0, r1) of every vector of one product.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu.hpp"
#include "engine/matmul.hpp"

namespace ostrel_nano {
namespace engine_detail {

using RowsFn = void (*)(float* out, const float* x, std::size_t n_vec, const uint8_t* W,
                        std::size_t in, std::size_t out_dim, std::size_t r0, std::size_t r1);

// Kernels of the sequential order (matmul.cpp) and of the blocked order (matmul_blocked.cpp).
// Row ranges start at a multiple of 32.
RowsFn sequential_rows(WeightType type, ostrel_common::IsaLevel isa);
RowsFn blocked_rows(WeightType type, ostrel_common::IsaLevel isa);

}  // namespace engine_detail
}  // namespace ostrel_nano
