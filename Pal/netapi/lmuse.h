#pragma once
// Connections to shares of other computers ("uses"), as the net use command makes them.
//
// The connections of this platform belong to the process. Only connections
// without a local device are made. A connection is made to "\\server\share"
// or, for every share of a server, to "\\server"; the server and share must
// exist on the host (the share table, Pal/files/hostpaths.h), otherwise
// ERROR_BAD_NETPATH or ERROR_BAD_NET_NAME. When the host requires credentials
// for the share (Pal/netapi/shares.h) the connection is made only with them:
// wrong ones fail with ERROR_LOGON_FAILURE, none (no user name, and a thread
// that presents no credentials of its own) with ERROR_ACCESS_DENIED.
// Connecting again with the same credentials counts one more use; with other
// credentials to the same server fails with ERROR_SESSION_CREDENTIAL_CONFLICT.
// While a connection exists, file access to the server's shares presents its
// credentials (a thread that impersonates a token with credentials presents
// the token's instead).
#include "Pal/netapi/lmcons.h"

constexpr DWORD USE_NOFORCE = 0;
constexpr DWORD USE_FORCE = 1;
constexpr DWORD USE_LOTS_OF_FORCE = 2;

constexpr DWORD USE_OK = 0;
constexpr DWORD USE_PAUSED = 1;
constexpr DWORD USE_SESSLOST = 2;
constexpr DWORD USE_DISCONN = 2;
constexpr DWORD USE_NETERR = 3;
constexpr DWORD USE_CONN = 4;
constexpr DWORD USE_RECONN = 5;

constexpr DWORD USE_WILDCARD = static_cast<DWORD>(-1);
constexpr DWORD USE_DISKDEV = 0;
constexpr DWORD USE_SPOOLDEV = 1;
constexpr DWORD USE_CHARDEV = 2;
constexpr DWORD USE_IPC = 3;

// Indices reported through the parameter-error argument of NetUseAdd.
constexpr DWORD USE_LOCAL_PARMNUM = 1;
constexpr DWORD USE_REMOTE_PARMNUM = 2;
constexpr DWORD USE_PASSWORD_PARMNUM = 3;
constexpr DWORD USE_ASGTYPE_PARMNUM = 4;
constexpr DWORD USE_USERNAME_PARMNUM = 5;
constexpr DWORD USE_DOMAINNAME_PARMNUM = 6;

struct USE_INFO_0 {
    LMSTR ui0_local;
    LMSTR ui0_remote;
};
using PUSE_INFO_0 = USE_INFO_0*;
using LPUSE_INFO_0 = USE_INFO_0*;

struct USE_INFO_1 {
    LMSTR ui1_local;
    LMSTR ui1_remote;
    LMSTR ui1_password;
    DWORD ui1_status;
    DWORD ui1_asg_type;
    DWORD ui1_refcount;
    DWORD ui1_usecount;
};
using PUSE_INFO_1 = USE_INFO_1*;
using LPUSE_INFO_1 = USE_INFO_1*;

struct USE_INFO_2 {
    LMSTR ui2_local;
    LMSTR ui2_remote;
    LMSTR ui2_password;
    DWORD ui2_status;
    DWORD ui2_asg_type;
    DWORD ui2_refcount;  // files and folders open on the connection
    DWORD ui2_usecount;  // explicit connections made to the remote name
    LMSTR ui2_username;
    LMSTR ui2_domainname;
};
using PUSE_INFO_2 = USE_INFO_2*;
using LPUSE_INFO_2 = USE_INFO_2*;

// Levels 1 and 2 (ERROR_INVALID_LEVEL otherwise). `serverName` must be null or
// empty (the local computer). A refused field is named in *parmError.
NET_API_STATUS NET_API_FUNCTION NetUseAdd(LPWSTR serverName, DWORD level, LPBYTE buffer, LPDWORD parmError);
// NERR_UseNotFound when there is no such connection; with USE_NOFORCE,
// ERROR_OPEN_FILES while files are open on it.
NET_API_STATUS NET_API_FUNCTION NetUseDel(LPWSTR serverName, LPWSTR useName, DWORD forceLevel);
// Levels 0, 1 and 2; the record is freed with NetApiBufferFree. The password is never returned.
NET_API_STATUS NET_API_FUNCTION NetUseGetInfo(LPCWSTR serverName, LPCWSTR useName, DWORD level, LPBYTE* buffer);
