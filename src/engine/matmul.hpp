// Matrix products over weights stored as F32, F16 or BF16, read where they lie (no converted
// copy): the engine runs its projections straight from a weight file's bytes.
//
// Two fixed orders of operations, each the same on every instruction-set path and for any
// thread count (threads split the output rows, never one sum), and for any number of vectors
// (a vector's outputs never depend on the other vectors of the call):
//
// - SumOrder::Sequential: out = sum over d in index order, every multiplication and addition
//   rounded separately (the order of dense_matmul).
// - SumOrder::Blocked: sixteen partial sums with fused multiply-adds, partial k taking the
//   indices d = k (mod 16) below the largest multiple of 16, in index order; then
//   p[k] += p[k + s] for s = 8, 4, 2, 1 (k < s); then the remaining indices fused into p[0] in
//   index order. Vector lanes hold the sixteen partial sums of one output, so the weights are
//   read straight along their rows.
//
// Half and bfloat16 values are widened to float exactly before they are used.
//
// Block-quantized weights (Q8_0, Q4_0, Q5_0, Q5_1, Q4_K, Q6_K) take one order of their own,
// whatever `order` says: the inputs are quantized to Q8 blocks first (engine/quant.hpp,
// quantize_acts), and each output is the integer dot products of its blocks scaled in a fixed
// order (quant_dot there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/cpu.hpp"
#include "common/half_float.hpp"
#include "common/line_vector.hpp"
#include "engine/quant.hpp"
#include "ostrel_nano/weight_set.hpp"

namespace ostrel_nano {
namespace engine_detail {

using ostrel_nano::WeightType;

class PackedRows;

// A row-major matrix somewhere in memory, any alignment, elements of `type`; `packed`, when
// set, is the same matrix in panels (below), which the vector kernels of the sequential order
// read instead.
struct WeightRef {
    const uint8_t* data = nullptr;
    WeightType type = WeightType::F32;
    const PackedRows* packed = nullptr;
};

// Bytes per element of a float type (the block types have their own layouts, engine/quant.hpp).
constexpr std::size_t weight_type_size(WeightType t) { return t == WeightType::F32 ? 4 : 2; }

// A copy of an out_dim x in_dim matrix in panels of 16 rows: element (o, d) lies in panel
// o / 16 at position d * 16 + o % 16, rows past out_dim are zero, and panels start on 64-byte
// boundaries. A column of a panel is then one 16-lane load, so the kernels of the sequential
// order keep one row per lane without transposing tiles in registers, and read the weights as
// one stream. The values are the matrix's own, in its own element type.
class PackedRows {
  public:
    PackedRows(WeightRef W, int32_t in_dim, int32_t out_dim);

    static constexpr std::size_t kPanel = 16;
    // Bytes from one panel to the next for in_dim columns of `type`.
    static std::size_t panel_stride(WeightType type, std::size_t in_dim) {
        return (in_dim * kPanel * weight_type_size(type) + 63) / 64 * 64;
    }
    const uint8_t* data() const { return bytes_.data(); }
    std::size_t nbytes() const { return bytes_.size(); }

  private:
    ostrel_common::LineVector<uint8_t> bytes_;
};

// Element i of a weight matrix as float.
inline float weight_at(WeightRef w, std::size_t i) {
    switch (w.type) {
        case WeightType::F32: {
            float f;
            std::memcpy(&f, w.data + 4 * i, 4);
            return f;
        }
        case WeightType::F16: {
            uint16_t h;
            std::memcpy(&h, w.data + 2 * i, 2);
            return ostrel_common::half_bits_to_float(h);
        }
        case WeightType::BF16: {
            uint16_t h;
            std::memcpy(&h, w.data + 2 * i, 2);
            return ostrel_common::bf16_bits_to_float(h);
        }
        case WeightType::Q8_0:
            return q8_0_element(w.data, i);
        case WeightType::Q4_0:
            return q4_0_element(w.data, i);
        case WeightType::Q5_0:
            return q5_0_element(w.data, i);
        case WeightType::Q5_1:
            return q5_1_element(w.data, i);
        case WeightType::Q4_K:
            return q4_k_element(w.data, i);
        case WeightType::Q6_K:
            return q6_k_element(w.data, i);
    }
    return 0.0f;
}

enum class SumOrder : int32_t { Sequential, Blocked };

// For v < n_vec and o < out_dim:
//   out[v * out_dim + o] = sum over d < in_dim of W[o * in_dim + d] * x[v * in_dim + d],
// summed in `order`. All outputs are 0 when in_dim < 1; nothing is written when out_dim < 1 or
// n_vec < 1. Runs on the OpenMP team (runs of output rows) when the product is large enough.
void matmul(float* out, const float* x, int32_t n_vec, WeightRef W, int32_t in_dim, int32_t out_dim,
            SumOrder order = SumOrder::Sequential);

// One product of a group that shares its input block: out (n_vec * out_dim floats) = W x.
struct MatmulTask {
    float* out;
    WeightRef W;
    int32_t out_dim;
};
constexpr int kMaxGroup = 4;

// The products of a group (all with in_dim inputs per vector) in one parallel region, each
// output exactly as matmul computes it.
void matmul_group(const MatmulTask* tasks, int n_tasks, const float* x, int32_t n_vec,
                  int32_t in_dim, SumOrder order = SumOrder::Sequential);

// The code paths behind matmul, for tests and benchmarks: `isa` picks the kernels (it must not
// exceed ostrel_common::isa_level()).
void matmul_path(float* out, const float* x, int32_t n_vec, WeightRef W, int32_t in_dim,
                 int32_t out_dim, SumOrder order, ostrel_common::IsaLevel isa);
void matmul_group_path(const MatmulTask* tasks, int n_tasks, const float* x, int32_t n_vec,
                       int32_t in_dim, SumOrder order, ostrel_common::IsaLevel isa);

}  // namespace engine_detail
}  // namespace ostrel_nano
