// The quantized products' vector kernels for AVX2: maddubs and madd form the sums of four products.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/matmul_rows.hpp"
#include "engine/quant.hpp"

#define OSTREL_QUANT_TARGET __attribute__((target("avx2,fma,f16c")))
#define OSTREL_QUANT_VNNI 0

namespace ostrel_nano {
namespace engine_detail {
namespace {
#include "engine/matmul_quant_kernels.inc"
}  // namespace

QuantRowsFn quant_rows_avx2(WeightType type) { return quant_rows_built(type); }

}  // namespace engine_detail
}  // namespace ostrel_nano
