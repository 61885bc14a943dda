// The instruction-set choice, made once at run time. Vectorised kernels are compiled with
// __attribute__((target("avx2"))) beside a scalar twin of the same arithmetic and dispatch on
// this flag; the build never uses -march=native.
#pragma once

namespace ostrel_common {

inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// AVX-512 Foundation, usable (the check includes the operating system's support of its state).
inline bool cpu_has_avx512f() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

}  // namespace ostrel_common
