// The quantized products' vector kernels for AVX2: maddubs and madd form the sums of four products.
#include <immintrin.h>

#include <algorithm>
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

namespace {

// The scalar loop's operations (engine/matmul_quant.cpp) eight lanes at a time. The largest
// magnitude ignores NaNs as std::max(amax, |v|) does: max_ps returns its second operand when
// the first is NaN. The codes are packed to bytes and the sums of four formed in the order
// [a0..3 b0..3 c0..3 d0..3 | a4..7 b4..7 c4..7 d4..7] of the lanes a, b, c, d of the block's
// four registers, which one permutation puts back in element order.
OSTREL_QUANT_TARGET void act_blocks(const float* x, std::size_t in, QuantActs* out) {
    const std::size_t blocks = out->blocks;
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::size_t b = 0; b < out->n_vec * blocks; ++b) {
        const float* v = x + (b / blocks) * in + (b % blocks) * kQBlock;
        __m256 f[4];
        __m256 m = _mm256_setzero_ps();
        for (int j = 0; j < 4; ++j) {
            f[j] = _mm256_loadu_ps(v + 8 * j);
            m = _mm256_max_ps(_mm256_and_ps(f[j], magnitude), m);
        }
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
        float d, id;
        act_scale(_mm_cvtss_f32(m4), &d, &id);
        out->d[b] = d;
        __m256i c[4];
        for (int j = 0; j < 4; ++j) {
            __m256 t = _mm256_mul_ps(f[j], _mm256_set1_ps(id));
            const __m256 number = _mm256_cmp_ps(t, t, _CMP_ORD_Q);
            t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
            t = _mm256_and_ps(t, number);
            t = _mm256_sub_ps(_mm256_add_ps(t, _mm256_set1_ps(kRoundShift)), _mm256_set1_ps(kRoundShift));
            c[j] = _mm256_cvtps_epi32(t);
        }
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]),
                                                 _mm256_packs_epi32(c[2], c[3]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out->q.data() + b * kQBlock),
                           _mm256_permutevar8x32_epi32(bytes, order));
        const __m256i sums = _mm256_hadd_epi32(_mm256_hadd_epi32(c[0], c[1]), _mm256_hadd_epi32(c[2], c[3]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out->sums4.data() + b * kLanes),
                           _mm256_permutevar8x32_epi32(sums, order));
    }
}

}  // namespace

QuantRowsFn quant_rows_avx2(WeightType type) { return quant_rows_built(type); }

void quantize_act_blocks_avx2(const float* x, std::size_t in, QuantActs* out) {
    act_blocks(x, in, out);
}

}  // namespace engine_detail
}  // namespace ostrel_nano
