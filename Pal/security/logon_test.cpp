/*
 * Checks how network credentials travel from a logon token to the thread that impersonates it.
 * LogonUserExW makes the token, DuplicateToken and DuplicateTokenEx copy it,
 * ImpersonateLoggedOnUser attaches it to the calling thread, and ThreadNetworkCredentials shows
 * what that thread would present to a remote resource. Injected faults make these calls fail on
 * demand. The process token, the thread's impersonation and the fault settings outlive a single
 * test, so the fixture resets them around each one.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>
#include <vector>

#include "Pal/security/secdb.h"
#include "tests/support/test_support.h"

namespace {

using pal::security::LogonCall;

class Logon : public ::testing::Test {
protected:
    void SetUp() override { pal::security::ResetProcessToken(); }
    void TearDown() override {
        // A failed ASSERT leaves a test body before its own RevertToSelf, and one test ends while
        // still impersonating. Without this call the next test on the thread would start with
        // foreign credentials.
        RevertToSelf();
        pal::security::ClearLogonFaults();
        pal::security::ResetProcessToken();
    }
    // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
    // value. After a refused logon the test therefore goes on and has to check the token itself.
    static HANDLE NewCredentials(const char16_t* user, const char16_t* domain, const char16_t* password) {
        HANDLE token = nullptr;
        EXPECT_TRUE(LogonUserExW(user, domain, password, LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50,
                                 &token, nullptr, nullptr, nullptr, nullptr))
            << GetLastError();
        return token;
    }
    // The first call only asks for the size. TOKEN_USER points to a SID inside the same buffer, so
    // the SID bytes are copied out before the buffer is destroyed. A failed query gives an empty
    // vector.
    static std::vector<BYTE> UserSid(HANDLE token) {
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
        auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
        auto* b = static_cast<BYTE*>(user->User.Sid);
        return std::vector<BYTE>(b, b + GetLengthSid(user->User.Sid));
    }
    // A failed query leaves 0, which is neither TokenPrimary (1) nor TokenImpersonation (2), so
    // the comparisons in the tests fail.
    static DWORD TokenKind(HANDLE token) {
        DWORD kind = 0, size = 0;
        GetTokenInformation(token, TokenType, &kind, sizeof(kind), &size);
        return kind;
    }
    korvo::test::ScopedHostRoot root_;
};

TEST_F(Logon, NewCredentialsKeepTheLocalIdentityAndReachRemoteResourcesOnlyWhileImpersonated) {
    HANDLE process = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process));
    HANDLE logon = NewCredentials(u"backup", u"CORP", u"s3cret");
    ASSERT_NE(logon, nullptr);
    EXPECT_EQ(TokenKind(logon), static_cast<DWORD>(TokenPrimary));
    // The logon names CORP\backup, yet the local user SID stays that of the process; only the
    // remote identity differs.
    EXPECT_EQ(UserSid(logon), UserSid(process));

    EXPECT_EQ(pal::security::ThreadNetworkCredentials(), nullptr);
    ASSERT_TRUE(ImpersonateLoggedOnUser(logon));
    auto creds = pal::security::ThreadNetworkCredentials();
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->user, u"backup");
    EXPECT_EQ(creds->domain, u"CORP");
    EXPECT_EQ(creds->password, u"s3cret");

    // Impersonation belongs to the thread.
    bool otherThreadSees = true;
    // join ends the write before the flag is read. The flag starts as true, so the check passes
    // only if the other thread really stored false.
    std::thread([&] { otherThreadSees = pal::security::ThreadNetworkCredentials() != nullptr; }).join();
    EXPECT_FALSE(otherThreadSees);

    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(pal::security::ThreadNetworkCredentials(), nullptr);
    CloseHandle(logon);
    CloseHandle(process);
}

TEST_F(Logon, RefusedLogonRequests) {
    struct Case {
        const char* name;
        const char16_t* user;
        DWORD type, provider;
        bool withTokenPointer;
        DWORD error;
    } cases[] = {
        {"no user", nullptr, LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, true, ERROR_INVALID_PARAMETER},
        {"no token pointer", u"u", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, false,
         ERROR_INVALID_PARAMETER},
        {"old provider", u"u", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT40, true, ERROR_INVALID_PARAMETER},
        {"interactive logon", u"u", LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, true, ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a value other than null lets the check below prove that the refused call
        // itself cleared the output.
        HANDLE token = INVALID_HANDLE_VALUE;
        // Several rows expect the same code, so a value left by the row before could otherwise
        // pass for this row's error.
        SetLastError(0);
        EXPECT_FALSE(LogonUserExW(c.user, u"D", u"p", c.type, c.provider, c.withTokenPointer ? &token : nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        if (c.withTokenPointer) {
            EXPECT_EQ(token, nullptr);
        }
    }
}

TEST_F(Logon, DuplicatesCarryTheCredentialsAndTheAccessOfTheirKind) {
    HANDLE logon = NewCredentials(u"svc", u"", u"pw");
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateToken(logon, SecurityImpersonation, &dup));
    EXPECT_EQ(TokenKind(dup), static_cast<DWORD>(TokenImpersonation));

    // DuplicateToken's handle has no TOKEN_DUPLICATE access.
    HANDLE again = nullptr;
    EXPECT_FALSE(DuplicateToken(dup, SecurityImpersonation, &again));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_TRUE(ImpersonateLoggedOnUser(dup));
    auto creds = pal::security::ThreadNetworkCredentials();
    ASSERT_NE(creds, nullptr);
    EXPECT_EQ(creds->user, u"svc");
    EXPECT_TRUE(creds->domain.empty());
    RevertToSelf();

    // An identification-level copy cannot be impersonated.
    HANDLE ident = nullptr;
    // Access 0 asks for the access of the logon handle, so the refusal below comes from the
    // identification level and not from missing rights.
    ASSERT_TRUE(DuplicateTokenEx(logon, 0, nullptr, SecurityIdentification, TokenImpersonation, &ident));
    EXPECT_FALSE(ImpersonateLoggedOnUser(ident));
    EXPECT_EQ(GetLastError(), ERROR_BAD_IMPERSONATION_LEVEL);
    EXPECT_EQ(pal::security::ThreadNetworkCredentials(), nullptr);

    EXPECT_FALSE(ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(0x7777770))));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    for (HANDLE h : {logon, dup, ident}) CloseHandle(h);
}

TEST_F(Logon, InjectedFaultsFailTheNamedCallOnlyAsOftenAsAsked) {
    // With a count of 1 only the next logon fails; the same request through NewCredentials then
    // succeeds.
    pal::security::InjectLogonFault(LogonCall::LogonUser, ERROR_LOGON_FAILURE, 1);
    HANDLE token = nullptr;
    EXPECT_FALSE(LogonUserExW(u"u", u"d", u"p", LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, &token,
                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_LOGON_FAILURE);
    token = NewCredentials(u"u", u"d", u"p");

    // The count defaults to -1, so the fault does not wear off. Two failing calls show this, and
    // the later call with count 0 ends it.
    pal::security::InjectLogonFault(LogonCall::DuplicateToken, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE dup = nullptr;
    EXPECT_FALSE(DuplicateToken(token, SecurityImpersonation, &dup));
    EXPECT_FALSE(DuplicateToken(token, SecurityImpersonation, &dup));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    pal::security::InjectLogonFault(LogonCall::DuplicateToken, 0, 0);
    ASSERT_TRUE(DuplicateToken(token, SecurityImpersonation, &dup));

    pal::security::InjectLogonFault(LogonCall::ImpersonateLoggedOnUser, ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(ImpersonateLoggedOnUser(dup));
    // A refused impersonation must leave the thread as it was, here without credentials.
    EXPECT_EQ(pal::security::ThreadNetworkCredentials(), nullptr);
    EXPECT_TRUE(ImpersonateLoggedOnUser(dup));
    EXPECT_NE(pal::security::ThreadNetworkCredentials(), nullptr);
    CloseHandle(token);
    CloseHandle(dup);
}

}  // namespace
