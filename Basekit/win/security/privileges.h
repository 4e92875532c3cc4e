#pragma once
// Token privileges: the backup privilege enabled for the process or for an
// impersonating thread, with a count of its holders per owner.
//
//   auto holder = win::privileges::CPrivilegeManager::Instance().AcquireBackupPrivilege(
//       &win::privileges::OpenProcessTokenForAdjust, GetCurrentProcessId());
//   ... the operation that needs the privilege ...
//   // dropping the holder only counts it down: the privilege stays enabled.
#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "Basekit/synch/win_handle.h"

namespace win::privileges {

// The privilege names by index 0 to 34; anything else throws exc::runtime_exc_t.
std::u16string GetPrivilegeName(std::int32_t index);
constexpr std::int32_t kBackupPrivilegeIndex = 16;

// The token openers: the current process's or the current thread's token with
// TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY. Throw exc::win_sys_exc_t; a thread
// that does not impersonate has no token (ERROR_NO_TOKEN).
void OpenProcessTokenForAdjust(win::win_handle_t& token);
void OpenThreadTokenForAdjust(win::win_handle_t& token);
using token_opener_t = void (*)(win::win_handle_t& token);

bool IsPrivilegeEnabled(HANDLE token, std::uint64_t luid);
// False when it was enabled already, or when enabling failed (logged).
bool EnablePrivilege(HANDLE token, std::uint64_t luid);

// The backup privilege's name for log texts, or "16".
std::string PrivilegeNameForLog();

// One counted holder of a privilege for an owner (a process or thread id).
class CPrivilege {
public:
    CPrivilege(std::uint64_t luid, std::uint32_t owner) : luid_(luid), owner_(owner) {}
    ~CPrivilege();
    CPrivilege(const CPrivilege&) = delete;
    CPrivilege& operator=(const CPrivilege&) = delete;

    std::uint64_t luid() const { return luid_; }
    std::uint32_t owner() const { return owner_; }

private:
    std::uint64_t luid_;
    std::uint32_t owner_;
};

class CPrivilegeManager {
public:
    // The process's manager, made on first use and never destroyed.
    static CPrivilegeManager& Instance();

    std::uint64_t GetBackupPrivilegeLuid();
    // Enables the backup privilege in the token that `opener` opens, unless a
    // holder for (privilege, owner) was counted before, and counts a holder.
    // Empty when the privilege was enabled already or could not be enabled.
    // Never throws.
    boost::shared_ptr<CPrivilege> AcquireBackupPrivilege(token_opener_t opener, std::uint32_t owner) noexcept;

    // The holder count of (luid, owner); 0 when there is no entry.
    std::uint64_t HolderCount(std::uint64_t luid, std::uint32_t owner);

private:
    friend class CPrivilege;
    CPrivilegeManager() = default;
    std::uint64_t LuidLocked(std::int32_t index);
    void Release(std::uint64_t luid, std::uint32_t owner);

    std::mutex lock_;
    std::map<std::int32_t, std::uint64_t> luids_;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> holders_;
};

}  // namespace win::privileges
