/*
 * Checks the security calls through their Windows interface: SID text, account look-ups, tokens
 * and privileges, memberships, account rights, the database text and the RPC caller. A Security
 * test works in a host root of its own; SetDatabase stores a database there and drops the process
 * token, so that the next use of the token is built from the new text. Tests of the bare text form
 * use no fixture, as they touch no file. What needs a second process runs in a KORVO_TEST_CHILD
 * body, which reports through its exit code, with 0 for success.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>
#include <ntsecapi.h>
#include <authz.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pal/hostroot/hostroot.h"
#include "Pal/security/netlogon.h"
#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

using pal::security::SidBytes;

std::u16string W(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

// A bad text records a failure and gives empty bytes, so the test goes on to its next check and
// does not throw.
SidBytes Sid(const char16_t* text) {
    auto sid = pal::security::SidFromText(text);
    EXPECT_TRUE(sid.has_value()) << "bad SID in test";
    return sid.value_or(SidBytes{});
}

// Copies the text and frees the original, so callers can compare it in one expression. "<error>"
// equals no SID text, so a failed conversion shows up in the comparison.
std::u16string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return u"<error>";
    std::u16string s(text);
    LocalFree(text);
    return s;
}

// Every test gets its own host root, its default database and a fresh process token.
class Security : public ::testing::Test {
protected:
    void SetUp() override { pal::security::ResetProcessToken(); }
    void TearDown() override {
        // An impersonation token sits on the thread, outside the host root. Without this, a test
        // that stopped halfway through an ASSERT would hand its token to the next one.
        RevertToSelf();
        pal::security::ResetProcessToken();
    }
    // The text is stored before the token is dropped. In the other order, a token opened in
    // between would still describe the old database.
    void SetDatabase(const std::string& text) {
        pal::security::SetDatabaseText(text);
        pal::security::ResetProcessToken();
    }
    // As a member it exists before SetUp and until after TearDown, so both run inside this test's
    // host root.
    korvo::test::ScopedHostRoot root_;
};

// A process that runs as an ordinary user: Administrators present only for deny.
const char* kUserDatabase = R"(machine|HV01
account|S-1-5-32-544|BUILTIN|Administrators|alias
account|S-1-5-21-1-2-3-1001|HV01|operator|user
account|S-1-5-83-0|NT VIRTUAL MACHINE|Virtual Machines|wellknowngroup
right|S-1-5-83-0|SeServiceLogonRight
token.user|S-1-5-21-1-2-3-1001
token.group|S-1-5-32-544|0x10
token.group|S-1-1-0|0x7
token.privilege|SeChangeNotifyPrivilege|0x3
token.privilege|SeShutdownPrivilege|0x0
)";

// ---- SIDs -------------------------------------------------------------------------

TEST_F(Security, SidTextAndBinaryFormsRoundTrip) {
    // One text serves as input and as expected output, so it must be in the form that SidToText
    // writes. In the bytes the authority has its high byte first and the sub-authorities their low
    // byte first: 500 is 0x1F4 and appears as 0xF4, 1, 0, 0.
    struct Case {
        const char16_t* text;
        std::vector<BYTE> bytes;
    } cases[] = {
        {u"S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}},
        {u"S-1-5-83-0", {1, 2, 0, 0, 0, 0, 0, 5, 83, 0, 0, 0, 0, 0, 0, 0}},
        {u"S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {u"S-1-5", {1, 0, 0, 0, 0, 0, 0, 5}},
        {u"S-1-5-21-4294967295-1-2-500",
         {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 2, 0, 0, 0, 0xF4, 1, 0, 0}},
        // Authorities above 32 bits are written in hexadecimal.
        {u"S-1-0x123456789ABC-7", {1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(c.text, &sid));
        ASSERT_TRUE(IsValidSid(sid));
        // The length comes before the byte comparison, which reads that many bytes from the raw
        // pointer.
        ASSERT_EQ(GetLengthSid(sid), c.bytes.size());
        EXPECT_EQ(std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid)), c.bytes);
        EXPECT_EQ(SidText(sid), c.text);
        LocalFree(sid);
    }
}

TEST_F(Security, SidTextReaderRefusesMalformedTexts) {
    // Most entries break one rule each. "S-1-4294967296-1" has a decimal authority past 32 bits,
    // "S-1-0x1234567890ABCD-1" has 14 hexadecimal digits where 12 fit, the long one has 16
    // sub-authorities where 15 are allowed, and "ZZ" has the length of an alias without being one.
    const char16_t* bad[] = {
        u"",
        u"S",
        u"S-1",
        u"S-1-",
        u"S-2-5-32",
        u"S-1-5-",
        u"S-1--5",
        u"X-1-5-32",
        u"S-1-5-a",
        u"S-1-5-4294967296",
        u"S-1-4294967296-1",
        u"S-1-0x-1",
        u"S-1-0x1234567890ABCD-1",
        u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
        u"ZZ",
        u"B",
        u" S-1-5-32",
        u"S-1-5-32 ",
    };
    for (const char16_t* text : bad) {
        // A marker that is neither read nor freed: a refused text returns before the output is
        // written.
        PSID sid = reinterpret_cast<PSID>(1);
        // Clears the code of the previous round, which is the same one and would hide a call that
        // failed without setting it.
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid))
            << std::string(text, text + std::char_traits<char16_t>::length(text));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    }
    // The well-known aliases read as their SIDs.
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"BA", &sid));
    EXPECT_EQ(SidText(sid), u"S-1-5-32-544");
    LocalFree(sid);
}

TEST_F(Security, WellKnownSidsAndTheirSizes) {
    DWORD size = 0;
    // A null buffer with size 0 asks for the size: 8 + 4 * 2 = 16 bytes for a SID with two
    // sub-authorities.
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 16u);
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size));
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(SidText(buffer), u"S-1-5-32-544");
    // size goes in as the room in the buffer and comes out as the SID's length, so it is set again
    // before each call. Left at 16, it would tell the next call that the buffer is that small.
    size = sizeof buffer;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, buffer, &size));
    EXPECT_EQ(SidText(buffer), u"S-1-5-18");
    // A type relative to a logon session or a domain needs more than the type.
    size = sizeof buffer;
    EXPECT_FALSE(CreateWellKnownSid(WinLogonIdsSid, nullptr, buffer, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // The 2 says how many of the eight values that follow count; the zeros after them just fill
    // the parameter list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &admins));
    EXPECT_TRUE(EqualSid(admins, buffer) == FALSE);  // buffer now holds SYSTEM
    size = sizeof buffer;
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size);
    EXPECT_TRUE(EqualSid(admins, buffer));
    EXPECT_EQ(*GetSidSubAuthorityCount(admins), 2);
    EXPECT_EQ(*GetSidSubAuthority(admins, 1), 544u);
    FreeSid(admins);
}

// ---- account look-ups ---------------------------------------------------------------

TEST_F(Security, LookupAccountNameSizesThenFills) {
    DWORD sidSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    // The first call has no buffers and asks for both sizes.
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"NT Virtual Machine\\Virtual Machines", nullptr, &sidSize, nullptr,
                                    &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(sidSize, 16u);
    // When the buffer is too small, the size includes the terminator: 18 + 1 = 19 for this domain.
    // After a success, below, it is the length without it, 18.
    EXPECT_EQ(domainSize, W("NT VIRTUAL MACHINE").size() + 1);
    std::vector<BYTE> sid(sidSize);
    std::u16string domain(domainSize, u'\0');
    // Matching ignores case, while the domain comes back in the database's spelling.
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"nt virtual machine\\virtual machines", sid.data(), &sidSize,
                                   domain.data(), &domainSize, &use));
    EXPECT_EQ(SidText(sid.data()), u"S-1-5-83-0");
    EXPECT_EQ(domain.c_str(), std::u16string(u"NT VIRTUAL MACHINE"));
    EXPECT_EQ(domainSize, W("NT VIRTUAL MACHINE").size());
    EXPECT_EQ(use, SidTypeWellKnownGroup);

    // An unqualified built-in name is found; an unknown one is not mapped.
    sidSize = static_cast<DWORD>(sid.size());
    // The successful call stored the shorter length, so the full room is given again.
    domainSize = static_cast<DWORD>(domain.size());
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"Administrators", sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(SidText(sid.data()), u"S-1-5-32-544");
    EXPECT_EQ(use, SidTypeAlias);
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"nobody", sid.data(), &sidSize, domain.data(), &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    // The name exists, but in another domain. A qualified name must match in both parts.
    EXPECT_FALSE(LookupAccountNameW(nullptr, u"BUILTIN\\Virtual Machines", sid.data(), &sidSize, domain.data(),
                                    &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
    // A look-up on another host fails as unreachable; it is not answered from the local database.
    EXPECT_FALSE(LookupAccountNameW(u"\\\\OTHERHOST", u"Administrators", sid.data(), &sidSize, domain.data(),
                                    &domainSize, &use));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
}

TEST_F(Security, LookupAccountSidFromTheFixture) {
    SetDatabase(kUserDatabase);
    const SidBytes sid = Sid(u"S-1-5-21-1-2-3-1001");
    char16_t name[64], domain[64];
    // Three units are too few for "operator", while the domain has room, so the failure comes from
    // the name alone. The size reported back is 8 characters and the terminator, 9.
    DWORD nameSize = 3, domainSize = 64;
    SID_NAME_USE use{};
    EXPECT_FALSE(LookupAccountSidW(nullptr, const_cast<BYTE*>(sid.data()), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 9u);
    nameSize = 64;
    // Naming the database's own machine as the system is the same as passing null.
    ASSERT_TRUE(LookupAccountSidW(u"HV01", const_cast<BYTE*>(sid.data()), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(std::u16string(name), u"operator");
    EXPECT_EQ(std::u16string(domain), u"HV01");
    EXPECT_EQ(use, SidTypeUser);
    const SidBytes unknown = Sid(u"S-1-5-21-9-9-9-9");
    EXPECT_FALSE(
        LookupAccountSidW(nullptr, const_cast<BYTE*>(unknown.data()), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
}

// ---- tokens and privileges -------------------------------------------------------------

LUID Luid(const char16_t* name) {
    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, name, &luid));
    return luid;
}

// Tells whether the privilege is enabled, not just present: a token that holds it disabled and a
// token without it both give false. The handle needs TOKEN_QUERY.
bool Enabled(HANDLE token, const char16_t* name) {
    PRIVILEGE_SET set{};
    set.PrivilegeCount = 1;
    set.Privilege[0].Luid = Luid(name);
    BOOL result = FALSE;
    EXPECT_TRUE(PrivilegeCheck(token, &set, &result));
    return result != FALSE;
}

TEST_F(Security, PrivilegeNamesHaveTheSystemsValues) {
    // The low parts are the fixed numbers of Windows. The backup_capability child below relies on
    // the 17 without a look-up.
    EXPECT_EQ(Luid(u"SeBackupPrivilege").LowPart, 17u);
    EXPECT_EQ(Luid(u"SeCreateTokenPrivilege").LowPart, 2u);
    EXPECT_EQ(Luid(u"SeCreateSymbolicLinkPrivilege").LowPart, 35u);
    LUID luid{};
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    // Obsolete: named in the headers, unknown to the system.
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeUnsolicitedInputPrivilege", &luid));
    char16_t name[64];
    DWORD size = 64;
    // Looked up in lower case, so that the name read back shows the system's spelling and not an
    // echo of the input.
    luid = Luid(u"sebackupprivilege");
    ASSERT_TRUE(LookupPrivilegeNameW(nullptr, &luid, name, &size));
    EXPECT_EQ(std::u16string(name), u"SeBackupPrivilege");
}

TEST_F(Security, PrivilegeEnableAndRestore) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    // The default database lists this privilege with attributes 0: the token holds it, disabled.
    // That is what makes enabling it possible.
    EXPECT_FALSE(Enabled(token, u"SeBackupPrivilege"));

    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid = Luid(u"SeBackupPrivilege");
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Has room for one entry, enough here because the call changes one privilege.
    TOKEN_PRIVILEGES previous{};
    DWORD previousSize = 0;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &previousSize));
    // The call returns TRUE even when it could not assign every privilege, so the last error has
    // to be looked at as well.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(Enabled(token, u"SeBackupPrivilege"));
    ASSERT_EQ(previous.PrivilegeCount, 1u);
    // previous holds the state from before the change, so it can be passed back as it is to undo
    // it.
    EXPECT_EQ(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);

    // Another handle to the process token sees the change: it is one token.
    HANDLE other = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &other));
    EXPECT_TRUE(Enabled(other, u"SeBackupPrivilege"));

    // Restoring the previous state disables it again; enabling an enabled one changes nothing.
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr));
    // Checked through the second handle, which shows that the restoring also acted on the shared
    // token.
    EXPECT_FALSE(Enabled(other, u"SeBackupPrivilege"));
    EXPECT_TRUE(Enabled(other, u"SeChangeNotifyPrivilege"));

    // A query-only handle may not adjust.
    EXPECT_FALSE(AdjustTokenPrivileges(other, FALSE, &enable, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(other);
    CloseHandle(token);
}

// The effective and permitted state of CAP_DAC_READ_SEARCH of the calling thread.
bool ReadSearchCapability(bool& permitted) {
    // Process 0 means the calling thread. Version 3 of the interface fills two 32-bit halves,
    // hence the array of two; CAP_DAC_READ_SEARCH lies in the first.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    permitted = data[0].permitted & (1u << CAP_DAC_READ_SEARCH);
    return data[0].effective & (1u << CAP_DAC_READ_SEARCH);
}

// Drops the capability from the effective set, enables the backup privilege and
// reports whether the capability came back: 0 yes, 1 no, 77 not permitted at all.
KORVO_TEST_CHILD(backup_capability) {
    // Runs in a process of its own because it drops a capability, which would otherwise be missing
    // in the tests that follow.
    bool permitted = false;
    ReadSearchCapability(permitted);
    if (!permitted) return 77;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ::syscall(SYS_capget, &header, data);
    // The sets are read first and one bit is cleared, so the other capabilities stay. The bit also
    // stays in the permitted set; without that the privilege could not raise it again.
    data[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
    if (::syscall(SYS_capset, &header, data) != 0) return 3;
    // Makes sure that the capability is really gone. If it were still there, the last check would
    // succeed without the privilege having done anything.
    if (ReadSearchCapability(permitted)) return 4;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 5;
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid.LowPart = 17;  // SeBackupPrivilege
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS) return 6;
    // The adjustment has to act on this thread's effective set, as that is what is read here.
    return ReadSearchCapability(permitted) ? 0 : 1;
}

TEST_F(Security, BackupPrivilegeRaisesTheMatchingCapability) {
    korvo::test::ChildProcess child("backup_capability");
    const int code = child.Wait();
    // 77 stands for a precondition that the environment does not meet, so the test is skipped, not
    // failed.
    if (code == 77) GTEST_SKIP() << "the process may not have CAP_DAC_READ_SEARCH";
    EXPECT_EQ(code, 0);
}

// Covers a privilege that the token does not hold at all, unlike the default token, which holds it
// disabled. kUserDatabase lists two privileges and SeBackupPrivilege is not among them.
TEST_F(Security, EnablingAPrivilegeTheTokenLacksIsNotAllAssigned) {
    SetDatabase(kUserDatabase);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid = Luid(u"SeBackupPrivilege");
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The call still returns TRUE; the last error alone tells that nothing was assigned.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(Enabled(token, u"SeBackupPrivilege"));
    CloseHandle(token);
}

TEST_F(Security, ThreadTokenExistsOnlyWhileImpersonating) {
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

    // Gives this thread a token of its own, copied from the process token, which is what the
    // following OpenThreadToken finds.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, TRUE, &token));
    TOKEN_PRIVILEGES enable{};
    enable.PrivilegeCount = 1;
    enable.Privileges[0].Luid = Luid(u"SeBackupPrivilege");
    enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr));
    EXPECT_TRUE(Enabled(token, u"SeBackupPrivilege"));
    // The thread's copy changed, the process token did not, and other threads have no token.
    HANDLE processToken = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &processToken));
    EXPECT_FALSE(Enabled(processToken, u"SeBackupPrivilege"));
    // Impersonation belongs to one thread, so a thread started meanwhile must find no token. The
    // join comes before RevertToSelf, so the check runs while this thread still impersonates.
    std::thread([] {
        HANDLE t = nullptr;
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t));
        EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    }).join();
    CloseHandle(processToken);
    CloseHandle(token);
    RevertToSelf();
    // The handle in token is closed already; the call is made for its result alone.
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
}

TEST_F(Security, TokenGroupsCarryTheirAttributes) {
    SetDatabase(kUserDatabase);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // Asks for the size first, as the group list has no fixed length and its SIDs lie behind it in
    // the same buffer.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &size));
    auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
    ASSERT_EQ(groups->GroupCount, 2u);
    // Groups come in the order of the token.group lines, so the indexes below follow
    // kUserDatabase.
    EXPECT_EQ(SidText(groups->Groups[0].Sid), u"S-1-5-32-544");
    EXPECT_EQ(groups->Groups[0].Attributes, SE_GROUP_USE_FOR_DENY_ONLY);
    EXPECT_EQ(SidText(groups->Groups[1].Sid), u"S-1-1-0");
    // 0x7 from the database is 0x1 mandatory, 0x2 enabled by default and 0x4 enabled; the 0x10 of
    // the first group marks it for deny only.
    EXPECT_EQ(groups->Groups[1].Attributes, SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);

    ASSERT_TRUE(GetTokenInformation(token, TokenUser, nullptr, 0, &size) == FALSE);
    // Refilling the buffer ends the life of the group list above, whose SID pointers lead into the
    // old contents.
    buffer.assign(size, 0);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid), u"S-1-5-21-1-2-3-1001");
    CloseHandle(token);
}

TEST_F(Security, MembershipCountsOnlyEnabledGroups) {
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    BOOL member = FALSE;
    // A null token asks about the calling thread's own identity. The default gives Administrators
    // the attributes 0xe, which include the enabled bit 0x4.
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_TRUE(member);  // the default process runs as LocalSystem

    SetDatabase(kUserDatabase);
    // SetDatabase has dropped the process token, so this answer comes from a token built from
    // kUserDatabase, where the same group has 0x10 without the enabled bit.
    ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
    EXPECT_FALSE(member);  // present for deny only
    // A primary token cannot be given.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // A process token is a primary token; the call takes an impersonation token or null.
    EXPECT_FALSE(CheckTokenMembership(token, admins, &member));
    EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
    CloseHandle(token);
}

// Accounts of network logons: alice directly in Administrators, bob in a group
// that is itself in Backup Operators, a loop between two groups.
const char* kMemberDatabase = R"(machine|HV01
account|S-1-5-32-544|BUILTIN|Administrators|alias
account|S-1-5-32-551|BUILTIN|Backup Operators|alias
account|S-1-5-21-1-2-3-1001|KORVO|alice|user
account|S-1-5-21-1-2-3-1002|KORVO|bob|user
account|S-1-5-21-1-2-3-1100|KORVO|Operators|group
account|S-1-5-21-1-2-3-1101|KORVO|Others|group
account|S-1-5-21-4-4-4-1003|HV01|dave|user
member|S-1-5-32-544|S-1-5-21-1-2-3-1001
member|S-1-5-21-1-2-3-1100|S-1-5-21-1-2-3-1002
member|S-1-5-32-551|S-1-5-21-1-2-3-1100
member|S-1-5-21-1-2-3-1101|S-1-5-21-1-2-3-1100
member|S-1-5-21-1-2-3-1100|S-1-5-21-1-2-3-1101
)";

// Follows memberships from the account to the token's groups. bob is in Operators, which brings in
// Backup Operators and Others; Others leads back to Operators, so the walk has to stop at groups
// it has already seen. An account that is not found still gets a token, with the null SID S-1-0-0
// as its user and the general groups of a network logon.
TEST_F(Security, NetworkLogonTokensCarryTheAccountsGroups) {
    SetDatabase(kMemberDatabase);
    struct Case {
        const char16_t* account;
        const char16_t* user;
        // members must be enabled in the token and strangers must not be. Neither list is
        // complete; other groups in the token go unnoticed.
        std::vector<const char16_t*> members, strangers;
    } cases[] = {
        {u"KORVO\\alice",
         u"S-1-5-21-1-2-3-1001",
         {u"S-1-5-32-544", u"S-1-1-0", u"S-1-5-2", u"S-1-5-11"},
         {u"S-1-5-32-551"}},
        {u"korvo\\BOB",
         u"S-1-5-21-1-2-3-1002",
         {u"S-1-5-32-551", u"S-1-5-21-1-2-3-1100", u"S-1-5-21-1-2-3-1101", u"S-1-5-11"},
         {u"S-1-5-32-544"}},
        // Without a domain, or with ".": the machine's own account, never another domain's.
        {u"bob", u"S-1-0-0", {u"S-1-5-11"}, {u"S-1-5-32-551"}},
        {u".\\bob", u"S-1-0-0", {u"S-1-5-11"}, {u"S-1-5-32-551"}},
        {u"dave", u"S-1-5-21-4-4-4-1003", {u"S-1-5-11"}, {}},
        {u".\\DAVE", u"S-1-5-21-4-4-4-1003", {u"S-1-5-11"}, {}},
        {u"hv01\\dave", u"S-1-5-21-4-4-4-1003", {u"S-1-5-11"}, {}},
        // Unknown here, or known only in another domain: the null SID, no group of the host.
        {u"KORVO\\carol", u"S-1-0-0", {u"S-1-1-0", u"S-1-5-2"}, {u"S-1-5-32-544", u"S-1-5-32-551"}},
        {u"OTHER\\alice", u"S-1-0-0", {u"S-1-5-11"}, {u"S-1-5-32-544"}},
    };
    for (const auto& c : cases) {
        HANDLE token = nullptr;
        ASSERT_EQ(pal::security::CreateNetworkLogonToken(c.account, token), 0u);
        // Large enough for this query: with 8-byte pointers TOKEN_USER takes 16 bytes and the
        // longest SID 68, so 84 at most.
        BYTE buffer[256];
        DWORD length = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
        EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid), c.user);
        // CheckTokenMembership accepts this token where it refused the process token in the test
        // above, so a network logon token must be an impersonation token.
        auto member = [&](const char16_t* sid) {
            BOOL is = FALSE;
            SidBytes bytes = Sid(sid);
            EXPECT_TRUE(CheckTokenMembership(token, bytes.data(), &is));
            return is == TRUE;
        };
        for (const char16_t* sid : c.members) EXPECT_TRUE(member(sid));
        for (const char16_t* sid : c.strangers) EXPECT_FALSE(member(sid));
        CloseHandle(token);
    }
}

// A bare name is looked for on the machine itself and among the built-in groups, not in other
// domains. "alice" exists in KORVO alone and is not mapped, while "dave" belongs to HV01 and
// "Backup Operators" to BUILTIN.
TEST_F(Security, NamesWithoutADomainAreTheMachinesOwnOrWellKnown) {
    SetDatabase(kMemberDatabase);
    struct Case {
        const char16_t* name;
        const char16_t* sid;  // null: not mapped
    } cases[] = {
        {u"alice", nullptr},      // KORVO's user
        {u"Operators", nullptr},  // KORVO's group
        {u"KORVO\\alice", u"S-1-5-21-1-2-3-1001"},
        {u"dave", u"S-1-5-21-4-4-4-1003"},
        {u"HV01\\dave", u"S-1-5-21-4-4-4-1003"},
        {u"Backup Operators", u"S-1-5-32-551"},
        {u"BUILTIN\\Administrators", u"S-1-5-32-544"},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
        // Set afresh in each round, because the call overwrites both sizes.
        DWORD sidSize = static_cast<DWORD>(sid.size()), domainSize = 64;
        std::u16string domain(domainSize, u'\0');
        SID_NAME_USE use{};
        const BOOL found = LookupAccountNameW(nullptr, c.name, sid.data(), &sidSize, domain.data(), &domainSize, &use);
        if (!c.sid) {
            EXPECT_FALSE(found) << ::testing::PrintToString(std::u16string(c.name));
            EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
        } else {
            ASSERT_TRUE(found) << ::testing::PrintToString(std::u16string(c.name));
            EXPECT_EQ(SidText(sid.data()), c.sid);
        }
    }
}

// ---- account rights -----------------------------------------------------------------------

std::vector<std::u16string> Rights(LSA_HANDLE policy, const SidBytes& sid, NTSTATUS& status) {
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    // rights and count start out empty, so an account without rights gives an empty vector.
    // Callers tell that from a failure by status.
    status = LsaEnumerateAccountRights(policy, const_cast<BYTE*>(sid.data()), &rights, &count);
    std::vector<std::u16string> out;
    // Length is in bytes, so half of it is the number of UTF-16 units. The length is passed along
    // because an LSA string need not be terminated.
    for (ULONG i = 0; i < count; ++i) out.emplace_back(rights[i].Buffer, rights[i].Length / 2);
    if (rights) LsaFreeMemory(rights);
    return out;
}

// Wraps the text without copying it, so it must outlive the result; the string literals used here
// do. Lengths are in bytes: the 17 characters of "SeBackupPrivilege" give a Length of 34 and a
// MaximumLength of 36 with the terminator.
LSA_UNICODE_STRING Lsa(const char16_t* text) {
    LSA_UNICODE_STRING s{};
    s.Buffer = const_cast<char16_t*>(text);
    s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * 2);
    s.MaximumLength = s.Length + 2;
    return s;
}

// Takes one account through the whole life of its rights. The steps build on each other: the
// removals expect exactly what the additions before them left in the database.
TEST_F(Security, AccountRightsAreAddedEnumeratedAndRemoved) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy),
              STATUS_SUCCESS);
    NTSTATUS status;
    // This right comes from the built-in default, as the test sets no database.
    EXPECT_EQ(Rights(policy, Sid(u"S-1-5-83-0"), status), std::vector<std::u16string>{u"SeServiceLogonRight"});
    EXPECT_EQ(status, STATUS_SUCCESS);

    const SidBytes user = Sid(u"S-1-5-21-1-2-3-1001");
    EXPECT_TRUE(Rights(policy, user, status).empty());
    // An account without rights is reported as not found, not as a success with an empty list. The
    // same status returns at the end, when the last right has been removed.
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaNtStatusToWinError(status), ERROR_FILE_NOT_FOUND);

    // The first name is in lower case on purpose: the enumeration below must give the system's
    // spelling.
    LSA_UNICODE_STRING add[] = {Lsa(u"seservicelogonright"), Lsa(u"SeBackupPrivilege")};
    ASSERT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), add, 2), STATUS_SUCCESS);
    ASSERT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), add, 1), STATUS_SUCCESS);  // no duplicate
    EXPECT_EQ(Rights(policy, user, status),
              (std::vector<std::u16string>{u"SeServiceLogonRight", u"SeBackupPrivilege"}));

    LSA_UNICODE_STRING unknown[] = {Lsa(u"SeFlyingRight")};
    // The name is checked before anything is stored, so the two rights from above are still there
    // for the removals that follow.
    EXPECT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), unknown, 1), STATUS_NO_SUCH_PRIVILEGE);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_NO_SUCH_PRIVILEGE), ERROR_NO_SUCH_PRIVILEGE);

    // With FALSE just the listed rights go, here the first one.
    ASSERT_EQ(LsaRemoveAccountRights(policy, const_cast<BYTE*>(user.data()), FALSE, add, 1), STATUS_SUCCESS);
    EXPECT_EQ(Rights(policy, user, status), std::vector<std::u16string>{u"SeBackupPrivilege"});
    // With TRUE the whole entry goes, and the list may be null.
    ASSERT_EQ(LsaRemoveAccountRights(policy, const_cast<BYTE*>(user.data()), TRUE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Rights(policy, user, status).empty());
    EXPECT_EQ(LsaRemoveAccountRights(policy, const_cast<BYTE*>(user.data()), TRUE, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaClose(policy), STATUS_SUCCESS);
    // The first close has used up the handle, so a second one must be refused.
    EXPECT_EQ(LsaClose(policy), STATUS_INVALID_HANDLE);
}

KORVO_TEST_CHILD(list_rights) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    // 10 marks a policy that could not be opened, so that it is not mistaken for a wrong list of
    // rights, which gives 1.
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy) != STATUS_SUCCESS) return 10;
    NTSTATUS status;
    const auto rights = Rights(policy, *pal::security::SidFromText(u"S-1-5-21-1-2-3-1001"), status);
    LsaClose(policy);
    return rights == std::vector<std::u16string>{u"SeBatchLogonRight"} ? 0 : 1;
}

// The right is added in this process and read in a child. The child shares no memory with the
// parent, so it can find the right through the database file alone.
TEST_F(Security, RightsAreSharedByEveryProcessOfTheHost) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy),
              STATUS_SUCCESS);
    const SidBytes user = Sid(u"S-1-5-21-1-2-3-1001");
    LSA_UNICODE_STRING add[] = {Lsa(u"SeBatchLogonRight")};
    ASSERT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), add, 1), STATUS_SUCCESS);
    LsaClose(policy);
    korvo::test::ChildProcess child("list_rights");
    EXPECT_EQ(child.Wait(), 0);
}

// Supplies the number of a process that has certainly ended, which the next test needs for a file
// left by a dead writer.
KORVO_TEST_CHILD(exit_at_once) { return 0; }

// A change that a full disk stops leaves the database as it was and nothing
// beside it; a writer killed before its rename leaves a file that the next
// writer removes.
TEST_F(Security, AWriteThatFailsOrIsKilledLeavesNoFileBehind) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy),
              STATUS_SUCCESS);
    const SidBytes user = Sid(u"S-1-5-21-1-2-3-1001");
    LSA_UNICODE_STRING batch[] = {Lsa(u"SeBatchLogonRight")};
    LSA_UNICODE_STRING backup[] = {Lsa(u"SeBackupPrivilege")};
    // Creates the database file, so there is a stored state that the failing write can be compared
    // with.
    ASSERT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), batch, 1), STATUS_SUCCESS);
    const std::string stored = korvo::test::ReadText(pal::hostroot::Accounts());
    // Names whatever lies in the security folder besides the database and its lock file; a
    // leftover of a writer would show up here.
    const auto others = [] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(pal::hostroot::Security()))
            if (e.path() != pal::hostroot::Accounts() && e.path() != pal::hostroot::AccountsLock())
                names.push_back(e.path().filename().string());
        return names;
    };
    ASSERT_EQ(others(), std::vector<std::string>{});
    {
        // The database is longer than 64 bytes, so the write is cut off partway as on a full disk.
        // The block ends the limit before the later writes, which have to succeed.
        korvo::test::ScopedFileSizeLimit full(64);
        EXPECT_NE(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), backup, 1), STATUS_SUCCESS);
    }
    EXPECT_EQ(korvo::test::ReadText(pal::hostroot::Accounts()), stored);
    EXPECT_EQ(others(), std::vector<std::string>{});

    korvo::test::ChildProcess ended("exit_at_once");
    ASSERT_EQ(ended.Wait(), 0);
    // A new file carries its writer's process number after ".new", which is how an abandoned one
    // is told from one still being written. This name has to keep to that form, or the cleaning
    // would pass it over.
    const std::string abandoned = pal::hostroot::Accounts() + ".new" + std::to_string(ended.Pid());
    // The parent process is running, so its number stands for a writer that is still at work.
    const std::string live = pal::hostroot::Accounts() + ".new" + std::to_string(getppid());
    // A record cut off in the middle, as a killed writer would leave it. ParseDatabase would
    // refuse it for its number of fields.
    for (const std::string& path : {abandoned, live}) std::ofstream(path) << "account|S-1-5-18|";
    // Any change will do here: taking the HostLock is what clears abandoned files away.
    ASSERT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), backup, 1), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_TRUE(std::filesystem::exists(live)) << "a writer of a running process may be on its way to the rename";
    NTSTATUS status;
    // Both rights are there, so the change went into the real database and nothing was taken from
    // the cut-off files.
    EXPECT_EQ(Rights(policy, user, status), (std::vector<std::u16string>{u"SeBatchLogonRight", u"SeBackupPrivilege"}));
    LsaClose(policy);
}

// kUserDatabase has the user in Administrators for deny only, which must not count as being an
// administrator. Opening with the right to create accounts is refused, while opening for look-ups
// works.
TEST_F(Security, OnlyAdministratorsMayChangeRights) {
    SetDatabase(kUserDatabase);
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    EXPECT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy), STATUS_SUCCESS);
    const SidBytes user = Sid(u"S-1-5-21-1-2-3-1001");
    LSA_UNICODE_STRING add[] = {Lsa(u"SeBatchLogonRight")};
    // The check is repeated on the call itself, so a policy handle opened for look-ups cannot be
    // used to change rights.
    EXPECT_EQ(LsaAddAccountRights(policy, const_cast<BYTE*>(user.data()), add, 1), STATUS_ACCESS_DENIED);
    LsaClose(policy);
}

// ---- the database text --------------------------------------------------------------------

TEST(SecurityDatabase, TextFormRoundTrips) {
    const auto db = pal::security::ParseDatabase(kUserDatabase);
    EXPECT_EQ(db.machine, u"HV01");
    ASSERT_EQ(db.accounts.size(), 3u);
    EXPECT_EQ(db.accounts[2].name, u"Virtual Machines");
    ASSERT_EQ(db.tokenGroups.size(), 2u);
    EXPECT_EQ(db.tokenGroups[0].attributes, 0x10u);
    const auto members = pal::security::ParseDatabase(kMemberDatabase);
    ASSERT_EQ(members.memberships.size(), 5u);
    // Database has no comparison operator, so two databases are compared through their formatted
    // text. Formatting once already brings the records into their fixed order, and a second pass
    // must change nothing.
    EXPECT_EQ(pal::security::FormatDatabase(pal::security::ParseDatabase(pal::security::FormatDatabase(members))),
              pal::security::FormatDatabase(members));
    const auto again = pal::security::ParseDatabase(pal::security::FormatDatabase(db));
    EXPECT_EQ(pal::security::FormatDatabase(again), pal::security::FormatDatabase(db));
    // The built-in default reads back the same way.
    const auto def = pal::security::DefaultDatabase();
    EXPECT_EQ(pal::security::FormatDatabase(pal::security::ParseDatabase(pal::security::FormatDatabase(def))),
              pal::security::FormatDatabase(def));
}

// In the first name the "b" is a literal of its own: it is a hexadecimal digit and would otherwise
// be read as part of the escape before it.
TEST(SecurityDatabase, MalformedUtf8NeverBecomesASeparator) {
    // An overlong '|' or an encoded lone surrogate in a name is no text: the
    // line is refused, so the name neither splits into fields nor changes.
    for (const char* name : {"a\xC1\xBC"
                             "b",
                             "b\xED\xB0\x80"}) {
        SCOPED_TRACE(name);
        try {
            pal::security::ParseDatabase(std::string("account|S-1-5-21-1|HV01|") + name + "|user\n");
            ADD_FAILURE() << "accepted";
        } catch (const pal::security::DatabaseError& e) {
            EXPECT_STREQ(e.what(), "line 1: a name that is not UTF-8 text");
        }
    }
    // A name that is no UTF-16 is not written, so the file reads back as it was.
    pal::security::Database db;
    // A low surrogate without the high one before it, which UTF-16 does not allow.
    db.machine = std::u16string(u"HV") + char16_t(0xDC00);
    EXPECT_THROW(pal::security::FormatDatabase(db), pal::security::DatabaseError);
}

// Each text is paired with a part of the message it must cause. The second text shows that comment
// lines count towards the line number. The name of 257 characters is one over the limit,
// 0x1FFFFFFFF needs 33 bits, and of the two carriage returns in the last text one is taken off as
// a line end and the other stays in the name.
TEST(SecurityDatabase, BadLinesAreReportedWithTheirNumber) {
    const std::pair<std::string, const char*> cases[] = {
        {"account|S-1-5-32-544|BUILTIN|Administrators", "line 1"},
        {"# c\naccount|S-1-5-x|BUILTIN|Administrators|alias", "line 2: invalid SID"},
        {"account|S-1-5-32-544|BUILTIN|Administrators|club", "unknown account type"},
        {"account|S-1-5-32-544|BUILTIN||alias", "without a name"},
        {"token.group|S-1-5-32-544|0xZZ", "invalid attributes"},
        {"token.group|S-1-5-32-544|0x1FFFFFFFF", "invalid attributes"},
        {"token.privilege|SeNapPrivilege|0", "unknown privilege"},
        {"right|S-1-5-83-0|", "empty right name"},
        {"machine", "takes 1 fields"},
        {"user|x", "unknown record"},
        {"machine|" + std::string(257, 'H'), "name too long"},
        {"account|S-1-5-32-544|BUILTIN|Admin\tistrators|alias", "control character"},
        {"machine|HV01\r\r", "line 1: control character"},
    };
    for (const auto& [text, message] : cases) {
        try {
            pal::security::ParseDatabase(text);
            ADD_FAILURE() << text;
        } catch (const pal::security::DatabaseError& e) {
            // Looks for a part of the message, so the cases need not repeat its full wording.
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << " -> " << e.what();
        }
    }
}

// ---- the RPC caller ---------------------------------------------------------------------

TEST_F(Security, RpcCallerGroupsComeFromTheCurrentCall) {
    PVOID context = nullptr;
    // No ScopedRpcCaller exists on this thread yet, so there is no client to describe.
    EXPECT_EQ(RpcGetAuthorizationContextForClient(nullptr, FALSE, nullptr, nullptr, LUID{}, 0, nullptr, &context),
              RPC_S_NO_CALL_ACTIVE);

    pal::rpc::Caller caller;
    caller.user = Sid(u"S-1-5-21-1-2-3-1001");
    // The two groups have different attributes, so a mix-up of entries or of their attributes
    // would show below.
    caller.groups = {{Sid(u"S-1-1-0"), SE_GROUP_ENABLED}, {Sid(u"S-1-5-32-544"), SE_GROUP_ENABLED_BY_DEFAULT}};
    {
        pal::rpc::ScopedRpcCaller scope(caller);
        ASSERT_EQ(RpcGetAuthorizationContextForClient(nullptr, FALSE, nullptr, nullptr, LUID{}, 0, nullptr, &context),
                  0);
        DWORD size = 0;
        // The size query comes first, as for tokens: it fails, but leaves the needed size in size.
        EXPECT_FALSE(AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, 0, &size, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(size);
        ASSERT_TRUE(AuthzGetInformationFromContext(context, AuthzContextInfoGroupsSids, size, &size, buffer.data()));
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
        ASSERT_EQ(groups->GroupCount, 2u);
        EXPECT_EQ(SidText(groups->Groups[1].Sid), u"S-1-5-32-544");
        EXPECT_EQ(groups->Groups[1].Attributes, SE_GROUP_ENABLED_BY_DEFAULT);
        EXPECT_EQ(RpcFreeAuthorizationContext(&context), 0);
        EXPECT_EQ(context, nullptr);
    }
    // The end of the block has emptied the thread's slot, so the thread is back to having no call.
    EXPECT_EQ(RpcGetAuthorizationContextForClient(nullptr, FALSE, nullptr, nullptr, LUID{}, 0, nullptr, &context),
              RPC_S_NO_CALL_ACTIVE);
}

}  // namespace
