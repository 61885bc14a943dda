#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "balancer/kernels.hpp"
#include "common/cpu.hpp"
#include "ostrel_nano/balancer.hpp"

using ostrel_nano::BlendWeight;
using ostrel_nano::Quat;
using ostrel_nano::WeightBalancer;
using ostrel_nano::WeightMap;

namespace {

std::vector<float> random_floats(std::size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

BlendWeight weight(double alpha, double theta = 0.0, double omega = 0.0, double phi = 0.0) {
    return BlendWeight{alpha, theta, omega, phi};
}

const Quat kTurn{0.8f, 0.1f, -0.5f, 0.3f};  // not unit: normalised inside

}  // namespace

TEST(Balancer, RotationLeavesRemainderFloatsUntouched) {
    const WeightBalancer b;
    for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 17u, 97u, 4u * 20000 + 3}) {
        const std::vector<float> in = random_floats(n, 11 + static_cast<uint32_t>(n));
        std::vector<float> t = in;
        b._rotate_tensor(t, kTurn);
        const std::size_t rotated = n / 4 * 4;
        for (std::size_t i = rotated; i < n; ++i)
            EXPECT_EQ(bits(t)[i], bits(in)[i]) << n << " " << i;
        // every group moved (none is left behind at a split or vector tail)
        for (std::size_t g = 0; g < rotated / 4; ++g)
            EXPECT_NE(t[4 * g + 1], in[4 * g + 1]) << n << " group " << g;
    }
}

TEST(Balancer, Avx2KernelMatchesScalarBitForBit) {
    if (!ostrel_common::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    const float u[4] = {0.5f, -0.5f, 0.5f, 0.5f}, c[4] = {0.5f, 0.5f, -0.5f, -0.5f};
    for (int64_t groups : {1, 3, 7, 8, 9, 17, 97, 256}) {
        std::vector<float> a = random_floats(4 * groups, 3 + static_cast<uint32_t>(groups));
        a[0] = -0.0f;
        a[1] = 1e-40f;  // subnormal
        a[2] = 3e38f;   // overflows in the products
        std::vector<float> s = a;
        ostrel_nano::balancer_detail::rotate_groups_scalar(s.data(), s.data(), groups, u, c);
        ostrel_nano::balancer_detail::rotate_groups_avx2(a.data(), a.data(), groups, u, c);
        EXPECT_EQ(bits(s), bits(a)) << groups;
    }
}

TEST(Balancer, RotationIndependentOfThreadCount) {
    const WeightBalancer b;
    const std::vector<float> in = random_floats(4 * 70001 + 2, 5);
    const std::vector<WeightMap> models = {{{"t", in}}, {{"t", random_floats(in.size(), 6)}}};
    const std::vector<BlendWeight> weights = {weight(0.3, 1.2, 0.4, -0.6), weight(0.7, -2.9)};
    const int saved = omp_get_max_threads();
    std::vector<std::vector<uint32_t>> rotated, blended;
    for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        std::vector<float> t = in;
        b._rotate_tensor(t, kTurn);
        rotated.push_back(bits(t));
        blended.push_back(bits(b.blend_with_rotation(models, weights).at("t")));
    }
    omp_set_num_threads(saved);
    for (int i : {1, 2}) {
        EXPECT_EQ(rotated[0], rotated[i]);
        EXPECT_EQ(blended[0], blended[i]);
    }
}

TEST(Balancer, BlendWithRotationRotatesLikeRotateTensor) {
    // blend_with_rotation rotates a copy of each input; with one model and alpha 1 (x * 1 + 0
    // keeps every non-zero float) its result is _rotate_tensor of that tensor.
    const WeightBalancer b;
    const BlendWeight w = weight(1.0, 2.5, -0.7, 1.3);
    for (std::size_t n : {3u, 6u, 4u * 9 + 1, 4u * 20000 + 2}) {
        std::vector<float> t = random_floats(n, 21 + static_cast<uint32_t>(n));
        const WeightMap out = b.blend_with_rotation({{{"t", t}}}, {w});
        b._rotate_tensor(t, ostrel_nano::rotation_quat(w));
        EXPECT_EQ(bits(out.at("t")), bits(t)) << n;
    }
}

TEST(Balancer, QuaternionNormalisation) {
    const WeightBalancer b;
    const std::vector<float> in = random_floats(4 * 33 + 1, 9);
    struct Case {
        Quat q;
        bool identity;  // the tensor stays bit for bit as it was
    };
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f, 0.0f}, true},    // squared norm 0: not applied
        {{1e-7f, 0.0f, 0.0f, 0.0f}, true},   // squared norm 1e-14 < 1e-12: not applied
        {{0.0f, 0.0f, 1e-7f, 0.0f}, true},   // same, would otherwise turn the tensor
        {{2.0f, 0.0f, 0.0f, 0.0f}, true},    // normalised to the identity
        {{1e20f, 0.0f, 0.0f, 0.0f}, true},   // squares overflow float32: still the identity
        {{-3e30f, 0.0f, 0.0f, 0.0f}, true},  // -1 rotates nothing either
    };
    for (const Case& c : cases) {
        std::vector<float> t = in;
        b._rotate_tensor(t, c.q);
        EXPECT_EQ(bits(t), bits(in)) << c.q.w << " " << c.q.y;
    }

    // A huge non-unit quaternion turns the tensor like its unit multiple.
    std::vector<float> big = in, unit = in;
    b._rotate_tensor(big, Quat{0.0f, 3e30f, 0.0f, 4e30f});
    b._rotate_tensor(unit, Quat{0.0f, 0.6f, 0.0f, 0.8f});
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(big[i], unit[i], 1e-5f) << i;
}

TEST(Balancer, RotationQuaternionOfAngles) {
    // theta pi about the first imaginary axis: about (0, 1, 0, 0)
    const Quat q = ostrel_nano::rotation_quat(weight(1.0, M_PI, 0.0, 0.0));
    EXPECT_NEAR(q.w, 0.0f, 1e-6f);
    EXPECT_EQ(q.x, 1.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    // theta 2 pi: about (-1, 0, 0, 0)
    const Quat full = ostrel_nano::rotation_quat(weight(1.0, 2 * M_PI, 0.3, 0.4));
    EXPECT_NEAR(full.w, -1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(full.x) + std::fabs(full.y) + std::fabs(full.z), 0.0f, 1e-6f);
}

TEST(Balancer, FailedBlendLeavesInputsAsTheyWere) {
    // The first name is rotated and blended before the second one fails: the inputs must not
    // carry any of that work.
    const WeightBalancer b;
    const std::vector<WeightMap> models = {
        {{"a", random_floats(4 * 5 + 1, 1)}, {"b", random_floats(6, 2)}},
        {{"a", random_floats(4 * 5 + 1, 3)}, {"b", random_floats(7, 4)}},
    };
    const std::vector<WeightMap> before = models;
    const std::vector<BlendWeight> weights = {weight(0.5, 1.0, 0.2, 0.3), weight(0.5, 2.0)};
    try {
        b.blend_with_rotation(models, weights);
        FAIL() << "expected a size mismatch";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "WeightBalancer: tensor size mismatch for b");
    }
    EXPECT_EQ(models, before);

    // The same models without the bad name: a successful rotation leaves them alone too.
    std::vector<WeightMap> good = models;
    for (WeightMap& m : good) m.erase("b");
    const std::vector<WeightMap> good_before = good;
    const WeightMap out = b.blend_with_rotation(good, weights);
    EXPECT_EQ(good, good_before);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at("a").size(), 21u);
}

TEST(Balancer, BlendSumsInModelOrderFromZero) {
    // ((t0 * a0 + 0) + t1 * a1) + t2 * a2 in float32, across accumulator block boundaries.
    const WeightBalancer b;
    const double alphas[] = {0.1, 0.7, 0.2};
    for (std::size_t n : {1u, 2047u, 2048u, 2049u, 6000u}) {
        std::vector<WeightMap> models;
        std::vector<BlendWeight> weights;
        for (uint32_t m = 0; m < 3; ++m) {
            models.push_back({{"w", random_floats(n, 100 * m + static_cast<uint32_t>(n))}});
            weights.push_back(weight(alphas[m]));
        }
        models[0]["w"][0] = -0.0f;  // -0 * a + 0 is +0
        models[1]["w"][0] = -0.0f;
        models[2]["w"][0] = -0.0f;
        const std::vector<float> got = b.blend(models, weights).at("w");
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            volatile float acc = 0.0f;  // volatile: one rounding per operation, in this order
            for (int m = 0; m < 3; ++m) {
                volatile float prod = models[m]["w"][i] * static_cast<float>(alphas[m]);
                acc = prod + acc;
            }
            const float want = acc;
            ASSERT_EQ(bits(got)[i], bits({want})[0]) << n << " " << i;
        }
    }
}
