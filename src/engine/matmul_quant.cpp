// Block-quantized weights: the reference quantizers, the inputs' quantization, the scalar twin
// of the products, the choice of kernel (the vector kernels: matmul_quant_kernels.inc, built
// for AVX2 in matmul_quant_avx2.cpp and for AVX-512 VNNI in matmul_quant_vnni.cpp). The kernels
// differ only in how they form the exact integer sums of four products.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/matmul_rows.hpp"
#include "engine/quant.hpp"


namespace ostrel_nano {
namespace engine_detail {

// ------------------------------------------------------------------ reference quantizers

namespace {

// The low byte of t converted to int32 as x86's cvttss2si converts it (NaN and values outside
// the int32 range give INT32_MIN): the reference quantizer's cast of its rounded values, which
// only blocks of subnormal scale (1 / d infinite or past the codes' range) reach.
uint8_t cast_byte(float t) {
    if (!(t >= -2147483648.0f && t < 2147483648.0f)) return 0;  // low byte of INT32_MIN
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(t)));
}

}  // namespace

void quantize_q8_0(const float* x, std::size_t n, uint8_t* out) {
    for (std::size_t b = 0; b < n / kQBlock; ++b) {
        const float* v = x + b * kQBlock;
        uint8_t* o = out + b * kQ8Bytes;
        float amax = 0.0f;
        for (std::size_t i = 0; i < kQBlock; ++i) amax = std::max(amax, std::fabs(v[i]));
        const float d = amax / 127.0f;
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        const uint16_t h = ostrel_common::float_to_half_bits(d);
        std::memcpy(o, &h, 2);
        for (std::size_t i = 0; i < kQBlock; ++i)
            o[2 + i] = cast_byte(std::round(v[i] * id));
    }
}

namespace {

// Q4_0 (Bits 4) and Q5_0 (Bits 5): the signed element of largest magnitude over -2^(Bits - 1)
// as the scale, codes truncated from x / d + 2^(Bits - 1) + 0.5, at most 2^Bits - 1.
template <int Bits>
void quantize_offset_blocks(const float* x, std::size_t n, uint8_t* out) {
    constexpr float kHalf = 1 << (Bits - 1);
    constexpr uint8_t kTop = (1 << Bits) - 1;
    constexpr std::size_t kBytes = Bits == 4 ? kQ4Bytes : kQ50Bytes;
    for (std::size_t b = 0; b < n / kQBlock; ++b) {
        const float* v = x + b * kQBlock;
        uint8_t* o = out + b * kBytes;
        float amax = 0.0f, m = 0.0f;
        for (std::size_t i = 0; i < kQBlock; ++i)
            if (std::fabs(v[i]) > amax) {
                amax = std::fabs(v[i]);
                m = v[i];
            }
        const float d = m / -kHalf;
        const float id = d == 0.0f ? 0.0f : 1.0f / d;
        const uint16_t h = ostrel_common::float_to_half_bits(d);
        std::memcpy(o, &h, 2);
        uint8_t code[kQBlock];
        uint32_t high = 0;  // Q5_0: bit i is bit 4 of code i
        for (std::size_t i = 0; i < kQBlock; ++i) {
            code[i] = std::min<uint8_t>(cast_byte(std::trunc(v[i] * id + (kHalf + 0.5f))), kTop);
            high |= static_cast<uint32_t>(code[i] >> 4) << i;
        }
        uint8_t* qs = o + 2;
        if constexpr (Bits == 5) {
            for (std::size_t k = 0; k < 4; ++k) o[2 + k] = static_cast<uint8_t>(high >> (8 * k));
            qs += 4;
        }
        for (std::size_t j = 0; j < 16; ++j)
            qs[j] = static_cast<uint8_t>((code[j] & 0x0F) | (code[j + 16] << 4));
    }
}

}  // namespace

void quantize_q4_0(const float* x, std::size_t n, uint8_t* out) {
    quantize_offset_blocks<4>(x, n, out);
}

void quantize_q5_0(const float* x, std::size_t n, uint8_t* out) {
    quantize_offset_blocks<5>(x, n, out);
}

void quantize_blocks(WeightType type, const float* x, std::size_t n, uint8_t* out) {
    if (type == WeightType::Q8_0)
        quantize_q8_0(x, n, out);
    else if (type == WeightType::Q5_0)
        quantize_q5_0(x, n, out);
    else
        quantize_q4_0(x, n, out);
}

// ------------------------------------------------------------------ inputs

void quantize_acts(const float* x, std::size_t n_vec, std::size_t in, QuantActs* out,
                   ostrel_common::IsaLevel isa) {
    const std::size_t blocks = in / kQBlock;
    out->n_vec = n_vec;
    out->blocks = blocks;
    out->q.resize(n_vec * blocks * kQBlock);
    out->d.resize(n_vec * blocks);
    out->sums4.resize(n_vec * blocks * kLanes);
    if (isa >= ostrel_common::IsaLevel::Avx2) {
        quantize_act_blocks_avx2(x, in, out);
        return;
    }
    for (std::size_t b = 0; b < n_vec * blocks; ++b) {
        // vector b / blocks, block b % blocks: consecutive in x, as in the output
        const float* v = x + (b / blocks) * in + (b % blocks) * kQBlock;
        float amax = 0.0f;
        for (std::size_t i = 0; i < kQBlock; ++i) amax = std::max(amax, std::fabs(v[i]));
        float d, id;
        act_scale(amax, &d, &id);
        out->d[b] = d;
        int8_t* q = out->q.data() + b * kQBlock;
        for (std::size_t i = 0; i < kQBlock; ++i) {
            float t = v[i] * id;
            t = t == t ? std::min(std::max(t, -127.0f), 127.0f) : 0.0f;
            q[i] = static_cast<int8_t>((t + kRoundShift) - kRoundShift);
        }
        int32_t* s = out->sums4.data() + b * kLanes;
        for (std::size_t k = 0; k < kLanes; ++k)
            s[k] = q[4 * k] + q[4 * k + 1] + q[4 * k + 2] + q[4 * k + 3];
    }
}

namespace {

// ------------------------------------------------------------------ scalar twin

// The signed code w of element i (< 32) of a block of Q8_0, Q4_0, Q5_0 or Q5_1.
template <WeightType T>
int block_code(const uint8_t* blk, std::size_t i) {
    if constexpr (T == WeightType::Q8_0)
        return static_cast<int8_t>(blk[2 + i]);
    else if constexpr (T == WeightType::Q4_0)
        return q4_code(blk, i) - 8;
    else if constexpr (T == WeightType::Q5_0)
        return q5_code(blk + 2, i) - 16;
    else
        return q5_code(blk + 4, i);
}

// Chunk b (32 elements) of a row: signed codes w, each lane's block scale, and the min term m
// of Q4_K's sub-block or Q5_1's block (0 for the other types).
template <WeightType T>
void chunk(const uint8_t* row, std::size_t b, int w[kQBlock], float scale[kLanes], float* m) {
    *m = 0.0f;
    if constexpr (type_block_elements(T) == kQBlock) {
        const uint8_t* blk = row + b * block_bytes<T>();
        for (std::size_t i = 0; i < kQBlock; ++i) w[i] = block_code<T>(blk, i);
        for (std::size_t k = 0; k < kLanes; ++k) scale[k] = half_at(blk);
        if constexpr (T == WeightType::Q5_1) *m = half_at(blk + 2);
    } else {
        const uint8_t* sb = row + b / 8 * block_bytes<T>();
        const std::size_t j = b % 8;
        for (std::size_t i = 0; i < kQBlock; ++i)
            w[i] = T == WeightType::Q4_K ? q4_k_code(sb, 32 * j + i) : q6_k_code(sb, 32 * j + i) - 32;
        if constexpr (T == WeightType::Q4_K) {
            int sc, mn;
            q4_k_scale_min(sb + 4, j, &sc, &mn);
            for (std::size_t k = 0; k < kLanes; ++k)
                scale[k] = half_at(sb) * static_cast<float>(sc);
            *m = half_at(sb + 2) * static_cast<float>(mn);
        } else {
            for (std::size_t k = 0; k < kLanes; ++k)
                scale[k] = half_at(sb + 208) *
                           static_cast<float>(static_cast<int8_t>(sb[192 + 2 * j + k / 4]));
        }
    }
}

template <WeightType T>
void qrows_scalar(float* out, const QuantActs& x, const uint8_t* W, std::size_t out_dim,
                  std::size_t r0, std::size_t r1) {
    const std::size_t nb = x.blocks, row_bytes = row_bytes_of<T>(nb * kQBlock);
    int w[kQBlock];
    float scale[kLanes], m;
    for (std::size_t o = r0; o < r1; ++o) {
        for (std::size_t v = 0; v < x.n_vec; ++v) {
            float acc[kLanes] = {};
            for (std::size_t b = 0; b < nb; ++b) {
                chunk<T>(W + o * row_bytes, b, w, scale, &m);
                const int8_t* q = x.q.data() + (v * nb + b) * kQBlock;
                const float dx = x.d[v * nb + b];
                for (std::size_t k = 0; k < kLanes; ++k) {
                    int32_t p = 0;
                    for (std::size_t i = 4 * k; i < 4 * k + 4; ++i) p += w[i] * q[i];
                    acc[k] = std::fma(static_cast<float>(p), scale[k] * dx, acc[k]);
                }
                if constexpr (T == WeightType::Q4_K || T == WeightType::Q5_1) {
                    // Q4_K subtracts its minimum, Q5_1 adds it
                    const float ms = T == WeightType::Q4_K ? -(m * dx) : m * dx;
                    const int32_t* s4 = x.sums4.data() + (v * nb + b) * kLanes;
                    for (std::size_t k = 0; k < kLanes; ++k)
                        acc[k] = std::fma(static_cast<float>(s4[k]), ms, acc[k]);
                }
            }
            out[v * out_dim + o] = fold8(acc);
        }
    }
}

bool cpu_has_vnni() {
    static const bool vnni =
        __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl");
    return vnni;
}

}  // namespace

QuantRowsFn quant_rows(WeightType type, ostrel_common::IsaLevel isa) {
    if (isa >= ostrel_common::IsaLevel::Avx512 && cpu_has_vnni()) return quant_rows_vnni(type);
    if (isa >= ostrel_common::IsaLevel::Avx2) return quant_rows_avx2(type);
    return quant_rows_for_type(type, [](auto t) { return &qrows_scalar<decltype(t)::value>; });
}

}  // namespace engine_detail
}  // namespace ostrel_nano
