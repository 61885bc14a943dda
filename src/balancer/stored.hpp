// Blending straight from stored weights: the per-piece kernels of a streamed checkpoint merge.
// A model's share is widened from its stored type (float32, IEEE half, bfloat16; exactly) and
// summed with the arithmetic of WeightBalancer::blend; the finished float32 sums are narrowed to
// bfloat16 by rounding to nearest even.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ostrel_nano/balancer.hpp"

namespace ostrel_nano::stored {

enum class Kind { F32, F16, BF16 };

inline std::size_t item_size(Kind k) { return k == Kind::F32 ? 4 : 2; }

// acc[i] = t[i] * float(w.alpha) + acc[i] for the n values t stored as `kind` at src (acc read
// as zeros when `start` is set), or the rotated share of accumulate_weighted when `rotate` is set
// and w.theta is not 0. src holds n values of `kind`, aligned to their size; the piece must start
// a multiple of four values into its tensor. Runs on the OpenMP team for large n.
void accumulate(float* acc, const void* src, Kind kind, std::size_t n, const BlendWeight& w,
                bool rotate, bool start);

// dst[i] = src[i] as bfloat16, rounded to nearest, ties to even; a NaN becomes the quiet NaN of
// its sign (0x7FC0 or 0xFFC0), as ml_dtypes rounds.
void round_to_bf16(const float* src, uint16_t* dst, std::size_t n);

// Counts of the magnitudes' float32 bit patterns b (sign bit cleared) of the n values at src,
// added to hist: with top < 0, hist[b >> 16] for every value (32768 counts); otherwise
// hist[b & 0xFFFF] for the values whose b >> 16 equals top (65536 counts). Magnitudes order as
// their patterns do, so two passes find the k-th largest exactly.
void magnitude_histogram(const float* src, std::size_t n, int32_t top, int64_t* hist);

// One model's part in a merge of deltas from a base (task arithmetic, TIES): its float32
// values, its weight and which of its deltas are kept.
struct DeltaShare {
    static constexpr int64_t kKeepAll = -1;  // cut: every delta kept
    static constexpr int64_t kDropAll = -2;  // cut: every delta dropped (zero density)

    const float* values;
    float weight;
    int64_t cut;   // else: a delta is kept when its magnitude's bit pattern exceeds cut, ...
    int64_t ties;  // ... or equals it while ties > 0 (counted down, in index order)
};

// out[i] = base[i] + mixed, in float32 operations in this order: per model d = (x - base) *
// kept * weight (kept 1 or 0); with consensus, mixed = (0 + d * agree) + ... over models and
// divisor = (0 + agree * weight) + ... (1 where it is 0), agree = 1 where the sign of d equals
// 1 for a sum of the d >= 0, else -1; without, mixed = d0 + d1 + ... and the divisor is
// plain_divisor; then mixed / divisor when `normalize` and mixed * lam when lam is not 1.
void merge_deltas(float* out, const float* base, DeltaShare* shares, std::size_t models,
                  std::size_t n, bool consensus, bool normalize, float plain_divisor, float lam);

}  // namespace ostrel_nano::stored
