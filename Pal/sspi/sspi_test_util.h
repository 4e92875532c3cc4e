#pragma once
// What the SSPI's tests share: alice's account in the host's NTLM user file,
// and a server credential of the "Negotiate" package.
#include <filesystem>
#include <fstream>

#include <security.h>

#include "Pal/hostroot/hostroot.h"

namespace pal::sspi::testing {

inline SECURITY_STATUS AddAliceAndAcquireServer(CredHandle& server) {
    std::filesystem::create_directories(pal::hostroot::Security());
    std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
    return AcquireCredentialsHandleW(nullptr, u"Negotiate", SECPKG_CRED_INBOUND, nullptr, nullptr, nullptr, nullptr,
                                     &server, nullptr);
}

}  // namespace pal::sspi::testing
