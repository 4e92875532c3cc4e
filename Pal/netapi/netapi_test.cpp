/*
 * Tests connections to network shares and the credentials they carry, mostly through the Windows
 * calls a program would make. The fixture builds two servers with open and protected shares, and
 * the tests then impersonate users, add and delete connections and open files to see which
 * credentials are presented. Impersonation belongs to the thread while connections belong to the
 * process, so tests must undo the first to observe the second. Further tests cover injected
 * failures, a credential table that cannot be saved, and the parsing of that table.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <lm.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Pal/files/hostpaths.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/netapi/netuse.h"
#include "Pal/netapi/shares.h"
#include "tests/support/test_support.h"

namespace {

using pal::netapi::NetCall;

// FILESRV has one protected share, Backups, and one open share, Public; on NAS a single
// requirement covers the whole server. Tests rely on this difference.
class NetApi : public ::testing::Test {
protected:
    void SetUp() override {
        pal::netapi::InstallShareAccessCheck();
        pal::netapi::CreateShare(u"FILESRV", u"Backups");
        pal::netapi::CreateShare(u"FILESRV", u"Public");
        pal::netapi::CreateShare(u"NAS", u"Data");
        // One file per share, so that a failed open points to the access check and not to a
        // missing file.
        for (const char* dir : {"/FILESRV/Backups/a.txt", "/FILESRV/Public/p.txt", "/NAS/Data/d.txt"})
            std::ofstream(pal::files::ShareTableDir() + dir) << "x";
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
        pal::netapi::RequireShareCredentials(u"\\\\NAS", u"", u"nasuser", u"pw2");
    }
    // Undoes what would outlast the fixture object: the thread's impersonation, the process's
    // connections and any injected fault a test did not use up.
    void TearDown() override {
        RevertToSelf();
        pal::netapi::ClearConnections();
        pal::netapi::ClearNetFaults();
    }

    // The error of opening the file for reading; 0 on success.
    static DWORD OpenError(const char16_t* path) {
        HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // The error is read at once, before another call can replace it.
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        CloseHandle(h);
        return 0;
    }
    // Stays in effect on this thread until RevertToSelf, also after the token handle is closed.
    // The ASSERT macros leave only this helper when they fail, not the test that called it.
    static void Impersonate(const char16_t* domain, const char16_t* user, const char16_t* password) {
        HANDLE token = nullptr;
        ASSERT_TRUE(LogonUserExW(user, domain, password, LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50,
                                 &token, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        CloseHandle(token);
    }
    // A null user, domain or password stays null in the record, which is different from an empty
    // text: without a user name the connection takes the thread's own credentials.
    static NET_API_STATUS Connect(const char16_t* remote, const char16_t* domain, const char16_t* user,
                                  const char16_t* password, DWORD* parmError = nullptr) {
        // The record's fields are pointers to writable text, so the constant arguments are copied
        // into strings that live until the call returns.
        std::u16string r = remote, d = domain ? domain : u"", u = user ? user : u"", p = password ? password : u"";
        USE_INFO_2 info{};
        info.ui2_remote = r.data();
        info.ui2_password = password ? p.data() : nullptr;
        info.ui2_asg_type = USE_WILDCARD;
        info.ui2_username = user ? u.data() : nullptr;
        info.ui2_domainname = domain ? d.data() : nullptr;
        return NetUseAdd(nullptr, 2, reinterpret_cast<LPBYTE>(&info), parmError);
    }
    static NET_API_STATUS Disconnect(const char16_t* remote, DWORD force = USE_NOFORCE) {
        std::u16string r = remote;
        return NetUseDel(nullptr, r.data(), force);
    }

    // Built before SetUp runs and destroyed after TearDown, because it is a member of the fixture
    // object that gtest makes anew for each test.
    korvo::test::ScopedHostRoot root_;
};

// Presenting no credentials to a protected share gives ERROR_ACCESS_DENIED, while presenting wrong
// ones gives ERROR_LOGON_FAILURE. User, domain and share names match in any case, but the password
// "PW1" does not pass for "pw1".
TEST_F(NetApi, FileAccessOnASharePresentsTheImpersonatedCredentials) {
    struct Case {
        const char* name;
        const char16_t* domain;
        const char16_t* user;
        const char16_t* password;  // null: no impersonation
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {"open share, own identity", nullptr, nullptr, nullptr, u"\\\\filesrv\\public\\p.txt", 0},
        {"protected share, own identity", nullptr, nullptr, nullptr, u"\\\\FILESRV\\Backups\\a.txt",
         ERROR_ACCESS_DENIED},
        {"right credentials", u"CORP", u"backup", u"pw1", u"\\\\FILESRV\\Backups\\a.txt", 0},
        {"user and domain without regard to case", u"corp", u"BACKUP", u"pw1", u"\\\\filesrv\\backups\\a.txt", 0},
        {"domain inside the user name", u"", u"CORP\\backup", u"pw1", u"\\\\FILESRV\\Backups\\a.txt", 0},
        {"wrong password", u"CORP", u"backup", u"PW1", u"\\\\FILESRV\\Backups\\a.txt", ERROR_LOGON_FAILURE},
        {"wrong domain", u"OTHER", u"backup", u"pw1", u"\\\\FILESRV\\Backups\\a.txt", ERROR_LOGON_FAILURE},
        {"long path form", u"CORP", u"backup", u"pw1", u"\\\\?\\UNC\\FILESRV\\Backups\\a.txt", 0},
        {"server-wide record, any domain", u"X", u"nasuser", u"pw2", u"\\\\NAS\\Data\\d.txt", 0},
        {"server-wide record, wrong user", u"", u"backup", u"pw1", u"\\\\NAS\\Data\\d.txt", ERROR_LOGON_FAILURE},
        {"credentials of another share on an open one", u"CORP", u"backup", u"pw1", u"\\\\FILESRV\\Public\\p.txt", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.password) Impersonate(c.domain, c.user, c.password);
        EXPECT_EQ(OpenError(c.path), c.error);
        // Without this the next row would run under the credentials of this one; the rows without
        // a password depend on the thread's own identity.
        RevertToSelf();
    }
}

TEST_F(NetApi, AConnectionLendsItsCredentialsToTheProcessUntilDeleted) {
    // Shows that the share is closed beforehand, so the success after Connect is owed to the
    // connection.
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Backups\\a.txt"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(Connect(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1"), NERR_Success);
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Backups\\a.txt"), 0u);

    LPBYTE buffer = nullptr;
    // Asked for in another spelling, the connection is found and reports the name it was made
    // with.
    ASSERT_EQ(NetUseGetInfo(nullptr, u"\\\\filesrv\\BACKUPS", 2, &buffer), NERR_Success);
    const auto* info = reinterpret_cast<const USE_INFO_2*>(buffer);
    EXPECT_EQ(std::u16string(info->ui2_remote), u"\\\\FILESRV\\Backups");
    EXPECT_EQ(std::u16string(info->ui2_username), u"backup");
    EXPECT_EQ(std::u16string(info->ui2_domainname), u"CORP");
    // The record has a field for the password, but the call leaves it null.
    EXPECT_EQ(info->ui2_password, nullptr);
    // The use count follows calls to NetUseAdd, so the file opened above does not raise it.
    EXPECT_EQ(info->ui2_usecount, 1u);
    EXPECT_EQ(info->ui2_refcount, 0u);
    EXPECT_EQ(NetApiBufferFree(buffer), NERR_Success);

    // Once more with the same credentials: one more use.
    ASSERT_EQ(Connect(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1"), NERR_Success);
    // The level chooses the record type, so the cast below must be to USE_INFO_1 here.
    ASSERT_EQ(NetUseGetInfo(nullptr, u"\\\\FILESRV\\Backups", 1, &buffer), NERR_Success);
    EXPECT_EQ(reinterpret_cast<const USE_INFO_1*>(buffer)->ui1_usecount, 2u);
    NetApiBufferFree(buffer);

    // Files open on it keep a polite delete from happening.
    pal::netapi::SetOpenObjectCount(u"\\\\FILESRV\\Backups", 1);
    // With one object counted as open, USE_NOFORCE is refused and the connection remains for the
    // forced delete that follows.
    EXPECT_EQ(Disconnect(u"\\\\FILESRV\\Backups"), static_cast<DWORD>(ERROR_OPEN_FILES));
    // A single forced delete ends the connection although it was made twice.
    EXPECT_EQ(Disconnect(u"\\\\FILESRV\\Backups", USE_FORCE), NERR_Success);
    EXPECT_EQ(NetUseGetInfo(nullptr, u"\\\\FILESRV\\Backups", 2, &buffer), NERR_UseNotFound);
    // The pointer still held the address of the freed record, so null here shows that the failing
    // call cleared it.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(Disconnect(u"\\\\FILESRV\\Backups"), NERR_UseNotFound);
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Backups\\a.txt"), ERROR_ACCESS_DENIED);
}

// The last column is the field blamed in the parameter error: only a malformed remote name sets
// it, while a well-formed name that leads nowhere or is refused leaves it 0.
TEST_F(NetApi, ConnectionsThatCannotBeMade) {
    struct Case {
        const char* name;
        const char16_t* remote;
        const char16_t* domain;
        const char16_t* user;
        const char16_t* password;
        NET_API_STATUS status;
        DWORD parm;
    } cases[] = {
        {"wrong password", u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"nope", ERROR_LOGON_FAILURE, 0},
        {"no credentials for a protected share", u"\\\\FILESRV\\Backups", nullptr, nullptr, nullptr,
         ERROR_ACCESS_DENIED, 0},
        {"unknown share", u"\\\\FILESRV\\Missing", u"", u"u", u"p", ERROR_BAD_NET_NAME, 0},
        {"unknown server", u"\\\\NOSUCH\\x", u"", u"u", u"p", ERROR_BAD_NETPATH, 0},
        {"no server name", u"\\\\", u"", u"u", u"p", ERROR_INVALID_PARAMETER, USE_REMOTE_PARMNUM},
        {"a path below the share", u"\\\\FILESRV\\Public\\dir", u"", u"u", u"p", ERROR_INVALID_PARAMETER,
         USE_REMOTE_PARMNUM},
        {"not a UNC name", u"FILESRV\\Public", u"", u"u", u"p", ERROR_INVALID_PARAMETER, USE_REMOTE_PARMNUM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no row expects, so a call that leaves the argument untouched is
        // noticed.
        DWORD parm = 99;
        EXPECT_EQ(Connect(c.remote, c.domain, c.user, c.password, &parm), c.status);
        EXPECT_EQ(parm, c.parm);
    }
    LPBYTE none = nullptr;
    // The refused attempts above left no connection behind.
    EXPECT_EQ(NetUseGetInfo(nullptr, u"\\\\FILESRV\\Backups", 2, &none), NERR_UseNotFound);
    EXPECT_EQ(NetUseGetInfo(nullptr, u"\\\\FILESRV\\Backups", 3, &none), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    // The buffer is just the address of a null pointer and no use record, so the level has to be
    // refused before the buffer is read.
    EXPECT_EQ(NetUseAdd(nullptr, 0, reinterpret_cast<LPBYTE>(&none), nullptr), static_cast<DWORD>(ERROR_INVALID_LEVEL));
}

TEST_F(NetApi, OneServerOneSetOfCredentials) {
    ASSERT_EQ(Connect(u"\\\\NAS", u"", u"nasuser", u"pw2"), NERR_Success);
    // The connection names only the server, yet its credentials open a file in a share below it.
    EXPECT_EQ(OpenError(u"\\\\NAS\\Data\\d.txt"), 0u);
    // The conflict is judged by server: this remote name differs from the connected one, and the
    // call still fails because the user does.
    EXPECT_EQ(Connect(u"\\\\NAS\\Data", u"", u"someone", u"else"),
              static_cast<DWORD>(ERROR_SESSION_CREDENTIAL_CONFLICT));
    // Two spellings of one name are one connection.
    ASSERT_EQ(Connect(u"\\\\nas", u"", u"nasuser", u"pw2"), NERR_Success);
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUseGetInfo(nullptr, u"\\\\NAS", 2, &buffer), NERR_Success);
    // Counts both calls, which shows that the second spelling did not make a connection of its
    // own.
    EXPECT_EQ(reinterpret_cast<const USE_INFO_2*>(buffer)->ui2_usecount, 2u);
    NetApiBufferFree(buffer);
}

// The connection has to keep the credentials found on the thread when it was made.
TEST_F(NetApi, ConnectionWithoutUserNameUsesTheImpersonatedCredentials) {
    Impersonate(u"CORP", u"backup", u"pw1");
    ASSERT_EQ(Connect(u"\\\\FILESRV\\Backups", nullptr, nullptr, nullptr), NERR_Success);
    // Dropping the impersonation first leaves the connection as the only source of credentials for
    // the open below.
    RevertToSelf();
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Backups\\a.txt"), 0u);
}

// Each fault is set for one call, so the first call reports the injected status and a repeat gets
// the real result.
TEST_F(NetApi, InjectedStatuses) {
    pal::netapi::InjectNetFault(NetCall::UseAdd, ERROR_BAD_NETPATH, 1);
    EXPECT_EQ(Connect(u"\\\\FILESRV\\Public", u"", u"u", u"p"), static_cast<DWORD>(ERROR_BAD_NETPATH));
    ASSERT_EQ(Connect(u"\\\\FILESRV\\Public", u"", u"u", u"p"), NERR_Success);
    pal::netapi::InjectNetFault(NetCall::UseGetInfo, ERROR_NETWORK_UNREACHABLE, 1);
    LPBYTE buffer = nullptr;
    EXPECT_EQ(NetUseGetInfo(nullptr, u"\\\\FILESRV\\Public", 2, &buffer),
              static_cast<DWORD>(ERROR_NETWORK_UNREACHABLE));
    pal::netapi::InjectNetFault(NetCall::UseDel, ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(Disconnect(u"\\\\FILESRV\\Public"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Succeeds only if the refused delete before it left the connection in place.
    EXPECT_EQ(Disconnect(u"\\\\FILESRV\\Public"), NERR_Success);
}

TEST_F(NetApi, APasswordThatIsNoTextMatchesNothing) {
    // With its lone surrogate replaced, the password would pass for "pw\uFFFD".
    pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Public", u"CORP", u"u", u"pw\uFFFD");
    // 0xD800 is the first half of a surrogate pair; alone it is not valid UTF-16.
    const std::u16string lone = std::u16string(u"pw") + char16_t(0xD800);
    Impersonate(u"CORP", u"u", lone.c_str());
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Public\\p.txt"), ERROR_LOGON_FAILURE);
    RevertToSelf();
    // The counterpart: a password that really contains U+FFFD matches, so the refusal above came
    // from the lone surrogate.
    Impersonate(u"CORP", u"u", u"pw\uFFFD");
    EXPECT_EQ(OpenError(u"\\\\FILESRV\\Public\\p.txt"), 0u);
    RevertToSelf();
    // The same password is refused when a requirement is added, not only when a user presents it.
    EXPECT_THROW(pal::netapi::RequireShareCredentials(u"\\\\NAS", u"", u"u", lone), pal::netapi::ShareTableError);
}

// A full disk, or a security folder that cannot be written in, while a
// requirement is added: the call says so, and the table keeps requiring what
// it required (an emptied table would admit everybody).
TEST_F(NetApi, ARequirementThatCannotBeSavedLeavesTheTableAsItWas) {
    enum class Disk { Full, ReadOnly };
    for (const Disk disk : {Disk::Full, Disk::ReadOnly}) {
        SCOPED_TRACE(disk == Disk::Full ? "full" : "read-only");
        const std::string table = korvo::test::ReadText(pal::hostroot::ShareCredentials());
        // Guards the comparison further down, which an empty table before and after would also
        // pass.
        ASSERT_FALSE(table.empty());
        const std::string why = korvo::test::ErrorOf([&] {
            // Optionals, so that only the chosen obstacle is put in place. Both end with the
            // lambda, before the table is read back and files are opened.
            std::optional<korvo::test::ScopedFileSizeLimit> full;
            std::optional<korvo::test::ScopedReadOnlyFolder> readOnly;
            if (disk == Disk::Full)
                full.emplace(64);
            else
                readOnly.emplace(std::filesystem::path(pal::hostroot::ShareCredentials()).parent_path().string());
            pal::netapi::RequireShareCredentials(u"\\\\NAS\\Data", u"", u"other", u"pw3");
        });
        // The message has to name the file that could not be saved.
        EXPECT_NE(why.find("shares.txt"), std::string::npos) << why;
        EXPECT_EQ(korvo::test::ReadText(pal::hostroot::ShareCredentials()), table);
        EXPECT_EQ(OpenError(u"\\\\FILESRV\\Backups\\a.txt"), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        // NAS\Data opens with the server-wide user, so the requirement for "other" that could not
        // be saved is not in force.
        Impersonate(u"", u"nasuser", u"pw2");
        EXPECT_EQ(OpenError(u"\\\\NAS\\Data\\d.txt"), 0u);
        RevertToSelf();
    }
}

TEST(ShareTable, ReadsItsTextAndRefusesMalformedLines) {
    const std::string digest = pal::netapi::PasswordDigest(u"pw");
    // Fits the prefix "sha256:" with 7 characters and the 64 hex digits of a SHA-256 value.
    ASSERT_EQ(digest.size(), 71u);
    // Also covers a comment, an empty line, a CRLF line end, a last line without a line end and an
    // empty domain.
    const auto table = pal::netapi::ParseShareTable("# comment\n\n\\\\srv\\s|D|u|" + digest + "\r\n\\\\srv||v|" +
                                                    digest);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].remote, u"\\\\srv\\s");
    EXPECT_EQ(table[0].domain, u"D");
    EXPECT_TRUE(table[1].domain.empty());
    // Formatting and parsing again must keep both entries.
    EXPECT_EQ(pal::netapi::ParseShareTable(pal::netapi::FormatShareTable(table)).size(), 2u);

    const char* bad[] = {
        "\\\\srv\\s|D|u",              // too few fields
        "\\\\srv\\s|D|u|sha256:00|x",  // too many
        "\\\\srv\\s|D||sha256:",       // no user
        "srv\\s|D|u|",                 // no UNC name
        "\\\\srv\\s\\deeper|D|u|",     // below the share
        "\\\\srv\\s|D|u|md5:0123",     // other digest
        "\\\\srv\\s|D\x01|u|",         // control character
        "\\\\srv\\s|D\xc3|u|",         // a broken UTF-8 sequence
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // Skips the first 7 characters of the digest, so that a row ending in "sha256:" gets a
        // complete one. In the row without a user, the missing name is then the only flaw.
        EXPECT_THROW(pal::netapi::ParseShareTable(std::string(line) + digest.substr(7)), pal::netapi::ShareTableError);
    }
}

}  // namespace
