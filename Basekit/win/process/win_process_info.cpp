#include "Basekit/win/process/win_process_info.h"

#include <boost/make_shared.hpp>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/synch/win_handle.h"

namespace win {

static_assert(offsetof(CWinProcessInfo, hProcess) == offsetof(PROCESS_INFORMATION, hProcess));
static_assert(offsetof(CWinProcessInfo, hThread) == offsetof(PROCESS_INFORMATION, hThread));
static_assert(offsetof(CWinProcessInfo, dwProcessId) == offsetof(PROCESS_INFORMATION, dwProcessId));
static_assert(offsetof(CWinProcessInfo, dwThreadId) == offsetof(PROCESS_INFORMATION, dwThreadId));

namespace {

void CloseIfHeld(HANDLE& handle) noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

CWinProcessInfo::~CWinProcessInfo() { Release(); }

void CWinProcessInfo::Release() noexcept {
    CloseIfHeld(hThread);
    CloseIfHeld(hProcess);
}

boost::shared_ptr<win_handle_t> CWinProcessInfo::DuplicateProcessHandle() const {
    try {
        HANDLE duplicate = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), hProcess, GetCurrentProcess(), &duplicate, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            throw exc::win_sys_exc_t("Failed to duplicate handle.", GetLastError());
        return boost::make_shared<win_handle_t>(duplicate);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to duplicate process handle.", e);
    }
}

bool CWinProcessInfo::WaitForExit(std::int32_t milliseconds) const {
    try {
        const DWORD rc = WaitForSingleObject(hProcess, static_cast<DWORD>(milliseconds));
        if (rc == WAIT_OBJECT_0) return true;
        if (rc == WAIT_TIMEOUT) return false;
        throw exc::win_sys_exc_t(GetLastError());
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to check whether process '%1' finished.", std::to_string(dwProcessId), e);
    }
}

}  // namespace win
