#pragma once
// The remote names of the process's share connections (Pal/netapi/lmuse.h),
// and their test seams.
#include <string>
#include <string_view>

#include "Pal/base/wintypes.h"

namespace pal::netapi {

// Splits a connection's remote name, "\\server" or "\\server\share" (at most
// 1024 characters; no "/" in the server, no separator in the share); false for
// any other text. NetUseAdd refuses the names this rejects.
bool ParseUseRemote(std::u16string_view remote, std::u16string& server, std::u16string& share);

// ---- test seams ----

enum class NetCall { UseAdd, UseDel, UseGetInfo };
// The next `times` calls (every call for -1, none for 0) return `status`.
void InjectNetFault(NetCall call, DWORD status, int times = -1);
void ClearNetFaults();

// The number of files and folders the system reports open on a connection
// (its reference count); no effect when there is no such connection.
void SetOpenObjectCount(std::u16string_view remote, DWORD count);
// Drops every connection of the process.
void ClearConnections();

// The credentials of the process's connection to `server` (any of its shares
// or the server itself); false when there is none.
bool ConnectionCredentials(std::u16string_view server, std::u16string& domain, std::u16string& user,
                           std::string& passwordDigest);

}  // namespace pal::netapi
