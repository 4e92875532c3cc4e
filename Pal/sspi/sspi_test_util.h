/*
 * Writes a one-account user file, acquires credentials for both sides and carries tokens between a
 * client and a server context in memory. A caller first gets the server credential, then builds an
 * Exchange on it and calls Run, or Round when it needs to stop between steps. The token left over
 * from one round is kept in the object as the client's input for the next. Messages can be sealed,
 * and the client's name asked for, once the exchange has completed.
 */
#pragma once
// What the SSPI's tests share: alice's account in the host's NTLM user file,
// a server credential of the "Negotiate" package, and an exchange of a client
// and a server context stepped one round at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <security.h>

#include "Pal/hostroot/hostroot.h"

namespace pal::sspi::testing {

// Replaces the whole user file, so accounts written earlier are gone. The temporary stream is
// closed at the end of its statement, which puts the line on disk before the credential is
// acquired.
inline SECURITY_STATUS AddAliceAndAcquireServer(CredHandle& server) {
    std::filesystem::create_directories(pal::hostroot::Security());
    std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
    return AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                     &server, nullptr);
}

// A client credential of the "Negotiate" package for KORVO\alice with the password.
inline SECURITY_STATUS AcquireAliceClient(const char16_t* password, CredHandle& client) {
    // Local copies, because the identity takes non-const pointers; they live until the acquire
    // call has returned.
    std::u16string user = u"alice", domain = u"KORVO", pw = password;
    SEC_WINNT_AUTH_IDENTITY_W id{reinterpret_cast<USHORT*>(user.data()),   static_cast<ULONG>(user.size()),
                                 reinterpret_cast<USHORT*>(domain.data()), static_cast<ULONG>(domain.size()),
                                 reinterpret_cast<USHORT*>(pw.data()),     static_cast<ULONG>(pw.size()),
                                 SEC_WINNT_AUTH_IDENTITY_UNICODE};
    return AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_OUTBOUND, nullptr, &id, nullptr, nullptr,
                                     &client, nullptr);
}

// One client and one server context, stepped one round at a time.
class Exchange {
public:
    using Bytes = std::vector<unsigned char>;

    // Keeps a reference to the server credential, which stays the caller's: it must outlive this
    // object and is not freed here. Several exchanges can share one.
    Exchange(CredHandle& server, const char16_t* password) : server_(server) {
        EXPECT_EQ(AcquireAliceClient(password, client_), SEC_E_OK);
    }
    ~Exchange() {
        // Contexts that a round never filled have a zero dwUpper and are skipped. The contexts go
        // before the client credential.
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
        // The first round starts both contexts, with null handles and no client input; later
        // rounds continue the stored ones.
        const bool first = rounds_++ == 0;
        const SECURITY_STATUS client = InitializeSecurityContextW(
            &client_, first ? nullptr : &clientCtx_, u"host/korvo", ISC_REQ_CONFIDENTIALITY, 0, 0,
            first ? nullptr : &inDesc, 0, &clientCtx_, &outDesc, &attrs, nullptr);
        EXPECT_GE(client, 0);
        Bytes reply(48256);
        // outBuf.cbBuffer is now the length of the client's token, no longer the capacity of out.
        SecBuffer sIn{outBuf.cbBuffer, SECBUFFER_TOKEN, out.data()};
        SecBufferDesc sInDesc{SECBUFFER_VERSION, 1, &sIn};
        SecBuffer sOut{static_cast<ULONG>(reply.size()), SECBUFFER_TOKEN, reply.data()};
        SecBufferDesc sOutDesc{SECBUFFER_VERSION, 1, &sOut};
        ULONG granted = 0;
        const SECURITY_STATUS status = AcceptSecurityContext(&server_, first ? nullptr : &serverCtx_, &sInDesc, 0x8081C,
                                                             0, &serverCtx_, &sOutDesc, &granted, nullptr);
        // After a failure the reply is dropped and toClient_ becomes empty.
        toClient_.assign(reply.begin(), reply.begin() + (status >= 0 ? sOut.cbBuffer : 0));
        // The server can be done while its last token is still undelivered. Handing it over here
        // completes the client too, so the caller needs no further round after SEC_E_OK.
        if (status == SEC_E_OK && !toClient_.empty()) Round0();
        return status;
    }
    SECURITY_STATUS Run() {
        SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
        // Ends at the first status other than SEC_I_CONTINUE_NEEDED, success or failure; if four
        // rounds do not settle it, that status itself is returned.
        for (int i = 0; i < 4 && status == SEC_I_CONTINUE_NEEDED; ++i) status = Round();
        return status;
    }

    // A message sealed by the client and opened by the server.
    std::string Sealed(const std::string& text) {
        // Sealed and opened in place: after EncryptMessage this copy holds the sealed bytes, after
        // DecryptMessage the text again, at the same length. The same descriptor serves both
        // calls.
        std::string data = text;
        unsigned char signature[16];
        SecBuffer buffers[2] = {{16, SECBUFFER_TOKEN, signature},
                                {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()}};
        SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
        // The two markers tell a comparison that fails which side refused.
        if (EncryptMessage(&clientCtx_, 0, &desc, 0) != SEC_E_OK) return "<not sealed>";
        if (DecryptMessage(&serverCtx_, &desc, 0, nullptr) != SEC_E_OK) return "<not opened>";
        return data;
    }
    std::u16string Client() {
        SecPkgContext_NamesW names{};
        if (QueryContextAttributesW(&serverCtx_, SECPKG_ATTR_NAMES, &names) != SEC_E_OK) return u"<none>";
        // Copied before the package's text is freed.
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
        // Neither the status nor the output is looked at: the server has already accepted, and
        // nothing more is sent to it.
        InitializeSecurityContextW(&client_, &clientCtx_, u"host/korvo", ISC_REQ_CONFIDENTIALITY, 0, 0, &inDesc, 0,
                                   &clientCtx_, &outDesc, &attrs, nullptr);
    }

    CredHandle& server_;
    CredHandle client_{};
    CtxtHandle serverCtx_{}, clientCtx_{};
    // The server's last token, the client's input in the next round; empty before the first.
    Bytes toClient_;
    int rounds_ = 0;
};

}  // namespace pal::sspi::testing
