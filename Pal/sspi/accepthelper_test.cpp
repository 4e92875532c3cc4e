// The accept helper as the SSPI's callers see it: exchanges that span the
// helper's replacement, a helper that hangs or dies in the middle of an
// exchange, and many exchanges at once while helpers come and go.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <security.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/sspi/sspi_test_util.h"
#include "Pal/sspi/accepthelper.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;
using pal::sspi::AcceptHelperSettings;

// One client and one server context, stepped one round at a time.
class Exchange {
public:
    Exchange(CredHandle& server, const char16_t* password) : server_(server) {
        std::u16string user = u"alice", domain = u"KORVO", pw = password;
        SEC_WINNT_AUTH_IDENTITY_W id{reinterpret_cast<USHORT*>(user.data()),   static_cast<ULONG>(user.size()),
                                     reinterpret_cast<USHORT*>(domain.data()), static_cast<ULONG>(domain.size()),
                                     reinterpret_cast<USHORT*>(pw.data()),     static_cast<ULONG>(pw.size()),
                                     SEC_WINNT_AUTH_IDENTITY_UNICODE};
        EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr,
                                            &client_, nullptr),
                  SEC_E_OK);
    }
    ~Exchange() {
        for (auto* c : {&serverCtx_, &clientCtx_})
            if (c->dwUpper) DeleteSecurityContext(c);
        FreeCredentialsHandle(&client_);
    }

    // The client's next token and the server's step on it; the server's status.
    SECURITY_STATUS Round() {
        Bytes out(48256);
        SecBuffer inBuf{static_cast<ULONG>(toClient_.size()), SECBUFFER_TOKEN, toClient_.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
        SecBuffer outBuf{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
        ULONG attrs = 0;
        const bool first = rounds_++ == 0;
        const SECURITY_STATUS client = InitializeSecurityContextW(
            &client_, first ? nullptr : &clientCtx_, u"host/korvo", ISC_REQ_CONFIDENTIALITY, 0, 0,
            first ? nullptr : &inDesc, 0, &clientCtx_, &outDesc, &attrs, nullptr);
        EXPECT_GE(client, 0);
        Bytes reply(48256);
        SecBuffer sIn{outBuf.cbBuffer, SECBUFFER_TOKEN, out.data()};
        SecBufferDesc sInDesc{SECBUFFER_VERSION, 1, &sIn};
        SecBuffer sOut{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
        SecBufferDesc sOutDesc{SECBUFFER_VERSION, 1, &sOut};
        ULONG granted = 0;
        const SECURITY_STATUS status = AcceptSecurityContext(&server_, first ? nullptr : &serverCtx_, &sInDesc, 0x8081C,
                                                             0, &serverCtx_, &sOutDesc, &granted, nullptr);
        toClient_.assign(reply.begin(), reply.begin() + (status >= 0 ? sOut.cbBuffer : 0));
        if (status == SEC_E_OK && !toClient_.empty()) Round0();
        return status;
    }
    SECURITY_STATUS Run() {
        SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
        for (int i = 0; i < 4 && status == SEC_I_CONTINUE_NEEDED; ++i) status = Round();
        return status;
    }

    // A message sealed by the client and opened by the server.
    std::string Sealed(const std::string& text) {
        std::string data = text;
        unsigned char signature[16];
        SecBuffer buffers[2] = {{16, SECBUFFER_TOKEN, signature},
                                {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()}};
        SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
        if (EncryptMessage(&clientCtx_, 0, &desc, 0) != SEC_E_OK) return "<not sealed>";
        if (DecryptMessage(&serverCtx_, &desc, 0, nullptr) != SEC_E_OK) return "<not opened>";
        return data;
    }
    std::u16string Client() {
        SecPkgContext_NamesW names{};
        if (QueryContextAttributesW(&serverCtx_, SECPKG_ATTR_NAMES, &names) != SEC_E_OK) return u"<none>";
        std::u16string name = names.sUserName;
        FreeContextBuffer(names.sUserName);
        return name;
    }

private:
    // The server's last token (SPNEGO's closing one) to the client.
    void Round0() {
        SecBuffer inBuf{static_cast<ULONG>(toClient_.size()), SECBUFFER_TOKEN, toClient_.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
        Bytes out(48256);
        SecBuffer outBuf{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
        ULONG attrs = 0;
        InitializeSecurityContextW(&client_, &clientCtx_, u"host/korvo", ISC_REQ_CONFIDENTIALITY, 0, 0, &inDesc, 0,
                                   &clientCtx_, &outDesc, &attrs, nullptr);
    }

    CredHandle& server_;
    CredHandle client_{};
    CtxtHandle serverCtx_{}, clientCtx_{};
    Bytes toClient_;
    int rounds_ = 0;
};

class AcceptHelper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pal::sspi::testing::AddAliceAndAcquireServer(server_), SEC_E_OK); }
    void TearDown() override {
        FreeCredentialsHandle(&server_);
        pal::sspi::SetAcceptHelperSettings(saved_);
    }
    void Set(unsigned perHelper, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        pal::sspi::SetAcceptHelperSettings({deadline, perHelper});
    }

    korvo::test::ScopedHostRoot root_;
    const AcceptHelperSettings saved_ = pal::sspi::GetAcceptHelperSettings();
    CredHandle server_{};
};

TEST_F(AcceptHelper, AnExchangeOpenWhileItsHelperIsReplacedFinishesThereAndTheHelperEndsAfter) {
    Set(1);  // whatever the helper took before: this exchange starts a new one
    Exchange open(server_, u"secret");
    ASSERT_EQ(open.Round(), SEC_I_CONTINUE_NEEDED);
    Set(2);
    const int first = pal::sspi::CurrentAcceptHelperPid();
    ASSERT_NE(first, 0);
    {
        Exchange second(server_, u"wrong");
        EXPECT_EQ(second.Run(), SEC_E_LOGON_DENIED);
        Exchange third(server_, u"secret");  // the helper took two: this one goes to a new one
        EXPECT_EQ(third.Run(), SEC_E_OK);
        EXPECT_EQ(third.Client(), u"KORVO\\alice");
    }
    const int next = pal::sspi::CurrentAcceptHelperPid();
    EXPECT_NE(next, first);
    EXPECT_EQ(::kill(first, 0), 0) << "the first helper still holds an exchange";
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 2u);

    EXPECT_EQ(open.Run(), SEC_E_OK);
    EXPECT_EQ(open.Client(), u"KORVO\\alice");
    EXPECT_EQ(open.Sealed("after the helper went"), "after the helper went");
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 1u);
    EXPECT_NE(::kill(first, 0), 0) << "the first helper ended with its last exchange";
}

TEST_F(AcceptHelper, AnExchangeGivenUpBetweenStepsLetsItsHelperGo) {
    Set(1);
    auto open = std::make_unique<Exchange>(server_, u"secret");
    ASSERT_EQ(open->Round(), SEC_I_CONTINUE_NEEDED);
    const int first = pal::sspi::CurrentAcceptHelperPid();
    Exchange next(server_, u"secret");
    EXPECT_EQ(next.Run(), SEC_E_OK);
    EXPECT_EQ(::kill(first, 0), 0);
    open.reset();  // the caller deletes the half-made context
    EXPECT_NE(::kill(first, 0), 0);
}

TEST_F(AcceptHelper, AHelperThatHangsOrDiesFailsTheExchangeItHoldsAndTheNextGoesToANewOne) {
    for (int signal : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(signal);
        Set(1000, std::chrono::milliseconds(300));
        Exchange lost(server_, u"secret");
        ASSERT_EQ(lost.Round(), SEC_I_CONTINUE_NEEDED);
        const int helper = pal::sspi::CurrentAcceptHelperPid();
        ASSERT_EQ(::kill(helper, signal), 0);
        EXPECT_EQ(lost.Round(), SEC_E_INTERNAL_ERROR);

        Exchange next(server_, u"secret");
        EXPECT_EQ(next.Run(), SEC_E_OK);
        EXPECT_EQ(next.Sealed("on a new helper"), "on a new helper");
        EXPECT_NE(pal::sspi::CurrentAcceptHelperPid(), helper);
    }
}

TEST_F(AcceptHelper, ExchangesAtOnceWhileHelpersComeAndGoAreEachVerified) {
    Set(3);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const bool good = (t + i) % 2 == 0;
                Exchange exchange(server_, good ? u"secret" : u"bad");
                const SECURITY_STATUS status = exchange.Run();
                if (status != (good ? SEC_E_OK : SEC_E_LOGON_DENIED)) ++wrong[t];
                if (good && exchange.Sealed("x") != "x") ++wrong[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(pal::sspi::RunningAcceptHelpers(), 1u);
}

}  // namespace
