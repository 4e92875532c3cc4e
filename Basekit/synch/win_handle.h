#pragma once
// Owners of Win32 handles and events.
#include <cstdint>
#include <string>

#include <windows.h>

namespace win {

// Owns one handle; null and INVALID_HANDLE_VALUE both mean "no handle".
class win_handle_t {
public:
    win_handle_t() noexcept = default;
    explicit win_handle_t(HANDLE handle) noexcept : handle_(handle) {}
    win_handle_t(win_handle_t&& other) noexcept : handle_(other.release()) {}
    win_handle_t& operator=(win_handle_t&& other) noexcept;
    win_handle_t(const win_handle_t&) = delete;
    win_handle_t& operator=(const win_handle_t&) = delete;
    virtual ~win_handle_t();

    // Closes a held handle; a failure is logged, never thrown. Null afterwards.
    void close() noexcept;
    // The handle; throws exc::runtime_exc_t "Handle object is not initialized." when there is none.
    HANDLE get() const;
    // Throws exc::runtime_exc_t "Handle object is already initialized." when a handle is held.
    void check_not_initialized() const;
    // Closes a held handle and takes `handle`.
    void attach(HANDLE handle) noexcept;
    // Gives the handle up without closing it.
    HANDLE release() noexcept;
    bool is_valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = nullptr;
};

// A Win32 event.
class win_event_t : public win_handle_t {
public:
    // An unnamed event; throws exc::win_sys_exc_t "Cannot create an event object." on failure.
    win_event_t(bool manual_reset, bool initial_state);

    // Replaces the event by the named one (created non-signalled, or opened when it exists).
    void create_named(bool manual_reset, const std::string& name);
    void set();
    void reset();
    // True when signalled within `milliseconds`; INFINITE waits 21 days at most.
    bool wait(DWORD milliseconds);
};

// A manual-reset event: the done event of threads, the stop event of workers.
class win_manual_reset_event_t : public win_event_t {
public:
    explicit win_manual_reset_event_t(bool initial_state) : win_event_t(true, initial_state) {}
};

// Waitable handle objects.
class IWinWaitableObject {
public:
    virtual ~IWinWaitableObject() = default;
    virtual HANDLE GetHandle() = 0;
    // Tests without blocking.
    virtual bool IsSignalled() = 0;
};

// A manual-reset event, created non-signalled, through the waitable interface.
class CWinWaitableManualEvent : public IWinWaitableObject {
public:
    CWinWaitableManualEvent() : event_(true, false) {}
    HANDLE GetHandle() override { return event_.get(); }
    bool IsSignalled() override { return event_.wait(0); }
    win_event_t& event() { return event_; }

private:
    win_event_t event_;
};

// What `wait` of an event waits for INFINITE: 21 days, in milliseconds.
constexpr DWORD kEventInfiniteWaitMs = 1814400000;

}  // namespace win
