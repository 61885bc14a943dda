/*
 * Makes the forward engine and two of its numeric kernels callable from Python. Engine calls copy
 * the leading values of a NumPy array into a vector, run the C++ method and wrap the logits in a
 * new array. Kernel calls skip the input copy: they check the array sizes, allocate the result and
 * let the kernel write straight into it. The attention cache belongs to the engine object, so the
 * order of forward_next, generate and reset_cache calls on one engine matters.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "module/bindings.hpp"
#include "ostrel_nano/engine.hpp"
#include "ostrel_nano/kernels.hpp"

namespace ostrel_module {

using ostrel_nano::ForwardEngine;

namespace {

// A hidden-state parameter is the leading values of the array, as many as its first dimension
// is long (never more than the array holds, e.g. for shape (3, 0)).
std::vector<float> leading_values(const FloatArray& a) {
    // A 0-d array has no first dimension to ask for, so its size, 1, is used. An array of shape
    // (2, 8) gives its first 2 values, not 16, so callers pass hidden rows flattened.
    const py::ssize_t n = a.ndim() == 0 ? a.size() : std::min(a.shape(0), a.size());
    return std::vector<float>(a.data(), a.data() + n);
}

py::array_t<float> to_array(const std::vector<float>& v) {
    return float_array_from(v, {static_cast<py::ssize_t>(v.size())});
}

}  // namespace

void bind_engine(py::module_& m) {
    // In keep_alive<1, 3>, 1 is the new engine, 2 is cfg and 3 is the reader. Python therefore
    // cannot free the reader, which later passes still read, before the engine is gone.
    py::class_<ForwardEngine>(m, "ForwardEngine",
                              "Dense forward engine for qwen2-layout decoders (weights read from "
                              "a Safetensors reader on every pass).")
        .def(py::init<const ostrel_nano::ModelConfig&, const ostrel_nano::Safetensors&>(),
             py::arg("cfg"), py::arg("safetensors"), py::keep_alive<1, 3>(),
             "Engine on a copy of cfg, reading weights from safetensors (kept alive).")
        .def(
            "forward",
            [](const ForwardEngine& e, const FloatArray& hidden, int32_t seq_len,
               bool all_positions) {
                // The engine is taken as const here, while forward_next and generate need a
                // mutable one because they change the cache.
                return to_array(e.forward(leading_values(hidden), seq_len, all_positions));
            },
            py::arg("hidden"), py::arg("seq_len"), py::arg("all_positions") = false,
            "Logits of the last position (or of all) of seq_len hidden rows; cache untouched.")
        .def(
            "forward_next",
            [](ForwardEngine& e, const FloatArray& hidden) {
                return to_array(e.forward_next(leading_values(hidden)));
            },
            py::arg("hidden"), "Logits of one hidden vector appended to the attention cache.")
        .def(
            "generate",
            [](ForwardEngine& e, const FloatArray& h_prompt, int32_t max_new_tokens,
               int32_t eos_id) {
                return e.generate(leading_values(h_prompt), max_new_tokens, eos_id);
            },
            py::arg("h_prompt"), py::arg("max_new_tokens"), py::arg("eos_id") = -1,
            "Greedy token ids from a reset cache, feeding back rows of the output matrix.")
        .def("reset_cache", &ForwardEngine::reset_cache, "Empty the attention cache.")
        .def_static("argmax", &ForwardEngine::argmax, py::arg("logits"),
                    "Index of the largest value (first on ties), -1 when empty.")
        .def_property_readonly("param_count", &ForwardEngine::param_count,
                               "Parameter estimate made at construction.");
}

void bind_engine_kernels(py::module_& m) {
    // The kernels trust their sizes; arrays shorter than the sizes ask for are refused here.
    m.def(
        "dense_matmul",
        [](const FloatArray& x, const FloatArray& W, int32_t in_dim, int32_t out_dim) {
            // The signs are tested first because two negative sizes have a positive product: -2
            // and -3 would ask for 6 values.
            if (in_dim < 0 || out_dim < 0)
                throw std::invalid_argument("dense_matmul: in_dim and out_dim must be >= 0");
            if (x.size() < in_dim) throw std::invalid_argument("dense_matmul: x shorter than in_dim");
            // The cast makes the product 64-bit: 70000 * 70000 = 4,900,000,000 does not fit in
            // int32. Longer arrays are accepted.
            if (W.size() < static_cast<int64_t>(in_dim) * out_dim)
                throw std::invalid_argument("dense_matmul: W shorter than in_dim * out_dim");
            auto out = new_float_array({out_dim});
            ostrel_nano::dense_matmul(out.mutable_data(), x.data(), W.data(), in_dim, out_dim);
            return out;
        },
        py::arg("x"), py::arg("W"), py::arg("in_dim"), py::arg("out_dim"),
        "W (out_dim rows of in_dim) times x, each sum in index order: float32 array of out_dim.");
    m.def(
        "rms_norm",
        [](const FloatArray& x, const FloatArray& w, int32_t n, int32_t d, float eps) {
            if (n < 0 || d < 0) throw std::invalid_argument("rms_norm: n and d must be >= 0");
            // total is computed in 64 bits before it is compared and used as the output length.
            // With n = 3 and d = 4, x needs 12 values but w only 4, one per column.
            const int64_t total = static_cast<int64_t>(n) * d;
            if (x.size() < total) throw std::invalid_argument("rms_norm: x shorter than n * d");
            if (w.size() < d) throw std::invalid_argument("rms_norm: w shorter than d");
            auto out = new_float_array({static_cast<py::ssize_t>(total)});
            ostrel_nano::rms_norm(out.mutable_data(), x.data(), w.data(), n, d, eps);
            return out;
        },
        py::arg("x"), py::arg("w"), py::arg("n"), py::arg("d"), py::arg("eps"),
        "RMS normalisation of n rows of d floats, scaled by w: float32 array of n * d.");
}

}  // namespace ostrel_module
