/*
 * Exposes the spectral factorization and its helper functions to Python. Each lambda checks the
 * array shape or size where the native routine takes only a raw pointer, allocates or fills a
 * numpy result, and returns it. The registration is split in two functions because the module
 * entry calls them at different points of its order.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "module/bindings.hpp"
#include "ostrel_nano/safetensors.hpp"
#include "ostrel_nano/xfactor.hpp"

namespace ostrel_module {

using ostrel_nano::XFactor;

void bind_xfactor(py::module_& m) {
    // No constructor: Python obtains a factorization's results through compute_xfactor.
    py::class_<XFactor>(m, "XFactor", "Spectral factorization of an embedding table.")
        .def_readonly("dim", &XFactor::dim)
        .def_property_readonly("rank", &XFactor::rank)
        .def_readonly("variance_captured", &XFactor::variance_captured)
        .def(
            "project",
            [](const XFactor& f, const FloatArray& v) {
                // The ndim test comes first so that shape(0) is not asked of a zero-dimensional
                // array. The native call gets no length, which makes this the check that keeps its
                // read within v.
                if (v.ndim() != 1 || v.shape(0) != f.dim)
                    throw std::runtime_error("XFactor.project: input must be length dim");
                auto out = new_float_array({f.dim});
                f.project(v.data(), out.mutable_data());
                return out;
            },
            py::arg("v"), "Orthogonal projection of a dim-vector onto the basis span.")
        .def(
            "project_batch",
            [](const XFactor& f, const FloatArray& v) {
                // The second axis must equal dim because rows are passed as one contiguous block,
                // with only the row count n alongside. An (n, dim) input gives an output of the
                // same shape.
                if (v.ndim() != 2 || v.shape(1) != f.dim)
                    throw std::runtime_error("XFactor.project_batch: input must be (n, dim)");
                const auto n = static_cast<int32_t>(v.shape(0));
                auto out = new_float_array({static_cast<py::ssize_t>(n), py::ssize_t{f.dim}});
                f.project_batch(v.data(), out.mutable_data(), n);
                return out;
            },
            py::arg("v"), "project of every row of an (n, dim) array.");
}

void bind_xfactor_tools(py::module_& m) {
    m.def(
        "expand_spectral",
        [](const FloatArray& psi, int32_t d, int32_t D) {
            // The output length is D whatever d is. With d = 4 and D = 8, psi must hold at least 4
            // values and the other 4 outputs are zero; with d = 8 and D = 4, 4 values are enough
            // as well.
            auto out = new_float_array({D});
            if (psi.size() < std::min(d, D))
                throw py::value_error("expand_spectral: psi holds fewer than min(d, D) values");
            ostrel_nano::expand_spectral(psi.data(), d, out.mutable_data(), D);
            return out;
        },
        py::arg("psi"), py::arg("d"), py::arg("D"),
        "First min(d, D) values of psi in a zero-filled D-vector, scaled to unit length.");

    m.def(
        "sample_embeddings",
        [](const ostrel_nano::Safetensors& safetensors, const std::string& name, int32_t n,
           int32_t seed) {
            const auto sample = ostrel_nano::sample_embeddings(safetensors, name, n, seed);
            // The shape comes from the sample's own rows and cols, whose product must equal the
            // number of values being copied.
            return float_array_from(sample.values,
                                    {py::ssize_t{sample.rows}, py::ssize_t{sample.cols}});
        },
        py::arg("safetensors"), py::arg("name"), py::arg("n"), py::arg("seed") = 42,
        "n rows of a 2-D tensor drawn with replacement by MT19937(seed mod 2**32): (n, D).");

    m.def(
        "compute_xfactor",
        [](const FloatArray& embed_tokens, int32_t vocab, int32_t dim, double variance_tau) {
            // Only the number of axes is checked here; vocab and dim are not compared with the
            // shape, just with the total size below. For vocab 50000 and dim 64 that requires
            // 20000 * 64 = 1280000 values. The 64-bit product matters because 20000 rows would
            // overflow 32 bits from dim 107375 on.
            if (embed_tokens.ndim() != 2)
                throw std::runtime_error("compute_xfactor: embed_tokens must be 2D");
            // The factor reads min(vocab, 20000) rows of dim floats from the array's start.
            if (vocab > 0 && dim > 0 &&
                embed_tokens.size() < XFactor::rows_read(vocab) * static_cast<int64_t>(dim))
                throw py::value_error(
                    "compute_xfactor: embed_tokens holds fewer than min(vocab, 20000) * dim "
                    "values");
            const XFactor f(embed_tokens.data(), vocab, dim, variance_tau);
            // The factorization is local to this call, so the projector is copied into a dim by
            // dim array that outlives it.
            return py::make_tuple(
                float_array_from(f.projector, {py::ssize_t{dim}, py::ssize_t{dim}}), f.rank(),
                f.variance_captured);
        },
        py::arg("embed_tokens"), py::arg("vocab"), py::arg("dim"), py::arg("variance_tau") = 0.95,
        "Factor a (vocab, dim) table: (projector, rank, variance_captured).");
}

}  // namespace ostrel_module
