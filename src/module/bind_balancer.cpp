#include "module/bindings.hpp"

namespace ostrel_module {

void bind_balancer(py::module_&) {}

}  // namespace ostrel_module
