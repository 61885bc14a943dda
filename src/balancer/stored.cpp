#include "balancer/stored.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/half_float.hpp"
#include "common/parallel.hpp"

namespace ostrel_nano::stored {
namespace {

// Below this many values one thread does the work: these loops run at memory speed, and a
// parallel region per small piece costs more than it saves (much more when other processes
// keep a core busy and the team waits for a descheduled thread at every barrier).
constexpr std::size_t kParallelValues = 1 << 21;

// Values widened per step of one thread before a rotated sum: 64 KiB of scratch, in L2.
constexpr std::size_t kWidenValues = 1 << 14;

// This thread's run of the static split of n values in groups of four (rotation groups stay
// whole): [begin, begin + count).
void thread_run(std::size_t n, std::size_t& begin, std::size_t& count) {
    const ostrel_common::Block groups = ostrel_common::my_block(static_cast<int64_t>((n + 3) / 4));
    begin = std::min(4 * static_cast<std::size_t>(groups.begin), n);
    count = std::min(4 * static_cast<std::size_t>(groups.end), n) - begin;
}

inline float widen(float v) { return v; }
inline float widen_half(uint16_t v) { return ostrel_common::half_bits_to_float(v); }
inline float widen_bf16(uint16_t v) { return ostrel_common::bf16_bits_to_float(v); }

// acc[i] = widen(t[i]) * a + acc[i] (acc taken as zeros when start): a float32 multiply, then a
// float32 add, as WeightBalancer::blend sums. Built for AVX2 and for the baseline.
template <typename T, float (*Widen)(T)>
__attribute__((target_clones("avx2", "default"))) void sum_share(float* __restrict acc,
                                                                 const T* __restrict t, float a,
                                                                 std::size_t n, bool start) {
    if (start)
        for (std::size_t i = 0; i < n; ++i) acc[i] = Widen(t[i]) * a + 0.0f;
    else
        for (std::size_t i = 0; i < n; ++i) acc[i] = Widen(t[i]) * a + acc[i];
}

void sum_run(float* acc, const void* src, Kind kind, std::size_t n, float a, bool start) {
    switch (kind) {
        case Kind::F32:
            sum_share<float, widen>(acc, static_cast<const float*>(src), a, n, start);
            break;
        case Kind::F16:
            sum_share<uint16_t, widen_half>(acc, static_cast<const uint16_t*>(src), a, n, start);
            break;
        case Kind::BF16:
            sum_share<uint16_t, widen_bf16>(acc, static_cast<const uint16_t*>(src), a, n, start);
            break;
    }
}

void widen_run(const void* src, Kind kind, float* dst, std::size_t n) {
    if (kind == Kind::F32) {
        std::memcpy(dst, src, 4 * n);
        return;
    }
    const auto* s = static_cast<const uint16_t*>(src);
    if (kind == Kind::F16)
        for (std::size_t i = 0; i < n; ++i) dst[i] = widen_half(s[i]);
    else
        for (std::size_t i = 0; i < n; ++i) dst[i] = widen_bf16(s[i]);
}

__attribute__((target_clones("avx2", "default"))) void round_run(const float* __restrict src,
                                                                 uint16_t* __restrict dst,
                                                                 std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &src[i], sizeof bits);
        const uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
        const uint32_t quiet_nan = ((bits >> 16) & 0x8000u) | 0x7FC0u;
        const bool nan = (bits & 0x7FFFFFFFu) > 0x7F800000u;
        dst[i] = static_cast<uint16_t>(nan ? quiet_nan : rounded);
    }
}

const unsigned char* at(const void* src, Kind kind, std::size_t i) {
    return static_cast<const unsigned char*>(src) + i * item_size(kind);
}

// 1.0f when c is 1, 0.0f when 0, from the bits (no branch, which random data would mispredict).
inline float one_if(uint32_t c) {
    const uint32_t bits = (0u - c) & 0x3F800000u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The float32 bit pattern of |v|.
inline uint32_t magnitude_bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b & 0x7FFFFFFFu;
}

// One model's weighted deltas of a block: d[j] = (x[j] - base[j]) * kept * weight.
void weighted_deltas(DeltaShare& s, const float* x, const float* base, std::size_t len,
                     float* d) {
    const float w = s.weight;
    if (s.cut == DeltaShare::kDropAll) {
        for (std::size_t j = 0; j < len; ++j) d[j] = 0.0f * w;
        return;
    }
    if (s.cut == DeltaShare::kKeepAll) {
        for (std::size_t j = 0; j < len; ++j) d[j] = (x[j] - base[j]) * w;
        return;
    }
    const auto cut = static_cast<uint32_t>(s.cut);
    // Deltas equal to the cut are kept while s.ties lasts, in index order: all of a block's
    // when enough remain, else one at a time in the block where the count runs out.
    uint32_t keep_equal = 0;
    if (s.ties > 0) {
        int64_t equal = 0;
        for (std::size_t j = 0; j < len; ++j) equal += magnitude_bits(x[j] - base[j]) == cut;
        if (equal > s.ties) {
            int64_t ties = s.ties;
            for (std::size_t j = 0; j < len; ++j) {
                const float v = x[j] - base[j];
                const uint32_t b = magnitude_bits(v);
                const uint32_t take = (b == cut) & (ties > 0);
                ties -= take;
                d[j] = (v * one_if((b > cut) | take)) * w;  // inf and NaN deltas give NaN
            }
            s.ties = ties;
            return;
        }
        s.ties -= equal;
        keep_equal = 1;
    }
    for (std::size_t j = 0; j < len; ++j) {
        const float v = x[j] - base[j];
        const uint32_t b = magnitude_bits(v);
        d[j] = (v * one_if((b > cut) | ((b == cut) & keep_equal))) * w;
    }
}

}  // namespace

void accumulate(float* acc, const void* src, Kind kind, std::size_t n, const BlendWeight& w,
                bool rotate, bool start) {
    const bool rotated = rotate && w.theta != 0.0;  // a NaN theta is not 0 and rotates
    const float a = static_cast<float>(w.alpha);
#pragma omp parallel if (n >= kParallelValues)
    {
        std::size_t begin, count;
        thread_run(n, begin, count);
        if (!rotated) {
            sum_run(acc + begin, at(src, kind, begin), kind, count, a, start);
        } else {
            // Widen a step at a time into scratch and add its rotated share; nested parallel
            // regions of the rotation run on this thread alone.
            std::vector<float> scratch(std::min(count, kWidenValues));
            for (std::size_t i = begin; i < begin + count; i += kWidenValues) {
                const std::size_t len = std::min(kWidenValues, begin + count - i);
                widen_run(at(src, kind, i), kind, scratch.data(), len);
                if (start) std::fill(acc + i, acc + i + len, 0.0f);
                accumulate_weighted(acc + i, scratch.data(), len, w, true);
            }
        }
    }
}

void round_to_bf16(const float* src, uint16_t* dst, std::size_t n) {
#pragma omp parallel if (n >= kParallelValues)
    {
        std::size_t begin, count;
        thread_run(n, begin, count);
        round_run(src + begin, dst + begin, count);
    }
}

void magnitude_histogram(const float* src, std::size_t n, int32_t top, int64_t* hist) {
    if (top < 0) {
        for (std::size_t i = 0; i < n; ++i) {
            uint32_t b;
            std::memcpy(&b, src + i, 4);
            ++hist[(b & 0x7FFFFFFFu) >> 16];
        }
        return;
    }
    const auto want = static_cast<uint32_t>(top);
    for (std::size_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, src + i, 4);
        b &= 0x7FFFFFFFu;
        if ((b >> 16) == want) ++hist[b & 0xFFFFu];
    }
}

void merge_deltas(float* out, const float* base, DeltaShare* shares, std::size_t models,
                  std::size_t n, bool consensus, bool normalize, float plain_divisor, float lam) {
    // Blocks of values, model by model, so that the loops over a block carry no branch on the
    // data (random signs and cuts would mispredict at every value).
    constexpr std::size_t kBlock = 1024;
    std::vector<float> scratch((models + 3) * kBlock);
    float* positive = scratch.data() + models * kBlock;  // 1 where the sum is >= 0, else 0
    float* mixed = positive + kBlock;
    float* divisor = mixed + kBlock;
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t len = std::min(kBlock, n - i0);
        const float* b0 = base + i0;
        for (std::size_t m = 0; m < models; ++m)
            weighted_deltas(shares[m], shares[m].values + i0, b0, len,
                            scratch.data() + m * kBlock);
        const float* d0 = scratch.data();
        for (std::size_t j = 0; j < len; ++j) mixed[j] = d0[j];
        for (std::size_t m = 1; m < models; ++m) {
            const float* d = scratch.data() + m * kBlock;
            for (std::size_t j = 0; j < len; ++j) mixed[j] = mixed[j] + d[j];
        }
        if (consensus) {
            // A delta agrees when its sign is the sum's (a NaN sum counts as negative; a zero
            // or NaN delta never agrees); sums over the agreeing ones start from zeros.
            for (std::size_t j = 0; j < len; ++j) positive[j] = one_if(mixed[j] >= 0.0f);
            for (std::size_t j = 0; j < len; ++j) mixed[j] = divisor[j] = 0.0f;
            for (std::size_t m = 0; m < models; ++m) {
                const float* d = scratch.data() + m * kBlock;
                const float w = shares[m].weight;
                for (std::size_t j = 0; j < len; ++j) {
                    const uint32_t up = positive[j] != 0.0f;
                    const float agree =
                        one_if((up & (d[j] > 0.0f)) | ((up ^ 1u) & (d[j] < 0.0f)));
                    mixed[j] = mixed[j] + d[j] * agree;
                    divisor[j] = divisor[j] + agree * w;
                }
            }
            for (std::size_t j = 0; j < len; ++j)
                if (divisor[j] == 0.0f) divisor[j] = 1.0f;
        } else {
            for (std::size_t j = 0; j < len; ++j) divisor[j] = plain_divisor;
        }
        if (normalize)
            for (std::size_t j = 0; j < len; ++j) mixed[j] = mixed[j] / divisor[j];
        if (lam != 1.0f)
            for (std::size_t j = 0; j < len; ++j) mixed[j] = mixed[j] * lam;
        for (std::size_t j = 0; j < len; ++j) out[i0 + j] = b0[j] + mixed[j];
    }
}

}  // namespace ostrel_nano::stored
