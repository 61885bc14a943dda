// std::vector whose storage starts on a 64-byte cache line, for buffers that vector kernels
// read in whole lines (a load across two lines costs two).
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace ostrel_common {

constexpr std::size_t kLineBytes = 64;

template <typename T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kLineBytes)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete(p, std::align_val_t(kLineBytes));
    }
    template <typename U>
    bool operator==(const LineAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const LineAllocator<U>&) const noexcept {
        return false;
    }
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace ostrel_common
