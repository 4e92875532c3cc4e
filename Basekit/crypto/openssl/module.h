#pragma once
// The process-wide OpenSSL module: which providers are loaded. The DEFAULT
// provider is loaded (and FIPS mode left) when the module is first taken; the
// LEGACY provider, which older PKCS #12 bundles need, on demand.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <openssl/provider.h>

namespace crypto::openssl {

class COpenSslModule {
public:
    // Made by the first call; a failed creation leaves none, and the next call tries again.
    static boost::shared_ptr<COpenSslModule> Instance();

    // Loads the legacy provider once: from `providerPath` joined with
    // "legacy" when it is given, else from the program's folder when the file
    // is there, else by OpenSSL's own search for "legacy".
    void EnterLegacyMode(const std::string& providerPath);

    COpenSslModule();

private:
    enum : std::uint32_t { kDefault = 1, kLegacy = 2 };
    // Loaded providers stay for the life of the process (OpenSSL's own
    // clean-up at exit releases them); the module keeps their handles.
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    std::atomic<std::uint32_t> flags_{0};
    std::mutex legacyLock_;
};

// folder + "\" + name + ".dll", without doubling a trailing backslash or a ".dll".
std::string JoinProviderPath(const std::string& folder, const std::string& name);
// The provider path EnterLegacyMode("") uses.
std::string DefaultLegacyProviderPath();

// The full path of the file that holds this code, UTF-8.
std::string GetCurrentModulePath();

// SHA-256 of data and salt, always with the non-FIPS implementation.
boost::shared_ptr<std::vector<std::uint8_t>> CalcSha256(const std::vector<std::uint8_t>& data,
                                                        const std::vector<std::uint8_t>& salt);

}  // namespace crypto::openssl
