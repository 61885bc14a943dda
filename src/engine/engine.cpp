#include "ostrel_nano/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/checked_math.hpp"
#include "engine/matmul.hpp"
#include "engine/rotary.hpp"
#include "ostrel_nano/kernels.hpp"

namespace ostrel_nano {
namespace {

using engine_detail::WeightRef;
using engine_detail::WeightType;

constexpr std::size_t kTopKeys = 16;     // attended cache positions per query and head
constexpr float kNormFloor = 1e-9f;      // score sums below this divide by 1 instead
constexpr std::size_t kSiluChunk = std::size_t{1} << 30;  // silu_inplace counts in int32

const char* const kGptqError =
    "ForwardEngine: model uses GPTQ int4 weights but the native dense engine requires f32 "
    ".weight tensors (dense safetensors)";

[[noreturn]] void invalid_config(const std::string& why) {
    throw std::runtime_error("ForwardEngine: invalid config (" + why + ")");
}

// Dimensions of the layer step, all checked non-negative at construction.
struct Dims {
    std::size_t H, I, L, heads, kv_heads, d, kv_dim, V;
    explicit Dims(const ModelConfig& c)
        : H(static_cast<std::size_t>(std::max(c.hidden_size, 0))),
          I(static_cast<std::size_t>(std::max(c.intermediate_size, 0))),
          L(static_cast<std::size_t>(std::max(c.num_hidden_layers, 0))),
          heads(static_cast<std::size_t>(std::max(c.num_attention_heads, 0))),
          kv_heads(static_cast<std::size_t>(std::max(c.num_key_value_heads, 0))),
          d(static_cast<std::size_t>(std::max(c.head_dim, 0))),
          kv_dim(d * kv_heads),
          V(static_cast<std::size_t>(std::max(c.vocab_size, 0))) {}
};

// A float tensor where it lies in the reader's buffer.
struct TensorView {
    WeightRef ref;
    uint64_t count = 0;
};

// Element count and first byte of an entry of element size `elem`, when its bytes lie inside
// the data region and match its shape exactly (the reader's own conditions for to_float).
bool entry_span(const Safetensors& r, const SafeTensor& t, uint64_t elem, uint64_t* begin,
                uint64_t* count) {
    if (t.data_offsets.size() != 2) return false;
    const int64_t first = t.data_offsets[0], last = t.data_offsets[1];
    if (first < 0 || first > last || static_cast<uint64_t>(last) > r.data.size()) return false;
    uint64_t n = 1;
    bool empty = false;
    for (const int64_t dim : t.shape) {
        if (dim < 0) return false;
        if (dim == 0) empty = true;
    }
    if (empty) {
        n = 0;
    } else {
        for (const int64_t dim : t.shape)
            if (!ostrel_common::mul_no_overflow(n, static_cast<uint64_t>(dim), &n)) return false;
    }
    uint64_t bytes = 0;
    if (!ostrel_common::mul_no_overflow(n, elem, &bytes) ||
        bytes != static_cast<uint64_t>(last - first))
        return false;
    *begin = static_cast<uint64_t>(first);
    *count = n;
    return true;
}

// The F32, F16 or BF16 tensor `name`, checked, without copying it. Errors are the reader's.
TensorView tensor_view(const Safetensors& r, const std::string& name) {
    const SafeTensor& t = r.get(name);
    TensorView v;
    switch (t.dtype) {
        case DType::F32: v.ref.type = WeightType::F32; break;
        case DType::F16: v.ref.type = WeightType::F16; break;
        case DType::BF16: v.ref.type = WeightType::BF16; break;
        default: throw std::runtime_error("Safetensors: to_float on non-float tensor " + name);
    }
    uint64_t begin = 0;
    if (!entry_span(r, t, engine_detail::weight_type_size(v.ref.type), &begin, &v.count)) {
        r.to_float(t);  // the reader names what is wrong with the entry
        throw std::runtime_error("ForwardEngine: cannot read tensor " + name);
    }
    v.ref.data = r.data.data() + begin;
    return v;
}

void expect_count(const TensorView& v, const std::string& name, uint64_t expected) {
    if (v.count != expected)
        throw std::runtime_error("ForwardEngine: tensor " + name + " has " +
                                 std::to_string(v.count) + " elements, expected " +
                                 std::to_string(expected));
}

std::vector<float> to_floats(const TensorView& v) {
    std::vector<float> out(static_cast<std::size_t>(v.count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = engine_detail::weight_at(v.ref, i);
    return out;
}

// The nine tensors of a layer in LayerWeights order: two norms, then q, k, v, o, gate, up, down.
constexpr int kLayerTensors = 9;
const char* const kLayerNames[kLayerTensors] = {
    "input_layernorm.weight", "post_attention_layernorm.weight",
    "self_attn.q_proj.weight", "self_attn.k_proj.weight",
    "self_attn.v_proj.weight", "self_attn.o_proj.weight",
    "mlp.gate_proj.weight",    "mlp.up_proj.weight",
    "mlp.down_proj.weight"};

std::array<TensorView, kLayerTensors> layer_views(const Safetensors& r, const Dims& dm,
                                                  int32_t layer) {
    const std::string prefix = "model.layers." + std::to_string(layer) + ".";
    const uint64_t H = dm.H, I = dm.I, kv = dm.kv_dim;
    const uint64_t expected[kLayerTensors] = {H, H, H * H, kv * H, kv * H, H * H, I * H, I * H, H * I};
    std::array<TensorView, kLayerTensors> views;
    bool missing = false;
    for (int k = 0; k < kLayerTensors; ++k) {
        const std::string name = prefix + kLayerNames[k];
        // a norm must exist (the reader's not-found error); a projection without its ".weight"
        // tensor marks a quantised checkpoint
        if (k >= 2 && !r.has(name)) {
            missing = true;
            continue;
        }
        views[k] = tensor_view(r, name);
        expect_count(views[k], name, expected[k]);
    }
    if (missing) throw std::runtime_error(kGptqError);
    return views;
}

// Cache positions ranked by score, largest first; NaN scores rank last, ties by position.
struct Scored {
    float score;
    std::size_t pos;
};

bool ranks_before(const Scored& a, const Scored& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    return a.pos < b.pos;
}

// out (seq_len rows of H, zero on entry) = attention of the queries q (seq_len rows of H) over
// cache positions 0 .. total - 1 of kc and vc.
void attend(const Dims& dm, const float* q, std::size_t seq_len, const float* kc, const float* vc,
            std::size_t total, float* out) {
    const std::size_t keep = std::min(total, kTopKeys);
    const std::size_t group = dm.heads / dm.kv_heads;  // query heads per key/value head
    const float scale = 1.0f / std::sqrt(static_cast<float>(dm.d));
    std::vector<Scored> scored(total);
    for (std::size_t t = 0; t < seq_len; ++t) {
        for (std::size_t h = 0; h < dm.heads; ++h) {
            const std::size_t g = h / group;
            const float* qh = q + t * dm.H + h * dm.d;
            // score_j = (q . k_j) * scale, the dot product in index order
            for (std::size_t j = 0; j < total; ++j) {
                const float* kj = kc + j * dm.kv_dim + g * dm.d;
                float acc = 0.0f;
                for (std::size_t c = 0; c < dm.d; ++c) acc = acc + qh[c] * kj[c];
                scored[j] = Scored{acc * scale, j};
            }
            std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                              scored.end(), ranks_before);
            // weights are the kept scores over their sum (no softmax); a sum below the floor,
            // negative ones included, divides by 1
            float z = 0.0f;
            for (std::size_t k = 0; k < keep; ++k) z = z + scored[k].score;
            if (z < kNormFloor) z = 1.0f;
            float* oh = out + t * dm.H + h * dm.d;
            for (std::size_t k = 0; k < keep; ++k) {
                const float w = scored[k].score / z;
                const float* vj = vc + scored[k].pos * dm.kv_dim + g * dm.d;
                for (std::size_t c = 0; c < dm.d; ++c) oh[c] = oh[c] + vj[c] * w;
            }
        }
    }
}

void add_into(std::vector<float>& x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + y[i];
}

int32_t as_i32(std::size_t n) { return static_cast<int32_t>(n); }

}  // namespace

ForwardEngine::ForwardEngine(const ModelConfig& cfg, const Safetensors& reader)
    : cfg_(cfg), reader_(reader) {
    if (cfg_.num_attention_heads < 1 || cfg_.head_dim < 1)
        invalid_config("head_dim/heads");
    if (cfg_.num_key_value_heads < 1) invalid_config("num_key_value_heads must be >= 1");
    if (cfg_.num_attention_heads % cfg_.num_key_value_heads != 0)
        invalid_config("num_attention_heads must be a multiple of num_key_value_heads");
    if (static_cast<int64_t>(cfg_.num_attention_heads) * cfg_.head_dim != cfg_.hidden_size)
        invalid_config("num_attention_heads * head_dim must equal hidden_size");
    if (cfg_.head_dim % 2 != 0) invalid_config("head_dim must be even");
    if (cfg_.vocab_size < 0 || cfg_.intermediate_size < 0)
        invalid_config("vocab_size and intermediate_size must be >= 0");
    const Dims dm(cfg_);

    final_norm_ = reader_.to_float(reader_.get("model.norm.weight"));
    n_params_ += final_norm_.size();
    if (final_norm_.size() < dm.H) invalid_config("model.norm.weight has fewer than hidden_size elements");

    // the output matrix depends on the file alone, never on tie_word_embeddings
    lm_head_name_ = reader_.has("lm_head.weight") ? "lm_head.weight" : "model.embed_tokens.weight";
    const TensorView head = tensor_view(reader_, lm_head_name_);
    n_params_ += head.count;
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");

    if (dm.L > 0) {
        const uint64_t H = dm.H, I = dm.I, kv = dm.kv_dim;
        n_params_ += dm.L * (4 * H * H + H * kv + 3 * H * I + 2 * H);
    }
    reset_cache();
}

void ForwardEngine::load_layer(int32_t i, LayerWeights& lw) const {
    const Dims dm(cfg_);
    const auto views = layer_views(reader_, dm, i);
    lw.hidden_size = as_i32(dm.H);
    lw.q_dim = as_i32(dm.H);
    lw.kv_dim = as_i32(dm.kv_dim);
    lw.intermediate_size = as_i32(dm.I);
    std::vector<float>* fields[kLayerTensors] = {
        &lw.input_layernorm, &lw.post_attention_layernorm, &lw.q_proj, &lw.k_proj, &lw.v_proj,
        &lw.o_proj, &lw.gate_proj, &lw.up_proj, &lw.down_proj};
    for (int k = 0; k < kLayerTensors; ++k) *fields[k] = to_floats(views[k]);
}

void ForwardEngine::run_layer(int32_t layer, std::vector<float>& x, int32_t seq_len,
                              std::vector<float>& kc, std::vector<float>& vc, int32_t pos0) const {
    const Dims dm(cfg_);
    if (seq_len < 0 || pos0 < 0)
        throw std::invalid_argument("ForwardEngine::run_layer: negative seq_len or pos0");
    const std::size_t S = static_cast<std::size_t>(seq_len);
    const std::size_t total = static_cast<std::size_t>(pos0) + S;
    if (x.size() != S * dm.H)
        throw std::invalid_argument("ForwardEngine::run_layer: x must hold seq_len * hidden_size floats");
    if (kc.size() < total * dm.kv_dim || vc.size() < total * dm.kv_dim)
        throw std::invalid_argument("ForwardEngine::run_layer: caches shorter than (pos0 + seq_len) * kv_dim");

    const auto w = layer_views(reader_, dm, layer);
    if (S == 0) return;
    const std::vector<float> in_norm = to_floats(w[0]), post_norm = to_floats(w[1]);
    const float eps = cfg_.rms_norm_eps;
    const int32_t H = as_i32(dm.H), I = as_i32(dm.I), kv = as_i32(dm.kv_dim);

    // attention block: norm, projections of every row
    std::vector<float> xn(S * dm.H), q(S * dm.H), k(S * dm.kv_dim), v(S * dm.kv_dim);
    rms_norm(xn.data(), x.data(), in_norm.data(), seq_len, H, eps);
    const engine_detail::MatmulTask qkv[3] = {
        {q.data(), w[2].ref, H}, {k.data(), w[3].ref, kv}, {v.data(), w[4].ref, kv}};
    engine_detail::matmul_group(qkv, 3, xn.data(), seq_len, H);

    // rotary positions on queries and keys (values stay), then keys and values into the cache
    for (std::size_t t = 0; t < S; ++t) {
        const int64_t pos = pos0 + static_cast<int64_t>(t);
        engine_detail::rope_row(&q[t * dm.H], dm.heads, dm.d, pos, cfg_.rope_theta);
        engine_detail::rope_row(&k[t * dm.kv_dim], dm.kv_heads, dm.d, pos, cfg_.rope_theta);
        const std::size_t at = static_cast<std::size_t>(pos) * dm.kv_dim;
        std::copy(k.begin() + t * dm.kv_dim, k.begin() + (t + 1) * dm.kv_dim, kc.begin() + at);
        std::copy(v.begin() + t * dm.kv_dim, v.begin() + (t + 1) * dm.kv_dim, vc.begin() + at);
    }

    // every row attends to all cache positions 0 .. total - 1; x += o_proj * attention
    std::vector<float> att(S * dm.H, 0.0f), proj(S * dm.H);
    attend(dm, q.data(), S, kc.data(), vc.data(), total, att.data());
    engine_detail::matmul(proj.data(), att.data(), seq_len, w[5].ref, H, H);
    add_into(x, proj);

    // gated feed-forward: x += down_proj * (silu(gate_proj * xn2) * (up_proj * xn2))
    rms_norm(xn.data(), x.data(), post_norm.data(), seq_len, H, eps);
    std::vector<float> gate(S * dm.I), up(S * dm.I);
    const engine_detail::MatmulTask gate_up[2] = {{gate.data(), w[6].ref, I}, {up.data(), w[7].ref, I}};
    engine_detail::matmul_group(gate_up, 2, xn.data(), seq_len, H);
    for (std::size_t at = 0; at < gate.size(); at += kSiluChunk)
        silu_inplace(gate.data() + at, as_i32(std::min(kSiluChunk, gate.size() - at)));
    for (std::size_t i = 0; i < gate.size(); ++i) gate[i] = gate[i] * up[i];
    engine_detail::matmul(proj.data(), gate.data(), seq_len, w[8].ref, I, H);
    add_into(x, proj);
}

void ForwardEngine::output_logits(const float* xf, int32_t n_rows, float* out) const {
    const Dims dm(cfg_);
    const TensorView head = tensor_view(reader_, lm_head_name_);
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");
    engine_detail::matmul(out, xf, n_rows, head.ref, as_i32(dm.H), as_i32(dm.V));
}

std::vector<float> ForwardEngine::lm_head_row(int32_t row) const {
    const Dims dm(cfg_);
    if (row < 0 || static_cast<std::size_t>(row) >= dm.V)
        throw std::out_of_range("ForwardEngine::lm_head_row: row out of range");
    const TensorView head = tensor_view(reader_, lm_head_name_);
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");
    std::vector<float> out(dm.H);
    const std::size_t first = static_cast<std::size_t>(row) * dm.H;
    for (std::size_t c = 0; c < dm.H; ++c) out[c] = engine_detail::weight_at(head.ref, first + c);
    return out;
}

std::vector<float> ForwardEngine::forward(const std::vector<float>& hidden, int32_t seq_len,
                                          bool all_positions) const {
    const Dims dm(cfg_);
    if (static_cast<int64_t>(seq_len) * static_cast<int64_t>(dm.H) !=
        static_cast<int64_t>(hidden.size()))
        throw std::runtime_error("ForwardEngine: hidden size mismatch");
    if (seq_len == 0) return {};
    const std::size_t S = static_cast<std::size_t>(seq_len);

    // temporary caches: each layer writes positions 0 .. S - 1 before it reads them, so one
    // pair serves every layer
    std::vector<float> x = hidden;
    std::vector<float> kc(dm.kv_dim * S), vc(dm.kv_dim * S);
    for (std::size_t l = 0; l < dm.L; ++l) run_layer(as_i32(l), x, seq_len, kc, vc, 0);

    std::vector<float> xf(x.size());
    rms_norm(xf.data(), x.data(), final_norm_.data(), seq_len, as_i32(dm.H), cfg_.rms_norm_eps);
    if (all_positions) {
        std::vector<float> logits(S * dm.V);
        output_logits(xf.data(), seq_len, logits.data());
        return logits;
    }
    std::vector<float> logits(dm.V);
    output_logits(xf.data() + (S - 1) * dm.H, 1, logits.data());
    return logits;
}

std::vector<float> ForwardEngine::forward_next(const std::vector<float>& hidden) {
    const Dims dm(cfg_);
    if (hidden.size() != dm.H)
        throw std::runtime_error("ForwardEngine::forward_next: hidden must be length H");
    const std::size_t rows = static_cast<std::size_t>(cache_len_) + 1;
    for (std::size_t l = 0; l < dm.L; ++l) {
        k_cache_[l].resize(rows * dm.kv_dim);
        v_cache_[l].resize(rows * dm.kv_dim);
    }
    std::vector<float> x = hidden;
    for (std::size_t l = 0; l < dm.L; ++l)
        run_layer(as_i32(l), x, 1, k_cache_[l], v_cache_[l], cache_len_);
    ++cache_len_;

    std::vector<float> xf(dm.H), logits(dm.V);
    rms_norm(xf.data(), x.data(), final_norm_.data(), 1, as_i32(dm.H), cfg_.rms_norm_eps);
    output_logits(xf.data(), 1, logits.data());
    return logits;
}

void ForwardEngine::reset_cache() {
    const std::size_t layers = Dims(cfg_).L;
    k_cache_.resize(layers);
    v_cache_.resize(layers);
    for (auto& c : k_cache_) c.clear();
    for (auto& c : v_cache_) c.clear();
    cache_len_ = 0;
}

std::vector<int32_t> ForwardEngine::generate(const std::vector<float>& h_prompt,
                                             int32_t max_new_tokens, int32_t eos_id) {
    if (h_prompt.size() != Dims(cfg_).H)
        throw std::runtime_error("ForwardEngine::generate: h_prompt must be length H");
    reset_cache();
    if (max_new_tokens < 0) throw std::length_error("vector::reserve");
    std::vector<int32_t> tokens;
    tokens.reserve(static_cast<std::size_t>(max_new_tokens));
    std::vector<float> h = h_prompt;
    for (int32_t n = 0; n < max_new_tokens; ++n) {
        const int32_t tok = argmax(forward_next(h));
        if (tok < 0) break;
        tokens.push_back(tok);
        if (eos_id >= 0 && tok == eos_id) break;
        // the next input is the chosen token's row of the output matrix
        h = lm_head_row(tok);
    }
    return tokens;
}

int32_t ForwardEngine::argmax(const std::vector<float>& logits) {
    if (logits.empty()) return -1;
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[best]) best = i;
    return static_cast<int32_t>(best);
}

}  // namespace ostrel_nano
