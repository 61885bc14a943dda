#include "ostrel_nano/balancer.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "balancer/kernels.hpp"
#include "common/cpu.hpp"
#include "common/huge_pages.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"

namespace ostrel_nano {
namespace {

using balancer_detail::accumulate_scaled;

// Floats per accumulator block of blend: the block stays in L1 while every model's slice is
// added to it.
constexpr std::size_t kBlockFloats = 2048;
// Floats of a blended tensor between two chances to interrupt (a multiple of kBlockFloats).
constexpr std::size_t kCheckFloats = 512 * kBlockFloats;

// Below this many groups a parallel region costs more than it saves.
constexpr int64_t kParallelGroups = 1 << 14;

// Groups per slice of the fused rotate-and-sum pass: 16 KiB, stays in L1.
constexpr int64_t kSliceGroups = 1024;

void validate(const std::vector<WeightMap>& models, const std::vector<BlendWeight>& weights) {
    if (models.empty() || weights.size() != models.size())
        throw std::runtime_error("WeightBalancer: models and weights must match and be non-empty");
    double sum = 0.0;
    for (const BlendWeight& w : weights) {
        // Written so that a NaN alpha fails too: it is not in [0,1], and it would pass the sum
        // test below (every comparison with NaN is false) and turn the whole result into NaN.
        if (!(w.alpha >= 0.0 && w.alpha <= 1.0))
            throw std::runtime_error("WeightBalancer: alpha must be in [0,1]");
        sum += w.alpha;
    }
    if (std::fabs(sum - 1.0) > 1e-6) {
        const int len = std::snprintf(nullptr, 0, "%f", sum);
        std::string got(static_cast<std::size_t>(len) + 1, '\0');
        std::snprintf(got.data(), got.size(), "%f", sum);
        got.resize(static_cast<std::size_t>(len));
        throw std::runtime_error("WeightBalancer: sum of alphas must equal 1 (got " + got + ")");
    }
}

// The names of the first model that every other model has too, in the first model's (ascending
// byte) order, each with that name's tensor in every model.
struct SharedTensor {
    const std::string* name;
    std::vector<const std::vector<float>*> per_model;
};

std::vector<SharedTensor> shared_tensors(const std::vector<WeightMap>& models) {
    std::vector<SharedTensor> shared;
    for (const auto& [name, tensor] : models[0]) {
        SharedTensor s{&name, {&tensor}};
        for (std::size_t m = 1; m < models.size(); ++m) {
            const auto it = models[m].find(name);
            if (it == models[m].end()) break;
            s.per_model.push_back(&it->second);
        }
        if (s.per_model.size() == models.size()) shared.push_back(std::move(s));
    }
    return shared;
}

[[noreturn]] void throw_size_mismatch(const std::string& name) {
    throw std::runtime_error("WeightBalancer: tensor size mismatch for " + name);
}

// The unit quaternion u = q / |q| and its conjugate c; false when q is too short to apply
// (squared norm below 1e-12).
bool unit_quaternion(const Quat& q, float* u, float* c) {
    const float m = ((q.w * q.w + q.x * q.x) + q.y * q.y) + q.z * q.z;
    if (m < 1e-12f) return false;
    if (std::isinf(m) && std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) &&
        std::isfinite(q.z)) {
        // Finite components whose squares overflow float32: 1 / sqrt(m) would be 0 and wipe
        // every group. Normalise in double instead, where these squares cannot overflow.
        const double w = q.w, x = q.x, y = q.y, z = q.z;
        const double k = 1.0 / std::sqrt(((w * w + x * x) + y * y) + z * z);
        u[0] = static_cast<float>(w * k);
        u[1] = static_cast<float>(x * k);
        u[2] = static_cast<float>(y * k);
        u[3] = static_cast<float>(z * k);
    } else {
        const float k = 1.0f / std::sqrt(m);
        u[0] = q.w * k;
        u[1] = q.x * k;
        u[2] = q.y * k;
        u[3] = q.z * k;
    }
    c[0] = u[0];
    c[1] = -u[1];
    c[2] = -u[2];
    c[3] = -u[3];
    return true;
}

void rotate_run(const float* src, float* dst, int64_t groups, const float* u, const float* c,
                bool avx2) {
    if (avx2)
        balancer_detail::rotate_groups_avx2(src, dst, groups, u, c);
    else
        balancer_detail::rotate_groups_scalar(src, dst, groups, u, c);
}

// Rotates the `groups` groups of t in place on the OpenMP team. Group counts are 64-bit: the
// loops cover every group of any tensor a vector can hold.
void rotate_in_place(float* t, int64_t groups, const float* u, const float* c) {
    const bool avx2 = ostrel_common::cpu_has_avx2();
#pragma omp parallel if (groups >= kParallelGroups)
    {
        const ostrel_common::Block run = ostrel_common::my_block(groups);
        rotate_run(t + 4 * run.begin, t + 4 * run.begin, run.size(), u, c, avx2);
    }
}

// acc[i] = r[i] * a + acc[i] for the n floats r of src rotated as _rotate_tensor would rotate
// them (the groups turned, the remainder as it is). Each thread rotates its run of groups a
// slice at a time into a small buffer and adds the slice to acc while it is still in cache:
// every float gets the same operations as rotating a copy and summing it afterwards.
void rotate_accumulate(const float* src, float* acc, std::size_t n, float a, const float* u,
                       const float* c) {
    const int64_t groups = static_cast<int64_t>(n / 4);
    const bool avx2 = ostrel_common::cpu_has_avx2();
#pragma omp parallel if (groups >= kParallelGroups)
    {
        const ostrel_common::Block run = ostrel_common::my_block(groups);
        float slice[4 * kSliceGroups];
        for (int64_t g = run.begin; g < run.end; g += kSliceGroups) {
            const int64_t k = std::min(kSliceGroups, run.end - g);
            rotate_run(src + 4 * g, slice, k, u, c, avx2);
            accumulate_scaled(acc + 4 * g, slice, a, static_cast<std::size_t>(4 * k));
        }
    }
    const std::size_t grouped = 4 * static_cast<std::size_t>(groups);
    accumulate_scaled(acc + grouped, src + grouped, a, n - grouped);
}

}  // namespace

Quat rotation_quat(const BlendWeight& w) {
    const float phi = static_cast<float>(w.phi);
    const float omega = static_cast<float>(w.omega);
    const float h = static_cast<float>(w.theta) * 0.5f;
    float sin_phi, cos_phi, sin_omega, cos_omega, sin_h, cos_h;
    sincosf(phi, &sin_phi, &cos_phi);
    sincosf(omega, &sin_omega, &cos_omega);
    sincosf(h, &sin_h, &cos_h);
    const float s = sin_omega * sin_h;
    return Quat{cos_h, sin_h * cos_omega, cos_phi * s, s * sin_phi};
}

WeightMap WeightBalancer::blend(const std::vector<WeightMap>& models,
                                const std::vector<BlendWeight>& weights) const {
    validate(models, weights);
    WeightMap result;
    for (const SharedTensor& s : shared_tensors(models)) {
        const std::size_t n = s.per_model[0]->size();
        // Every length is checked before any sum: a mismatch is reported for the first model
        // that has one, and nothing of this name has been computed yet.
        for (const auto* t : s.per_model)
            if (t->size() != n) throw_size_mismatch(*s.name);
        // Per element ((t0 * a0 + 0) + t1 * a1) + ...: a block of zeros takes every model in
        // order and is then appended to the result, so each input is read once and the result
        // written once (no zero fill of the whole result first).
        std::vector<float> out;
        ostrel_common::reserve_advised(out, n);
        float block[kBlockFloats];
        for (std::size_t base = 0; base < n; base += kBlockFloats) {
            if (base % kCheckFloats == 0) ostrel_common::check_interrupt();
            const std::size_t len = std::min(kBlockFloats, n - base);
            std::fill(block, block + len, 0.0f);
            for (std::size_t m = 0; m < s.per_model.size(); ++m)
                accumulate_scaled(block, s.per_model[m]->data() + base,
                                  static_cast<float>(weights[m].alpha), len);
            out.insert(out.end(), block, block + len);
        }
        result.emplace_hint(result.end(), *s.name, std::move(out));
    }
    return result;
}

void accumulate_weighted(float* acc, const float* t, std::size_t n, const BlendWeight& w,
                         bool rotate) {
    const float a = static_cast<float>(w.alpha);
    float u[4], c[4];
    // theta exactly 0 (or -0) leaves the tensor as it is (a NaN theta is not 0 and rotates), as
    // does a quaternion too short to apply: sum the input directly.
    if (!rotate || w.theta == 0.0 || !unit_quaternion(rotation_quat(w), u, c))
        accumulate_scaled(acc, t, a, n);
    else
        rotate_accumulate(t, acc, n, a, u, c);
}

WeightMap WeightBalancer::blend_with_rotation(const std::vector<WeightMap>& models,
                                              const std::vector<BlendWeight>& weights) const {
    validate(models, weights);
    WeightMap result;
    for (const SharedTensor& s : shared_tensors(models)) {
        const std::size_t n = s.per_model[0]->size();
        std::vector<float> acc = ostrel_common::zero_floats(n);
        for (std::size_t m = 0; m < s.per_model.size(); ++m) {
            ostrel_common::check_interrupt();
            const std::vector<float>& t = *s.per_model[m];
            if (t.size() != n) throw_size_mismatch(*s.name);
            accumulate_weighted(acc.data(), t.data(), n, weights[m], true);
        }
        result.emplace_hint(result.end(), *s.name, std::move(acc));
    }
    return result;
}

void WeightBalancer::_rotate_tensor(std::vector<float>& t, const Quat& q) const {
    float u[4], c[4];
    if (!unit_quaternion(q, u, c)) return;
    rotate_in_place(t.data(), static_cast<int64_t>(t.size() / 4), u, c);
}

}  // namespace ostrel_nano
