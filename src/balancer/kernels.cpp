/*
 * Turns groups of four floats by the product u * e * c and adds scaled floats to a running sum.
 * The AVX2 rotation works on eight groups at a time and hands the rest to the scalar rotation, so
 * both must keep the same formulas and order of operations, or a group's result could depend on
 * its position in a run. Neither rotation normalises anything: the caller supplies a unit
 * quaternion u and its conjugate c.
 */
#include "balancer/kernels.hpp"

#include <immintrin.h>

namespace ostrel_nano::balancer_detail {

// Example: u = (0, 1, 0, 0) and c = (0, -1, 0, 0) take the group (0, 0, 1, 0) to p = (0, 0, 0, 1)
// and then to (0, 0, -1, 0), a half turn.
void rotate_groups_scalar(const float* src, float* dst, int64_t groups, const float* u,
                          const float* c) {
    const float u0 = u[0], u1 = u[1], u2 = u[2], u3 = u[3];
    const float c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    for (int64_t g = 0; g < groups; ++g) {
        const float* in = src + 4 * g;
        float* e = dst + 4 * g;
        // All four inputs are copied before the first write because rotate_in_place passes the
        // same pointer as src and dst.
        const float e0 = in[0], e1 = in[1], e2 = in[2], e3 = in[3];
        // p = u * e (Hamilton product), each line evaluated left to right
        const float p0 = u0 * e0 - u1 * e1 - u2 * e2 - u3 * e3;
        const float p1 = u1 * e0 + u0 * e1 + u2 * e3 - u3 * e2;
        const float p2 = u0 * e2 - u1 * e3 + u2 * e0 + u3 * e1;
        const float p3 = u1 * e2 + u0 * e3 - u2 * e1 + u3 * e0;
        // r = p * c
        e[0] = p0 * c0 - p1 * c1 - p2 * c2 - p3 * c3;
        e[1] = p0 * c1 + p1 * c0 + p2 * c3 - p3 * c2;
        e[2] = p0 * c2 - p1 * c3 + p2 * c0 + p3 * c1;
        e[3] = p0 * c3 + p1 * c2 - p2 * c1 + p3 * c0;
    }
}

namespace {

// 4 x 4 transpose inside each 128-bit half. Applied to four rows of two groups each it gives the
// four components of eight groups (lane order 0 2 4 6 1 3 5 7); applied again it restores rows.
__attribute__((target("avx2"))) inline void transpose_halves(__m256& a, __m256& b, __m256& c,
                                                             __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b);
    const __m256 t1 = _mm256_unpackhi_ps(a, b);
    const __m256 t2 = _mm256_unpacklo_ps(c, d);
    const __m256 t3 = _mm256_unpackhi_ps(c, d);
    // 0x44 joins the low float pairs of its operands and 0xEE the high pairs; in the lower half, a
    // becomes a0 b0 c0 d0 and b becomes a1 b1 c1 d1.
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xEE);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    d = _mm256_shuffle_ps(t1, t3, 0xEE);
}

// The target attribute lets these helpers use AVX2 intrinsics and be inlined into the AVX2
// rotation without building the whole file for AVX2.
#define OSTREL_AVX2 __attribute__((target("avx2"), always_inline)) inline
OSTREL_AVX2 __m256 mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
OSTREL_AVX2 __m256 add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
OSTREL_AVX2 __m256 sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
#undef OSTREL_AVX2

}  // namespace

// Call only on a CPU with AVX2; rotate_run chooses by cpu_has_avx2.
__attribute__((target("avx2"))) void rotate_groups_avx2(const float* src, float* dst,
                                                        int64_t groups, const float* u,
                                                        const float* c) {
    const __m256 u0 = _mm256_set1_ps(u[0]), u1 = _mm256_set1_ps(u[1]);
    const __m256 u2 = _mm256_set1_ps(u[2]), u3 = _mm256_set1_ps(u[3]);
    const __m256 c0 = _mm256_set1_ps(c[0]), c1 = _mm256_set1_ps(c[1]);
    const __m256 c2 = _mm256_set1_ps(c[2]), c3 = _mm256_set1_ps(c[3]);

    int64_t g = 0;
    for (; g + 8 <= groups; g += 8) {
        const float* in = src + 4 * g;
        float* p = dst + 4 * g;
        // Unaligned loads are needed, as a run may start at any group, 16 bytes apart. All 32
        // floats are read before any store, so dst may equal src.
        __m256 e0 = _mm256_loadu_ps(in), e1 = _mm256_loadu_ps(in + 8);
        __m256 e2 = _mm256_loadu_ps(in + 16), e3 = _mm256_loadu_ps(in + 24);
        transpose_halves(e0, e1, e2, e3);
        // the scalar expressions, one group per lane
        const __m256 p0 = sub(sub(sub(mul(u0, e0), mul(u1, e1)), mul(u2, e2)), mul(u3, e3));
        const __m256 p1 = sub(add(add(mul(u1, e0), mul(u0, e1)), mul(u2, e3)), mul(u3, e2));
        const __m256 p2 = add(add(sub(mul(u0, e2), mul(u1, e3)), mul(u2, e0)), mul(u3, e1));
        const __m256 p3 = add(sub(add(mul(u1, e2), mul(u0, e3)), mul(u2, e1)), mul(u3, e0));
        __m256 r0 = sub(sub(sub(mul(p0, c0), mul(p1, c1)), mul(p2, c2)), mul(p3, c3));
        __m256 r1 = sub(add(add(mul(p0, c1), mul(p1, c0)), mul(p2, c3)), mul(p3, c2));
        __m256 r2 = add(add(sub(mul(p0, c2), mul(p1, c3)), mul(p2, c0)), mul(p3, c1));
        __m256 r3 = add(sub(add(mul(p0, c3), mul(p1, c2)), mul(p2, c1)), mul(p3, c0));
        transpose_halves(r0, r1, r2, r3);
        _mm256_storeu_ps(p, r0);
        _mm256_storeu_ps(p + 8, r1);
        _mm256_storeu_ps(p + 16, r2);
        _mm256_storeu_ps(p + 24, r3);
    }
    // With 19 groups the loop stops at g = 16 and the last 3 are rotated here; with fewer than 8,
    // all are.
    rotate_groups_scalar(src + 4 * g, dst + 4 * g, groups - g, u, c);
}

// acc and t must not overlap, as __restrict promises. A zero a does not skip t: an infinity or NaN
// in it still makes the sum NaN.
void accumulate_scaled(float* __restrict acc, const float* __restrict t, float a, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = t[i] * a + acc[i];
}

}  // namespace ostrel_nano::balancer_detail
