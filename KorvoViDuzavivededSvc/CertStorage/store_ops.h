#pragma once
// The store, file, registry, conversion and clean-up operations that the
// server and the client side of the certificate storage share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Basekit/crypto/cs/x509.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"

namespace certstorage {

// Store numbers of the storage (always opened in the local-machine location).
constexpr std::int32_t kServerStore = 9;
constexpr std::int32_t kClientStore = 10;
constexpr std::int32_t kPregeneratedStore = 11;

// HKLM key and values of the storage.
constexpr const char16_t* kInstallerKey = u"SOFTWARE\\Korvo\\Korvo Backup Installer";
constexpr const char* kServerThumbprintValue = "ServerCertificateThumbprint";
constexpr const char* kPregeneratedThumbprintValue = "PregeneratedServerCertificateThumbprint";
constexpr const char* kKeepUsedCertificatesValue = "KeepUsedCertificates";

// The largest certificate file read whole.
constexpr std::size_t kMaxCertificateFileSize = 1024 * 1024;

// A certificate saved into a store: its thumbprint, and where the operation
// has them, the certificate and key.
struct SSavedCertificate {
    std::string thumbprint;
    SCertAndPrivateKeyPtr certAndKey;
};

// Logs an information line and indents the thread's lines until it goes.
class CLogScope {
public:
    explicit CLogScope(const std::string& line);
    ~CLogScope();
    CLogScope(const CLogScope&) = delete;
    CLogScope& operator=(const CLogScope&) = delete;
};

// ---- stores ----
cs::X509StorePtr OpenLocalCertificateStore(std::int32_t number);
cs::X509CertificateCollectionPtr FindCertificatesByThumbprint(const cs::X509StorePtr& store,
                                                              const std::string& thumbprint);
void RemoveCertificatesByThumbprint(const cs::X509StorePtr& store, const std::string& thumbprint);
bool ContainsCertificate(const cs::X509StorePtr& store, const std::string& thumbprint);
// "Certificate [%1] is either not valid yet or expired."
void CheckCertificateValidity(const cs::X509CertificatePtr& certificate);

SSavedCertificate SaveDerCertificateToStore(const cs::X509StorePtr& store, const std::string& pkcs12Path);
std::string SaveX509CertificateToStore(const cs::X509StorePtr& store,
                                       const boost::shared_ptr<crypto::openssl::CX509>& certificate);
std::string SaveX509CertificateFileToStore(const cs::X509StorePtr& store, const std::string& pemPath);
SSavedCertificate SavePemFilesToStore(const cs::X509StorePtr& store, const std::string& certPath,
                                      const std::string& keyPath);
SSavedCertificate SavePemCertificateAndKeyToStore(const cs::X509StorePtr& store, const SCertAndPrivateKeyPtr& pair);

// ---- conversions ----
cs::X509CertificatePtr CertificateFromX509(const boost::shared_ptr<crypto::openssl::CX509>& certificate);
cs::X509CertificatePtr CertificateFromCertAndKey(const boost::shared_ptr<crypto::openssl::CX509>& certificate,
                                                 const boost::shared_ptr<crypto::openssl::CEvpPrivateKey>& key);
// The certificate with its key, through a PKCS #12 export of the store's copy.
SCertAndPrivateKeyPtr ExportPkcs12(const cs::X509CertificatePtr& certificate);
// The upper-case SHA-1 fingerprint of OpenSSL.
std::string Fingerprint(const boost::shared_ptr<crypto::openssl::CX509>& certificate);

// ---- files ----
// Every byte of a file of at most kMaxCertificateFileSize bytes.
std::vector<std::uint8_t> ReadCertificateFile(const std::string& path);
// The text of a file, CR LF read as LF.
std::string ReadCertificateTextFile(const std::string& path);
// The friendly name of the last bag of the bundle's encrypted safes; empty
// (with a warning when the bytes are no bundle) otherwise.
std::string GetPkcs12FriendlyName(const std::vector<std::uint8_t>& bytes);
// Creates a new file (an existing one fails) and writes the text.
void WriteTextFile(const std::string& path, const std::string& text);
// Deletes the file or folder, or with "KeepUsedCertificates" non-zero renames
// it to "<name>_{guid}"; a missing path is left alone.
void CleanupUsedCertificateFiles(const std::string& path);
// Whether two paths name the same file or folder; throws when neither exists.
bool SameFile(const std::string& a, const std::string& b);

// ---- registry ----
void SaveThumbprintToRegistry(const std::string& valueName, const std::string& thumbprint);
std::optional<std::string> LoadThumbprintFromRegistry(const std::string& valueName);
std::uint32_t KeepUsedCertificates();

// ---- the fixed folder ----
// Copies the certificate file to "cert_public_part.pem" and "cert.pem" there.
void PlaceCertificateCopies(const std::string& certificatePath);
// Writes the PEM text to "cert_public_part.pem" unless it holds it already.
void PlacePublicCertificatePart(const std::string& pem);
// Writes the bundle's certificate as PEM beside it, named by a new GUID; returns the path.
std::u16string ConvertPkcs12FileToPem(const std::u16string& pkcs12Path);

// A new GUID in braces, lower case.
std::string NewGuidText();

}  // namespace certstorage
