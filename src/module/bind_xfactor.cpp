#include "module/bindings.hpp"

namespace ostrel_module {

void bind_xfactor(py::module_&) {}
void bind_xfactor_tools(py::module_&) {}

}  // namespace ostrel_module
