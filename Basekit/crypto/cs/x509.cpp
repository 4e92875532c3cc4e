#include "Basekit/crypto/cs/x509.h"

#include <boost/make_shared.hpp>

#include "Basekit/runtime/runtime_exc.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace cs {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Closes a store handle at the end of a scope.
struct StoreCloser {
    HCERTSTORE handle;
    ~StoreCloser() {
        if (handle) CertCloseStore(handle, 0);
    }
};

}  // namespace

bool ThumbprintsEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// ---- X509Certificate ----

X509Certificate::X509Certificate(const BYTE* encoded, DWORD size) {
    context_ = CertCreateCertificateContext(kEncoding, encoded, size);
    if (!context_) throw exc::win_sys_exc_t("Failed to create X509 certificate context.", GetLastError());
}

X509Certificate::~X509Certificate() {
    if (context_) CertFreeCertificateContext(context_);
}

X509CertificatePtr X509Certificate::Create(PCCERT_CONTEXT context) {
    PCCERT_CONTEXT own = CertDuplicateCertificateContext(context);
    if (!own) throw exc::runtime_exc_t("X509Certificate::Create(): Failed to duplicate certificate context.");
    X509CertificatePtr certificate(new X509Certificate());
    certificate->context_ = own;
    return certificate;
}

X509CertificatePtr X509Certificate::LoadCertificateFromBlob(const ByteArrayPtr& bytes, const std::u16string& password) {
    auto certificates = X509Store::ImportStore(bytes, password)->Certificates();
    if (certificates->Count() == 0)
        throw exc::runtime_exc_t("X509Certificate::LoadCertificateFromBlob(): Imported certificate storage is empty");
    return certificates->At(0);
}

X509CertificatePtr X509Certificate::LoadCertificateFromBlob(const ByteArrayPtr& bytes) {
    return LoadCertificateFromBlob(bytes, std::u16string());
}

std::string X509Certificate::Thumbprint() {
    if (!context_) throw exc::runtime_exc_t("X509Certificate::Thumbprint(): Certificate handle is invalid.");
    if (hasThumbprint_) return thumbprint_;
    BYTE digest[20];
    DWORD size = sizeof digest;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, context_->pbCertEncoded, context_->cbCertEncoded, digest, &size))
        throw exc::win_sys_exc_t("X509Certificate::Thumbprint(): Failed to calculate certificate thumbprint.",
                                 GetLastError());
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    thumbprint_ = text;
    hasThumbprint_ = true;
    return thumbprint_;
}

ByteArrayPtr X509Certificate::ExportToBlob() {
    if (!context_) throw exc::runtime_exc_t("X509Certificate::ExportToBlob(): Certificate handle is invalid.");
    auto self = shared_from_this();
    auto collection = boost::make_shared<X509CertificateCollection>();
    collection->Add(self);
    auto store = X509CertificateStore::Add(collection);
    constexpr DWORD flags = EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
    CRYPT_DATA_BLOB blob{0, nullptr};
    if (!PFXExportCertStoreEx(store->Handle(), &blob, nullptr, nullptr, flags))
        throw exc::win_sys_exc_t(
            "X509Certificate::ExportToBlob(): Failed to calculate needed size for exported certificate",
            GetLastError());
    auto bytes = boost::make_shared<ByteArray>(static_cast<std::int32_t>(blob.cbData));
    blob.pbData = bytes->Data();
    if (!PFXExportCertStoreEx(store->Handle(), &blob, nullptr, nullptr, flags))
        throw exc::win_sys_exc_t("X509Certificate::ExportToBlob(): Failed to export certificate", GetLastError());
    return bytes;
}

// ---- X509CertificateCollection ----

void X509CertificateCollection::Add(const X509CertificatePtr& certificate) {
    if (!certificate)
        throw exc::runtime_exc_t("X509CertificateCollection::Add(): Incorrect parameter <certificate: {null}>");
    items_.push_back(certificate);
}

X509CertificatePtr X509CertificateCollection::At(std::size_t index) const {
    if (index >= items_.size()) throw exc::runtime_exc_t("X509CertificateCollection::At(): Index out of a list range.");
    return items_[index];
}

X509CertificateCollectionPtr X509CertificateCollection::FindByThumbprint(const std::string& thumbprint) const {
    auto found = boost::make_shared<X509CertificateCollection>();
    for (const auto& certificate : items_)
        if (ThumbprintsEqual(certificate->Thumbprint(), thumbprint)) found->Add(certificate);
    return found;
}

// ---- X509Store ----

X509Store::~X509Store() {
    if (handle_) CertCloseStore(handle_, 0);
}

X509StorePtr X509Store::Create(std::int32_t storeName) {
    static const char* const names[] = {"AddressBook",
                                        "AuthRoot",
                                        "CA",
                                        "Disallowed",
                                        "My",
                                        "Root",
                                        "TrustedPeople",
                                        "TrustedPublisher",
                                        "Korvo Lumeris Certificates",
                                        "Korvo Lumeris Client Certificates",
                                        "Korvo Lumeris Pre-generated Certificates"};
    if (storeName < 1 || storeName > 11)
        throw exc::runtime_exc_t("X509Store::Create(): Incorrect parameter <storeName>");
    X509StorePtr store(new X509Store());
    store->name_ = names[storeName - 1];
    store->location_ = X509StoreLocation::LocalMachine;
    return store;
}

X509StorePtr X509Store::Create(HCERTSTORE handle) {
    if (!handle) throw exc::runtime_exc_t("X509Store::Create(): Incorrect parameter <handle>");
    HCERTSTORE own = CertDuplicateStore(handle);
    if (!own) throw exc::runtime_exc_t("X509Store::Create(): Failed to duplicate X509 store handle");
    X509StorePtr store(new X509Store());
    store->handle_ = own;
    return store;
}

X509StorePtr X509Store::ImportStore(const ByteArrayPtr& bytes, const std::u16string& password) {
    if (!bytes) throw exc::runtime_exc_t("X509Store::ImportStore(): Incorrect parameter <data: {null}>");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes->Size()), bytes->Data()};
    StoreCloser imported{PFXImportCertStore(&blob, password.c_str(), CRYPT_EXPORTABLE | CRYPT_MACHINE_KEYSET)};
    if (!imported.handle)
        throw exc::win_sys_exc_t("X509Store::ImportStore(): Failed to call PFXImportCertStore.", GetLastError());
    return Create(imported.handle);
}

void X509Store::Open() {
    if (handle_) {
        CertCloseStore(handle_, 0);
        handle_ = nullptr;
    }
    const DWORD flags = location_ == X509StoreLocation::LocalMachine  ? CERT_SYSTEM_STORE_LOCAL_MACHINE
                        : location_ == X509StoreLocation::CurrentUser ? CERT_SYSTEM_STORE_CURRENT_USER
                                                                      : 0;
    const std::u16string name = util::Utf8ToWide(name_);
    handle_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, flags, name.c_str());
    if (!handle_) throw exc::win_sys_exc_t("X509Store::Open(): Failed to open X509 store.", GetLastError());
    CertControlStore(handle_, 0, CERT_STORE_CTRL_AUTO_RESYNC, nullptr);
}

void X509Store::Add(const X509CertificatePtr& certificate) {
    if (!handle_) throw exc::runtime_exc_t("X509Store::Add(): X509 store handle is invalid.");
    if (!certificate) throw exc::runtime_exc_t("X509Store::Add(): Incorrect parameter <cert: {null}>");
    if (!CertAddCertificateContextToStore(handle_, certificate->Context(),
                                          CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr))
        throw exc::win_sys_exc_t("X509Store::Add(): Failed to add X509 certificate to store.", GetLastError());
}

void X509Store::Remove(const X509CertificatePtr& certificate) {
    if (!handle_) throw exc::runtime_exc_t("X509Store::Remove(): X509 store handle is invalid.");
    if (!certificate) throw exc::runtime_exc_t("X509Store::Remove(): Incorrect parameter <cert: {null}>");
    PCCERT_CONTEXT found = CertFindCertificateInStore(handle_, kEncoding, 0, CERT_FIND_EXISTING, certificate->Context(),
                                                      nullptr);
    if (!found) return;
    if (!CertDeleteCertificateFromStore(found))
        throw exc::win_sys_exc_t("X509Store::Remove(): Failed to remove X509 certificate from store.", GetLastError());
}

X509CertificateCollectionPtr X509Store::Certificates() const {
    auto collection = boost::make_shared<X509CertificateCollection>();
    if (!handle_) return collection;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(handle_, nullptr); c;
         c = CertEnumCertificatesInStore(handle_, c)) {
        try {
            collection->Add(X509Certificate::Create(c));
        } catch (...) {
            CertFreeCertificateContext(c);
            throw;
        }
    }
    return collection;
}

// ---- X509CertificateStore ----

X509CertificateStore::~X509CertificateStore() {
    if (handle_) CertCloseStore(handle_, 0);
}

boost::shared_ptr<X509CertificateStore> X509CertificateStore::Add(const X509CertificateCollectionPtr& certificates) {
    boost::shared_ptr<X509CertificateStore> store(new X509CertificateStore());
    store->handle_ = CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0,
                                   CERT_STORE_CREATE_NEW_FLAG | CERT_STORE_ENUM_ARCHIVED_FLAG, nullptr);
    if (!store->handle_) throw exc::win_sys_exc_t("Failed to create certificate store in memory.", GetLastError());
    for (std::size_t i = 0; certificates && i < certificates->Count(); ++i) {
        const auto certificate = certificates->At(i);
        if (!certificate)
            throw exc::runtime_exc_t("X509CertificateStore::Add(): Incorrect parameter <certificate: {null}>.");
        if (!store->handle_) throw exc::runtime_exc_t("X509CertificateStore::Add(): Store has not been initialized.");
        if (!CertAddCertificateLinkToStore(store->handle_, certificate->Context(), CERT_STORE_ADD_ALWAYS, nullptr))
            throw exc::win_sys_exc_t("X509CertificateStore::Add(): Failed to add certificate into store.",
                                     GetLastError());
    }
    return store;
}

}  // namespace cs
