/*
 * Pins the numbers that pooling encoder states must give and the way the stream engine drives its
 * two callbacks. The pooling tests expect lanes averaged over whole groups and then scaled to unit
 * length. The engine tests follow a prompt through the chunk callback into the records, until an
 * empty chunk or an exception ends the run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel_nano/stream.hpp"

using ostrel_nano::pooled_embedding;
using ostrel_nano::Quat;
using ostrel_nano::SpectralTokenizer;
using ostrel_nano::StreamChunk;
using ostrel_nano::StreamEngine;

TEST(PooledEmbedding, EncodedTextsPoolToTheUniformVector) {
    // every encoder state has |(w, x)| = 1, so every lane averages to 1 before scaling
    const SpectralTokenizer tok(64);
    for (const std::string& text :
         std::vector<std::string>{"a", "hello world", std::string(300, '\xff')}) {
        const auto v = pooled_embedding(tok.encode(text), 64);
        ASSERT_EQ(v.size(), 64u);
        // Sixty-four lanes of 1 have length sqrt(64) = 8, so scaling leaves 1/8 = 0.125 in each.
        for (const float e : v) EXPECT_NEAR(e, 0.125f, 1e-6f) << text;
    }
}

TEST(PooledEmbedding, EdgeCases) {
    EXPECT_EQ(pooled_embedding({}, 4), std::vector<float>(4, 0.0f));
    EXPECT_TRUE(pooled_embedding({Quat{1, 0, 0, 0}}, 0).empty());
    EXPECT_THROW(pooled_embedding({}, -1), std::length_error);
    // fewer states than one group: nothing is pooled, the zero vector stays zero
    EXPECT_EQ(pooled_embedding({Quat{1, 0, 0, 0}}, 3), std::vector<float>(3, 0.0f));
    // one full group (3,4),(0,0) and a trailing partial group that must be ignored
    const auto v = pooled_embedding({Quat{3, 4, 9, 9}, Quat{0, 0, 9, 9}, Quat{0, 7, 0, 0}}, 2);
    // Lane 0 holds |(3, 4)| = 5 and lane 1 holds 0. The 9s in the last two components must not
    // count, or lane 1 would rise above 0.
    EXPECT_FLOAT_EQ(v[0], 5.0f / (5.0f + 1e-9f));
    EXPECT_EQ(v[1], 0.0f);
}

TEST(StreamEngine, NativeCallbacks) {
    const StreamEngine engine;
    std::vector<StreamChunk> records;
    int calls = 0;
    const std::string out = engine.stream(
        "prompt",
        [&](const std::string& text, const std::vector<std::string>& context) {
            EXPECT_FALSE(context.empty());
            // calls still holds the number of earlier chunks here; the six-letter prompt grows by
            // two characters per chunk: 6, 8, 10, 12.
            EXPECT_EQ(text.size(), 6u + 2u * static_cast<unsigned>(calls));
            return ++calls < 4 ? std::string("xy") : std::string();
        },
        [&](const StreamChunk& c) { records.push_back(c); });
    EXPECT_EQ(out, "xyxyxy");
    // Three chunks plus the closing record that follows the empty fourth answer.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].doc_id, 2);
    EXPECT_TRUE(records[3].done);
}

TEST(StreamEngine, Failures) {
    const StreamEngine engine;
    EXPECT_THROW(engine.stream("p", StreamEngine::NextChunkFn(), nullptr), std::bad_function_call);
    // Sticks at true once a done record arrives, so a failed run that still closed its stream
    // would show.
    bool final_seen = false;
    EXPECT_THROW(engine.stream(
                     "p",
                     [](const std::string&, const std::vector<std::string>&) -> std::string {
                         throw std::runtime_error("callback");
                     },
                     [&](const StreamChunk& c) { final_seen = final_seen || c.done; }),
                 std::runtime_error);
    EXPECT_FALSE(final_seen);
}
