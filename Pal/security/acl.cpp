/*
 * Edits Windows ACLs in place in the caller's buffers and keeps each file's security descriptor in
 * an extended attribute of its host file. Code that walks entries trusts every AceSize it reads,
 * so ValidAcl has to accept an ACL from outside before UsedBytes or an index walk touches it. The
 * named-object functions map the path, Load the attribute into a Descriptor (or take the default),
 * change or drop parts, and Encode the result for Store or for a LocalAlloc block. Nothing is
 * cached between calls, so the attribute is the only file state that callers share.
 */
#include "Pal/security/aclapi.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Pal/base/lasterror.h"
#include "Pal/base/localmem.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/security/internal.h"

namespace pal::security {
namespace {

// Identifies the stored data: under another name, Load would no longer find descriptors already
// written and would answer the default for them.
constexpr const char* kSecurityAttr = "user.korvo.security";
constexpr DWORD kSeSecurityPrivilege = 8;

// Walks the chain of entries and checks that AceCount of them fit in AclSize. Unused space after
// the last entry is allowed, which is what lets AddAccessAce and AddAce grow an ACL. Only entry
// headers are looked at, not masks or SIDs.
bool ValidAcl(const ACL* acl) {
    if (!acl || acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL)) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    std::size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER header;
        // Copied out instead of cast, because nothing here guarantees that an entry starts on an
        // aligned address.
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize) return false;
        at += header.AceSize;
    }
    return true;
}

// The bytes in use: the header and the entries.
std::size_t UsedBytes(const ACL* acl) {
    // Does no bounds checks, so the ACL must have passed ValidAcl or have been built here.
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    std::size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + at, sizeof header);
        at += header.AceSize;
    }
    return at;
}

// Appends behind the last entry and shares its result code with both public Add...AceEx functions,
// which turn it into the last error. All checks come before the first write, so a failure leaves
// the ACL as it was. The caller's revision is only range-checked; the ACL keeps its own.
DWORD AddAccessAce(PACL acl, DWORD revision, BYTE type, DWORD flags, DWORD mask, PSID sid) {
    if (!ValidAcl(acl) || revision < 2 || revision > 4) return ERROR_INVALID_ACL;
    if (!sid || !IsValidSid(sid)) return ERROR_INVALID_SID;
    const DWORD sidLength = GetLengthSid(sid);
    // SidStart is the first DWORD of the SID itself, so the size counts from its offset, not from
    // sizeof the struct. For S-1-5-32-544, with two sub-authorities, the SID takes 8 + 2 * 4 = 16
    // bytes and the entry 8 + 16 = 24.
    const std::size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength;
    const std::size_t used = UsedBytes(acl);
    if (used + aceSize > acl->AclSize) return ERROR_ALLOTTED_SPACE_EXCEEDED;
    auto* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER header{type, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof mask);
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, sidLength);
    ++acl->AceCount;
    return ERROR_SUCCESS;
}

// One file's descriptor in parts.
struct Descriptor {
    // An empty owner or group means none; Encode then leaves its offset at 0.
    SidBytes owner;
    SidBytes group;
    // Together with dacl this gives three states: false is no DACL, true without a value is a null
    // DACL, and true with a value is a real one. Encode ignores dacl when this is false.
    bool daclPresent = true;
    std::optional<std::vector<BYTE>> dacl;  // none: a null DACL
    // Encode writes this part unconditionally, so it has to hold at least an ACL header; use
    // EmptyAcl for "no entries", not an empty vector.
    std::vector<BYTE> sacl;
};

std::vector<BYTE> AclBytes(const ACL* acl) {
    const auto* bytes = reinterpret_cast<const BYTE*>(acl);
    // Copies AclSize bytes, so spare room after the entries is kept too.
    return std::vector<BYTE>(bytes, bytes + acl->AclSize);
}

std::vector<BYTE> EmptyAcl() {
    std::vector<BYTE> bytes(sizeof(ACL));
    InitializeAcl(reinterpret_cast<PACL>(bytes.data()), sizeof(ACL), ACL_REVISION);
    return bytes;
}

Descriptor DefaultDescriptor() {
    Descriptor d;
    d.owner = *SidFromText(u"S-1-5-32-544");
    d.group = *SidFromText(u"S-1-5-18");
    // Scratch room that is cut down below. The entries take 24 and 20 bytes, so with the 8-byte
    // header 52 of the 256 bytes stay.
    std::vector<BYTE> dacl(256);
    auto* acl = reinterpret_cast<PACL>(dacl.data());
    InitializeAcl(acl, static_cast<DWORD>(dacl.size()), ACL_REVISION);
    AddAccessAce(acl, ACL_REVISION, ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                 d.owner.data());
    AddAccessAce(acl, ACL_REVISION, ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                 d.group.data());
    // AclSize must shrink together with the vector: Decode compares it with the bytes that are
    // really there, and a stale 256 would make the stored descriptor unreadable.
    acl->AclSize = static_cast<WORD>(UsedBytes(acl));
    dacl.resize(acl->AclSize);
    d.dacl = std::move(dacl);
    d.sacl = EmptyAcl();
    return d;
}

// The self-relative form.
std::vector<BYTE> Encode(const Descriptor& d) {
    std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
    SECURITY_DESCRIPTOR_RELATIVE header{1, 0, SE_SELF_RELATIVE | SE_SACL_PRESENT, 0, 0, 0, 0};
    // Returns the offset at which the part starts and pads behind it to a multiple of 4. As the
    // header is 20 bytes long, every part therefore starts aligned.
    auto append = [&](const std::vector<BYTE>& part) {
        const auto at = static_cast<DWORD>(out.size());
        out.insert(out.end(), part.begin(), part.end());
        while (out.size() % 4) out.push_back(0);
        return at;
    };
    if (!d.owner.empty()) header.Owner = append(d.owner);
    if (!d.group.empty()) header.Group = append(d.group);
    header.Sacl = append(d.sacl);
    // A null DACL sets the control bit but leaves the offset at 0; without the bit there is no
    // DACL. Decode relies on this difference.
    if (d.daclPresent) {
        header.Control |= SE_DACL_PRESENT;
        if (d.dacl) header.Dacl = append(*d.dacl);
    }
    // Written last, since the offsets are known only after the parts are appended. The space was
    // reserved at the start.
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}

// Rebuilds the parts from stored bytes, checking each offset against the size. It fills a local
// Descriptor and assigns d only at the end, so d is unchanged on failure.
bool Decode(const std::vector<BYTE>& bytes, Descriptor& d) {
    if (bytes.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, bytes.data(), sizeof header);
    auto sidAt = [&](DWORD offset, SidBytes& sid) {
        // Offset 0 means the part is missing, which is valid and leaves the SID empty.
        if (!offset) return true;
        if (offset >= bytes.size()) return false;
        const std::size_t n = SidLength(bytes.data() + offset, bytes.size() - offset);
        if (!n) return false;
        sid.assign(bytes.begin() + offset, bytes.begin() + offset + n);
        return true;
    };
    auto aclAt = [&](DWORD offset, std::vector<BYTE>& acl) {
        if (offset + sizeof(ACL) > bytes.size()) return false;
        ACL h;
        std::memcpy(&h, bytes.data() + offset, sizeof h);
        if (offset + h.AclSize > bytes.size()) return false;
        acl.assign(bytes.begin() + offset, bytes.begin() + offset + h.AclSize);
        return ValidAcl(reinterpret_cast<const ACL*>(acl.data()));
    };
    Descriptor out;
    if (!sidAt(header.Owner, out.owner) || !sidAt(header.Group, out.group)) return false;
    // A missing SACL becomes an empty one, so that the result can be passed to Encode again.
    out.sacl = EmptyAcl();
    if (header.Sacl && !aclAt(header.Sacl, out.sacl)) return false;
    out.daclPresent = (header.Control & SE_DACL_PRESENT) != 0;
    out.dacl.reset();
    if (out.daclPresent && header.Dacl) {
        std::vector<BYTE> dacl;
        if (!aclAt(header.Dacl, dacl)) return false;
        out.dacl = std::move(dacl);
    }
    d = std::move(out);
    return true;
}

// Turns an API path into a host path and insists that the target exists. Any failure of access()
// is reported as ERROR_FILE_NOT_FOUND.
[[nodiscard]] DWORD HostFile(LPCWSTR name, std::string& host) {
    if (!name || !*name) return ERROR_INVALID_PARAMETER;
    if (DWORD e = files::MapToHostPath(name, host)) return e;
    if (::access(host.c_str(), F_OK) != 0) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Never fails: a missing, unreadable or undecodable attribute gives the default descriptor. The
// default is not written back here; it reaches the file only when a caller stores it.
Descriptor Load(const std::string& host) {
    // 65536 bytes is the largest extended attribute value Linux allows, so one call is enough
    // without asking for the size first.
    std::vector<BYTE> bytes(65536);
    const ssize_t n = ::getxattr(host.c_str(), kSecurityAttr, bytes.data(), bytes.size());
    Descriptor d;
    if (n > 0) {
        bytes.resize(static_cast<std::size_t>(n));
        if (Decode(bytes, d)) return d;
    }
    return DefaultDescriptor();
}

DWORD Store(const std::string& host, const Descriptor& d) {
    const std::vector<BYTE> bytes = Encode(d);
    // Flag 0 creates the attribute or replaces an existing one. Whatever errno says, the caller
    // sees ERROR_ACCESS_DENIED.
    if (::setxattr(host.c_str(), kSecurityAttr, bytes.data(), bytes.size(), 0) != 0) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

bool SecurityPrivilegeEnabled() {
    auto token = EffectiveToken();
    if (!token) return false;
    // The token may be shared with other threads, so its privilege list is read under its lock.
    std::lock_guard<std::mutex> guard(token->lock);
    for (const auto& p : token->privileges)
        if (p.Luid.HighPart == 0 && p.Luid.LowPart == kSeSecurityPrivilege && (p.Attributes & SE_PRIVILEGE_ENABLED))
            return true;
    return false;
}

}  // namespace

DWORD RemoveFileDacl(const std::u16string& path) {
    std::string host;
    if (DWORD e = HostFile(path.c_str(), host)) return e;
    // Owner, group and SACL are loaded and written back, so only the DACL goes. A file without a
    // stored descriptor gets the default's other parts saved.
    Descriptor d = Load(host);
    d.daclPresent = false;
    d.dacl.reset();
    return Store(host, d);
}

}  // namespace pal::security

using namespace pal::security;

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    // AclSize is a WORD, hence the upper limit; with the multiple-of-4 rule the largest usable
    // length is 65532. Only the header is written, and the bytes behind it keep their content.
    if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision < 2 || revision > 4)
        return pal::Fail(ERROR_INVALID_PARAMETER);
    if (length % 4) return pal::Fail(ERROR_INVALID_PARAMETER);
    *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(length), 0, 0};
    return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD aceFlags, DWORD accessMask, PSID sid) {
    if (DWORD e = AddAccessAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, aceFlags, accessMask, sid)) return pal::Fail(e);
    return TRUE;
}

BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD aceFlags, DWORD accessMask, PSID sid) {
    if (DWORD e = AddAccessAce(acl, revision, ACCESS_DENIED_ACE_TYPE, aceFlags, accessMask, sid)) return pal::Fail(e);
    return TRUE;
}

// Checks and counts the whole list before it moves anything, so a malformed list or a lack of room
// leaves the ACL unchanged. An empty list succeeds and changes nothing.
BOOL AddAce(PACL acl, DWORD revision, DWORD start, LPVOID aceList, DWORD length) {
    if (!ValidAcl(acl) || !aceList) return pal::Fail(ERROR_INVALID_PARAMETER);
    // Count the entries of the list.
    const auto* list = static_cast<const BYTE*>(aceList);
    WORD count = 0;
    for (DWORD at = 0; at < length; ++count) {
        ACE_HEADER header;
        if (at + sizeof header > length) return pal::Fail(ERROR_INVALID_PARAMETER);
        std::memcpy(&header, list + at, sizeof header);
        // The minimum size also makes each round advance; an AceSize of 0 would otherwise loop
        // forever.
        if (header.AceSize < sizeof header || at + header.AceSize > length) return pal::Fail(ERROR_INVALID_PARAMETER);
        at += header.AceSize;
    }
    const std::size_t used = UsedBytes(acl);
    if (used + length > acl->AclSize) return pal::Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    std::size_t insertAt = sizeof(ACL);
    // Stops at the end of the entries, so any start at or past AceCount appends.
    for (DWORD i = 0; i < acl->AceCount && i < start; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + insertAt, sizeof header);
        insertAt += header.AceSize;
    }
    // Opens a gap of length bytes. With entries of 24 and 20 bytes, start 1 and a 20-byte list,
    // insertAt is 8 + 24 = 32 and bytes 32 to 51 move to 52. The ranges can overlap, hence
    // memmove.
    std::memmove(bytes + insertAt + length, bytes + insertAt, used - insertAt);
    std::memcpy(bytes + insertAt, list, length);
    acl->AceCount = static_cast<WORD>(acl->AceCount + count);
    (void)revision;
    return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
    if (!ValidAcl(acl) || !ace || index >= acl->AceCount) return pal::Fail(ERROR_INVALID_PARAMETER);
    auto* bytes = reinterpret_cast<BYTE*>(acl);
    std::size_t at = sizeof(ACL);
    // Entries differ in size, so the index is reached by stepping over those before it. The result
    // points into the caller's ACL and goes stale when entries are inserted before it.
    for (DWORD i = 0; i < index; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + at, sizeof header);
        at += header.AceSize;
    }
    *ace = bytes + at;
    return TRUE;
}

// Reports only through its return value; unlike its neighbours it sets no last error.
BOOL IsValidAcl(PACL acl) { return ValidAcl(acl) ? TRUE : FALSE; }

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
    if (!descriptor || !present || !dacl || !defaulted) return pal::Fail(ERROR_INVALID_PARAMETER);
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, descriptor, sizeof header);
    // Only the self-relative form is understood, because the DACL is found by adding an offset to
    // the descriptor's start.
    if (header.Revision != 1 || !(header.Control & SE_SELF_RELATIVE)) return pal::Fail(ERROR_INVALID_SECURITY_DESCR);
    *present = (header.Control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *dacl = (*present && header.Dacl) ? reinterpret_cast<PACL>(static_cast<BYTE*>(descriptor) + header.Dacl) : nullptr;
    *defaulted = FALSE;
    return TRUE;
}

DWORD GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    if (!descriptor && (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) && (!owner || !group))
        return ERROR_INVALID_PARAMETER;
    std::string host;
    if (DWORD e = HostFile(name, host)) return e;
    if ((info & SACL_SECURITY_INFORMATION) && !SecurityPrivilegeEnabled()) return ERROR_PRIVILEGE_NOT_HELD;
    Descriptor d = Load(host);
    // Parts that were not asked for are emptied, so Encode gives them offset 0 and their out
    // pointers become null below.
    if (!(info & OWNER_SECURITY_INFORMATION)) d.owner.clear();
    if (!(info & GROUP_SECURITY_INFORMATION)) d.group.clear();
    if (!(info & DACL_SECURITY_INFORMATION)) {
        d.daclPresent = false;
        d.dacl.reset();
    }
    const std::vector<BYTE> bytes = Encode(d);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bytes.size()));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, bytes.data(), bytes.size());
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, block, sizeof header);
    if (owner) *owner = header.Owner ? block + header.Owner : nullptr;
    if (group) *group = header.Group ? block + header.Group : nullptr;
    // Null here can mean a null DACL, no DACL or one not asked for; the control bit in the
    // descriptor tells the first from the others.
    if (dacl) *dacl = header.Dacl ? reinterpret_cast<PACL>(block + header.Dacl) : nullptr;
    if (sacl) *sacl = (info & SACL_SECURITY_INFORMATION) ? reinterpret_cast<PACL>(block + header.Sacl) : nullptr;
    if (descriptor)
        *descriptor = block;
    else
        LocalFree(block);
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                            PACL dacl, PACL sacl) {
    if (type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
    std::string host;
    if (DWORD e = HostFile(name, host)) return e;
    if ((info & SACL_SECURITY_INFORMATION) && !SecurityPrivilegeEnabled()) return ERROR_PRIVILEGE_NOT_HELD;
    // Parts not named in info keep their loaded values. Every check comes before Store, so an
    // invalid SID or ACL leaves the file untouched even when earlier parts were accepted.
    Descriptor d = Load(host);
    if (info & OWNER_SECURITY_INFORMATION) {
        if (!owner || !IsValidSid(owner)) return ERROR_INVALID_SID;
        const auto* p = static_cast<const BYTE*>(owner);
        d.owner.assign(p, p + GetLengthSid(owner));
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        if (!group || !IsValidSid(group)) return ERROR_INVALID_SID;
        const auto* p = static_cast<const BYTE*>(group);
        d.group.assign(p, p + GetLengthSid(group));
    }
    if (info & DACL_SECURITY_INFORMATION) {
        if (dacl && !ValidAcl(dacl)) return ERROR_INVALID_ACL;
        d.daclPresent = true;
        if (dacl)
            d.dacl = AclBytes(dacl);
        else
            d.dacl.reset();
    }
    if (info & SACL_SECURITY_INFORMATION) {
        if (sacl && !ValidAcl(sacl)) return ERROR_INVALID_ACL;
        // A null SACL is stored as an empty one, unlike a null DACL, which stays null.
        d.sacl = sacl ? AclBytes(sacl) : EmptyAcl();
    }
    return Store(host, d);
}
