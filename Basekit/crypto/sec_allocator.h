#pragma once
// The allocator for secret data: every block it gives back is zeroed over its
// whole capacity first, so a vector that grows leaves no copy of its old
// contents in freed memory.
//
//   std::vector<std::uint8_t, crypto::sec_allocator_t<std::uint8_t>> key;
#include <cstddef>
#include <memory>

namespace crypto {

// Writes zeros over n bytes in a way the compiler cannot drop as a dead store.
inline void SecureZero(void* p, std::size_t n) noexcept {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
    while (n--) *bytes++ = 0;
}

// `Base` obtains and releases the memory (the standard allocator unless a
// test wants to watch the blocks).
template <class T, class Base = std::allocator<T>>
class sec_allocator_t {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = sec_allocator_t<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    sec_allocator_t() noexcept = default;
    template <class U, class B>
    sec_allocator_t(const sec_allocator_t<U, B>& other) noexcept : base_(other.base()) {}

    T* allocate(std::size_t n) { return std::allocator_traits<Base>::allocate(base_, n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (p) SecureZero(p, n * sizeof(T));
        std::allocator_traits<Base>::deallocate(base_, p, n);
    }

    const Base& base() const noexcept { return base_; }

    template <class U, class B>
    bool operator==(const sec_allocator_t<U, B>& other) const noexcept {
        return base_ == other.base();
    }

private:
    Base base_;
};

}  // namespace crypto
