// Wall-clock timing: the system clock in nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrel_common {

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline double ms_since(int64_t start_ns) { return static_cast<double>(now_ns() - start_ns) / 1e6; }

}  // namespace ostrel_common
