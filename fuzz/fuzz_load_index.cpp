// Fuzz target for TavrinaL2::load_index and load_index_checked, with both code widths. A file that loads must have a
// header within the limits, save back to exactly the bytes it was read from, and serve searches
// with whatever values its arrays hold: first without vectors (bounds only), then with
// synthetic vectors attached (exact re-ranking and the certificate).
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_common.hpp"
#include "ostrel_tavrina/tavrina.hpp"

using ostrel_tavrina::Config;
using ostrel_tavrina::SearchResult;
using ostrel_tavrina::TavrinaL2;

namespace {

const std::string& output_path() {
    static const int fd = memfd_create("ostrel_fuzz_output", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0) std::abort();
    return path;
}

void check_result(const TavrinaL2& ix, const SearchResult& r) {
    FUZZ_CHECK(r.scanned == ix.count);
    FUZZ_CHECK(r.ids.size() <= static_cast<size_t>(ix.cfg.k));
    for (int id : r.ids) FUZZ_CHECK(id >= 0 && id < ix.count);
    FUZZ_CHECK(r.excluded_count == static_cast<int64_t>(r.excluded_ids.size()));
    FUZZ_CHECK(r.excluded_upper_bounds.size() == r.excluded_ids.size());
    FUZZ_CHECK(r.excluded_residual_terms.size() == r.excluded_ids.size());
    for (size_t j = 0; j < r.excluded_ids.size(); ++j) {
        FUZZ_CHECK(r.excluded_ids[j] >= 0 && r.excluded_ids[j] < ix.count);
        FUZZ_CHECK(j == 0 || r.excluded_ids[j - 1] < r.excluded_ids[j]);
    }
    FUZZ_CHECK(r.uncertified >= 0 && r.uncertified <= ix.count);
}

void exercise(const uint8_t* data, std::size_t size, int32_t float_codes, int32_t metric) {
    Config cfg;
    cfg.dim = 4;
    cfg.m1 = 2;
    cfg.m2 = 3;
    cfg.k = 3;
    cfg.metric = metric;
    cfg.float_codes = float_codes;
    cfg.stage1_keep_min = 4;
    cfg.stage2_keep_min = 2;
    cfg.early_stop = float_codes == 1;
    // The checked load accepts a subset of what load_index takes: files that fit this index's
    // layout exactly; it says why whenever it refuses.
    {
        TavrinaL2 checked(cfg);
        const std::string why = checked.load_index_checked(fuzz::input_path(data, size));
        FUZZ_CHECK(checked.built == why.empty());
        if (checked.built) {
            FUZZ_CHECK(checked.cfg.dim == cfg.dim && checked.cfg.m1 == cfg.m1);
            TavrinaL2 plain(cfg);
            FUZZ_CHECK(plain.load_index(fuzz::input_path(data, size)));
        } else {
            FUZZ_CHECK(checked.cfg.dim == cfg.dim && checked.cfg.m1 == cfg.m1);
        }
    }
    TavrinaL2 ix(cfg);
    if (!ix.load_index(fuzz::input_path(data, size))) {
        FUZZ_CHECK(!ix.built);
        return;
    }
    FUZZ_CHECK(ix.built && ix.count > 0 && ix.cfg.dim > 0);
    FUZZ_CHECK(ix.cfg.m1 > 0 && ix.cfg.m1 <= ostrel_tavrina::kMaxProjections);
    FUZZ_CHECK(ix.cfg.m2 <= ostrel_tavrina::kMaxProjections);
    FUZZ_CHECK(!ix.has_vectors());
    // Every array of the file is there, and the file holds them all.
    uint64_t length = 24;
    for (const auto& a : ix.index_file_arrays()) {
        FUZZ_CHECK(a.data() != nullptr);
        length += a.bytes();
    }
    FUZZ_CHECK(length <= size);

    // Saving gives back the bytes the arrays were read from.
    FUZZ_CHECK(ix.save_index(output_path()));
    std::ifstream in(output_path(), std::ios::binary);
    const std::vector<char> saved((std::istreambuf_iterator<char>(in)), {});
    FUZZ_CHECK(saved.size() <= size && std::memcmp(saved.data(), data, saved.size()) == 0);

    const int64_t dim = ix.cfg.dim;
    std::vector<float> q(static_cast<size_t>(dim));
    for (int64_t i = 0; i < dim; ++i) q[i] = static_cast<float>(i % 7) - 3.0f;
    const SearchResult bounds_only = ix.search(q.data());
    check_result(ix, bounds_only);
    FUZZ_CHECK(bounds_only.exact_count == 0 && bounds_only.excluded_count == 0);

    std::vector<uint8_t> rows(static_cast<size_t>(ix.count * dim));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 37 + 11);
    FUZZ_CHECK(ix.attach_vectors(rows.data(), ix.count));
    check_result(ix, ix.search(q.data()));
    check_result(ix, ix.search(q.data(), {2.5f}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    exercise(data, size, 0, 1);
    exercise(data, size, 1, 0);
    return 0;
}
