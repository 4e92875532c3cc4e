// File operations of the platform layer on network shares that require
// credentials, with the credentials registered in the share impersonation
// registry of the common-library context.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/filesystem/exception.hpp>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/runtime/datetime.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/fs/fs_info.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Pal/files/hostpaths.h"
#include "Pal/netapi/shares.h"
#include "Pal/security/logonapi.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Reads through the Linux path, so no share credentials are involved. A file that cannot be opened
// gives an empty string, which fails the caller's comparison instead of throwing.
std::string Read(const std::string& linuxPath) {
    std::ifstream in(linuxPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// With TRUE the token is opened under the process's own identity, so an impersonated account with
// few rights cannot hide it. Any failure to open, normally because the thread has no token, counts
// as not impersonating.
bool ThreadImpersonates() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

// The Win32 code of the failure of `f`, 0 when it succeeds.
template <class F>
DWORD CodeOf(F&& f, std::string* text = nullptr) {
    // Two exception types are translated because a failure may surface as either one. Anything
    // else passes through and fails the test, and `text` keeps its old value on success.
    try {
        f();
        return 0;
    } catch (const exc::win_sys_exc_t& e) {
        if (text) *text = e.what();
        return static_cast<DWORD>(e.code());
    } catch (const boost::filesystem::filesystem_error& e) {
        if (text) *text = e.what();
        return static_cast<DWORD>(e.code().value());
    }
}

// Each share is a folder below the host root, reachable two ways: by its UNC path, where
// credentials apply, and by its Linux path in `backups_` or `archive_`, which the tests use to
// prepare files and check results independently.
class ShareFiles : public ::testing::Test {
protected:
    void SetUp() override {
        pal::netapi::InstallShareAccessCheck();
        pal::netapi::CreateShare(u"FILESRV", u"Backups");
        pal::netapi::CreateShare(u"NAS", u"Archive");
        backups_ = pal::files::ShareTableDir() + "/FILESRV/Backups";
        archive_ = pal::files::ShareTableDir() + "/NAS/Archive";
        std::ofstream(backups_ + "/a.vhdx") << "disk image";
        std::ofstream(archive_ + "/old.vhdx") << "old";
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw-backup");
        // This requirement names the server alone, yet the tests reach the Archive share below it,
        // so it also exercises credentials kept per server.
        pal::netapi::RequireShareCredentials(u"\\\\NAS", u"NAS", u"archiver", u"pw-archive");
    }
    void TearDown() override {
        // The registry belongs to a singleton that outlives the fixture, so entries left here
        // would carry over into the next test.
        auto& reg = CBasekitCtx::Instance()->ShareImpersonation();
        reg.RemoveShare(*win::ParseSharePath(u"\\\\FILESRV\\Backups"));
        reg.RemoveShare(*win::ParseSharePath(u"\\\\NAS"));
        pal::security::ClearLogonFaults();
        RevertToSelf();
    }
    static win::CShareImpersonationRegistry& Shares() { return CBasekitCtx::Instance()->ShareImpersonation(); }

    korvo::test::ScopedHostRoot root_;
    std::string backups_, archive_;
};

TEST_F(ShareFiles, OperationsSucceedWithTheRightCredentialsOnly) {
    struct Case {
        const char* name;
        const char16_t* password;  // null: nothing registered
        DWORD error;
    } cases[] = {
        {"registered credentials", u"pw-backup", 0},
        {"wrong password", u"pw-other", ERROR_LOGON_FAILURE},
        {"nothing registered", nullptr, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous round's registration; without this the null password case would still
        // run with the credentials of the round before it.
        Shares().RemoveShare(*win::ParseSharePath(u"\\\\FILESRV\\Backups"));
        if (c.password) Shares().AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", c.password);

        EXPECT_EQ(CodeOf([] { win::fs::QueryFileInfo("\\\\FILESRV\\Backups\\a.vhdx", &CDateTime::FromFileTime); }),
                  c.error);
        // Neither `jobs` nor `17` exists at this point, so success means both levels were created.
        EXPECT_EQ(CodeOf([] { win::fs::CreateFolderPath(u"\\\\FILESRV\\Backups\\jobs\\17\\", u"\\"); }), c.error);
        EXPECT_EQ(fs::is_directory(backups_ + "/jobs/17"), c.error == 0);
        // Written anew each round because the successful case deletes it, while a refused removal
        // needs an existing file to leave behind.
        std::ofstream(backups_ + "/scratch.tmp") << "x";
        EXPECT_EQ(CodeOf([] { win::fs::RemoveFile("\\\\FILESRV\\Backups\\scratch.tmp"); }), c.error);
        EXPECT_EQ(fs::exists(backups_ + "/scratch.tmp"), c.error != 0);
        // Must hold after refused operations as well as successful ones.
        EXPECT_FALSE(ThreadImpersonates());
        // Otherwise the folder made by the successful first case would still be there when the
        // refused cases expect none.
        fs::remove_all(backups_ + "/jobs");
    }
}

TEST_F(ShareFiles, CopyBetweenTwoSharesReadsAndWritesEachUnderItsOwnCredentials) {
    Shares().AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw-backup");
    Shares().AddShare(u"\\\\NAS", u"NAS", u"archiver", u"pw-archive");
    fs::permissions(backups_ + "/a.vhdx", fs::perms::owner_write, fs::perm_options::remove);  // read-only

    win::fs::CopyFileReplace("\\\\FILESRV\\Backups\\a.vhdx", "\\\\NAS\\Archive\\a.vhdx");
    EXPECT_EQ(Read(archive_ + "/a.vhdx"), "disk image");
    // The source lost its write permission above, and the copy has to carry that over.
    EXPECT_EQ(fs::status(archive_ + "/a.vhdx").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_FALSE(ThreadImpersonates());

    // Over an existing target, and the other way round.
    std::ofstream(archive_ + "/old.vhdx") << "newer";
    // The target is still read-only from the earlier step, so this also covers replacing a
    // read-only file.
    win::fs::CopyFileReplace("\\\\NAS\\Archive\\old.vhdx", "\\\\FILESRV\\Backups\\a.vhdx");
    EXPECT_EQ(Read(backups_ + "/a.vhdx"), "newer");

    // Between a share and a local folder the share's session alone serves.
    win::fs::CreateFolderPath(u"C:\\Restore\\", u"\\");
    win::fs::CopyFileReplace("\\\\NAS\\Archive\\old.vhdx", "C:\\Restore\\old.vhdx");
    EXPECT_EQ(Read(root_.Path() + "/C/Restore/old.vhdx"), "newer");

    // A target share whose credentials are wrong refuses the copy and keeps no partial file.
    Shares().AddShare(u"\\\\NAS", u"NAS", u"archiver", u"wrong");
    // The source share's registration is still right, so the logon failure can only come from the
    // target side.
    EXPECT_EQ(CodeOf([] { win::fs::CopyFileReplace("\\\\FILESRV\\Backups\\a.vhdx", "\\\\NAS\\Archive\\b.vhdx"); }),
              static_cast<DWORD>(ERROR_LOGON_FAILURE));
    EXPECT_FALSE(fs::exists(archive_ + "/b.vhdx"));
}

TEST_F(ShareFiles, AFailedLogonFailsTheOperationInsteadOfRunningItUnderTheServiceIdentity) {
    // The share would admit the service's own identity; the registered credentials must still be used.
    pal::netapi::ClearShareCredentials();
    // The password registered below is correct and the code differs from those of a wrong password
    // or a missing registration, so seeing it shows that the injected logon failure reached the
    // caller.
    pal::security::InjectLogonFault(pal::security::LogonCall::LogonUser, ERROR_NOT_ENOUGH_MEMORY, 1);
    Shares().AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw-backup");
    std::string text;
    EXPECT_EQ(CodeOf([] { win::fs::RemoveFile("\\\\FILESRV\\Backups\\a.vhdx"); }, &text),
              static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(text.find("Failed to impersonate user."), std::string::npos) << text;
    // A fallback to the service's identity would have deleted the file, since the share no longer
    // asks for credentials.
    EXPECT_TRUE(fs::exists(backups_ + "/a.vhdx"));
}

}  // namespace
