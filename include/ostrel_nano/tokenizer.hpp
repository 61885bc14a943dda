// Spectral tokenizer: text to quaternion phase states and back, no vocabulary.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j];
// float32 unless named otherwise; text is a byte string (no encoding assumed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_nano {

// One phase state. A vector of n states is a dense block of 4 * n floats, w, x, y, z, w, ...
struct Quat {
    float w = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Every byte b at position p becomes the states Q(p + b + k), k = 0 .. embed_dim - 1, where
// Q(j) = (cos t, sin t, cos(t + pi/4), sin(t + pi/4)) and t = (float(j) * 2pi) / 256.
// Phase indices are 32-bit: a text whose largest phase index n - 1 + 255 + embed_dim - 1 does
// not fit in int32 is rejected with std::length_error.
class SpectralTokenizer {
  public:
    explicit SpectralTokenizer(int32_t embed_dim = 64) : embed_dim(embed_dim) {}

    int32_t embed_dim;

    // n * embed_dim states, position-major (state p * embed_dim + k is byte p, lane k).
    std::vector<Quat> encode(const std::string& text) const;
    // The same values as encode, written to out[0 .. 4 * n * embed_dim). Both take a pending
    // interrupt (the host's check) between runs of about 4M output floats.
    void encode_into_buffer(const std::string& text, float* out) const;
    // One state per byte: (cos t, sin t, 0, 0) of the lane-0 phase.
    std::vector<Quat> encode_compact(const std::string& text) const;
    // Byte histogram (byte mod bins) scaled to unit Euclidean length.
    std::vector<float> encode_histogram(const std::string& text, int32_t bins) const;

    // Reads the lane-0 state of every block of embed_dim states.
    std::string decode(const std::vector<Quat>& states) const;
    // Same result as decode.
    std::string decode_fft(const std::vector<Quat>& states) const;
    // Reads every state.
    std::string decode_compact(const std::vector<Quat>& states) const;
    // `count` floats taken as count / 4 states (w, x, y, z); count must be a multiple of
    // 4 * embed_dim (embed_dim 0 is always refused).
    std::string decode_array(const float* data, std::size_t count) const;
    std::string decode_array_fft(const float* data, std::size_t count) const;
};

// True when every phase index of an n-byte text, n - 1 + 255 + embed_dim - 1, fits in int32.
bool phase_indices_fit(uint64_t n, int64_t embed_dim);

// The full state of phase index j.
Quat phase_state(int32_t j);

}  // namespace ostrel_nano
