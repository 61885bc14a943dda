// Cooperative interruption of long native calls. A host (the Python module) installs a check that
// throws when the user asked to stop (Ctrl-C); long operations call check_interrupt() between
// layers, blocks or tensors, on the calling thread and outside OpenMP parallel regions, at points
// where an exception leaves every object usable. Without an installed check it does nothing.
#pragma once

namespace ostrel_common {

// Installs `check` (nullptr removes it). Meant to be called once, when the host starts.
void set_interrupt_check(void (*check)());

// Calls the installed check, if any; whatever it throws propagates.
void check_interrupt();

}  // namespace ostrel_common
