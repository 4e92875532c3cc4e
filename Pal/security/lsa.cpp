// The local security policy over the host's security database.
#include <cstdlib>
#include <cstring>
#include <set>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/security/internal.h"
#include "Pal/security/ntsecapi.h"

using namespace pal::security;

namespace {

// The object behind an LSA_HANDLE. It keeps the access settled at LsaOpenPolicy, and later calls
// are checked against that mask, not against the caller's groups again.
class PolicyObject : public pal::KernelObject {
public:
    explicit PolicyObject(ACCESS_MASK access) : access(access) {}
    ACCESS_MASK access;
};

// All bits of `needed` must have been granted at open. `status` is set on every path, so callers
// can return it as it is when the result is null.
std::shared_ptr<PolicyObject> PolicyOf(LSA_HANDLE handle, ACCESS_MASK needed, NTSTATUS& status) {
    auto obj = pal::ReferenceHandleAs<PolicyObject>(handle);
    if (!obj) {
        status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if ((obj->access & needed) != needed) {
        status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    status = STATUS_SUCCESS;
    return obj;
}

bool CallerIsAdministrator() {
    auto token = EffectiveToken();
    const SidBytes admins = *SidFromText(u"S-1-5-32-544");
    // The token is shared, so its lock is held for the whole walk over the groups. Membership
    // counts only when the group is enabled and not marked deny-only.
    std::lock_guard<std::mutex> g(token->lock);
    for (const auto& grp : token->groups)
        if (grp.sid == admins && (grp.attributes & SE_GROUP_ENABLED) && !(grp.attributes & SE_GROUP_USE_FOR_DENY_ONLY))
            return true;
    return false;
}

// The canonical spelling of a right or privilege name; empty when unknown.
std::u16string CanonicalRight(std::u16string_view name) {
    // The result is the table's spelling, not the caller's. ApplyChange compares names exactly, so
    // two spellings that differ only in case must become one string here, or the same right could
    // be stored twice.
    for (const auto& p : PrivilegeTable())
        if (EqualNoCaseAscii(name, p.name)) return p.name;
    for (const char16_t* r : LogonRightNames())
        if (EqualNoCaseAscii(name, r)) return r;
    return {};
}

bool ReadSid(PSID sid, SidBytes& out) {
    // The limit is the largest possible SID: 8 bytes of header and 15 sub-authorities of 4 bytes,
    // 68 in all. A length of 0 means that the SID was not accepted.
    const std::size_t n = SidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES);
    if (!n) return false;
    const auto* b = static_cast<const std::uint8_t*>(sid);
    out.assign(b, b + n);
    return true;
}

// The request that ChangeRights hands to ApplyChange through the untyped context pointer. `all`
// matters only for removal, and `rights` then stays empty.
struct RightsChange {
    SidBytes sid;
    std::vector<std::u16string> rights;
    bool all = false;
    bool add = false;
};

// Runs as the callback of UpdateDatabase and edits the database it is given. Adding a right the
// account already has changes nothing; since each new entry is visible to the next check, a name
// repeated within one request is stored once too.
DWORD ApplyChange(Database& db, void* context) {
    auto& c = *static_cast<RightsChange*>(context);
    if (c.add) {
        for (const auto& r : c.rights) {
            bool present = false;
            for (const auto& have : db.rights) present = present || (have.sid == c.sid && have.name == r);
            if (!present) db.rights.push_back({c.sid, r});
        }
        return ERROR_SUCCESS;
    }
    // Only an account without any right is an error. If an account holds right A alone, removing B
    // succeeds and erases nothing, while removing B from an account with no entries gives
    // ERROR_FILE_NOT_FOUND.
    bool any = false;
    for (const auto& have : db.rights) any = any || have.sid == c.sid;
    if (!any) return ERROR_FILE_NOT_FOUND;
    std::erase_if(db.rights, [&](const Right& have) {
        if (have.sid != c.sid) return false;
        if (c.all) return true;
        for (const auto& r : c.rights)
            if (r == have.name) return true;
        return false;
    });
    return ERROR_SUCCESS;
}

// Every name is checked and put into canonical form before the database is touched, so an unknown
// third name leaves the first two unapplied as well.
NTSTATUS ChangeRights(LSA_HANDLE policy, PSID accountSid, PLSA_UNICODE_STRING rights, ULONG count, bool add, bool all) {
    NTSTATUS status;
    const ACCESS_MASK needed = POLICY_LOOKUP_NAMES | (add ? POLICY_CREATE_ACCOUNT : 0);
    if (!PolicyOf(policy, needed, status)) return status;
    RightsChange change;
    change.add = add;
    change.all = all;
    if (!ReadSid(accountSid, change.sid)) return STATUS_INVALID_SID;
    if (!all) {
        if (count && !rights) return STATUS_INVALID_PARAMETER;
        for (ULONG i = 0; i < count; ++i) {
            // Length counts bytes and a character takes two, so an odd value is refused; 34 bytes
            // make 17 characters. An empty name passes here but ends as STATUS_NO_SUCH_PRIVILEGE
            // below.
            if ((rights[i].Length % 2) || (rights[i].Length && !rights[i].Buffer)) return STATUS_INVALID_PARAMETER;
            const std::u16string name = CanonicalRight(std::u16string_view(rights[i].Buffer, rights[i].Length / 2));
            if (name.empty()) return STATUS_NO_SUCH_PRIVILEGE;
            change.rights.push_back(name);
        }
    }
    const DWORD result = UpdateDatabase(&ApplyChange, &change);
    if (result == ERROR_FILE_NOT_FOUND) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (result != ERROR_SUCCESS) return STATUS_INTERNAL_DB_ERROR;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES objectAttributes,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle) {
    if (!policyHandle || !objectAttributes) return STATUS_INVALID_PARAMETER;
    if (systemName && systemName->Length) {
        // An LSA string need not end with a zero, so it is copied by length before c_str() is
        // used. A null or empty name means the local system and skips the check.
        const std::u16string name(systemName->Buffer, systemName->Length / 2);
        if (!IsLocalSystemName(LoadDatabase(), name.c_str())) return STATUS_RPC_SERVER_UNAVAILABLE;
    }
    ACCESS_MASK access = desiredAccess;
    if (access & 0x10000000) access |= POLICY_ALL_ACCESS;  // GENERIC_ALL
    if (access & 0x02000000) access |= POLICY_ALL_ACCESS;  // MAXIMUM_ALLOWED
    // This comes to 0x7FE. Opening with POLICY_LOOKUP_NAMES (0x800) needs no administrator, while
    // 0x810 also holds POLICY_CREATE_ACCOUNT (0x10) and does. Both generic bits above expand to
    // full access and so need one too.
    const ACCESS_MASK adminOnly = POLICY_ALL_ACCESS & ~(POLICY_LOOKUP_NAMES | POLICY_VIEW_LOCAL_INFORMATION |
                                                        POLICY_NOTIFICATION | 0x000F0000);
    if ((access & adminOnly) && !CallerIsAdministrator()) return STATUS_ACCESS_DENIED;
    *policyHandle = pal::InsertHandle(std::make_shared<PolicyObject>(access));
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE objectHandle) {
    // The typed lookup keeps a handle of another kind, such as a token, from being closed through
    // this call.
    if (!pal::ReferenceHandleAs<PolicyObject>(objectHandle)) return STATUS_INVALID_HANDLE;
    CloseHandle(objectHandle);
    return STATUS_SUCCESS;
}

NTSTATUS LsaEnumerateAccountRights(LSA_HANDLE policyHandle, PSID accountSid, PLSA_UNICODE_STRING* userRights,
                                   PULONG countOfRights) {
    NTSTATUS status;
    if (!PolicyOf(policyHandle, POLICY_LOOKUP_NAMES, status)) return status;
    if (!userRights || !countOfRights) return STATUS_INVALID_PARAMETER;
    SidBytes sid;
    if (!ReadSid(accountSid, sid)) return STATUS_INVALID_SID;
    *userRights = nullptr;
    *countOfRights = 0;
    std::vector<std::u16string> names;
    for (const auto& r : LoadDatabase().rights)
        if (r.sid == sid) names.push_back(r.name);
    if (names.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // One block: the array, then the texts, each with a terminating zero.
    std::size_t size = sizeof(LSA_UNICODE_STRING) * names.size();
    // With 16-byte array entries, two names of 17 and 20 characters need 32 + 36 + 42 = 110 bytes.
    for (const auto& n : names) size += (n.size() + 1) * sizeof(char16_t);
    // calloc supplies the terminating zeros, which the copy loop skips over without writing. A
    // single block lets one LsaFreeMemory call release the array and its texts.
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, size));
    if (!block) return STATUS_NO_MEMORY;
    auto* array = reinterpret_cast<LSA_UNICODE_STRING*>(block);
    auto* text = reinterpret_cast<char16_t*>(block + sizeof(LSA_UNICODE_STRING) * names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::copy(names[i].begin(), names[i].end(), text);
        array[i].Buffer = text;
        // A name of 17 characters gets Length 34 and MaximumLength 36, the latter counting the
        // terminator.
        array[i].Length = static_cast<USHORT>(names[i].size() * 2);
        array[i].MaximumLength = static_cast<USHORT>(names[i].size() * 2 + 2);
        text += names[i].size() + 1;
    }
    *userRights = array;
    *countOfRights = static_cast<ULONG>(names.size());
    return STATUS_SUCCESS;
}

NTSTATUS LsaAddAccountRights(LSA_HANDLE policyHandle, PSID accountSid, PLSA_UNICODE_STRING userRights,
                             ULONG countOfRights) {
    return ChangeRights(policyHandle, accountSid, userRights, countOfRights, true, false);
}

NTSTATUS LsaRemoveAccountRights(LSA_HANDLE policyHandle, PSID accountSid, BOOLEAN allRights,
                                PLSA_UNICODE_STRING userRights, ULONG countOfRights) {
    // With allRights set, the names and their count are not looked at, so the array may be null.
    return ChangeRights(policyHandle, accountSid, userRights, countOfRights, false, allRights != 0);
}

NTSTATUS LsaFreeMemory(PVOID buffer) {
    std::free(buffer);
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status) {
    // NTSTATUS is signed and the error codes are negative in it, so the cast lets them match the
    // unsigned labels.
    switch (static_cast<std::uint32_t>(status)) {
        case 0: return ERROR_SUCCESS;
        case 0xC0000034: return ERROR_FILE_NOT_FOUND;
        case 0xC0000022: return ERROR_ACCESS_DENIED;
        case 0xC000000D: return ERROR_INVALID_PARAMETER;
        case 0xC0000008: return ERROR_INVALID_HANDLE;
        case 0xC0000017: return ERROR_NOT_ENOUGH_MEMORY;
        case 0xC0000060: return ERROR_NO_SUCH_PRIVILEGE;
        case 0xC0000078: return ERROR_INVALID_SID;
        case 0xC0020017: return static_cast<ULONG>(RPC_S_SERVER_UNAVAILABLE);
        case 0xC0000158: return 1383;  // ERROR_INTERNAL_DB_ERROR
        default: return ERROR_MR_MID_NOT_FOUND;
    }
}
