// PFX (PKCS #12) import into a memory store and export of a store, over OpenSSL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/crypto/certstore_internal.h"
#include "Pal/crypto/objects.h"
#include "Pal/crypto/wincrypt.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::crypto::certs {
namespace {

struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StackFree {
    // Frees the certificates together with the stack, so a certificate pushed onto a StackPtr must
    // not have another owner.
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Older bundles use ciphers that only the legacy provider has; it is loaded
// the first time a bundle needs it, the default provider kept beside it.
void LoadLegacyProvider() {
    // Loading any provider explicitly stops OpenSSL from falling back to its default one, so both
    // are loaded by name. The results are not checked: if the legacy provider is not installed,
    // the second parse in Import fails again, and clearing the queue keeps the load errors from
    // being taken for a later call's.
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_PROVIDER_try_load(nullptr, "default", 1);
        OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        ERR_clear_error();
    });
}

// Converts the password to the UTF-8 that OpenSSL takes. A null password and an empty one both
// give empty text; text that is not valid UTF-16 counts as a wrong password.
DWORD PasswordText(LPCWSTR password, std::string& out) {
    out.clear();
    if (!password) return ERROR_SUCCESS;
    auto utf8 = textcodec::Utf16ToUtf8(password, textcodec::BadInput::Refuse);
    if (!utf8) return ERROR_INVALID_PASSWORD;
    out = std::move(utf8.text);
    return ERROR_SUCCESS;
}

// With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. An
// encoding failure gives an empty vector, which Import checks for.
std::vector<BYTE> Der(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    std::vector<BYTE> bytes;
    if (n > 0) bytes.assign(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

// Turns 16 random bytes into 32 hex digits, high half first: 0xA7 becomes "a7". An empty name
// means that the random generator failed, and StoreKey stops on it.
std::string NewContainerName() {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string name;
    for (unsigned char c : random) {
        name += hex[c >> 4];
        name += hex[c & 15];
    }
    return name;
}

// Writes the key as unencrypted PKCS #8, readable by its owner only.
DWORD StoreKey(EVP_PKEY* key, bool machine, std::string& container) {
    container = NewContainerName();
    if (container.empty()) return NTE_FAIL;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    if (!p8) return NTE_BAD_KEY;
    unsigned char* out = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return NTE_BAD_KEY;
    // From here two buffers hold the unencrypted key, OpenSSL's and this string; each is wiped
    // once it is no longer needed.
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
    const std::string folder = machine ? hostroot::MachineKeys() : hostroot::UserKeys();
    // Creates the folder and its parents one at a time: for "/a/b" first "/a", then "/a/b".
    // Starting at 1 skips the leading slash. The result of mkdir is ignored because it also fails
    // for folders that already exist.
    for (std::size_t pos = 1; pos <= folder.size(); ++pos)
        if (pos == folder.size() || folder[pos] == '/') ::mkdir(folder.substr(0, pos).c_str(), 0700);
    const DWORD e = WriteFileReplacing(KeyFile(machine, container), bytes, 0600);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return e;
}

// The counterpart of StoreKey: reads the container's file and decodes the PKCS #8 bytes. A file
// that cannot be opened, bytes that do not decode and a key OpenSSL cannot build all give
// NTE_BAD_KEYSET.
DWORD LoadKey(bool machine, const std::string& container, KeyPtr& key) {
    const int fd = ::open(KeyFile(machine, container).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NTE_BAD_KEYSET;
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    OPENSSL_cleanse(buffer, sizeof buffer);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(bytes.size()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!p8) return NTE_BAD_KEYSET;
    // The conversion makes a separate key object, so the PKCS #8 structure is freed whether or not
    // it worked.
    key.reset(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key ? ERROR_SUCCESS : NTE_BAD_KEYSET;
}

std::string FriendlyNameUtf8(const certfiles::Properties& p) {
    if (!p.friendlyName) return {};
    return textcodec::Utf16ToUtf8(*p.friendlyName, textcodec::BadInput::Replace).text;
}

// Checks the password against the bundle's MAC, parses the bundle, writes its key to a container
// file and builds a memory store from the certificates. The store stays null on every failure.
DWORD Import(const CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags, HCERTSTORE& store) {
    store = nullptr;
    // A byte count without a pointer is refused here; a blob of zero bytes passes and ends as
    // CRYPT_E_BAD_ENCODE below.
    if (!pfx || (pfx->cbData && !pfx->pbData)) return ERROR_INVALID_PARAMETER;
    if (auto e = TakeFault(CryptCall::PfxImport)) return *e;
    std::string pass;
    if (DWORD e = PasswordText(password, pass)) return e;
    // d2i_PKCS12 advances the pointer it is given, so it works on a copy and the caller's blob
    // stays as it was.
    const unsigned char* p = pfx->pbData;
    Pkcs12Ptr p12(pfx->cbData ? d2i_PKCS12(nullptr, &p, static_cast<long>(pfx->cbData)) : nullptr);
    if (!p12) {
        ERR_clear_error();
        return CRYPT_E_BAD_ENCODE;
    }
    if (PKCS12_mac_present(p12.get())) {
        // PKCS #12 tells an empty password from no password at all, and the two give different
        // MACs. Empty text can stand for either, so both forms are tried.
        const bool good = PKCS12_verify_mac(p12.get(), pass.c_str(), -1) == 1 ||
                          (pass.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1);
        if (!good) {
            ERR_clear_error();
            return ERROR_INVALID_PASSWORD;
        }
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    int parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawCa);
    // When the bundle has a MAC, a wrong password has already been reported, so a failure here may
    // come from a cipher that the loaded providers lack. The parse is repeated once with the
    // legacy provider present.
    if (parsed != 1) {
        ERR_clear_error();
        LoadLegacyProvider();
        parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawCa);
    }
    KeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    StackPtr ca(rawCa);
    if (parsed != 1) {
        ERR_clear_error();
        return CRYPT_E_BAD_ENCODE;
    }
    std::vector<CertEntry> entries;
    // Builds a store entry from the certificate's DER bytes and, when it has an alias, its
    // friendly name.
    auto entryOf = [](X509* x) {
        CertEntry entry{Der(x), {}};
        int length = 0;
        if (const unsigned char* alias = X509_alias_get0(x, &length); alias && length > 0) {
            const std::string utf8(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length));
            entry.properties.friendlyName = textcodec::Utf8ToUtf16(utf8, textcodec::BadInput::Replace).text;
        }
        return entry;
    };
    if (cert) {
        CertEntry entry = entryOf(cert.get());
        if (key) {
            // Export relies on these two values later: machineKeySet selects the folder of the key
            // file, and keyExportable decides whether the key may leave the store.
            entry.properties.machineKeySet = (flags & CRYPT_MACHINE_KEYSET) != 0;
            entry.properties.keyExportable = (flags & CRYPT_EXPORTABLE) != 0;
            if (DWORD e = StoreKey(key.get(), entry.properties.machineKeySet, entry.properties.keyContainer)) return e;
        }
        entries.push_back(std::move(entry));
    }
    for (int i = 0; ca && i < sk_X509_num(ca.get()); ++i) entries.push_back(entryOf(sk_X509_value(ca.get(), i)));
    // An empty encoding marks a certificate that Der could not encode. The check comes before the
    // store is made, so no store with a broken entry is handed out.
    for (const auto& entry : entries)
        if (entry.der.empty()) return CRYPT_E_BAD_ENCODE;
    store = NewMemoryStore(std::move(entries));
    return ERROR_SUCCESS;
}

// Gathers the store's entries into one PKCS #12 bundle. A key that is missing, not exportable or
// not loadable does not stop the export unless the matching REPORT flag is set; its certificate
// then goes along without a key. The blob is assigned only on success.
DWORD Export(HCERTSTORE store, const std::string& pass, DWORD flags, std::string& blob) {
    std::vector<CertEntry> entries;
    if (DWORD e = StoreEntries(store, entries)) return e;
    // The certificate of the first exported key leads; the others go along
    // as further certificates. A bundle holds one key.
    X509Ptr main;
    KeyPtr mainKey;
    std::string name;
    StackPtr others(sk_X509_new_null());
    if (!others) return NTE_NO_MEMORY;
    for (const auto& entry : entries) {
        X509Ptr x(ParseCertificate(entry.der.data(), entry.der.size()));
        if (!x) return CRYPT_E_BAD_ENCODE;
        KeyPtr key;
        if (flags & EXPORT_PRIVATE_KEYS) {
            const auto& props = entry.properties;
            if (props.keyContainer.empty()) {
                if (flags & REPORT_NO_PRIVATE_KEY) return NTE_NO_KEY;
            } else if (!props.keyExportable) {
                if (flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) return NTE_BAD_KEY_STATE;
            } else if (DWORD e = LoadKey(props.machineKeySet, props.keyContainer, key)) {
                if (flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) return e;
            }
        }
        // Two loaded keys cannot share the bundle, so the export fails rather than drop one of
        // them.
        if (key && mainKey) return ERROR_NOT_SUPPORTED;
        // The first entry leads until one with a key turns up and takes its place. With A (no
        // key), B (key) and C (no key), A leads first, then moves to the others when B arrives,
        // and C follows it: B leads, with A and C beside it.
        if (key || (!main && !mainKey)) {
            if (main && !sk_X509_push(others.get(), main.release())) return NTE_NO_MEMORY;
            main = std::move(x);
            mainKey = std::move(key);
            name = FriendlyNameUtf8(entry.properties);
        } else if (!sk_X509_push(others.get(), x.release())) {
            return NTE_NO_MEMORY;
        }
    }
    // Reached with no leading certificate only when the store has no entries.
    if (!main) return CRYPT_E_NOT_FOUND;
    // The zeros leave the algorithms and iteration counts to OpenSSL's defaults. An empty name is
    // passed as null, so the bundle carries no friendly name. The call does not take over the key
    // or certificates; their smart pointers still free them.
    Pkcs12Ptr p12(PKCS12_create(pass.c_str(), name.empty() ? nullptr : name.c_str(), mainKey.get(), main.get(),
                                sk_X509_num(others.get()) ? others.get() : nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        ERR_clear_error();
        return NTE_FAIL;
    }
    unsigned char* out = nullptr;
    const int n = i2d_PKCS12(p12.get(), &out);
    if (n <= 0) return NTE_FAIL;
    blob.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_clear_free(out, static_cast<std::size_t>(n));
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace pal::crypto::certs

HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags) {
    HCERTSTORE store = nullptr;
    if (DWORD e = pal::crypto::certs::Import(pfx, password, flags, store)) return pal::Fail(e, HCERTSTORE{nullptr});
    return store;
}

// Builds the whole bundle on every call, size queries included, so a caller that asks for the size
// first has the key files read twice. Errors in the password or the store are therefore reported
// by the size query too.
BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags) {
    if (!pfx) return pal::Fail(ERROR_INVALID_PARAMETER);
    if (auto e = pal::crypto::TakeFault(pal::crypto::CryptCall::PfxExport)) return pal::Fail(*e);
    std::string pass;
    if (password) {
        auto utf8 = pal::textcodec::Utf16ToUtf8(password, pal::textcodec::BadInput::Refuse);
        if (!utf8) return pal::Fail(ERROR_INVALID_PASSWORD);
        pass = std::move(utf8.text);
    }
    std::string blob;
    if (DWORD e = pal::crypto::certs::Export(store, pass, flags, blob)) return pal::Fail(e);
    const DWORD size = static_cast<DWORD>(blob.size());
    // A null buffer is a size query and succeeds. A buffer that is too small also receives the
    // needed size, but the call fails and copies nothing.
    if (!pfx->pbData) {
        pfx->cbData = size;
        return TRUE;
    }
    if (pfx->cbData < size) {
        pfx->cbData = size;
        return pal::Fail(ERROR_MORE_DATA);
    }
    std::memcpy(pfx->pbData, blob.data(), size);
    pfx->cbData = size;
    OPENSSL_cleanse(blob.data(), blob.size());
    return TRUE;
}
