#pragma once
// CryptoAPI certificates, certificate stores and PFX (PKCS #12) blobs.
//
// System stores live in files under the host root and are shared by the
// host's processes: a folder per store (local machine or current user) with
// one DER file per certificate, named by its SHA-1 thumbprint, its properties
// beside it and an index that keeps the order in which certificates were
// added. Writers of one store are serialised across processes. A store that
// is opened without CERT_STORE_OPEN_EXISTING_FLAG is created when missing.
//
// A private key imported with a certificate lives in the key set (the
// machine's with CRYPT_MACHINE_KEYSET, else the user's) as a PKCS #8 file
// readable by its owner only; the certificate's properties name it and tell
// whether it may be exported.
#include "Pal/base/wintypes.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_DATA_BLOB*;

// The decoded fields the callers read; the names are the DER of the issuer
// and subject names, the serial number little-endian as CryptoAPI keeps it.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers (CertOpenStore's first argument).
#define CERT_STORE_PROV_MEMORY (reinterpret_cast<LPCSTR>(2))
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(10))

constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
constexpr DWORD CERT_STORE_ENUM_ARCHIVED_FLAG = 0x00000200;
constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;

constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

// CertControlStore: with AUTO_RESYNC the store is read again from its files
// at the start of every enumeration, so it sees what other processes added.
constexpr DWORD CERT_STORE_CTRL_RESYNC = 1;
constexpr DWORD CERT_STORE_CTRL_AUTO_RESYNC = 4;

// Dispositions of the add functions.
constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_EXISTING = 13 << 16;

constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr DWORD CRYPT_USER_KEYSET = 0x00001000;

constexpr DWORD REPORT_NO_PRIVATE_KEY = 0x0001;
constexpr DWORD REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY = 0x0002;
constexpr DWORD EXPORT_PRIVATE_KEYS = 0x0004;

constexpr unsigned int CALG_SHA1 = 0x8004;

// Memory stores and local-machine or current-user system stores; pvPara is
// the system store's name (LPCWSTR), compared without ASCII case.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProv, DWORD flags,
                         const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
// CERT_STORE_CTRL_AUTO_RESYNC and CERT_STORE_CTRL_RESYNC of system stores.
BOOL CertControlStore(HCERTSTORE store, DWORD flags, DWORD ctrlType, const void* ctrlPara);

// A context of its own (in no store) from DER bytes.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedSize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Insertion order; frees `previous`. Null at the end (CRYPT_E_NOT_FOUND).
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// CERT_FIND_ANY, and CERT_FIND_EXISTING (para: a PCCERT_CONTEXT with the same DER bytes); frees `previous`.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous);
// A copy of the certificate and its properties enters the store.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext);
// Memory stores only: the store refers to the same certificate, properties shared.
BOOL CertAddCertificateLinkToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                   PCCERT_CONTEXT* storeContext);
// Always frees the context, also when it fails.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);
// CERT_FRIENDLY_NAME_PROP_ID: `data` is a CRYPT_DATA_BLOB of a zero-terminated
// UTF-16 text, null removes the property. A certificate of a system store
// keeps it in the store's files.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data);

// CALG_SHA1 of the encoded bytes; a null `hash` asks for the size.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY prov, unsigned int algId, DWORD flags, const BYTE* encoded,
                          DWORD encodedSize, BYTE* hash, DWORD* hashSize);
// -1 before NotBefore, 1 after NotAfter, 0 inside; a null time is now.
LONG CertVerifyTimeValidity(LPFILETIME timeToVerify, PCERT_INFO certInfo);

// A memory store with the blob's certificates (the one of the key first); the
// key enters the key set, exportable with CRYPT_EXPORTABLE. A wrong password
// fails with ERROR_INVALID_PASSWORD, bytes that are no PKCS #12 with CRYPT_E_BAD_ENCODE.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags);
// The store's certificates as a PKCS #12 blob; a null pbData asks for the size.
// With EXPORT_PRIVATE_KEYS keys go along; with REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY
// a key that may not be exported fails the call (NTE_BAD_KEY_STATE).
BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags);
