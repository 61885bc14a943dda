// Stream engine: drives a chunk-by-chunk text stream through a caller's function and, before
// every chunk, retrieves the earlier documents most similar to the latest one through a freshly
// built vector index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel_nano/tokenizer.hpp"

namespace ostrel_nano {

// One record handed to the sink: a produced chunk, or the final record (done, doc_id -1).
struct StreamChunk {
    std::string text;
    bool done = false;
    int32_t doc_id = -1;     // the document used as the query before this chunk
    double build_ms = 0.0;   // iteration start to end of the index build
    double search_ms = 0.0;  // the index search
};

// embed_dim floats: the per-lane mean of |(w, x)| over the groups of embed_dim states (a trailing
// partial group is ignored), scaled to unit length (norm + 1e-9). No states: all zeros.
// embed_dim 0 gives an empty vector; a negative one throws std::length_error.
std::vector<float> pooled_embedding(const std::vector<Quat>& states, int32_t embed_dim);

class StreamEngine {
  public:
    struct Options {
        int32_t embed_dim = 64;       // tokenizer states per byte = document vector length
        int32_t top_k = 3;            // documents retrieved before each chunk
        double build_interval = 0.0;  // kept for callers; the stream does not read it
    };

    // (text so far, context texts) -> next chunk; "" ends the stream.
    using NextChunkFn =
        std::function<std::string(const std::string&, const std::vector<std::string>&)>;
    using SinkFn = std::function<void(const StreamChunk&)>;

    static constexpr int kMaxChunks = 64;

    StreamEngine() : StreamEngine(Options{}) {}
    explicit StreamEngine(const Options& opts) : options(opts), tokenizer(opts.embed_dim) {}

    // Runs at most kMaxChunks iterations; returns the concatenated chunks. The sink (optional)
    // sees every chunk and then a final record. An empty next_chunk_fn throws
    // std::bad_function_call on the first iteration. Exceptions from either function propagate;
    // no final record is sent then.
    std::string stream(const std::string& prompt, const NextChunkFn& next_chunk_fn,
                       const SinkFn& sink) const;

    Options options;
    SpectralTokenizer tokenizer;
};

}  // namespace ostrel_nano
