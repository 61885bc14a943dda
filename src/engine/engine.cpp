#include "ostrel_nano/engine.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/cpu.hpp"
#include "common/interrupt.hpp"
#include "common/line_vector.hpp"
#include "engine/matmul.hpp"
#include "engine/rotary.hpp"
#include "ostrel_nano/kernels.hpp"

namespace ostrel_nano {
namespace {

using engine_detail::SumOrder;
using engine_detail::WeightRef;
using engine_detail::WeightType;

constexpr std::size_t kTopKeys = 16;  // attended cache positions per query and head
constexpr float kNormFloor = 1e-9f;   // score sums below this divide by 1 instead
constexpr std::size_t kParallelFloats = std::size_t{1} << 14;  // below: the calling thread
// Multiply-adds of a standard attention below which it runs on the calling thread alone.
constexpr std::size_t kParallelAttention = std::size_t{1} << 16;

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

// A tensor where it lies in the reader's buffer or the weight set.
struct TensorView {
    WeightRef ref;
    uint64_t count = 0;
    int64_t cols = 0;  // a weight set's matrix: its row length (0 when not known)
};

// The F32, F16 or BF16 tensor `name` where it lies in the reader's buffer, checked by the
// reader (its errors name the tensor), without copying it.
TensorView tensor_view(const Safetensors& r, const std::string& name) {
    const SafeTensor& t = r.get(name);
    TensorView v;
    if (!float_weight_type(t.dtype, &v.ref.type))
        throw std::runtime_error("Safetensors: to_float on non-float tensor " + name);
    const TensorBytes bytes = r.tensor_bytes(t);
    v.ref.data = bytes.data;
    v.count = bytes.count;
    return v;
}

void expect_count(const TensorView& v, const std::string& name, uint64_t expected) {
    if (v.count != expected)
        throw std::runtime_error("ForwardEngine: tensor " + name + " has " +
                                 std::to_string(v.count) + " elements, expected " +
                                 std::to_string(expected));
}

// A quantized matrix is cut into blocks along its rows: they must be `cols` long.
void expect_rows(const TensorView& v, const std::string& name, std::size_t cols) {
    if (weight_type_quantized(v.ref.type) && v.cols != static_cast<int64_t>(cols))
        throw std::runtime_error("ForwardEngine: tensor " + name + " has rows of " +
                                 std::to_string(v.cols) + " elements, expected " +
                                 std::to_string(cols));
}

TensorView set_view(const WeightSet& set, const std::string& name) {
    const WeightTensor* t = set.find(name);
    if (t == nullptr) throw std::runtime_error("ForwardEngine: tensor not found: " + name);
    TensorView v;
    v.ref.data = t->data;
    v.ref.type = t->type;
    v.count = t->count;
    v.cols = t->shape.size() == 2 ? t->shape[1] : 0;
    return v;
}

// The file holding `name`: the first that has it, else the first file.
const Safetensors& first_holder(const std::vector<const Safetensors*>& files,
                                const std::string& name) {
    for (const Safetensors* f : files)
        if (f->has(name)) return *f;
    return *files.front();
}

// `name` from the weight set when there is one, else from the first file that holds it (the
// first file's not-found error when none does).
TensorView find_view(const WeightSet* set, const std::vector<const Safetensors*>& files,
                     const std::string& name) {
    if (set != nullptr) return set_view(*set, name);
    return tensor_view(first_holder(files, name), name);
}

std::vector<float> to_floats(const TensorView& v) {
    std::vector<float> out(static_cast<std::size_t>(v.count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = engine_detail::weight_at(v.ref, i);
    return out;
}

// The nine tensors of a layer in LayerWeights order: two norms, then q, k, v, o, gate, up, down;
// then the optional q, k, v biases of the standard mode.
constexpr int kLayerTensors = 9;
const char* const kLayerNames[kLayerTensors] = {
    "input_layernorm.weight",  "post_attention_layernorm.weight",
    "self_attn.q_proj.weight", "self_attn.k_proj.weight",
    "self_attn.v_proj.weight", "self_attn.o_proj.weight",
    "mlp.gate_proj.weight",    "mlp.up_proj.weight",
    "mlp.down_proj.weight"};
const char* const kBiasNames[3] = {"self_attn.q_proj.bias", "self_attn.k_proj.bias",
                                   "self_attn.v_proj.bias"};

std::string layer_prefix(int32_t layer) { return "model.layers." + std::to_string(layer) + "."; }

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

// out (seq_len rows of H, zero on entry) = top-16 attention of the queries q (seq_len rows of H)
// over cache positions 0 .. total - 1 of kc and vc.
void attend_top_keys(const Dims& dm, const float* q, std::size_t seq_len, const float* kc,
                     const float* vc, std::size_t total, float* out) {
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

// The attention of one query (qh) and head over its first n keys, into oh (d floats): see
// attend_softmax. s holds n floats of scratch. Inlined into one build per instruction set:
// wider vectors of the compiler hold more keys or components, each still computed by the same
// separately rounded operations, so every build gives the same bits.
struct PairArgs {
    const float* kt;  // transposed keys of the head's key/value group, rows of `total`
    std::size_t total;
    const float* vc;  // values of the group, rows of kv_dim
    std::size_t kv_dim, d;
    float scale;
};

// Keys (and components) a block of the loops below holds in registers across its inner loop.
constexpr std::size_t kPairBlock = 32;

[[gnu::always_inline]] inline void softmax_pair(const PairArgs& a, const float* qh, std::size_t n,
                                                float* s, float* oh) {
    // s_j = sum over c in index order of q[c] * k_j[c], kPairBlock keys at a time; the lanes
    // past n read the next row of kt (or its padding) and are dropped
    for (std::size_t j0 = 0; j0 < n; j0 += kPairBlock) {
        float acc[kPairBlock] = {};
        for (std::size_t c = 0; c < a.d; ++c) {
            const float qc = qh[c];
            const float* row = a.kt + c * a.total + j0;
            for (std::size_t b = 0; b < kPairBlock; ++b) acc[b] = acc[b] + qc * row[b];
        }
        std::copy(acc, acc + std::min(kPairBlock, n - j0), s + j0);
    }
    float m = s[0] * a.scale;
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = s[j] * a.scale;
        m = std::max(m, s[j]);
    }
    float z = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
        s[j] = std::exp(s[j] - m);
        z = z + s[j];
    }
    for (std::size_t j = 0; j < n; ++j) s[j] = s[j] / z;
    // out[c] = sum over j in index order of w_j * v_j[c], kPairBlock components at a time
    std::size_t c0 = 0;
    for (; c0 + kPairBlock <= a.d; c0 += kPairBlock) {
        float acc[kPairBlock] = {};
        for (std::size_t j = 0; j < n; ++j) {
            const float w = s[j];
            const float* vj = a.vc + j * a.kv_dim + c0;
            for (std::size_t b = 0; b < kPairBlock; ++b) acc[b] = acc[b] + w * vj[b];
        }
        std::copy(acc, acc + kPairBlock, oh + c0);
    }
    if (c0 < a.d) {
        std::fill(oh + c0, oh + a.d, 0.0f);
        for (std::size_t j = 0; j < n; ++j) {
            const float w = s[j];
            const float* vj = a.vc + j * a.kv_dim;
            for (std::size_t c = c0; c < a.d; ++c) oh[c] = oh[c] + w * vj[c];
        }
    }
}

using PairFn = void (*)(const PairArgs&, const float*, std::size_t, float*, float*);

void softmax_pair_base(const PairArgs& a, const float* qh, std::size_t n, float* s, float* oh) {
    softmax_pair(a, qh, n, s, oh);
}
__attribute__((target("avx2"))) void softmax_pair_avx2(const PairArgs& a, const float* qh,
                                                       std::size_t n, float* s, float* oh) {
    softmax_pair(a, qh, n, s, oh);
}
__attribute__((target("avx512f,prefer-vector-width=512"))) void softmax_pair_avx512(
    const PairArgs& a, const float* qh, std::size_t n, float* s, float* oh) {
    softmax_pair(a, qh, n, s, oh);
}

PairFn softmax_pair_for(ostrel_common::IsaLevel isa) {
    switch (isa) {
        case ostrel_common::IsaLevel::Avx512:
            return softmax_pair_avx512;
        case ostrel_common::IsaLevel::Avx2:
            return softmax_pair_avx2;
        default:
            return softmax_pair_base;
    }
}

// The rows of a block that belong to one sequence: rows row0 .. row0 + rows - 1 at positions
// pos0 .., attending to positions 0 .. of their sequence's keys kc and values vc.
struct AttendSpan {
    const float* kc;
    const float* vc;
    std::size_t pos0, row0, rows;
};

// out (rows of H) = causal softmax attention of the queries q (rows of H), each span's rows
// over their own sequence: row row0 + t of a span at position pos0 + t attends to positions
// 0 .. pos0 + t of the span's kc and vc. Per query and head:
//   s_j = (sum over c in index order of q[c] * k_j[c]) * scale, j = 0 .. p;
//   m = max s_j; e_j = exp(s_j - m); Z = sum of e_j in index order;
//   out[c] = sum over j in index order of (e_j / Z) * v_j[c].
// Every operation is rounded separately; lanes of the compiler's vectors hold different keys
// or components, never parts of one sum. Threads take (row, head) pairs of all spans as they
// come free (a later row attends to more keys), each written whole by one thread, so neither
// the team size nor the rows and sequences computed together change a bit.
void attend_softmax(const Dims& dm, const float* q, const std::vector<AttendSpan>& spans,
                    float* out) {
    const std::size_t group = dm.heads / dm.kv_heads;
    const std::size_t d = dm.d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    // per span, keys transposed per key/value head, kt[(g * d + c) * total + j] =
    // k_j[g * d + c], so that the scores of consecutive keys lie side by side
    std::vector<ostrel_common::LineVector<float>> kts(spans.size());
    std::vector<int64_t> first_pair(spans.size() + 1, 0);
    std::size_t work = 0, longest = 0;
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const AttendSpan& sp = spans[s];
        const std::size_t total = sp.pos0 + sp.rows;
        ostrel_common::LineVector<float>& kt = kts[s];
        // every key written once by the transposition, then zeros past the end for the lanes
        // softmax_pair reads past the last key of the last row
        const std::size_t keys = dm.kv_dim * total;
        kt.resize(keys + kPairBlock);
        for (std::size_t j = 0; j < total; ++j)
            for (std::size_t i = 0; i < dm.kv_dim; ++i)
                kt[i * total + j] = sp.kc[j * dm.kv_dim + i];
        std::fill(kt.begin() + static_cast<std::ptrdiff_t>(keys), kt.end(), 0.0f);
        first_pair[s + 1] = first_pair[s] + static_cast<int64_t>(sp.rows * dm.heads);
        work += sp.rows * dm.heads * total * d;
        longest = std::max(longest, total);
    }

    const PairFn pair = softmax_pair_for(ostrel_common::isa_level());
    const int64_t pairs = first_pair.back();
    const bool parallel = work >= kParallelAttention;
    const int team = parallel ? omp_get_max_threads() : 1;
    std::vector<float> scratch(static_cast<std::size_t>(team) * longest);
#pragma omp parallel for schedule(dynamic, 1) if (parallel) num_threads(team)
    for (int64_t ph = 0; ph < pairs; ++ph) {
        const std::size_t s = static_cast<std::size_t>(
            std::upper_bound(first_pair.begin(), first_pair.end(), ph) - first_pair.begin() - 1);
        const AttendSpan& sp = spans[s];
        const std::size_t in_span = static_cast<std::size_t>(ph - first_pair[s]);
        const std::size_t t = in_span / dm.heads;
        const std::size_t h = in_span % dm.heads;
        const std::size_t g = h / group;
        const std::size_t total = sp.pos0 + sp.rows;
        const std::size_t row = sp.row0 + t;
        const PairArgs args{kts[s].data() + g * d * total, total, sp.vc + g * d, dm.kv_dim, d,
                            scale};
        pair(args, q + row * dm.H + h * d, sp.pos0 + t + 1,  // keys 0 .. pos0 + t
             scratch.data() + static_cast<std::size_t>(omp_get_thread_num()) * longest,
             out + row * dm.H + h * d);
    }
}

// Rotary positions of the standard mode on the n_heads heads of `row` at position pos: the
// pair (j, j + d/2) turns by pos * (1 / theta^(2j / d)), all in float.
void rope_half_row(float* row, std::size_t n_heads, std::size_t d, const float* cos_p,
                   const float* sin_p) {
    const std::size_t half = d / 2;
    for (std::size_t h = 0; h < n_heads; ++h) {
        float* v = row + h * d;
        for (std::size_t j = 0; j < half; ++j) {
            const float a = v[j], b = v[j + half];
            v[j] = a * cos_p[j] - b * sin_p[j];
            v[j + half] = b * cos_p[j] + a * sin_p[j];
        }
    }
}

// x += y, element by element (y holds x.size() floats)
void add_into(std::vector<float>& x, const float* y) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + y[i];
}

// gate[i] = silu(gate[i]) * up[i]: silu_inplace's expression, then the product, each element
// rounded as the two passes round it, in one parallel pass.
void silu_times(float* gate, const float* up, std::size_t n) {
    const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(static) if (n >= kParallelFloats)
    for (int64_t i = 0; i < count; ++i) {
        const float g = gate[i];
        gate[i] = (g / (std::exp(-g) + 1.0f)) * up[i];
    }
}

// x (rows of n) += b in every row
void add_bias(float* x, std::size_t rows, const std::vector<float>& b) {
    const std::size_t n = b.size();
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < n; ++i) x[r * n + i] = x[r * n + i] + b[i];
}

int32_t as_i32(std::size_t n) { return static_cast<int32_t>(n); }

}  // namespace

struct ForwardEngine::LayerViews {
    std::array<TensorView, kLayerTensors> w;
    std::array<TensorView, 3> bias;  // q, k, v; count 0 when the file has none
};

struct ForwardEngine::Packs {
    std::mutex lock;
    std::unordered_map<const uint8_t*, std::unique_ptr<engine_detail::PackedRows>> by_data;

    // The packed copy of the out_dim x in_dim matrix w, made on first request.
    const engine_detail::PackedRows* get(WeightRef w, std::size_t in, std::size_t out) {
        std::lock_guard<std::mutex> hold(lock);
        auto& slot = by_data[w.data];
        if (!slot) slot = std::make_unique<engine_detail::PackedRows>(w, as_i32(in), as_i32(out));
        return slot.get();
    }
};

// ------------------------------------------------------------------ construction

ForwardEngine::ForwardEngine(const ModelConfig& cfg, const Safetensors& reader)
    : ForwardEngine(cfg, reader, Attention::TopK) {}

ForwardEngine::ForwardEngine(const ModelConfig& cfg, const Safetensors& reader, Attention attention)
    : cfg_(cfg), attention_(attention), files_{&reader} {
    init();
}

ForwardEngine::ForwardEngine(const ModelConfig& cfg,
                             std::vector<std::shared_ptr<const Safetensors>> files,
                             Attention attention)
    : cfg_(cfg), attention_(attention), owned_(std::move(files)) {
    if (owned_.empty()) throw std::invalid_argument("ForwardEngine: no weight file");
    for (const auto& f : owned_) {
        if (!f) throw std::invalid_argument("ForwardEngine: null weight file");
        files_.push_back(f.get());
    }
    init();
}

ForwardEngine::ForwardEngine(std::shared_ptr<const WeightSet> weights, const ModelConfig& cfg,
                             Attention attention)
    : cfg_(cfg), attention_(attention), set_(std::move(weights)) {
    if (!set_) throw std::invalid_argument("ForwardEngine: null weight set");
    init();
}

ForwardEngine::~ForwardEngine() = default;

void ForwardEngine::init() {
    static std::atomic<uint64_t> engines{0};
    id_ = ++engines;
    // the packed copies serve the sequential order's vector kernels only
    if (attention_ == Attention::TopK &&
        ostrel_common::isa_level() >= ostrel_common::IsaLevel::Avx2)
        packs_ = std::make_unique<Packs>();
    if (attention_ != Attention::TopK && attention_ != Attention::Standard)
        throw std::invalid_argument("ForwardEngine: unknown attention mode");
    if (cfg_.num_attention_heads < 1 || cfg_.head_dim < 1) invalid_config("head_dim/heads");
    if (cfg_.num_key_value_heads < 1) invalid_config("num_key_value_heads must be >= 1");
    if (cfg_.num_attention_heads % cfg_.num_key_value_heads != 0)
        invalid_config("num_attention_heads must be a multiple of num_key_value_heads");
    if (static_cast<int64_t>(cfg_.num_attention_heads) * cfg_.head_dim != cfg_.hidden_size)
        invalid_config("num_attention_heads * head_dim must equal hidden_size");
    if (cfg_.head_dim % 2 != 0) invalid_config("head_dim must be even");
    if (cfg_.vocab_size < 0 || cfg_.intermediate_size < 0)
        invalid_config("vocab_size and intermediate_size must be >= 0");
    const Dims dm(cfg_);

    if (set_) {
        final_norm_ = to_floats(set_view(*set_, "model.norm.weight"));
    } else {
        const Safetensors& norm_file = file_of("model.norm.weight");
        final_norm_ = norm_file.to_float(norm_file.get("model.norm.weight"));
    }
    n_params_ += final_norm_.size();
    if (final_norm_.size() < dm.H)
        invalid_config("model.norm.weight has fewer than hidden_size elements");

    // the output matrix depends on the files alone, never on tie_word_embeddings
    lm_head_name_ = has_tensor("lm_head.weight") ? "lm_head.weight" : "model.embed_tokens.weight";
    const TensorView head = find_view(set_.get(), files_, lm_head_name_);
    expect_rows(head, lm_head_name_, dm.H);
    n_params_ += head.count;
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");

    if (dm.L > 0) {
        const uint64_t H = dm.H, I = dm.I, kv = dm.kv_dim;
        n_params_ += dm.L * (4 * H * H + H * kv + 3 * H * I + 2 * H);
    }
    // The standard mode checks every layer now, so a file that lacks one fails here and not in
    // the middle of a generation; the first missing layer ends the loop, however many the
    // configuration names.
    if (attention_ == Attention::Standard)
        for (std::size_t l = 0; l < dm.L; ++l) layer_views(as_i32(l));
}

const Safetensors& ForwardEngine::file_of(const std::string& name) const {
    return first_holder(files_, name);
}

bool ForwardEngine::has_tensor(const std::string& name) const {
    return set_ ? set_->has(name) : file_of(name).has(name);
}

// ------------------------------------------------------------------ layer weights

ForwardEngine::LayerViews ForwardEngine::layer_views(int32_t layer) const {
    const Dims dm(cfg_);
    const std::string prefix = layer_prefix(layer);
    const uint64_t H = dm.H, I = dm.I, kv = dm.kv_dim;
    const uint64_t expected[kLayerTensors] = {H,     H,     H * H, kv * H, kv * H,
                                              H * H, I * H, I * H, H * I};
    LayerViews views;
    bool missing = false;
    for (int k = 0; k < kLayerTensors; ++k) {
        const std::string name = prefix + kLayerNames[k];
        // a norm must exist (the reader's not-found error); in the default mode a projection
        // without its ".weight" tensor marks a quantised checkpoint, the standard mode names
        // the missing tensor
        if (k >= 2 && attention_ == Attention::TopK && !has_tensor(name)) {
            missing = true;
            continue;
        }
        views.w[k] = find_view(set_.get(), files_, name);
        expect_count(views.w[k], name, expected[k]);
        expect_rows(views.w[k], name, k == 8 ? dm.I : dm.H);
    }
    if (missing) throw std::runtime_error(kGptqError);
    if (attention_ == Attention::Standard) {
        const uint64_t widths[3] = {H, kv, kv};
        for (int k = 0; k < 3; ++k) {
            const std::string name = prefix + kBiasNames[k];
            if (!has_tensor(name)) continue;
            views.bias[k] = find_view(set_.get(), files_, name);
            expect_count(views.bias[k], name, widths[k]);
        }
    }
    return views;
}

void ForwardEngine::load_layer(int32_t i, LayerWeights& lw) const {
    const Dims dm(cfg_);
    const LayerViews views = layer_views(i);
    lw.hidden_size = as_i32(dm.H);
    lw.q_dim = as_i32(dm.H);
    lw.kv_dim = as_i32(dm.kv_dim);
    lw.intermediate_size = as_i32(dm.I);
    std::vector<float>* fields[kLayerTensors] = {&lw.input_layernorm, &lw.post_attention_layernorm,
                                                 &lw.q_proj,          &lw.k_proj,
                                                 &lw.v_proj,          &lw.o_proj,
                                                 &lw.gate_proj,       &lw.up_proj,
                                                 &lw.down_proj};
    for (int k = 0; k < kLayerTensors; ++k) *fields[k] = to_floats(views.w[k]);
}

// ------------------------------------------------------------------ layer step

void ForwardEngine::run_layer(int32_t layer, std::vector<float>& x, int32_t seq_len,
                              std::vector<float>& kc, std::vector<float>& vc, int32_t pos0) const {
    const Dims dm(cfg_);
    if (seq_len < 0 || pos0 < 0)
        throw std::invalid_argument("ForwardEngine::run_layer: negative seq_len or pos0");
    const std::size_t S = static_cast<std::size_t>(seq_len);
    const std::size_t total = static_cast<std::size_t>(pos0) + S;
    if (x.size() != S * dm.H)
        throw std::invalid_argument(
            "ForwardEngine::run_layer: x must hold seq_len * hidden_size floats");
    if (kc.size() < total * dm.kv_dim || vc.size() < total * dm.kv_dim)
        throw std::invalid_argument(
            "ForwardEngine::run_layer: caches shorter than (pos0 + seq_len) * kv_dim");
    layer_step(layer, x, {Span{&kc, &vc, static_cast<std::size_t>(pos0), 0, S}});
}

void ForwardEngine::layer_step(int32_t layer, std::vector<float>& x,
                               const std::vector<Span>& spans) const {
    const Dims dm(cfg_);
    LayerViews lv = layer_views(layer);
    auto& w = lv.w;
    const std::size_t S = x.size() / dm.H;  // rows of the block, of every span
    if (S == 0) return;
    const int32_t rows = as_i32(S);
    if (packs_) {
        const std::size_t shapes[kLayerTensors][2] = {
            {0, 0},       {0, 0},       {dm.H, dm.H}, {dm.H, dm.kv_dim}, {dm.H, dm.kv_dim},
            {dm.H, dm.H}, {dm.H, dm.I}, {dm.H, dm.I}, {dm.I, dm.H}};
        for (int k = 2; k < kLayerTensors; ++k)
            if (!weight_type_quantized(w[k].ref.type))
                w[k].ref.packed = packs_->get(w[k].ref, shapes[k][0], shapes[k][1]);
    }
    const bool standard = attention_ == Attention::Standard;
    const SumOrder order = standard ? SumOrder::Blocked : SumOrder::Sequential;
    const std::vector<float> in_norm = to_floats(w[0]), post_norm = to_floats(w[1]);
    const float eps = cfg_.rms_norm_eps;
    const int32_t H = as_i32(dm.H), I = as_i32(dm.I), kv = as_i32(dm.kv_dim);

    // attention block: norm, projections of every row (plus biases in the standard mode).
    // Buffers start on cache lines, for whole-line loads, and are left unset where every
    // element is written before it is read.
    using Buffer = ostrel_common::LineVector<float>;
    Buffer xn(S * dm.H), q(S * dm.H), k(S * dm.kv_dim), v(S * dm.kv_dim);
    rms_norm(xn.data(), x.data(), in_norm.data(), rows, H, eps);
    const engine_detail::MatmulTask qkv[3] = {
        {q.data(), w[2].ref, H}, {k.data(), w[3].ref, kv}, {v.data(), w[4].ref, kv}};
    engine_detail::matmul_group(qkv, 3, xn.data(), rows, H, order);
    if (standard) {
        float* outs[3] = {q.data(), k.data(), v.data()};
        for (int b = 0; b < 3; ++b)
            if (lv.bias[b].count > 0) add_bias(outs[b], S, to_floats(lv.bias[b]));
    }

    // rotary positions on queries and keys (values stay), then keys and values into each
    // row's own cache
    const std::size_t half = dm.d / 2;
    std::vector<float> cos_p(half), sin_p(half), inv_freq(half);
    for (std::size_t j = 0; j < half; ++j)
        inv_freq[j] =
            1.0f / std::pow(cfg_.rope_theta, static_cast<float>(2 * j) / static_cast<float>(dm.d));
    for (const Span& sp : spans) {
        for (std::size_t i = 0; i < sp.rows; ++i) {
            const std::size_t t = sp.row0 + i;
            const int64_t pos = static_cast<int64_t>(sp.pos0 + i);
            if (standard) {
                for (std::size_t j = 0; j < half; ++j) {
                    const float angle = static_cast<float>(pos) * inv_freq[j];
                    cos_p[j] = std::cos(angle);
                    sin_p[j] = std::sin(angle);
                }
                rope_half_row(&q[t * dm.H], dm.heads, dm.d, cos_p.data(), sin_p.data());
                rope_half_row(&k[t * dm.kv_dim], dm.kv_heads, dm.d, cos_p.data(), sin_p.data());
            } else {
                engine_detail::rope_row(&q[t * dm.H], dm.heads, dm.d, pos, cfg_.rope_theta);
                engine_detail::rope_row(&k[t * dm.kv_dim], dm.kv_heads, dm.d, pos,
                                        cfg_.rope_theta);
            }
            const std::size_t at = static_cast<std::size_t>(pos) * dm.kv_dim;
            std::copy(k.begin() + t * dm.kv_dim, k.begin() + (t + 1) * dm.kv_dim,
                      sp.kc->begin() + at);
            std::copy(v.begin() + t * dm.kv_dim, v.begin() + (t + 1) * dm.kv_dim,
                      sp.vc->begin() + at);
        }
    }

    // attention of each sequence's rows over its own cache; x += o_proj * attention
    Buffer att(S * dm.H, 0.0f), proj(S * dm.H);
    if (standard) {
        std::vector<AttendSpan> at;
        for (const Span& sp : spans)
            at.push_back({sp.kc->data(), sp.vc->data(), sp.pos0, sp.row0, sp.rows});
        attend_softmax(dm, q.data(), at, att.data());
    } else {
        for (const Span& sp : spans)
            attend_top_keys(dm, q.data() + sp.row0 * dm.H, sp.rows, sp.kc->data(),
                            sp.vc->data(), sp.pos0 + sp.rows, att.data() + sp.row0 * dm.H);
    }
    engine_detail::matmul(proj.data(), att.data(), rows, w[5].ref, H, H, order);
    add_into(x, proj.data());

    // gated feed-forward: x += down_proj * (silu(gate_proj * xn2) * (up_proj * xn2))
    rms_norm(xn.data(), x.data(), post_norm.data(), rows, H, eps);
    Buffer gate(S * dm.I), up(S * dm.I);
    const engine_detail::MatmulTask gate_up[2] = {{gate.data(), w[6].ref, I},
                                                  {up.data(), w[7].ref, I}};
    engine_detail::matmul_group(gate_up, 2, xn.data(), rows, H, order);
    silu_times(gate.data(), up.data(), gate.size());
    engine_detail::matmul(proj.data(), gate.data(), rows, w[8].ref, I, H, order);
    add_into(x, proj.data());
}

// ------------------------------------------------------------------ passes

void ForwardEngine::output_logits(const float* xf, int32_t n_rows, float* out) const {
    const Dims dm(cfg_);
    TensorView head = find_view(set_.get(), files_, lm_head_name_);
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");
    if (packs_ && !weight_type_quantized(head.ref.type))
        head.ref.packed = packs_->get(head.ref, dm.H, dm.V);
    engine_detail::matmul(
        out, xf, n_rows, head.ref, as_i32(dm.H), as_i32(dm.V),
        attention_ == Attention::Standard ? SumOrder::Blocked : SumOrder::Sequential);
}

std::vector<float> ForwardEngine::logits_of(const std::vector<float>& x, int32_t seq_len,
                                            bool all_positions) const {
    const Dims dm(cfg_);
    const std::size_t S = static_cast<std::size_t>(seq_len);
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

std::vector<float> ForwardEngine::lm_head_row(int32_t row) const {
    const Dims dm(cfg_);
    if (row < 0 || static_cast<std::size_t>(row) >= dm.V)
        throw std::out_of_range("ForwardEngine::lm_head_row: row out of range");
    const TensorView head = find_view(set_.get(), files_, lm_head_name_);
    if (head.count < static_cast<uint64_t>(dm.V) * dm.H)
        invalid_config(lm_head_name_ + " has fewer than vocab_size * hidden_size elements");
    std::vector<float> out(dm.H);
    const std::size_t first = static_cast<std::size_t>(row) * dm.H;
    for (std::size_t c = 0; c < dm.H; ++c) out[c] = engine_detail::weight_at(head.ref, first + c);
    return out;
}

std::vector<float> ForwardEngine::embed(const std::vector<int32_t>& tokens) const {
    const Dims dm(cfg_);
    const std::string name = "model.embed_tokens.weight";
    const TensorView table = find_view(set_.get(), files_, name);
    expect_count(table, name, static_cast<uint64_t>(dm.V) * dm.H);
    for (const int32_t t : tokens)
        if (t < 0 || static_cast<std::size_t>(t) >= dm.V)
            throw std::out_of_range("ForwardEngine: token id " + std::to_string(t) +
                                    " out of range [0, " + std::to_string(dm.V) + ")");
    std::vector<float> out(tokens.size() * dm.H);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::size_t first = static_cast<std::size_t>(tokens[i]) * dm.H;
        for (std::size_t c = 0; c < dm.H; ++c)
            out[i * dm.H + c] = engine_detail::weight_at(table.ref, first + c);
    }
    return out;
}

std::vector<float> ForwardEngine::through_layers(const std::vector<float>& hidden,
                                                 int32_t seq_len) const {
    const Dims dm(cfg_);
    const std::size_t S = static_cast<std::size_t>(seq_len);
    // temporary caches: each layer writes positions 0 .. S - 1 before it reads them, so one
    // pair serves every layer
    std::vector<float> x = hidden;
    std::vector<float> kc(dm.kv_dim * S), vc(dm.kv_dim * S);
    for (std::size_t l = 0; l < dm.L; ++l) {
        ostrel_common::check_interrupt();  // a pending Ctrl-C ends the call between layers
        run_layer(as_i32(l), x, seq_len, kc, vc, 0);
    }
    ostrel_common::check_interrupt();
    return x;
}

std::vector<float> ForwardEngine::forward(const std::vector<float>& hidden, int32_t seq_len,
                                          bool all_positions) const {
    const Dims dm(cfg_);
    if (static_cast<int64_t>(seq_len) * static_cast<int64_t>(dm.H) !=
        static_cast<int64_t>(hidden.size()))
        throw std::runtime_error("ForwardEngine: hidden size mismatch");
    if (seq_len == 0) return {};
    return logits_of(through_layers(hidden, seq_len), seq_len, all_positions);
}

std::vector<float> ForwardEngine::extend(std::vector<float> x, int32_t seq_len,
                                         bool all_positions) {
    const Dims dm(cfg_);
    const std::size_t rows =
        static_cast<std::size_t>(cache_len_) + static_cast<std::size_t>(seq_len);
    for (std::size_t l = 0; l < dm.L; ++l) {
        // a pending Ctrl-C ends the call between layers; positions from cache_len_ on are
        // overwritten by the next pass, so the cache stays as it was before this one
        ostrel_common::check_interrupt();
        // a layer's cache vectors are made when a pass first reaches it
        if (k_cache_.size() <= l) {
            k_cache_.emplace_back();
            v_cache_.emplace_back();
        }
        k_cache_[l].resize(rows * dm.kv_dim);
        v_cache_[l].resize(rows * dm.kv_dim);
        run_layer(as_i32(l), x, seq_len, k_cache_[l], v_cache_[l], cache_len_);
    }
    ostrel_common::check_interrupt();
    cache_len_ += seq_len;
    return logits_of(x, seq_len, all_positions);
}

std::vector<float> ForwardEngine::forward_next(const std::vector<float>& hidden) {
    if (hidden.size() != Dims(cfg_).H)
        throw std::runtime_error("ForwardEngine::forward_next: hidden must be length H");
    return extend(hidden, 1, false);
}

std::vector<float> ForwardEngine::prefill(const std::vector<float>& hidden, int32_t seq_len,
                                          bool all_positions) {
    const Dims dm(cfg_);
    if (seq_len < 0 || static_cast<int64_t>(seq_len) * static_cast<int64_t>(dm.H) !=
                           static_cast<int64_t>(hidden.size()))
        throw std::runtime_error("ForwardEngine: hidden size mismatch");
    if (static_cast<int64_t>(cache_len_) + seq_len > INT32_MAX)
        throw std::length_error("ForwardEngine: cache longer than INT32_MAX positions");
    if (seq_len == 0) return {};
    return extend(hidden, seq_len, all_positions);
}

void ForwardEngine::reset_cache() {
    // keys keep their storage for the next sequence; layers not reached yet have no vectors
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
        // the next input is the chosen token's row of the output matrix (the input embeddings
        // in the standard mode, where the two differ for untied checkpoints)
        h = attention_ == Attention::Standard ? embed({tok}) : lm_head_row(tok);
    }
    return tokens;
}

// ------------------------------------------------------------------ many sequences

namespace {

// Grows a cache vector to `floats`, keeping room for an eighth more and at least 64 rows of
// `row` floats, so that the copies of a growing cache stay a small part of its steps.
void grow_to(std::vector<float>& v, std::size_t floats, std::size_t row) {
    if (v.capacity() < floats) {
        const std::size_t block = 64 * row;
        std::size_t want = std::max(floats, v.capacity() + v.capacity() / 8);
        want = (want + block - 1) / block * block;
        v.reserve(want);
    }
    v.resize(floats);
}

}  // namespace

std::size_t SequenceCache::nbytes() const {
    std::size_t n = 0;
    for (const auto& c : k_) n += c.capacity() * sizeof(float);
    for (const auto& c : v_) n += c.capacity() * sizeof(float);
    return n;
}

void SequenceCache::reset() {
    k_ = {};
    v_ = {};
    length_ = 0;
}

SequenceCache ForwardEngine::new_cache() const {
    SequenceCache c;
    c.owner_ = id_;
    return c;
}

int32_t ForwardEngine::max_positions() const {
    return cfg_.max_position_embeddings > 0 ? cfg_.max_position_embeddings : INT32_MAX;
}

void ForwardEngine::check_owner(const SequenceCache& cache) const {
    if (cache.owner_ != id_)
        throw std::invalid_argument("ForwardEngine: the cache belongs to another engine");
}

void ForwardEngine::check_room(int32_t length, std::size_t more) const {
    const int64_t limit = max_positions();
    if (static_cast<uint64_t>(length) + more > static_cast<uint64_t>(limit))
        throw std::length_error("ForwardEngine: a cache of " + std::to_string(length) +
                                " positions cannot take " + std::to_string(more) +
                                " more (at most " + std::to_string(limit) + " positions)");
}

std::vector<float> ForwardEngine::extend_caches(std::vector<float> x,
                                                const std::vector<SequenceCache*>& caches,
                                                const std::vector<std::size_t>& rows,
                                                bool all_rows) const {
    const Dims dm(cfg_);
    std::vector<Span> spans(caches.size());
    std::size_t n_rows = 0;
    for (std::size_t i = 0; i < caches.size(); ++i) {
        spans[i] = Span{nullptr, nullptr, static_cast<std::size_t>(caches[i]->length_), n_rows,
                        rows[i]};
        n_rows += rows[i];
    }
    for (std::size_t l = 0; l < dm.L; ++l) {
        // a pending Ctrl-C ends the call between layers; no cache has advanced yet
        ostrel_common::check_interrupt();
        for (std::size_t i = 0; i < caches.size(); ++i) {
            SequenceCache& c = *caches[i];
            // a layer's cache vectors are made when a pass first reaches it
            if (c.k_.size() <= l) {
                c.k_.emplace_back();
                c.v_.emplace_back();
            }
            const std::size_t floats = (spans[i].pos0 + rows[i]) * dm.kv_dim;
            grow_to(c.k_[l], floats, dm.kv_dim);
            grow_to(c.v_[l], floats, dm.kv_dim);
            spans[i].kc = &c.k_[l];
            spans[i].vc = &c.v_[l];
        }
        layer_step(as_i32(l), x, spans);
    }
    ostrel_common::check_interrupt();
    for (std::size_t i = 0; i < caches.size(); ++i)
        caches[i]->length_ += static_cast<int32_t>(rows[i]);
    return logits_of(x, as_i32(n_rows), all_rows);
}

std::vector<float> ForwardEngine::prefill_cache(SequenceCache& cache,
                                                const std::vector<float>& hidden,
                                                int32_t seq_len, bool all_positions) const {
    const Dims dm(cfg_);
    check_owner(cache);
    if (seq_len < 0 || static_cast<int64_t>(seq_len) * static_cast<int64_t>(dm.H) !=
                           static_cast<int64_t>(hidden.size()))
        throw std::runtime_error("ForwardEngine: hidden size mismatch");
    check_room(cache.length_, static_cast<std::size_t>(seq_len));
    if (seq_len == 0) return {};
    return extend_caches(hidden, {&cache}, {static_cast<std::size_t>(seq_len)}, all_positions);
}

std::vector<float> ForwardEngine::step_caches(const std::vector<SequenceCache*>& caches,
                                              const std::vector<float>& hidden) const {
    const Dims dm(cfg_);
    for (const SequenceCache* c : caches) {
        if (c == nullptr) throw std::invalid_argument("ForwardEngine::step_caches: null cache");
        check_owner(*c);
    }
    std::vector<const SequenceCache*> sorted(caches.begin(), caches.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw std::invalid_argument(
            "ForwardEngine::step_caches: the same cache twice in one step");
    if (hidden.size() != caches.size() * dm.H)
        throw std::invalid_argument(
            "ForwardEngine::step_caches: hidden must hold one row of hidden_size floats per "
            "cache");
    for (const SequenceCache* c : caches) check_room(c->length_, 1);
    if (caches.empty()) return {};
    return extend_caches(hidden, caches, std::vector<std::size_t>(caches.size(), 1), true);
}

std::vector<float> ForwardEngine::hidden_states(const std::vector<float>& hidden,
                                                int32_t seq_len) const {
    const Dims dm(cfg_);
    if (seq_len < 0 || static_cast<int64_t>(seq_len) * static_cast<int64_t>(dm.H) !=
                           static_cast<int64_t>(hidden.size()))
        throw std::runtime_error("ForwardEngine: hidden size mismatch");
    if (seq_len == 0) return {};
    const std::vector<float> x = through_layers(hidden, seq_len);
    std::vector<float> out(x.size());
    rms_norm(out.data(), x.data(), final_norm_.data(), seq_len, as_i32(dm.H),
             cfg_.rms_norm_eps);
    return out;
}

int32_t ForwardEngine::argmax(const std::vector<float>& logits) {
    if (logits.empty()) return -1;
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[best]) best = i;
    return static_cast<int32_t>(best);
}

}  // namespace ostrel_nano
