#include "Pal/com/cosecurity.h"

#include <mutex>

#include "Pal/com/apartment.h"

namespace pal {
namespace {

std::mutex g_lock;
ComSecurity g_security;

bool ValidLevels(DWORD authnLevel, DWORD impLevel) {
    return authnLevel <= RPC_C_AUTHN_LEVEL_PKT_PRIVACY && impLevel <= RPC_C_IMP_LEVEL_DELEGATE;
}

}  // namespace

ComSecurity CurrentComSecurity() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_security;
}

void EnsureComSecurity() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_security.initialized) return;
    g_security = ComSecurity{};
    g_security.initialized = true;
    g_security.authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    g_security.impLevel = RPC_C_IMP_LEVEL_IDENTIFY;
}

void ResetComSecurity() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_security = ComSecurity{};
}

}  // namespace pal

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD authnLevel,
                             DWORD impLevel, void*, DWORD capabilities, void*) {
    if (!pal::CanUseCom()) return CO_E_NOTINITIALIZED;
    if (!pal::ValidLevels(authnLevel, impLevel)) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(pal::g_lock);
    if (pal::g_security.initialized) return RPC_E_TOO_LATE;
    pal::g_security.initialized = true;
    pal::g_security.explicitlySet = true;
    pal::g_security.authnLevel = authnLevel;
    pal::g_security.impLevel = impLevel;
    pal::g_security.capabilities = capabilities;
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR_PTR serverPrincName,
                          DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo, DWORD capabilities) {
    if (!proxy) return E_INVALIDARG;
    if (authnLevel != RPC_C_AUTHN_LEVEL_DEFAULT && authnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return E_INVALIDARG;
    if (impLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
    IClientSecurity* security = nullptr;
    if (FAILED(proxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security))) || !security)
        return E_NOINTERFACE;
    const HRESULT hr = security->SetBlanket(proxy, authnSvc, authzSvc, serverPrincName, authnLevel, impLevel, authInfo,
                                            capabilities);
    security->Release();
    return hr;
}
