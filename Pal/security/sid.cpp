// SIDs, well-known SIDs, privilege names and account look-ups.
#include <cstdlib>
#include <cstring>

#include "Pal/base/lasterror.h"
#include "Pal/base/rpcuuid.h"
#include "Pal/base/winerror.h"
#include "Pal/security/internal.h"

namespace pal::security {

namespace {
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Names compare without case as Windows account names do (ASCII letters here,
// and the Latin-1 letters).
char16_t Fold(char16_t c) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return Upper(c);
}
}  // namespace

bool EqualNoCaseAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

const std::vector<PrivilegeName>& PrivilegeTable() {
    static const std::vector<PrivilegeName> table = {
        {2, u"SeCreateTokenPrivilege"},
        {3, u"SeAssignPrimaryTokenPrivilege"},
        {4, u"SeLockMemoryPrivilege"},
        {5, u"SeIncreaseQuotaPrivilege"},
        {6, u"SeMachineAccountPrivilege"},
        {7, u"SeTcbPrivilege"},
        {8, u"SeSecurityPrivilege"},
        {9, u"SeTakeOwnershipPrivilege"},
        {10, u"SeLoadDriverPrivilege"},
        {11, u"SeSystemProfilePrivilege"},
        {12, u"SeSystemtimePrivilege"},
        {13, u"SeProfileSingleProcessPrivilege"},
        {14, u"SeIncreaseBasePriorityPrivilege"},
        {15, u"SeCreatePagefilePrivilege"},
        {16, u"SeCreatePermanentPrivilege"},
        {17, u"SeBackupPrivilege"},
        {18, u"SeRestorePrivilege"},
        {19, u"SeShutdownPrivilege"},
        {20, u"SeDebugPrivilege"},
        {21, u"SeAuditPrivilege"},
        {22, u"SeSystemEnvironmentPrivilege"},
        {23, u"SeChangeNotifyPrivilege"},
        {24, u"SeRemoteShutdownPrivilege"},
        {25, u"SeUndockPrivilege"},
        {26, u"SeSyncAgentPrivilege"},
        {27, u"SeEnableDelegationPrivilege"},
        {28, u"SeManageVolumePrivilege"},
        {29, u"SeImpersonatePrivilege"},
        {30, u"SeCreateGlobalPrivilege"},
        {31, u"SeTrustedCredManAccessPrivilege"},
        {32, u"SeRelabelPrivilege"},
        {33, u"SeIncreaseWorkingSetPrivilege"},
        {34, u"SeTimeZonePrivilege"},
        {35, u"SeCreateSymbolicLinkPrivilege"},
        {36, u"SeDelegateSessionUserImpersonatePrivilege"},
    };
    return table;
}

DWORD PrivilegeLuid(std::u16string_view name) {
    for (const auto& p : PrivilegeTable())
        if (EqualNoCaseAscii(name, p.name)) return p.luid;
    return 0;
}

const char16_t* PrivilegeNameOf(DWORD luid) {
    for (const auto& p : PrivilegeTable())
        if (p.luid == luid) return p.name;
    return nullptr;
}

const std::vector<const char16_t*>& LogonRightNames() {
    static const std::vector<const char16_t*> names = {
        u"SeInteractiveLogonRight",
        u"SeNetworkLogonRight",
        u"SeBatchLogonRight",
        u"SeServiceLogonRight",
        u"SeRemoteInteractiveLogonRight",
        u"SeDenyInteractiveLogonRight",
        u"SeDenyNetworkLogonRight",
        u"SeDenyBatchLogonRight",
        u"SeDenyServiceLogonRight",
        u"SeDenyRemoteInteractiveLogonRight",
    };
    return names;
}

std::u16string MachineName(const Database& db) { return db.machine.empty() ? u"KORVOHOST" : db.machine; }

bool IsLocalSystemName(const Database& db, LPCWSTR systemName) {
    if (!systemName || !*systemName) return true;
    std::u16string_view name(systemName);
    while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
    return EqualNoCaseAscii(name, MachineName(db)) || EqualNoCaseAscii(name, u"localhost") || name == u".";
}

}  // namespace pal::security

using namespace pal::security;
using pal::Fail;

namespace {

std::size_t ValidLength(PSID sid) { return SidLength(sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES); }

SidBytes BytesOf(PSID sid) {
    const std::size_t n = ValidLength(sid);
    const auto* b = static_cast<const std::uint8_t*>(sid);
    return SidBytes(b, b + n);
}

struct WellKnown {
    WELL_KNOWN_SID_TYPE type;
    const char16_t* text;
};
const WellKnown kWellKnown[] = {
    {WinNullSid, u"S-1-0-0"},
    {WinWorldSid, u"S-1-1-0"},
    {WinLocalSid, u"S-1-2-0"},
    {WinCreatorOwnerSid, u"S-1-3-0"},
    {WinCreatorGroupSid, u"S-1-3-1"},
    {WinCreatorOwnerServerSid, u"S-1-3-2"},
    {WinCreatorGroupServerSid, u"S-1-3-3"},
    {WinNtAuthoritySid, u"S-1-5"},
    {WinDialupSid, u"S-1-5-1"},
    {WinNetworkSid, u"S-1-5-2"},
    {WinBatchSid, u"S-1-5-3"},
    {WinInteractiveSid, u"S-1-5-4"},
    {WinServiceSid, u"S-1-5-6"},
    {WinAnonymousSid, u"S-1-5-7"},
    {WinProxySid, u"S-1-5-8"},
    {WinEnterpriseControllersSid, u"S-1-5-9"},
    {WinSelfSid, u"S-1-5-10"},
    {WinAuthenticatedUserSid, u"S-1-5-11"},
    {WinRestrictedCodeSid, u"S-1-5-12"},
    {WinTerminalServerSid, u"S-1-5-13"},
    {WinRemoteLogonIdSid, u"S-1-5-14"},
    {WinLocalSystemSid, u"S-1-5-18"},
    {WinLocalServiceSid, u"S-1-5-19"},
    {WinNetworkServiceSid, u"S-1-5-20"},
    {WinBuiltinDomainSid, u"S-1-5-32"},
    {WinBuiltinAdministratorsSid, u"S-1-5-32-544"},
    {WinBuiltinUsersSid, u"S-1-5-32-545"},
    {WinBuiltinGuestsSid, u"S-1-5-32-546"},
    {WinBuiltinPowerUsersSid, u"S-1-5-32-547"},
    {WinBuiltinAccountOperatorsSid, u"S-1-5-32-548"},
    {WinBuiltinSystemOperatorsSid, u"S-1-5-32-549"},
    {WinBuiltinPrintOperatorsSid, u"S-1-5-32-550"},
    {WinBuiltinBackupOperatorsSid, u"S-1-5-32-551"},
    {WinBuiltinReplicatorSid, u"S-1-5-32-552"},
};

// Copies a text into a caller's buffer of `*size` characters; too small sets
// *size to the characters needed with the terminating zero.
bool PutText(const std::u16string& text, LPWSTR buffer, LPDWORD size) {
    const bool fits = buffer && *size >= text.size() + 1;
    if (fits) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
        *size = static_cast<DWORD>(text.size());
    } else {
        *size = static_cast<DWORD>(text.size() + 1);
    }
    return fits;
}

}  // namespace

BOOL IsValidSid(PSID sid) { return ValidLength(sid) != 0; }

DWORD GetLengthSid(PSID sid) {
    if (!sid) return 0;
    return 8 + 4 * static_cast<DWORD>(static_cast<const std::uint8_t*>(sid)[1]);
}

BOOL EqualSid(PSID sid1, PSID sid2) {
    const std::size_t a = ValidLength(sid1);
    const std::size_t b = ValidLength(sid2);
    if (!a || !b) return Fail(ERROR_INVALID_SID);
    SetLastError(ERROR_SUCCESS);
    return a == b && std::memcmp(sid1, sid2, a) == 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
    const std::size_t n = ValidLength(source);
    if (!n) return Fail(ERROR_INVALID_SID);
    if (!destination || destinationLength < n) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(destination, source, n);
    return TRUE;
}

PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<std::uint8_t*>(sid) + 2);
}

UCHAR* GetSidSubAuthorityCount(PSID sid) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<UCHAR*>(sid) + 1;
}

PDWORD GetSidSubAuthority(PSID sid, DWORD index) {
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<PDWORD>(static_cast<std::uint8_t*>(sid) + 8 + 4 * index);
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0, DWORD sub1, DWORD sub2,
                              DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    if (!authority || !sid || count > 8) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    auto* b = static_cast<std::uint8_t*>(std::calloc(1, 8 + 4 * count));
    if (!b) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    b[0] = SID_REVISION;
    b[1] = count;
    std::memcpy(b + 2, authority->Value, 6);
    for (BYTE i = 0; i < count; ++i) std::memcpy(b + 8 + 4 * i, &subs[i], 4);
    *sid = b;
    return TRUE;
}

PVOID FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    for (const auto& w : kWellKnown) {
        if (w.type != type) continue;
        const SidBytes bytes = *SidFromText(w.text);
        if (!sid || *size < bytes.size()) {
            *size = static_cast<DWORD>(bytes.size());
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(sid, bytes.data(), bytes.size());
        *size = static_cast<DWORD>(bytes.size());
        return TRUE;
    }
    // Types that are relative to a domain, and unknown types.
    return Fail(ERROR_INVALID_PARAMETER);
}

namespace {

// A virtual machine's own account, "<the VM group's domain>\<vm guid>": the
// SID S-1-5-83-1 followed by the GUID's 16 bytes as four 32-bit numbers.
bool VirtualMachineAccount(const pal::security::Database& db, std::u16string_view domain, std::u16string_view name,
                           pal::security::Account& out) {
    using namespace pal::security;
    const auto group = SidFromText(u"S-1-5-83-0");
    const Account* vmGroup = nullptr;
    for (const auto& a : db.accounts)
        if (group && a.sid == *group) vmGroup = &a;
    if (!vmGroup || !EqualNoCaseAscii(domain, vmGroup->domain) || name.size() != 36) return false;
    std::u16string text(name);
    GUID guid{};
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(text.data()), &guid) != 0) return false;
    std::uint8_t bytes[16];
    std::memcpy(bytes, &guid, 16);
    std::u16string sid = u"S-1-5-83-1";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t part = 0;
        std::memcpy(&part, bytes + 4 * i, 4);
        const std::string digits = std::to_string(part);
        sid += u"-" + std::u16string(digits.begin(), digits.end());
    }
    const auto bytesOfSid = SidFromText(sid);
    if (!bytesOfSid) return false;
    out.sid = *bytesOfSid;
    out.domain = vmGroup->domain;
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    out.name = text;
    out.use = SidTypeWellKnownGroup;
    return true;
}

}  // namespace

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize, LPWSTR referencedDomainName,
                        LPDWORD domainSize, PSID_NAME_USE use) {
    if (!accountName || !sidSize || !domainSize || !use) return Fail(ERROR_INVALID_PARAMETER);
    const Database db = LoadDatabase();
    if (!IsLocalSystemName(db, systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
    std::u16string_view full(accountName);
    std::u16string_view domain;
    std::u16string_view name = full;
    const bool qualified = full.find(u'\\') != std::u16string_view::npos;
    if (qualified) {
        domain = full.substr(0, full.find(u'\\'));
        name = full.substr(full.find(u'\\') + 1);
    }
    // A name without a domain finds the well-known and built-in names and the machine's own users and
    // groups, never a user or group of another domain that has the same name.
    const std::u16string machine = MachineName(db);
    auto reachable = [&](const Account& a) {
        if (qualified) return EqualNoCaseAscii(domain, a.domain);
        return (a.use != SidTypeUser && a.use != SidTypeGroup) || EqualNoCaseAscii(a.domain, machine);
    };
    const Account* found = nullptr;
    for (const auto& a : db.accounts) {
        const bool nameMatches = a.use == SidTypeDomain ? (!qualified && EqualNoCaseAscii(name, a.domain))
                                                        : EqualNoCaseAscii(name, a.name);
        if (nameMatches && reachable(a)) {
            found = &a;
            break;
        }
    }
    Account vmAccount;
    if (!found && qualified && VirtualMachineAccount(db, domain, name, vmAccount)) found = &vmAccount;
    if (!found || name.empty()) return Fail(ERROR_NONE_MAPPED);
    const bool sidFits = sid && *sidSize >= found->sid.size();
    const bool domainFits = referencedDomainName && *domainSize >= found->domain.size() + 1;
    if (!sidFits || !domainFits) {
        *sidSize = static_cast<DWORD>(found->sid.size());
        *domainSize = static_cast<DWORD>(found->domain.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, found->sid.data(), found->sid.size());
    *sidSize = static_cast<DWORD>(found->sid.size());
    PutText(found->domain, referencedDomainName, domainSize);
    *use = static_cast<SID_NAME_USE>(found->use);
    return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameSize, LPWSTR referencedDomainName,
                       LPDWORD domainSize, PSID_NAME_USE use) {
    if (!nameSize || !domainSize || !use) return Fail(ERROR_INVALID_PARAMETER);
    if (!IsValidSid(sid)) return Fail(ERROR_INVALID_SID);
    const Database db = LoadDatabase();
    if (!IsLocalSystemName(db, systemName)) return Fail(RPC_S_SERVER_UNAVAILABLE);
    const SidBytes wanted = BytesOf(sid);
    for (const auto& a : db.accounts) {
        if (a.sid != wanted) continue;
        const std::u16string shownName = a.use == SidTypeDomain ? a.domain : a.name;
        const bool nameFits = name && *nameSize >= shownName.size() + 1;
        const bool domainFits = referencedDomainName && *domainSize >= a.domain.size() + 1;
        if (!nameFits || !domainFits) {
            *nameSize = static_cast<DWORD>(shownName.size() + 1);
            *domainSize = static_cast<DWORD>(a.domain.size() + 1);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        PutText(shownName, name, nameSize);
        PutText(a.domain, referencedDomainName, domainSize);
        *use = static_cast<SID_NAME_USE>(a.use);
        return TRUE;
    }
    return Fail(ERROR_NONE_MAPPED);
}
