#include <cstdint>
#include <stdexcept>

#include "module/bindings.hpp"
#include "ostrel_nano/kernels.hpp"

namespace ostrel_module {

void bind_engine(py::module_&) {}

void bind_engine_kernels(py::module_& m) {
    // The kernels trust their sizes; arrays shorter than the sizes ask for are refused here.
    m.def(
        "dense_matmul",
        [](const FloatArray& x, const FloatArray& W, int32_t in_dim, int32_t out_dim) {
            if (in_dim < 0 || out_dim < 0)
                throw std::invalid_argument("dense_matmul: in_dim and out_dim must be >= 0");
            if (x.size() < in_dim) throw std::invalid_argument("dense_matmul: x shorter than in_dim");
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
