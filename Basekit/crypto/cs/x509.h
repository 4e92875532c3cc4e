#pragma once
// CryptoAPI certificates and certificate stores: a certificate, a system
// store opened by its well-known number, an ordered certificate list and a
// memory store built from such a list. Failures: exc::runtime_exc_t for a bad
// argument or state, exc::win_sys_exc_t with the last error for a failed call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <wincrypt.h>

#include "Basekit/crypto/cs/byte_array.h"

namespace cs {

class X509Certificate;
class X509CertificateCollection;
class X509Store;
using X509CertificatePtr = boost::shared_ptr<X509Certificate>;
using X509CertificateCollectionPtr = boost::shared_ptr<X509CertificateCollection>;
using X509StorePtr = boost::shared_ptr<X509Store>;

enum class X509StoreName : std::int32_t {
    AddressBook = 1,
    AuthRoot = 2,
    CertificateAuthority = 3,
    Disallowed = 4,
    My = 5,
    Root = 6,
    TrustedPeople = 7,
    TrustedPublisher = 8,
    KorvoCertificates = 9,
    KorvoClientCertificates = 10,
    KorvoPregeneratedCertificates = 11,
};

enum class X509StoreLocation : std::int32_t { None = 0, CurrentUser = 1, LocalMachine = 2 };

// Thumbprints and fingerprints (hexadecimal SHA-1 texts) compared without regard to ASCII case.
bool ThumbprintsEqual(const std::string& a, const std::string& b);

class X509Certificate : public boost::enable_shared_from_this<X509Certificate> {
public:
    // From DER bytes: "Failed to create X509 certificate context.".
    X509Certificate(const BYTE* encoded, DWORD size);
    ~X509Certificate();
    X509Certificate(const X509Certificate&) = delete;
    X509Certificate& operator=(const X509Certificate&) = delete;

    // Holds its own reference to the context.
    static X509CertificatePtr Create(PCCERT_CONTEXT context);
    // The first certificate of a PKCS #12 blob.
    static X509CertificatePtr LoadCertificateFromBlob(const ByteArrayPtr& bytes, const std::u16string& password);
    static X509CertificatePtr LoadCertificateFromBlob(const ByteArrayPtr& bytes);

    // SHA-1 of the encoded bytes, 40 lower-case hexadecimal digits (cached).
    std::string Thumbprint();
    // The certificate with its private key as a PKCS #12 blob without a password.
    ByteArrayPtr ExportToBlob();

    PCCERT_CONTEXT Context() const { return context_; }

private:
    X509Certificate() = default;

    PCCERT_CONTEXT context_ = nullptr;
    std::string thumbprint_;
    bool hasThumbprint_ = false;
};

class X509CertificateCollection {
public:
    void Add(const X509CertificatePtr& certificate);
    // "X509CertificateCollection::At(): Index out of a list range." outside the list.
    X509CertificatePtr At(std::size_t index) const;
    std::size_t Count() const { return items_.size(); }
    // Every certificate whose thumbprint equals the text without regard to ASCII case, in order.
    X509CertificateCollectionPtr FindByThumbprint(const std::string& thumbprint) const;

private:
    std::vector<X509CertificatePtr> items_;
};

class X509Store {
public:
    ~X509Store();
    X509Store(const X509Store&) = delete;
    X509Store& operator=(const X509Store&) = delete;

    // A local-machine store by number (1 to 11), not yet open.
    static X509StorePtr Create(std::int32_t storeName);
    static X509StorePtr Create(X509StoreName storeName) { return Create(static_cast<std::int32_t>(storeName)); }
    // Its own duplicate of a store handle, without a name.
    static X509StorePtr Create(HCERTSTORE handle);
    // Imports a PKCS #12 blob with exportable keys in the machine key set.
    static X509StorePtr ImportStore(const ByteArrayPtr& bytes, const std::u16string& password);

    // Opens (creating when missing) the named system store, re-read at every enumeration.
    void Open();
    void Add(const X509CertificatePtr& certificate);
    // Nothing happens for a certificate the store lacks.
    void Remove(const X509CertificatePtr& certificate);
    X509CertificateCollectionPtr Certificates() const;

    const std::string& Name() const { return name_; }
    X509StoreLocation Location() const { return location_; }
    HCERTSTORE Handle() const { return handle_; }

private:
    X509Store() = default;

    std::string name_;
    X509StoreLocation location_ = X509StoreLocation::None;
    HCERTSTORE handle_ = nullptr;
};

// A memory store that links the certificates of a collection.
class X509CertificateStore {
public:
    ~X509CertificateStore();
    X509CertificateStore(const X509CertificateStore&) = delete;
    X509CertificateStore& operator=(const X509CertificateStore&) = delete;

    static boost::shared_ptr<X509CertificateStore> Add(const X509CertificateCollectionPtr& certificates);
    HCERTSTORE Handle() const { return handle_; }

private:
    X509CertificateStore() = default;
    HCERTSTORE handle_ = nullptr;
};

}  // namespace cs
