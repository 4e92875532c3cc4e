#pragma once
// The access token of an account that a network logon authenticated (the
// client of an accepted NTLM context): the account, the groups that the
// security database gives it, and the groups of every network logon.
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal::security {

// The machine's own name: the domain of its local accounts.
std::u16string LocalMachineName();

// An impersonation token (SecurityImpersonation, TOKEN_ALL_ACCESS) for
// "DOMAIN\name", looked up without case; "name" and ".\name" are the
// machine's own account of that name, never another domain's. An account that the
// database does not hold gets the null SID as its user and only the groups of
// every network logon: Everyone, NETWORK and Authenticated Users.
[[nodiscard]] DWORD CreateNetworkLogonToken(std::u16string_view account, HANDLE& token);

}  // namespace pal::security
