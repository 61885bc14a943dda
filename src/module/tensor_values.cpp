#include "module/tensor_values.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/huge_pages.hpp"

namespace ostrel_module {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "buffer reading assumes little endian");

// Element-wise conversion takes a float32 element through double (numpy's float()) and back to
// float, which quiets a signalling NaN and keeps its payload: set the quiet bit likewise.
inline float float_of(uint32_t bits) {
    if ((bits & 0x7fffffffu) > 0x7f800000u) bits |= 0x00400000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// A float64 element is rounded to float32, as pybind11's float conversion does.
inline float float_of(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return static_cast<float>(d);
}

template <typename Bits, bool Swap>
void convert_strided(const char* src, Py_ssize_t stride, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        Bits b;
        std::memcpy(&b, src + static_cast<Py_ssize_t>(i) * stride, sizeof b);
        if constexpr (Swap) {
            if constexpr (sizeof(Bits) == 4)
                b = __builtin_bswap32(b);
            else
                b = __builtin_bswap64(b);
        }
        out[i] = float_of(b);
    }
}

// Appends the n converted elements to out, a stack block at a time (no zero fill of out first).
template <typename Bits, bool Swap>
void append_elements(const char* src, Py_ssize_t stride, std::size_t n, std::vector<float>& out) {
    constexpr std::size_t kBlock = 2048;
    float block[kBlock];
    const bool contiguous = stride == static_cast<Py_ssize_t>(sizeof(Bits));
    for (std::size_t i = 0; i < n; i += kBlock) {
        const std::size_t len = std::min(kBlock, n - i);
        const char* at = src + static_cast<Py_ssize_t>(i) * stride;
        // The contiguous case gets its own instance so that the loop vectorises.
        if (contiguous)
            convert_strided<Bits, Swap>(at, sizeof(Bits), len, block);
        else
            convert_strided<Bits, Swap>(at, stride, len, block);
        out.insert(out.end(), block, block + len);
    }
}

// The exact numpy.ndarray type (not a subclass: a subclass may return other values from
// iteration than its buffer holds). numpy is consulted only when already imported: no ndarray
// can exist otherwise.
bool is_exact_ndarray(PyObject* o) {
    PyObject* numpy = PyImport_GetModule(pybind11::str("numpy").ptr());
    if (numpy == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject* ndarray = PyObject_GetAttrString(numpy, "ndarray");
    Py_DECREF(numpy);
    if (ndarray == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool exact = reinterpret_cast<PyObject*>(Py_TYPE(o)) == ndarray;
    Py_DECREF(ndarray);
    return exact;
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

}  // namespace

bool read_float_buffer(pybind11::handle src, std::vector<float>& out) {
    PyObject* o = src.ptr();
    if (!PyObject_CheckBuffer(o)) return false;
    const bool memview = PyMemoryView_Check(o);
    if (!memview && !is_exact_ndarray(o)) return false;

    BufferView b;
    if (PyObject_GetBuffer(o, &b.view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    b.held = true;
    const Py_buffer& v = b.view;
    if (v.ndim != 1 || v.format == nullptr) return false;

    // Format: an optional byte-order mark, then f or d. Iterating a memoryview unpacks native
    // formats only, so for a memoryview anything else stays with element-wise conversion (and
    // fails there exactly as it would without this path).
    const char* f = v.format;
    bool swap = false;
    if (*f == '@' || *f == '=' || *f == '<' || *f == '>') {
        if (memview && *f != '@') return false;
        swap = *f == '>';
        ++f;
    }
    if ((f[0] != 'f' && f[0] != 'd') || f[1] != '\0') return false;
    const bool is_double = f[0] == 'd';
    if (v.itemsize != (is_double ? 8 : 4)) return false;

    const std::size_t n = static_cast<std::size_t>(v.shape[0]);
    const Py_ssize_t stride = v.strides != nullptr ? v.strides[0] : v.itemsize;
    std::vector<float> values;
    ostrel_common::reserve_advised(values, n);
    const char* base = static_cast<const char*>(v.buf);
    if (is_double)
        swap ? append_elements<uint64_t, true>(base, stride, n, values)
             : append_elements<uint64_t, false>(base, stride, n, values);
    else
        swap ? append_elements<uint32_t, true>(base, stride, n, values)
             : append_elements<uint32_t, false>(base, stride, n, values);
    out = std::move(values);
    return true;
}

std::vector<ostrel_nano::WeightMap> to_weight_maps(std::vector<WeightMapArg>&& models) {
    std::vector<ostrel_nano::WeightMap> maps;
    maps.reserve(models.size());
    for (WeightMapArg& model : models) {
        ostrel_nano::WeightMap& map = maps.emplace_back();
        for (auto& [name, tensor] : model)
            map.emplace_hint(map.end(), name, std::move(tensor.values));
    }
    return maps;
}

}  // namespace ostrel_module
