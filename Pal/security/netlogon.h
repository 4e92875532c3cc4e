#pragma once
// The access token of an account that a network logon authenticated (the
// client of an accepted NTLM context): the account, the groups that the
// security database gives it, and the groups of every network logon.
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal::security {

// An impersonation token (SecurityImpersonation, TOKEN_ALL_ACCESS) for
// "DOMAIN\name" or "name", looked up without case. An account that the
// database does not hold gets the null SID as its user and only the groups of
// every network logon: Everyone, NETWORK and Authenticated Users.
[[nodiscard]] DWORD CreateNetworkLogonToken(std::u16string_view account, HANDLE& token);

}  // namespace pal::security
