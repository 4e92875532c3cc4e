/*
 * Closes, hands over and checks Win32 handles, and builds events on top of that ownership. A new
 * handle comes in through attach, which closes the one held before, and the event operations read
 * it back through get, which throws when nothing is held. Failed event calls become exceptions,
 * while a failed close is only logged, because closing also runs from the destructor.
 */
#include "Basekit/synch/win_handle.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"

namespace win {

win_handle_t& win_handle_t::operator=(win_handle_t&& other) noexcept {
    if (this != &other) attach(other.release());
    return *this;
}

win_handle_t::~win_handle_t() { close(); }

void win_handle_t::close() noexcept {
    if (is_valid() && !CloseHandle(handle_)) {
        // Building or logging the error may itself throw, and an exception leaving a noexcept
        // function would terminate the process.
        try {
            exc::win_sys_exc_t e("Unable to close win handle", GetLastError());
            logging::default_section().error(e);
        } catch (...) {
        }
    }
    // Nulled even when closing failed, so the destructor does not try the same handle again.
    handle_ = nullptr;
}

HANDLE win_handle_t::get() const {
    if (!is_valid()) throw exc::runtime_exc_t("Handle object is not initialized.");
    return handle_;
}

void win_handle_t::check_not_initialized() const {
    if (is_valid()) throw exc::runtime_exc_t("Handle object is already initialized.");
}

void win_handle_t::attach(HANDLE handle) noexcept {
    // The old handle is closed first, so the argument must not be the handle already held.
    close();
    handle_ = handle;
}

HANDLE win_handle_t::release() noexcept {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
}

win_event_t::win_event_t(bool manual_reset, bool initial_state) {
    HANDLE h = CreateEventA(nullptr, manual_reset, initial_state, nullptr);
    if (!h) throw exc::win_sys_exc_t("Cannot create an event object.", GetLastError());
    attach(h);
}

void win_event_t::create_named(bool manual_reset, const std::string& name) {
    // The old event is replaced only after success; a failed call leaves it in place. For a name
    // that already exists, manual_reset has no effect.
    HANDLE h = CreateEventA(nullptr, manual_reset, FALSE, name.c_str());
    if (!h) throw exc::win_sys_exc_t("Cannot create an event object.", GetLastError());
    attach(h);
}

void win_event_t::set() {
    // get() is called inside the try so that the error of an empty holder gains this context too.
    try {
        if (!SetEvent(get())) throw exc::win_sys_exc_t("SetEvent() function call failed.", GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot set an event object to the signaled state.", e);
    }
}

void win_event_t::reset() {
    try {
        if (!ResetEvent(get())) throw exc::win_sys_exc_t("ResetEvent() function call failed.", GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Cannot set an event object to the unsignaled state.", e);
    }
}

bool win_event_t::wait(DWORD milliseconds) {
    // Even INFINITE can therefore end in false, after 21 * 24 * 3600 * 1000 = 1814400000 ms.
    DWORD timeout = milliseconds == INFINITE ? kEventInfiniteWaitMs : milliseconds;
    DWORD r = WaitForSingleObject(get(), timeout);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    throw exc::win_sys_exc_t(GetLastError());
}

}  // namespace win
