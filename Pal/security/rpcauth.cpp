/*
 * Gives server code the identity of the client whose RPC call runs on the current thread. A
 * ScopedRpcCaller puts that identity in a thread-local slot for the length of a scope;
 * RpcGetAuthorizationContextForClient copies it into a handle object, and
 * AuthzGetInformationFromContext lays the user's or the groups' SIDs out in a buffer of the
 * caller. The context holds its own copy, so it can still be read after the scope has ended, until
 * RpcFreeAuthorizationContext closes the handle.
 */
#include <cstring>
#include <optional>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/security/authz.h"
#include "Pal/security/internal.h"

namespace {

thread_local std::optional<pal::rpc::Caller> t_caller;

class AuthzContext : public pal::KernelObject {
public:
    explicit AuthzContext(pal::rpc::Caller caller) : caller(std::move(caller)) {}
    pal::rpc::Caller caller;
};

}  // namespace

using pal::Fail;

namespace pal::rpc {

// The old caller is saved before the slot is overwritten, so scopes nest. They must end on the
// thread that made them and in reverse order, or a wrong caller is put back.
ScopedRpcCaller::ScopedRpcCaller(Caller caller) : hadPrevious_(t_caller.has_value()) {
    if (hadPrevious_) previous_ = *t_caller;
    t_caller = std::move(caller);
}

ScopedRpcCaller::~ScopedRpcCaller() {
    if (hadPrevious_)
        t_caller = std::move(previous_);
    else
        t_caller.reset();
}

}  // namespace pal::rpc

LONG RpcGetAuthorizationContextForClient(RPC_BINDING_HANDLE, BOOL impersonateOnReturn, PVOID, LARGE_INTEGER*, LUID,
                                         DWORD, PVOID, PVOID* authzClientContext) {
    if (!authzClientContext || impersonateOnReturn) return ERROR_INVALID_PARAMETER;
    if (!t_caller) return RPC_S_NO_CALL_ACTIVE;
    *authzClientContext = pal::InsertHandle(std::make_shared<AuthzContext>(*t_caller));
    return 0;
}

LONG RpcFreeAuthorizationContext(PVOID* authzClientContext) {
    if (!authzClientContext) return ERROR_INVALID_PARAMETER;
    if (!pal::ReferenceHandleAs<AuthzContext>(*authzClientContext)) return ERROR_INVALID_HANDLE;
    CloseHandle(*authzClientContext);
    *authzClientContext = nullptr;
    return 0;
}

BOOL AuthzGetInformationFromContext(AUTHZ_CLIENT_CONTEXT_HANDLE context, AUTHZ_CONTEXT_INFORMATION_CLASS infoClass,
                                    DWORD bufferSize, PDWORD sizeRequired, PVOID buffer) {
    if (!sizeRequired) return Fail(ERROR_INVALID_PARAMETER);
    auto ctx = pal::ReferenceHandleAs<AuthzContext>(context);
    if (!ctx) return pal::Fail(ERROR_INVALID_HANDLE);
    const auto& caller = ctx->caller;
    std::size_t fixed = 0;
    std::vector<const std::vector<BYTE>*> sids;
    if (infoClass == AuthzContextInfoUserSid) {
        fixed = sizeof(TOKEN_USER);
        sids.push_back(&caller.user);
    } else if (infoClass == AuthzContextInfoGroupsSids) {
        // One entry is counted even without groups, as TOKEN_GROUPS declares one. With 8-byte
        // pointers, two groups with SIDs of 12 and 16 bytes need 8 + 2 * 16 + 12 + 16 = 68 bytes.
        fixed = offsetof(TOKEN_GROUPS, Groups) +
                sizeof(SID_AND_ATTRIBUTES) * std::max<std::size_t>(caller.groups.size(), 1);
        for (const auto& g : caller.groups) sids.push_back(&g.sid);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::size_t needed = fixed;
    for (const auto* s : sids) needed += s->size();
    *sizeRequired = static_cast<DWORD>(needed);
    // The size is already stored here, so a first call without a buffer learns how much to
    // allocate.
    if (!buffer || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* base = static_cast<std::uint8_t*>(buffer);
    std::memset(base, 0, needed);
    std::size_t at = fixed;
    std::vector<PSID> placed;
    for (const auto* s : sids) {
        if (!s->empty()) std::memcpy(base + at, s->data(), s->size());
        // These pointers lead into the caller's own buffer; a copy of it elsewhere would still
        // point here.
        placed.push_back(base + at);
        at += s->size();
    }
    if (infoClass == AuthzContextInfoUserSid) {
        reinterpret_cast<TOKEN_USER*>(base)->User.Sid = placed[0];
    } else {
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(base);
        groups->GroupCount = static_cast<DWORD>(caller.groups.size());
        for (std::size_t i = 0; i < caller.groups.size(); ++i) {
            groups->Groups[i].Sid = placed[i];
            groups->Groups[i].Attributes = caller.groups[i].attributes;
        }
    }
    return TRUE;
}
