// Encodes and decodes a text through the installed native API.
#include <cstdio>
#include <string>

#include "ostrel_nano/tokenizer.hpp"

int main() {
    const ostrel_nano::SpectralTokenizer tok(16);
    const std::string text = "native caller";
    const auto states = tok.encode(text);
    const std::string back = tok.decode(states);
    std::printf("%zu states, round trip %s\n", states.size(), back == text ? "ok" : "FAILED");
    return back == text ? 0 : 1;
}
