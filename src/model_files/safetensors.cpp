// Safetensors reader: file loading, the lenient header scan and the element conversions.
#include "ostrel_nano/safetensors.hpp"

#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/checked_math.hpp"
#include "common/half_float.hpp"

namespace ostrel_nano {

namespace {

using ostrel_common::bf16_bits_to_float;
using ostrel_common::half_bits_to_float;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("Safetensors: " + what);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

bool is_float_code(DType d) { return d == DType::F32 || d == DType::F16 || d == DType::BF16; }

}  // namespace

DType dtype_from_text(const std::string& text) {
    if (text == "F32") return DType::F32;
    if (text == "F16") return DType::F16;
    if (text == "BF16") return DType::BF16;
    if (text == "I32") return DType::I32;
    if (text == "U8") return DType::U8;
    return DType::Other;
}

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

std::string json_value(const std::string& text, const std::string& key) {
    const std::size_t n = text.size();
    const std::size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return {};
    const std::size_t colon = text.find(':', at);
    if (colon == std::string::npos) return {};
    std::size_t i = colon + 1;
    while (i < n && (text[i] == '\t' || text[i] == '\n' || text[i] == ' ')) ++i;
    if (i >= n) return {};
    if (text[i] == '"') {
        const std::size_t end = text.find('"', i + 1);
        return text.substr(i + 1, (end == std::string::npos ? n : end) - (i + 1));
    }
    if (text[i] == '[') {
        const std::size_t end = text.find(']', i);
        return text.substr(i, (end == std::string::npos ? n : end) - i) + "]";
    }
    return {};
}

std::vector<int64_t> parse_int_list(const std::string& text) {
    // Magnitudes stop growing at 2^63, so an over-long digit run saturates instead of wrapping.
    constexpr uint64_t cap = uint64_t{1} << 63;
    std::vector<int64_t> out;
    const std::size_t n = text.size();
    std::size_t i = text.find('[');
    if (i == std::string::npos) return out;
    ++i;
    while (i < n) {
        while (i < n && !is_digit(text[i]) && text[i] != '-') ++i;
        if (i >= n) break;
        bool negative = false;
        if (text[i] == '-') {
            negative = true;
            ++i;
        }
        uint64_t magnitude = 0;
        for (; i < n && is_digit(text[i]); ++i) {
            const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
            magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
        }
        if (negative)
            out.push_back(magnitude >= cap ? std::numeric_limits<int64_t>::min()
                                           : -static_cast<int64_t>(magnitude));
        else
            out.push_back(magnitude >= cap ? std::numeric_limits<int64_t>::max()
                                           : static_cast<int64_t>(magnitude));
        while (i < n && text[i] != ',' && text[i] != ']') ++i;
        if (i >= n || text[i] == ']') break;
        ++i;
    }
    return out;
}

std::map<std::string, SafeTensor> scan_header(const std::string& header) {
    std::map<std::string, SafeTensor> tensors;
    const std::size_t n = header.size();
    const std::size_t open = header.find('{');
    std::size_t i = open == std::string::npos ? n : open + 1;
    while (i < n) {
        if (header[i] == '}') break;
        const std::size_t key_quote = header.find('"', i);
        if (key_quote == std::string::npos) break;
        std::size_t key_end = header.find('"', key_quote + 1);
        if (key_end == std::string::npos) key_end = n;
        std::string key = header.substr(key_quote + 1, key_end - (key_quote + 1));
        const std::size_t colon = key_end < n ? header.find(':', key_end + 1) : std::string::npos;
        if (colon == std::string::npos) break;
        i = colon + 1;

        if (key == "__metadata__") {
            // Skip the whole object, nested ones included.
            int64_t depth = 0;
            while (i < n) {
                const char c = header[i++];
                if (c == '{') {
                    ++depth;
                } else if (c == '}') {
                    --depth;
                    if (depth == 0) break;
                }
            }
            continue;
        }

        // The entry text runs from here to the '}' that closes the entry's object.
        const std::size_t start = i;
        std::size_t end = n;
        int64_t depth = 0;
        while (i < n) {
            const char c = header[i];
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                if (depth == 1) {
                    end = i++;
                    break;
                }
                --depth;
            }
            ++i;
        }
        const std::string entry = header.substr(start, end - start);

        SafeTensor t;
        t.name = key;
        t.dtype = dtype_from_text(json_value(entry, "dtype"));
        t.shape = parse_int_list(json_value(entry, "shape"));
        std::vector<int64_t> offsets = parse_int_list(json_value(entry, "data_offsets"));
        if (offsets.size() >= 2) t.data_offsets = {offsets[0], offsets[1]};
        tensors[key] = std::move(t);

        if (i < n && header[i] == ',') ++i;
    }
    return tensors;
}

float half_to_float(uint16_t h) { return half_bits_to_float(h); }

float bf16_to_float(uint16_t v) { return bf16_bits_to_float(v); }

}  // namespace safetensors_detail

Safetensors::Safetensors(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) fail("cannot open " + path);

    // The size comes first so that no claimed length is allocated before it is checked.
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (!file || size < 0) fail("cannot read " + path);
    if (size < 8) fail("file shorter than 8 bytes: " + path);
    file.seekg(0, std::ios::beg);

    uint8_t prefix[8];
    file.read(reinterpret_cast<char*>(prefix), 8);
    if (file.gcount() != 8) fail("cannot read " + path);
    uint64_t header_len = 0;
    for (int b = 7; b >= 0; --b) header_len = (header_len << 8) | prefix[b];
    const uint64_t rest = static_cast<uint64_t>(size) - 8;
    if (header_len > rest) fail("header length exceeds the file size: " + path);

    std::string header(static_cast<std::size_t>(header_len), '\0');
    file.read(header.data(), static_cast<std::streamsize>(header_len));
    if (static_cast<uint64_t>(file.gcount()) != header_len) fail("cannot read " + path);

    const uint64_t data_len = rest - header_len;
    data.resize(static_cast<std::size_t>(data_len));
    file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data_len));
    if (static_cast<uint64_t>(file.gcount()) != data_len) fail("cannot read " + path);

    tensors = safetensors_detail::scan_header(header);
}

const SafeTensor& Safetensors::get(const std::string& name) const {
    auto it = tensors.find(name);
    if (it == tensors.end()) fail("tensor not found: " + name);
    return it->second;
}

bool Safetensors::has(const std::string& name) const { return tensors.count(name) != 0; }

uint64_t Safetensors::count() const { return tensors.size(); }

uint64_t Safetensors::check_entry(const SafeTensor& t, std::size_t elem, uint64_t* begin) const {
    if (t.data_offsets.size() != 2) fail("missing data_offsets for tensor " + t.name);
    const int64_t first = t.data_offsets[0];
    const int64_t last = t.data_offsets[1];
    if (first > last) fail("reversed data_offsets for tensor " + t.name);
    if (first < 0 || static_cast<uint64_t>(last) > data.size())
        fail("data_offsets outside the data region for tensor " + t.name);

    bool empty = false;
    for (int64_t d : t.shape) {
        if (d < 0) fail("negative dimension in tensor " + t.name);
        if (d == 0) empty = true;
    }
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

void Safetensors::convert(const SafeTensor& t, uint64_t begin, uint64_t first, uint64_t n,
                          float* out) const {
    if (n == 0) return;
    const std::size_t elem = dtype_size(t.dtype);
    const uint8_t* src = data.data() + begin + first * elem;
    switch (t.dtype) {
        case DType::F32:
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
    uint64_t begin = 0;
    const uint64_t n = check_entry(t, dtype_size(t.dtype), &begin);
    std::vector<float> out(static_cast<std::size_t>(n));
    convert(t, begin, 0, n, out.data());
    return out;
}

std::vector<int32_t> Safetensors::to_int32(const SafeTensor& t) const {
    if (t.dtype != DType::I32) fail("to_int32 on non-I32 tensor " + t.name);
    uint64_t begin = 0;
    const uint64_t n = check_entry(t, sizeof(int32_t), &begin);
    std::vector<int32_t> out(static_cast<std::size_t>(n));
    if (n != 0) std::memcpy(out.data(), data.data() + begin, n * sizeof(int32_t));
    return out;
}

int64_t Safetensors::read_rows_cols(const SafeTensor& t, int64_t row_start, int64_t n_rows) const {
    if (t.shape.size() != 2) throw std::runtime_error("read_rows: tensor must be 2D");
    const int64_t rows = t.shape[0];
    if (row_start < 0 || n_rows < 0 || row_start > rows || n_rows > rows - row_start)
        throw std::runtime_error("read_rows: out of range");
    if (!is_float_code(t.dtype)) fail("to_float on non-float tensor " + t.name);
    uint64_t begin = 0;
    check_entry(t, dtype_size(t.dtype), &begin);
    return t.shape[1];
}

void Safetensors::read_rows_into(const SafeTensor& t, int64_t row_start, int64_t n_rows,
                                 float* out) const {
    const int64_t cols = read_rows_cols(t, row_start, n_rows);
    uint64_t begin = 0;
    check_entry(t, dtype_size(t.dtype), &begin);
    // Both products stay within the checked element count rows * cols.
    convert(t, begin, static_cast<uint64_t>(row_start) * static_cast<uint64_t>(cols),
            static_cast<uint64_t>(n_rows) * static_cast<uint64_t>(cols), out);
}

std::vector<float> Safetensors::read_rows(const SafeTensor& t, int64_t row_start,
                                          int64_t n_rows) const {
    const int64_t cols = read_rows_cols(t, row_start, n_rows);
    std::vector<float> out(static_cast<std::size_t>(n_rows) * static_cast<std::size_t>(cols));
    read_rows_into(t, row_start, n_rows, out.data());
    return out;
}

}  // namespace ostrel_nano
