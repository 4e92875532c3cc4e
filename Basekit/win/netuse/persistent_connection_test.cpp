#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <lm.h>

#include <string>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/netuse/persistent_connection.h"
#include "Pal/netapi/netuse.h"
#include "Pal/netapi/shares.h"
#include "tests/support/test_support.h"

namespace {

using win::net::CPersistentConnectionMngr;

boost::shared_ptr<const win::CCredentials> Creds(const char16_t* user, const char16_t* password) {
    return boost::make_shared<win::CCredentials>(user, password);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Use count of a connection as the system reports it; 0 when there is none.
DWORD UseCount(const char16_t* remote) {
    LPBYTE buffer = nullptr;
    if (NetUseGetInfo(nullptr, remote, 2, &buffer) != NERR_Success) return 0;
    const DWORD n = reinterpret_cast<const USE_INFO_2*>(buffer)->ui2_usecount;
    NetApiBufferFree(buffer);
    return n;
}

std::pair<std::u16string, std::u16string> ConnectedAs(const char16_t* remote) {
    LPBYTE buffer = nullptr;
    if (NetUseGetInfo(nullptr, remote, 2, &buffer) != NERR_Success) return {u"<none>", u"<none>"};
    const auto* info = reinterpret_cast<const USE_INFO_2*>(buffer);
    std::pair<std::u16string, std::u16string> out{info->ui2_domainname, info->ui2_username};
    NetApiBufferFree(buffer);
    return out;
}

class NetUseConnections : public ::testing::Test {
protected:
    void SetUp() override {
        pal::netapi::InstallShareAccessCheck();
        pal::netapi::CreateShare(u"FILESRV", u"Backups");
        pal::netapi::CreateShare(u"FILESRV", u"Open");
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    }
    void TearDown() override {
        pal::netapi::ClearNetFaults();
        pal::netapi::ClearConnections();
    }
    const std::u16string backups_ = u"\\\\FILESRV\\Backups";
    korvo::test::ScopedHostRoot root_;
};

TEST(AccountNames, SplitIntoDomainAndUser) {
    struct Case {
        std::u16string account, domain, user;
    } cases[] = {
        {u"CORP\\backup", u"CORP", u"backup"},
        {u"\\backup", u"", u"backup"},
        {u"backup", u".", u"backup"},
        {u"a\\b\\c", u"a", u"b\\c"},
        {u"FE80::1%4\\admin", u"fe80--1s4.ipv6-literal.net", u"admin"},
        {u"192.168.1.5\\admin", u"192.168.1.5", u"admin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win::net::GetAccountDomain(c.account), c.domain);
        EXPECT_EQ(win::net::GetAccountUser(c.account), c.user);
    }
}

TEST_F(NetUseConnections, SessionsShareOneConnectionThatTheLastReleaseDeletes) {
    logging::scoped_log_capture_t log;
    CPersistentConnectionMngr mngr;
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    EXPECT_EQ(UseCount(backups_.c_str()), 1u);  // one NetUseAdd
    EXPECT_EQ(mngr.UserCount(backups_), 2);
    EXPECT_TRUE(Has(log.text(), "Creating NetUse connection to share '\\\\FILESRV\\Backups' ok.")) << log.text();

    // The connection lends its credentials to file access without impersonation.
    HANDLE h = CreateFileW(u"\\\\FILESRV\\Backups\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);

    mngr.Release(backups_);
    EXPECT_EQ(mngr.UserCount(backups_), 1);
    EXPECT_FALSE(Has(log.text(), "Unused or stale connection removed"));
    mngr.Release(backups_);
    EXPECT_EQ(mngr.HolderCount(), 0u);
    EXPECT_FALSE(win::net::CPersistentConnection::Exists(backups_));
    EXPECT_TRUE(Has(log.text(), "Unused or stale connection removed. Share: [\\\\FILESRV\\Backups]")) << log.text();
    EXPECT_TRUE(Has(log.text(), "Deleting NetUse connection to share '\\\\FILESRV\\Backups'. ok.")) << log.text();
    EXPECT_FALSE(Has(log.text(), "pw1"));

    // Releasing a name that has no holder does nothing.
    EXPECT_NO_THROW(mngr.Release(u"\\\\FILESRV\\Never"));
}

TEST_F(NetUseConnections, OpenFilesKeepAnUnusedConnection) {
    CPersistentConnectionMngr mngr;
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    pal::netapi::SetOpenObjectCount(backups_, 2);
    mngr.Release(backups_);
    EXPECT_EQ(mngr.UserCount(backups_), 0);
    EXPECT_TRUE(win::net::CPersistentConnection::Exists(backups_));
    // A holder without users cannot be released again.
    try {
        mngr.Release(backups_);
        FAIL() << "no exception";
    } catch (const exc::runtime_exc_t& e) {
        EXPECT_TRUE(Has(e.what(), "Invalid persistent connection holder user counter")) << e.what();
    }
}

TEST_F(NetUseConnections, AConnectionRemovedFromOutsideIsMadeAgain) {
    CPersistentConnectionMngr mngr;
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    std::u16string name = backups_;
    ASSERT_EQ(NetUseDel(nullptr, name.data(), USE_FORCE), NERR_Success);
    // Later credentials do not replace the holder's.
    mngr.Acquire(backups_, Creds(u"CORP\\someone", u"other"));
    EXPECT_EQ(UseCount(backups_.c_str()), 1u);
    EXPECT_EQ(ConnectedAs(backups_.c_str()).second, u"backup");
    EXPECT_EQ(mngr.UserCount(backups_), 2);

    // Gone again before a release: the sweep drops the stale holder though it has a user.
    ASSERT_EQ(NetUseDel(nullptr, name.data(), USE_FORCE), NERR_Success);
    mngr.Release(backups_);
    EXPECT_EQ(mngr.HolderCount(), 0u);
    EXPECT_NO_THROW(mngr.Release(backups_));
}

TEST_F(NetUseConnections, DomainPartsAsTheConnectionReceivesThem) {
    struct Case {
        const char* name;
        const char16_t* account;
        std::u16string domain, user;
    } cases[] = {
        {"empty domain", u"\\guest", u"", u"guest"},
        {"no domain: \".\" is sent as none", u"guest", u"", u"guest"},
        {"IPv6 address with zone", u"fe80::1%4\\admin", u"fe80--1s4.ipv6-literal.net", u"admin"},
    };
    const std::u16string open = u"\\\\FILESRV\\Open";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPersistentConnectionMngr mngr;
        mngr.Acquire(open, Creds(c.account, u"x"));
        const auto [domain, user] = ConnectedAs(open.c_str());
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(user, c.user);
        mngr.Release(open);
        EXPECT_EQ(mngr.HolderCount(), 0u);
    }
}

TEST_F(NetUseConnections, NamesDifferingInCaseAreTwoHolders) {
    CPersistentConnectionMngr mngr;
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    mngr.Acquire(u"\\\\filesrv\\Backups", Creds(u"CORP\\backup", u"pw1"));
    EXPECT_EQ(mngr.HolderCount(), 2u);
    EXPECT_EQ(UseCount(backups_.c_str()), 2u);  // two NetUseAdd calls on one connection
}

TEST_F(NetUseConnections, FailuresLeaveNoHolderAndNoSecretInTheirTexts) {
    CPersistentConnectionMngr mngr;
    try {
        mngr.Acquire(backups_, Creds(u"CORP\\backup", u"WrongSecret"));
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_LOGON_FAILURE);
        EXPECT_TRUE(Has(e.what(), "Failed to create NetUse connection to share '\\\\FILESRV\\Backups'")) << e.what();
        EXPECT_FALSE(Has(e.what(), "WrongSecret"));
    }
    EXPECT_EQ(mngr.HolderCount(), 0u);

    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    pal::netapi::InjectNetFault(pal::netapi::NetCall::UseGetInfo, ERROR_NETWORK_UNREACHABLE, 1);
    try {
        mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_NETWORK_UNREACHABLE);
        EXPECT_TRUE(Has(e.what(), "Failed to get information about connection to share '\\\\FILESRV\\Backups'"))
            << e.what();
    }
    EXPECT_EQ(mngr.UserCount(backups_), 1);

    // A connection that cannot be deleted is logged; its holder goes all the same.
    logging::scoped_log_capture_t log;
    pal::netapi::InjectNetFault(pal::netapi::NetCall::UseDel, ERROR_ACCESS_DENIED, 1);
    mngr.Release(backups_);
    EXPECT_EQ(mngr.HolderCount(), 0u);
    EXPECT_TRUE(Has(log.text(), "~CPersistentConnection")) << log.text();
    EXPECT_TRUE(Has(log.text(), "Failed to delete connection to share '\\\\FILESRV\\Backups'")) << log.text();
}

TEST_F(NetUseConnections, AFailedReconnectLeavesAHolderThatTheNextAcquireMends) {
    CPersistentConnectionMngr mngr;
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    std::u16string name = backups_;
    ASSERT_EQ(NetUseDel(nullptr, name.data(), USE_FORCE), NERR_Success);
    pal::netapi::InjectNetFault(pal::netapi::NetCall::UseAdd, ERROR_BAD_NETPATH, 1);
    EXPECT_THROW(mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1")), exc::win_sys_exc_t);
    EXPECT_EQ(mngr.UserCount(backups_), 1);
    mngr.Acquire(backups_, Creds(u"CORP\\backup", u"pw1"));
    EXPECT_TRUE(win::net::CPersistentConnection::Exists(backups_));
    EXPECT_EQ(mngr.UserCount(backups_), 2);
}

}  // namespace
