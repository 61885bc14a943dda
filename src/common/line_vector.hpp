// std::vector whose storage starts on a 64-byte cache line, for buffers that vector kernels
// read in whole lines (a load across two lines costs two). Elements made without a value are
// default-initialised, as by new T[n]: LineVector<float>(n) leaves its floats to be written
// (no pass over the memory), LineVector<float>(n, 0.0f) zeroes them.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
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
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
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
