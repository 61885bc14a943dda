// Fuzz target for the Safetensors reader: construction, listing and every read of every entry.
// A successful read must have stayed inside the data region and agree with the entry's shape;
// read_rows must give exactly the rows of to_float.
#include <cstring>
#include <stdexcept>

#include "fuzz_common.hpp"
#include "ostrel_nano/safetensors.hpp"

using ostrel_nano::DType;
using ostrel_nano::SafeTensor;
using ostrel_nano::Safetensors;

namespace {

// An empty shape gives 1, the element count of a scalar. The product is unsigned, so it would wrap
// rather than overflow.
uint64_t element_count(const SafeTensor& t) {
    uint64_t n = 1;
    for (int64_t d : t.shape) n *= static_cast<uint64_t>(d);  // only called on checked entries
    return n;
}

// Two's-complement arithmetic for the probe positions: the shape values are arbitrary.
int64_t wrapping(uint64_t v) { return static_cast<int64_t>(v); }

void exercise(const Safetensors& s, const SafeTensor& t) {
    // Comparing addresses shows that get returns the stored entry itself, not an equal one found
    // elsewhere.
    FUZZ_CHECK(s.has(t.name) && &s.get(t.name) == &t);
    FUZZ_CHECK(t.data_offsets.empty() || t.data_offsets.size() == 2);
    std::vector<float> all;
    bool converted = false;
    // A refusal by to_float is a valid outcome. The catch can't hide a failed FUZZ_CHECK, because
    // that traps instead of throwing.
    try {
        all = s.to_float(t);
        converted = true;
        FUZZ_CHECK(t.dtype == DType::F32 || t.dtype == DType::F16 || t.dtype == DType::BF16);
        FUZZ_CHECK(all.size() == element_count(t));
        const uint64_t span = static_cast<uint64_t>(t.data_offsets[1] - t.data_offsets[0]);
        // For example, an F16 tensor of shape [2, 3] converts to 6 floats and must span 12 bytes.
        FUZZ_CHECK(span == all.size() * ostrel_nano::dtype_size(t.dtype));
        FUZZ_CHECK(static_cast<uint64_t>(t.data_offsets[1]) <= s.data.size());
    } catch (const std::runtime_error&) {
    }
    try {
        const std::vector<int32_t> ints = s.to_int32(t);
        FUZZ_CHECK(t.dtype == DType::I32 && ints.size() == element_count(t));
    } catch (const std::runtime_error&) {
    }
    if (t.shape.size() != 2) return;
    const int64_t rows = t.shape[0];
    const uint64_t r = static_cast<uint64_t>(rows);
    // Probes the first, middle and last row, the position just past the end, and a negative start.
    const int64_t starts[] = {0, rows / 2, wrapping(r - 1), rows, -1};
    for (int64_t start : starts) {
        const uint64_t rest = r - static_cast<uint64_t>(start);
        // The lengths are nothing, one row, exactly up to the end, and one row too many. With 5
        // rows and start 2, rest is 3 and n takes 0, 1, 3 and 4.
        for (int64_t n : {int64_t{0}, int64_t{1}, wrapping(rest), wrapping(rest + 1)}) {
            try {
                const std::vector<float> block = s.read_rows(t, start, n);
                // Even an empty block may be returned only for a tensor that to_float accepted,
                // which also means that all holds the data compared below.
                FUZZ_CHECK(converted);
                const uint64_t cols = static_cast<uint64_t>(t.shape[1]);
                FUZZ_CHECK(block.size() == static_cast<uint64_t>(n) * cols);
                if (!block.empty())
                    FUZZ_CHECK(std::memcmp(block.data(),
                                           all.data() + static_cast<uint64_t>(start) * cols,
                                           block.size() * sizeof(float)) == 0);
            } catch (const std::runtime_error&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = fuzz::input_path(data, size);
    try {
        const Safetensors s(path);
        FUZZ_CHECK(s.count() == s.tensors.size());
        FUZZ_CHECK(s.data.size() <= size);
        for (const auto& [name, t] : s.tensors) {
            FUZZ_CHECK(name == t.name && name != "__metadata__");
            exercise(s, t);
        }
    } catch (const std::runtime_error& e) {
        // Reader errors must carry this 13-character prefix; a runtime_error with other wording
        // counts as a failure.
        FUZZ_CHECK(std::strncmp(e.what(), "Safetensors: ", 13) == 0);
    }
    return 0;
}
