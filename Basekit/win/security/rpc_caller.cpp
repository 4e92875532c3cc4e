/*
 * Decides whether the client of the RPC call being served is an administrator. IsCallerAdmin gets
 * the client's Authz context from the RPC runtime, gives it to a CRpcAuthContextHandle so that it
 * is freed on return and on throw, reads the group SIDs from it and lets IsEnabledGroupMember look
 * for the Administrators SID. CheckCallerIsAdmin turns a "no" into an access-denied exception.
 */
#include "Basekit/win/security/rpc_caller.h"

#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/security/sid.h"

namespace win::rpc {

CRpcAuthContextHandle::~CRpcAuthContextHandle() {
    if (!handle_) return;
    const LONG result = RpcFreeAuthorizationContext(&handle_);
    if (result != 0)
        logging::default_section().error(
            exc::win_sys_exc_t("Failed to release auth context handle", static_cast<std::uint32_t>(result)));
}

bool IsEnabledGroupMember(const TOKEN_GROUPS& groups, PSID sid) {
    for (DWORD i = 0; i < groups.GroupCount; ++i) {
        if (!EqualSid(groups.Groups[i].Sid, sid)) continue;
        // Only a group that is enabled now counts: one that is merely enabled
        // by default may have been disabled since (or be present for deny only).
        return (groups.Groups[i].Attributes & SE_GROUP_ENABLED) != 0;
    }
    return false;
}

bool IsCallerAdmin() {
    try {
        PVOID context = nullptr;
        const LONG status = RpcGetAuthorizationContextForClient(nullptr, FALSE, nullptr, nullptr, LUID{0, 0}, 0,
                                                                nullptr, &context);
        if (status != 0) throw exc::win_sys_exc_t("Auth context not available", static_cast<std::uint32_t>(status));
        // Ownership is taken before anything below can throw or return; the raw context stays
        // usable as long as holder lives.
        const boost::shared_ptr<CRpcAuthContextHandle> holder(new CRpcAuthContextHandle(context));
        DWORD size = 0;
        // This call passes no buffer and serves only to learn the byte count, which sizes the
        // buffer for the second call. If size stays 0 there is no list to search, and the answer
        // is "no administrator".
        AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, 0, &size, nullptr);
        if (size == 0) return false;
        std::vector<BYTE> buffer(size, 0);
        if (!AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, size, &size, buffer.data()))
            throw exc::win_sys_exc_t("Client security group list retrieval failed", GetLastError());
        const auto admins = win::win_sid_t::CreateWellKnown(WinBuiltinAdministratorsSid);
        return IsEnabledGroupMember(*reinterpret_cast<const TOKEN_GROUPS*>(buffer.data()), admins->get());
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to check whether RPC client is a member of the specified built-in group.", e);
    }
}

void CheckCallerIsAdmin() {
    if (!IsCallerAdmin())
        throw exc::win_sys_exc_t("RPC client is not a member of built-in Administrators group.",
                                 static_cast<std::uint32_t>(E_ACCESSDENIED));
}

}  // namespace win::rpc
