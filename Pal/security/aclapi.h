#pragma once
// Access control lists and the security descriptors of files and folders.
//
// Every file and folder of the host root keeps its descriptor with it (owner,
// group, DACL and SACL, in self-relative form, in an extended attribute of the
// host file), so that every process of the host sees the same rights. A file
// that never had one answers a default: owner BUILTIN\Administrators, group
// SYSTEM, a DACL that allows both full access with object and container
// inheritance, and an empty SACL. A DACL may also be absent (no DACL) or null
// (a null DACL); the two are told apart, as Windows does.
//
// Reading the SACL needs SeSecurityPrivilege, enabled on the calling thread's
// effective token (ERROR_PRIVILEGE_NOT_HELD otherwise).
#include <cstdint>
#include <string>
#include <vector>

#include "Pal/base/wintypes.h"
#include "Pal/security/securitybaseapi.h"
#include "winnt.h"

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;

using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_SACL_PRESENT = 0x0010;
constexpr WORD SE_SELF_RELATIVE = 0x8000;

// A security descriptor in self-relative form: offsets from its start, 0 for none.
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

enum SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
};

// An empty ACL of the given size (at least 8 bytes, a multiple of 4, revision 2).
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Appends an entry; ERROR_ALLOTTED_SPACE_EXCEEDED when it does not fit,
// ERROR_INVALID_SID for an invalid SID.
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD aceFlags, DWORD accessMask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD aceFlags, DWORD accessMask, PSID sid);
// Inserts the entries of a list of `length` bytes before index `start` (MAXDWORD: at the end).
BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aceList, DWORD length);
// The entry at the index, inside the ACL.
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL IsValidAcl(PACL acl);
// Whether a DACL is present, and it (null for a null DACL), inside the descriptor.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);

// The asked parts of a file's or folder's descriptor: returns the Win32 code.
// The descriptor is the caller's (LocalFree); the part pointers point into it.
DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// Replaces the given parts of a file's or folder's descriptor; a null DACL
// pointer with DACL_SECURITY_INFORMATION stores a null DACL.
DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl);

namespace pal::security {

// Test seam: the file or folder then has no DACL at all. 0 or the Win32 code.
DWORD RemoveFileDacl(const std::u16string& path);

}  // namespace pal::security
