#pragma once
// Shared pieces of the security facility.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/security/secdb.h"
#include "Pal/security/logonapi.h"
#include "Pal/security/securitybaseapi.h"

namespace pal::security {

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b);

// The privilege names by LUID (2 to 35); empty where there is none.
struct PrivilegeName {
    DWORD luid;
    const char16_t* name;
};
const std::vector<PrivilegeName>& PrivilegeTable();
// 0 when unknown.
DWORD PrivilegeLuid(std::u16string_view name);
const char16_t* PrivilegeNameOf(DWORD luid);

// The user rights that are no privileges ("SeServiceLogonRight" ...).
const std::vector<const char16_t*>& LogonRightNames();

struct TokenData {
    std::mutex lock;
    SidBytes user;
    std::vector<TokenGroup> groups;
    std::vector<LUID_AND_ATTRIBUTES> privileges;
    TOKEN_TYPE type = TokenPrimary;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    // Credentials for remote resources (a new-credentials logon); null otherwise.
    std::shared_ptr<const NetworkCredentials> network;
};

class TokenObject : public KernelObject {
public:
    TokenObject(std::shared_ptr<TokenData> data, ACCESS_MASK access) : data(std::move(data)), access(access) {}
    std::shared_ptr<TokenData> data;
    ACCESS_MASK access;
};

// The token object behind a handle: ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED
// when the handle lacks `needed` access.
[[nodiscard]] DWORD TokenOf(HANDLE token, ACCESS_MASK needed, std::shared_ptr<TokenObject>& out);

std::shared_ptr<TokenData> ProcessToken();
// The thread's impersonation token, or null.
std::shared_ptr<TokenData> ThreadToken();
// The effective token: the thread's, else the process's.
std::shared_ptr<TokenData> EffectiveToken();
// A copy of a token's content as a token of `type` and `level`.
std::shared_ptr<TokenData> CopyTokenData(TokenData& source, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);
// The calling thread impersonates `token` (null: reverts to the process's token).
void AssignThreadToken(std::shared_ptr<TokenData> token);

std::u16string MachineName(const Database& db);
bool IsLocalSystemName(const Database& db, LPCWSTR systemName);

// Raises the Linux capability that matches an enabled privilege, where the
// process may have it. Best effort.
void ApplyCapability(DWORD luid);

}  // namespace pal::security
