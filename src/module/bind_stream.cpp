#include "module/bindings.hpp"

namespace ostrel_module {

void bind_stream(py::module_&) {}

}  // namespace ostrel_module
