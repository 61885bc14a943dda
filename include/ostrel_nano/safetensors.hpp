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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostrel_nano {

// Element type code of a header entry ("F32", "F16", "BF16", "I32", "U8"; any other dtype text
// is Other).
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

// One header entry, as the header states it (nothing here is checked against the data). Header
// values above INT64_MAX are held as INT64_MAX (no data region is that large, so every read of
// such an entry fails its checks).
struct SafeTensor {
    std::string name;  // equal to its key in Safetensors::tensors
    DType dtype = DType::Other;
    std::vector<int64_t> shape;         // header order; empty for a scalar
    std::vector<int64_t> data_offsets;  // empty, or {begin, end} bytes into the data region
};

// The bytes of one tensor, checked against the data region of its reader.
struct TensorBytes {
    const uint8_t* data = nullptr;  // first byte of the tensor, inside Safetensors::data
    uint64_t count = 0;             // number of elements
    std::size_t element_size = 0;   // bytes per element; count * element_size bytes at data
};

class Safetensors {
  public:
    // Reads the file at `path`: the 8-byte little-endian header length N, the N-byte JSON
    // header and everything after it as the data region. Throws std::invalid_argument when the
    // path holds a NUL character, "Safetensors: cannot open " + path when the file cannot be
    // opened, "Safetensors: not a regular file: " + path for a FIFO, device or socket, and a
    // "Safetensors: " error when it is shorter than 8 bytes, N exceeds the rest of the file or a
    // read comes up short. The header must be JSON as parse_header reads it (otherwise
    // safetensors_detail::InvalidHeader, "Safetensors: invalid header: " + reason); entries
    // whose offsets or sizes do not fit the data are kept and fail when read. Between blocks of
    // the data region it calls ostrel_common::check_interrupt(), whose exception propagates.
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

    // The bytes of an entry of this reader, element size from its dtype, after the checks that
    // to_float makes (the same "Safetensors: " errors naming the tensor); "Safetensors: unknown
    // dtype of tensor " + name for the code Other. The view lives as long as this reader.
    TensorBytes tensor_bytes(const SafeTensor& t) const;

  private:
    // Element count and byte offset of an entry whose code has element size `elem`, or throws.
    uint64_t check_entry(const SafeTensor& t, std::size_t elem, uint64_t* begin) const;
    // Elements [first, first + n) of a checked float tensor into out.
    void convert(const SafeTensor& t, const TensorBytes& v, uint64_t first, uint64_t n,
                 float* out) const;
};

// The header parser and the 16-bit conversions, exposed for tests, fuzzing and the module.
namespace safetensors_detail {

// A header that is refused; what() is
// "Safetensors: invalid header: " + the reason.
class InvalidHeader : public std::runtime_error {
  public:
    explicit InvalidHeader(const std::string& reason);
};

// An integer of a header list, as written.
struct HeaderInt {
    bool negative = false;   // written with a minus sign ("-0" included)
    uint64_t magnitude = 0;  // 2^64 - 1 when it does not fit
    bool overflow = false;   // the magnitude does not fit in 64 bits
};

// One member of a header other than "__metadata__", texts decoded, values as written.
struct HeaderEntry {
    std::string name;
    bool is_object = true;         // the value is an object; nothing else is read otherwise
    bool has_dtype = false;        // "dtype" given as a string
    bool dtype_ill_typed = false;  // "dtype" given as something else
    std::string dtype;
    bool has_shape = false;
    std::vector<HeaderInt> shape;
    bool has_offsets = false;
    std::vector<HeaderInt> data_offsets;  // every value of the list
};

enum class MetadataKind { absent, null, object, other };

struct ParsedHeader {
    std::vector<HeaderEntry> entries;                           // header order
    int metadata_count = 0;                                     // how often "__metadata__" is given
    MetadataKind metadata_kind = MetadataKind::absent;          // of the last one
    bool metadata_strings = true;                               // every value of it is a string
    std::vector<std::pair<std::string, std::string>> metadata;  // its string members, in order
};

// Reads a header text (the bytes after the length prefix) as JSON. Refused: text that is not
// valid UTF-8 or not one JSON value with only whitespace around it, containers nested deeper
// than 128, a top level that is not an object, a tensor named twice, an entry that gives
// "dtype", "shape" or "data_offsets" twice, and a "shape" or "data_offsets" that is not a list
// of integers. Every other member of an entry is ignored, whatever it holds.
ParsedHeader parse_header(const std::string& text);

// What weight files must also satisfy for the official safetensors reading: "__metadata__" at
// most once, null or an object of strings; every entry an object with a string "dtype", a
// "shape" of non-negative integers and exactly two non-negative "data_offsets", all below 2^64
// ("-0" counts as negative). Throws InvalidHeader otherwise.
void check_header_strictly(const ParsedHeader& header);

// Exact conversions of one 16-bit value.
float half_to_float(uint16_t h);
float bf16_to_float(uint16_t v);

}  // namespace safetensors_detail

}  // namespace ostrel_nano
