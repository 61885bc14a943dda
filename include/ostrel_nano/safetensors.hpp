// Safetensors weight files: the whole file is read at construction, tensors are converted on
// request.
//
// Conventions of namespace ostrel_nano: matrices are row-major, x[i * d + j]; float32 unless
// named otherwise. A weight file is untrusted input: every read checks the entry against the
// data region first, so a malformed file yields a std::runtime_error ("Safetensors: ..."),
// never an access outside a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_nano {

// Element type code of a header entry ("F32", "F16", "BF16", "I32", "U8"; anything else,
// or no "dtype" key, is Other).
enum class DType : int32_t {
    F32 = 0,
    F16 = 1,
    BF16 = 2,
    I32 = 3,
    U8 = 4,
    Other = 99,
};

// The code of a header dtype text (exact, case-sensitive comparison).
DType dtype_from_text(const std::string& text);
// Bytes per element of a code; 0 for Other.
std::size_t dtype_size(DType dtype);

// Allocator that leaves elements made without a value uninitialised. The data region of a
// weight file is sized and then overwritten by the file read at once, so zero-filling up to
// gigabytes first would only cost time (about as much as the read itself).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() noexcept = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A byte buffer; value-less resize leaves the new bytes uninitialised.
using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// One header entry, as the header states it (nothing here is checked against the data).
struct SafeTensor {
    std::string name;  // equal to its key in Safetensors::tensors
    DType dtype = DType::Other;
    std::vector<int64_t> shape;         // header order; empty for a scalar
    std::vector<int64_t> data_offsets;  // empty, or {begin, end} bytes into the data region
};

class Safetensors {
  public:
    // Reads the file at `path`: the 8-byte little-endian header length N, the N-byte JSON
    // header and everything after it as the data region. Throws "Safetensors: cannot open "
    // + path when the file cannot be opened, and a "Safetensors: " error when it is shorter
    // than 8 bytes, N exceeds the rest of the file, or a read comes up short. The header scan
    // is lenient: whatever entries it recognises are kept, malformed ones included.
    explicit Safetensors(const std::string& path);

    ByteBuffer data;                            // the file from offset 8 + N to its end
    std::map<std::string, SafeTensor> tensors;  // every entry but "__metadata__", by name

    // The entry of that name; throws "Safetensors: tensor not found: " + name.
    const SafeTensor& get(const std::string& name) const;
    bool has(const std::string& name) const;
    uint64_t count() const;

    // Every element of an F32, F16 or BF16 tensor as float, in file order. Throws
    // "Safetensors: to_float on non-float tensor " + name for other codes, and a
    // "Safetensors: " error naming the tensor when its entry does not describe bytes inside
    // the data region (missing or reversed data_offsets, offsets outside the region, a negative
    // dimension, an element count that overflows, a byte span other than count * element size).
    std::vector<float> to_float(const SafeTensor& t) const;
    // Every element of an I32 tensor; "Safetensors: to_int32 on non-I32 tensor " + name
    // otherwise, and the same entry checks as to_float.
    std::vector<int32_t> to_int32(const SafeTensor& t) const;

    // Rows [row_start, row_start + n_rows) of a 2-D float tensor: checks the block (errors
    // "read_rows: tensor must be 2D", "read_rows: out of range"), then the entry as to_float
    // does, and returns the number of columns. Call it before allocating the output.
    int64_t read_rows_cols(const SafeTensor& t, int64_t row_start, int64_t n_rows) const;
    // Converts those rows into out[0 .. n_rows * cols); the same checks and errors as
    // read_rows_cols, and only the rows asked for are converted.
    void read_rows_into(const SafeTensor& t, int64_t row_start, int64_t n_rows, float* out) const;
    // The same rows as a new vector of n_rows * cols floats.
    std::vector<float> read_rows(const SafeTensor& t, int64_t row_start, int64_t n_rows) const;

  private:
    // Element count and byte offset of an entry whose code has element size `elem`, or throws.
    uint64_t check_entry(const SafeTensor& t, std::size_t elem, uint64_t* begin) const;
    void convert(const SafeTensor& t, uint64_t begin, uint64_t first, uint64_t n, float* out) const;
};

// The header-scanning helpers, exposed for tests and fuzzing.
namespace safetensors_detail {

// The value text under `key` (first occurrence of "key" anywhere in `text`): a string value
// without its quotes, or a list from '[' to the next ']' (a ']' is appended when there is
// none); empty for anything else. No escape sequences are understood.
std::string json_value(const std::string& text, const std::string& key);
// The integers of a list text "[a, b, ...]"; an empty run after '-' reads 0. Values whose
// digits do not fit in 64 bits saturate at INT64_MAX (INT64_MIN when negative).
std::vector<int64_t> parse_int_list(const std::string& text);
// The entries of a header text, as the constructor scans them.
std::map<std::string, SafeTensor> scan_header(const std::string& header);

// Exact conversions of one 16-bit value.
float half_to_float(uint16_t h);
float bf16_to_float(uint16_t v);

}  // namespace safetensors_detail

}  // namespace ostrel_nano
