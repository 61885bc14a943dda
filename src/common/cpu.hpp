// The instruction-set choice, made once at run time. Vectorised kernels are compiled with
// __attribute__((target("avx2"))) beside a scalar twin of the same arithmetic and dispatch on
// this flag; the build never uses -march=native.
#pragma once

namespace ostrel_common {

inline bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace ostrel_common
