#pragma once
// The record of a started child process with its two handles.
//
//   auto info = boost::make_shared<win::CWinProcessInfo>();
//   CreateProcessW(..., info->get());
//   if (!info->WaitForExit(1000)) ...
#include <cstddef>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <windows.h>

namespace win {

class win_handle_t;

// Laid out as PROCESS_INFORMATION, which CreateProcessW fills through get().
class CWinProcessInfo {
public:
    CWinProcessInfo() = default;
    // Closes the thread handle, then the process handle (each only when it is
    // neither null nor INVALID_HANDLE_VALUE), ignoring failures.
    ~CWinProcessInfo();
    CWinProcessInfo(const CWinProcessInfo&) = delete;
    CWinProcessInfo& operator=(const CWinProcessInfo&) = delete;

    // The release of the destructor; closed fields become null.
    void Release() noexcept;

    // A non-inheritable duplicate of the process handle with the same access.
    // Throws exc::win_sys_exc_t "Failed to duplicate handle." with the trace
    // entry "Failed to duplicate process handle.".
    boost::shared_ptr<win_handle_t> DuplicateProcessHandle() const;

    // True when the process has ended within `milliseconds` (INFINITE and 0 as
    // WaitForSingleObject takes them), false on time-out. Any other result
    // throws exc::win_sys_exc_t with the trace entry "Failed to check whether
    // process '%1' finished.".
    bool WaitForExit(std::int32_t milliseconds) const;

    PROCESS_INFORMATION* get() { return reinterpret_cast<PROCESS_INFORMATION*>(this); }

    HANDLE hProcess = nullptr;
    HANDLE hThread = nullptr;
    std::uint32_t dwProcessId = 0;
    std::uint32_t dwThreadId = 0;
};

static_assert(sizeof(CWinProcessInfo) == sizeof(PROCESS_INFORMATION));

}  // namespace win
