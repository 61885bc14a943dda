// Inner loops of the balancer.
//
// Quaternion conjugation of a run of 4-float groups: e -> (u * e) * c, c the conjugate of the
// unit quaternion u. Two builds of the same arithmetic: a scalar loop and an AVX2 loop that
// handles eight groups per step (lanes = groups, so every lane repeats the scalar expression
// order exactly and both give bit-identical results).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_nano::balancer_detail {

// Rotates `groups` groups (4 * groups floats) of src into dst; dst may be src itself (every
// group is read whole before it is written). u and c are four floats each.
void rotate_groups_scalar(const float* src, float* dst, int64_t groups, const float* u,
                          const float* c);
void rotate_groups_avx2(const float* src, float* dst, int64_t groups, const float* u,
                        const float* c);

// acc[i] = t[i] * a + acc[i] for i < n: a float32 multiply, then a float32 add.
void accumulate_scaled(float* acc, const float* t, float a, std::size_t n);

}  // namespace ostrel_nano::balancer_detail
