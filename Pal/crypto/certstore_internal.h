#pragma once
// What the certificate store and the PFX functions share.
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "Pal/base/wintypes.h"
#include "Pal/crypto/certfiles.h"
#include "Pal/crypto/certstore.h"

namespace pal::crypto::certs {

// A certificate with its properties, as a store holds it.
struct CertEntry {
    std::vector<BYTE> der;
    certfiles::Properties properties;
};

// The certificate of exactly these DER bytes (nothing after it), or null.
X509* ParseCertificate(const BYTE* der, std::size_t size);
// SHA-1 of the bytes in lower-case hexadecimal.
std::string Thumbprint(const BYTE* data, std::size_t size);
// Writes a new file beside the path ("<path>.new<pid>") and renames it over the path.
[[nodiscard]] DWORD WriteFileReplacing(const std::string& path, const std::string& data, unsigned mode);
// The file of a key container in the machine's or the user's key set.
std::string KeyFile(bool machine, const std::string& container);

// A new memory store holding the entries, in order.
HCERTSTORE NewMemoryStore(std::vector<CertEntry> entries);
// The store's certificates in enumeration order.
[[nodiscard]] DWORD StoreEntries(HCERTSTORE store, std::vector<CertEntry>& entries);

}  // namespace pal::crypto::certs
