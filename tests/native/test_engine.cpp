#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/line_vector.hpp"
#include "engine/matmul.hpp"
#include "engine/quant.hpp"
#include "ostrel_nano/engine.hpp"
#include "ostrel_nano/kernels.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/weight_set.hpp"
#include "test_tmp.hpp"

using ostrel_nano::ForwardEngine;
using ostrel_nano::ModelConfig;
using ostrel_nano::Safetensors;
namespace ed = ostrel_nano::engine_detail;

namespace {

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Bitwise equality, so that NaNs and signed zeros count too.
::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]))
            return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

// Restores the OpenMP team size after a test changes it.
struct TeamSize {
    int saved = omp_get_max_threads();
    ~TeamSize() { omp_set_num_threads(saved); }
};

// A weight matrix in one of the three encodings, with the floats it stands for.
struct Matrix {
    std::vector<uint8_t> bytes;
    std::vector<float> values;
    ed::WeightType type;
};

Matrix random_matrix(ed::WeightType type, std::size_t n, std::mt19937& rng) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Matrix m{std::vector<uint8_t>(n * ed::weight_type_size(type) + 1), std::vector<float>(n), type};
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* at = m.bytes.data() + 1 + i * ed::weight_type_size(type);  // unaligned on purpose
        if (type == ed::WeightType::F32) {
            const float f = normal(rng);
            std::memcpy(at, &f, 4);
        } else {
            // any finite 16-bit pattern, subnormals included
            uint16_t h;
            do {
                h = static_cast<uint16_t>(rng());
            } while (type == ed::WeightType::F16 ? (h & 0x7c00) == 0x7c00 : (h & 0x7f80) == 0x7f80);
            std::memcpy(at, &h, 2);
        }
        m.values[i] = ed::weight_at(ed::WeightRef{m.bytes.data() + 1, type}, i);
    }
    return m;
}

// out[v][o] = sum over d in index order of W[o][d] * x[v][d]: the plain loop.
std::vector<float> sequential(const std::vector<float>& W, const std::vector<float>& x,
                              std::size_t n_vec, std::size_t in, std::size_t out) {
    std::vector<float> r(n_vec * out);
    for (std::size_t v = 0; v < n_vec; ++v)
        for (std::size_t o = 0; o < out; ++o) {
            float acc = 0.0f;
            for (std::size_t d = 0; d < in; ++d) acc = acc + W[o * in + d] * x[v * in + d];
            r[v * out + o] = acc;
        }
    return r;
}

// The blocked order spelled out: sixteen fused partial sums (partial k over d = k mod 16 below
// the last multiple of 16), halving pairwise reduction, then the tail fused into the result.
std::vector<float> blocked(const std::vector<float>& W, const std::vector<float>& x,
                           std::size_t n_vec, std::size_t in, std::size_t out) {
    std::vector<float> r(n_vec * out);
    const std::size_t full = in / 16 * 16;
    for (std::size_t v = 0; v < n_vec; ++v)
        for (std::size_t o = 0; o < out; ++o) {
            float p[16] = {};
            for (std::size_t d = 0; d < full; ++d)
                p[d % 16] = std::fma(W[o * in + d], x[v * in + d], p[d % 16]);
            for (const std::size_t s : {8, 4, 2, 1})
                for (std::size_t k = 0; k < s; ++k) p[k] = p[k] + p[k + s];
            for (std::size_t d = full; d < in; ++d)
                p[0] = std::fma(W[o * in + d], x[v * in + d], p[0]);
            r[v * out + o] = p[0];
        }
    return r;
}

// Every instruction-set level this machine (and OSTREL_ISA) allows.
std::vector<ostrel_common::IsaLevel> isa_levels() {
    std::vector<ostrel_common::IsaLevel> levels = {ostrel_common::IsaLevel::Scalar};
    if (ostrel_common::cpu_has_avx2()) levels.push_back(ostrel_common::IsaLevel::Avx2);
    if (ostrel_common::cpu_has_avx512f()) levels.push_back(ostrel_common::IsaLevel::Avx512);
    return levels;
}

std::string temp_path(const std::string& name) { return test_tmp_path("engine_", name); }

// A float32 safetensors file of the given tensors (name -> shape, values).
std::string write_model(
    const std::string& file,
    const std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>>& t) {
    std::string header = "{", data;
    for (const auto& [name, entry] : t) {
        std::string shape;
        for (const int64_t d : entry.first) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        const std::size_t begin = data.size();
        data.append(reinterpret_cast<const char*>(entry.second.data()), entry.second.size() * 4);
        header += (header.size() > 1 ? "," : "") + std::string("\"") + name +
                  "\":{\"dtype\":\"F32\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                  std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    header += "}";
    return write_weights_file(temp_path(file), header, data);
}

// A random tiny model: H 16, 4 heads sharing 2 key/value heads, I 24, 2 layers, V 40.
ModelConfig tiny_config() {
    ModelConfig c;
    c.vocab_size = 40;
    c.hidden_size = 16;
    c.intermediate_size = 24;
    c.num_hidden_layers = 2;
    c.num_attention_heads = 4;
    c.num_key_value_heads = 2;
    c.head_dim = 4;
    return c;
}

std::string write_tiny_model(const std::string& file) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    auto tensor = [&](std::vector<int64_t> shape) {
        int64_t n = 1;
        for (const int64_t d : shape) n *= d;
        std::vector<float> v(static_cast<std::size_t>(n));
        for (float& f : v) f = normal(rng);
        return std::make_pair(shape, v);
    };
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> t;
    t["model.norm.weight"] = tensor({16});
    t["lm_head.weight"] = tensor({40, 16});
    for (int l = 0; l < 2; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        t[p + "input_layernorm.weight"] = tensor({16});
        t[p + "post_attention_layernorm.weight"] = tensor({16});
        t[p + "self_attn.q_proj.weight"] = tensor({16, 16});
        t[p + "self_attn.k_proj.weight"] = tensor({8, 16});
        t[p + "self_attn.v_proj.weight"] = tensor({8, 16});
        t[p + "self_attn.o_proj.weight"] = tensor({16, 16});
        t[p + "mlp.gate_proj.weight"] = tensor({24, 16});
        t[p + "mlp.up_proj.weight"] = tensor({24, 16});
        t[p + "mlp.down_proj.weight"] = tensor({16, 24});
    }
    return write_model(file, t);
}

std::vector<float> hidden_row(uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> h(16);
    for (float& f : h) f = normal(rng);
    return h;
}

}  // namespace

// ------------------------------------------------------------------ kernels

TEST(Kernels, RmsNormExamples) {
    const float x[2] = {3.0f, 4.0f}, w[2] = {2.0f, 0.5f};
    float out[2];
    ostrel_nano::rms_norm(out, x, nullptr, 1, 2, 0.0f);
    EXPECT_NEAR(out[0], 0.8485281f, 1e-6f);
    EXPECT_NEAR(out[1], 1.1313709f, 1e-6f);
    ostrel_nano::rms_norm(out, x, w, 1, 2, 0.0f);
    EXPECT_NEAR(out[0], 1.6970563f, 1e-6f);
    EXPECT_NEAR(out[1], 0.5656854f, 1e-6f);

    // three rows, each by its own mean square; in place gives the same bits
    std::vector<float> rows = {3, 4, 30, 40, 0.3f, 0.4f}, sep(6);
    ostrel_nano::rms_norm(sep.data(), rows.data(), w, 3, 2, 0.0f);
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(sep[2 * r], 1.6970563f, 1e-6f);
        EXPECT_NEAR(sep[2 * r + 1], 0.5656854f, 1e-6f);
    }
    ostrel_nano::rms_norm(rows.data(), rows.data(), w, 3, 2, 0.0f);
    EXPECT_TRUE(same_bits(rows, sep));

    // nothing written without rows or columns
    float sentinel[2] = {7.0f, 7.0f};
    ostrel_nano::rms_norm(sentinel, x, w, 1, 0, 0.0f);
    ostrel_nano::rms_norm(sentinel, x, w, 0, 2, 0.0f);
    ostrel_nano::rms_norm(sentinel, x, w, -1, -2, 0.0f);
    EXPECT_EQ(sentinel[0], 7.0f);
    EXPECT_EQ(sentinel[1], 7.0f);
}

TEST(Kernels, RmsNormIsTheSequentialFormulaForAnyTeam) {
    TeamSize keep;
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (const int32_t dim : {1, 3, 17, 97, 256}) {
        const int32_t rows = 97;
        std::vector<float> x(static_cast<std::size_t>(rows) * dim), w(dim);
        for (float& f : x) f = normal(rng);
        for (float& f : w) f = normal(rng);
        std::vector<float> want(x.size());
        for (int32_t r = 0; r < rows; ++r) {
            float s = 0.0f;
            for (int32_t i = 0; i < dim; ++i) s = s + x[r * dim + i] * x[r * dim + i];
            const float inv = 1.0f / std::sqrt(s / static_cast<float>(dim) + 1e-5f);
            for (int32_t i = 0; i < dim; ++i) want[r * dim + i] = (x[r * dim + i] * inv) * w[i];
        }
        for (const int team : {1, 2, 3}) {
            omp_set_num_threads(team);
            std::vector<float> got(x.size());
            ostrel_nano::rms_norm(got.data(), x.data(), w.data(), rows, dim, 1e-5f);
            EXPECT_TRUE(same_bits(got, want)) << dim << " team " << team;
        }
    }
}

TEST(Kernels, DenseMatmulExamples) {
    const float W[6] = {1, 2, 3, 4, 5, 6}, x[2] = {1, 1};
    std::vector<float> out(3, -1.0f);
    ostrel_nano::dense_matmul(out.data(), x, W, 2, 3);
    EXPECT_EQ(out, (std::vector<float>{3, 7, 11}));
    ostrel_nano::dense_matmul(out.data(), nullptr, nullptr, 0, 3);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    ostrel_nano::dense_matmul(out.data(), x, W, -4, 2);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    out.assign(3, 5.0f);
    ostrel_nano::dense_matmul(out.data(), x, W, 2, 0);
    EXPECT_EQ(out, (std::vector<float>{5, 5, 5}));
}

// Every code path, both orders, every weight encoding, one to several vectors (past one
// register block) and several team sizes give the bits of the order spelled out; the
// sequential order also from the panel copy of the weights (rows past the last full panel
// included).
TEST(Kernels, MatmulPathsEqualTheirOrderSpelledOut) {
    TeamSize keep;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::pair<std::size_t, std::size_t> shapes[] = {
        {1, 1}, {3, 17}, {17, 3}, {8, 8}, {16, 9}, {5, 16}, {97, 256}, {256, 97}, {40, 1000}};
    for (const auto order : {ed::SumOrder::Sequential, ed::SumOrder::Blocked}) {
        for (const auto type : {ed::WeightType::F32, ed::WeightType::F16, ed::WeightType::BF16}) {
            for (const auto& [out, in] : shapes) {
                const Matrix W = random_matrix(type, out * in, rng);
                const ed::PackedRows panels(ed::WeightRef{W.bytes.data() + 1, type},
                                            static_cast<int32_t>(in), static_cast<int32_t>(out));
                for (const std::size_t n_vec : {1, 2, 3, 5, 9}) {
                    std::vector<float> x(n_vec * in);
                    for (float& f : x) f = normal(rng);
                    const std::vector<float> want = order == ed::SumOrder::Blocked
                                                        ? blocked(W.values, x, n_vec, in, out)
                                                        : sequential(W.values, x, n_vec, in, out);
                    for (const auto isa : isa_levels()) {
                        for (const int team : {1, 2, 3}) {
                            for (const bool packed : {false, true}) {
                                omp_set_num_threads(team);
                                std::vector<float> got(n_vec * out, -1.0f);
                                ed::matmul_path(got.data(), x.data(), static_cast<int32_t>(n_vec),
                                                ed::WeightRef{W.bytes.data() + 1, type,
                                                              packed ? &panels : nullptr},
                                                static_cast<int32_t>(in), static_cast<int32_t>(out),
                                                order, isa);
                                ASSERT_TRUE(same_bits(got, want))
                                    << "order " << static_cast<int>(order) << " type "
                                    << static_cast<int>(type) << " " << out << "x" << in
                                    << " n_vec " << n_vec << " isa " << ostrel_common::isa_name(isa)
                                    << " team " << team << " packed " << packed;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Bytes per block of 32 of the block types of the products below.
std::size_t block32_bytes(ed::WeightType type) {
    switch (type) {
        case ed::WeightType::Q8_0:
            return 34;
        case ed::WeightType::Q4_0:
            return 18;
        case ed::WeightType::Q5_0:
            return 22;
        default:
            return 24;  // Q5_1
    }
}

// A matrix of random blocks of 32 (Q8_0, Q4_0, Q5_0, Q5_1): every code (Q8_0's -128
// included), scales (and Q5_1's minima) of any finite half, subnormal ones included, one byte
// off alignment.
std::vector<uint8_t> random_blocks(ed::WeightType type, std::size_t blocks, std::mt19937& rng) {
    const std::size_t size = block32_bytes(type);
    const std::size_t halves = type == ed::WeightType::Q5_1 ? 2 : 1;
    std::vector<uint8_t> b(blocks * size + 1);
    for (std::size_t i = 0; i < blocks; ++i) {
        uint8_t* at = b.data() + 1 + i * size;
        for (std::size_t k = 2 * halves; k < size; ++k) at[k] = static_cast<uint8_t>(rng());
        for (std::size_t k = 0; k < halves; ++k) {
            uint16_t h;
            do {
                h = static_cast<uint16_t>(rng());
            } while ((h & 0x7c00) == 0x7c00 || (h & 0x7c00) > 0x4c00);  // finite, below 2^4
            std::memcpy(at + 2 * k, &h, 2);
        }
    }
    return b;
}

// The half at p (two bytes, little-endian) widened to float.
float half_at_bytes(const uint8_t* p) {
    uint16_t h;
    std::memcpy(&h, p, 2);
    return ostrel_common::half_bits_to_float(h);
}

// The last step of the spelled-out quantized orders: acc[k] += acc[k + step] for step 4, 2, 1.
float fold_pairwise(float (&acc)[8]) {
    for (const std::size_t step : {4, 2, 1})
        for (std::size_t k = 0; k < step; ++k) acc[k] = acc[k] + acc[k + step];
    return acc[0];
}

// One vector's inputs rounded per block of 32: scale amax / 127, codes to nearest, ties to
// even, clamped to [-127, 127].
void round_inputs(const float* x, std::size_t in, std::vector<int>* q, std::vector<float>* dx) {
    q->assign(in, 0);
    dx->assign(in / 32, 0.0f);
    for (std::size_t b = 0; b < in / 32; ++b) {
        float amax = 0.0f;
        for (std::size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
        (*dx)[b] = amax / 127.0f;
        const float id = (*dx)[b] == 0.0f ? 0.0f : 1.0f / (*dx)[b];
        for (std::size_t i = 0; i < 32; ++i)
            (*q)[b * 32 + i] = static_cast<int>(
                std::nearbyint(std::min(127.0f, std::max(-127.0f, x[b * 32 + i] * id))));
    }
}

// The signed code of element i of a block of 32 as GGUF lays it out: Q8_0 int8; Q4_0 nibble - 8
// (low nibbles first); Q5_0 and Q5_1 a nibble of the 16 bytes after the 32 high bits (a
// little-endian word after the halves), bit i of the word above it, Q5_0 less 16.
int block32_code(ed::WeightType type, const uint8_t* blk, std::size_t i) {
    if (type == ed::WeightType::Q8_0) return static_cast<int8_t>(blk[2 + i]);
    const std::size_t qh = type == ed::WeightType::Q5_1 ? 4 : 2;
    const uint8_t* qs = blk + (type == ed::WeightType::Q4_0 ? 2 : qh + 4);
    const int low = i < 16 ? qs[i] & 15 : qs[i - 16] >> 4;
    if (type == ed::WeightType::Q4_0) return low - 8;
    uint32_t bits;
    std::memcpy(&bits, blk + qh, 4);
    const int code = low + 16 * static_cast<int>((bits >> i) & 1);
    return type == ed::WeightType::Q5_0 ? code - 16 : code;
}

// The quantized products' order spelled out: inputs rounded per block of 32 (scale amax / 127,
// codes to nearest, ties to even), eight fused partial sums over blocks of the exact sums of
// four code products times (weight scale * input scale), for Q5_1 each followed by the sum of
// the four inputs' codes times (block minimum * input scale), folded pairwise.
std::vector<float> quantized_order(ed::WeightType type, const uint8_t* W, const std::vector<float>& x,
                                   std::size_t n_vec, std::size_t in, std::size_t out) {
    const std::size_t nb = in / 32, size = block32_bytes(type);
    std::vector<float> r(n_vec * out);
    for (std::size_t v = 0; v < n_vec; ++v) {
        std::vector<int> q;
        std::vector<float> dx;
        round_inputs(x.data() + v * in, in, &q, &dx);
        for (std::size_t o = 0; o < out; ++o) {
            float acc[8] = {};
            for (std::size_t b = 0; b < nb; ++b) {
                const uint8_t* blk = W + (o * nb + b) * size;
                const float s = half_at_bytes(blk) * dx[b];
                for (std::size_t k = 0; k < 8; ++k) {
                    int p = 0;
                    for (std::size_t i = 4 * k; i < 4 * k + 4; ++i)
                        p += block32_code(type, blk, i) * q[b * 32 + i];
                    acc[k] = std::fma(static_cast<float>(p), s, acc[k]);
                }
                if (type == ed::WeightType::Q5_1) {
                    const float sm = half_at_bytes(blk + 2) * dx[b];
                    for (std::size_t k = 0; k < 8; ++k) {
                        int sx = 0;
                        for (std::size_t i = 4 * k; i < 4 * k + 4; ++i) sx += q[b * 32 + i];
                        acc[k] = std::fma(static_cast<float>(sx), sm, acc[k]);
                    }
                }
            }
            r[v * out + o] = fold_pairwise(acc);
        }
    }
    return r;
}

// Every instruction-set path at team sizes 1 and 3 gives the bits of want for the product of
// the block-quantized W (type) with the n_vec vectors x.
void expect_every_quant_path(const std::vector<float>& want, const uint8_t* W, ed::WeightType type,
                             const std::vector<float>& x, std::size_t n_vec, std::size_t in,
                             std::size_t out) {
    for (const auto isa : isa_levels())
        for (const int team : {1, 3}) {
            omp_set_num_threads(team);
            std::vector<float> got(n_vec * out, -1.0f);
            ed::matmul_path(got.data(), x.data(), static_cast<int32_t>(n_vec), ed::WeightRef{W, type},
                            static_cast<int32_t>(in), static_cast<int32_t>(out),
                            ed::SumOrder::Blocked, isa);
            ASSERT_TRUE(same_bits(got, want))
                << ostrel_nano::weight_type_name(type) << " " << out << "x" << in << " n_vec "
                << n_vec << " isa " << ostrel_common::isa_name(isa) << " team " << team;
        }
}

TEST(Kernels, QuantizedProductsEqualTheirOrderSpelledOut) {
    TeamSize keep;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 32}, {3, 64}, {17, 96}, {97, 256}, {40, 1024}};
    for (const auto type : {ed::WeightType::Q8_0, ed::WeightType::Q4_0, ed::WeightType::Q5_0,
                            ed::WeightType::Q5_1}) {
        for (const auto& [out, in] : shapes) {
            const std::vector<uint8_t> W = random_blocks(type, out * in / 32, rng);
            for (const std::size_t n_vec : {1, 2, 3, 5, 9}) {
                std::vector<float> x(n_vec * in);
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = normal(rng) * std::ldexp(1.0f, static_cast<int>(i / 32 % 7) * 9 - 30);
                std::fill(x.begin(), x.begin() + 32, 0.0f);  // a zero block: scale 0
                if (in >= 64) {  // a block of scale 1 with codes halfway between integers
                    x[32] = 127.0f;
                    x[33] = 2.5f;
                    x[34] = -3.5f;
                    x[35] = 0.5f;
                }
                const std::vector<float> want = quantized_order(type, W.data() + 1, x, n_vec, in, out);
                ASSERT_NO_FATAL_FAILURE(
                    expect_every_quant_path(want, W.data() + 1, type, x, n_vec, in, out));
            }
        }
    }
}

// The K types' element layout read as GGUF's reference dequantizer reshapes it, written
// independently of the engine's decoding: code, scale of the element's group and the min term
// (Q4_K) of element e of a super-block.
struct KElement {
    int code;
    float scale, min;
};

KElement k_element(ed::WeightType type, const uint8_t* sb, std::size_t e) {
    if (type == ed::WeightType::Q4_K) {
        const uint8_t* sc = sb + 4;  // 3 groups of 4 bytes: d, m, m_d
        const std::size_t j = e / 32;
        const int scale = j < 4 ? sc[j] & 0x3F : (sc[8 + j - 4] & 0x0F) | ((sc[j - 4] >> 2) & 0x30);
        const int min = j < 4 ? sc[4 + j] & 0x3F : (sc[8 + j - 4] >> 4) | ((sc[4 + j - 4] >> 2) & 0x30);
        // qs as (4, 2, 32): group g = j / 2, nibble j % 2
        const int code = (sb[16 + (j / 2) * 32 + e % 32] >> (4 * (j % 2))) & 0x0F;
        return {code, half_at_bytes(sb) * static_cast<float>(scale),
                half_at_bytes(sb + 2) * static_cast<float>(min)};
    }
    // ql as (2, 2, 64), qh as (2, 4, 32), scales per 16
    const std::size_t h = e / 128, in_half = e % 128;
    const int low = (sb[h * 64 + in_half % 64] >> (4 * (in_half / 64))) & 0x0F;
    const int high = (sb[128 + h * 32 + in_half % 32] >> (2 * (in_half / 32))) & 3;
    const float scale =
        half_at_bytes(sb + 208) * static_cast<float>(static_cast<int8_t>(sb[192 + e / 16]));
    return {(low | (high << 4)) - 32, scale, 0.0f};
}

// The K types' order spelled out (engine/quant.hpp): per chunk of 32, each lane's exact sum of
// four code products fused with (its group's scale * dx), then for Q4_K the lane's input sum
// fused with -(min * dx).
std::vector<float> k_order(ed::WeightType type, const uint8_t* W, const std::vector<float>& x,
                           std::size_t n_vec, std::size_t in, std::size_t out) {
    const std::size_t sb_bytes = type == ed::WeightType::Q4_K ? 144 : 210;
    std::vector<float> r(n_vec * out);
    for (std::size_t v = 0; v < n_vec; ++v) {
        std::vector<int> q;
        std::vector<float> dx;
        round_inputs(x.data() + v * in, in, &q, &dx);
        for (std::size_t o = 0; o < out; ++o) {
            float acc[8] = {};
            for (std::size_t b = 0; b < in / 32; ++b) {
                const uint8_t* sb = W + (o * (in / 256) + b / 8) * sb_bytes;
                for (std::size_t k = 0; k < 8; ++k) {
                    int p = 0, sx = 0;
                    KElement first{};
                    for (std::size_t i = 4 * k; i < 4 * k + 4; ++i) {
                        const KElement el = k_element(type, sb, (b % 8) * 32 + i);
                        if (i == 4 * k) first = el;
                        p += el.code * q[b * 32 + i];
                        sx += q[b * 32 + i];
                    }
                    acc[k] = std::fma(static_cast<float>(p), first.scale * dx[b], acc[k]);
                    if (type == ed::WeightType::Q4_K)
                        acc[k] = std::fma(static_cast<float>(sx), -(first.min * dx[b]), acc[k]);
                }
            }
            r[v * out + o] = fold_pairwise(acc);
        }
    }
    return r;
}

TEST(Kernels, KQuantProductsEqualTheirOrderSpelledOut) {
    TeamSize keep;
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto type : {ed::WeightType::Q4_K, ed::WeightType::Q6_K}) {
        const std::size_t sb_bytes = type == ed::WeightType::Q4_K ? 144 : 210;
        for (const auto& [out, in] : {std::pair<std::size_t, std::size_t>{1, 256}, {5, 512}, {37, 768}}) {
            // random bytes, every half of the super-blocks a finite value below 2^4
            std::vector<uint8_t> W(out * in / 256 * sb_bytes + 1);
            for (auto& b : W) b = static_cast<uint8_t>(rng());
            for (std::size_t s = 0; s < out * in / 256; ++s)
                for (const std::size_t at : type == ed::WeightType::Q4_K
                                                ? std::vector<std::size_t>{0, 2}
                                                : std::vector<std::size_t>{208}) {
                    const uint16_t h = static_cast<uint16_t>(rng() % 0x4c00) | (rng() & 0x8000);
                    std::memcpy(W.data() + 1 + s * sb_bytes + at, &h, 2);
                }
            for (std::size_t e = 0; e < 256; ++e) {  // the element values match the engine's
                const KElement el = k_element(type, W.data() + 1, e);
                const float want = type == ed::WeightType::Q4_K
                                       ? el.scale * static_cast<float>(el.code) - el.min
                                       : el.scale * static_cast<float>(el.code);
                ASSERT_EQ(bits(ed::weight_at(ed::WeightRef{W.data() + 1, type}, e)), bits(want)) << e;
            }
            for (const std::size_t n_vec : {1, 2, 3, 5}) {
                std::vector<float> x(n_vec * in);
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = normal(rng) * std::ldexp(1.0f, static_cast<int>(i / 32 % 5) * 7 - 14);
                const std::vector<float> want = k_order(type, W.data() + 1, x, n_vec, in, out);
                ASSERT_NO_FATAL_FAILURE(
                    expect_every_quant_path(want, W.data() + 1, type, x, n_vec, in, out));
            }
        }
    }
}

// A group of quantized products of several block types, long enough to run on the team: the
// threads take pieces of the products' rows laid end to end, pieces that start and end inside
// products and span several. Each product still gives the bits of its order spelled out, at
// every path and team size, for one vector and for more than four (rows in runs).
TEST(Kernels, QuantizedGroupsGiveEachProductItsOrder) {
    TeamSize keep;
    std::mt19937 rng(31);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t in = 256;
    const ed::WeightType types[] = {ed::WeightType::Q8_0, ed::WeightType::Q4_0,
                                    ed::WeightType::Q6_K, ed::WeightType::Q5_1};
    const std::size_t outs[] = {300, 7, 130, 650};
    std::vector<std::vector<uint8_t>> W;
    for (int k = 0; k < 4; ++k) {
        if (types[k] != ed::WeightType::Q6_K) {
            W.push_back(random_blocks(types[k], outs[k] * in / 32, rng));
            continue;
        }
        std::vector<uint8_t> b(outs[k] * in / 256 * 210 + 1);
        for (auto& c : b) c = static_cast<uint8_t>(rng());
        for (std::size_t s = 0; s < outs[k] * in / 256; ++s) {
            const uint16_t h = static_cast<uint16_t>(rng() % 0x4c00) | (rng() & 0x8000);
            std::memcpy(b.data() + 1 + s * 210 + 208, &h, 2);
        }
        W.push_back(std::move(b));
    }
    for (const std::size_t n_vec : {1, 6}) {
        std::vector<float> x(n_vec * in);
        for (float& f : x) f = normal(rng);
        std::vector<std::vector<float>> want(4), got(4);
        std::vector<ed::MatmulTask> tasks;
        for (int k = 0; k < 4; ++k) {
            want[k] = types[k] == ed::WeightType::Q6_K
                          ? k_order(types[k], W[k].data() + 1, x, n_vec, in, outs[k])
                          : quantized_order(types[k], W[k].data() + 1, x, n_vec, in, outs[k]);
            got[k].resize(n_vec * outs[k]);
            tasks.push_back({got[k].data(), ed::WeightRef{W[k].data() + 1, types[k]},
                             static_cast<int32_t>(outs[k])});
        }
        for (const auto isa : isa_levels())
            for (const int team : {1, 2, 3}) {
                omp_set_num_threads(team);
                for (auto& g : got) std::fill(g.begin(), g.end(), -1.0f);
                ed::matmul_group_path(tasks.data(), 4, x.data(), static_cast<int32_t>(n_vec),
                                      static_cast<int32_t>(in), ed::SumOrder::Blocked, isa);
                for (int k = 0; k < 4; ++k)
                    EXPECT_TRUE(same_bits(got[k], want[k]))
                        << "product " << k << " n_vec " << n_vec << " isa "
                        << ostrel_common::isa_name(isa) << " team " << team;
            }
    }
}

// The inputs' rounding (engine/quant.hpp, step 1) at every level against its statement: the
// largest magnitude ignores NaNs, infinite inputs give an infinite scale and every code of
// their block 0, NaN codes are 0, codes round to nearest with ties to even, clamped to 127.
TEST(Kernels, QuantizedInputsRoundAsStated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(41);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t in = 224, n_vec = 2;
    std::vector<float> x(n_vec * in);
    for (float& f : x) f = normal(rng);
    float* b = x.data();
    b[3] = nan;                                    // block 0: a NaN among normal values
    b[32 + 5] = inf;                               // block 1: infinities
    b[32 + 9] = -inf;
    std::fill(b + 64, b + 96, 0.0f);               // block 2: zeros of both signs
    b[64 + 1] = -0.0f;
    for (int i = 0; i < 32; ++i)                   // block 3: ties at every half
        b[96 + i] = static_cast<float>(i) - 15.5f;
    b[96 + 31] = 127.0f;
    for (int i = 0; i < 32; ++i)                   // block 4: subnormals, 1 / d infinite
        b[128 + i] = static_cast<float>(i - 16) * 1e-42f;
    for (int i = 0; i < 32; ++i)                   // block 5: near the float range
        b[160 + i] = (i % 2 ? -3e38f : 3e38f) * static_cast<float>(i + 1) / 32.0f;
    std::fill(b + 192, b + 224, nan);              // block 6: NaNs only
    for (const auto isa : isa_levels()) {
        ed::QuantActs acts;
        ed::quantize_acts(x.data(), n_vec, in, &acts, isa);
        ASSERT_EQ(acts.blocks, in / 32);
        for (std::size_t blk = 0; blk < n_vec * in / 32; ++blk) {
            const float* v = x.data() + blk * 32;
            float amax = 0.0f;
            for (int i = 0; i < 32; ++i)
                if (!std::isnan(v[i]) && std::fabs(v[i]) > amax) amax = std::fabs(v[i]);
            const float d = amax / 127.0f, id = d == 0.0f ? 0.0f : 1.0f / d;
            EXPECT_EQ(bits(acts.d[blk]), bits(d)) << blk << " " << ostrel_common::isa_name(isa);
            for (int k = 0; k < 8; ++k) {
                int sum = 0;
                for (int i = 4 * k; i < 4 * k + 4; ++i) {
                    const float t = v[i] * id;
                    const int code = std::isnan(t) ? 0 : static_cast<int>(std::nearbyint(
                                                             std::min(127.0f, std::max(-127.0f, t))));
                    EXPECT_EQ(acts.q[blk * 32 + i], code)
                        << blk << " " << i << " " << ostrel_common::isa_name(isa);
                    sum += code;
                }
                EXPECT_EQ(acts.sums4[blk * 8 + k], sum) << blk << " " << k;
            }
        }
    }
}

TEST(Kernels, QuantizedRowsMustBeWholeBlocks) {
    std::vector<uint8_t> W(34 * 2);
    std::vector<float> x(40), out(1);
    EXPECT_THROW(ed::matmul(out.data(), x.data(), 1, ed::WeightRef{W.data(), ed::WeightType::Q8_0},
                            40, 1, ed::SumOrder::Blocked),
                 std::invalid_argument);
}

// Prefill-sized products of the blocked order: rows past one block of 64 with a remainder,
// vectors in one group of several register tiles sharing each tile's weights and in many groups
// of one tile each, inputs long enough to be summed in several passes (partial sums carried
// between them), weights widened into an aligned copy (16-bit ones, float ones off the cache
// lines), and input vectors on and off the 64-byte lines. Every path gives the bits of the
// order spelled out.
TEST(Kernels, BlockedProductsOfManyVectorsEqualTheOrderSpelledOut) {
    TeamSize keep;
    std::mt19937 rng(23);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    struct Shape {
        std::size_t out, in, n_vec;
    };
    const Shape shapes[] = {
        {37, 1041, 13},  // more vectors than one group takes; a tail of one input
        {20, 700, 17},   // groups of one tile each, the last ones narrower
        {70, 3100, 2},   // two vectors: four passes of 784 inputs; 70 = 64 + 6 rows
        {5, 6200, 1},    // one vector: two passes
        {33, 2000, 8},   // one group of tiles of 4 + 4 vectors, in four passes of 512 inputs
        {26, 900, 7},    // tiles of 4 vectors (parts one after the other) and of 3 (together)
        {50, 1500, 12},  // the largest group, in four passes of 384 inputs
    };
    for (const auto type : {ed::WeightType::F32, ed::WeightType::F16, ed::WeightType::BF16}) {
        for (const Shape& s : shapes) {
            const Matrix W = random_matrix(type, s.out * s.in, rng);
            ostrel_common::LineVector<float> storage(s.n_vec * s.in + 1);
            for (float& f : storage) f = normal(rng);
            for (const std::size_t offset : {0, 1}) {
                const float* x = storage.data() + offset;
                const std::vector<float> want = blocked(
                    W.values, std::vector<float>(x, x + s.n_vec * s.in), s.n_vec, s.in, s.out);
                for (const auto isa : isa_levels()) {
                    for (const int team : {1, 2}) {
                        omp_set_num_threads(team);
                        std::vector<float> got(s.n_vec * s.out, -1.0f);
                        ed::matmul_path(got.data(), x, static_cast<int32_t>(s.n_vec),
                                        ed::WeightRef{W.bytes.data() + 1, type},
                                        static_cast<int32_t>(s.in), static_cast<int32_t>(s.out),
                                        ed::SumOrder::Blocked, isa);
                        ASSERT_TRUE(same_bits(got, want))
                            << "type " << static_cast<int>(type) << " " << s.out << "x" << s.in
                            << " n_vec " << s.n_vec << " offset " << offset << " isa "
                            << ostrel_common::isa_name(isa) << " team " << team;
                    }
                }
            }
        }
    }
}

// A group of products over one input block gives each product's own bits, also for more
// products than one region takes and for empty inputs.
TEST(Kernels, MatmulGroupEqualsSeparateProducts) {
    TeamSize keep;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // enough work for a team: pieces of rows then start and end inside products and span them
    const std::size_t in = 405, n_vec = 3;
    const std::size_t outs[] = {17, 8, 1, 100, 33, 64};
    const ed::WeightType types[] = {ed::WeightType::F32, ed::WeightType::BF16, ed::WeightType::F16,
                                    ed::WeightType::F32, ed::WeightType::BF16, ed::WeightType::F32};
    std::vector<Matrix> W;
    std::vector<std::vector<float>> got(6);
    std::vector<ed::MatmulTask> tasks;
    for (int k = 0; k < 6; ++k) {
        W.push_back(random_matrix(types[k], outs[k] * in, rng));
        got[k].assign(n_vec * outs[k], -1.0f);
    }
    for (int k = 0; k < 6; ++k)
        tasks.push_back({got[k].data(), ed::WeightRef{W[k].bytes.data() + 1, types[k]},
                         static_cast<int32_t>(outs[k])});
    std::vector<float> x(n_vec * in);
    for (float& f : x) f = normal(rng);
    for (const auto order : {ed::SumOrder::Sequential, ed::SumOrder::Blocked}) {
        for (const int team : {1, 2, 3}) {
            omp_set_num_threads(team);
            for (std::vector<float>& g : got) std::fill(g.begin(), g.end(), -1.0f);
            ed::matmul_group(tasks.data(), 6, x.data(), static_cast<int32_t>(n_vec),
                             static_cast<int32_t>(in), order);
            for (int k = 0; k < 6; ++k) {
                const std::vector<float> want =
                    order == ed::SumOrder::Blocked ? blocked(W[k].values, x, n_vec, in, outs[k])
                                                   : sequential(W[k].values, x, n_vec, in, outs[k]);
                EXPECT_TRUE(same_bits(got[k], want))
                    << "order " << static_cast<int>(order) << " product " << k << " team " << team;
            }
        }
    }
    ed::matmul_group(tasks.data(), 2, x.data(), static_cast<int32_t>(n_vec), 0);
    EXPECT_TRUE(same_bits(got[0], std::vector<float>(n_vec * outs[0], 0.0f)));
    EXPECT_TRUE(same_bits(got[1], std::vector<float>(n_vec * outs[1], 0.0f)));
}

// Every 16-bit pattern widens exactly as the reader widens it, in both code paths: row o of
// an 8-column matrix holds pattern o in column 0 and zeros after it, x is all ones.
TEST(Kernels, EveryHalfAndBfloatPatternWidensExactly) {
    const std::size_t rows = 65536, cols = 8;
    for (const auto type : {ed::WeightType::F16, ed::WeightType::BF16}) {
        std::vector<uint16_t> w(rows * cols, 0);
        for (std::size_t o = 0; o < rows; ++o) w[o * cols] = static_cast<uint16_t>(o);
        const std::vector<float> x(cols, 1.0f);
        std::vector<float> want(rows);
        for (std::size_t o = 0; o < rows; ++o) {
            const uint16_t h = static_cast<uint16_t>(o);
            const float v = type == ed::WeightType::F16
                                ? ostrel_nano::safetensors_detail::half_to_float(h)
                                : ostrel_nano::safetensors_detail::bf16_to_float(h);
            EXPECT_EQ(bits(ed::weight_at(
                          ed::WeightRef{reinterpret_cast<uint8_t*>(&w[o * cols]), type}, 0)),
                      bits(v));
            float acc = 0.0f + v * 1.0f;
            for (std::size_t d = 1; d < cols; ++d) acc = acc + 0.0f * 1.0f;
            want[o] = acc;
        }
        const ed::WeightRef rows_ref{reinterpret_cast<const uint8_t*>(w.data()), type};
        const ed::PackedRows panels(rows_ref, static_cast<int32_t>(cols),
                                    static_cast<int32_t>(rows));
        for (const auto isa : isa_levels()) {
            for (const bool packed : {false, true}) {
                std::vector<float> got(rows);
                ed::matmul_path(got.data(), x.data(), 1,
                                ed::WeightRef{rows_ref.data, type, packed ? &panels : nullptr},
                                static_cast<int32_t>(cols), static_cast<int32_t>(rows),
                                ed::SumOrder::Sequential, isa);
                EXPECT_TRUE(same_bits(got, want))
                    << "type " << static_cast<int>(type) << " " << ostrel_common::isa_name(isa)
                    << " packed " << packed;
            }
        }
        // the blocked kernels widen whole sixteen-lane vectors: the pattern in column 0 of
        // 16 columns goes through the lanes, the reduction adds zeros to it
        std::vector<uint16_t> w16(rows * 16, 0);
        std::vector<float> values(rows * 16, 0.0f);
        for (std::size_t o = 0; o < rows; ++o) {
            w16[o * 16] = static_cast<uint16_t>(o);
            values[o * 16] =
                ed::weight_at(ed::WeightRef{reinterpret_cast<uint8_t*>(&w16[o * 16]), type}, 0);
        }
        const std::vector<float> ones(16, 1.0f);
        const std::vector<float> want16 = blocked(values, ones, 1, 16, rows);
        for (const auto isa : isa_levels()) {
            std::vector<float> got(rows);
            ed::matmul_path(got.data(), ones.data(), 1,
                            ed::WeightRef{reinterpret_cast<const uint8_t*>(w16.data()), type}, 16,
                            static_cast<int32_t>(rows), ed::SumOrder::Blocked, isa);
            EXPECT_TRUE(same_bits(got, want16))
                << "type " << static_cast<int>(type) << " " << ostrel_common::isa_name(isa);
        }
    }
}

TEST(Kernels, SiluInplace) {
    std::vector<float> x = {0.0f, -1.0f, 2.0f, -100.0f};
    ostrel_nano::silu_inplace(x.data(), 3);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_NEAR(x[1], -0.26894142f, 1e-7f);
    EXPECT_EQ(x[2], 2.0f / (std::exp(-2.0f) + 1.0f));
    EXPECT_EQ(x[3], -100.0f);  // past n: untouched
    ostrel_nano::silu_inplace(x.data(), 0);
    ostrel_nano::silu_inplace(x.data(), -5);
    EXPECT_EQ(x[3], -100.0f);
}

TEST(Kernels, RopeApply) {
    // two rows of two heads of 4: row 0 stays, row 1 turns the pair (0, 1) by 1 radian and the
    // pair (2, 3) by 10000^(-4/4) = 1e-4 radian (exponent from the component index, not i / 2)
    std::vector<float> x = {1, 0, 1, 0, 0.5f, 2, -3, 1,  //
                            1, 0, 1, 0, 0.5f, 2, -3, 1};
    const std::vector<float> row0(x.begin(), x.begin() + 8);
    ostrel_nano::rope_apply(x.data(), 2, 2, 4, 10000.0f);
    EXPECT_TRUE(same_bits(std::vector<float>(x.begin(), x.begin() + 8), row0));
    EXPECT_NEAR(x[8], std::cos(1.0), 1e-6);
    EXPECT_NEAR(x[9], std::sin(1.0), 1e-6);
    EXPECT_NEAR(x[10], std::cos(1e-4), 1e-6);
    EXPECT_NEAR(x[11], std::sin(1e-4), 1e-6);
    EXPECT_NEAR(x[12], 0.5 * std::cos(1.0) - 2 * std::sin(1.0), 1e-6);  // second head, same angles
    EXPECT_NEAR(x[13], 0.5 * std::sin(1.0) + 2 * std::cos(1.0), 1e-6);

    // adjacent pairs, not halves: a head of 4 with only component 1 set moves into component 0
    std::vector<float> y = {9, 9, 9, 9, 0, 1, 0, 0};
    ostrel_nano::rope_apply(y.data(), 2, 1, 4, 10000.0f);
    EXPECT_NEAR(y[4], -std::sin(1.0), 1e-6);
    EXPECT_EQ(y[6], 0.0f);

    // an odd head's last component has no partner and stays; sizes below 1 do nothing
    std::vector<float> z = {1, 2, 3, 1, 2, 3};
    ostrel_nano::rope_apply(z.data(), 2, 1, 3, 10000.0f);
    EXPECT_EQ(z[5], 3.0f);
    const std::vector<float> before = z;
    ostrel_nano::rope_apply(z.data(), 0, 1, 3, 10000.0f);
    ostrel_nano::rope_apply(z.data(), 2, -1, 3, 10000.0f);
    ostrel_nano::rope_apply(z.data(), 2, 1, 0, 10000.0f);
    EXPECT_TRUE(same_bits(z, before));
}

// ------------------------------------------------------------------ engine

TEST(Engine, LoadLayerFillsTheRecord) {
    Safetensors reader(write_tiny_model("load_layer.safetensors"));
    ForwardEngine engine(tiny_config(), reader);
    ForwardEngine::LayerWeights lw;
    engine.load_layer(1, lw);
    EXPECT_EQ(lw.hidden_size, 16);
    EXPECT_EQ(lw.q_dim, 16);
    EXPECT_EQ(lw.kv_dim, 8);
    EXPECT_EQ(lw.intermediate_size, 24);
    EXPECT_EQ(lw.k_proj, reader.to_float(reader.get("model.layers.1.self_attn.k_proj.weight")));
    EXPECT_EQ(lw.down_proj, reader.to_float(reader.get("model.layers.1.mlp.down_proj.weight")));
    EXPECT_EQ(lw.post_attention_layernorm.size(), 16u);
    EXPECT_THROW(engine.load_layer(2, lw), std::runtime_error);  // no such layer
    EXPECT_EQ(engine.lm_head_name(), "lm_head.weight");
    EXPECT_EQ(engine.lm_head_row(39).size(), 16u);
    EXPECT_THROW(engine.lm_head_row(40), std::out_of_range);
}

// A pass that fails inside a layer leaves the caches grown by one position and cache_len as it
// was; the next call overwrites that position and the engine goes on as if nothing happened.
TEST(Engine, FailedForwardNextKeepsCacheLen) {
    Safetensors reader(write_tiny_model("failed_next.safetensors"));
    ForwardEngine engine(tiny_config(), reader);
    const std::vector<float> a = hidden_row(1), b = hidden_row(2);
    engine.forward_next(a);

    const std::string name = "model.layers.1.mlp.up_proj.weight";
    auto node = reader.tensors.extract(name);
    node.key() = "model.layers.1.mlp.up_proj.qweight";
    reader.tensors.insert(std::move(node));
    EXPECT_THROW(engine.forward_next(b), std::runtime_error);
    EXPECT_EQ(engine.cache_len(), 1);
    EXPECT_EQ(engine.k_cache()[0].size(), 2u * 8);

    node = reader.tensors.extract("model.layers.1.mlp.up_proj.qweight");
    node.key() = name;
    reader.tensors.insert(std::move(node));
    const std::vector<float> got = engine.forward_next(b);
    EXPECT_EQ(engine.cache_len(), 2);

    ForwardEngine fresh(tiny_config(), reader);
    fresh.forward_next(a);
    EXPECT_TRUE(same_bits(got, fresh.forward_next(b)));
}

TEST(Engine, RunLayerRefusesBuffersThatDoNotFit) {
    Safetensors reader(write_tiny_model("run_layer.safetensors"));
    const ForwardEngine engine(tiny_config(), reader);
    std::vector<float> x(2 * 16, 0.5f), kc(3 * 8), vc(3 * 8);
    engine.run_layer(0, x, 2, kc, vc, 1);  // positions 1 and 2 of a 3-position cache
    std::vector<float> short_x(31), short_c(2 * 8 + 7);
    EXPECT_THROW(engine.run_layer(0, short_x, 2, kc, vc, 0), std::invalid_argument);
    EXPECT_THROW(engine.run_layer(0, x, 2, short_c, vc, 1), std::invalid_argument);
    EXPECT_THROW(engine.run_layer(0, x, 2, kc, short_c, 1), std::invalid_argument);
    EXPECT_THROW(engine.run_layer(0, x, -2, kc, vc, 0), std::invalid_argument);
    EXPECT_THROW(engine.run_layer(0, x, 2, kc, vc, -1), std::invalid_argument);
}

TEST(Engine, ForwardEqualsForwardNextOnAFreshEngine) {
    Safetensors reader(write_tiny_model("fresh.safetensors"));
    ForwardEngine engine(tiny_config(), reader);
    const std::vector<float> h = hidden_row(5);
    const std::vector<float> one = engine.forward(h, 1, false);
    EXPECT_EQ(engine.cache_len(), 0);
    EXPECT_TRUE(same_bits(engine.forward_next(h), one));
    EXPECT_TRUE(engine.forward({}, 0, true).empty());
    const std::vector<int32_t> toks = engine.generate(h, 4, -1);
    EXPECT_EQ(toks.size(), 4u);
    EXPECT_EQ(engine.cache_len(), 4);
    EXPECT_EQ(ForwardEngine::argmax({}), -1);
}

// The engine refers to its reader, so a temporary reader must not compile.
static_assert(!std::is_constructible_v<ForwardEngine, const ModelConfig&, Safetensors&&>);
static_assert(!std::is_constructible_v<ForwardEngine, const ModelConfig&, Safetensors&&,
                                       ostrel_nano::Attention>);
static_assert(std::is_constructible_v<ForwardEngine, const ModelConfig&, const Safetensors&>);

struct ArgmaxCase {
    std::vector<float> logits;
    int32_t want;
};

class Argmax : public ::testing::TestWithParam<ArgmaxCase> {};

// best moves only on a strictly greater value, a comparison NaN never passes: a NaN after
// index 0 never wins, one at index 0 is never replaced.
TEST_P(Argmax, FollowsTheStrictlyGreaterRule) {
    EXPECT_EQ(ForwardEngine::argmax(GetParam().logits), GetParam().want);
}

const float kNaN = std::nanf("");
INSTANTIATE_TEST_SUITE_P(
    Cases, Argmax,
    ::testing::Values(ArgmaxCase{{}, -1}, ArgmaxCase{{2.0f}, 0}, ArgmaxCase{{1.0f, 3.0f, 3.0f}, 1},
                      ArgmaxCase{{5.0f, kNaN, 7.0f}, 2}, ArgmaxCase{{5.0f, kNaN, 4.0f}, 0},
                      ArgmaxCase{{kNaN, 5.0f}, 0}, ArgmaxCase{{-INFINITY, kNaN, -1.0f}, 2}));

// A configuration naming 2^31 - 1 layers: the default mode constructs without touching a layer
// or allocating per-layer caches; a pass makes caches only for the layers it reaches and fails
// at the first missing one. The standard mode checks the layers at construction and fails there.
TEST(Engine, HugeLayerCountAllocatesNothingUpFront) {
    Safetensors reader(write_tiny_model("huge_layers.safetensors"));
    ModelConfig cfg = tiny_config();
    cfg.num_hidden_layers = INT32_MAX;
    ForwardEngine engine(cfg, reader);
    EXPECT_TRUE(engine.k_cache().empty());
    EXPECT_THROW(engine.forward_next(hidden_row(1)), std::runtime_error);
    EXPECT_EQ(engine.k_cache().size(), 3u);
    EXPECT_EQ(engine.cache_len(), 0);
    engine.reset_cache();
    EXPECT_EQ(engine.k_cache().size(), 3u);
    try {
        ForwardEngine standard(cfg, reader, ostrel_nano::Attention::Standard);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Safetensors: tensor not found: model.layers.2.input_layernorm.weight");
    }
}

// Weights split over several files read as one file holding them all; the engine keeps the
// files alive itself.
TEST(Engine, SeveralFilesReadAsOne) {
    const std::string whole = write_tiny_model("files_whole.safetensors");
    Safetensors all(whole);
    std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> parts[2];
    int k = 0;
    for (const auto& [name, t] : all.tensors) parts[k++ % 2][name] = {t.shape, all.to_float(t)};
    std::vector<std::shared_ptr<const Safetensors>> files = {
        std::make_shared<const Safetensors>(write_model("files_a.safetensors", parts[0])),
        std::make_shared<const Safetensors>(write_model("files_b.safetensors", parts[1]))};
    for (const auto mode : {ostrel_nano::Attention::TopK, ostrel_nano::Attention::Standard}) {
        ForwardEngine one(tiny_config(), all, mode);
        ForwardEngine split(tiny_config(), files, mode);
        std::vector<float> h;
        for (uint32_t s = 0; s < 3; ++s) {
            const std::vector<float> r = hidden_row(s);
            h.insert(h.end(), r.begin(), r.end());
        }
        EXPECT_TRUE(same_bits(one.forward(h, 3, true), split.forward(h, 3, true)));
        EXPECT_EQ(one.param_count(), split.param_count());
    }
    EXPECT_THROW(ForwardEngine(tiny_config(), {}, ostrel_nano::Attention::Standard),
                 std::invalid_argument);
    EXPECT_THROW(
        ForwardEngine(tiny_config(), {files[0], nullptr}, ostrel_nano::Attention::Standard),
        std::invalid_argument);
    // a tensor no file holds is reported by the first file
    const auto& without_norm = files[0]->has("model.norm.weight") ? files[1] : files[0];
    try {
        ForwardEngine missing(tiny_config(), {without_norm}, ostrel_nano::Attention::TopK);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Safetensors: tensor not found: model.norm.weight");
    }
}

// In the standard mode a prefill of n positions, steps of one, and any split between them give
// the same bits for every position, whatever the team size; the default mode's prefill of one
// position is forward_next.
TEST(Engine, StandardPrefillEqualsStepsForAnyTeam) {
    TeamSize keep;
    Safetensors reader(write_tiny_model("prefill.safetensors"));
    const std::size_t n = 9, V = 40;
    std::vector<float> h;
    for (uint32_t s = 0; s < n; ++s) {
        const std::vector<float> r = hidden_row(s + 10);
        h.insert(h.end(), r.begin(), r.end());
    }
    omp_set_num_threads(1);
    ForwardEngine ref(tiny_config(), reader, ostrel_nano::Attention::Standard);
    const std::vector<float> want = ref.prefill(h, static_cast<int32_t>(n), true);
    EXPECT_TRUE(same_bits(ref.forward(h, static_cast<int32_t>(n), true), want));
    for (const int team : {1, 2, 3}) {
        omp_set_num_threads(team);
        ForwardEngine e(tiny_config(), reader, ostrel_nano::Attention::Standard);
        std::vector<float> got;
        for (const std::size_t len : {std::size_t{4}, std::size_t{1}, std::size_t{4}}) {
            const std::size_t at = static_cast<std::size_t>(e.cache_len());
            const std::vector<float> part(h.begin() + at * 16, h.begin() + (at + len) * 16);
            const std::vector<float> l = e.prefill(part, static_cast<int32_t>(len), true);
            got.insert(got.end(), l.begin(), l.end());
        }
        EXPECT_TRUE(same_bits(got, want)) << "team " << team;
        EXPECT_EQ(got.size(), n * V);
    }
    ForwardEngine topk(tiny_config(), reader);
    const std::vector<float> first(h.begin(), h.begin() + 16);
    const std::vector<float> via_prefill = topk.prefill(first, 1, false);
    topk.reset_cache();
    EXPECT_TRUE(same_bits(via_prefill, topk.forward_next(first)));
    EXPECT_THROW(topk.prefill(first, 2, false), std::runtime_error);
    EXPECT_TRUE(topk.prefill({}, 0, true).empty());
}

// ------------------------------------------------------------------ many sequences

namespace {

// Rows of hidden_row for seeds first .. first + n - 1, one after another.
std::vector<float> hidden_rows(uint32_t first, std::size_t n) {
    std::vector<float> h;
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<float> r = hidden_row(first + static_cast<uint32_t>(i));
        h.insert(h.end(), r.begin(), r.end());
    }
    return h;
}

// Sequence k: a prompt of kPromptLen[k] rows, then kSteps single rows.
constexpr std::size_t kSequences = 8, kSteps = 3;
constexpr std::size_t kPromptLen[kSequences] = {3, 1, 6, 2, 9, 4, 1, 5};
std::vector<float> prompt_of(std::size_t k) {
    return hidden_rows(100 * static_cast<uint32_t>(k + 1), kPromptLen[k]);
}
std::vector<float> step_of(std::size_t k, std::size_t i) {
    return hidden_row(100 * static_cast<uint32_t>(k + 1) + 50 + static_cast<uint32_t>(i));
}

// The logits of sequence k through the engine's own cache: the prompt's last row, then one row
// per step.
std::vector<float> alone(ForwardEngine& e, std::size_t k) {
    e.reset_cache();
    std::vector<float> out = e.prefill(prompt_of(k), static_cast<int32_t>(kPromptLen[k]), false);
    for (std::size_t i = 0; i < kSteps; ++i) {
        const std::vector<float> l = e.forward_next(step_of(k, i));
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

}  // namespace

// Each sequence of a batched step gets the bits it gets alone, whatever the other sequences of
// the step, their order and the team size, in both attention modes.
TEST(EngineBatch, StepCachesEqualEachSequenceAlone) {
    TeamSize keep;
    Safetensors reader(write_tiny_model("batch.safetensors"));
    const std::size_t V = 40;
    const std::vector<std::vector<std::size_t>> batches = {
        {0}, {4}, {0, 1}, {5, 2}, {0, 1, 2, 3, 4, 5, 6, 7}, {7, 3, 5, 1, 6, 0, 4, 2}};
    for (const auto mode : {ostrel_nano::Attention::Standard, ostrel_nano::Attention::TopK}) {
        omp_set_num_threads(1);
        ForwardEngine ref(tiny_config(), reader, mode);
        std::vector<std::vector<float>> want;
        for (std::size_t k = 0; k < kSequences; ++k) want.push_back(alone(ref, k));
        for (const int team : {1, 2}) {
            omp_set_num_threads(team);
            ForwardEngine e(tiny_config(), reader, mode);
            for (const auto& members : batches) {
                std::vector<ostrel_nano::SequenceCache> caches;
                for (std::size_t s = 0; s < members.size(); ++s) caches.push_back(e.new_cache());
                std::vector<std::vector<float>> got(members.size());
                for (std::size_t s = 0; s < members.size(); ++s)
                    got[s] = e.prefill_cache(caches[s], prompt_of(members[s]),
                                             static_cast<int32_t>(kPromptLen[members[s]]), false);
                std::vector<ostrel_nano::SequenceCache*> ptrs;
                for (auto& c : caches) ptrs.push_back(&c);
                for (std::size_t i = 0; i < kSteps; ++i) {
                    std::vector<float> h;
                    for (const std::size_t k : members) {
                        const std::vector<float> r = step_of(k, i);
                        h.insert(h.end(), r.begin(), r.end());
                    }
                    const std::vector<float> l = e.step_caches(ptrs, h);
                    ASSERT_EQ(l.size(), members.size() * V);
                    for (std::size_t s = 0; s < members.size(); ++s)
                        got[s].insert(got[s].end(), l.begin() + s * V, l.begin() + (s + 1) * V);
                }
                for (std::size_t s = 0; s < members.size(); ++s) {
                    EXPECT_TRUE(same_bits(got[s], want[members[s]]))
                        << "mode " << static_cast<int>(mode) << " team " << team << " slot " << s
                        << " of " << members.size();
                    EXPECT_EQ(caches[s].length(),
                              static_cast<int32_t>(kPromptLen[members[s]] + kSteps));
                }
            }
        }
    }
}

// Refused calls throw before any work: no cache advances, and the caches go on giving the bits
// of the sequence alone.
TEST(EngineBatch, RefusedCallsLeaveEveryCache) {
    Safetensors reader(write_tiny_model("batch_refused.safetensors"));
    ModelConfig cfg = tiny_config();
    cfg.max_position_embeddings = 4;
    ForwardEngine e(cfg, reader, ostrel_nano::Attention::Standard);
    ForwardEngine other(cfg, reader, ostrel_nano::Attention::Standard);
    EXPECT_EQ(e.max_positions(), 4);
    ostrel_nano::SequenceCache a = e.new_cache(), b = e.new_cache(), full = e.new_cache();
    ostrel_nano::SequenceCache foreign = other.new_cache(), none;
    e.prefill_cache(a, hidden_rows(1, 2), 2, false);
    e.prefill_cache(full, hidden_rows(1, 4), 4, false);
    const std::vector<float> two = hidden_rows(9, 2);
    auto expect_length_error = [](auto&& call) { EXPECT_THROW(call(), std::length_error); };
    auto expect_invalid = [](auto&& call) { EXPECT_THROW(call(), std::invalid_argument); };
    expect_invalid([&] { e.step_caches({&a, &foreign}, two); });
    expect_invalid([&] { e.step_caches({&a, &none}, two); });
    expect_invalid([&] { e.prefill_cache(foreign, two, 2, false); });
    expect_invalid([&] { e.step_caches({&a, &b, &a}, hidden_rows(9, 3)); });
    expect_invalid([&] { e.step_caches({&a, nullptr}, two); });
    expect_invalid([&] { e.step_caches({&a, &b}, hidden_rows(9, 1)); });
    expect_length_error([&] { e.step_caches({&a, &full}, two); });
    expect_length_error([&] { e.prefill_cache(a, hidden_rows(9, 3), 3, false); });
    EXPECT_THROW(e.prefill_cache(a, two, 3, false), std::runtime_error);
    EXPECT_EQ(a.length(), 2);
    EXPECT_EQ(b.length(), 0);
    EXPECT_EQ(full.length(), 4);
    // a reaches the limit exactly, with the bits of the same sequence in the engine's own cache
    const std::vector<float> rest = e.prefill_cache(a, two, 2, true);
    e.reset_cache();
    e.prefill(hidden_rows(1, 2), 2, false);
    EXPECT_TRUE(same_bits(rest, e.prefill(two, 2, true)));
    EXPECT_EQ(a.length(), 4);
    a.reset();
    EXPECT_EQ(a.length(), 0);
    EXPECT_EQ(a.nbytes(), 0u);
    EXPECT_TRUE(e.step_caches({}, {}).empty());
}

// Hidden states after the final norm: those of a prefix are the first rows of a longer block (the
// standard mode is causal), unchanged by the caches, and the same for any team size.
TEST(EngineBatch, HiddenStatesOfAPrefixAreTheFirstRows) {
    TeamSize keep;
    Safetensors reader(write_tiny_model("batch_hidden.safetensors"));
    ForwardEngine e(tiny_config(), reader, ostrel_nano::Attention::Standard);
    const std::vector<float> h = hidden_rows(3, 7);
    omp_set_num_threads(1);
    const std::vector<float> whole = e.hidden_states(h, 7);
    ASSERT_EQ(whole.size(), 7u * 16);
    omp_set_num_threads(2);
    EXPECT_TRUE(same_bits(e.hidden_states(h, 7), whole));
    for (const std::size_t n : {std::size_t{1}, std::size_t{4}}) {
        const std::vector<float> part(h.begin(), h.begin() + n * 16);
        const std::vector<float> rows = e.hidden_states(part, static_cast<int32_t>(n));
        EXPECT_TRUE(same_bits(rows, std::vector<float>(whole.begin(), whole.begin() + n * 16)));
    }
    EXPECT_EQ(e.cache_len(), 0);
    EXPECT_TRUE(e.hidden_states({}, 0).empty());
    EXPECT_THROW(e.hidden_states(h, 6), std::runtime_error);
}

// A mapped file's tensors must lie inside it and hold the bytes their shape and type need.
TEST(WeightSets, MappedTensorsAreCheckedAgainstTheFile) {
    const std::string path = temp_path("mapped.bin");
    {
        std::ofstream f(path, std::ios::binary);
        const std::vector<char> bytes(34 * 4 + 10, 0);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    using ostrel_nano::MappedTensor;
    using ostrel_nano::WeightType;
    const auto set = ostrel_nano::map_weight_file(
        path, {MappedTensor{"q", WeightType::Q8_0, {2, 64}, 10, 34 * 4}}, "GGUF");
    ASSERT_TRUE(set->has("q"));
    EXPECT_EQ(set->find("q")->count, 128u);
    const struct {
        MappedTensor t;
        const char* what;
    } bad[] = {
        {{"past", WeightType::Q8_0, {2, 64}, 11, 34 * 4}, "past the end"},
        {{"wrap", WeightType::F32, {1}, UINT64_MAX - 1, 4}, "past the end"},
        {{"size", WeightType::Q8_0, {2, 64}, 0, 34 * 3}, "holds 102 bytes, its shape needs 136"},
        {{"rows", WeightType::Q4_0, {4, 16}, 0, 18 * 2}, "not whole blocks of 32"},
        {{"neg", WeightType::F32, {-1, 4}, 0, 4}, "negative dimension"},
        {{"huge", WeightType::F32, {INT64_MAX, INT64_MAX}, 0, 4}, "overflows"},
    };
    for (const auto& b : bad) {
        try {
            ostrel_nano::map_weight_file(path, {b.t}, "GGUF");
            ADD_FAILURE() << b.t.name << " accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.what), std::string::npos)
                << b.t.name << ": " << e.what();
        }
    }
    EXPECT_THROW(ostrel_nano::map_weight_file(temp_path("missing.bin"), {}, "GGUF"),
                 std::runtime_error);
}
