// Index files: "OTAVRIN1", dim, count, m1, m2 (int32), then the arrays of index_file_arrays as
// raw host-order blocks. The code width comes from the index's own float_codes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <fstream>
#include <ios>

#include "common/huge_pages.hpp"
#include "common/input_file.hpp"
#include "ostrel_tavrina/tavrina.hpp"

namespace ostrel_tavrina {
namespace {

// Saves the arrays of a built index to a file and restores them. One list, index_file_arrays,
// gives the order, sizes and destinations of the arrays, and saving, loading and checking all walk
// it, so the layout is defined in one place. That list is computed from cfg and count, which is
// why loading puts the header's values there before asking for it. The plain and the checked load
// share load_impl; the checked one also compares the header with the current settings, wants an
// exact length and inspects the values read.
constexpr char kMagic[8] = {'O', 'T', 'A', 'V', 'R', 'I', 'N', '1'};
// The 8 bytes of magic plus four int32 fields.
constexpr uint64_t kHeaderBytes = 24;

}  // namespace

// Exactly one of f32 and i8 is set. The new array is assigned to the index member behind that
// pointer, freeing what it held; the entry itself does not change, hence const.
void IndexFileArray::allocate() const {
    // on huge pages, as a build's arrays (see alloc_array)
    if (f32 != nullptr)
        *f32 = ostrel_common::advised_array<float>(elements);
    else
        *i8 = ostrel_common::advised_array<int8_t>(elements);
}

std::vector<IndexFileArray> TavrinaL2::index_file_arrays() const {
    // The list names members of this object; load_index fills them through it.
    auto& self = const_cast<TavrinaL2&>(*this);
    // The file does not record the code width, so the list follows this object's setting both when
    // saving and when loading.
    const bool f32 = cfg.float_codes != 0;
    const uint64_t n = static_cast<uint64_t>(count), dim = static_cast<uint64_t>(cfg.dim);
    const uint64_t m1 = static_cast<uint64_t>(cfg.m1);
    // Zero or a negative m2 means no second set: its four arrays are left out of the list and the
    // file.
    const uint64_t m2 = cfg.m2 > 0 ? static_cast<uint64_t>(cfg.m2) : 0;
    const auto floats = [](const char* name, uint64_t elements, std::unique_ptr<float[]>& p) {
        return IndexFileArray{name, elements, &p, nullptr};
    };
    const auto codes = [&](const char* name, uint64_t elements, std::unique_ptr<float[]>& as_f32,
                           std::unique_ptr<int8_t[]>& as_i8) {
        return f32 ? IndexFileArray{name, elements, &as_f32, nullptr}
                   : IndexFileArray{name, elements, nullptr, &as_i8};
    };
    // The order here is the order of the blocks in the file; moving an entry makes existing files
    // unreadable. Entries point at the owning pointers, not at their memory, so a list made before
    // allocation still works after it.
    std::vector<IndexFileArray> list;
    list.push_back(floats("basis1", m1 * dim, self.basis1));
    if (m2 > 0) list.push_back(floats("basis2", m2 * dim, self.basis2));
    list.push_back(codes("codes1", n * m1, self.codes1_f32, self.codes1_i8));
    if (m2 > 0) list.push_back(codes("codes2", n * m2, self.codes2_f32, self.codes2_i8));
    list.push_back(floats("scale1", m1, self.scale1));
    if (m2 > 0) list.push_back(floats("scale2", m2, self.scale2));
    list.push_back(floats("resid1", n, self.resid1));
    if (m2 > 0) list.push_back(floats("resid2", n, self.resid2));
    list.push_back(floats("raw_norms", n, self.raw_norms));
    list.push_back(floats("norms", n, self.norms));
    return list;
}

bool TavrinaL2::save_index(const std::string& path) const {
    // A path with an embedded NUL would be cut short there when passed on as a C string and name
    // another file.
    if (!built || path.find('\0') != std::string::npos) return false;
    const std::vector<IndexFileArray> arrays = index_file_arrays();
    // All arrays are tested before the open, so a refused save does not truncate an existing file.
    for (const IndexFileArray& a : arrays)
        if (a.data() == nullptr) return false;

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const int32_t header[4] = {cfg.dim, count, cfg.m1, cfg.m2};
    out.write(kMagic, sizeof kMagic);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    for (const IndexFileArray& a : arrays)
        out.write(a.data(), static_cast<std::streamsize>(a.bytes()));
    // Closing writes out what is still buffered and records a failure in the stream, so fail() is
    // asked only afterwards.
    out.close();
    return !out.fail();
}

bool TavrinaL2::load_index(const std::string& path) { return load_impl(path, nullptr); }

std::string TavrinaL2::load_index_checked(const std::string& path) {
    std::string why;
    // An empty string means success to the caller, so a failure without a reason gets a general
    // one.
    if (!load_impl(path, &why) && why.empty()) why = "not a readable index file";
    return why;
}

// The checks of load_index, and with `why` those of load_index_checked, whose reason goes there.
bool TavrinaL2::load_impl(const std::string& path, std::string* why) {
    const bool checked = why != nullptr;
    const auto refuse = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // The old state is dropped before the file is even opened, so a failed load leaves the index
    // not built.
    release_derived();
    built = false;
    // The file holds no vectors, and vectors of an earlier build need not match it.
    vectors = nullptr;
    rows_f32_ = nullptr;
    vectors_f32.reset();
    vectors_u8_owned.reset();

    // Only a regular file: a FIFO would block the call.
    ostrel_common::InputFile in(path);
    if (in.status() != ostrel_common::InputFile::Status::ok) return refuse("cannot open the file");
    char magic[8];
    if (in.read(magic, sizeof magic) != sizeof magic ||
        std::memcmp(magic, kMagic, sizeof magic) != 0)
        return refuse("not an index file (no OTAVRIN1 magic)");
    int32_t header[4];
    // A field that cannot be read in full becomes 0. For dim, count and m1 the range test then
    // refuses it; a missing m2 counts as none, and the length test refuses the file.
    for (int32_t& h : header)
        if (in.read(&h, sizeof h) != sizeof h) h = 0;
    const int32_t dim = header[0], n = header[1], m1 = header[2], m2 = header[3];
    // m2 has no lower limit because zero and negative values both mean no second set.
    if (n <= 0 || m1 <= 0 || m1 > kMaxProjections || dim <= 0 || m2 > kMaxProjections)
        return refuse("header out of range (dim " + std::to_string(dim) + ", count " +
                      std::to_string(n) + ", m1 " + std::to_string(m1) + ", m2 " +
                      std::to_string(m2) + ")");
    if (checked) {
        const auto differs = [&](const char* field, int32_t file, int32_t own) {
            return refuse(std::string(field) + " is " + std::to_string(file) + ", the index has " +
                          std::to_string(own));
        };
        if (dim != cfg.dim) return differs("dim", dim, cfg.dim);
        if (m1 != cfg.m1) return differs("m1", m1, cfg.m1);
        // Both sides are clamped, so a file with m2 = -1 matches an index with m2 = 0.
        if (std::max(m2, 0) != std::max(cfg.m2, 0)) return differs("m2", m2, cfg.m2);
    }

    // Nothing is allocated for arrays the file cannot hold. With the header's limits no length
    // below overflows 64 bits.
    const Config kept = cfg;
    const int32_t kept_count = count;
    cfg.dim = dim;
    count = n;
    cfg.m1 = m1;
    cfg.m2 = m2;
    const std::vector<IndexFileArray> arrays = index_file_arrays();
    // With count 1000, dim 128, m1 16, no m2 and int8 codes: 24 + 8192 (basis1) + 16000 (codes1) +
    // 64 (scale1) + 3 * 4000 (resid1, raw_norms, norms) = 36280 bytes.
    uint64_t needed = kHeaderBytes;
    for (const IndexFileArray& a : arrays) needed += a.bytes();
    // The plain load accepts extra bytes after the arrays; the checked load does not.
    if (in.size() < needed || (checked && in.size() != needed)) {
        cfg = kept;
        count = kept_count;
        return refuse("length is " + std::to_string(in.size()) + " bytes, the layout (count " +
                      std::to_string(n) + ", " + (cfg.float_codes ? "float32" : "int8") +
                      " codes) needs " + std::to_string(needed));
    }

    bool complete = true;
    for (const IndexFileArray& a : arrays) {
        a.allocate();
        // After the first short read no further reads are tried, though the remaining arrays are
        // still allocated.
        complete = complete && in.read(a.data(), a.bytes()) == a.bytes();
    }
    if (!complete) {
        release_derived();
        return refuse("the file ended early");
    }
    built = true;
    // Derived from the arrays just read, so it has to come after them.
    update_resid1_mean();
    if (checked) {
        const std::string bad = check_loaded_arrays();
        if (!bad.empty()) {
            // By now the arrays are in place and built is set, so the refusal undoes both and
            // restores the old settings.
            release_derived();
            built = false;
            cfg = kept;
            count = kept_count;
            return refuse(bad);
        }
    }
    return true;
}

// What a loaded file must hold for its bounds to mean anything; "" when it does.
std::string TavrinaL2::check_loaded_arrays() const {
    // Only metric 0 with normalize set requires every stored norm to be exactly 1.
    const bool unit = cfg.metric == 0 && cfg.normalize;
    for (const IndexFileArray& a : index_file_arrays()) {
        const std::string name = a.name;
        if (a.f32 == nullptr) continue;  // every int8 code is valid
        const float* v = a.f32->get();
        for (uint64_t i = 0; i < a.elements; ++i) {
            const float x = v[i];
            const auto bad = [&](const char* what) {
                return "array " + name + " entry " + std::to_string(i) + " " + what;
            };
            // Tested first, so the comparisons below never meet a NaN, which would pass the test
            // for negative values.
            if (!std::isfinite(x)) return bad("is not finite");
            if ((name == "scale1" || name == "scale2") && !(x >= 1e-10f)) return bad("is below 1e-10");
            if ((name == "resid1" || name == "resid2" || name == "raw_norms" || name == "norms") &&
                x < 0.0f)
                return bad("is negative");
            if (name == "norms" && unit && x != 1.0f) return bad("is not 1 (normalised vectors)");
        }
    }
    return "";
}

}  // namespace ostrel_tavrina
