// The instruction-set choice, made once at run time. Vectorised kernels are compiled with
// __attribute__((target(...))) beside a scalar twin of the same arithmetic and dispatch on
// these flags; the build never uses -march=native.
//
// The environment variable OSTREL_ISA caps the choice: "scalar" forces the scalar twins,
// "avx2" the AVX2 kernels (never AVX-512), "avx512" (or unset, or any other value) the best
// the CPU supports. A path the CPU lacks is never chosen, whatever the variable says. The
// variable is read once, on the first query, so a process keeps one path for its lifetime;
// tests run the paths in separate processes and compare their results.
#pragma once

#include <cpuid.h>

#include <cstdlib>
#include <cstring>

namespace ostrel_common {

enum class IsaLevel : int { Scalar = 0, Avx2 = 1, Avx512 = 2 };

namespace cpu_detail {

// F16C from cpuid leaf 1 (ECX bit 29): clang before 15 does not know "f16c" as a feature name
// of __builtin_cpu_supports. Its register state is AVX's, which the avx2 check covers.
inline bool has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

inline IsaLevel detect() {
    // AVX2 kernels may use FMA and F16C, which every AVX2 CPU has; the AVX-512 kernels use
    // Foundation instructions only. The checks include the operating system's support of the
    // register state.
    IsaLevel best = IsaLevel::Scalar;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c()) {
        best = IsaLevel::Avx2;
        if (__builtin_cpu_supports("avx512f")) best = IsaLevel::Avx512;
    }
    const char* want = std::getenv("OSTREL_ISA");
    if (want == nullptr) return best;
    IsaLevel cap = IsaLevel::Avx512;
    if (std::strcmp(want, "scalar") == 0) cap = IsaLevel::Scalar;
    if (std::strcmp(want, "avx2") == 0) cap = IsaLevel::Avx2;
    return static_cast<int>(cap) < static_cast<int>(best) ? cap : best;
}

}  // namespace cpu_detail

// The instruction-set level every kernel of this process uses.
inline IsaLevel isa_level() {
    static const IsaLevel level = cpu_detail::detect();
    return level;
}

inline const char* isa_name(IsaLevel level) {
    switch (level) {
        case IsaLevel::Avx512:
            return "avx512";
        case IsaLevel::Avx2:
            return "avx2";
        default:
            return "scalar";
    }
}

inline bool cpu_has_avx2() { return isa_level() >= IsaLevel::Avx2; }

// AVX-512 Foundation, usable.
inline bool cpu_has_avx512f() { return isa_level() >= IsaLevel::Avx512; }

// AVX-512 Foundation with the Byte and Word instructions, for kernels on 8- and 16-bit
// integers; within the same cap as cpu_has_avx512f.
inline bool cpu_has_avx512bw() {
    static const bool bw = __builtin_cpu_supports("avx512bw");
    return cpu_has_avx512f() && bw;
}

}  // namespace ostrel_common
