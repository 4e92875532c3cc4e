#pragma once
// SSPI over GSSAPI: the Negotiate package (SPNEGO offering NTLM) and the
// NTLM package, through MIT GSSAPI with the NTLMSSP mechanism.
//
// Accounts that an accepting side verifies live in the host root's NTLM
// user file (one "DOMAIN:user:password" a line). A client is verified
// against exactly the account it names: DOMAIN\user, or for a name without a
// domain (or with ".") the machine's own account of that name, as Windows
// resolves it; that account is the context's client (SECPKG_ATTR_NAMES,
// QuerySecurityContextToken). The inbound "Negotiate" package also takes a
// client whose first token is an NTLM message without SPNEGO around it and
// continues the exchange in NTLM. A context's messages are
// wrapped by GSSAPI: the 16-byte NTLM signature goes into the token buffer,
// the sealed (or, with SECQOP_WRAP_NO_ENCRYPT, signed only) data stays in
// the data buffer. Output tokens go into the caller's buffers; memory
// allocated by the package is freed with FreeContextBuffer.
#include "Pal/base/wintypes.h"

using SECURITY_STATUS = LONG;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = PSecHandle;
using CtxtHandle = SecHandle;
using PCtxtHandle = PSecHandle;
using TimeStamp = LARGE_INTEGER;
using PTimeStamp = TimeStamp*;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
using PSecBufferDesc = SecBufferDesc*;

struct SecPkgInfoW {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    char16_t* Name;
    char16_t* Comment;
};
using PSecPkgInfoW = SecPkgInfoW*;

struct SEC_WINNT_AUTH_IDENTITY_W {
    USHORT* User;
    ULONG UserLength;
    USHORT* Domain;
    ULONG DomainLength;
    USHORT* Password;
    ULONG PasswordLength;
    ULONG Flags;
};
using PSEC_WINNT_AUTH_IDENTITY_OPAQUE = void*;

struct SecPkgContext_Sizes {
    ULONG cbMaxToken;
    ULONG cbMaxSignature;
    ULONG cbBlockSize;
    ULONG cbSecurityTrailer;
};

struct SecPkgContext_NamesW {
    char16_t* sUserName;
};

struct SecPkgContext_NegotiationInfoW {
    PSecPkgInfoW PackageInfo;
    ULONG NegotiationState;
};

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030F);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030C);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);
constexpr SECURITY_STATUS SEC_E_NO_IMPERSONATION = static_cast<SECURITY_STATUS>(0x8009030B);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = static_cast<SECURITY_STATUS>(0x80090310);

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_EMPTY = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_PADDING = 9;
constexpr ULONG SECBUFFER_STREAM = 10;
constexpr ULONG SECBUFFER_READONLY = 0x80000000;

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECPKG_CRED_BOTH = 3;
constexpr ULONG SECURITY_NETWORK_DREP = 0;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr ULONG SECQOP_WRAP_NO_ENCRYPT = 0x80000001;

constexpr ULONG SECPKG_ATTR_SIZES = 0;
constexpr ULONG SECPKG_ATTR_NAMES = 1;
constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
constexpr ULONG SECPKG_ATTR_NEGOTIATION_INFO = 12;
constexpr ULONG SECPKG_NEGOTIATION_COMPLETE = 0;
constexpr ULONG SECPKG_NEGOTIATION_IN_PROGRESS = 2;

constexpr ULONG ASC_REQ_DELEGATE = 0x1;
constexpr ULONG ASC_REQ_MUTUAL_AUTH = 0x2;
constexpr ULONG ASC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ASC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ASC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ASC_REQ_CONNECTION = 0x800;
constexpr ULONG ASC_REQ_INTEGRITY = 0x20000;
constexpr ULONG ASC_REQ_IDENTIFY = 0x80000;
constexpr ULONG ASC_RET_DELEGATE = 0x1;
constexpr ULONG ASC_RET_MUTUAL_AUTH = 0x2;
constexpr ULONG ASC_RET_REPLAY_DETECT = 0x4;
constexpr ULONG ASC_RET_SEQUENCE_DETECT = 0x8;
constexpr ULONG ASC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG ASC_RET_CONNECTION = 0x800;
constexpr ULONG ASC_RET_INTEGRITY = 0x20000;
constexpr ULONG ASC_RET_IDENTIFY = 0x80000;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_REQ_CONNECTION = 0x800;
constexpr ULONG ISC_REQ_INTEGRITY = 0x10000;
constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_RET_INTEGRITY = 0x10000;

// "Negotiate" and "NTLM", in that order.
SECURITY_STATUS EnumerateSecurityPackagesW(ULONG* packageCount, PSecPkgInfoW* packageInfo);
SECURITY_STATUS FreeContextBuffer(void* buffer);

// Without authentication data: the process's own credentials (inbound). With
// a SEC_WINNT_AUTH_IDENTITY_W or an identity of SspiEncodeStringsAsAuthIdentity:
// that account.
SECURITY_STATUS AcquireCredentialsHandleW(const char16_t* principal, const char16_t* package, ULONG credentialUse,
                                          void* logonId, void* authData, void* getKeyFn, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);

SECURITY_STATUS AcceptSecurityContext(PCredHandle credential, PCtxtHandle context, PSecBufferDesc input,
                                      ULONG contextReq, ULONG targetDataRep, PCtxtHandle newContext,
                                      PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry);
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, const char16_t* targetName,
                                           ULONG contextReq, ULONG reserved1, ULONG targetDataRep, PSecBufferDesc input,
                                           ULONG reserved2, PCtxtHandle newContext, PSecBufferDesc output,
                                           ULONG* contextAttr, PTimeStamp expiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
SECURITY_STATUS ApplyControlToken(PCtxtHandle context, PSecBufferDesc input);
// SECPKG_ATTR_SIZES, SECPKG_ATTR_NAMES (the client of an accepted context as
// "DOMAIN\user"; the text is freed with FreeContextBuffer) and SECPKG_ATTR_NEGOTIATION_INFO.
SECURITY_STATUS QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer);
// The impersonation token of the client of a completed accepted context: its
// account and groups from the host's security database. Closed with CloseHandle.
SECURITY_STATUS QuerySecurityContextToken(PCtxtHandle context, HANDLE* token);

// Token and data buffers (signature into the token); a stream buffer and an
// empty data buffer on decryption (the data buffer then points into the stream).
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG qop, PSecBufferDesc message, ULONG sequenceNumber);
SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG sequenceNumber, ULONG* qop);

// sspicli.dll, found by name.
SECURITY_STATUS SspiEncodeStringsAsAuthIdentity(const char16_t* user, const char16_t* domain, const char16_t* password,
                                                PSEC_WINNT_AUTH_IDENTITY_OPAQUE* identity);
void SspiFreeAuthIdentity(PSEC_WINNT_AUTH_IDENTITY_OPAQUE identity);

namespace pal::sspi {
// Enters sspicli.dll's functions in the loader's table; every file that
// includes this header does so at start-up.
int RegisterSspiCli();
namespace detail {
[[maybe_unused]] static const int kSspiCli = RegisterSspiCli();
}
}  // namespace pal::sspi
