/*
 * Checks that text survives encoding and decoding byte for byte in the quaternion, compact and raw
 * float forms. The index range check is tried on both sides of the 32-bit edge, and the decoders
 * are tried with no lanes at all.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "ostrel_nano/tokenizer.hpp"

using ostrel_nano::phase_indices_fit;
using ostrel_nano::SpectralTokenizer;

TEST(Tokenizer, PhaseRangeBoundary) {
    const uint64_t max = INT32_MAX;
    struct Case {
        uint64_t n;
        int64_t e;
        bool fits;
    };
    // The largest index is (n - 1) + 255 + (e - 1). For n = UINT64_MAX and e = 64 that sum, formed
    // directly, would wrap to 316 and seem to fit.
    const Case cases[] = {
        {0, 64, true},                    // nothing to encode
        {1u << 20, 0, true},              // no lanes
        {1u << 20, -5, true},             // refused elsewhere, no index formed
        {max - 255 - 63 + 1, 64, true},   // largest index n - 1 + 255 + 63 == INT32_MAX
        {max - 255 - 63 + 2, 64, false},  // one past
        {max - 254, 1, true},             // one lane: n - 1 + 255 == INT32_MAX
        {max - 253, 1, false},
        {UINT64_MAX, 64, false},  // no wrap in the check itself
        {1, INT64_MAX, false},
    };
    for (const auto& c : cases) EXPECT_EQ(phase_indices_fit(c.n, c.e), c.fits) << c.n << " " << c.e;
}

TEST(Tokenizer, RoundTripEveryByte) {
    std::string text;
    for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
    for (int32_t e : {1, 3, 17, 64}) {
        SpectralTokenizer tok(e);
        EXPECT_EQ(tok.decode(tok.encode(text)), text);
        EXPECT_EQ(tok.decode_compact(tok.encode_compact(text)), text);
        // One byte takes e quaternions of four floats, so 256 bytes at e = 3 fill 3072 floats;
        // decode_array is given this float count.
        std::vector<float> buf(text.size() * e * 4);
        tok.encode_into_buffer(text, buf.data());
        EXPECT_EQ(tok.decode_array(buf.data(), buf.size()), text);
    }
}

TEST(Tokenizer, ZeroEmbedDimRefusedByDecoders) {
    SpectralTokenizer tok(0);
    // The quaternion form lets empty input through, while decode_array throws even at a count of
    // 0.
    EXPECT_EQ(tok.decode({}), "");
    EXPECT_THROW(tok.decode({ostrel_nano::Quat{}}), std::runtime_error);
    const float f[4] = {1, 0, 0, 0};
    EXPECT_THROW(tok.decode_array(f, 0), std::runtime_error);
    EXPECT_THROW(tok.decode_array_fft(f, 4), std::runtime_error);
}
