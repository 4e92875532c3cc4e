#pragma once
// The security context of the client of the current RPC call, and what Authz
// tells of it.
//
// RPC calls reach this system only through interfaces that are never
// registered with the RPC run-time, so there is no RPC server here: the client
// of the "current call" is whatever pal::rpc::ScopedRpcCaller set on the calling
// thread (the dispatch seam of such an interface, and tests).
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/security/securitybaseapi.h"

using RPC_BINDING_HANDLE = void*;
using AUTHZ_CLIENT_CONTEXT_HANDLE = void*;
using PAUTHZ_CLIENT_CONTEXT_HANDLE = AUTHZ_CLIENT_CONTEXT_HANDLE*;

enum AUTHZ_CONTEXT_INFORMATION_CLASS {
    AuthzContextInfoUserSid = 1,
    AuthzContextInfoGroupsSids,
    AuthzContextInfoRestrictedSids,
    AuthzContextInfoPrivileges,
};

// Without a current call: RPC_S_NO_CALL_ACTIVE. The context is released with
// RpcFreeAuthorizationContext.
LONG RpcGetAuthorizationContextForClient(RPC_BINDING_HANDLE clientBinding, BOOL impersonateOnReturn, PVOID reserved1,
                                         LARGE_INTEGER* expirationTime, LUID reserved2, DWORD reserved3,
                                         PVOID reserved4, PVOID* authzClientContext);
LONG RpcFreeAuthorizationContext(PVOID* authzClientContext);

// AuthzContextInfoUserSid gives a TOKEN_USER, AuthzContextInfoGroupsSids a
// TOKEN_GROUPS with the attributes of each group. A buffer that is too small
// fails with ERROR_INSUFFICIENT_BUFFER and the size in *sizeRequired.
BOOL AuthzGetInformationFromContext(AUTHZ_CLIENT_CONTEXT_HANDLE context, AUTHZ_CONTEXT_INFORMATION_CLASS infoClass,
                                    DWORD bufferSize, PDWORD sizeRequired, PVOID buffer);

namespace pal::rpc {

struct CallerGroup {
    std::vector<BYTE> sid;
    DWORD attributes = 0;
};

struct Caller {
    std::vector<BYTE> user;
    std::vector<CallerGroup> groups;
};

// Makes `caller` the client of the current RPC call on this thread for the life
// of the object; the previous one (usually none) comes back afterwards.
class ScopedRpcCaller {
public:
    explicit ScopedRpcCaller(Caller caller);
    ~ScopedRpcCaller();
    ScopedRpcCaller(const ScopedRpcCaller&) = delete;
    ScopedRpcCaller& operator=(const ScopedRpcCaller&) = delete;

private:
    bool hadPrevious_;
    Caller previous_;
};

}  // namespace pal::rpc
