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

namespace ostrel_nano {
namespace {

using balancer_detail::accumulate_scaled;

// Floats per accumulator block: the block stays in L1 while every model's slice is added to it,
// so each input is streamed once and the result written once.
constexpr std::size_t kBlockFloats = 2048;

// Below this many groups a parallel region costs more than it saves.
constexpr int64_t kParallelGroups = 1 << 14;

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

// Rotates the `groups` groups of src into dst (dst may be src) on the OpenMP team. The group
// count is 64-bit: the loop covers every group of any tensor a vector can hold.
void rotate_groups(const float* src, float* dst, int64_t groups, const float* u, const float* c) {
    const bool avx2 = ostrel_common::cpu_has_avx2();
#pragma omp parallel if (groups >= kParallelGroups)
    {
        // Static schedule: each thread takes one contiguous run of groups, the first
        // groups % T threads one group more than the others.
        const int64_t threads = omp_get_num_threads();
        const int64_t id = omp_get_thread_num();
        const int64_t base = groups / threads, extra = groups % threads;
        const int64_t begin = id * base + std::min(id, extra);
        const int64_t count = base + (id < extra ? 1 : 0);
        if (avx2)
            balancer_detail::rotate_groups_avx2(src + 4 * begin, dst + 4 * begin, count, u, c);
        else
            balancer_detail::rotate_groups_scalar(src + 4 * begin, dst + 4 * begin, count, u, c);
    }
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
        std::vector<float> acc = ostrel_common::zero_floats(n);
        // Every length is checked before any sum: a mismatch is reported for the first model
        // that has one, and nothing of this name has been computed yet.
        for (const auto* t : s.per_model)
            if (t->size() != n) throw_size_mismatch(*s.name);
        // Per element ((t0 * a0 + 0) + t1 * a1) + ...: blocks of the accumulator take every
        // model in order before moving on, which keeps that order and reads each input once.
        for (std::size_t base = 0; base < n; base += kBlockFloats) {
            const std::size_t len = std::min(kBlockFloats, n - base);
            for (std::size_t m = 0; m < s.per_model.size(); ++m)
                accumulate_scaled(acc.data() + base, s.per_model[m]->data() + base,
                                  static_cast<float>(weights[m].alpha), len);
        }
        result.emplace_hint(result.end(), *s.name, std::move(acc));
    }
    return result;
}

WeightMap WeightBalancer::blend_with_rotation(const std::vector<WeightMap>& models,
                                              const std::vector<BlendWeight>& weights) const {
    validate(models, weights);
    const std::vector<SharedTensor> shared = shared_tensors(models);
    std::size_t largest = 0;
    for (const SharedTensor& s : shared) largest = std::max(largest, s.per_model[0]->size());
    // The rotated copy of one model's tensor, reused for every model and name.
    const bool rotates = std::any_of(weights.begin(), weights.end(),
                                     [](const BlendWeight& w) { return w.theta != 0.0; });
    std::vector<float> work = rotates ? ostrel_common::zero_floats(largest) : std::vector<float>();
    WeightMap result;
    for (const SharedTensor& s : shared) {
        const std::size_t n = s.per_model[0]->size();
        std::vector<float> acc = ostrel_common::zero_floats(n);
        for (std::size_t m = 0; m < s.per_model.size(); ++m) {
            const std::vector<float>& t = *s.per_model[m];
            if (t.size() != n) throw_size_mismatch(*s.name);
            const float a = static_cast<float>(weights[m].alpha);
            float u[4], c[4];
            // theta exactly 0 (or -0) leaves the tensor as it is (a NaN theta is not 0 and
            // rotates), as does a quaternion too short to apply: sum the input directly.
            if (weights[m].theta == 0.0 || !unit_quaternion(rotation_quat(weights[m]), u, c)) {
                accumulate_scaled(acc.data(), t.data(), a, n);
                continue;
            }
            // The copy and the in-place rotation of _rotate_tensor in one parallel pass: the
            // groups are rotated straight from the input into the work buffer, the remainder
            // floats copied as they are.
            const std::size_t grouped = n / 4 * 4;
            rotate_groups(t.data(), work.data(), static_cast<int64_t>(n / 4), u, c);
            std::copy(t.data() + grouped, t.data() + n, work.data() + grouped);
            accumulate_scaled(acc.data(), work.data(), a, n);
        }
        result.emplace_hint(result.end(), *s.name, std::move(acc));
    }
    return result;
}

void WeightBalancer::_rotate_tensor(std::vector<float>& t, const Quat& q) const {
    float u[4], c[4];
    if (!unit_quaternion(q, u, c)) return;
    rotate_groups(t.data(), t.data(), static_cast<int64_t>(t.size() / 4), u, c);
}

}  // namespace ostrel_nano
