// Access tokens: the process token built from the security database, the
// impersonation tokens of threads, privileges and group membership.
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/capability.h>

#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/process/processhandles.h"
#include "Pal/security/internal.h"

namespace pal::security {
namespace {

std::mutex g_processTokenLock;
std::shared_ptr<TokenData> g_processToken;
thread_local std::shared_ptr<TokenData> t_threadToken;

std::shared_ptr<TokenData> BuildProcessToken() {
    const Database db = LoadDatabase();
    auto token = std::make_shared<TokenData>();
    token->user = db.tokenUser.empty() ? *SidFromText(u"S-1-5-18") : db.tokenUser;
    token->groups = db.tokenGroups;
    for (const auto& p : db.tokenPrivileges) {
        LUID_AND_ATTRIBUTES la{};
        la.Luid.LowPart = PrivilegeLuid(p.name);
        la.Attributes = p.attributes & (SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT);
        token->privileges.push_back(la);
    }
    token->type = TokenPrimary;
    return token;
}

std::shared_ptr<TokenData> CopyToken(TokenData& source, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
    auto copy = std::make_shared<TokenData>();
    std::lock_guard<std::mutex> g(source.lock);
    copy->user = source.user;
    copy->groups = source.groups;
    copy->privileges = source.privileges;
    copy->type = type;
    copy->level = level;
    copy->network = source.network;
    return copy;
}

bool SameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

ACCESS_MASK MapAccess(DWORD desired) {
    ACCESS_MASK access = desired;
    if (access & 0x10000000) access |= TOKEN_ALL_ACCESS;  // GENERIC_ALL
    if (access & 0x80000000) access |= TOKEN_QUERY;       // GENERIC_READ
    if (access & 0x40000000) access |= TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT;
    if (access & 0x02000000) access |= TOKEN_ALL_ACCESS;  // MAXIMUM_ALLOWED
    return access;
}

// Fills `buffer` with a SID-carrying structure: the fixed part first, the SIDs after it.
// 0, or ERROR_INSUFFICIENT_BUFFER with the size needed in *returnLength.
template <class Fill>
[[nodiscard]] DWORD PutInformation(std::size_t fixed, const std::vector<const SidBytes*>& sids, LPVOID buffer,
                                   DWORD length, PDWORD returnLength, Fill fill) {
    std::size_t needed = fixed;
    for (const SidBytes* s : sids) needed += s->size();
    if (returnLength) *returnLength = static_cast<DWORD>(needed);
    if (!buffer || length < needed) return ERROR_INSUFFICIENT_BUFFER;
    auto* base = static_cast<std::uint8_t*>(buffer);
    std::memset(base, 0, needed);
    std::vector<PSID> placed;
    std::size_t at = fixed;
    for (const SidBytes* s : sids) {
        std::memcpy(base + at, s->data(), s->size());
        placed.push_back(base + at);
        at += s->size();
    }
    fill(base, placed);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD TokenOf(HANDLE token, ACCESS_MASK needed, std::shared_ptr<TokenObject>& out) {
    out = ReferenceHandleAs<TokenObject>(token);
    if (!out) return ERROR_INVALID_HANDLE;
    if ((out->access & needed) != needed) {
        out.reset();
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

std::shared_ptr<TokenData> ProcessToken() {
    std::lock_guard<std::mutex> g(g_processTokenLock);
    if (!g_processToken) g_processToken = BuildProcessToken();
    return g_processToken;
}

std::shared_ptr<TokenData> ThreadToken() { return t_threadToken; }

std::shared_ptr<TokenData> EffectiveToken() {
    if (auto t = ThreadToken()) return t;
    return ProcessToken();
}

std::shared_ptr<TokenData> CopyTokenData(TokenData& source, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
    return CopyToken(source, type, level);
}

void AssignThreadToken(std::shared_ptr<TokenData> token) { t_threadToken = std::move(token); }

void ResetProcessToken() {
    std::lock_guard<std::mutex> g(g_processTokenLock);
    g_processToken.reset();
}

void ApplyCapability(DWORD luid) {
    // The backup privilege reads any file: CAP_DAC_READ_SEARCH, when permitted.
    if (luid != 17) return;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    const unsigned bit = CAP_DAC_READ_SEARCH;
    if (!(data[bit / 32].permitted & (1u << (bit % 32)))) return;
    if (data[bit / 32].effective & (1u << (bit % 32))) return;
    data[bit / 32].effective |= 1u << (bit % 32);
    ::syscall(SYS_capset, &header, data);
}

}  // namespace pal::security

using namespace pal::security;
using pal::Fail;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD pid = pal::ProcessIdOfHandle(process);
    if (pid == 0) return Fail(ERROR_INVALID_HANDLE);
    if (pid != static_cast<DWORD>(::getpid())) return Fail(ERROR_ACCESS_DENIED);
    *token = pal::InsertHandle(std::make_shared<TokenObject>(ProcessToken(), MapAccess(desiredAccess)));
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token) {
    if (!token) return Fail(ERROR_INVALID_PARAMETER);
    if (thread != pal::CurrentThreadPseudoHandle()) return Fail(ERROR_INVALID_HANDLE);
    auto data = ThreadToken();
    if (!data) return Fail(ERROR_NO_TOKEN);
    *token = pal::InsertHandle(std::make_shared<TokenObject>(data, MapAccess(desiredAccess)));
    return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    if (level < SecurityAnonymous || level > SecurityDelegation) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    t_threadToken = CopyToken(*ProcessToken(), TokenImpersonation, level);
    return TRUE;
}

BOOL RevertToSelf() {
    t_threadToken.reset();
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID information, DWORD length,
                         PDWORD returnLength) {
    if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<TokenObject> obj;
    if (DWORD e = TokenOf(token, TOKEN_QUERY, obj)) return Fail(e);
    TokenData& t = *obj->data;
    std::lock_guard<std::mutex> g(t.lock);
    DWORD e = ERROR_SUCCESS;
    switch (infoClass) {
        case TokenUser:
            e = PutInformation(sizeof(TOKEN_USER), {&t.user}, information, length, returnLength,
                               [](std::uint8_t* base, const std::vector<PSID>& sids) {
                                   auto* u = reinterpret_cast<TOKEN_USER*>(base);
                                   u->User.Sid = sids[0];
                                   u->User.Attributes = 0;
                               });
            break;
        case TokenGroups: {
            std::vector<const SidBytes*> sids;
            for (const auto& grp : t.groups) sids.push_back(&grp.sid);
            const std::size_t fixed = offsetof(TOKEN_GROUPS, Groups) +
                                      sizeof(SID_AND_ATTRIBUTES) * std::max<std::size_t>(t.groups.size(), 1);
            e = PutInformation(fixed, sids, information, length, returnLength,
                               [&t](std::uint8_t* base, const std::vector<PSID>& placed) {
                                   auto* groups = reinterpret_cast<TOKEN_GROUPS*>(base);
                                   groups->GroupCount = static_cast<DWORD>(placed.size());
                                   for (std::size_t i = 0; i < placed.size(); ++i) {
                                       groups->Groups[i].Sid = placed[i];
                                       groups->Groups[i].Attributes = t.groups[i].attributes;
                                   }
                               });
            break;
        }
        case TokenPrivileges: {
            const std::size_t fixed = offsetof(TOKEN_PRIVILEGES, Privileges) +
                                      sizeof(LUID_AND_ATTRIBUTES) * std::max<std::size_t>(t.privileges.size(), 1);
            e = PutInformation(fixed, {}, information, length, returnLength,
                               [&t](std::uint8_t* base, const std::vector<PSID>&) {
                                   auto* p = reinterpret_cast<TOKEN_PRIVILEGES*>(base);
                                   p->PrivilegeCount = static_cast<DWORD>(t.privileges.size());
                                   for (std::size_t i = 0; i < t.privileges.size(); ++i)
                                       p->Privileges[i] = t.privileges[i];
                               });
            break;
        }
        case TokenType:
            *returnLength = sizeof(DWORD);
            if (!information || length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            *static_cast<DWORD*>(information) = t.type;
            return TRUE;
        case TokenImpersonationLevel:
            if (t.type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
            *returnLength = sizeof(DWORD);
            if (!information || length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
            *static_cast<DWORD*>(information) = t.level;
            return TRUE;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    if (e) return Fail(e);
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
    if (!disableAllPrivileges && !newState) return Fail(ERROR_INVALID_PARAMETER);
    const ACCESS_MASK needed = TOKEN_ADJUST_PRIVILEGES | (previousState ? TOKEN_QUERY : 0);
    std::shared_ptr<TokenObject> obj;
    if (DWORD e = TokenOf(token, needed, obj)) return Fail(e);
    TokenData& t = *obj->data;
    std::lock_guard<std::mutex> g(t.lock);

    // What changes, and the previous state of what changes.
    std::vector<std::pair<std::size_t, DWORD>> changes;  // index in the token, new enabled bit
    bool notAll = false;
    if (disableAllPrivileges) {
        for (std::size_t i = 0; i < t.privileges.size(); ++i)
            if (t.privileges[i].Attributes & SE_PRIVILEGE_ENABLED) changes.push_back({i, 0});
    } else {
        for (DWORD k = 0; k < newState->PrivilegeCount; ++k) {
            const auto& want = newState->Privileges[k];
            bool held = false;
            for (std::size_t i = 0; i < t.privileges.size(); ++i) {
                if (!SameLuid(t.privileges[i].Luid, want.Luid)) continue;
                held = true;
                const DWORD enable = want.Attributes & SE_PRIVILEGE_ENABLED;
                if ((t.privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != enable) changes.push_back({i, enable});
            }
            if (!held) notAll = true;
        }
    }
    if (previousState) {
        const std::size_t size = offsetof(TOKEN_PRIVILEGES, Privileges) +
                                 sizeof(LUID_AND_ATTRIBUTES) * std::max<std::size_t>(changes.size(), 1);
        if (returnLength) *returnLength = static_cast<DWORD>(size);
        if (bufferLength < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
        previousState->PrivilegeCount = static_cast<DWORD>(changes.size());
        for (std::size_t k = 0; k < changes.size(); ++k) previousState->Privileges[k] = t.privileges[changes[k].first];
    }
    for (const auto& [i, enable] : changes) {
        auto& p = t.privileges[i];
        p.Attributes = (p.Attributes & ~SE_PRIVILEGE_ENABLED) | enable;
        if (enable && &t == ProcessToken().get()) ApplyCapability(p.Luid.LowPart);
    }
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
    if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsLocalSystemName(LoadDatabase(), systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
    const DWORD value = PrivilegeLuid(name);
    if (!value) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    luid->LowPart = value;
    luid->HighPart = 0;
    return TRUE;
}

BOOL LookupPrivilegeNameW(LPCWSTR systemName, PLUID luid, LPWSTR name, LPDWORD nameSize) {
    if (!luid || !nameSize) return Fail(ERROR_INVALID_PARAMETER);
    const char16_t* text = luid->HighPart == 0 ? PrivilegeNameOf(luid->LowPart) : nullptr;
    if (!text) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    const std::u16string s(text);
    if (!name || *nameSize < s.size() + 1) {
        *nameSize = static_cast<DWORD>(s.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(s.begin(), s.end(), name);
    name[s.size()] = 0;
    *nameSize = static_cast<DWORD>(s.size());
    return TRUE;
}

BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET requiredPrivileges, LPBOOL result) {
    if (!requiredPrivileges || !result) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<TokenObject> obj;
    if (DWORD e = TokenOf(token, TOKEN_QUERY, obj)) return Fail(e);
    TokenData& t = *obj->data;
    std::lock_guard<std::mutex> g(t.lock);
    DWORD enabledCount = 0;
    for (DWORD k = 0; k < requiredPrivileges->PrivilegeCount; ++k) {
        auto& want = requiredPrivileges->Privilege[k];
        want.Attributes &= ~SE_PRIVILEGE_USED_FOR_ACCESS;
        for (const auto& p : t.privileges) {
            if (SameLuid(p.Luid, want.Luid) && (p.Attributes & SE_PRIVILEGE_ENABLED)) {
                want.Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
                ++enabledCount;
                break;
            }
        }
    }
    if (requiredPrivileges->Control & PRIVILEGE_SET_ALL_NECESSARY)
        *result = enabledCount == requiredPrivileges->PrivilegeCount;
    else
        *result = enabledCount > 0;
    return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sidToCheck, BOOL* isMember) {
    if (!isMember || !IsValidSid(sidToCheck)) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<TokenData> data;
    if (token) {
        std::shared_ptr<TokenObject> obj;
        if (DWORD e = TokenOf(token, TOKEN_QUERY, obj)) return Fail(e);
        data = obj->data;
        if (data->type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
    } else {
        data = EffectiveToken();
    }
    const auto* b = static_cast<const std::uint8_t*>(sidToCheck);
    const SidBytes wanted(b, b + GetLengthSid(sidToCheck));
    std::lock_guard<std::mutex> g(data->lock);
    *isMember = FALSE;
    if (data->user == wanted) *isMember = TRUE;
    for (const auto& grp : data->groups)
        if (grp.sid == wanted && (grp.attributes & SE_GROUP_ENABLED) && !(grp.attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            *isMember = TRUE;
    return TRUE;
}
