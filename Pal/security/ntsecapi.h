#pragma once
// The local security policy (LSA): account rights of the host's accounts.
#include "Pal/base/winerror.h"
#include "Pal/base/wintypes.h"
#include "Pal/security/securitybaseapi.h"

using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;
using PULONG = ULONG*;

struct LSA_UNICODE_STRING {
    USHORT Length;  // bytes, without a terminating zero
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;

constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;
constexpr ACCESS_MASK POLICY_VIEW_AUDIT_INFORMATION = 0x00000002;
constexpr ACCESS_MASK POLICY_GET_PRIVATE_INFORMATION = 0x00000004;
constexpr ACCESS_MASK POLICY_TRUST_ADMIN = 0x00000008;
constexpr ACCESS_MASK POLICY_CREATE_ACCOUNT = 0x00000010;
constexpr ACCESS_MASK POLICY_CREATE_SECRET = 0x00000020;
constexpr ACCESS_MASK POLICY_CREATE_PRIVILEGE = 0x00000040;
constexpr ACCESS_MASK POLICY_SET_DEFAULT_QUOTA_LIMITS = 0x00000080;
constexpr ACCESS_MASK POLICY_SET_AUDIT_REQUIREMENTS = 0x00000100;
constexpr ACCESS_MASK POLICY_AUDIT_LOG_ADMIN = 0x00000200;
constexpr ACCESS_MASK POLICY_SERVER_ADMIN = 0x00000400;
constexpr ACCESS_MASK POLICY_LOOKUP_NAMES = 0x00000800;
constexpr ACCESS_MASK POLICY_NOTIFICATION = 0x00001000;
constexpr ACCESS_MASK POLICY_ALL_ACCESS = 0x000F0000 | 0x00000FFF;

constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_NO_SUCH_PRIVILEGE = static_cast<NTSTATUS>(0xC0000060);
constexpr NTSTATUS STATUS_INVALID_SID = static_cast<NTSTATUS>(0xC0000078);
constexpr NTSTATUS STATUS_RPC_SERVER_UNAVAILABLE = static_cast<NTSTATUS>(0xC0020017);
constexpr NTSTATUS STATUS_INTERNAL_DB_ERROR = static_cast<NTSTATUS>(0xC0000158);

// Only the local system. Writing rights (POLICY_CREATE_ACCOUNT) needs a caller
// whose effective token holds the enabled Administrators group.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES objectAttributes,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle);
NTSTATUS LsaClose(LSA_HANDLE objectHandle);
// An account without any right gives STATUS_OBJECT_NAME_NOT_FOUND. The array is
// freed with LsaFreeMemory.
NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policyHandle, PSID accountSid, PLSA_UNICODE_STRING* userRights,
                                   PULONG countOfRights);
NTSTATUS LsaAddAccountRights(LSA_HANDLE policyHandle, PSID accountSid, PLSA_UNICODE_STRING userRights,
                             ULONG countOfRights);
NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policyHandle, PSID accountSid, BOOLEAN allRights,
                                PLSA_UNICODE_STRING userRights, ULONG countOfRights);
NTSTATUS LsaFreeMemory(PVOID buffer);
ULONG LsaNtStatusToWinError(NTSTATUS status);

// In-place memory encryption of advapi32.dll (RtlEncryptMemory and
// RtlDecryptMemory): a key made at random once per process, the length kept.
// `size` must be a multiple of RTL_ENCRYPT_MEMORY_SIZE; only option 0
// (decrypted by the same process) is offered.
constexpr ULONG RTL_ENCRYPT_MEMORY_SIZE = 8;
constexpr ULONG RTL_ENCRYPT_OPTION_SAME_PROCESS = 0;
NTSTATUS SystemFunction040(PVOID memory, ULONG size, ULONG optionFlags);
NTSTATUS SystemFunction041(PVOID memory, ULONG size, ULONG optionFlags);
#define RtlEncryptMemory SystemFunction040
#define RtlDecryptMemory SystemFunction041

namespace pal::security {
// Enters advapi32.dll's run-time functions (SystemFunction040,
// SystemFunction041, LsaNtStatusToWinError) and the module sspicli.dll in the
// loader's table; done once, whatever the number of calls. Every file that
// includes this header calls it at start-up, so a program that uses these
// declarations finds the functions by name too.
int RegisterSystemModules();
namespace detail {
[[maybe_unused]] static const int kSystemModules = RegisterSystemModules();
}
}  // namespace pal::security
