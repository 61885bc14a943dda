// Encodes and decodes a text, and searches a small vector index, through the installed native API.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ostrel_nano/tokenizer.hpp"
#include "ostrel_tavrina/tavrina.hpp"

// The exit status is 0 only when the decoded text equals the original and the search returns id 42
// first, so a script can use the program as a smoke test of the installed headers and library.
int main() {
    const ostrel_nano::SpectralTokenizer tok(16);
    const std::string text = "native caller";
    const auto states = tok.encode(text);
    const bool round_trip = tok.decode(states) == text;
    std::printf("%zu states, round trip %s\n", states.size(), round_trip ? "ok" : "FAILED");

    ostrel_tavrina::Config cfg;
    cfg.dim = 16;
    cfg.metric = 1;
    cfg.k = 3;
    std::mt19937 rng(7);
    std::vector<uint8_t> vectors(200 * 16);
    for (auto& v : vectors) v = static_cast<uint8_t>(rng() & 255);
    ostrel_tavrina::TavrinaL2 index(cfg);
    index.build(vectors.data(), 200);
    // Row 42 occupies bytes 672 to 687 of the 16-column block; each byte converts exactly to
    // float, so the query equals a stored vector.
    const std::vector<float> query(vectors.begin() + 42 * 16, vectors.begin() + 43 * 16);
    const auto found = index.search(query.data());
    const bool nearest_is_self = !found.ids.empty() && found.ids[0] == 42;
    std::printf("index search: nearest to vector 42 is %d\n", found.ids.empty() ? -1 : found.ids[0]);
    return round_trip && nearest_is_self ? 0 : 1;
}
