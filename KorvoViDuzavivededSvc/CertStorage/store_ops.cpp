/*
 * Moves certificates between files, OpenSSL objects and the Windows certificate stores, and keeps
 * thumbprints in the registry. A save turns its input into a store certificate, through PKCS #12
 * bytes when a private key comes along, and then passes AddChecked, which tests the dates before
 * the store is touched. The store functions take an open store, as OpenLocalCertificateStore
 * returns it. Other functions place public PEM copies in a fixed folder and clean up used files as
 * a registry value directs. Failures travel as exceptions, many of them wrapped with a line of
 * context.
 */
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"

#include <algorithm>
#include <memory>

#include <boost/make_shared.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <wincrypt.h>
#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/file/file_open.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Basekit/win/fs/win_filesystem.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/registry/reg_key.h"

namespace certstorage {
namespace {

logging::log_section_t& Log() { return logging::default_section(); }

std::u16string Wide(const std::string& path) { return util::Utf8ToWideStrict(path, path); }

// Runs `body` after the scope's first line; what escapes gets the wrap text as a trace entry.
template <class Body>
auto Scoped(const std::string& line, const char* wrap, Body body) -> decltype(body()) {
    // The scope lives inside the try, so its destructor has already taken the indent back when the
    // handler runs. Whatever is logged about the failure further out is therefore at the caller's
    // level. Exceptions not derived from std::exception pass through without the wrap text.
    try {
        CLogScope scope(line);
        return body();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(wrap, e);
    }
}

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

}  // namespace

// The line is logged before the indent grows, so it stands at the outer level as a heading and
// only what follows is indented. The destructor undoes exactly one step, which is why the class
// can't be copied.
CLogScope::CLogScope(const std::string& line) {
    Log().info(line);
    logging::increment_indent(Log().indent_counter());
}

CLogScope::~CLogScope() { logging::decrement_indent(Log().indent_counter()); }

std::string NewGuidText() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) throw exc::runtime_exc_t("Failed to create a GUID.");
    return util::GuidToString(guid);
}

// ---- stores ----

cs::X509StorePtr OpenLocalCertificateStore(std::int32_t number) {
    return Scoped(util::Format("Opening local certificate store: {}", std::to_string(number)),
                  "Failed to open certificate store", [&] {
                      // Create only makes the object for the numbered store. Open must succeed
                      // before the pointer is handed out, because the find, add and remove
                      // functions here never open a store themselves.
                      auto store = cs::X509Store::Create(number);
                      store->Open();
                      return store;
                  });
}

cs::X509CertificateCollectionPtr FindCertificatesByThumbprint(const cs::X509StorePtr& store,
                                                              const std::string& thumbprint) {
    return Scoped(util::Format("Finding certificates by thumbprint {}", thumbprint),
                  "Failed to find certificates by thumbprint", [&] {
                      // No match is a normal result and gives a collection with Count() 0, not an
                      // exception. ContainsCertificate depends on that.
                      auto found = store->Certificates()->FindByThumbprint(thumbprint);
                      Log().info(util::Format("Certificates found: {}", found->Count()));
                      return found;
                  });
}

void RemoveCertificatesByThumbprint(const cs::X509StorePtr& store, const std::string& thumbprint) {
    Scoped(util::Format("Removing certificates from local system store. Fingerprint: {}", thumbprint),
           "Failed to remove certificates.", [&] {
               auto found = FindCertificatesByThumbprint(store, thumbprint);
               // Walks the search result, not the store, and removes each match, so duplicates of
               // one thumbprint all go. The rising index needs `found` to stay unchanged while the
               // store loses entries; with a live collection every second match would be skipped.
               // Nothing found means nothing to do.
               for (std::size_t i = 0; i < found->Count(); ++i) store->Remove(found->At(i));
           });
}

bool ContainsCertificate(const cs::X509StorePtr& store, const std::string& thumbprint) {
    return FindCertificatesByThumbprint(store, thumbprint)->Count() > 0;
}

void CheckCertificateValidity(const cs::X509CertificatePtr& certificate) {
    // A null time means now. The call returns -1 before the start date, 1 after the end date and 0
    // between them, so one test against 0 covers both failures. Only the dates are looked at, not
    // the issuer chain or revocation.
    if (CertVerifyTimeValidity(nullptr, certificate->Context()->pCertInfo) != 0)
        throw exc::runtime_exc_t("Certificate [%1] is either not valid yet or expired.", certificate->Thumbprint());
}

namespace {

// The five save operations: build, check the dates, add, return the thumbprint.
std::string AddChecked(const cs::X509StorePtr& store, const cs::X509CertificatePtr& certificate) {
    // Must come before Add: the exception for a certificate outside its dates then leaves the
    // store as it was.
    CheckCertificateValidity(certificate);
    store->Add(certificate);
    return certificate->Thumbprint();
}

// A certificate and key from a bundle's bytes, read by OpenSSL with an empty password.
SCertAndPrivateKeyPtr PairFromPkcs12(const std::vector<std::uint8_t>& bytes) {
    auto bundle = crypto::openssl::CPkcs12::FromDer(bytes, "");
    EVP_PKEY* key = bundle->GetPrivateKey().get();
    // The key is borrowed from the bundle, which goes away on return. The extra reference belongs
    // to the new CEvpPrivateKey, so the key outlives the bundle.
    EVP_PKEY_up_ref(key);
    return MakeSharedCertAndPrivateKey(bundle->GetCertificate(),
                                       boost::make_shared<crypto::openssl::CEvpPrivateKey>(key));
}

// LoadFullDerCertificate: the imported certificate (friendly name set) and the pair.
std::pair<cs::X509CertificatePtr, SCertAndPrivateKeyPtr> LoadFullDerCertificate(const std::string& path) {
    try {
        // The bytes are read once and serve three times: for the friendly name, the store
        // certificate and the OpenSSL pair. All three thus describe the same content even if the
        // file changes meanwhile.
        const auto bytes = ReadCertificateFile(path);
        const std::string friendlyName = GetPkcs12FriendlyName(bytes);
        auto certificate = cs::X509Certificate::LoadCertificateFromBlob(
            cs::ByteArray::Create(bytes.data(), static_cast<std::int32_t>(bytes.size())));
        const std::u16string name = util::Utf8ToWideLossy(friendlyName);
        // The property is a NUL-terminated UTF-16 string and its length is in bytes with the NUL
        // counted: "abc" gives (3 + 1) * 2 = 8, and an empty name gives 2. The blob only points
        // into `name`, which has to live until the call below is done.
        CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * sizeof(char16_t)),
                             reinterpret_cast<BYTE*>(const_cast<char16_t*>(name.c_str()))};
        CertSetCertificateContextProperty(certificate->Context(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
        return {certificate, PairFromPkcs12(bytes)};
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to load full DER certificate", e);
    }
}

std::pair<cs::X509CertificatePtr, SCertAndPrivateKeyPtr> LoadFullPemCertificate(const std::string& certPath,
                                                                                const std::string& keyPath) {
    try {
        const std::string certText = ReadCertificateTextFile(certPath);
        const std::string keyText = ReadCertificateTextFile(keyPath);
        // Both files are read before either is parsed, and the key is parsed before the
        // certificate, so with two bad files the error names the key's problem. A key that doesn't
        // belong to the certificate is refused later, in CertificateFromCertAndKey.
        auto key = crypto::openssl::CEvpPrivateKey::FromPem(keyText);
        auto certificate = crypto::openssl::CX509::FromPem(certText);
        return {CertificateFromCertAndKey(certificate, key), MakeSharedCertAndPrivateKey(certificate, key)};
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to load full PEM certificate", e);
    }
}

}  // namespace

SSavedCertificate SaveDerCertificateToStore(const cs::X509StorePtr& store, const std::string& pkcs12Path) {
    return Scoped(util::Format("Saving DER certificate to local system store. Certificate path: {}", pkcs12Path),
                  "Failed to save DER certificate", [&] {
                      auto [certificate, pair] = LoadFullDerCertificate(pkcs12Path);
                      // AddChecked runs while the result is being built, so a certificate that is
                      // out of date or can't be added ends in an exception and the caller never
                      // gets the pair without a saved certificate.
                      return SSavedCertificate{AddChecked(store, certificate), pair};
                  });
}

// Stores the certificate alone, without a key, which is why only a thumbprint is returned. The
// fingerprint for the log line is computed before Scoped starts, so a failure there comes out
// without the wrap text.
std::string SaveX509CertificateToStore(const cs::X509StorePtr& store,
                                       const boost::shared_ptr<crypto::openssl::CX509>& certificate) {
    return Scoped(util::Format("Saving X509 certificate to local system store. Certificate fingerprint: {}",
                               Fingerprint(certificate)),
                  "Failed to save X509 certificate",
                  [&] { return AddChecked(store, CertificateFromX509(certificate)); });
}

std::string SaveX509CertificateFileToStore(const cs::X509StorePtr& store, const std::string& pemPath) {
    return Scoped(util::Format("Saving X509 certificate to local system store. Certificate path: {}", pemPath),
                  "Failed to save X509 certificate", [&] {
                      // The PEM text is parsed by OpenSSL and then encoded as DER again by
                      // CertificateFromX509, so the store gets one certificate from the file and
                      // no key.
                      auto certificate = crypto::openssl::CX509::FromPem(ReadCertificateTextFile(pemPath));
                      return AddChecked(store, CertificateFromX509(certificate));
                  });
}

SSavedCertificate SavePemFilesToStore(const cs::X509StorePtr& store, const std::string& certPath,
                                      const std::string& keyPath) {
    return Scoped(
        util::Format("Saving PEM certificate and key to local system store. Certificate path: {}, key path {}",
                     certPath, keyPath),
        "Failed to save PEM certificate", [&] {
            auto [certificate, pair] = LoadFullPemCertificate(certPath, keyPath);
            return SSavedCertificate{AddChecked(store, certificate), pair};
        });
}

// The pair must not be null: its certificate is read for the log line before the try in Scoped
// begins. The same pair is handed back in the result, so the caller can treat this save like the
// ones that load from files.
SSavedCertificate SavePemCertificateAndKeyToStore(const cs::X509StorePtr& store, const SCertAndPrivateKeyPtr& pair) {
    return Scoped(util::Format("Saving PEM certificate and key to local system store. Fingerprint: {}",
                               Fingerprint(pair->certificate)),
                  "Failed to save PEM certificate", [&] {
                      auto certificate = CertificateFromCertAndKey(pair->certificate, pair->privateKey);
                      return SSavedCertificate{AddChecked(store, certificate), pair};
                  });
}

// ---- conversions ----

std::string Fingerprint(const boost::shared_ptr<crypto::openssl::CX509>& certificate) {
    return certificate->GetFingerprint();
}

cs::X509CertificatePtr CertificateFromX509(const boost::shared_ptr<crypto::openssl::CX509>& certificate) {
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself and returns its length; zero or a
    // negative number means failure.
    const int n = i2d_X509(certificate->Get(), &der);
    if (n <= 0) throw exc::runtime_exc_t("i2d_X509 failed");
    // Frees the buffer on return and also when a later line throws. The lambda is needed because
    // OPENSSL_free is a macro and has no address to pass.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der, [](unsigned char* p) { OPENSSL_free(p); });
    auto bytes = cs::ByteArray::Create(der, n);
    return boost::make_shared<cs::X509Certificate>(bytes->Data(), static_cast<DWORD>(bytes->Size()));
}

// Joins certificate and key by packing them into a PKCS #12 bundle in memory and loading that as a
// store certificate. A null key is allowed and gives a bundle with the certificate alone.
cs::X509CertificatePtr CertificateFromCertAndKey(const boost::shared_ptr<crypto::openssl::CX509>& certificate,
                                                 const boost::shared_ptr<crypto::openssl::CEvpPrivateKey>& key) {
    // Both -1 algorithm ids leave key and certificate unencrypted, and the -1 MAC count leaves out
    // the integrity check, so the bundle needs no password to load. OpenSSL compares the key with
    // the certificate here and returns null if they don't match.
    PKCS12* p12 = PKCS12_create_ex(nullptr, nullptr, key ? key->Get() : nullptr, certificate->Get(), nullptr, -1, -1, 0,
                                   -1, 0, nullptr, nullptr);
    if (!p12) throw exc::runtime_exc_t("PKCS12_create failed");
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) throw exc::runtime_exc_t("i2d_PKCS12 failed");
    auto bytes = cs::ByteArray::Create(der, n);
    // The DER bytes hold the private key in the clear, so the buffer is wiped as it is freed. The
    // load below runs after this, so `bytes` must hold its own copy.
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return cs::X509Certificate::LoadCertificateFromBlob(bytes);
}

// The way back from CertificateFromCertAndKey: the store certificate is exported as PKCS #12 bytes
// and these are parsed into an OpenSSL certificate and key. The export has to open with an empty
// password, as PairFromPkcs12 uses no other.
SCertAndPrivateKeyPtr ExportPkcs12(const cs::X509CertificatePtr& certificate) {
    return PairFromPkcs12(certificate->ExportToBlob()->Bytes());
}

// ---- files ----

std::vector<std::uint8_t> ReadCertificateFile(const std::string& path) {
    try {
        if (!CPathUtils::Exists(path)) throw exc::runtime_exc_t("File does not exist.");
        auto file = win::win_file_t::open_read(path);
        // The buffer starts at the full limit of 1048576 bytes and is cut to the count that
        // ReadAll returns, so a 2000-byte file ends as a vector of 2000.
        std::vector<std::uint8_t> bytes(kMaxCertificateFileSize);
        bytes.resize(file->ReadAll(bytes.data(), bytes.size()));
        if (bytes.empty()) throw exc::runtime_exc_t("File is empty.");
        return bytes;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Reading certificate from file [%1] failed.", path, e);
    }
}

std::string ReadCertificateTextFile(const std::string& path) {
    try {
        if (!CPathUtils::Exists(path)) throw exc::runtime_exc_t("File does not exist.");
        boost::shared_ptr<IIoFile> file;
        try {
            file = win::win_file_t::open_read(path);
        } catch (const std::exception&) {
            // Replaces the open error with a plain text; the outer handler then adds the path. The
            // inner try covers the open alone, so read errors keep their own message.
            throw exc::runtime_exc_t("Failed to open file.");
        }
        std::string text;
        char piece[1024];
        for (std::uint32_t n; (n = file->read(piece, sizeof piece)) > 0;) {
            // Tested before the append, so `text` never grows past the limit. A file of exactly
            // 1048576 bytes passes as 1024 full pieces; one byte more makes the sum 1048577 and
            // throws.
            if (text.size() + n > kMaxCertificateFileSize)
                throw exc::runtime_exc_t("The size of the data read [%1] has exceeded the buffer size [%2]",
                                         text.size() + n, kMaxCertificateFileSize);
            text.append(piece, n);
        }
        // Text mode: a CR before an LF is dropped.
        std::string lines;
        // Runs over the whole text, not piece by piece, so a CR that ends one piece still meets
        // the LF that starts the next. Only a CR directly before an LF goes: "a\r\r\nb" becomes
        // "a\r\nb", and a CR at the very end stays.
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
        if (lines.empty()) throw exc::runtime_exc_t("File is empty.");
        return lines;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Reading certificate from file [%1] failed.", path, e);
    }
}

// Doesn't throw on bytes it can't parse: they give a warning and an empty name, and the caller
// goes on with the import.
std::string GetPkcs12FriendlyName(const std::vector<std::uint8_t>& bytes) {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // d2i_PKCS12 moves the pointer it is given, so it gets this local one.
    const unsigned char* p = bytes.data();
    PKCS12* p12 = bytes.empty() ? nullptr : d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p12) {
        ERR_clear_error();
        Log().warning("Unable to parse PKCS12 certificate");
        return {};
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    // The unpacked safes are objects of their own, so the bundle can go before they are walked.
    PKCS12_free(p12);
    if (!safes) {
        ERR_clear_error();
        Log().warning("Unable to unpack PKCS7 bags from PKCS12");
        return {};
    }
    std::string name;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        // Safes of other types, such as plain data, are passed over, so a name stored only there
        // isn't found.
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted) continue;
        STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7encdata(safe, nullptr, 0);
        if (!bags) continue;
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            char* text = PKCS12_get_friendlyname(sk_PKCS12_SAFEBAG_value(bags, j));
            // Overwritten by each bag, even by one without a name: bags named "a" and then unnamed
            // give an empty result, unnamed and then "a" give "a".
            name = text ? text : "";
            OPENSSL_free(text);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // Safes that couldn't be decrypted leave entries in the thread's OpenSSL error queue. Clearing
    // it keeps them from being taken for the failure of a later call.
    ERR_clear_error();
    return name;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    win::SFileOpenOptions options;
    // An existing file makes the open fail instead of being overwritten, so a caller that replaces
    // a file removes it first, as PlacePublicCertificatePart does.
    options.kind = win::SFileOpenOptions::kCreateNew;
    options.access = win::SFileOpenOptions::kRead | win::SFileOpenOptions::kWrite;
    options.share = win::SFileOpenOptions::kShareRead;
    auto file = win::win_file_t::open(path, options);
    file->write(text.size(), text.data());
    static_cast<win::win_file_t&>(*file).flush();
}

void CleanupUsedCertificateFiles(const std::string& path) {
    if (!CPathUtils::Exists(path)) return;
    if (KeepUsedCertificates() != 0) {
        const auto [folder, name] = win::fs::SplitPath(path);
        // The new name stays in the same folder, so the rename never crosses volumes, and the GUID
        // keeps repeated clean-ups of one name apart.
        const std::string target = win::fs::CombinePath(folder, name + "_" + NewGuidText());
        win::fs::bfs::rename(Wide(path), Wide(target));
    } else {
        win::fs::bfs::remove_all(Wide(path));
    }
}

bool SameFile(const std::string& a, const std::string& b) {
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        // Asks for attributes only and shares everything, so a file that others have open can
        // still be compared. Backup semantics is what lets CreateFileW open a folder. The lambda
        // returns 0 or the Windows error code.
        HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return GetLastError();
        // The error code is taken before CloseHandle, which may change it.
        const DWORD e = GetFileInformationByHandle(h, &info) ? 0 : GetLastError();
        CloseHandle(h);
        return e;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    const DWORD ea = identity(a, ia), eb = identity(b, ib);
    // Two failures leave nothing to compare, and the first path's code is reported. If only one
    // path can be opened, the answer is simply false.
    if (ea && eb) throw exc::win_sys_exc_t("Failed to compare paths [%1] and [%2].", a, b, ea);
    if (ea || eb) return false;
    // Volume serial number and file index together identify a file, so different spellings of a
    // path and hard links to one file compare equal.
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

// ---- registry ----

void SaveThumbprintToRegistry(const std::string& valueName, const std::string& thumbprint) {
    try {
        // Written to both the 64-bit and the 32-bit view, because Windows may keep them apart.
        // LoadThumbprintFromRegistry names no view and so finds the value from a process of either
        // kind.
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, kInstallerKey, KEY_READ | KEY_WRITE | view);
            key->set_string(valueName, thumbprint);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Unable to save thumbprint to registry", e);
    }
}

std::optional<std::string> LoadThumbprintFromRegistry(const std::string& valueName) {
    try {
        auto key = win::win_reg_key_t::try_open_hklm(kInstallerKey, KEY_READ);
        // A missing key is created, so the first load on a machine ends in nullopt like any absent
        // value, not in an exception.
        if (!key) key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, kInstallerKey, KEY_READ);
        std::string value;
        if (!key->try_get_string(valueName, value)) return std::nullopt;
        return value;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Unable to load thumbprint from registry", e);
    }
}

// Never throws for a std::exception: a missing key, a missing value or a failed read counts as 0,
// and CleanupUsedCertificateFiles then deletes instead of renaming.
std::uint32_t KeepUsedCertificates() {
    try {
        auto key = win::win_reg_key_t::try_open_hklm(kInstallerKey, KEY_READ);
        return key ? key->get_dword_or_zero(kKeepUsedCertificatesValue) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// ---- the fixed folder ----

const std::string& PublicPartPath() {
    // Built on the first call and kept for the life of the process, so the reference, and the
    // pointer PlaceCertificateCopies takes to it, stay valid.
    static const std::string path = win::fs::CombinePath(kFixedFolder, "cert_public_part.pem");
    return path;
}

const std::string& PublicCertCopyPath() {
    static const std::string path = win::fs::CombinePath(kFixedFolder, "cert.pem");
    return path;
}

void PlaceCertificateCopies(const std::string& certificatePath) {
    win::fs::CreateFolderPath(Wide(PublicPartPath()), u"\\/");
    for (const std::string* target : {&PublicPartPath(), &PublicCertCopyPath()}) {
        if (!win::fs::FileExists(certificatePath)) continue;
        // The source may itself be one of the two targets; it is then left alone and only the
        // other is written. SameFile is asked only when both exist, so it doesn't meet its case of
        // two missing paths.
        if (win::fs::FileExists(*target) && SameFile(certificatePath, *target)) continue;
        win::fs::CopyFileReplace(certificatePath, *target);
    }
}

void PlacePublicCertificatePart(const std::string& pem) {
    Log().info("Try to place public cert part");
    const std::string& path = PublicPartPath();
    win::fs::CreateFolderPath(Wide(path), u"\\/");
    if (CPathUtils::Exists(path)) {
        // The file's text comes back with CR LF as LF, so `pem` has to use LF alone to match;
        // otherwise the file is written anew on each call.
        if (ReadCertificateTextFile(path) == pem) {
            Log().info(util::Format("Pablic cert part %1 found, and has valid content", path));
            return;
        }
        Log().info(util::Format("Pablic cert part %1 found, but is not valid, rewrite it", path));
        // Needed because WriteTextFile refuses an existing file.
        win::fs::bfs::remove(Wide(path));
    } else {
        Log().info(util::Format("Pablic cert part %1 not found, write it", path));
    }
    WriteTextFile(path, pem);
}

std::u16string ConvertPkcs12FileToPem(const std::u16string& pkcs12Path) {
    // The bundle's bytes come through the platform's file functions: the path names a file of the host.
    auto bundle = crypto::openssl::CPkcs12::FromDer(ReadCertificateFile(util::WideToUtf8(pkcs12Path)), "");
    const std::u16string folder = win::fs::SplitPathW(pkcs12Path).first;
    const std::u16string pemPath = win::fs::CombinePathW(folder, util::Utf8ToWide(NewGuidText()));
    auto file = win::win_file_t::create(pemPath);
    // Only the certificate is written, not the bundle's key. The file is named by the bare GUID
    // without an extension, and it is left to the caller, who gets its path.
    const std::string pem = bundle->GetCertificate()->ToPem();
    file->write(pem.size(), pem.data());
    static_cast<win::win_file_t&>(*file).flush();
    return pemPath;
}

}  // namespace certstorage
