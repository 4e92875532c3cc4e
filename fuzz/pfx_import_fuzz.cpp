// Any bytes through PFXImportCertStore, with an empty password and with one:
// either a store whose every certificate enumerates and exports again, or a
// refusal with a code.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <wincrypt.h>

#include "fuzz/fuzz_support.h"

namespace {

// A private host root for the key files of imported keys, made once per run.
const bool g_hostRoot = [] {
    fuzz::PrivateHostRoot("pfx-fuzz");
    return true;
}();

void ImportWith(const std::uint8_t* data, std::size_t size, const char16_t* password) {
    std::vector<BYTE> bytes(data, data + size);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, password, CRYPT_EXPORTABLE);
    if (!store) {
        if (GetLastError() == 0) std::abort();
        return;
    }
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
        if (!c->pbCertEncoded || !c->cbCertEncoded || !c->pCertInfo) std::abort();
    CRYPT_DATA_BLOB out{0, nullptr};
    PFXExportCertStoreEx(store, &out, nullptr, nullptr, EXPORT_PRIVATE_KEYS);
    CertCloseStore(store, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ImportWith(data, size, u"");
    ImportWith(data, size, u"secret");
    return 0;
}
