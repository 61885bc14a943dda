// Ctrl-C during long native calls: the check that native code runs between layers, blocks or
// tensors asks the interpreter whether a signal is pending and lets its handler run (the default
// SIGINT handler raises KeyboardInterrupt); an exception set by the handler is thrown as
// error_already_set, which pybind11 hands back to Python unchanged.
#include "common/interrupt.hpp"
#include "module/bindings.hpp"

namespace ostrel_module {
namespace {

void python_interrupt_check() {
    // Only the main thread runs signal handlers; elsewhere PyErr_CheckSignals returns 0. A call
    // that released the interpreter lock takes it back for the check. A thread holds the lock
    // exactly when it has a current thread state (PyGILState_Check answers 1 whatever the truth
    // once a subinterpreter module has been imported, so it cannot tell).
    if (_PyThreadState_UncheckedGet() != nullptr) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return;
    }
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

void install_interrupt_check(py::module_&) {
    ostrel_common::set_interrupt_check(&python_interrupt_check);
}

}  // namespace ostrel_module
