/*
 * Connects to the local service control manager and creates, starts, stops and configures one
 * service through it. A win_svc_t gets its handle from create_tracking_driver or attach, and the
 * operations on the service refuse to run before that. Starting and stopping are requests that the
 * system completes later, so start and stop poll the state and call Wait between polls. Wait goes
 * through a process-wide hook that tests can replace.
 */
#include "Basekit/win/services/scm.h"

#include <atomic>
#include <stdexcept>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace win {
namespace {

constexpr int kPolls = 30;
constexpr DWORD kPollMs = 1000;

std::atomic<win_svc_t::sleep_fn_t> g_sleep{nullptr};

void Wait() {
    // The pointer is loaded once, so the function tested for null is the one called even if
    // another thread swaps the hook in between.
    if (win_svc_t::sleep_fn_t fn = g_sleep.load()) {
        fn(kPollMs);
        return;
    }
    Sleep(kPollMs);
}

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

void RequireHandle(SC_HANDLE handle) {
    if (!handle) throw std::runtime_error("Bad state: service not opened or created");
}

}  // namespace

// ---- the manager ----

win_scm_t::win_scm_t() {
    // If this fails the constructor throws and the destructor never runs, which is fine as there
    // is no handle to close.
    handle_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!handle_)
        throw exc::win_sys_exc_t("Cannot connect to service control manager. Host: '%1'.", Ansi(host_), GetLastError());
}

win_scm_t::~win_scm_t() {
    if (handle_) CloseServiceHandle(handle_);
}

std::u16string win_scm_t::host_text() const { return local_ ? std::u16string() : host_; }

// ---- one service ----

win_svc_t::win_svc_t(boost::shared_ptr<win_scm_t> manager) : manager_(std::move(manager)) {}

// The service handle is closed here, before the members are destroyed and this object's share of
// the manager goes with them.
win_svc_t::~win_svc_t() { release(); }

void win_svc_t::release() noexcept {
    if (handle_) CloseServiceHandle(handle_);
    handle_ = nullptr;
    name_.clear();
}

void win_svc_t::SetSleepForTest(sleep_fn_t fn) { g_sleep.store(fn); }

// Ownership passes to this object, which closes the handle later. Whatever it held before is
// closed first, so the new handle must not be the one already held.
void win_svc_t::attach(SC_HANDLE handle, const std::u16string& name) {
    release();
    handle_ = handle;
    name_ = name;
}

void win_svc_t::create_tracking_driver(LPCWSTR imagePath, DWORD startType) {
    if (!imagePath) throw std::invalid_argument("Bad argument: pszBinaryPathName");
    // The dependency list must end with two nulls: one is written in the literal, the other is the
    // literal's own terminator. The result goes to attach only on success, so a failed creation
    // leaves the object as it was.
    SC_HANDLE handle = CreateServiceW(manager_->handle(), kTrackingDriverName, kTrackingDriverDisplayName, GENERIC_ALL,
                                      SERVICE_FILE_SYSTEM_DRIVER, startType, SERVICE_ERROR_NORMAL, imagePath,
                                      kTrackingDriverGroup, nullptr, u"FltMgr\0", nullptr, nullptr);
    if (!handle)
        throw exc::win_sys_exc_t("Failed to create service '%1'. %2", Ansi(kTrackingDriverName),
                                 Ansi(manager_->host_text()), GetLastError());
    attach(handle, kTrackingDriverName);
}

void win_svc_t::start() {
    if (!handle_)
        throw exc::runtime_exc_t("Bad state: service '%1'  is not opened or created. %2", Ansi(name_),
                                 Ansi(manager_->host_text()));
    if (!StartServiceA(handle_, 0, nullptr))
        throw exc::win_sys_exc_t("Failed to start service '%1'. %2", Ansi(name_), Ansi(manager_->host_text()),
                                 GetLastError());
    // Zero is no valid service state, so if even the first query fails the loop does not mistake
    // the service for a running one.
    SERVICE_STATUS status{};
    for (int poll = 0; poll < kPolls; ++poll) {
        QueryServiceStatus(handle_, &status);  // a failed query leaves the last state
        if (status.dwCurrentState == SERVICE_RUNNING) return;
        Wait();
    }
    throw exc::runtime_exc_t("Timed out to start service '%1'. %2", Ansi(name_), Ansi(manager_->host_text()));
}

void win_svc_t::stop() {
    // Carried from the first loop into the second and never reset. After 10 waits for a pending
    // state, 20 are left for the stop.
    int waits = 0;
    std::uint32_t state = query_state();
    while (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
        // Checked only while the state is still pending, so a service that settles after the 30th
        // wait is not reported as timed out here.
        if (waits == kPolls)
            throw exc::runtime_exc_t("Timed out to stop service '%1' (service is in PENDING state).",
                                     util::WideToUtf8(name_));
        Wait();
        ++waits;
        state = query_state();
    }
    if (state == SERVICE_STOPPED) return;

    SERVICE_STATUS status{};
    if (!ControlService(handle_, SERVICE_CONTROL_STOP, &status)) {
        // Saved at once, because later calls may overwrite the last error before it is reported.
        const DWORD code = GetLastError();
        // The service stopped by itself between the query above and the request, which is the
        // wanted result.
        if (code == ERROR_SERVICE_NOT_ACTIVE) return;
        // A service that cannot take the request now is tolerated unless it is starting: one
        // already on its way down, for example, is simply waited for below.
        if (code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || status.dwCurrentState == SERVICE_START_PENDING)
            throw exc::win_sys_exc_t("Failed to stop service '%1'. %2", Ansi(name_), Ansi(manager_->host_text()), code);
    }
    for (; waits < kPolls; ++waits) {
        if (query_state() == SERVICE_STOPPED) return;
        Wait();
    }
    // One more look after the last wait. It is also the only look when the first loop has used up
    // all 30 waits.
    if (query_state() == SERVICE_STOPPED) return;
    throw exc::runtime_exc_t("Timed out to stop service '%1'.", util::WideToUtf8(name_));
}

std::uint32_t win_svc_t::query_state() {
    RequireHandle(handle_);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle_, &status))
        throw exc::win_sys_exc_t("Failed to query state of the service '%1'. %2", Ansi(name_),
                                 Ansi(manager_->host_text()), GetLastError());
    return status.dwCurrentState;
}

win_svc_config_t win_svc_t::query_config() {
    RequireHandle(handle_);
    std::vector<BYTE> buffer(1024, 0);
    DWORD needed = 0;
    // Retries with the size the system asked for. It is a loop and not a single retry because the
    // configuration may grow between two calls.
    while (!QueryServiceConfigA(handle_, reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data()),
                                static_cast<DWORD>(buffer.size()), &needed)) {
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER)
            throw exc::win_sys_exc_t("Cannot query  configuration of the service '%1'. %2", Ansi(name_),
                                     Ansi(manager_->host_text()), code);
        buffer.assign(needed, 0);
    }
    // The text pointers in the record point into buffer, so every text is converted into a string
    // of its own before buffer goes away.
    const auto* record = reinterpret_cast<const QUERY_SERVICE_CONFIGA*>(buffer.data());
    auto wide = [](LPCSTR text) { return text ? util::AnsiToWide(text) : std::u16string(); };
    win_svc_config_t config;
    config.service_type = record->dwServiceType;
    config.start_type = record->dwStartType;
    config.error_control = record->dwErrorControl;
    config.binary_path_name = wide(record->lpBinaryPathName);
    config.load_order_group = wide(record->lpLoadOrderGroup);
    config.tag_id = record->dwTagId;
    // The list is a run of null-terminated names closed by an empty one. For "FltMgr" the step is
    // 6 + 1 = 7 characters, which lands on the empty name and ends the loop; a null list gives no
    // entries.
    for (LPCSTR entry = record->lpDependencies; entry && *entry; entry += std::char_traits<char>::length(entry) + 1)
        config.dependencies.push_back(wide(entry));
    config.service_start_name = wide(record->lpServiceStartName);
    config.display_name = wide(record->lpDisplayName);
    return config;
}

void win_svc_t::set_start_type(DWORD startType) {
    RequireHandle(handle_);
    // SERVICE_NO_CHANGE and the null pointers tell the system to keep the other settings.
    if (!ChangeServiceConfigW(handle_, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr))
        throw exc::win_sys_exc_t("Failed to set new service start type (%1) for service '%2'. %3",
                                 std::to_string(startType), Ansi(name_), Ansi(manager_->host_text()), GetLastError());
}

}  // namespace win
