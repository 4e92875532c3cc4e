#pragma once
// The check that the client of the current RPC call belongs to the enabled
// built-in Administrators group.
#include <windows.h>

#include <authz.h>

#include <boost/shared_ptr.hpp>

namespace win::rpc {

// The Authz client context of an RPC caller; released on destruction (a
// failure is logged, never thrown).
class CRpcAuthContextHandle {
public:
    explicit CRpcAuthContextHandle(AUTHZ_CLIENT_CONTEXT_HANDLE handle) : handle_(handle) {}
    ~CRpcAuthContextHandle();
    CRpcAuthContextHandle(const CRpcAuthContextHandle&) = delete;
    CRpcAuthContextHandle& operator=(const CRpcAuthContextHandle&) = delete;

    AUTHZ_CLIENT_CONTEXT_HANDLE get() const { return handle_; }

private:
    AUTHZ_CLIENT_CONTEXT_HANDLE handle_;
};

// Whether the first entry for `sid` in the group list is enabled.
bool IsEnabledGroupMember(const TOKEN_GROUPS& groups, PSID sid);
// Throws exc::win_sys_exc_t when the caller's groups cannot be read.
bool IsCallerAdmin();
// Throws exc::win_sys_exc_t with E_ACCESSDENIED for a caller who is no administrator.
void CheckCallerIsAdmin();

}  // namespace win::rpc
