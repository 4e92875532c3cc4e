// New-credentials logons, token duplication and impersonation of a token.
#include "Pal/base/faults.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/security/internal.h"
#include "Pal/security/netlogon.h"

namespace pal::security {
namespace {

// Armed through InjectLogonFault. The calls below take a fault only after their argument checks,
// so an invalid call does not use one up.
FaultTable<LogonCall> g_faults;

// Adds the specific rights that a generic request stands for; the requested bits themselves stay
// set. A request of 0x80000000 thus becomes 0x80000000 | TOKEN_QUERY.
ACCESS_MASK MapTokenAccess(DWORD desired) {
    ACCESS_MASK access = desired;
    if (access & 0x10000000) access |= TOKEN_ALL_ACCESS;  // GENERIC_ALL
    if (access & 0x80000000) access |= TOKEN_QUERY;       // GENERIC_READ
    if (access & 0x40000000) access |= TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT;
    if (access & 0x02000000) access |= TOKEN_ALL_ACCESS;  // MAXIMUM_ALLOWED
    return access;
}

}  // namespace

// Looks only at the impersonation token, not at the process's token, so null means either no
// impersonation or a token without network credentials. The result is shared and const, so it
// stays usable after the lock is released.
std::shared_ptr<const NetworkCredentials> ThreadNetworkCredentials() {
    auto token = ThreadToken();
    if (!token) return nullptr;
    std::lock_guard<std::mutex> g(token->lock);
    return token->network;
}

std::u16string LocalMachineName() { return MachineName(LoadDatabase()); }

// Builds an impersonation token for an account given as "name", ".\name" or "domain\name"; the
// first two resolve to the machine's own name. An unknown account is no error: the token then
// carries the null SID S-1-0-0 and no account groups.
DWORD CreateNetworkLogonToken(std::u16string_view account, HANDLE& token) {
    token = nullptr;
    const Database db = LoadDatabase();
    const std::size_t slash = account.find(u'\\');
    std::u16string domain = slash == std::u16string_view::npos ? std::u16string()
                                                               : std::u16string(account.substr(0, slash));
    const std::u16string_view name = slash == std::u16string_view::npos ? account : account.substr(slash + 1);
    // A name without a domain, or with ".", is one of the machine's own accounts; nothing else.
    if (domain.empty() || domain == u".") domain = MachineName(db);
    // Points into db, which therefore has to stay alive until the groups have been read.
    const Account* found = nullptr;
    for (const auto& a : db.accounts) {
        // Name and domain must both match, ignoring ASCII case, and groups or other non-user
        // entries are skipped.
        if (a.use != SidTypeUser || !EqualNoCaseAscii(name, a.name) || !EqualNoCaseAscii(domain, a.domain)) continue;
        found = &a;
        break;
    }
    auto data = std::make_shared<TokenData>();
    data->user = found ? found->sid : *SidFromText(u"S-1-0-0");
    constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    if (found)
        for (auto& group : GroupsOf(db, found->sid)) data->groups.push_back({std::move(group), kEnabled});
    // Everyone, Network and Authenticated Users are added to each token made here, whether or not
    // the account was found.
    for (const char16_t* everyLogon : {u"S-1-1-0", u"S-1-5-2", u"S-1-5-11"})
        data->groups.push_back({*SidFromText(everyLogon), kEnabled});
    data->type = TokenImpersonation;
    data->level = SecurityImpersonation;
    token = pal::InsertHandle(std::make_shared<TokenObject>(data, TOKEN_ALL_ACCESS));
    return ERROR_SUCCESS;
}

void InjectLogonFault(LogonCall call, DWORD error, int times) { g_faults.Inject(call, error, times); }

void ClearLogonFaults() { g_faults.Clear(); }

}  // namespace pal::security

using namespace pal::security;
using pal::Fail;

BOOL LogonUserExW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                  PHANDLE token, PSID* logonSid, PVOID* profileBuffer, LPDWORD profileLength, PVOID) {
    // Outputs are cleared before any check, so a failed call leaves no stale handle. The logon SID
    // and profile stay null on success as well.
    if (token) *token = nullptr;
    if (logonSid) *logonSid = nullptr;
    if (profileBuffer) *profileBuffer = nullptr;
    if (profileLength) *profileLength = 0;
    if (!userName || !token) return Fail(ERROR_INVALID_PARAMETER);
    // No other logon type is supported, and the name and password are not verified here; they are
    // just stored in the token.
    if (logonType != LOGON32_LOGON_NEW_CREDENTIALS) return Fail(ERROR_NOT_SUPPORTED);
    if (logonProvider != LOGON32_PROVIDER_WINNT50 && logonProvider != LOGON32_PROVIDER_DEFAULT)
        return Fail(ERROR_INVALID_PARAMETER);
    if (auto e = g_faults.Take(LogonCall::LogonUser)) return Fail(*e);

    // The local identity stays the caller's; only remote resources see the credentials.
    auto data = CopyTokenData(*EffectiveToken(), TokenPrimary, SecurityAnonymous);
    // Filled in completely before it is attached, because the token holds it as const. A null
    // domain or password leaves that field at its default.
    auto creds = std::make_shared<NetworkCredentials>();
    creds->user = userName;
    if (domain) creds->domain = domain;
    if (password) creds->password = password;
    data->network = std::move(creds);
    *token = pal::InsertHandle(std::make_shared<TokenObject>(data, TOKEN_ALL_ACCESS));
    return TRUE;
}

BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token) {
    return LogonUserExW(userName, domain, password, logonType, logonProvider, token, nullptr, nullptr, nullptr,
                        nullptr);
}

// Makes an independent token with its own handle. The source handle needs TOKEN_DUPLICATE, and the
// level must be in range even for a primary token, which then ignores it.
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
    if (!newToken) return Fail(ERROR_INVALID_PARAMETER);
    *newToken = nullptr;
    if (type != TokenPrimary && type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
    if (level < SecurityAnonymous || level > SecurityDelegation) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    std::shared_ptr<TokenObject> obj;
    if (DWORD e = TokenOf(existingToken, TOKEN_DUPLICATE, obj)) return Fail(e);
    // An impersonation token cannot be raised above its own level.
    if (obj->data->type == TokenImpersonation && level > obj->data->level) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    if (auto e = g_faults.Take(LogonCall::DuplicateToken)) return Fail(*e);
    // Zero asks for the same access as the source handle; anything else is mapped from generic
    // rights.
    const ACCESS_MASK access = desiredAccess == 0 ? obj->access : MapTokenAccess(desiredAccess);
    auto copy = CopyTokenData(*obj->data, type, type == TokenImpersonation ? level : SecurityAnonymous);
    *newToken = pal::InsertHandle(std::make_shared<TokenObject>(copy, access));
    return TRUE;
}

BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, PHANDLE newToken) {
    // Asks for exactly the rights that ImpersonateLoggedOnUser needs from an impersonation token.
    return DuplicateTokenEx(existingToken, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, level, TokenImpersonation,
                            newToken);
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
    auto obj = pal::ReferenceHandleAs<TokenObject>(token);
    if (!obj) return pal::Fail(ERROR_INVALID_HANDLE);
    const bool primary = obj->data->type == TokenPrimary;
    // A primary token has to be copied first, hence TOKEN_DUPLICATE; an impersonation token is
    // used directly and needs TOKEN_IMPERSONATE.
    const ACCESS_MASK needed = TOKEN_QUERY | (primary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((obj->access & needed) != needed) return Fail(ERROR_ACCESS_DENIED);
    // Anonymous and identification tokens are refused. A primary token has no such test, since its
    // copy is created at SecurityImpersonation.
    if (!primary && obj->data->level < SecurityImpersonation) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
    if (auto e = g_faults.Take(LogonCall::ImpersonateLoggedOnUser)) return Fail(*e);
    // A primary token is impersonated through a copy; an impersonation token is used itself.
    AssignThreadToken(primary ? CopyTokenData(*obj->data, TokenImpersonation, SecurityImpersonation) : obj->data);
    return TRUE;
}
