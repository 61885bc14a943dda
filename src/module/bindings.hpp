// Shared pieces of the binding layer: the array type every float32 parameter uses and the
// registration functions, one per subsystem, called in table order by module.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <vector>

namespace py = pybind11;

namespace ostrel_module {

// Any array-like: cast to float32 and copied into C-contiguous form when it is not already.
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A new, uninitialised C-contiguous float32 array owned by Python.
inline py::array_t<float> new_float_array(const std::vector<py::ssize_t>& shape) {
    return py::array_t<float>(shape);
}

// A new float32 array of the given shape holding a copy of values (shape must match its size).
inline py::array_t<float> float_array_from(const std::vector<float>& values,
                                           const std::vector<py::ssize_t>& shape) {
    auto out = new_float_array(shape);
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Registration order of the module namespace (see module.cpp).
void bind_tokenizer(py::module_& m);       // Quat, SpectralTokenizer
void bind_balancer(py::module_& m);        // BlendWeight, WeightBalancer
void bind_stream(py::module_& m);          // StreamChunk, StreamEngine, StreamOptions
void bind_xfactor(py::module_& m);         // XFactor
void bind_model_files(py::module_& m);     // Safetensors, ModelConfig, load_config
void bind_engine(py::module_& m);          // ForwardEngine
void bind_xfactor_tools(py::module_& m);   // expand_spectral, sample_embeddings, compute_xfactor
void bind_engine_kernels(py::module_& m);  // dense_matmul, rms_norm
void bind_package(py::module_& m);         // the package's additions, after every listed name
void bind_model(py::module_& m);           // CausalModel, instruction_set
void bind_file_readers(py::module_& m);        // _parse_safetensors_header, ground truth
void install_interrupt_check(py::module_& m);  // Ctrl-C reaches long native calls
void bind_index(py::module_& m);               // _TavrinaIndex

}  // namespace ostrel_module
