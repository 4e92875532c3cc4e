// A certificate store's own files from any bytes: the index and property
// readers, whose results the writers write and the readers read back the
// same, and certificate bytes through CertCreateCertificateContext.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <wincrypt.h>

#include "Pal/crypto/certfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pal::crypto::certfiles;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto index = ParseIndex(text);
    for (const auto& t : index)
        if (!IsThumbprint(t)) std::abort();
    if (ParseIndex(WriteIndex(index)) != index) std::abort();

    const Properties p = ParseProperties(text);
    const Properties again = ParseProperties(WriteProperties(p));
    if (again.friendlyName != p.friendlyName || again.keyContainer != p.keyContainer) std::abort();
    if (!p.keyContainer.empty() && (again.machineKeySet != p.machineKeySet || again.keyExportable != p.keyExportable))
        std::abort();

    if (PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size))) {
        if (c->cbCertEncoded != size) std::abort();
        CertVerifyTimeValidity(nullptr, c->pCertInfo);
        CertFreeCertificateContext(c);
    }
    return 0;
}
