#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/xfactor.hpp"

namespace ostrel_nano {

EmbeddingSample sample_embeddings(const Safetensors& safetensors, const std::string& name,
                                  int32_t n, int32_t seed) {
    const SafeTensor& t = safetensors.get(name);
    if (t.shape.size() != 2) {
        // The whole-tensor conversion's errors (non-float type, bad entry) come first.
        (void)safetensors.to_float(t);
        throw std::runtime_error("read_rows: tensor must be 2D");
    }
    // Checks the element type and the entry against the data region, converting nothing.
    (void)safetensors.read_rows_cols(t, 0, 0);

    // Both dimensions are taken as 32-bit ints. The row count modulo 2^32 never exceeds the true
    // one, so every drawn row lies inside the tensor.
    const uint32_t V = static_cast<uint32_t>(static_cast<int32_t>(t.shape[0]));
    const int32_t D = static_cast<int32_t>(t.shape[1]);
    if (n < 0 || D < 0) throw std::invalid_argument("negative dimensions are not allowed");
    if (D != t.shape[1])
        throw std::runtime_error("sample_embeddings: row length does not fit in 32 bits");
    if (n > 0 && V == 0) throw std::runtime_error("sample_embeddings: tensor has no rows");

    EmbeddingSample out;
    out.rows = n;
    out.cols = D;
    out.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(D));
    // Only the drawn rows are converted; each is the row the whole-table copy would give.
    std::mt19937 gen(static_cast<uint32_t>(seed));
    for (int64_t j = 0; j < n; ++j) {
        const uint32_t row = static_cast<uint32_t>(gen()) % V;
        safetensors.read_rows_into(t, row, 1, out.values.data() + j * D);
    }
    return out;
}

}  // namespace ostrel_nano
