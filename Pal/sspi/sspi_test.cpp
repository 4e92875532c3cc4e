// SSPI over GSSAPI: a client and a server context of this process
// authenticate against the host's NTLM user file, then protect messages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <security.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/sspi/sspi_test_util.h"
#include "Pal/security/secdb.h"
#include "tests/support/ntlm_client_leaks.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fixture holding one server credential for the package and, once a test asks for it, a client
// credential for alice. Exchange fills both contexts through the same fixed handles, so a test
// runs one exchange and then works on serverCtx_ and clientCtx_; TearDown releases whatever was
// filled.
class Sspi : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can take server_ as
    // acquired.
    void SetUp() override { ASSERT_EQ(pal::sspi::testing::AddAliceAndAcquireServer(server_), SEC_E_OK); }
    void TearDown() override {
        // A nonzero dwUpper marks a handle that was filled; the members start zeroed, so tests
        // that never ran an exchange delete nothing. Contexts go before the credentials they were
        // made from.
        for (auto* c : {&serverCtx_, &clientCtx_})
            if (c->dwUpper) DeleteSecurityContext(c);
        FreeCredentialsHandle(&server_);
        if (client_.dwUpper) FreeCredentialsHandle(&client_);
    }

    void ClientCredential(const char16_t* password) {
        // ASSERT_EQ returns from this helper only. The calling test goes on after a failure, and
        // its next assertion then fails as well.
        ASSERT_EQ(pal::sspi::testing::AcquireAliceClient(password, client_), SEC_E_OK);
    }

    // Runs the exchange; the server's last status.
    SECURITY_STATUS Exchange(ULONG clientFlags = ISC_REQ_CONFIDENTIALITY) {
        // toServer and toClient carry the tokens between the two sides. Both start empty: the
        // client opens the exchange without input.
        Bytes toServer, toClient;
        SECURITY_STATUS clientStatus = SEC_I_CONTINUE_NEEDED, serverStatus = SEC_I_CONTINUE_NEEDED;
        // The bound keeps two sides that go on asking for more from looping forever.
        for (int step = 0; step < 6; ++step) {
            Bytes out(48256);
            SecBuffer inBuf{static_cast<ULONG>(toClient.size()), SECBUFFER_TOKEN, toClient.data()};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
            // cbBuffer goes in as the capacity of the buffer and comes back as the length of the
            // token written, which is what the assign below relies on.
            SecBuffer outBuf{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
            ULONG attrs = 0;
            // A client that has finished is not called again. Its toServer then stays empty from
            // the previous step, and the loop ends at the check below.
            if (clientStatus == SEC_I_CONTINUE_NEEDED) {
                // Step 0 passes neither a context nor input, which starts a new context; later
                // steps pass the handle that step 0 filled.
                clientStatus = InitializeSecurityContextW(&client_, step ? &clientCtx_ : nullptr, u"host/korvo",
                                                          clientFlags, 0, 0, step ? &inDesc : nullptr, 0, &clientCtx_,
                                                          &outDesc, &attrs, nullptr);
                // Success and the SEC_I_ codes are zero or positive, while the SEC_E_ failures
                // have the top bit set and are negative as a LONG. A wrong password must not show
                // here, only in the server's status.
                EXPECT_GE(clientStatus, 0);
                toServer.assign(out.begin(), out.begin() + outBuf.cbBuffer);
            }
            // Nothing left to send means that the client has taken the server's closing token, or
            // was already done. The server must not be called again then, as its context is
            // complete.
            if (toServer.empty()) break;
            Bytes reply(48256);
            SecBuffer sIn{static_cast<ULONG>(toServer.size()), SECBUFFER_TOKEN, toServer.data()};
            SecBufferDesc sInDesc{SECBUFFER_VERSION, 1, &sIn};
            SecBuffer sOut{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
            SecBufferDesc sOutDesc{SECBUFFER_VERSION, 1, &sOut};
            // 0x8081C is ASC_REQ_IDENTIFY (0x80000), CONNECTION (0x800), CONFIDENTIALITY (0x10),
            // SEQUENCE_DETECT (0x8) and REPLAY_DETECT (0x4). Integrity is not among them, yet a
            // test expects it to be granted.
            serverStatus = AcceptSecurityContext(&server_, step ? &serverCtx_ : nullptr, &sInDesc, 0x8081C, 0,
                                                 &serverCtx_, &sOutDesc, &granted_, nullptr);
            // Returned before the reply is read, so on a failure nothing depends on what the
            // output buffer holds.
            if (serverStatus < 0) return serverStatus;
            toClient.assign(reply.begin(), reply.begin() + sOut.cbBuffer);
            toServer.clear();
            // A server that is done but still has a token gets one more pass, so that the client
            // can take that token and complete its own context. Without it the client could not
            // unseal messages afterwards.
            if (toClient.empty() && serverStatus == SEC_E_OK) break;
        }
        return serverStatus;
    }

    // Declared first, so it exists before SetUp writes the user file and is destroyed after
    // TearDown has released the handles.
    korvo::test::ScopedHostRoot root_;
    CredHandle server_{}, client_{};
    CtxtHandle serverCtx_{}, clientCtx_{};
    // Overwritten by each AcceptSecurityContext call, so after Exchange it holds the attributes of
    // the server's last step.
    ULONG granted_ = 0;
};

TEST_F(Sspi, PackagesAreTheFixedTable) {
    ULONG count = 0;
    PSecPkgInfoW info = nullptr;
    ASSERT_EQ(EnumerateSecurityPackagesW(&count, &info), SEC_E_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::u16string(info[0].Name), u"Negotiate");
    EXPECT_EQ(std::u16string(info[1].Name), u"NTLM");
    // The names are read before this call, since one call releases the whole table.
    EXPECT_EQ(FreeContextBuffer(info), SEC_E_OK);
    CredHandle none{};
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, u"Kerberos", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                        &none, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
}

TEST_F(Sspi, AuthenticatesWithNtlmAndProtectsMessagesBothWays) {
    ClientCredential(u"secret");
    ASSERT_EQ(Exchange(), SEC_E_OK);
    EXPECT_TRUE(granted_ & ASC_RET_CONFIDENTIALITY);
    EXPECT_TRUE(granted_ & ASC_RET_INTEGRITY);

    SecPkgContext_NegotiationInfoW negotiated{};
    ASSERT_EQ(QueryContextAttributesW(&serverCtx_, SECPKG_ATTR_NEGOTIATION_INFO, &negotiated), SEC_E_OK);
    ASSERT_NE(negotiated.PackageInfo, nullptr);
    // The credential is for "Negotiate", but the completed context reports the mechanism that was
    // agreed on.
    EXPECT_EQ(std::u16string(negotiated.PackageInfo->Name), u"NTLM");
    FreeContextBuffer(negotiated.PackageInfo);
    SecPkgContext_Sizes sizes{};
    ASSERT_EQ(QueryContextAttributesW(&serverCtx_, SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
    // The trailer is the size of the token buffer that EncryptMessage gets below. A block size of
    // 0 means no padding: 5 bytes of data stay 5 bytes when sealed.
    EXPECT_EQ(sizes.cbSecurityTrailer, 16u);
    EXPECT_EQ(sizes.cbBlockSize, 0u);

    // Two messages over the same pair of contexts, both from server to client: the first sealed,
    // the second signed only.
    for (ULONG qop : {0u, SECQOP_WRAP_NO_ENCRYPT}) {
        Bytes signature(16), data = {'h', 'e', 'l', 'l', 'o'};
        SecBuffer buffers[] = {{16, SECBUFFER_TOKEN, signature.data()}, {5, SECBUFFER_DATA, data.data()}};
        SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
        ASSERT_EQ(EncryptMessage(&serverCtx_, qop, &desc, 0), SEC_E_OK);
        // Sealing must change the data in place, signing must leave it as it was; one comparison
        // covers both values of qop.
        EXPECT_EQ(data == Bytes({'h', 'e', 'l', 'l', 'o'}), qop == SECQOP_WRAP_NO_ENCRYPT);
        // The client reads the sealed message as one stream, the signed one as signature and read-only data.
        Bytes stream = signature;
        // In a stream the signature comes first: 16 bytes of it and 5 of data make 21.
        stream.insert(stream.end(), data.begin(), data.end());
        SecBuffer in[] = {{static_cast<ULONG>(stream.size()), SECBUFFER_STREAM, stream.data()},
                          {0, SECBUFFER_DATA, nullptr}};
        if (qop) {
            // The signed message is handed over as separate buffers instead. SECBUFFER_READONLY is
            // a flag on top of the type, so the package has to mask it off to recognise the data
            // buffer.
            in[0] = {16, SECBUFFER_TOKEN, signature.data()};
            in[1] = {5, SECBUFFER_DATA | SECBUFFER_READONLY, data.data()};
        }
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        // 7 is neither of the two values, so a match below proves that DecryptMessage wrote it.
        ULONG seenQop = 7;
        ASSERT_EQ(DecryptMessage(&clientCtx_, &inDesc, 0, &seenQop), SEC_E_OK);
        EXPECT_EQ(seenQop, qop);
        // For the stream, in[1] went in as null and empty and now points at the 5 bytes inside
        // stream; for the signed message it still points at data.
        EXPECT_EQ(std::string(static_cast<char*>(in[1].pvBuffer), in[1].cbBuffer), "hello");
    }
}

TEST_F(Sspi, WrongPasswordIsALogonDenial) {
    ClientCredential(u"wrong");
    EXPECT_EQ(Exchange(), SEC_E_LOGON_DENIED);
}

TEST_F(Sspi, GarbageFirstTokenIsAnInvalidToken) {
    Bytes junk = {1, 2, 3, 4, 5}, reply(100);
    SecBuffer in{5, SECBUFFER_TOKEN, junk.data()}, out{100, SECBUFFER_TOKEN, reply.data()};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in}, outDesc{SECBUFFER_VERSION, 1, &out};
    CtxtHandle ctx{};
    EXPECT_EQ(AcceptSecurityContext(&server_, nullptr, &inDesc, 0x8081C, 0, &ctx, &outDesc, &granted_, nullptr),
              SEC_E_INVALID_TOKEN);
    // The capacity of 100 must come back as 0, so that a caller who sends cbBuffer bytes sends
    // nothing after a failure.
    EXPECT_EQ(out.cbBuffer, 0u);
}

TEST_F(Sspi, IdentitiesOfSspiCliAreFoundByName) {
    HMODULE sspicli = LoadLibraryW(u"sspicli.dll");
    ASSERT_NE(sspicli, nullptr);
    using Encode = SECURITY_STATUS (*)(const char16_t*, const char16_t*, const char16_t*, void**);
    using Free = void (*)(void*);
    auto encode = reinterpret_cast<Encode>(
        reinterpret_cast<void*>(GetProcAddress(sspicli, "SspiEncodeStringsAsAuthIdentity")));
    auto release = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(sspicli, "SspiFreeAuthIdentity")));
    ASSERT_NE(encode, nullptr);
    ASSERT_NE(release, nullptr);
    void* identity = nullptr;
    ASSERT_EQ(encode(u"alice", u"KORVO", u"secret", &identity), SEC_E_OK);
    ASSERT_EQ(AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_BOTH, nullptr, identity, nullptr, nullptr,
                                        &client_, nullptr),
              SEC_E_OK);
    // Released before the exchange, which therefore succeeds only if the credential no longer
    // needs the identity.
    release(identity);
    EXPECT_EQ(Exchange(), SEC_E_OK);
}

// One whole exchange of a client of `package` as DOMAIN\\user against the server's credential; the
// server's last status and the client it names.
std::pair<SECURITY_STATUS, std::u16string> LogOn(CredHandle& server, const char16_t* package, std::u16string domain,
                                                 std::u16string user, std::u16string password) {
    // The strings are taken by value because the structure wants non-const pointers. Lengths count
    // characters, not bytes, without the terminator: "administrator" is 13.
    SEC_WINNT_AUTH_IDENTITY_W id{reinterpret_cast<USHORT*>(user.data()),
                                 static_cast<ULONG>(user.size()),
                                 reinterpret_cast<USHORT*>(domain.data()),
                                 static_cast<ULONG>(domain.size()),
                                 reinterpret_cast<USHORT*>(password.data()),
                                 static_cast<ULONG>(password.size()),
                                 SEC_WINNT_AUTH_IDENTITY_UNICODE};
    CredHandle client{};
    CtxtHandle clientCtx{}, serverCtx{};
    if (AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr, &client,
                                  nullptr) != SEC_E_OK)
        return {SEC_E_NO_CREDENTIALS, u""};
    Bytes toClient;
    SECURITY_STATUS serverStatus = SEC_I_CONTINUE_NEEDED;
    // Plain NTLM needs two rounds: negotiate and challenge, then authenticate and the verdict. The
    // loop stops at the server's first final status, so a closing token is not passed on to the
    // client; only the server's side is checked.
    for (int step = 0; step < 4 && serverStatus == SEC_I_CONTINUE_NEEDED; ++step) {
        Bytes out(48256), reply(48256);
        SecBuffer inBuf{static_cast<ULONG>(toClient.size()), SECBUFFER_TOKEN, toClient.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuf};
        SecBuffer outBuf{static_cast<ULONG>(out.size()), SECBUFFER_TOKEN, out.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
        ULONG attrs = 0;
        InitializeSecurityContextW(&client, step ? &clientCtx : nullptr, u"host/korvo", ISC_REQ_CONFIDENTIALITY, 0, 0,
                                   step ? &inDesc : nullptr, 0, &clientCtx, &outDesc, &attrs, nullptr);
        SecBuffer sIn{outBuf.cbBuffer, SECBUFFER_TOKEN, out.data()};
        SecBufferDesc sInDesc{SECBUFFER_VERSION, 1, &sIn};
        SecBuffer sOut{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
        SecBufferDesc sOutDesc{SECBUFFER_VERSION, 1, &sOut};
        ULONG granted = 0;
        serverStatus = AcceptSecurityContext(&server, step ? &serverCtx : nullptr, &sInDesc, 0x8081C, 0, &serverCtx,
                                             &sOutDesc, &granted, nullptr);
        // After a failure cbBuffer is not consulted and toClient stays empty.
        toClient.assign(reply.begin(), reply.begin() + (serverStatus >= 0 ? sOut.cbBuffer : 0));
    }
    std::u16string name;
    SecPkgContext_NamesW names{};
    // Only a completed context is asked for its client; in all other cases the name returned is
    // empty.
    if (serverStatus == SEC_E_OK && QueryContextAttributesW(&serverCtx, SECPKG_ATTR_NAMES, &names) == SEC_E_OK) {
        name = names.sUserName;
        FreeContextBuffer(names.sUserName);
    }
    for (auto* c : {&serverCtx, &clientCtx})
        if (c->dwUpper) DeleteSecurityContext(c);
    FreeCredentialsHandle(&client);
    return {serverStatus, name};
}

// Logons of one user name in two domains, with and without SPNEGO, run at once against one credential:
// each is verified against the account it names and no other.
TEST_F(Sspi, LogonsAtOnceAreEachVerifiedAgainstTheirOwnAccount) {
    // Makes HV01 the machine's name, the domain that an empty or "." domain resolves to in the
    // cases below.
    pal::security::SetDatabaseText("machine|HV01\n");
    // Replaces alice's line; the temporary stream is closed at the end of the statement, before a
    // thread starts. server_ was acquired earlier, so the accounts have to be looked up at logon.
    std::ofstream(pal::hostroot::NtlmUsers()) << "OTHER:administrator:other-pw\nHV01:Administrator:local-pw\n";
    // An empty domain with "other-pw" names HV01's account, whose password is "local-pw", so it is
    // denied although OTHER's account would match. The name keeps the client's spelling:
    // "administrator", where the file has "Administrator".
    struct Case {
        const char16_t* package;
        const char16_t* domain;
        const char16_t* password;
        SECURITY_STATUS status;
        const char16_t* name;
    } cases[] = {
        {u"Negotiate", u"OTHER", u"other-pw", SEC_E_OK, u"OTHER\\administrator"},
        {u"Negotiate", u"", u"local-pw", SEC_E_OK, u"HV01\\administrator"},
        {u"Negotiate", u"", u"other-pw", SEC_E_LOGON_DENIED, u""},
        {u"NTLM", u".", u"local-pw", SEC_E_OK, u"HV01\\administrator"},
        {u"NTLM", u"", u"other-pw", SEC_E_LOGON_DENIED, u""},
        {u"NTLM", u"OTHER", u"local-pw", SEC_E_LOGON_DENIED, u""},
    };
    std::vector<std::thread> threads;
    for (const auto& c : cases) {
        // c is copied into each thread, as the loop's reference ends with its iteration. server_
        // is shared on purpose, while LogOn keeps its contexts and client credential local.
        threads.emplace_back([&, c] {
            for (int i = 0; i < 25; ++i) {
                const auto [status, name] = LogOn(server_, c.package, c.domain, u"administrator", c.password);
                EXPECT_EQ(status, c.status) << i;
                EXPECT_EQ(name, c.name) << i;
            }
        });
    }
    // Joined before the test returns, since TearDown frees the credential the threads use.
    for (auto& t : threads) t.join();
}

}  // namespace
