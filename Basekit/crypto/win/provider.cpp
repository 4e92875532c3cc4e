/*
 * Opens a CryptoAPI context for RSA and AES and hands it out as a shared object that releases it
 * when the last reference goes.
 */
#include "Basekit/crypto/win/provider.h"

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/crypto_api_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/win/osver/os_version.h"

namespace crypto::win {

CProviderPtr CProvider::Create() { return CreateForOsFamily(::win::GetOsFamily()); }

// A family of 0 or of 600 and above makes one attempt, while 501 makes a second one under the
// older name.
CProviderPtr CProvider::CreateForOsFamily(std::uint32_t osFamily) {
    HCRYPTPROV handle = 0;
    if (CryptAcquireContextW(&handle, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return boost::make_shared<CProvider>(handle);
    // Older systems know the provider by its earlier name.
    if (osFamily != 0 && osFamily < 600 &&
        CryptAcquireContextW(&handle, nullptr, MS_ENH_RSA_AES_PROV_XP_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return boost::make_shared<CProvider>(handle);
    throw CCryptoApiExc("Failed to create RSA and AES cryptographic provider", GetLastError());
}

CProvider::~CProvider() {
    // The constructor takes whatever handle it is given, so a zero one is skipped here and
    // reported by Get.
    if (handle_) CryptReleaseContext(handle_, 0);
}

HCRYPTPROV CProvider::Get() const {
    if (!handle_) throw exc::runtime_exc_t("Cryptographic Service Provider is not initialized.");
    return handle_;
}

}  // namespace crypto::win
