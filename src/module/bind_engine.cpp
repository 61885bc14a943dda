#include "module/bindings.hpp"

namespace ostrel_module {

void bind_engine(py::module_&) {}
void bind_engine_kernels(py::module_&) {}

}  // namespace ostrel_module
