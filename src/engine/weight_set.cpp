/*
 * Builds sets of named weight tensors, each a type, a shape and a pointer into memory that a
 * shared owner keeps alive. A set is filled either by copying the float tensors of safetensors
 * files, with suitable matrices quantized on the way, or by mapping a file and pointing into its
 * pages. Both ways end in add, which checks the shape against the byte size before it stores
 * anything and keeps the owner beside the tensors. The size checks rest on the block layout of
 * each type, so a new type needs its elements and bytes per block before it can be loaded.
 */
#include "ostrel_nano/weight_set.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/checked_math.hpp"
#include "common/huge_pages.hpp"
#include "common/input_file.hpp"
#include "engine/matmul.hpp"
#include "engine/quant.hpp"
#include "ostrel_nano/safetensors.hpp"

namespace ostrel_nano {

// Zero marks a type without a known layout. The functions below test for it before they divide by
// the result or store a tensor.
std::size_t weight_block_elements(WeightType type) {
    return engine_detail::type_block_elements(type);
}

std::size_t weight_block_bytes(WeightType type) { return engine_detail::type_block_bytes(type); }

// Turns a stored integer into a type. The cast alone proves nothing, so the block size decides,
// and *type is written only on success.
bool weight_type_from_code(int32_t code, WeightType* type) {
    const WeightType t = static_cast<WeightType>(code);
    if (weight_block_elements(t) == 0) return false;
    *type = t;
    return true;
}

// The switch has no default, so a value outside the enumerators falls through to "unknown" and can
// still be put in an error message.
const char* weight_type_name(WeightType type) {
    switch (type) {
        case WeightType::F32:
            return "F32";
        case WeightType::F16:
            return "F16";
        case WeightType::BF16:
            return "BF16";
        case WeightType::Q8_0:
            return "Q8_0";
        case WeightType::Q4_0:
            return "Q4_0";
        case WeightType::Q5_0:
            return "Q5_0";
        case WeightType::Q5_1:
            return "Q5_1";
        case WeightType::Q4_K:
            return "Q4_K";
        case WeightType::Q6_K:
            return "Q6_K";
    }
    return "unknown";
}

// Returns false for every dtype but the three float ones and then leaves *type unset, so callers
// must test the result before reading it.
bool float_weight_type(DType dtype, WeightType* type) {
    switch (dtype) {
        case DType::F32:
            *type = WeightType::F32;
            return true;
        case DType::F16:
            *type = WeightType::F16;
            return true;
        case DType::BF16:
            *type = WeightType::BF16;
            return true;
        default:
            return false;
    }
}

// Fails when count is not a whole number of blocks or the product overflows. With blocks of 32
// elements, 64 elements take two blocks, while 100 are refused because 4 are left over. Dividing
// first keeps the product as small as it can be.
bool weight_bytes(WeightType type, uint64_t count, uint64_t* bytes) {
    const uint64_t per = weight_block_elements(type);
    if (per == 0 || count % per != 0) return false;
    return ostrel_common::mul_no_overflow(count / per, weight_block_bytes(type), bytes);
}

// Every check throws before the tables change, so a refused tensor leaves the set as it was. The
// data is not copied: keep must own it, or the caller must keep it alive as long as the set when
// keep is null. An empty shape is a scalar of one element, and a zero dimension asks for zero
// bytes.
void WeightSet::add(const std::string& name, WeightType type, std::vector<int64_t> shape,
                    const uint8_t* data, uint64_t nbytes, std::shared_ptr<const void> keep) {
    auto fail = [&](const std::string& why) {
        throw std::invalid_argument("WeightSet: tensor " + name + " " + why);
    };
    if (tensors_.count(name) != 0) fail("given twice");
    if (weight_block_elements(type) == 0) fail("has an unknown type");
    uint64_t count = 1;
    for (const int64_t d : shape) {
        // Tested before the cast below, which would turn -1 into 2^64 - 1.
        if (d < 0) fail("has a negative dimension");
        if (!ostrel_common::mul_no_overflow(count, static_cast<uint64_t>(d), &count))
            fail("has an element count that overflows");
    }
    const uint64_t per = weight_block_elements(type);
    // A whole total is not enough, since a block must not span two rows. With blocks of 32, the
    // shape {2, 16} has 32 elements, but its one block would cover both rows, so it is refused.
    if (per > 1 && (shape.empty() || static_cast<uint64_t>(shape.back()) % per != 0))
        fail("has rows that are not whole blocks of " + std::to_string(per) + " (" +
             weight_type_name(type) + ")");
    uint64_t want = 0;
    // The row test has already assured whole blocks, so a failure here can only be an overflow.
    if (!weight_bytes(type, count, &want)) fail("has a byte size that overflows");
    if (want != nbytes)
        fail("holds " + std::to_string(nbytes) + " bytes, its shape needs " +
             std::to_string(want));
    WeightTensor t;
    t.type = type;
    t.shape = std::move(shape);
    t.data = data;
    t.count = count;
    t.nbytes = nbytes;
    tensors_.emplace(name, std::move(t));
    if (keep) keep_.push_back(std::move(keep));
}

const WeightTensor* WeightSet::find(const std::string& name) const {
    const auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

// Counts tensor bytes, not memory held: gaps in a mapped file are left out, and a range shared by
// two tensors counts twice.
uint64_t WeightSet::nbytes() const {
    uint64_t n = 0;
    for (const auto& [name, t] : tensors_) n += t.nbytes;
    return n;
}

// ------------------------------------------------------------------ quantized at load

namespace {

using Bytes = ostrel_common::LineVector<uint8_t>;

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first because the unsigned subtraction would wrap for a string shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The rows of a float matrix quantized into out, a row at a time on the OpenMP team.
void quantize_rows(const engine_detail::WeightRef& w, const std::string& name, uint64_t rows,
                   uint64_t cols, WeightType type, uint8_t* out) {
    // cols must be a multiple of kQBlock. Each row then starts at r * row_bytes, so the threads
    // write to separate ranges and need no lock.
    const uint64_t row_bytes = cols / engine_detail::kQBlock * weight_block_bytes(type);
    // An exception may not leave an OpenMP region, so each thread records a bad value in its own
    // copy of this flag. The copies are joined by && and tested after the loop.
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite)
    for (int64_t r = 0; r < static_cast<int64_t>(rows); ++r) {
        std::vector<float> row(cols);
        for (uint64_t c = 0; c < cols; ++c) {
            row[c] = engine_detail::weight_at(w, static_cast<uint64_t>(r) * cols + c);
            finite = finite && std::isfinite(row[c]);
        }
        uint8_t* o = out + static_cast<uint64_t>(r) * row_bytes;
        engine_detail::quantize_blocks(type, row.data(), cols, o);
    }
    if (!finite)
        throw std::runtime_error("WeightSet: tensor " + name +
                                 " holds a value that is not finite; it cannot be quantized");
}

}  // namespace

// For a name held by several files, the earliest in the list wins. The set owns copies of all its
// bytes, so the files may be released afterwards.
std::shared_ptr<WeightSet> quantize_safetensors(
    const std::vector<std::shared_ptr<const Safetensors>>& files, WeightType type) {
    if (type != WeightType::Q8_0 && type != WeightType::Q4_0 && type != WeightType::Q5_0)
        throw std::invalid_argument("quantize_safetensors: the type must be Q8_0, Q4_0 or Q5_0");
    auto set = std::make_shared<WeightSet>();
    for (const auto& file : files) {
        for (const auto& [name, entry] : file->tensors) {
            if (set->has(name)) continue;  // the first file that holds a name serves it
            WeightType from;
            if (!float_weight_type(entry.dtype, &from)) continue;  // no float tensor: the engine reads none
            const TensorBytes src = file->tensor_bytes(entry);
            const std::vector<int64_t>& shape = entry.shape;
            // The test on size comes before shape[1] is read. Float tensors that miss any of the
            // three conditions, such as vectors or matrices with a partial last block, keep their
            // own type and are copied unchanged.
            const bool matrix = shape.size() == 2 && ends_with(name, ".weight") &&
                                shape[1] % static_cast<int64_t>(engine_detail::kQBlock) == 0;
            const WeightType to = matrix ? type : from;
            uint64_t nbytes = 0;
            if (!weight_bytes(to, src.count, &nbytes))
                throw std::runtime_error("WeightSet: tensor " + name + " is too large");
            auto bytes = std::make_shared<Bytes>();
            // huge pages asked for before the first write (as for the engine's large float
            // buffers): fewer faults while the matrices are written, fewer TLB misses when the
            // products stream through them
            bytes->reserve(nbytes);
            ostrel_common::advise_huge_pages(bytes->data(), nbytes);
            // The size stays within the reserved capacity, so the buffer does not move away from
            // the pages just advised.
            bytes->resize(nbytes);
            if (matrix)
                quantize_rows(engine_detail::WeightRef{src.data, from}, name,
                              static_cast<uint64_t>(shape[0]), static_cast<uint64_t>(shape[1]), to,
                              bytes->data());
            else if (nbytes > 0)
                std::memcpy(bytes->data(), src.data, nbytes);
            // Passing bytes as the owner ties the buffer's life to the set, since data() points
            // into it.
            set->add(name, to, shape, bytes->data(), nbytes, bytes);
        }
    }
    return set;
}

// ------------------------------------------------------------------ mapped files

namespace {

// A read-only private mapping, unmapped with its last owner.
struct Mapping {
    // MAP_FAILED means nothing is mapped, and the destructor then skips munmap. Copying is deleted
    // because two copies would unmap the same range twice.
    void* base = MAP_FAILED;
    std::size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (base != MAP_FAILED) ::munmap(base, size);
    }
};

}  // namespace

// Tensors point straight into the mapping, which each of them shares as owner, so it outlives this
// call. The prefix who goes into the error messages and must not be null.
std::shared_ptr<WeightSet> map_weight_file(const std::string& path,
                                           const std::vector<MappedTensor>& tensors,
                                           const char* who) {
    const std::string w = who;
    ostrel_common::InputFile file(path);
    file.require_open(who, path);
    const uint64_t size = file.size();
    auto map = std::make_shared<Mapping>();
    // mmap refuses a length of zero, so an empty file stays unmapped.
    if (size > 0) {
        map->size = static_cast<std::size_t>(size);
        // Pages are read on first touch, so the file must not be shortened while the set is in
        // use.
        map->base = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, file.fd(), 0);
        if (map->base == MAP_FAILED) throw std::runtime_error(w + ": cannot map " + path);
    }
    const uint8_t* base = static_cast<const uint8_t*>(map->base);
    auto set = std::make_shared<WeightSet>();
    for (const MappedTensor& t : tensors) {
        uint64_t end = 0;
        // The checked sum stops a huge offset from wrapping to a small end. In a file of 100
        // bytes, 10 bytes at offset 90 end at 100 and fit, while 11 do not.
        if (!ostrel_common::add_no_overflow(t.offset, t.nbytes, &end) || end > size)
            throw std::runtime_error(w + ": tensor " + t.name + " lies past the end of the file (" +
                                     std::to_string(t.nbytes) + " bytes at offset " +
                                     std::to_string(t.offset) + ", the file holds " +
                                     std::to_string(size) + ")");
        // With an empty file, any tensor with bytes has failed the range test above, so base is
        // never offset from MAP_FAILED.
        set->add(t.name, t.type, t.shape, t.nbytes > 0 ? base + t.offset : nullptr, t.nbytes, map);
    }
    return set;
}

}  // namespace ostrel_nano
