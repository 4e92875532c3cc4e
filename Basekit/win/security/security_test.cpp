/*
 * Tests privileges, account rights, SIDs and the RPC administrator check against a simulated
 * security database and process token. The fixture resets that token around each test, while
 * CPrivilegeManager outlives the tests, so those that count holders take a fresh owner number from
 * NewOwner. Openers passed to the manager choose the process or the thread token, and two of them
 * count their calls to show how often a token was really opened. Log capture objects show which
 * failures are reported as log lines instead of exceptions.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/security/account_rights.h"
#include "Basekit/win/security/privileges.h"
#include "Basekit/win/security/rpc_caller.h"
#include "Basekit/win/security/sid.h"
#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

using win::privileges::CPrivilegeManager;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The part must not be empty, since an empty one matches at every position.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

std::vector<BYTE> Sid(const char16_t* text) { return pal::security::SidFromText(text).value(); }

// A process running as an ordinary user without the backup privilege.
const char* kUserDatabase = R"(machine|HV01
account|S-1-5-32-544|BUILTIN|Administrators|alias
account|S-1-5-21-1-2-3-1001|HV01|operator|user
right|S-1-5-83-0|SeServiceLogonRight
token.user|S-1-5-21-1-2-3-1001
token.group|S-1-5-32-544|0x10
token.privilege|SeChangeNotifyPrivilege|0x3
)";

class Security : public ::testing::Test {
protected:
    void SetUp() override { pal::security::ResetProcessToken(); }
    void TearDown() override {
        // ImpersonatingThreadEnablesItsOwnToken leaves its thread impersonating; without this the
        // next test on the thread would inherit that token.
        RevertToSelf();
        pal::security::ResetProcessToken();
    }
    // The text goes in first and the token is reset after it, because the token.* lines of the
    // text describe the process token the test wants.
    void UseDatabase(const char* text) {
        pal::security::SetDatabaseText(text);
        pal::security::ResetProcessToken();
    }
    // Each test counts holders under owners of its own: the manager lives as long as the process.
    static std::uint32_t NewOwner() {
        // The atomic post-increment hands out 0x40000000, then 0x40000001 and so on, so no two
        // calls share a holder count.
        static std::atomic<std::uint32_t> next{0x40000000};
        return next++;
    }
    // Reads the state back from a newly opened token. The opener decides whose token is asked: the
    // process's, or that of the impersonating thread.
    static bool BackupEnabled(void (*opener)(win::win_handle_t&)) {
        win::win_handle_t token;
        opener(token);
        return win::privileges::IsPrivilegeEnabled(token.get(), CPrivilegeManager::Instance().GetBackupPrivilegeLuid());
    }
    korvo::test::ScopedHostRoot root_;
};

// ---- privileges ---------------------------------------------------------------------

TEST_F(Security, PrivilegeNamesByIndex) {
    EXPECT_EQ(win::privileges::GetPrivilegeName(0), u"SeCreateTokenPrivilege");
    EXPECT_EQ(win::privileges::GetPrivilegeName(16), u"SeBackupPrivilege");
    EXPECT_EQ(win::privileges::GetPrivilegeName(34), u"SeCreateSymbolicLinkPrivilege");
    // The two indices next to the valid range: 34 is the last name, so 35 is one too far, and -1
    // is one below 0.
    for (int index : {35, -1}) {
        try {
            win::privileges::GetPrivilegeName(index);
            ADD_FAILURE() << index;
        } catch (const exc::runtime_exc_t& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Privilege value '" + std::to_string(index) + "' is out of allowed range.");
        }
    }
    EXPECT_EQ(win::privileges::PrivilegeNameForLog(), "SeBackupPrivilege");
    // An index into the name table is not a LUID: the backup privilege has index 16 but LUID 17.
    EXPECT_EQ(CPrivilegeManager::Instance().GetBackupPrivilegeLuid(), 17u);
}

// Counts the token opens made through CountingProcessOpener. It is global because the opener is a
// plain function pointer and cannot capture; a test sets it to 0 before use.
int g_opens = 0;
void CountingProcessOpener(win::win_handle_t& token) {
    ++g_opens;
    win::privileges::OpenProcessTokenForAdjust(token);
}

TEST_F(Security, AcquiringTwiceEnablesOnceAndCountsTwoHolders) {
    auto& manager = CPrivilegeManager::Instance();
    const std::uint32_t owner = NewOwner();
    const std::uint64_t luid = manager.GetBackupPrivilegeLuid();
    g_opens = 0;
    // The privilege must start out disabled, since acquiring one that is already enabled yields no
    // holder and the first ASSERT below would fail.
    EXPECT_FALSE(BackupEnabled(&win::privileges::OpenProcessTokenForAdjust));
    auto first = manager.AcquireBackupPrivilege(&CountingProcessOpener, owner);
    ASSERT_TRUE(first);
    EXPECT_TRUE(BackupEnabled(&win::privileges::OpenProcessTokenForAdjust));
    auto second = manager.AcquireBackupPrivilege(&CountingProcessOpener, owner);
    ASSERT_TRUE(second);
    // The second acquisition found a living holder for this owner and did not open the token
    // again; it only raised the count to 2.
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(manager.HolderCount(luid, owner), 2u);
    first.reset();
    second.reset();
    EXPECT_EQ(manager.HolderCount(luid, owner), 0u);
    // Dropping the holders leaves the privilege enabled in the token.
    EXPECT_TRUE(BackupEnabled(&win::privileges::OpenProcessTokenForAdjust));
}

// Atomic so that the count stays exact even if several threads were to reach the opener at once,
// which is the very failure the test looks for.
std::atomic<int> g_concurrentOpens{0};
void CountingOpenerConcurrent(win::win_handle_t& token) {
    ++g_concurrentOpens;
    win::privileges::OpenProcessTokenForAdjust(token);
}

TEST_F(Security, ConcurrentAcquisitionsEnableOnce) {
    auto& manager = CPrivilegeManager::Instance();
    const std::uint32_t owner = NewOwner();
    g_concurrentOpens = 0;
    // All eight slots exist before the first thread starts, so the references captured below stay
    // valid and each thread writes a slot of its own.
    std::vector<boost::shared_ptr<win::privileges::CPrivilege>> holders(8);
    std::vector<std::thread> threads;
    for (auto& h : holders)
        threads.emplace_back(
            [&h, &manager, owner] { h = manager.AcquireBackupPrivilege(&CountingOpenerConcurrent, owner); });
    // The joins must come before the slots are read; they also guarantee that the count of 8 is
    // final.
    for (auto& t : threads) t.join();
    for (const auto& h : holders) EXPECT_TRUE(h);
    // Eight threads race for the same owner, yet one open is expected: the others have to wait for
    // it or find its result, and still each gets a holder.
    EXPECT_EQ(g_concurrentOpens.load(), 1);
    EXPECT_EQ(manager.HolderCount(manager.GetBackupPrivilegeLuid(), owner), 8u);
}

TEST_F(Security, AlreadyEnabledGivesNoHolderAndNoLine) {
    {
        // Enables the privilege behind the manager's back. 17 is its LUID, as
        // PrivilegeNamesByIndex shows; the second call returns false because the token already has
        // it enabled.
        win::win_handle_t token;
        win::privileges::OpenProcessTokenForAdjust(token);
        ASSERT_TRUE(win::privileges::EnablePrivilege(token.get(), 17));
        EXPECT_FALSE(win::privileges::EnablePrivilege(token.get(), 17));  // nothing to change
    }
    logging::scoped_log_capture_t capture;
    // An empty pointer here means that there was nothing to enable. The empty log tells this case
    // apart from a failed acquisition, which also returns an empty pointer.
    EXPECT_FALSE(
        CPrivilegeManager::Instance().AcquireBackupPrivilege(&win::privileges::OpenProcessTokenForAdjust, NewOwner()));
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Security, ThreadOpenerWithoutImpersonationLogsAndGivesNothing) {
    logging::scoped_log_capture_t capture;
    // A thread has a token of its own only while it impersonates. The open therefore fails, and
    // the manager is expected to log that failure and return an empty pointer, not to throw.
    EXPECT_FALSE(
        CPrivilegeManager::Instance().AcquireBackupPrivilege(&win::privileges::OpenThreadTokenForAdjust, NewOwner()));
    const std::string log = capture.text();
    EXPECT_EQ(Count(log, "ERR |"), 1u) << log;
    EXPECT_NE(log.find("Failed to acquire privilege 'SeBackupPrivilege'."), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to open the access token for the current thread."), std::string::npos) << log;
    EXPECT_NE(log.find("Error code: 0x000003f0"), std::string::npos) << log;  // ERROR_NO_TOKEN
}

TEST_F(Security, ImpersonatingThreadEnablesItsOwnToken) {
    // Gives this thread a copy of the process token, so that OpenThreadTokenForAdjust has
    // something to open.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    auto holder = CPrivilegeManager::Instance().AcquireBackupPrivilege(&win::privileges::OpenThreadTokenForAdjust,
                                                                       GetCurrentThreadId());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->owner(), GetCurrentThreadId());
    // The two checks together show that the change stayed in the thread's copy: enabled there,
    // still disabled in the process token.
    EXPECT_TRUE(BackupEnabled(&win::privileges::OpenThreadTokenForAdjust));
    EXPECT_FALSE(BackupEnabled(&win::privileges::OpenProcessTokenForAdjust));
}

TEST_F(Security, TokenWithoutThePrivilegeLogsTheFailedEnable) {
    // This user's token lists only SeChangeNotifyPrivilege, so the backup privilege is not there
    // to be enabled. Windows lets the adjusting call succeed in that case and tells of the missing
    // privilege only through the last error, which is the code expected in the log.
    UseDatabase(kUserDatabase);
    logging::scoped_log_capture_t capture;
    EXPECT_FALSE(
        CPrivilegeManager::Instance().AcquireBackupPrivilege(&win::privileges::OpenProcessTokenForAdjust, NewOwner()));
    const std::string log = capture.text();
    EXPECT_EQ(Count(log, "ERR |"), 1u) << log;
    EXPECT_NE(log.find("Failed to enable privilege 'SeBackupPrivilege'."), std::string::npos) << log;
    EXPECT_NE(log.find("Error code: 0x00000514"), std::string::npos) << log;  // ERROR_NOT_ALL_ASSIGNED
}

// ---- account rights -------------------------------------------------------------------

TEST_F(Security, PolicyCheckerAnswersFromTheAccountsRights) {
    auto vms = win::CWinPolicyChecker::Create(u"NT Virtual Machine\\Virtual Machines");
    EXPECT_EQ(vms->AccountSid(), Sid(u"S-1-5-83-0"));
    EXPECT_TRUE(vms->HasAccountRight(u"SeServiceLogonRight"));
    EXPECT_FALSE(vms->HasAccountRight(u"seservicelogonright"));  // exact match only
    // One letter short of the granted right: a comparison by prefix would wrongly accept it.
    EXPECT_FALSE(vms->HasAccountRight(u"SeServiceLogonRigh"));
    EXPECT_FALSE(vms->HasAccountRight(u"SeBatchLogonRight"));
    // An account without any right is no failure.
    auto users = win::CWinPolicyChecker::Create(u"BUILTIN\\Users");
    EXPECT_FALSE(users->HasAccountRight(u"SeServiceLogonRight"));
}

TEST_F(Security, PolicyCheckerForAnUnknownAccountFails) {
    try {
        win::CWinPolicyChecker::Create(u"HV01\\nobody");
        FAIL();
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_NONE_MAPPED));
        // The message sits at index 1 of the entries; the SID and RPC tests below read it there
        // too, and find the trace text in the last entry.
        EXPECT_EQ(e.entries().at(1).text, "Failed to lookup account name 'HV01\\nobody' Error=");
    }
}

// ---- SIDs --------------------------------------------------------------------------

std::u16string Text(PSID sid) {
    // The system allocates the string, so it is copied into t before LocalFree. A SID that cannot
    // be converted gives an empty text, which fails the comparison in the calling test.
    LPWSTR s = nullptr;
    if (!ConvertSidToStringSidW(sid, &s)) return u"";
    std::u16string t(s);
    LocalFree(s);
    return t;
}

TEST_F(Security, WellKnownSidObjects) {
    auto admins = win::win_sid_t::CreateWellKnown(WinBuiltinAdministratorsSid);
    // A SID takes 8 bytes plus 4 for each subauthority. S-1-5-32-544 has two, 32 and 544, hence 8
    // + 2 * 4 = 16.
    EXPECT_EQ(admins->length(), 16u);
    EXPECT_EQ(Text(admins->get()), u"S-1-5-32-544");
    // An explicit release leaves an empty object behind; the destructor then runs release again
    // and finds nothing to free.
    admins->release();
    EXPECT_EQ(admins->length(), 0u);
    EXPECT_EQ(admins->get(), nullptr);
    try {
        // The system cannot build this SID from its type alone, which makes it a dependable way
        // into the failure path.
        win::win_sid_t::CreateWellKnown(WinLogonIdsSid);
        FAIL();
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), static_cast<std::int32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(e.entries().at(1).text, "Failed to create SID for the specified security alias.");
        EXPECT_TRUE(e.entries().back().is_trace);
        // Finding the text at position 0 means that the trace entry starts with it; the SID type
        // follows as a number.
        EXPECT_EQ(e.entries().back().text.rfind("Failed to initialize well-known SID.", 0), 0u) << e.what();
        // CreateWellKnown adds the enum value as text, and WinLogonIdsSid is 21.
        EXPECT_NE(e.entries().back().text.find("21"), std::string::npos) << e.what();
    }
}

TEST_F(Security, VirtualMachinesGroupNames) {
    EXPECT_EQ(Text(const_cast<void*>(win::GetVmGroupSid().GetPSID())), u"S-1-5-83-0");
    logging::scoped_log_capture_t capture;
    // The letter case matters: the looked-up names differ from the built-in defaults "NT Virtual
    // Machine" and "Virtual machines" in case alone, so these checks prove that the lookup
    // answered.
    EXPECT_EQ(win::GetVmGroupDomain(), u"NT VIRTUAL MACHINE");
    EXPECT_EQ(win::GetVmGroupAccount(), u"Virtual Machines");
    EXPECT_EQ(capture.text(), "");
}

TEST_F(Security, VirtualMachinesGroupFallsBackToItsDefaultNames) {
    UseDatabase(kUserDatabase);  // knows no such group
    logging::scoped_log_capture_t capture;
    EXPECT_EQ(win::GetVmGroupDomain(), u"NT Virtual Machine");
    EXPECT_EQ(win::GetVmGroupAccount(), u"Virtual machines");
    const std::string log = capture.text();
    // Each getter does its own lookup and logs its own failure, hence two lines for two calls.
    EXPECT_EQ(Count(log, "Failed to obtain local SID."), 2u) << log;
    EXPECT_NE(log.find("Domain name is empty."), std::string::npos) << log;
    EXPECT_NE(log.find("Account name is empty."), std::string::npos) << log;
    EXPECT_NE(log.find("hvl"), std::string::npos) << log;
}

// ---- the RPC caller --------------------------------------------------------------------

pal::rpc::Caller CallerWith(std::vector<pal::rpc::CallerGroup> groups) {
    pal::rpc::Caller caller;
    caller.user = Sid(u"S-1-5-21-1-2-3-1001");
    caller.groups = std::move(groups);
    return caller;
}

TEST_F(Security, OnlyAnEnabledAdministratorsGroupMakesAnAdmin) {
    const auto admins = Sid(u"S-1-5-32-544");
    const auto world = Sid(u"S-1-1-0");
    // 0x7 contains SE_GROUP_ENABLED (0x4), so the "absent" case has an enabled group with another
    // SID: being enabled is not enough, the SID has to match as well.
    struct Case {
        const char* what;
        std::vector<pal::rpc::CallerGroup> groups;
        bool admin;
    } cases[] = {
        {"enabled", {{world, 0x7}, {admins, SE_GROUP_ENABLED | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_OWNER}}, true},
        {"enabled only", {{admins, SE_GROUP_ENABLED}}, true},
        // Enabled by default, then disabled: no administrator.
        {"enabled by default only", {{admins, SE_GROUP_ENABLED_BY_DEFAULT}}, false},
        {"for deny only", {{admins, SE_GROUP_USE_FOR_DENY_ONLY}}, false},
        {"absent", {{world, 0x7}}, false},
        {"no groups", {}, false},
        // The first entry of the group decides.
        {"first entry disabled", {{admins, 0}, {admins, SE_GROUP_ENABLED}}, false},
    };
    for (const auto& c : cases) {
        // The simulated call lasts for one pass of the loop, so each case is judged by its own
        // groups only.
        pal::rpc::ScopedRpcCaller call(CallerWith(c.groups));
        EXPECT_EQ(win::rpc::IsCallerAdmin(), c.admin) << c.what;
        if (c.admin) {
            EXPECT_NO_THROW(win::rpc::CheckCallerIsAdmin()) << c.what;
        } else {
            try {
                win::rpc::CheckCallerIsAdmin();
                ADD_FAILURE() << c.what;
            } catch (const exc::win_sys_exc_t& e) {
                EXPECT_EQ(e.code(), E_ACCESSDENIED) << c.what;
                EXPECT_EQ(e.entries().at(1).text, "RPC client is not a member of built-in Administrators group.");
            }
        }
    }
}

// No ScopedRpcCaller is alive here, so the runtime has no client to describe. The check must throw
// and not answer false, or a caller could not tell "not an administrator" from "could not find
// out".
TEST_F(Security, CallerCheckOutsideAnRpcCallFails) {
    try {
        win::rpc::IsCallerAdmin();
        FAIL();
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(e.code(), RPC_S_NO_CALL_ACTIVE);
        EXPECT_EQ(e.entries().at(1).text, "Auth context not available");
        EXPECT_EQ(e.entries().back().text,
                  "Failed to check whether RPC client is a member of the specified built-in group.");
    }
}

TEST_F(Security, AFailedContextReleaseIsLoggedNotThrown) {
    logging::scoped_log_capture_t capture;
    { win::rpc::CRpcAuthContextHandle bogus(reinterpret_cast<AUTHZ_CLIENT_CONTEXT_HANDLE>(0x7ff0)); }
    // The inner scope has ended, so the destructor has already tried to release the made-up
    // handle. The log holds its error, 6, the Win32 code for an invalid handle.
    const std::string log = capture.text();
    EXPECT_NE(log.find("Failed to release auth context handle"), std::string::npos) << log;
    EXPECT_NE(log.find("Error code: 0x00000006"), std::string::npos) << log;
}

}  // namespace
