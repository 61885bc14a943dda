// Index files: "OTAVRIN1", dim, count, m1, m2 (int32), then bases, codes, steps, residuals and
// norms as raw host-order arrays. The code width comes from the index's own float_codes.
#include <cstring>
#include <fstream>
#include <ios>

#include "common/checked_math.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {
namespace {

constexpr char kMagic[8] = {'O', 'T', 'A', 'V', 'R', 'I', 'N', '1'};

// One array of the file: its destination (or source) and its length in bytes.
struct Block {
    char* data;
    uint64_t bytes;
};

template <typename T>
Block block_of(T* p, uint64_t elems) {
    return {reinterpret_cast<char*>(p), elems * sizeof(T)};
}

// Total length of a file with this header and code width, or false when it overflows.
bool file_length(int64_t dim, int64_t n, int64_t m1, int64_t m2, uint64_t code_width,
                 uint64_t* out) {
    using ostrel_common::add_no_overflow;
    using ostrel_common::mul_no_overflow;
    const bool two = m2 > 0;
    const uint64_t d = static_cast<uint64_t>(dim), c = static_cast<uint64_t>(n);
    const uint64_t s1 = static_cast<uint64_t>(m1), s2 = two ? static_cast<uint64_t>(m2) : 0;
    uint64_t total = 24, t;
    const uint64_t per_vector_floats = two ? 4 : 3;  // resid1, [resid2], raw_norms, norms
    return mul_no_overflow(4 * (s1 + s2), d, &t) && add_no_overflow(total, t, &total) &&
           mul_no_overflow(code_width * (s1 + s2), c, &t) && add_no_overflow(total, t, &total) &&
           add_no_overflow(total, 4 * (s1 + s2), &total) &&
           mul_no_overflow(4 * per_vector_floats, c, &t) && add_no_overflow(total, t, &total) &&
           (*out = total, true);
}

}  // namespace

bool TavrinaL2::save_index(const std::string& path) const {
    if (!built) return false;
    const bool f32 = cfg.float_codes != 0;
    const bool two = cfg.m2 > 0;
    const uint64_t n = static_cast<uint64_t>(count), dim = static_cast<uint64_t>(cfg.dim);
    const uint64_t m1 = static_cast<uint64_t>(cfg.m1), m2 = two ? static_cast<uint64_t>(cfg.m2) : 0;
    const Block codes1 =
        f32 ? block_of(codes1_f32.get(), n * m1) : block_of(codes1_i8.get(), n * m1);
    const Block codes2 =
        f32 ? block_of(codes2_f32.get(), n * m2) : block_of(codes2_i8.get(), n * m2);
    if (codes1.data == nullptr || (two && codes2.data == nullptr)) return false;

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const int32_t header[4] = {cfg.dim, count, cfg.m1, cfg.m2};
    out.write(kMagic, sizeof kMagic);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    const auto put = [&](const Block& b) {
        out.write(b.data, static_cast<std::streamsize>(b.bytes));
    };
    put(block_of(basis1.get(), m1 * dim));
    if (two) put(block_of(basis2.get(), m2 * dim));
    put(codes1);
    if (two) put(codes2);
    put(block_of(scale1.get(), m1));
    if (two) put(block_of(scale2.get(), m2));
    put(block_of(resid1.get(), n));
    if (two) put(block_of(resid2.get(), n));
    put(block_of(raw_norms.get(), n));
    put(block_of(norms.get(), n));
    out.close();
    return !out.fail();
}

bool TavrinaL2::load_index(const std::string& path) {
    release_derived();
    built = false;
    // The file holds no vectors, and vectors of an earlier build need not match it.
    vectors = nullptr;
    vectors_f32.reset();
    vectors_u8_owned.reset();

    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char magic[8];
    in.read(magic, sizeof magic);
    if (in.gcount() != static_cast<std::streamsize>(sizeof magic) ||
        std::memcmp(magic, kMagic, sizeof magic) != 0)
        return false;
    int32_t header[4];
    for (int32_t& h : header) {
        h = 0;
        in.read(reinterpret_cast<char*>(&h), sizeof h);
        if (in.gcount() != static_cast<std::streamsize>(sizeof h)) h = 0;
    }
    const int32_t dim = header[0], n = header[1], m1 = header[2], m2 = header[3];
    if (n <= 0 || m1 <= 0 || m1 > kMaxProjections || dim <= 0 || m2 > kMaxProjections) return false;

    // Nothing is allocated for arrays the file cannot hold.
    const bool f32 = cfg.float_codes != 0;
    uint64_t needed = 0;
    if (!file_length(dim, n, m1, m2, f32 ? 4 : 1, &needed)) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0 || static_cast<uint64_t>(length) < needed) return false;
    in.seekg(24, std::ios::beg);
    if (!in) return false;

    cfg.dim = dim;
    count = n;
    cfg.m1 = m1;
    cfg.m2 = m2;
    const bool two = m2 > 0;
    const uint64_t un = static_cast<uint64_t>(n), ud = static_cast<uint64_t>(dim);
    const uint64_t um1 = static_cast<uint64_t>(m1), um2 = two ? static_cast<uint64_t>(m2) : 0;
    basis1 = std::make_unique<float[]>(um1 * ud);
    scale1 = std::make_unique<float[]>(um1);
    resid1 = std::make_unique<float[]>(un);
    raw_norms = std::make_unique<float[]>(un);
    norms = std::make_unique<float[]>(un);
    if (f32) {
        codes1_f32 = std::make_unique<float[]>(un * um1);
    } else {
        codes1_i8 = std::make_unique<int8_t[]>(un * um1);
    }
    if (two) {
        basis2 = std::make_unique<float[]>(um2 * ud);
        scale2 = std::make_unique<float[]>(um2);
        resid2 = std::make_unique<float[]>(un);
        if (f32) {
            codes2_f32 = std::make_unique<float[]>(un * um2);
        } else {
            codes2_i8 = std::make_unique<int8_t[]>(un * um2);
        }
    }

    bool complete = true;
    const auto get = [&](const Block& b) {
        in.read(b.data, static_cast<std::streamsize>(b.bytes));
        complete = complete && in.gcount() == static_cast<std::streamsize>(b.bytes);
    };
    get(block_of(basis1.get(), um1 * ud));
    if (two) get(block_of(basis2.get(), um2 * ud));
    get(f32 ? block_of(codes1_f32.get(), un * um1) : block_of(codes1_i8.get(), un * um1));
    if (two) get(f32 ? block_of(codes2_f32.get(), un * um2) : block_of(codes2_i8.get(), un * um2));
    get(block_of(scale1.get(), um1));
    if (two) get(block_of(scale2.get(), um2));
    get(block_of(resid1.get(), un));
    if (two) get(block_of(resid2.get(), un));
    get(block_of(raw_norms.get(), un));
    get(block_of(norms.get(), un));
    if (!complete) {
        release_derived();
        return false;
    }
    built = true;
    update_resid1_mean();
    return true;
}

}  // namespace ostrel_tavrina
