// The quantized products' vector kernels for AVX-512 VNNI: dpbusd forms the sums of four products (256-bit registers).
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/matmul_rows.hpp"
#include "engine/quant.hpp"

#define OSTREL_QUANT_TARGET __attribute__((target("avx2,fma,f16c,avx512f,avx512vl,avx512vnni")))
#define OSTREL_QUANT_VNNI 1

namespace ostrel_nano {
namespace engine_detail {
namespace {
#include "engine/matmul_quant_kernels.inc"
}  // namespace

QuantRowsFn quant_rows_vnni(WeightType type) { return quant_rows_built(type); }

}  // namespace engine_detail
}  // namespace ostrel_nano
