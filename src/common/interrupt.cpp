/*
 * Holds the check in one process-wide atomic pointer, loaded once per poll so the tested pointer
 * is the one called.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace ostrel_common {
namespace {

std::atomic<void (*)()> installed_check{nullptr};

}  // namespace

void set_interrupt_check(void (*check)()) { installed_check.store(check); }

void check_interrupt() {
    if (void (*check)() = installed_check.load(std::memory_order_relaxed)) check();
}

}  // namespace ostrel_common
