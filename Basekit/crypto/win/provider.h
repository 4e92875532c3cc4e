#pragma once
// The CryptoAPI provider of AES keys, hashes and random numbers.
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <wincrypt.h>

namespace crypto::win {

class CProvider;
using CProviderPtr = boost::shared_ptr<CProvider>;

class CProvider {
public:
    // A verify context of "Microsoft Enhanced RSA and AES Cryptographic
    // Provider"; on a Windows family below 600 a failure tries the
    // "(Prototype)" name once more. Fails with CCryptoApiExc "Failed to create
    // RSA and AES cryptographic provider" and the last call's error.
    static CProviderPtr Create();
    // The same for a given OS family (win::GetOsFamily, 0 when unknown).
    static CProviderPtr CreateForOsFamily(std::uint32_t osFamily);

    explicit CProvider(HCRYPTPROV handle) : handle_(handle) {}
    ~CProvider();
    CProvider(const CProvider&) = delete;
    CProvider& operator=(const CProvider&) = delete;

    // The handle; exc::runtime_exc_t "Cryptographic Service Provider is not
    // initialized." when there is none.
    HCRYPTPROV Get() const;

private:
    HCRYPTPROV handle_;
};

}  // namespace crypto::win
