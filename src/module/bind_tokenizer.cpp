/*
 * Exposes the tokenizer and its quaternion state to Python in two forms. The list form passes Quat
 * objects through the bound member functions, while the array form goes through small lambdas that
 * exchange flat float32 data with numpy, four floats per state. An array from encode_batch can be
 * handed to decode_array or decode_array_fft.
 */
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "ostrel_nano/tokenizer.hpp"

namespace ostrel_module {

using ostrel_nano::Quat;
using ostrel_nano::SpectralTokenizer;

void bind_tokenizer(py::module_& m) {
    py::class_<Quat>(m, "Quat", "Quaternion state: four float32 fields w, x, y, z.")
        .def(py::init<>(), "All four fields 0.0.")
        .def_readwrite("w", &Quat::w)
        .def_readwrite("x", &Quat::x)
        .def_readwrite("y", &Quat::y)
        .def_readwrite("z", &Quat::z);

    py::class_<SpectralTokenizer>(
        m, "SpectralTokenizer",
        "Vocabulary-free tokenizer: text to quaternion phase states and back.")
        .def(py::init<int32_t>(), py::arg("embed_dim") = 64,
             "Tokenizer with embed_dim states per byte.")
        .def("encode", &SpectralTokenizer::encode, py::arg("text"),
             "UTF-8 bytes of text to len * embed_dim states.")
        .def(
            "encode_batch",
            [](const SpectralTokenizer& tok, const py::bytes& data) {
                char* buffer = nullptr;
                Py_ssize_t size = -1;
                // The buffer pointer is borrowed from the bytes object, which the argument keeps
                // alive for the call. Passing a size pointer makes zero bytes in the data
                // acceptable; without it Python would reject them.
                if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0 || size < 0) {
                    // The pending Python error is dropped so that only the C++ exception below
                    // reaches the caller.
                    PyErr_Clear();
                    throw std::runtime_error("encode_batch: invalid bytes");
                }
                // The array starts uninitialised, so the encoder has to fill every element. Three
                // bytes with embed_dim 64 give shape (3, 64, 4), which is 768 floats.
                auto out = new_float_array({size, tok.embed_dim, 4});
                // The explicit length keeps embedded zero bytes, where construction from the
                // pointer alone would stop at the first one.
                tok.encode_into_buffer(std::string(buffer, static_cast<std::size_t>(size)),
                                       out.mutable_data());
                return out;
            },
            py::arg("data"),
            "States of data as a float32 array of shape (len(data), embed_dim, 4).")
        .def("encode_histogram", &SpectralTokenizer::encode_histogram, py::arg("text"),
             py::arg("bins") = 256, "Byte histogram scaled to unit length.")
        .def("encode_compact", &SpectralTokenizer::encode_compact, py::arg("text"),
             "One state per byte, y = z = 0.")
        .def("decode_compact", &SpectralTokenizer::decode_compact, py::arg("states"),
             "Text of encode_compact states.")
        .def("decode", &SpectralTokenizer::decode, py::arg("states"), "Text of encode states.")
        .def("decode_fft", &SpectralTokenizer::decode_fft, py::arg("states"),
             "Text of encode states (same result as decode).")
        .def(
            "decode_array",
            [](const SpectralTokenizer& tok, const FloatArray& states) {
                // size() counts floats over all axes, not rows, so a (3, 64, 4) array passes 768.
                // The shape itself is not passed on; FloatArray guarantees contiguous row order,
                // so a transposed or float64 input arrives as a converted copy.
                return tok.decode_array(states.data(), static_cast<std::size_t>(states.size()));
            },
            py::arg("states"), "Text of an encode_batch array.")
        .def(
            "decode_array_fft",
            [](const SpectralTokenizer& tok, const FloatArray& states) {
                return tok.decode_array_fft(states.data(), static_cast<std::size_t>(states.size()));
            },
            py::arg("states"), "Text of an encode_batch array (same result as decode_array).")
        .def_readonly("embed_dim", &SpectralTokenizer::embed_dim);
}

}  // namespace ostrel_module
