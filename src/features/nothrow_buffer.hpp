// A growable array that reports a failed growth instead of throwing. Code on the threads of
// an OpenMP team uses it: a throw there needs the C++ runtime's per-thread exception state,
// which glibc allocates on first use where the runtime came in through dlopen, and ends the
// process when that allocation fails.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace morva::features {

template <class T>
class NothrowBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "elements are moved by realloc");

public:
    NothrowBuffer() = default;
    NothrowBuffer(const NothrowBuffer&) = delete;
    NothrowBuffer& operator=(const NothrowBuffer&) = delete;
    NothrowBuffer(NothrowBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    NothrowBuffer& operator=(NothrowBuffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~NothrowBuffer() { std::free(data_); }

    // Room for at least n elements, growing at least twofold; false (and the buffer as it
    // was) when the memory cannot be had.
    bool reserve(std::size_t n) noexcept {
        if (n <= capacity_) return true;
        constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / sizeof(T);
        if (n > kMax) return false;
        std::size_t grown = capacity_ <= kMax / 2 ? 2 * capacity_ : kMax;
        if (grown < n) grown = n;
        void* p = std::realloc(data_, grown * sizeof(T));
        if (p == nullptr && grown > n) {
            grown = n;
            p = std::realloc(data_, grown * sizeof(T));
        }
        if (p == nullptr) return false;
        data_ = static_cast<T*>(p);
        capacity_ = grown;
        return true;
    }

    bool push_back(const T& v) noexcept {
        const T copy = v;  // v may be an element that a growth moves
        if (size_ == capacity_ && !reserve(size_ + 1)) return false;
        data_[size_++] = copy;
        return true;
    }

    void clear() noexcept { size_ = 0; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t capacity() const noexcept { return capacity_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace morva::features
