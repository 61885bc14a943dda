// Large float buffers on Linux: the first touch of every 4 KiB page costs a page fault, which for
// a fresh buffer of tens of megabytes takes longer than the arithmetic done on it. Where
// transparent huge pages are enabled on request (the "madvise" mode), asking for them before the
// first touch cuts the faults by 512x (numpy does the same for its large arrays).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel_common {

// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes); a hint only, failures are
// ignored and small ranges skipped.
inline void advise_huge_pages(void* p, std::size_t bytes) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (bytes < 2 * kHuge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// n zero values of T in a fresh vector whose storage is advised before the zeros are written.
template <class T>
std::vector<T> advised_zeros(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
    v.resize(n);
    return v;
}

// The same as an owned array (std::make_unique<T[]>(n), zeroed).
template <class T>
std::unique_ptr<T[]> advised_array(std::size_t n) {
    std::unique_ptr<T[]> a(new T[n]);
    advise_huge_pages(a.get(), n * sizeof(T));
    std::fill_n(a.get(), n, T{});
    return a;
}

// Room for n floats in an empty vector, advised before anything is written to it.
inline void reserve_advised(std::vector<float>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(float));
}

// n zeros, the storage advised before the zeros are written.
inline std::vector<float> zero_floats(std::size_t n) { return advised_zeros<float>(n); }

}  // namespace ostrel_common
