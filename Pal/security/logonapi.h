#pragma once
// Logon tokens with network credentials, token duplication and impersonation
// of a logged-on user.
//
// Only the logon that Windows makes without asking a domain controller is
// offered: LOGON32_LOGON_NEW_CREDENTIALS. Its token has the caller's own local
// identity and carries the given user, domain and password for remote
// resources only; the credentials are not checked at logon but by the remote
// side (here: the share table of the host, see Pal/netapi/shares.h) when a
// thread that impersonates the token reaches a share.
#include <cstdint>
#include <memory>
#include <string>

#include "Pal/base/wintypes.h"
#include "Pal/security/securitybaseapi.h"
#include "minwinbase.h"

constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;

constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;
constexpr DWORD LOGON32_PROVIDER_WINNT35 = 1;
constexpr DWORD LOGON32_PROVIDER_WINNT40 = 2;
constexpr DWORD LOGON32_PROVIDER_WINNT50 = 3;

// LOGON32_LOGON_NEW_CREDENTIALS with LOGON32_PROVIDER_WINNT50 (or
// LOGON32_PROVIDER_DEFAULT) gives a primary token with all access. A missing
// user or token pointer fails with ERROR_INVALID_PARAMETER, another provider
// with ERROR_INVALID_PARAMETER, another logon type with ERROR_NOT_SUPPORTED.
// The logon SID, profile and quota outputs are not produced (set to null / 0).
BOOL LogonUserExW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                  PHANDLE token, PSID* logonSid, PVOID* profileBuffer, LPDWORD profileLength, PVOID quotaLimits);
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType, DWORD logonProvider,
                PHANDLE token);

// An impersonation token copied from `existingToken` (which needs
// TOKEN_DUPLICATE); the new handle has TOKEN_IMPERSONATE | TOKEN_QUERY.
BOOL DuplicateToken(HANDLE existingToken, SECURITY_IMPERSONATION_LEVEL level, PHANDLE newToken);
// A primary or impersonation copy; `desiredAccess` 0 asks for the access of the existing handle.
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);

// The calling thread impersonates the token until RevertToSelf: a primary
// token needs TOKEN_QUERY | TOKEN_DUPLICATE, an impersonation token
// TOKEN_QUERY | TOKEN_IMPERSONATE (ERROR_ACCESS_DENIED otherwise). An
// impersonation token below SecurityImpersonation fails with ERROR_BAD_IMPERSONATION_LEVEL.
BOOL ImpersonateLoggedOnUser(HANDLE token);

namespace pal::security {

// The credentials a token presents to remote resources.
struct NetworkCredentials {
    std::u16string domain;
    std::u16string user;
    std::u16string password;
};

// What the calling thread presents to remote resources: the credentials of the
// token it impersonates, or null when it impersonates none that carries any
// (then the process's own identity is presented).
std::shared_ptr<const NetworkCredentials> ThreadNetworkCredentials();

// ---- test seams ----

enum class LogonCall { LogonUser, DuplicateToken, ImpersonateLoggedOnUser };
// The next `times` calls (every call for -1) fail with `error`.
void InjectLogonFault(LogonCall call, DWORD error, int times = -1);
void ClearLogonFaults();

}  // namespace pal::security
