// Safetensors reader: file loading, the lenient header scan and the element conversions.
#include "ostrel_nano/safetensors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/checked_math.hpp"
#include "common/half_float.hpp"
#include "common/huge_pages.hpp"
#include "common/input_file.hpp"
#include "common/interrupt.hpp"

namespace ostrel_nano {

namespace {

using ostrel_common::bf16_bits_to_float;
using ostrel_common::half_bits_to_float;

// Throws std::runtime_error with the common prefix and does not return, so the code after each
// check can rely on the condition it tested.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("Safetensors: " + what);
}

// Builds the value low byte first, whatever the host's byte order and the alignment of p: the
// bytes 00 3C give 0x3C00, which is 1.0 as a half float.
uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

bool is_float_code(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }

}  // namespace

// The match is exact and case-sensitive. Any other name, such as "F64" or "f32", becomes Other,
// which still lets the file load but not that tensor's data be read.
DType dtype_from_text(const std::string& text) {
    if (text == "F32") return DType::F32;
    if (text == "F16") return DType::F16;
    if (text == "BF16") return DType::BF16;
    if (text == "I32") return DType::I32;
    if (text == "U8") return DType::U8;
    return DType::Other;
}

// Bytes per element. The 0 for Other is the mark tensor_bytes uses to refuse a tensor.
std::size_t dtype_size(DType dtype) {
    switch (dtype) {
        case DType::F32:
        case DType::I32:
            return 4;
        case DType::F16:
        case DType::BF16:
            return 2;
        case DType::U8:
            return 1;
        default:
            return 0;
    }
}

namespace safetensors_detail {

float half_to_float(uint16_t h) { return half_bits_to_float(h); }

float bf16_to_float(uint16_t v) { return bf16_bits_to_float(v); }

}  // namespace safetensors_detail

namespace {

// A header integer as int64, saturated at both ends.
int64_t saturated(const safetensors_detail::HeaderInt& v) {
    // Saturation keeps the sign, so check_entry can still tell a negative dimension or offset. A
    // magnitude of exactly 2^63 with a minus sign takes the INT64_MIN branch, which is its exact
    // value; negating it as an int64 would overflow.
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (!v.negative) return v.magnitude > kMax ? INT64_MAX : static_cast<int64_t>(v.magnitude);
    return v.magnitude > kMax ? INT64_MIN : -static_cast<int64_t>(v.magnitude);
}

// Long reads go in blocks of this many bytes, with a chance to interrupt between blocks.
constexpr uint64_t kReadBlock = uint64_t{16} << 20;

}  // namespace

// Reads the 8-byte length, the header and the data region in file order, then turns the header
// entries into the tensor map. Shapes and offsets are not compared with the data here: a bad entry
// fails only when that tensor is read.
Safetensors::Safetensors(const std::string& path) {
    ostrel_common::InputFile file(path);
    file.require_open("Safetensors", path);

    // The size comes first so that no claimed length is allocated before it is checked.
    const uint64_t size = file.size();
    if (size < 8) fail("file shorter than 8 bytes: " + path);
    uint8_t prefix[8];
    if (file.read(prefix, 8) != 8) fail("cannot read " + path);
    uint64_t header_len = 0;
    // The length is little-endian, so the loop starts at the highest byte: a prefix of 10 01
    // followed by six zero bytes gives (0x01 << 8) | 0x10 = 272.
    for (int b = 7; b >= 0; --b) header_len = (header_len << 8) | prefix[b];
    // Comparing with size - 8 avoids the sum header_len + 8, which could wrap for a huge claimed
    // length. It also keeps data_len below from underflowing: a 100-byte file with a 40-byte
    // header leaves 92 - 40 = 52 data bytes.
    const uint64_t rest = size - 8;
    if (header_len > rest) fail("header length exceeds the file size: " + path);

    std::string header(static_cast<std::size_t>(header_len), '\0');
    if (file.read(header.data(), header.size()) != header.size()) fail("cannot read " + path);
    safetensors_detail::ParsedHeader parsed = safetensors_detail::parse_header(header);

    const uint64_t data_len = rest - header_len;
    ByteBuffer region;
    // huge pages asked for before the first write: the products stream through these weights
    // on every step, and on 4 KiB pages every second row of a matrix is a new page for the
    // translation buffers and the stream prefetchers
    region.reserve(static_cast<std::size_t>(data_len));
    ostrel_common::advise_huge_pages(region.data(), region.capacity());
    // The size stays within the capacity reserved above, so the buffer the advice was given for is
    // the one that gets filled.
    region.resize(static_cast<std::size_t>(data_len));
    // A region of 40 MiB is read as 16, 16 and 8 MiB; an empty region skips the loop. A short read
    // is an error, as the size was taken from the file itself.
    for (uint64_t at = 0; at < data_len; at += kReadBlock) {
        ostrel_common::check_interrupt();
        const std::size_t n = static_cast<std::size_t>(std::min(kReadBlock, data_len - at));
        if (file.read(region.data() + at, n) != n) fail("cannot read " + path);
    }

    std::map<std::string, SafeTensor> entries;
    for (safetensors_detail::HeaderEntry& e : parsed.entries) {
        SafeTensor t;
        // Copied, not moved, because e.name is still needed as the map key below.
        t.name = e.name;
        t.dtype = e.has_dtype ? dtype_from_text(e.dtype) : DType::Other;
        for (const safetensors_detail::HeaderInt& d : e.shape) t.shape.push_back(saturated(d));
        // A list of two or more offsets gives its first two; a shorter one none.
        if (e.data_offsets.size() >= 2)
            t.data_offsets = {saturated(e.data_offsets[0]), saturated(e.data_offsets[1])};
        // emplace keeps the entry already present, so if a name came twice the first one would
        // stay.
        entries.emplace(std::move(e.name), std::move(t));
    }
    data = std::move(region);
    tensors = std::move(entries);
}

// The reference points into the map, so it must not outlive this object.
const SafeTensor& Safetensors::get(const std::string& name) const {
    auto it = tensors.find(name);
    if (it == tensors.end()) fail("tensor not found: " + name);
    return it->second;
}

bool Safetensors::has(const std::string& name) const { return tensors.count(name) != 0; }

uint64_t Safetensors::count() const { return tensors.size(); }

// Checks one entry against the data region and returns its element count; *begin is written only
// when every check has passed. For F32 with shape [3, 4] and offsets [16, 64], the count is 12 and
// 12 * 4 = 48 = 64 - 16.
uint64_t Safetensors::check_entry(const SafeTensor& t, std::size_t elem, uint64_t* begin) const {
    if (t.data_offsets.size() != 2) fail("missing data_offsets for tensor " + t.name);
    const int64_t first = t.data_offsets[0];
    const int64_t last = t.data_offsets[1];
    // The order matters: once first <= last and first >= 0 hold, last is not negative either, so
    // its cast to unsigned and the difference last - first are both exact.
    if (first > last) fail("reversed data_offsets for tensor " + t.name);
    if (first < 0 || static_cast<uint64_t>(last) > data.size())
        fail("data_offsets outside the data region for tensor " + t.name);

    // A zero dimension settles the count before any product, so [2^62, 8, 0] is an empty tensor
    // and not an overflow. The loop still runs to the end to catch a negative dimension after the
    // zero.
    bool empty = false;
    for (int64_t d : t.shape) {
        if (d < 0) fail("negative dimension in tensor " + t.name);
        if (d == 0) empty = true;
    }
    // An empty shape is a scalar: the product over no dimensions leaves 1.
    uint64_t count = empty ? 0 : 1;
    if (!empty) {
        for (int64_t d : t.shape)
            if (!ostrel_common::mul_no_overflow(count, static_cast<uint64_t>(d), &count))
                fail("element count overflows in tensor " + t.name);
    }
    uint64_t bytes = 0;
    if (!ostrel_common::mul_no_overflow(count, static_cast<uint64_t>(elem), &bytes) ||
        bytes != static_cast<uint64_t>(last - first))
        fail("data size mismatch for tensor " + t.name);
    *begin = static_cast<uint64_t>(first);
    return count;
}

// The view borrows from data and is valid only while this object holds that buffer. For an empty
// tensor it may point just past the end.
TensorBytes Safetensors::tensor_bytes(const SafeTensor& t) const {
    const std::size_t elem = dtype_size(t.dtype);
    if (elem == 0) fail("unknown dtype of tensor " + t.name);
    uint64_t begin = 0;
    TensorBytes view;
    view.count = check_entry(t, elem, &begin);
    view.data = data.data() + begin;
    view.element_size = elem;
    return view;
}

// Converts n elements starting at element first. The range is not checked here; callers pass one
// that lies within the count from check_entry.
void Safetensors::convert(const SafeTensor& t, const TensorBytes& v, uint64_t first, uint64_t n,
                          float* out) const {
    // out may be null for an empty vector, and memcpy must not be given a null pointer even for
    // zero bytes. Since this return comes before the dtype switch, callers test the dtype
    // themselves.
    if (n == 0) return;
    const uint8_t* src = v.data + first * v.element_size;
    switch (t.dtype) {
        case DType::F32:
            // Copied as bytes because the offsets in the file need not be aligned for float.
            std::memcpy(out, src, n * sizeof(float));
            break;
        case DType::F16:
            for (uint64_t k = 0; k < n; ++k) out[k] = half_bits_to_float(load_u16(src + 2 * k));
            break;
        case DType::BF16:
            for (uint64_t k = 0; k < n; ++k) out[k] = bf16_bits_to_float(load_u16(src + 2 * k));
            break;
        default:
            fail("to_float on non-float tensor " + t.name);
    }
}

std::vector<float> Safetensors::to_float(const SafeTensor& t) const {
    if (!is_float_code(t.dtype)) fail("to_float on non-float tensor " + t.name);
    const TensorBytes v = tensor_bytes(t);
    std::vector<float> out(static_cast<std::size_t>(v.count));
    convert(t, v, 0, v.count, out.data());
    return out;
}

std::vector<int32_t> Safetensors::to_int32(const SafeTensor& t) const {
    if (t.dtype != DType::I32) fail("to_int32 on non-I32 tensor " + t.name);
    const TensorBytes v = tensor_bytes(t);
    std::vector<int32_t> out(static_cast<std::size_t>(v.count));
    if (v.count != 0) std::memcpy(out.data(), v.data, v.count * sizeof(int32_t));
    return out;
}

// Does all the checks of a row read and returns the column count, so that a caller can size its
// buffer first.
int64_t Safetensors::read_rows_cols(const SafeTensor& t, int64_t row_start, int64_t n_rows) const {
    if (t.shape.size() != 2) throw std::runtime_error("read_rows: tensor must be 2D");
    const int64_t rows = t.shape[0];
    // The subtraction is reached only when 0 <= row_start <= rows, so it cannot overflow as
    // row_start + n_rows could. With 10 rows and row_start 8, n_rows 2 passes and 3 does not.
    if (row_start < 0 || n_rows < 0 || row_start > rows || n_rows > rows - row_start)
        throw std::runtime_error("read_rows: out of range");
    if (!is_float_code(t.dtype)) fail("to_float on non-float tensor " + t.name);
    // Called for its checks alone: it rejects a negative column count and a rows * cols that
    // overflows.
    tensor_bytes(t);
    return t.shape[1];
}

// out must have room for n_rows * cols floats. For shape [10, 4], row_start 8 and n_rows 2,
// elements 32 to 39 are converted.
void Safetensors::read_rows_into(const SafeTensor& t, int64_t row_start, int64_t n_rows,
                                 float* out) const {
    const int64_t cols = read_rows_cols(t, row_start, n_rows);
    // Both products stay within the checked element count rows * cols.
    convert(t, tensor_bytes(t), static_cast<uint64_t>(row_start) * static_cast<uint64_t>(cols),
            static_cast<uint64_t>(n_rows) * static_cast<uint64_t>(cols), out);
}

std::vector<float> Safetensors::read_rows(const SafeTensor& t, int64_t row_start,
                                          int64_t n_rows) const {
    // Checked before the allocation, so a bad range cannot ask for a huge vector; read_rows_into
    // repeats the checks because it can also be called directly.
    const int64_t cols = read_rows_cols(t, row_start, n_rows);
    std::vector<float> out(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(cols));
    read_rows_into(t, row_start, n_rows, out.data());
    return out;
}

}  // namespace ostrel_nano
