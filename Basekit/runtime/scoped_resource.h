#pragma once
// Holders that release a handle or pointer when they go out of scope.
//
//   util::scoped_resource_t<HANDLE> h(CloseHandle, CreateEventW(...));
//
// A null value releases nothing. A resource that must not be released gets a
// release function that does nothing.
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace util {

namespace detail {
// Reports a release function that threw, on the runtime's default sink.
void ReportReleaseFailure(const char* what) noexcept;
}  // namespace detail

template <class T>
class scoped_resource_t {
public:
    using release_fn = std::function<void(T)>;

    scoped_resource_t() = default;
    template <class F>
    scoped_resource_t(F&& release, T value) : release_(std::forward<F>(release)), value_(value) {}
    scoped_resource_t(scoped_resource_t&& other) noexcept
        : release_(std::move(other.release_)), value_(std::exchange(other.value_, T{})) {}
    scoped_resource_t& operator=(scoped_resource_t&& other) noexcept {
        if (this != &other) {
            Release();
            release_ = std::move(other.release_);
            value_ = std::exchange(other.value_, T{});
        }
        return *this;
    }
    scoped_resource_t(const scoped_resource_t&) = delete;
    scoped_resource_t& operator=(const scoped_resource_t&) = delete;
    ~scoped_resource_t() { Release(); }

    T get() const noexcept { return value_; }
    // Gives up ownership without releasing.
    T detach() noexcept { return std::exchange(value_, T{}); }

private:
    void Release() noexcept {
        const T value = std::exchange(value_, T{});
        if (value == T{} || !release_) return;
        try {
            release_(value);
        } catch (const std::exception& e) {
            detail::ReportReleaseFailure(e.what());
        } catch (...) {
            detail::ReportReleaseFailure("unknown exception");
        }
    }

    release_fn release_;
    T value_{};
};

// A scoped resource with a text naming it, for example the module handle of
// the running program and the module's full path. The text goes first, then the
// resource is released.
template <class T>
class named_resource_t {
public:
    named_resource_t() = default;
    template <class F>
    named_resource_t(F&& release, T value, std::u16string name)
        : resource_(std::forward<F>(release), value), name_(std::move(name)) {}

    T get() const noexcept { return resource_.get(); }
    const std::u16string& name() const noexcept { return name_; }

private:
    scoped_resource_t<T> resource_;  // destroyed after the name
    std::u16string name_;
};

}  // namespace util
