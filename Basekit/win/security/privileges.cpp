/*
 * Enables the backup privilege in a process or thread token and counts who is using it. A caller
 * asks the manager for a holder; the first request for an owner opens the token and switches the
 * privilege on, and later ones only raise the count. Dropping a holder goes back to the manager
 * and lowers the count, but neither disables the privilege nor removes the entry. One mutex guards
 * the cached LUIDs and the counts.
 */
#include "Basekit/win/security/privileges.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace win::privileges {
namespace {

// The position in this array is the public index, so the order must not change:
// kBackupPrivilegeIndex relies on entry 16 being SeBackupPrivilege.
const char16_t* const kNames[] = {
    u"SeCreateTokenPrivilege",
    u"SeAssignPrimaryTokenPrivilege",
    u"SeLockMemoryPrivilege",
    u"SeIncreaseQuotaPrivilege",
    u"SeUnsolicitedInputPrivilege",
    u"SeMachineAccountPrivilege",
    u"SeTcbPrivilege",
    u"SeSecurityPrivilege",
    u"SeTakeOwnershipPrivilege",
    u"SeLoadDriverPrivilege",
    u"SeSystemProfilePrivilege",
    u"SeSystemtimePrivilege",
    u"SeProfileSingleProcessPrivilege",
    u"SeIncreaseBasePriorityPrivilege",
    u"SeCreatePagefilePrivilege",
    u"SeCreatePermanentPrivilege",
    u"SeBackupPrivilege",
    u"SeRestorePrivilege",
    u"SeShutdownPrivilege",
    u"SeDebugPrivilege",
    u"SeAuditPrivilege",
    u"SeSystemEnvironmentPrivilege",
    u"SeChangeNotifyPrivilege",
    u"SeRemoteShutdownPrivilege",
    u"SeUndockPrivilege",
    u"SeSyncAgentPrivilege",
    u"SeEnableDelegationPrivilege",
    u"SeManageVolumePrivilege",
    u"SeImpersonatePrivilege",
    u"SeCreateGlobalPrivilege",
    u"SeTrustedCredManAccessPrivilege",
    u"SeRelabelPrivilege",
    u"SeIncreaseWorkingSetPrivilege",
    u"SeTimeZonePrivilege",
    u"SeCreateSymbolicLinkPrivilege",
};
// Catches an added or lost name, but not two names that have changed places.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 35);

// Splits the value into halves: 0x0000000100000011 gives LowPart 0x11 and HighPart 1. FromLuid
// joins them again, so a LUID survives the round trip.
LUID ToLuid(std::uint64_t value) {
    LUID luid;
    luid.LowPart = static_cast<DWORD>(value);
    luid.HighPart = static_cast<LONG>(value >> 32);
    return luid;
}

std::uint64_t FromLuid(const LUID& luid) {
    return static_cast<std::uint64_t>(luid.LowPart) |
           (static_cast<std::uint64_t>(static_cast<DWORD>(luid.HighPart)) << 32);
}

}  // namespace

std::u16string GetPrivilegeName(std::int32_t index) {
    // The cast turns negative numbers into large ones, so a single comparison rejects both ends:
    // -1 becomes 4294967295, which is above 34.
    if (static_cast<std::uint32_t>(index) >= sizeof(kNames) / sizeof(kNames[0]))
        throw exc::runtime_exc_t("Privilege value '%1' is out of allowed range.", index);
    return kNames[index];
}

void OpenProcessTokenForAdjust(win::win_handle_t& token) {
    HANDLE h = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &h))
        throw exc::win_sys_exc_t("Unable to open the access token for the current process.", GetLastError());
    token.attach(h);
}

void OpenThreadTokenForAdjust(win::win_handle_t& token) {
    HANDLE h = nullptr;
    // TRUE has the access check made against the process's own identity and not the impersonated
    // one, which may lack the right to open the token.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &h))
        throw exc::win_sys_exc_t("Unable to open the access token for the current thread.", GetLastError());
    token.attach(h);
}

bool IsPrivilegeEnabled(HANDLE token, std::uint64_t luid) {
    PRIVILEGE_SET set{};
    set.PrivilegeCount = 1;
    set.Control = 0;
    // PRIVILEGE_SET has room for one entry as declared, which is all this check needs.
    set.Privilege[0].Luid = ToLuid(luid);
    set.Privilege[0].Attributes = 0;
    BOOL result = FALSE;
    if (!PrivilegeCheck(token, &set, &result))
        throw exc::win_sys_exc_t("Failed to check whether privilege is enabled.", GetLastError());
    return result != FALSE;
}

bool EnablePrivilege(HANDLE token, std::uint64_t luid) {
    // An already enabled privilege also returns false, so the caller does not count a holder for
    // something it did not switch on.
    if (IsPrivilegeEnabled(token, luid)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Luid = ToLuid(luid);
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // AdjustTokenPrivileges reports success even when the token does not have the privilege at
    // all; only ERROR_NOT_ALL_ASSIGNED in the last error reveals that, so both must be tested.
    if (AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() != ERROR_NOT_ALL_ASSIGNED)
        return true;
    // Takes the error code before the logging calls can change it.
    const exc::win_sys_exc_t failure(GetLastError());
    logging::default_section().error(util::FormatKeepError("Failed to enable privilege '%1'.", PrivilegeNameForLog()),
                                     failure);
    return false;
}

// Catches its own failures because it is called while other errors are being logged, among them in
// a noexcept function, where a second exception would end the process.
std::string PrivilegeNameForLog() {
    try {
        return util::WideToUtf8(GetPrivilegeName(kBackupPrivilegeIndex));
    } catch (const std::exception&) {
        return "16";
    }
}

CPrivilege::~CPrivilege() {
    // An exception that left a destructor would end the process, so a failure is only logged.
    try {
        CPrivilegeManager::Instance().Release(luid_, owner_);
    } catch (const std::exception& e) {
        logging::default_section().error(util::FormatKeepError("Failed to release privilege with LUID '%1'.", luid_),
                                         e);
    }
}

CPrivilegeManager& CPrivilegeManager::Instance() {
    // Leaving the manager alive means that holders dropped late during process exit can still
    // reach it.
    static CPrivilegeManager* manager = new CPrivilegeManager();  // never destroyed
    return *manager;
}

// The caller must hold lock_, since the cache is read and written here without locking. A failed
// lookup throws before anything is stored, so the next call tries again.
std::uint64_t CPrivilegeManager::LuidLocked(std::int32_t index) {
    auto it = luids_.find(index);
    if (it != luids_.end()) return it->second;
    const std::u16string name = GetPrivilegeName(index);
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, name.c_str(), &luid))
        throw exc::win_sys_exc_t("Unable to retrieve the LUID of a privilege '%1'", util::WideToAnsiNoThrow(name),
                                 GetLastError());
    const std::uint64_t value = FromLuid(luid);
    luids_[index] = value;
    return value;
}

std::uint64_t CPrivilegeManager::GetBackupPrivilegeLuid() {
    std::lock_guard<std::mutex> guard(lock_);
    return LuidLocked(kBackupPrivilegeIndex);
}

boost::shared_ptr<CPrivilege> CPrivilegeManager::AcquireBackupPrivilege(token_opener_t opener,
                                                                        std::uint32_t owner) noexcept {
    try {
        // Held from the check to the count. Otherwise two threads could both find no entry, and
        // the slower one would see the privilege enabled and come away empty.
        std::lock_guard<std::mutex> guard(lock_);
        const std::uint64_t luid = LuidLocked(kBackupPrivilegeIndex);
        const auto key = std::make_pair(luid, owner);
        // The test is for the entry, not for a count above 0. After two acquisitions and two
        // releases the entry remains with count 0, and the next request raises it to 1 without
        // calling opener.
        if (holders_.find(key) == holders_.end()) {
            bool enabled = false;
            {
                win::win_handle_t token;
                opener(token);
                enabled = EnablePrivilege(token.get(), luid);
            }
            // Returns before an entry is made, so a later request for the same owner opens the
            // token and tries again.
            if (!enabled) return {};
        }
        ++holders_[key];
        return boost::shared_ptr<CPrivilege>(new CPrivilege(luid, owner));
    } catch (const std::exception& e) {
        logging::default_section().error(
            util::FormatKeepError("Failed to acquire privilege '%1'.", PrivilegeNameForLog()), e);
        return {};
    }
}

std::uint64_t CPrivilegeManager::HolderCount(std::uint64_t luid, std::uint32_t owner) {
    std::lock_guard<std::mutex> guard(lock_);
    // Uses find because the [] operator would add an entry, and AcquireBackupPrivilege would then
    // take the privilege as enabled.
    auto it = holders_.find({luid, owner});
    return it == holders_.end() ? 0 : it->second;
}

void CPrivilegeManager::Release(std::uint64_t luid, std::uint32_t owner) {
    std::lock_guard<std::mutex> guard(lock_);
    auto& count = holders_[{luid, owner}];
    // The count is unsigned, so the test keeps a release at 0 from wrapping to the largest value.
    if (count > 0) --count;
}

}  // namespace win::privileges
