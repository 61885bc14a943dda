// Dense forward engine for decoder models of the qwen2 tensor layout: RMS normalisation, rotary
// positions, grouped-query attention over a key/value cache, a SiLU-gated feed-forward,
// single-step continuation and greedy generation. Two attention modes, chosen at construction:
//
// - Attention::TopK (the default): the 16 best-scoring cache positions, weighted by
//   score / sum of scores (no softmax), no causal mask in a multi-position pass, no projection
//   biases, rotary pairs of adjacent components (i, i + 1) turned by theta^(-2i / head_dim).
//   Matrix products sum in index order with separately rounded operations.
// - Attention::Standard (real Qwen2 checkpoints): softmax attention scaled by 1 / sqrt(head_dim)
//   over all cached positions, a causal mask in multi-position passes, the q/k/v projection
//   biases when the file has them, rotary pairs (j, j + head_dim / 2) turned by
//   pos / theta^(2j / head_dim). Matrix products use the blocked order of sixteen fused partial
//   sums (engine/matmul.hpp); everything else is element-wise or sums in index order. Results
//   are the same bits for any thread count, any batch size (a position gives the same logits
//   in a prefill of n positions as step by step) and on every instruction-set path.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j], one row per output;
// float32 unless named otherwise. A hidden block is seq_len rows of hidden_size floats.
//
// Weights stay in the Safetensors readers: every pass through a layer reads that layer's
// tensors from the reader's buffer (F32 in place, F16 and BF16 widened inside the products), so
// a reader given by reference must outlive the engine and must not change while the engine
// exists. Only the final norm is kept as a copy; the output matrix is read in place like the
// layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_nano/model_config.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/weight_set.hpp"

namespace ostrel_nano {

enum class Attention : int32_t { TopK = 0, Standard = 1 };

class ForwardEngine;

// The key/value cache of one sequence, apart from the engine's own: many sequences decode side
// by side, each with its cache (ForwardEngine::prefill_cache, step_caches). A cache belongs to
// the engine that made it (new_cache) and is refused by any other. Its memory grows with its
// positions: per layer reached, rows of kv_dim rotated keys and as many values, with some room
// to grow (nbytes counts what is allocated).
class SequenceCache {
  public:
    SequenceCache() = default;
    // Positions held; the next position appended is length().
    int32_t length() const { return length_; }
    // Bytes allocated for keys and values.
    std::size_t nbytes() const;
    // Empties the cache (length 0) and frees its memory; it still belongs to its engine.
    void reset();

  private:
    friend class ForwardEngine;
    uint64_t owner_ = 0;  // the id of the engine that made it, 0 for none
    std::vector<std::vector<float>> k_, v_;  // per layer reached: rows of kv_dim floats
    int32_t length_ = 0;
};

class ForwardEngine {
  public:
    // One decoder layer's weights as floats (load_layer).
    struct LayerWeights {
        std::vector<float> input_layernorm;           // (H)
        std::vector<float> post_attention_layernorm;  // (H)
        std::vector<float> q_proj;                    // (H, H), one row per output
        std::vector<float> k_proj;                    // (kv_dim, H)
        std::vector<float> v_proj;                    // (kv_dim, H)
        std::vector<float> o_proj;                    // (H, H)
        std::vector<float> gate_proj;                 // (I, H)
        std::vector<float> up_proj;                   // (I, H)
        std::vector<float> down_proj;                 // (H, I)
        int32_t hidden_size = 0;
        int32_t q_dim = 0;
        int32_t kv_dim = 0;
        int32_t intermediate_size = 0;
    };

    // Copies cfg and refers to reader. Reads "model.norm.weight" and the output matrix
    // ("lm_head.weight" when the file has it, else "model.embed_tokens.weight"); no layer tensor
    // is touched. Throws "ForwardEngine: invalid config ..." for a configuration the layer step
    // cannot run (fewer than one head or key/value head, heads not a multiple of key/value heads,
    // heads * head_dim != hidden_size, an odd head_dim, a negative vocab_size or
    // intermediate_size) or a final norm / output matrix with fewer elements than hidden_size /
    // vocab_size * hidden_size; the reader's errors for missing or unreadable tensors.
    ForwardEngine(const ModelConfig& cfg, const Safetensors& reader);
    // The same with a chosen attention mode. In Standard mode construction also checks every
    // layer's tensors (names, element types and counts, the optional q/k/v biases) and throws the
    // reader's "Safetensors: tensor not found: " + name for a missing one.
    ForwardEngine(const ModelConfig& cfg, const Safetensors& reader, Attention attention);
    // Several weight files, as a sharded checkpoint stores them: each tensor is read from the
    // first file that has it (names missing everywhere are reported by the first file). The
    // engine shares ownership of the files. Throws std::invalid_argument for no file or a null
    // one.
    ForwardEngine(const ModelConfig& cfg, std::vector<std::shared_ptr<const Safetensors>> files,
                  Attention attention);

    // Tensors of a WeightSet (the engine shares ownership), in float or block-quantized types:
    // quantized matrices run the integer products of engine/quant.hpp, everything else as
    // above. A missing tensor throws "ForwardEngine: tensor not found: " + name, a quantized
    // matrix whose rows are not the configuration's input width "ForwardEngine: tensor <name>
    // has rows of <n> elements, expected <m>". Throws std::invalid_argument for a null set.
    // (The set comes first, so that brace-initialised file lists never match this one.)
    ForwardEngine(std::shared_ptr<const WeightSet> weights, const ModelConfig& cfg,
                  Attention attention);

    // The engine refers to its reader: a temporary would be destroyed at once.
    ForwardEngine(const ModelConfig& cfg, Safetensors&& reader) = delete;
    ForwardEngine(const ModelConfig& cfg, Safetensors&& reader, Attention attention) = delete;

    ForwardEngine(const ForwardEngine&) = delete;
    ForwardEngine& operator=(const ForwardEngine&) = delete;
    ~ForwardEngine();

    // Layer i's tensors ("model.layers.<i>." + name) as floats. Throws the reader's errors for a
    // missing or unreadable norm, the GPTQ error when a projection's ".weight" tensor is
    // missing (in Standard mode the reader's not-found error naming it), and "ForwardEngine: tensor
    // <name> has <n> elements, expected <m>" when a tensor's element count differs from what the
    // configuration asks for.
    void load_layer(int32_t i, LayerWeights& lw) const;

    // Parameter estimate made at construction: final norm + output matrix +
    // L * (4 H^2 + H kv_dim + 3 H I + 2 H). It never looks at the layer tensors.
    uint64_t param_count() const { return n_params_; }

    // One decoder layer over the block x (seq_len rows, updated in place) at positions
    // pos0 .. pos0 + seq_len - 1. Writes those positions' rotated keys and values into kc and
    // vc (each at least (pos0 + seq_len) * kv_dim floats) and attends over all positions
    // 0 .. pos0 + seq_len - 1 of them. Throws std::invalid_argument for sizes that do not fit.
    void run_layer(int32_t layer, std::vector<float>& x, int32_t seq_len, std::vector<float>& kc,
                   std::vector<float>& vc, int32_t pos0) const;

    // Logits of a block of seq_len positions at 0 .. seq_len - 1, each attending to all of them
    // (TopK mode: no causal mask; Standard mode: to itself and the earlier ones), with temporary
    // caches: the last position's vocab_size logits, or all
    // seq_len * vocab_size when all_positions. seq_len 0 gives an empty result. Throws
    // "ForwardEngine: hidden size mismatch" unless hidden holds seq_len * hidden_size floats.
    // Leaves the engine's cache alone.
    std::vector<float> forward(const std::vector<float>& hidden, int32_t seq_len,
                               bool all_positions) const;

    // Logits of one position appended to the cache (position cache_len()). When a layer fails,
    // the caches have grown by the new position but cache_len() has not: the next call
    // overwrites it.
    std::vector<float> forward_next(const std::vector<float>& hidden);

    // Logits of seq_len positions appended to the cache in one pass (positions cache_len() ..
    // cache_len() + seq_len - 1, each attending to the cache and, in TopK mode, to the whole
    // block, in Standard mode to the block's earlier rows and itself): the last position's
    // vocab_size logits, or all seq_len * vocab_size when all_positions. prefill(h, 1, false)
    // equals forward_next(h). Errors as forward; a failed or interrupted pass leaves
    // cache_len() as it was.
    std::vector<float> prefill(const std::vector<float>& hidden, int32_t seq_len,
                               bool all_positions);

    // Rows of "model.embed_tokens.weight" (hidden_size floats each) for the token ids, in order.
    // Throws std::out_of_range "ForwardEngine: token id <t> out of range [0, <V>)", and the
    // reader's errors or "ForwardEngine: tensor ... has <n> elements, expected <m>" for a
    // missing or short table.
    std::vector<float> embed(const std::vector<int32_t>& tokens) const;

    // Empties the cache; the next forward_next is at position 0.
    void reset_cache();

    // Greedy decoding from one prompt vector: resets the cache, then up to max_new_tokens times
    // takes the argmax of forward_next and feeds back that row of the output matrix (TopK mode)
    // or of the input embeddings "model.embed_tokens.weight" (Standard mode). Stops
    // after eos_id (kept in the result) when eos_id >= 0. Throws
    // "ForwardEngine::generate: h_prompt must be length H" (cache untouched), and
    // std::length_error "vector::reserve" for a negative max_new_tokens (after the reset).
    std::vector<int32_t> generate(const std::vector<float>& h_prompt, int32_t max_new_tokens,
                                  int32_t eos_id);

    // Index of the largest value, -1 when empty. best starts at 0 and moves to i only when
    // logits[i] > logits[best], a comparison that is false when either side is NaN: a NaN
    // after index 0 is never chosen, ties keep the first index, and a NaN at index 0 stays the
    // answer (nothing compares greater than it).
    static int32_t argmax(const std::vector<float>& logits);

    // ---- many sequences, each with its own cache
    //
    // A position's logits are the same bits as the engine's own cache gives them (prefill,
    // forward_next), whether its sequence is prefilled, stepped alone or stepped with any other
    // sequences, for any team size and on every instruction-set path: the products take all the
    // rows of a step as one block, and a row's outputs never depend on the other rows of a block.
    // Each call runs its checks before any work; a failed or interrupted call leaves every
    // cache's length as it was (positions past it may have been written and are overwritten
    // later). These calls leave the engine's own cache alone; calls on different caches may run
    // at the same time.

    // A new, empty cache that belongs to this engine.
    SequenceCache new_cache() const;

    // The most positions a cache may hold: the configuration's max_position_embeddings when it
    // is positive, else INT32_MAX.
    int32_t max_positions() const;

    // As prefill, appending seq_len positions (hidden: seq_len rows of hidden_size floats) to
    // `cache` at cache.length(). seq_len 0 gives an empty result and changes nothing. Throws
    // std::invalid_argument for another engine's cache and "ForwardEngine: hidden size mismatch"
    // (std::runtime_error) for a hidden block of the wrong size, std::length_error when the
    // cache would exceed max_positions().
    std::vector<float> prefill_cache(SequenceCache& cache, const std::vector<float>& hidden,
                                     int32_t seq_len, bool all_positions) const;

    // One new position for each of n distinct caches in one pass (hidden: n rows of hidden_size
    // floats, row i appended to caches[i]): n * vocab_size logits, row i those of caches[i].
    // Every weight matrix is read once for the whole step. Throws std::invalid_argument for a
    // null cache, another engine's cache, the same cache twice, or hidden not n * hidden_size
    // floats, and std::length_error when a cache would exceed max_positions().
    std::vector<float> step_caches(const std::vector<SequenceCache*>& caches,
                                   const std::vector<float>& hidden) const;

    // The last hidden states after the final norm (seq_len * hidden_size floats) of a block at
    // positions 0 .. seq_len - 1, computed as forward computes it, with temporary caches.
    // Throws "ForwardEngine: hidden size mismatch" as forward.
    std::vector<float> hidden_states(const std::vector<float>& hidden, int32_t seq_len) const;

    const ModelConfig& config() const { return cfg_; }
    // The weight set the engine reads, null when it reads safetensors files.
    const std::shared_ptr<const WeightSet>& weight_set() const { return set_; }
    Attention attention() const { return attention_; }
    int32_t cache_len() const { return cache_len_; }
    // Per layer reached so far: each layer's cache vectors are made when a pass first reaches
    // that layer, so a configuration naming more layers than the file holds costs nothing
    // before the pass fails.
    const std::vector<std::vector<float>>& k_cache() const { return k_cache_; }
    const std::vector<std::vector<float>>& v_cache() const { return v_cache_; }
    const std::vector<float>& final_norm() const { return final_norm_; }
    // Name of the output matrix's tensor and one of its rows (hidden_size floats).
    const std::string& lm_head_name() const { return lm_head_name_; }
    std::vector<float> lm_head_row(int32_t row) const;

  private:
    ModelConfig cfg_;
    Attention attention_ = Attention::TopK;
    uint64_t id_ = 0;  // unique among the engines of the process: marks the caches it makes
    std::vector<std::shared_ptr<const Safetensors>> owned_;  // files shared with the caller
    std::vector<const Safetensors*> files_;                  // where tensors are looked up
    std::shared_ptr<const WeightSet> set_;                   // or here, when set
    uint64_t n_params_ = 0;
    std::vector<float> final_norm_;            // (H)
    std::string lm_head_name_;                 // (V, H) output matrix, read in place
    std::vector<std::vector<float>> k_cache_;  // per layer: cache_len rows of kv_dim, rotated
    std::vector<std::vector<float>> v_cache_;  // per layer: cache_len rows of kv_dim
    int32_t cache_len_ = 0;

    struct LayerViews;  // a layer's tensors where they lie in the files (engine.cpp)
    // TopK mode on vector hardware: each projection matrix copied once, at its first use, into
    // the panel layout its kernels read as one stream (engine.cpp). Costs a second copy of the
    // weights in memory; the results are those of the matrices where they lie.
    struct Packs;
    std::unique_ptr<Packs> packs_;

    // Rows [row0, row0 + rows) of a block: one sequence's positions pos0 .. pos0 + rows - 1,
    // whose keys and values go to kc and vc (each holding at least (pos0 + rows) * kv_dim floats).
    struct Span {
        std::vector<float>* kc;
        std::vector<float>* vc;
        std::size_t pos0, row0, rows;
    };

    void init();
    // One decoder layer over a block of rows of several sequences (spans cover the rows in
    // order): the products over the whole block, the attention of each span over its own cache.
    void layer_step(int32_t layer, std::vector<float>& x, const std::vector<Span>& spans) const;
    // the block x through every layer, rows[i] rows appended to caches[i] (after the rows of
    // the caches before it); the logits of every row, or of the last row only
    std::vector<float> extend_caches(std::vector<float> x,
                                     const std::vector<SequenceCache*>& caches,
                                     const std::vector<std::size_t>& rows, bool all_rows) const;
    void check_owner(const SequenceCache& cache) const;
    // std::length_error unless a cache of `length` positions can take `more`
    void check_room(int32_t length, std::size_t more) const;
    // the layer's tensors, checked against the configuration (the errors of load_layer)
    LayerViews layer_views(int32_t layer) const;
    // the file holding `name`: the first that has it, else the first file
    const Safetensors& file_of(const std::string& name) const;
    bool has_tensor(const std::string& name) const;
    // logits (n_rows * V) of the rows of xf (already normalised)
    void output_logits(const float* xf, int32_t n_rows, float* out) const;
    // seq_len rows of x through every layer at positions cache_len_ ..; the final norm and logits
    std::vector<float> extend(std::vector<float> x, int32_t seq_len, bool all_positions);
    // a block at positions 0 .. seq_len - 1 through every layer with temporary caches: the last
    // hidden states before the final norm (seq_len > 0, hidden of the matching size)
    std::vector<float> through_layers(const std::vector<float>& hidden, int32_t seq_len) const;
    std::vector<float> logits_of(const std::vector<float>& x, int32_t seq_len,
                                 bool all_positions) const;
};

}  // namespace ostrel_nano
