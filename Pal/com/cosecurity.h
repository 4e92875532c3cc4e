#pragma once
// COM call security: the process-wide defaults (CoInitializeSecurity) and the
// blanket of one proxy (CoSetProxyBlanket).
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/com/unknwn.h"

using PSECURITY_DESCRIPTOR = PVOID;
using RPC_AUTH_IDENTITY_HANDLE = PVOID;
using OLECHAR_PTR = char16_t*;
struct SOLE_AUTHENTICATION_SERVICE;

// Authentication services.
constexpr DWORD RPC_C_AUTHN_NONE = 0;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHN_GSS_NEGOTIATE = 9;
constexpr DWORD RPC_C_AUTHN_GSS_KERBEROS = 16;
constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
// Authorization services.
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD RPC_C_AUTHZ_NAME = 1;
constexpr DWORD RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFF;
// Authentication levels.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
// Impersonation levels.
constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
// Capabilities.
constexpr DWORD EOAC_NONE = 0x0;
constexpr DWORD EOAC_MUTUAL_AUTH = 0x1;
constexpr DWORD EOAC_STATIC_CLOAKING = 0x20;
constexpr DWORD EOAC_DYNAMIC_CLOAKING = 0x40;
constexpr DWORD EOAC_DEFAULT = 0x800;
// "Keep the current value" for the texts and identity of a blanket.
#define COLE_DEFAULT_PRINCIPAL (reinterpret_cast<OLECHAR_PTR>(static_cast<INT_PTR>(-1)))
#define COLE_DEFAULT_AUTHINFO (reinterpret_cast<void*>(static_cast<INT_PTR>(-1)))

// {0000013D-0000-0000-C000-000000000046}
inline constexpr IID IID_IClientSecurity = {
    0x0000013D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The security interface of a proxy; CoSetProxyBlanket calls SetBlanket.
struct IClientSecurity : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown* proxy, DWORD* authnSvc, DWORD* authzSvc,
                                                   OLECHAR_PTR* serverPrincName, DWORD* authnLevel, DWORD* impLevel,
                                                   void** authInfo, DWORD* capabilities) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc,
                                                 OLECHAR_PTR serverPrincName, DWORD authnLevel, DWORD impLevel,
                                                 void* authInfo, DWORD capabilities) = 0;

protected:
    ~IClientSecurity() = default;
};

// Sets the process's default call security, once. RPC_E_TOO_LATE when it is
// already set (by an earlier call, or by a first connection to a COM server,
// which fixes the defaults); CO_E_NOTINITIALIZED on a thread that cannot use
// COM; E_INVALIDARG for an unknown level.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR secDesc, LONG authSvcCount, SOLE_AUTHENTICATION_SERVICE* authSvc,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                             void* reserved3);

// Sets the blanket of a proxy through its IClientSecurity: E_INVALIDARG for a
// null proxy or an unknown level, E_NOINTERFACE for an object that is no proxy.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR_PTR serverPrincName,
                          DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo, DWORD capabilities);

namespace pal {

struct ComSecurity {
    bool initialized = false;
    bool explicitlySet = false;  // by CoInitializeSecurity, not by default
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
    DWORD impLevel = RPC_C_IMP_LEVEL_DEFAULT;
    DWORD capabilities = EOAC_NONE;
};
ComSecurity CurrentComSecurity();
// Called by the client side of a COM server before its first call: fixes the
// defaults when CoInitializeSecurity has not set them.
void EnsureComSecurity();
// Test seam: forgets the process's call security.
void ResetComSecurity();

}  // namespace pal
