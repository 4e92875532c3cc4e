#pragma once
// cnt::array_t: a contiguous array whose element access checks the index.
#include <cstddef>
#include <memory>
#include <vector>

namespace cnt {

namespace detail {
// Throws exc::runtime_exc_t "Out of the array bound. Index of the requested
// array element: [index]. Array size: [size]."
[[noreturn]] void ThrowOutOfBound(std::size_t index, std::size_t size);
}  // namespace detail

template <class T, class Alloc = std::allocator<T>>
class array_t {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename std::vector<T, Alloc>::iterator;
    using const_iterator = typename std::vector<T, Alloc>::const_iterator;

    array_t() = default;
    // n zero-filled (value-initialised) elements.
    explicit array_t(size_type n) : items_(n) {}

    T& operator[](size_type index) {
        if (index >= items_.size()) detail::ThrowOutOfBound(index, items_.size());
        return items_[index];
    }
    const T& operator[](size_type index) const {
        if (index >= items_.size()) detail::ThrowOutOfBound(index, items_.size());
        return items_[index];
    }
    T& at(size_type index) { return (*this)[index]; }
    const T& at(size_type index) const { return (*this)[index]; }

    size_type size() const noexcept { return items_.size(); }
    size_type capacity() const noexcept { return items_.capacity(); }
    bool empty() const noexcept { return items_.empty(); }
    T* data() noexcept { return items_.data(); }
    const T* data() const noexcept { return items_.data(); }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    void reserve(size_type n) { items_.reserve(n); }
    void resize(size_type n) { items_.resize(n); }
    void push_back(const T& value) { items_.push_back(value); }
    void push_back(T&& value) { items_.push_back(std::move(value)); }
    // Copies of the elements of [first, last) at the end, without filling the room first.
    void append(const T* first, const T* last) { items_.insert(items_.end(), first, last); }
    void clear() noexcept { items_.clear(); }

private:
    std::vector<T, Alloc> items_;
};

}  // namespace cnt
