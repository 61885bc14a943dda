// Fuzz target for the two ground-truth readers. Run with -malloc_limit_mb and -rss_limit_mb: no
// header may make a reader allocate more than a small multiple of the file. A result has one
// list per query asked for, each empty or holding exactly the K ids at the file's offsets.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz_common.hpp"
#include "ostrel_tavrina/evaluation.hpp"

namespace {

int32_t int_at(const uint8_t* data, std::size_t size, std::size_t at) {
    int32_t v = 0;
    if (at + 4 <= size) std::memcpy(&v, data + at, 4);
    return v;
}

template <typename Reader>
void exercise(const uint8_t* data, std::size_t size, const std::string& path, int32_t max_queries,
              bool interleaved, Reader read) {
    const int32_t nq = size >= 4 ? int_at(data, size, 0) : 0;
    const int32_t k = size >= 8 ? int_at(data, size, 4) : 0;
    const int32_t rows = max_queries > 0 ? std::min(nq, max_queries) : nq;
    std::vector<std::vector<int>> out;
    try {
        out = read(path, max_queries);
    } catch (const std::length_error&) {
        FUZZ_CHECK(k < 0 || rows < 0 || static_cast<uint64_t>(rows) > size);
        return;
    }
    FUZZ_CHECK(k >= 0 && rows >= 0 && static_cast<uint64_t>(rows) <= size);
    FUZZ_CHECK(out.size() == static_cast<std::size_t>(rows));
    bool ended = false;  // lists after the first empty one stay empty (for K > 0)
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].empty()) {
            ended = true;
            continue;
        }
        FUZZ_CHECK(!ended && out[i].size() == static_cast<std::size_t>(k));
        const uint64_t first = interleaved ? 8 + 8 * static_cast<uint64_t>(k) * i
                                           : 8 + 4 * static_cast<uint64_t>(k) * i;
        FUZZ_CHECK(first + 4 * static_cast<uint64_t>(k) <= size);
        FUZZ_CHECK(std::memcmp(out[i].data(), data + first, 4 * static_cast<std::size_t>(k)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string& path = fuzz::input_path(data, size);
    for (int32_t max_queries : {0, 3}) {
        exercise(data, size, path, max_queries, true, ostrel_tavrina::read_bigann_groundtruth);
        exercise(data, size, path, max_queries, false, ostrel_tavrina::read_groundtruth_ibin);
    }
    return 0;
}
