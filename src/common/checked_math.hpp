// Overflow-checked size arithmetic for sizes that come from files or callers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel_common {

// a * b into *out; false (and *out untouched) when the product does not fit.
inline bool mul_no_overflow(uint64_t a, uint64_t b, uint64_t* out) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

inline bool add_no_overflow(uint64_t a, uint64_t b, uint64_t* out) {
    uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

inline bool mul_no_overflow(int64_t a, int64_t b, int64_t* out) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return false;
    *out = r;
    return true;
}

}  // namespace ostrel_common
