// Module entry. PYBIND11_MODULE checks the interpreter version (ImportError "Python version
// mismatch: ..." on anything but 3.12.x), creates the module by multi-phase initialisation and
// turns any exception during registration into ImportError.
#include "module/bindings.hpp"

PYBIND11_MODULE(_ostrel_nano, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "ostrel-nano: native Ostrel spectral tokenizer + weight balancer";
    using namespace ostrel_module;
    bind_tokenizer(m);
    bind_balancer(m);
    bind_stream(m);
    bind_xfactor(m);
    bind_model_files(m);
    bind_engine(m);
    bind_xfactor_tools(m);
    bind_engine_kernels(m);
    // After the last entry of the table: additions for the Python package.
    bind_package(m);
    bind_model(m);
    bind_file_readers(m);
    install_interrupt_check(m);
    bind_index(m);
}
