/*
 * Passes construction and the matrix-vector products to the xfactor_detail kernels, at the level
 * best_isa() picks. Null pointers or empty sizes leave the output untouched.
 */
#include "ostrel_nano/xfactor.hpp"

#include <algorithm>

#include "xfactor/kernels.hpp"

namespace ostrel_nano {

XFactor::XFactor(const float* E, int32_t V, int32_t D, double variance_tau)
    : dim(D), variance_tau(variance_tau) {
    xfactor_detail::build(*this, E, V, D, xfactor_detail::best_isa());
}

void XFactor::project(const float* in, float* out) const {
    if (in == nullptr || out == nullptr || dim <= 0) return;
    xfactor_detail::matvec_rows(projector.data(), dim, in, out, xfactor_detail::best_isa());
}

void XFactor::project_batch(const float* in, float* out, int32_t n) const {
    if (in == nullptr || out == nullptr || dim <= 0 || n <= 0) return;
    const int64_t d = dim;
    // Picked once before the loop, so one batch uses one kernel. Threads start at n * d * d = 1e6,
    // e.g. 100 rows at dim 100.
    const auto isa = xfactor_detail::best_isa();
#pragma omp parallel for schedule(static) if (static_cast <double>(n) * d * d >= 1e6)
    for (int64_t i = 0; i < n; ++i)
        xfactor_detail::matvec_rows(projector.data(), dim, in + i * d, out + i * d, isa);
}

}  // namespace ostrel_nano
