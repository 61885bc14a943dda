// Weight balancer: merges the weights of models that share a tensor layout into one set, every
// tensor a weighted sum of the same-named tensors, optionally after rotating each model's tensor
// by a quaternion.
//
// Conventions of namespace ostrel_nano: tensors are flat float32 vectors (only their length
// matters); sums run element by element in model order, a float32 multiply then a float32 add.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ostrel_nano/tokenizer.hpp"  // Quat, the rotation quaternion

namespace ostrel_nano {

// Per-model blend coefficients. alpha must lie in [0, 1] and the alphas of one call must sum to
// 1 (within 1e-6). theta, omega and phi (radians) are read by blend_with_rotation only: a
// rotation by theta about the unit axis (cos omega, sin omega * cos phi, sin omega * sin phi).
struct BlendWeight {
    double alpha = 0.0;
    double theta = 0.0;
    double omega = 0.0;
    double phi = 0.0;
};

// Tensor name (byte string, plain byte-wise order) -> flat float32 values.
using WeightMap = std::map<std::string, std::vector<float>>;

// Stateless; every operation is const and only reads its inputs, so one balancer may be shared
// between threads. Failures throw std::runtime_error with a "WeightBalancer: " message and leave
// no partial result; the inputs are never modified.
class WeightBalancer {
public:
    // For every name of the first model that every model has (ascending byte order), the sum
    // over models in order of tensor * float(alpha), accumulated from zeros in float32.
    WeightMap blend(const std::vector<WeightMap>& models,
                    const std::vector<BlendWeight>& weights) const;

    // As blend, but a model whose theta is not 0.0 has a copy of each tensor rotated by its
    // quaternion (see _rotate_tensor) before the copy enters the sum. The rotation and the sum
    // of a rotated model run together on the OpenMP team; the result does not depend on the
    // thread count. Both blends take a pending interrupt between blocks and tensors (the
    // host's check, see src/common/interrupt.hpp) and then return no partial result.
    WeightMap blend_with_rotation(const std::vector<WeightMap>& models,
                                  const std::vector<BlendWeight>& weights) const;

    // Reads t as groups of four floats (real part first) and replaces every group e by
    // u * e * conj(u), u = q / |q|, computed in float32 in a fixed order; the last t.size() % 4
    // floats are left unchanged. A q of squared norm below 1e-12 is not applied. The groups run
    // on the OpenMP team (static schedule); the result does not depend on the thread count.
    void _rotate_tensor(std::vector<float>& t, const Quat& q) const;
};

// One model's share of a blended tensor, for callers that stream tensors a piece at a time:
// acc[i] = t'[i] * float(w.alpha) + acc[i] for i < n, a float32 multiply then a float32 add, where
// t' is t itself, or, when rotate is set and w.theta is not 0, t rotated as blend_with_rotation
// rotates a model's tensor (groups of four floats counted from t[0], a tail of n % 4 floats left
// as it is). Applied to the models in order over accumulators that start at zero, it gives the
// floats of blend (rotate false) or blend_with_rotation (rotate true); a piece that starts a
// multiple of four floats into its tensor gets the floats of the whole-tensor operation.
void accumulate_weighted(float* acc, const float* t, std::size_t n, const BlendWeight& w,
                         bool rotate);

// The float32 rotation quaternion of w: (cos h, sin h cos omega, cos phi s, s sin phi) with
// h = float(theta) * 0.5 and s = sin omega * sin h.
Quat rotation_quat(const BlendWeight& w);

}  // namespace ostrel_nano
