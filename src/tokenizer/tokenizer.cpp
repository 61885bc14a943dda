#include "ostrel_nano/tokenizer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/interrupt.hpp"

namespace ostrel_nano {
namespace {

constexpr float kTwoPi = 6.2831855f;      // 2*pi rounded to float32
constexpr float kQuarterPi = 0.7853982f;  // pi/4 rounded to float32
constexpr float kInvTurn = 0.00390625f;   // 1/256: one full turn spans 256 phase indices

// Below this many output floats a parallel region costs more than it saves.
constexpr std::size_t kParallelFloats = 1 << 16;
constexpr std::size_t kParallelStates = 1 << 14;
// Output floats of an encoding between two chances to interrupt.
constexpr std::size_t kCheckFloats = std::size_t{1} << 22;

const uint8_t* bytes_of(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

void check_phase_range(std::size_t n, int32_t embed_dim) {
    if (!phase_indices_fit(n, embed_dim))
        throw std::length_error("SpectralTokenizer: text too long for 32-bit phase indices");
}

// Writes the states of every byte into out (4 * n * embed_dim floats). A call only meets phase
// indices j in [0, n - 1 + 255 + embed_dim), and every state depends on j alone, so the sines
// and cosines are computed once per j and each byte's block is a copy of a table slice. The
// copies go in runs of about kCheckFloats floats; between runs a pending interrupt is taken.
void fill_states(const uint8_t* bytes, std::size_t n, int32_t embed_dim, float* out) {
    const std::size_t lanes = static_cast<std::size_t>(embed_dim);
    const std::size_t span = n - 1 + 255 + lanes;
    const bool parallel = n * lanes * 4 >= kParallelFloats;
    std::vector<Quat> table(span);
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t j = 0; j < span; ++j) table[j] = phase_state(static_cast<int32_t>(j));
    const std::size_t run = std::max<std::size_t>(1, kCheckFloats / (4 * lanes));
    for (std::size_t first = 0; first < n; first += run) {
        ostrel_common::check_interrupt();
        const std::size_t last = std::min(n, first + run);
#pragma omp parallel for schedule(static) if (parallel)
        for (std::size_t p = first; p < last; ++p)
            std::memcpy(out + 4 * p * lanes, &table[p + bytes[p]], lanes * sizeof(Quat));
    }
}

// Byte of the state (w, x) at index i: the phase angle in [0, 2pi), scaled to phase steps,
// rounded half away from zero, minus the position (only the low eight bits matter).
uint8_t byte_of_state(float w, float x, uint64_t i) {
    float a = std::atan2(x, w);
    if (a < 0.0f) a += kTwoPi;
    const float steps = (a * 256.0f) / kTwoPi;
    // atan2 keeps the angle within one turn, so only NaN (from NaN input) needs a guard; it
    // takes the value the x86 conversion gives it, whose low bits are zero.
    const int64_t c = std::isnan(steps) ? INT64_MIN : std::llround(steps);
    return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<uint64_t>(c)) -
                                static_cast<uint32_t>(i));
}

// Decodes `count` states given by get(s) -> (w, x), taking every `stride`-th one. The lane-0
// pairs are gathered first in a tight loop: with long blocks every read is a cache miss, and a
// loop without the arctangent in it keeps many of them in flight.
template <typename Get>
std::string decode_states(std::size_t count, std::size_t stride, Get get) {
    const std::size_t n = count / stride;
    std::vector<std::pair<float, float>> phases(n);
    std::string out(n, '\0');
#pragma omp parallel if (n >= kParallelStates)
    {
#pragma omp for schedule(static)
        for (std::size_t i = 0; i < n; ++i) phases[i] = get(i * stride);
#pragma omp for schedule(static)
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<char>(byte_of_state(phases[i].first, phases[i].second, i));
    }
    return out;
}

// The count test divides as unsigned 64-bit numbers by the sign-extended block length, so every
// negative embed_dim fails it; a zero block length is refused too.
bool is_multiple(std::size_t count, int64_t block) {
    const uint64_t b = static_cast<uint64_t>(block);
    return b != 0 && static_cast<uint64_t>(count) % b == 0;
}

std::string decode_float_block(const SpectralTokenizer& tok, const float* data, std::size_t count,
                               const char* message) {
    if (!is_multiple(count, static_cast<int64_t>(tok.embed_dim) * 4))
        throw std::runtime_error(message);
    return decode_states(count / 4, static_cast<std::size_t>(tok.embed_dim), [data](std::size_t s) {
        return std::pair<float, float>(data[4 * s], data[4 * s + 1]);
    });
}

}  // namespace

bool phase_indices_fit(uint64_t n, int64_t embed_dim) {
    if (n == 0 || embed_dim <= 0) return true;
    constexpr uint64_t kMax = static_cast<uint64_t>(INT32_MAX);
    if (n - 1 > kMax || static_cast<uint64_t>(embed_dim) - 1 > kMax) return false;
    return (n - 1) + 255 + (static_cast<uint64_t>(embed_dim) - 1) <= kMax;
}

Quat phase_state(int32_t j) {
    const float t = (static_cast<float>(j) * kTwoPi) * kInvTurn;
    Quat q;
    sincosf(t, &q.x, &q.w);
    sincosf(t + kQuarterPi, &q.z, &q.y);
    return q;
}

std::vector<Quat> SpectralTokenizer::encode(const std::string& text) const {
    const int64_t total = static_cast<int64_t>(embed_dim) * static_cast<int64_t>(text.size());
    std::vector<Quat> states;
    if (total < 0 || static_cast<uint64_t>(total) > states.max_size())
        throw std::length_error("cannot create std::vector larger than max_size()");
    if (total == 0) return states;
    check_phase_range(text.size(), embed_dim);
    states.resize(static_cast<std::size_t>(total));
    fill_states(bytes_of(text), text.size(), embed_dim, &states[0].w);
    return states;
}

void SpectralTokenizer::encode_into_buffer(const std::string& text, float* out) const {
    if (text.empty() || embed_dim <= 0) return;
    check_phase_range(text.size(), embed_dim);
    fill_states(bytes_of(text), text.size(), embed_dim, out);
}

std::vector<Quat> SpectralTokenizer::encode_compact(const std::string& text) const {
    check_phase_range(text.size(), 1);
    std::vector<Quat> states;
    states.reserve(text.size());
    const uint8_t* bytes = bytes_of(text);
    for (std::size_t p = 0; p < text.size(); ++p) {
        const Quat q = phase_state(static_cast<int32_t>(p + bytes[p]));
        states.push_back(Quat{q.w, q.x, 0.0f, 0.0f});
    }
    return states;
}

std::vector<float> SpectralTokenizer::encode_histogram(const std::string& text,
                                                       int32_t bins) const {
    // A negative count is refused by the vector itself, with the standard length error.
    std::vector<float> hist(static_cast<std::size_t>(static_cast<int64_t>(bins)));
    if (text.empty()) return hist;
    if (bins == 0)
        throw std::invalid_argument("SpectralTokenizer::encode_histogram: bins must be positive");
    for (const uint8_t b : text) hist[b % static_cast<uint32_t>(bins)] += 1.0f;
    float sum_sq = 0.0f;
    for (const float h : hist) sum_sq += h * h;
    const float norm = std::sqrt(sum_sq) + 1e-9f;
    for (float& h : hist) h /= norm;
    return hist;
}

std::string SpectralTokenizer::decode(const std::vector<Quat>& states) const {
    if (states.empty()) return std::string();
    if (!is_multiple(states.size(), embed_dim))
        throw std::runtime_error(
            "SpectralTokenizer::decode: state count not a multiple of embed_dim");
    return decode_states(
        states.size(), static_cast<std::size_t>(embed_dim),
        [&states](std::size_t s) { return std::pair<float, float>(states[s].w, states[s].x); });
}

std::string SpectralTokenizer::decode_fft(const std::vector<Quat>& states) const {
    return decode(states);
}

std::string SpectralTokenizer::decode_compact(const std::vector<Quat>& states) const {
    return decode_states(states.size(), 1, [&states](std::size_t s) {
        return std::pair<float, float>(states[s].w, states[s].x);
    });
}

std::string SpectralTokenizer::decode_array(const float* data, std::size_t count) const {
    return decode_float_block(*this, data, count,
                              "decode_array: array size must be a multiple of embed_dim*4");
}

std::string SpectralTokenizer::decode_array_fft(const float* data, std::size_t count) const {
    // decode_fft is decode; the array form differs only in its message.
    return decode_float_block(*this, data, count,
                              "decode_array_fft: array size must be a multiple of embed_dim*4");
}

}  // namespace ostrel_nano
