// Outside bytes read as certificates (PEM and DER), private keys in PEM
// with and without a password, and PKCS #12 bundles. The first byte picks the
// reader; only the system's refusals may come out.
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "Basekit/crypto/openssl/x509.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    namespace ossl = crypto::openssl;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::string password = "fuzz";
    fuzz::Expecting([&] {
        switch (data[0] % 5) {
            case 0:
                if (auto c = ossl::CX509::FromPem(text)) {
                    c->GetFingerprint();
                    c->IsSelfIssued();
                    c->ToPem();
                }
                break;
            case 1:
                if (auto c = ossl::CX509::FromDer(bytes)) c->GetSubjectName();
                break;
            case 2: ossl::CEvpPrivateKey::FromPem(text); break;
            case 3: ossl::CEvpPrivateKey::FromPem(text, &password); break;
            default: ossl::CPkcs12::FromDer(bytes, password); break;
        }
    });
    ERR_clear_error();
    return 0;
}
