/*
 * Checks that file operations on network shares run under the credentials registered for them, and
 * that a thread gets its own identity back afterwards. A test registers credentials in a registry,
 * begins a session for a path, and then opens a file on the share or asks whether the thread holds
 * a token. The error code tells which identity was in force. The fixture makes two shares that
 * accept different users, and supplies a clock moved by hand. Each session has to be alive while
 * the file is opened, so scopes and resets decide what a check sees.
 */
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <lm.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/ctx/share_impersonation.h"
#include "Basekit/ctx/singleton_manager.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/netuse/persistent_connection.h"
#include "Basekit/runtime/unicode.h"
#include "Pal/files/hostpaths.h"
#include "Pal/netapi/netuse.h"
#include "Pal/security/logonapi.h"
#include "Pal/netapi/shares.h"
#include "tests/support/test_support.h"

namespace {

using win::CShareImpersonationRegistry;
using win::SShareSecurityContext;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The error of reading a file; 0 on success.
DWORD ReadError(const char16_t* path) {
    // Opening the file is enough, as access is decided there; no byte is read.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    // The error is fetched before any other call on this thread can overwrite it.
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

// Tells whether the calling thread carries a token of its own. Any failure to open one counts as
// no impersonation.
bool ThreadImpersonates() {
    HANDLE token = nullptr;
    // TRUE makes the access check run against the process's identity, so the impersonated user's
    // rights do not affect the answer.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

// Runs f and returns a copy of the E it threw, so the caller can check code and text afterwards.
// An exception of another type passes through to the test framework. If nothing is thrown, the
// test is marked failed but goes on with a default E, so E must be copyable and default
// constructible.
template <class E, class F>
E Catch(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return E();
}

// Gives each test two shares with one file each and a registry whose time stands still unless the
// test moves it.
class ShareImpersonation : public ::testing::Test {
protected:
    void SetUp() override {
        pal::netapi::InstallShareAccessCheck();
        pal::netapi::CreateShare(u"FILESRV", u"Backups");
        pal::netapi::CreateShare(u"FILESRV", u"Other");
        std::ofstream(pal::files::ShareTableDir() + "/FILESRV/Backups/a.txt") << "a";
        std::ofstream(pal::files::ShareTableDir() + "/FILESRV/Other/o.txt") << "o";
        // Each share takes a different user and password, so credentials valid for one give a
        // logon failure on the other. Tests use this to tell which registration a session picked.
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
        pal::netapi::RequireShareCredentials(u"\\\\FILESRV\\Other", u"CORP", u"other", u"pw2");
    }
    void TearDown() override {
        // Tests share the thread, so a token left by a failed test would change the identity of
        // the next one. The faults, connections and process manager below are cleared for the same
        // reason.
        RevertToSelf();
        pal::security::ClearLogonFaults();
        pal::netapi::ClearNetFaults();
        pal::netapi::ClearConnections();
        util::CSingletonManager::SetProcessManager(nullptr);
    }
    // Each call destroys the previous registry, so a reference from an earlier call must not be
    // used again. The lookup log period is 60 seconds.
    CShareImpersonationRegistry& Registry(bool netUse = false) {
        registry_ = std::make_unique<CShareImpersonationRegistry>(60, netUse, securityContexts_,
                                                                  [this] { return now_; });
        return *registry_;
    }

    korvo::test::ScopedHostRoot root_;
    win::CSecurityContextRegistry securityContexts_;
    std::chrono::steady_clock::time_point now_{};
    // Declared last so that it is destroyed first: it holds a reference to securityContexts_, and
    // its clock reads now_ through the fixture.
    std::unique_ptr<CShareImpersonationRegistry> registry_;
};

TEST(SharePaths, ParseIntoServerShareAndRoot) {
    struct Case {
        std::u16string path;
        bool parsed;
        // The rows below follow the member order: server, then root, then share.
        std::u16string server, root;
        std::optional<std::u16string> share;
    } cases[] = {
        {u"\\\\srv\\share\\dir\\f.txt", true, u"srv", u"\\\\srv\\share", u"share"},
        {u"\\\\?\\UNC\\srv\\share\\dir\\f.txt", true, u"srv", u"\\\\srv\\share", u"share"},
        {u"\\\\?\\unc\\srv\\share", true, u"srv", u"\\\\srv\\share", u"share"},
        {u"\\\\srv/share/dir", true, u"srv", u"\\\\srv\\share", u"share"},
        {u"\\\\srv\\\\share", true, u"srv", u"\\\\srv\\share", u"share"},
        {u"\\\\srv", true, u"srv", u"\\\\srv", std::nullopt},
        {u"\\\\srv\\", true, u"srv", u"\\\\srv", std::nullopt},
        {u"\\\\srv//", true, u"srv", u"\\\\srv", std::nullopt},
        {u"//srv/share/dir", false, u"", u"", std::nullopt},
        {u"C:\\x", false, u"", u"", std::nullopt},
        {u"\\\\?\\C:\\x", false, u"", u"", std::nullopt},
        {u"\\\\", false, u"", u"", std::nullopt},
    };
    // The rows show that '/' separates parts only after the two leading backslashes:
    // "\\srv/share/dir" parses, "//srv/share/dir" does not. Trailing separators add no empty
    // share, so "\\srv\" has the same root as "\\srv".
    for (const auto& c : cases) {
        SCOPED_TRACE(util::WideToUtf8(c.path));
        const auto p = win::ParseSharePath(c.path);
        // A fatal check, so the fields are compared only when parsing gave what the row expects.
        ASSERT_EQ(p.has_value(), c.parsed);
        if (!p) continue;
        EXPECT_EQ(p->server, c.server);
        EXPECT_EQ(p->share, c.share);
        EXPECT_EQ(p->root, c.root);
    }
}

TEST_F(ShareImpersonation, ShareContextsWinOverServerContextsWithoutRegardToCase) {
    auto& reg = Registry();
    reg.AddShare(u"\\\\SRV\\Share", u"D", u"share-user", u"p");
    // The server is registered after the share, so the share's precedence cannot come from being
    // the latest entry.
    reg.AddShare(u"\\\\srv", u"D", u"server-user", u"p");
    bool logged = false;
    auto c = reg.FindContext(u"\\\\srv\\share\\x", logged);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->credentials->user(), u"D\\share-user");
    // This share has no registration of its own, so the lookup falls back to the server's.
    c = reg.FindContext(u"\\\\srv\\other\\x", logged);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->credentials->user(), u"D\\server-user");
    EXPECT_FALSE(reg.FindContext(u"\\\\elsewhere\\share\\x", logged));
    EXPECT_FALSE(reg.FindContext(u"C:\\share\\x", logged));

    // Removing the share's entry, spelled in another case, leaves the server's entry, which now
    // answers for the same path.
    reg.RemoveShare(*win::ParseSharePath(u"\\\\srv\\SHARE"));
    c = reg.FindContext(u"\\\\srv\\share\\x", logged);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->credentials->user(), u"D\\server-user");

    // An empty domain leaves the user text beginning with a backslash.
    reg.AddShare(u"\\\\srv\\x", u"", u"solo", u"p");
    EXPECT_EQ(reg.FindContext(u"\\\\srv\\x", logged)->credentials->user(), u"\\solo");
    // No share path: nothing registered.
    logging::scoped_log_capture_t log;
    // A path that cannot be parsed is reported in the log and does not throw.
    reg.AddShare(u"C:\\local", u"D", u"u", u"p");
    EXPECT_TRUE(Has(log.text(), "Cannot parse share path [C:\\local]")) << log.text();
}

TEST_F(ShareImpersonation, LookupsOfARootAreLoggedOncePerPeriod) {
    auto& reg = Registry();
    reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    logging::scoped_log_capture_t log;
    bool logged = false;
    reg.FindContext(u"\\\\FILESRV\\Backups\\a", logged);
    EXPECT_TRUE(logged);
    // Exactly 60 seconds after the logged lookup is still within the period; the next line can be
    // written only at 61.
    now_ += std::chrono::seconds(60);
    reg.FindContext(u"\\\\FILESRV\\Backups\\b", logged);
    EXPECT_FALSE(logged);
    now_ += std::chrono::seconds(1);
    reg.FindContext(u"\\\\FILESRV\\Backups\\c", logged);
    EXPECT_TRUE(logged);
    // Each root has its own period, so this one is logged at once, although the clock has not
    // moved since the last line. Lookups that find nothing are logged too.
    reg.FindContext(u"\\\\nowhere\\x\\y", logged);
    EXPECT_TRUE(logged);
    const std::string text = log.text();
    // Counts the lines for the registered share. Of its lookups at 0, 60 and 61 seconds, the first
    // and last wrote one, hence 2.
    std::size_t found = 0;
    for (std::size_t at = text.find("Found impersonation context for share [\\\\FILESRV\\Backups]");
         at != std::string::npos; at = text.find("Found impersonation context for share", at + 1))
        ++found;
    EXPECT_EQ(found, 2u) << text;
    EXPECT_TRUE(Has(text, "No impersonation context found for path [\\\\nowhere\\x]")) << text;
    EXPECT_FALSE(Has(text, "pw1"));
}

TEST_F(ShareImpersonation, LocalPathsGetNoSession) {
    auto& reg = Registry();
    reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    EXPECT_EQ(reg.BeginFileOperation(u"C:\\data\\x"), nullptr);
    EXPECT_EQ(reg.BeginFileOperation(u"\\\\FILESRV\\Unregistered\\x"), nullptr);
    // The UTF-8 entry point differs from the one above: without a context it returns a session
    // that does nothing, not an empty pointer.
    auto s = reg.BeginFileOperationUtf8("C:\\data\\x");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->context());
    EXPECT_FALSE(s->impersonating());
}

TEST_F(ShareImpersonation, FileOperationsRunUnderTheRegisteredCredentials) {
    struct Case {
        const char* name;
        const char16_t* domain;
        const char16_t* user;
        const char16_t* password;
        DWORD error;
    } cases[] = {
        {"right credentials", u"CORP", u"backup", u"pw1", 0},
        {"wrong password", u"CORP", u"backup", u"pw2", ERROR_LOGON_FAILURE},
        {"another share's user", u"CORP", u"other", u"pw2", ERROR_LOGON_FAILURE},
    };
    const char16_t* file = u"\\\\FILESRV\\Backups\\a.txt";
    // Even wrong credentials give an impersonating session, because a new-credentials logon does
    // not verify them; they are rejected when the share is accessed. ERROR_LOGON_FAILURE thus
    // means the registered credentials were presented, ERROR_ACCESS_DENIED that the process's own
    // identity was used.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& reg = Registry();
        reg.AddShare(u"\\\\FILESRV\\Backups", c.domain, c.user, c.password);
        EXPECT_EQ(ReadError(file), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // the service's own identity
        {
            auto session = reg.BeginFileOperation(file);
            ASSERT_NE(session, nullptr);
            EXPECT_TRUE(session->impersonating());
            EXPECT_EQ(ReadError(file), c.error);
        }
        EXPECT_FALSE(ThreadImpersonates());
        EXPECT_EQ(ReadError(file), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(ShareImpersonation, ACallsCredentialsServeOnlyItsOwnThread) {
    const char16_t* file = u"\\\\FILESRV\\Backups\\a.txt";
    auto& reg = Registry();
    // This user is not accepted by Backups, so a logon failure shows that the server's
    // registration was used, and 0 that the call's was.
    reg.AddShare(u"\\\\FILESRV", u"CORP", u"other", u"pw2");  // a process-wide registration of the server
    reg.AddCallShare(u"\\\\FILESRV\\Backups\\x", u"CORP", u"backup", u"pw1");
    auto readUnderSession = [&] {
        // The session is a local so that it outlives the read: the result is computed before the
        // session is destroyed.
        auto session = reg.BeginFileOperation(file);
        return ReadError(file);
    };
    EXPECT_EQ(readUnderSession(), 0u) << "the call's own credentials come first";

    // Another thread's call on the same share, with other credentials.
    DWORD other = 0;
    DWORD afterRemoval = 0;
    std::thread([&] {
        other = readUnderSession();
        // The same root in another case, registered by a second thread. Entries are kept per
        // thread, so neither this nor the removal touches the first thread's entry.
        reg.AddCallShare(u"\\\\filesrv\\backups", u"CORP", u"backup", u"wrong");
        reg.RemoveCallShare(*win::ParseSharePath(file));
        afterRemoval = readUnderSession();
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(ERROR_LOGON_FAILURE)) << "the process-wide registration, not the call's";
    EXPECT_EQ(afterRemoval, static_cast<DWORD>(ERROR_LOGON_FAILURE));

    EXPECT_EQ(readUnderSession(), 0u) << "the other call removed only its own";
    // The path parses to the root \\FILESRV\Backups, the same one the registration with "\x"
    // produced, so it names that entry.
    reg.RemoveCallShare(*win::ParseSharePath(file));
    EXPECT_EQ(readUnderSession(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
}

TEST_F(ShareImpersonation, NestedSessionsOnOneContextRevertOnceAtTheOuterEnd) {
    auto& reg = Registry();
    reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    const char16_t* file = u"\\\\FILESRV\\Backups\\a.txt";
    auto outer = reg.BeginFileOperation(file);
    // Kept separately because the counter is still read after the outer session, through which it
    // was reached, is gone.
    const auto counter = outer->context()->counter;
    {
        // Both entry points find the same context, so this session raises the same counter to 2,
        // and its end only lowers it to 1.
        auto inner = reg.BeginFileOperationUtf8("\\\\FILESRV\\Backups\\a.txt");
        EXPECT_EQ(counter->Count(), 2);
    }
    EXPECT_EQ(counter->Count(), 1);
    EXPECT_TRUE(ThreadImpersonates());
    EXPECT_EQ(ReadError(file), 0u);
    outer.reset();
    EXPECT_EQ(counter->Count(), 0);
    EXPECT_FALSE(ThreadImpersonates());

    // Another thread's sessions neither see nor end this thread's impersonation.
    auto mine = reg.BeginFileOperation(file);
    std::thread([&] {
        EXPECT_FALSE(ThreadImpersonates());
        auto theirs = reg.BeginFileOperation(file);
        // The count is per thread: it is 1 here, not 2, although the first thread's session is
        // still open.
        EXPECT_EQ(counter->Count(), 1);
    }).join();
    EXPECT_TRUE(ThreadImpersonates());
    EXPECT_EQ(counter->Count(), 1);
}

TEST_F(ShareImpersonation, ASessionThatCannotPresentTheCredentialsFailsItsOperation) {
    struct Case {
        const char* name;
        pal::security::LogonCall call;
        DWORD error;
        const char* entry;
    } cases[] = {
        {"logon", pal::security::LogonCall::LogonUser, ERROR_NOT_ENOUGH_MEMORY,
         "Failed to log on for share [\\\\FILESRV\\Backups]."},
        {"token duplication", pal::security::LogonCall::DuplicateToken, ERROR_NO_SYSTEM_RESOURCES,
         "Failed to duplicate the share's logon token."},
        {"impersonation", pal::security::LogonCall::ImpersonateLoggedOnUser, ERROR_CANNOT_IMPERSONATE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& reg = Registry();
        // Set before AddShare because the logon takes place during registration. AddShare keeps
        // the error, and it surfaces only when a session begins.
        pal::security::InjectLogonFault(c.call, c.error, 1);
        logging::scoped_log_capture_t log;
        reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
        const auto e = Catch<exc::win_sys_exc_t>([&] { reg.BeginFileOperation(u"\\\\FILESRV\\Backups\\a.txt"); });
        EXPECT_EQ(static_cast<DWORD>(e.code()), c.error);
        EXPECT_TRUE(Has(e.what(), "--tr:Failed to impersonate user.")) << e.what();
        EXPECT_TRUE(Has(e.what(), c.entry)) << e.what();
        EXPECT_FALSE(ThreadImpersonates());
        // For this call the detail is looked for in the log, while the other two cases name their
        // failing step in the exception text.
        if (c.call == pal::security::LogonCall::ImpersonateLoggedOnUser) {
            EXPECT_TRUE(Has(log.text(), "Failed to impersonate thread.")) << log.text();
        }
        EXPECT_FALSE(Has(log.text(), "pw1"));
        pal::security::ClearLogonFaults();
    }
}

TEST_F(ShareImpersonation, ARegistrationReplacesTheContextButNotRunningSessions) {
    auto& reg = Registry();
    reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    auto running = reg.BeginFileOperation(u"\\\\FILESRV\\Backups\\a.txt");
    const auto first = running->context();
    // The registry now holds a new context, but the running session shares ownership of the old
    // one, so the read below still succeeds with the first password.
    reg.AddShare(u"\\\\filesrv\\backups", u"CORP", u"backup", u"bad");
    bool logged = false;
    EXPECT_NE(reg.FindContext(u"\\\\FILESRV\\Backups\\a.txt", logged), first);
    EXPECT_EQ(ReadError(u"\\\\FILESRV\\Backups\\a.txt"), 0u);
    // The old session ends before the next begins, so the next read depends on the replaced
    // credentials alone.
    running.reset();
    EXPECT_FALSE(ThreadImpersonates());
    auto next = reg.BeginFileOperation(u"\\\\FILESRV\\Backups\\a.txt");
    EXPECT_EQ(ReadError(u"\\\\FILESRV\\Backups\\a.txt"), static_cast<DWORD>(ERROR_LOGON_FAILURE));
}

// Counts calls and returns a chosen status without touching the thread's token, so its test checks
// the counters and not file access.
class FakeSecurityContext : public win::ISecurityContext {
public:
    std::int32_t Impersonate() override {
        ++impersonations;
        return impersonateStatus;
    }
    std::int32_t Revert() override {
        ++reverts;
        return 0;
    }
    int impersonations = 0, reverts = 0;
    std::int32_t impersonateStatus = 0;
};

TEST_F(ShareImpersonation, SecurityContextsAreImpersonatedByTheirId) {
    auto& reg = Registry();
    const GUID id{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto sc = boost::make_shared<FakeSecurityContext>();
    // Accepted although no context with this id exists yet: the id is looked up when a session
    // begins, so the error comes there.
    reg.AddSecurityContextShare(u"\\\\srv\\share", id);
    auto e = Catch<exc::runtime_exc_t>([&] { reg.BeginFileOperation(u"\\\\srv\\share\\f"); });
    EXPECT_TRUE(Has(e.what(), "Context '{11223344-5566-7788-0102-030405060708}' not found.")) << e.what();

    securityContexts_.Add(id, sc);
    {
        auto outer = reg.BeginFileOperation(u"\\\\srv\\share\\f");
        auto inner = reg.BeginFileOperation(u"\\\\srv\\share\\g");
        // Every nested session impersonates again, but only the end of the outermost reverts: 2
        // impersonations, 1 revert.
        EXPECT_EQ(sc->impersonations, 2);
    }
    EXPECT_EQ(sc->reverts, 1);

    // The cast is needed because the value exceeds the largest positive int32; the message shows
    // the same bits in hexadecimal.
    sc->impersonateStatus = static_cast<std::int32_t>(0x80090300);
    e = Catch<exc::runtime_exc_t>([&] { reg.BeginFileOperation(u"\\\\srv\\share\\f"); });
    EXPECT_TRUE(Has(e.what(), "Security context failed to impersonate: 0x80090300.")) << e.what();
    // A session that failed to impersonate has nothing to undo, so the count stays at 1.
    EXPECT_EQ(sc->reverts, 1);
}

// The use count of the connection to remote. The result is 0 both when there is no such connection
// and when the query fails.
DWORD UseCount(const char16_t* remote) {
    LPBYTE buffer = nullptr;
    // Level 2 selects the USE_INFO_2 layout read below. The call allocates the buffer, which the
    // caller has to free.
    if (NetUseGetInfo(nullptr, remote, 2, &buffer) != NERR_Success) return 0;
    const DWORD n = reinterpret_cast<const USE_INFO_2*>(buffer)->ui2_usecount;
    NetApiBufferFree(buffer);
    return n;
}

TEST_F(ShareImpersonation, NetUseSessionsLeaveNoConnectionBehind) {
    // Connections are kept by a manager obtained from the process's singleton manager, so one must
    // be set before a session in this mode begins.
    util::CSingletonManager::SetProcessManager(boost::make_shared<util::CSingletonManager>());
    auto& reg = Registry(true);
    reg.AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    const char16_t* file = u"\\\\FILESRV\\Backups\\a.txt";
    {
        auto outer = reg.BeginFileOperation(file);
        EXPECT_EQ(outer->context()->mode, SShareSecurityContext::kNetUse);
        // In this mode the thread gets no token; the open connection alone makes the read succeed.
        EXPECT_FALSE(ThreadImpersonates());
        EXPECT_EQ(ReadError(file), 0u);
        {
            auto inner = reg.BeginFileOperationUtf8("\\\\FILESRV\\Backups\\a.txt");
            EXPECT_EQ(util::CSingletonManager::GetPersistentConnectionMngr()->UserCount(u"\\\\FILESRV\\Backups"), 2);
        }
        EXPECT_EQ(util::CSingletonManager::GetPersistentConnectionMngr()->UserCount(u"\\\\FILESRV\\Backups"), 1);
        EXPECT_EQ(ReadError(file), 0u);
    }
    // Users went 1, 2, 1 and now 0, and the end of the last one closed the connection, so the file
    // is denied again.
    EXPECT_EQ(util::CSingletonManager::GetPersistentConnectionMngr()->HolderCount(), 0u);
    EXPECT_EQ(UseCount(u"\\\\FILESRV\\Backups"), 0u);
    EXPECT_EQ(ReadError(file), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // Wrong credentials: the connection cannot be made and the session fails.
    reg.AddShare(u"\\\\FILESRV\\Other", u"CORP", u"other", u"nope");
    // Here wrong credentials fail as the session begins, since the connection is made at that
    // point; with a logon token they fail only at the file access.
    const auto e = Catch<exc::win_sys_exc_t>([&] { reg.BeginFileOperation(u"\\\\FILESRV\\Other\\o.txt"); });
    EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_LOGON_FAILURE);
    EXPECT_TRUE(Has(e.what(), "--tr:Failed to impersonate user.")) << e.what();

    // Without a singleton manager the session cannot start.
    util::CSingletonManager::SetProcessManager(nullptr);
    const auto none = Catch<exc::exc_base_t>([&] { reg.BeginFileOperation(file); });
    EXPECT_TRUE(Has(none.what(), "Singleton manager is not initialized")) << none.what();
    EXPECT_TRUE(Has(none.what(), "Failed to get singleton. Type: [class win::net::CPersistentConnectionMngr]"))
        << none.what();
    EXPECT_TRUE(Has(none.what(), "Failed to impersonate user.")) << none.what();
}

TEST_F(ShareImpersonation, TheContextHoldsTheProcessRegistries) {
    // Uses the context's own registry, not the fixture's, so the share is removed again below.
    auto ctx = CBasekitCtx::Instance();
    ctx->ShareImpersonation().AddShare(u"\\\\FILESRV\\Backups", u"CORP", u"backup", u"pw1");
    {
        auto session = ctx->ShareImpersonation().BeginFileOperation(u"\\\\FILESRV\\Backups\\a.txt");
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->context()->mode, SShareSecurityContext::kLogonToken);  // the options' default
        EXPECT_EQ(ReadError(u"\\\\FILESRV\\Backups\\a.txt"), 0u);
    }
    ctx->ShareImpersonation().RemoveShare(*win::ParseSharePath(u"\\\\FILESRV\\Backups"));
    // Neither the share nor its server is registered any more, so the pointer is empty.
    EXPECT_EQ(ctx->ShareImpersonation().BeginFileOperation(u"\\\\FILESRV\\Backups\\a.txt"), nullptr);
}

}  // namespace
