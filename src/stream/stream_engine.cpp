/*
 * Generates text chunk by chunk, retrieving related earlier pieces before each one. The prompt and
 * every accepted chunk become documents with one pooled vector each; each round indexes them all,
 * searches with the newest and passes the matching texts to the callback. The callback's answer is
 * reported to the sink, then appended to the documents for the next round.
 */
#include <cmath>
#include <cstddef>
#include <memory>

#include "common/clock.hpp"
#include "ostrel_nano/stream.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_nano {
namespace {

// The retrieval index every iteration builds: cosine metric on random bases, int8 codes,
// blended bounds and exact re-ranking.
ostrel_tavrina::Config retrieval_config(const StreamEngine::Options& opts) {
    ostrel_tavrina::Config cfg;
    cfg.dim = opts.embed_dim;
    // The seed is constant, so each rebuild within a stream starts from the same one.
    cfg.seed = 42;
    cfg.basis_sample = 10000;
    cfg.metric = 0;
    cfg.float_codes = 0;
    cfg.learned_basis = 0;
    cfg.m1 = 32;
    cfg.m2 = 64;
    cfg.k = opts.top_k;
    cfg.stage1_keep_frac = 0.5;
    cfg.stage2_keep_frac = 0.2;
    cfg.stage1_keep_min = 100;
    cfg.stage2_keep_min = 10;
    cfg.stage2_keep_max = 256;
    cfg.blend_bounds = true;
    cfg.exact_rerank = true;
    cfg.normalize = true;
    cfg.early_stop = false;
    return cfg;
}

}  // namespace

// Averages sqrt(w^2 + x^2) per position over groups of embed_dim states, then scales to unit
// length; y and z play no part. With embed_dim 2 and magnitudes 5, 8, 1, 0 the means are 3 and 4,
// the norm is 5 and the result is 0.6, 0.8.
std::vector<float> pooled_embedding(const std::vector<Quat>& states, int32_t embed_dim) {
    // A negative length is refused by the vector itself, with the standard length error.
    std::vector<float> v(static_cast<std::size_t>(static_cast<int64_t>(embed_dim)));
    // Returning here avoids the division by a zero dim below. Empty text still yields embed_dim
    // zeros, so its document keeps a full row.
    if (embed_dim == 0 || states.empty()) return v;
    const std::size_t dim = v.size();
    // Integer division ignores a trailing incomplete group; with fewer than dim states v stays
    // zero.
    const std::size_t groups = states.size() / dim;
    if (groups >= 1) {
        for (std::size_t g = 0; g < groups; ++g)
            for (std::size_t j = 0; j < dim; ++j) {
                const Quat& q = states[g * dim + j];
                v[j] += std::sqrt(q.w * q.w + q.x * q.x);
            }
        const float inv = 1.0f / static_cast<float>(groups);
        for (float& e : v) e *= inv;
    }
    float sum_sq = 0.0f;
    for (const float e : v) sum_sq += e * e;
    // The small term keeps an all-zero vector at zero instead of dividing 0 by 0.
    const float norm = std::sqrt(sum_sq) + 1e-9f;
    for (float& e : v) e /= norm;
    return v;
}

std::string StreamEngine::stream(const std::string& prompt, const NextChunkFn& next_chunk_fn,
                                 const SinkFn& sink) const {
    using ostrel_common::now_ns;
    const ostrel_tavrina::Config cfg = retrieval_config(options);
    const std::size_t dim = static_cast<std::size_t>(options.embed_dim);

    std::string text = prompt;
    // Row i of vectors belongs to documents[i], so both must grow together; the prompt is document
    // 0.
    std::vector<std::string> documents{prompt};
    std::vector<float> vectors = pooled_embedding(tokenizer.encode(prompt), options.embed_dim);
    std::string result;

    for (int remaining = kMaxChunks; remaining > 0; --remaining) {
        const int32_t n_docs = static_cast<int32_t>(documents.size());

        // Index all documents afresh and search with the latest one.
        const int64_t t0 = now_ns();
        auto index = std::make_unique<ostrel_tavrina::TavrinaL2>(cfg);
        index->build_float32(vectors.data(), n_docs);
        const int64_t t1 = now_ns();
        const int64_t t2 = now_ns();
        // The query is the last row: with 3 documents and dim 64 it starts at float 128. That
        // document is in the index too, so it can be among its own matches.
        const ostrel_tavrina::SearchResult found =
            index->search(vectors.data() + (documents.size() - 1) * dim);
        const int64_t t3 = now_ns();

        std::vector<std::string> context;
        // Ids outside the document range are skipped, so the context may hold fewer than top_k
        // texts.
        for (const int id : found.ids)
            if (id >= 0 && id < n_docs) context.push_back(documents[static_cast<std::size_t>(id)]);
        const double build_ms = static_cast<double>(t1 - t0) / 1e6;
        const double search_ms = static_cast<double>(t3 - t2) / 1e6;

        const std::string chunk = next_chunk_fn(text, context);
        // Freed before the sink runs and the next round builds, so one index exists at a time;
        // context holds its own copies of the strings.
        index.reset();
        if (chunk.empty()) break;
        // An empty std::function would throw if called, hence the test. The reported id is that of
        // the query document; the new chunk itself gets id n_docs when appended below.
        if (sink) sink(StreamChunk{chunk, false, n_docs - 1, build_ms, search_ms});

        result += chunk;
        text += chunk;
        documents.push_back(chunk);
        const std::vector<float> v = pooled_embedding(tokenizer.encode(chunk), options.embed_dim);
        vectors.insert(vectors.end(), v.begin(), v.end());
    }

    // The closing record is sent after an empty chunk and after the chunk limit alike, but not
    // when a callback throws.
    if (sink) sink(StreamChunk{"", true, -1, 0.0, 0.0});
    return result;
}

}  // namespace ostrel_nano
