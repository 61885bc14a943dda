#include "module/bindings.hpp"

namespace ostrel_module {

void bind_model_files(py::module_&) {}

}  // namespace ostrel_module
