// Certificate contexts and stores over OpenSSL; system stores in files of the host root.
#include "Pal/crypto/certstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/crypto/certfiles.h"
#include "Pal/crypto/certstore_internal.h"
#include "Pal/crypto/objects.h"
#include "Pal/filereplace/filereplace.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/time/filetime.h"

namespace pal::crypto::certs {
namespace {

using certfiles::Properties;

// Each context reports both encodings, whatever encoding type the caller passed in.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// ---- files ----

bool ReadWholeFile(const std::string& path, std::string& out) {
    // When the open fails, `out` keeps its earlier content; when a later read fails, it holds the
    // part read so far.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the call before any byte arrived, so the read is simply tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the file and counts as success, also for an empty file; a negative
        // count is a read error.
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Anything not listed becomes ERROR_WRITE_FAULT, even 0, so a failure passed through here never
// turns into ERROR_SUCCESS.
DWORD ErrnoToWin32(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        default: return ERROR_WRITE_FAULT;
    }
}

bool MakeFolders(const std::string& path) {
    // Creates each leading part of the path in turn. Starting at 1 skips the slash of an absolute
    // path: "/a/b" makes "/a" at position 2 and "/a/b" at position 4, the end of the string.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        // EEXIST is fine: the upper folders are usually there, and another process may create the
        // same one at the same moment.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder. A failing stat reads
    // as "does not exist".
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A lock on the store's ".lock" file for the life of the object.
class FileLock {
public:
    FileLock(const std::string& folder, bool exclusive) {
        // The lock file is created on first use and stays. It is opened for writing even for a
        // shared lock. Each object opens the file anew, and flock belongs to that opening, so two
        // locks within one process exclude each other just as two processes do.
        fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        // Closing the descriptor also drops the flock, so no separate unlock is needed.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and end the lock too early.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // After false, callers turn the errno left by the failed open into their error code.
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string SystemStoreFolder(DWORD location, const std::string& name) {
    // The name compares without ASCII case; characters that cannot stand in
    // a file name are written as %XX.
    static const char* digits = "0123456789ABCDEF";
    std::string folder;
    // Works on UTF-8 bytes. "My" becomes "my" and "A/B" becomes "a%2Fb". Bytes from 0x80 up pass
    // unchanged, so letters outside ASCII keep their case and still tell names apart.
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        // The percent sign is escaped as well, so a name that already contains "%2F" cannot meet
        // the folder of a name with a slash. A leading dot is escaped so that ".." becomes "%2E."
        // and stays a plain folder name instead of leading to the parent.
        if (c < 0x20 || c == '/' || c == '\\' || c == '%' || c == 0x7F || (folder.empty() && c == '.')) {
            folder += '%';
            folder += digits[c >> 4];
            folder += digits[c & 15];
        } else {
            folder += static_cast<char>(c);
        }
    }
    // Any location but the local machine ends up under CurrentUser; CertOpenStore lets only these
    // two values through.
    return hostroot::CertStores() + (location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "/LocalMachine/" : "/CurrentUser/") +
           folder;
}

// ---- certificates ----

struct Element {
    // Contexts hand out a pointer to these bytes, so they must not change once the element is in
    // use.
    std::vector<BYTE> der;
    std::string thumbprint;
    // Guards only `properties`. The bytes and the thumbprint are set before the element is shared
    // and are read without it.
    std::mutex lock;
    Properties properties;
};

// The address of this object is the HCERTSTORE handle. `system`, `folder` and `readOnly` are set
// before the store is registered and then only read; `lock` guards `elements`.
struct Store {
    bool system = false;
    std::string folder;
    bool readOnly = false;
    // Atomic because CertControlStore sets it without taking `lock`.
    std::atomic<bool> autoResync{false};
    std::mutex lock;
    // An element may be in several stores at once, through a link, and in contexts too; the shared
    // pointer keeps it until the last of them lets go.
    std::vector<std::shared_ptr<Element>> elements;
    long opens = 1;  // handles; guarded by the registry's lock
};

// The caller's handle is the address of `pub`, which points to `info`, whose blobs point into the
// vectors below. The object must therefore stay at one address, which is why the registry holds it
// by pointer.
struct Context {
    CERT_CONTEXT pub{};
    CERT_INFO info{};
    std::vector<BYTE> serial, issuer, subject;
    long refs = 1;  // guarded by the registry's lock
    // Keeps the encoded bytes alive that `pub` points to, even after the certificate was removed
    // from its store.
    std::shared_ptr<Element> element;
    // Null for a context that belongs to no store. Otherwise it keeps the store object alive after
    // its last handle is closed.
    std::shared_ptr<Store> store;
};

// Handles are looked up here by address before use, so an unknown or already freed one is reported
// as an error without being dereferenced.
struct Registry {
    std::mutex lock;
    std::map<const void*, std::shared_ptr<Store>> stores;
    std::map<const void*, std::unique_ptr<Context>> contexts;
};

Registry& Objects() {
    // Allocated once and never destroyed, so that calls made while static objects are torn down at
    // exit still find it.
    static auto* registry = new Registry;
    return *registry;
}

std::shared_ptr<Store> FindStore(HCERTSTORE handle) {
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.stores.find(handle);
    // The caller gets shared ownership, so the store outlives the call even if another thread
    // closes the last handle meanwhile.
    return it == r.stores.end() ? nullptr : it->second;
}

Context* FindContext(PCCERT_CONTEXT handle) {
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.contexts.find(handle);
    // The plain pointer carries no reference. It is valid only as long as the caller's own
    // reference to the context is not released.
    return it == r.contexts.end() ? nullptr : it->second.get();
}

HCERTSTORE RegisterStore(std::shared_ptr<Store> store) {
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    // Taken before the move below, which leaves `store` empty.
    HCERTSTORE handle = store.get();
    r.stores[handle] = std::move(store);
    return handle;
}

std::uint64_t AsnTimeToFileTime(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    // FILETIME counts from 1601 and Unix time from 1970; the constant is the number of seconds
    // between them. The Unix time 0 thus gives 116444736000000000 ticks of 100 ns. A missing or
    // unreadable time, or one before 1601, gives 0.
    const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm)) + 11644473600LL;
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 10000000ULL;
}

void SetFileTime(FILETIME& ft, std::uint64_t ticks) {
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

std::vector<BYTE> NameDer(const X509_NAME* name) {
    unsigned char* out = nullptr;
    // With a null `out`, OpenSSL allocates the buffer itself and it must be freed here. A failed
    // encoding gives an empty vector.
    const int n = i2d_X509_NAME(name, &out);
    std::vector<BYTE> bytes;
    if (n > 0) bytes.assign(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

void FillBlob(CRYPT_DATA_BLOB& blob, std::vector<BYTE>& bytes) {
    // The blob borrows the vector's memory, so the vector must outlive it and must not be resized
    // or reassigned afterwards.
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : bytes.data();
}

// What a context shows of a certificate, read from its DER bytes.
struct Decoded {
    // When false, the other fields keep their defaults.
    bool certificate = false;  // the bytes are exactly one certificate
    DWORD version = 0;
    std::vector<BYTE> serial, issuer, subject;  // the serial number least significant byte first
    std::uint64_t notBefore = 0, notAfter = 0;
};

// The bytes decoded. Opening a system store reads its files afresh, so that
// it sees what other handles and processes did; decoding is what that costs
// most, and the bytes alone decide it, so each encoding is decoded once.
std::shared_ptr<const Decoded> Decode(const std::vector<BYTE>& der) {
    constexpr std::size_t kKept = 256;
    struct Cache {
        std::mutex lock;
        std::map<std::vector<BYTE>, std::shared_ptr<const Decoded>> decoded;
    };
    // Never destroyed, for the same reason as the registry.
    static auto* cache = new Cache;
    {
        // The lock is not held while decoding, so one slow certificate does not hold up the
        // others. Two threads may then decode the same bytes at once, which is harmless since both
        // get the same result.
        std::lock_guard<std::mutex> g(cache->lock);
        auto it = cache->decoded.find(der);
        if (it != cache->decoded.end()) return it->second;
    }
    // Bytes that are no certificate are remembered too, with `certificate` left false.
    auto d = std::make_shared<Decoded>();
    if (X509* x = ParseCertificate(der.data(), der.size())) {
        d->certificate = true;
        // The number counts from zero, as in the encoding: a version 3 certificate gives 2.
        d->version = static_cast<DWORD>(X509_get_version(x));
        const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
        // OpenSSL keeps the serial number most significant byte first, so 01 02 03 is turned into
        // 03 02 01.
        d->serial.assign(serial->data, serial->data + serial->length);
        std::reverse(d->serial.begin(), d->serial.end());
        d->issuer = NameDer(X509_get_issuer_name(x));
        d->subject = NameDer(X509_get_subject_name(x));
        d->notBefore = AsnTimeToFileTime(X509_get0_notBefore(x));
        d->notAfter = AsnTimeToFileTime(X509_get0_notAfter(x));
        X509_free(x);
    }
    std::lock_guard<std::mutex> g(cache->lock);
    // A full cache is emptied as a whole instead of tracking which entry is oldest. Results still
    // in use survive, as their users share ownership.
    if (cache->decoded.size() >= kKept) cache->decoded.clear();
    // If another thread stored the same bytes meanwhile, its entry stays and this one only serves
    // the current caller.
    cache->decoded.emplace(der, d);
    return d;
}

// A new context (one reference) of an element in a store (or in none).
PCCERT_CONTEXT NewContext(const std::shared_ptr<Element>& element, const std::shared_ptr<Store>& store) {
    auto ctx = std::make_unique<Context>();
    ctx->element = element;
    ctx->store = store;
    const std::shared_ptr<const Decoded> d = Decode(element->der);
    if (d->certificate) {
        ctx->info.dwVersion = d->version;
        ctx->serial = d->serial;
        ctx->issuer = d->issuer;
        ctx->subject = d->subject;
        SetFileTime(ctx->info.NotBefore, d->notBefore);
        SetFileTime(ctx->info.NotAfter, d->notAfter);
    }
    // The blobs may be set only now that the vectors have their final content; the assignments
    // above could have moved their memory.
    FillBlob(ctx->info.SerialNumber, ctx->serial);
    FillBlob(ctx->info.Issuer, ctx->issuer);
    FillBlob(ctx->info.Subject, ctx->subject);
    ctx->pub.dwCertEncodingType = kEncoding;
    // Not a copy: the pointer leads into the element, which the context holds on to.
    ctx->pub.pbCertEncoded = element->der.data();
    ctx->pub.cbCertEncoded = static_cast<DWORD>(element->der.size());
    ctx->pub.pCertInfo = &ctx->info;
    ctx->pub.hCertStore = store.get();
    // Read before `ctx` is moved into the registry. The address stays good because the move passes
    // on only the pointer, not the object.
    PCCERT_CONTEXT handle = &ctx->pub;
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    r.contexts[handle] = std::move(ctx);
    return handle;
}

bool Release(PCCERT_CONTEXT handle) {
    // Null counts as released; false is kept for a handle the registry does not know.
    if (!handle) return true;
    // Declared outside the block so that the context dies after the registry's lock is dropped. It
    // may be the last owner of an element or a whole store, and freeing those should not hold up
    // other calls.
    std::unique_ptr<Context> gone;
    {
        auto& r = Objects();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.contexts.find(handle);
        if (it == r.contexts.end()) return false;
        if (--it->second->refs == 0) {
            gone = std::move(it->second);
            r.contexts.erase(it);
        }
    }
    return true;
}

Properties PropertiesOf(Element& e) {
    // Returns a copy, so the caller can use it without holding the element's lock.
    std::lock_guard<std::mutex> g(e.lock);
    return e.properties;
}

std::shared_ptr<Element> CopyElement(Element& from) {
    // The new element has its own properties: later changes to the source do not reach it, nor the
    // other way round.
    auto e = std::make_shared<Element>();
    e->der = from.der;
    e->thumbprint = from.thumbprint;
    e->properties = PropertiesOf(from);
    return e;
}

// ---- system store files (callers hold the store's file lock) ----

std::string CertFile(const Store& s, const std::string& thumb) { return s.folder + "/" + thumb + ".cer"; }
std::string PropFile(const Store& s, const std::string& thumb) { return s.folder + "/" + thumb + ".prp"; }

std::vector<std::shared_ptr<Element>> LoadFiles(const Store& s) {
    std::vector<std::shared_ptr<Element>> elements;
    std::string index;
    // A store without an index, such as one just created, is an empty store and not an error.
    if (!ReadWholeFile(s.folder + "/index", index)) return elements;
    for (const auto& thumb : certfiles::ParseIndex(index)) {
        auto e = std::make_shared<Element>();
        std::string der, props;
        // The index may name a certificate whose file is missing or empty; that entry is passed
        // over and the rest still load.
        if (!ReadWholeFile(CertFile(s, thumb), der) || der.empty()) continue;
        e->der.assign(der.begin(), der.end());
        // A file whose bytes are not the certificate its name says is left out.
        if (Thumbprint(e->der.data(), e->der.size()) != thumb) continue;
        // A matching thumbprint shows only that the bytes belong to the file name; they must also
        // decode as a certificate.
        if (!Decode(e->der)->certificate) continue;
        e->thumbprint = thumb;
        // Without a readable properties file the element keeps the defaults: no friendly name and
        // no private key.
        if (ReadWholeFile(PropFile(s, thumb), props)) e->properties = certfiles::ParseProperties(props);
        elements.push_back(std::move(e));
    }
    return elements;
}

DWORD WriteIndexFile(const Store& s, const std::vector<std::shared_ptr<Element>>& elements) {
    std::vector<std::string> thumbs;
    // The order of the list becomes the order of the index, and so the order of enumeration after
    // the next load.
    for (const auto& e : elements) thumbs.push_back(e->thumbprint);
    return WriteFileReplacing(s.folder + "/index", certfiles::WriteIndex(thumbs), 0644);
}

DWORD WriteElementFiles(const Store& s, Element& e) {
    const std::string der(e.der.begin(), e.der.end());
    // The certificate goes first; if that fails, the properties are not touched.
    if (DWORD err = WriteFileReplacing(CertFile(s, e.thumbprint), der, 0644)) return err;
    return WriteFileReplacing(PropFile(s, e.thumbprint), certfiles::WriteProperties(PropertiesOf(e)), 0644);
}

// ---- store content ----

// Puts `added` into the list by the disposition; `result` is the element the
// store holds afterwards.
DWORD Place(std::vector<std::shared_ptr<Element>>& elements, const std::shared_ptr<Element>& added, DWORD disposition,
            bool oneCopy, std::shared_ptr<Element>& result) {
    // Two certificates are the same when their bytes are equal; the first match counts.
    auto same = std::find_if(elements.begin(), elements.end(),
                             [&](const std::shared_ptr<Element>& e) { return e->der == added->der; });
    switch (disposition) {
        case CERT_STORE_ADD_NEW:
            if (same != elements.end()) return CRYPT_E_EXISTS;
            break;
        case CERT_STORE_ADD_USE_EXISTING:
            if (same != elements.end()) {
                // Handing back the existing element tells AddToStore that nothing new has to be
                // written.
                result = *same;
                return ERROR_SUCCESS;
            }
            break;
        case CERT_STORE_ADD_REPLACE_EXISTING: break;
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
            if (same != elements.end()) {
                // The old properties are copied before `added` is locked. With a link, both can be
                // the same element, and locking it twice would hang.
                const Properties old = PropertiesOf(**same);
                std::lock_guard<std::mutex> g(added->lock);
                Properties& now = added->properties;
                if (!now.friendlyName) now.friendlyName = old.friendlyName;
                // The three key fields are taken over together, so that a container name is never
                // paired with the key set of another key. A key that the new element brings along
                // wins.
                if (now.keyContainer.empty()) {
                    now.keyContainer = old.keyContainer;
                    now.machineKeySet = old.machineKeySet;
                    now.keyExportable = old.keyExportable;
                }
            }
            break;
        case CERT_STORE_ADD_ALWAYS:
            // Memory stores may hold duplicates. A system store has one pair of files per
            // thumbprint, so there the new element replaces the old one.
            if (!oneCopy) same = elements.end();
            break;
        // An unknown disposition is refused before the list is changed.
        default: return E_INVALIDARG;
    }
    if (same != elements.end())
        *same = added;  // the certificate keeps its place in the order
    else
        elements.push_back(added);
    result = added;
    return ERROR_SUCCESS;
}

DWORD AddToStore(const std::shared_ptr<Store>& s, const std::shared_ptr<Element>& added, DWORD disposition,
                 std::shared_ptr<Element>& result) {
    if (s->readOnly) return static_cast<DWORD>(E_ACCESSDENIED);
    // The order of locks is the store's lock first, then the file lock, here as in the delete,
    // property and resync paths. Taking them the other way round could deadlock.
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->system) return Place(s->elements, added, disposition, false, result);
    FileLock file(s->folder, true);
    if (!file.ok()) return ErrnoToWin32(errno);
    // The list is read again under the exclusive lock. Writing the index from the list in memory
    // would drop what other handles or processes added since it was loaded.
    auto elements = LoadFiles(*s);
    if (DWORD e = Place(elements, added, disposition, true, result)) return e;
    if (result == added) {
        // The files come before the index. If the process dies in between, a new certificate
        // leaves files that no index line names and that loading ignores.
        if (DWORD e = WriteElementFiles(*s, *added)) return e;
        if (DWORD e = WriteIndexFile(*s, elements)) return e;
    }
    // Reached only when all writes succeeded; after an error the list in memory is still the
    // earlier one.
    s->elements = std::move(elements);
    return ERROR_SUCCESS;
}

std::size_t PositionAfter(const std::vector<std::shared_ptr<Element>>& elements, const Context* previous) {
    // Without a previous context the search starts at the beginning.
    if (!previous) return 0;
    // The object itself is looked for first, because a memory store may hold equal certificates.
    // In a list A1, B, A2 with A1 and A2 equal, going on after A2 must give 3; by thumbprint it
    // would give 1 and the enumeration would never end.
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (elements[i] == previous->element) return i + 1;
    // A reload may have replaced the objects, so the thumbprint serves as second choice.
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (elements[i]->thumbprint == previous->element->thumbprint) return i + 1;
    // The previous certificate is gone from the list, so the enumeration ends here.
    return elements.size();
}

// The caller holds the store's lock, and the store must be a system store.
void Resync(Store& s) {
    FileLock file(s.folder, false);
    auto fresh = LoadFiles(s);
    // Keep the objects of certificates that did not change, so that an
    // enumeration in progress finds its place again.
    for (auto& e : fresh) {
        auto old = std::find_if(s.elements.begin(), s.elements.end(),
                                [&](const std::shared_ptr<Element>& o) { return o->thumbprint == e->thumbprint; });
        if (old != s.elements.end()) {
            // The kept object takes over the properties from the file, so contexts that already
            // refer to it see the new values too.
            std::lock_guard<std::mutex> g((*old)->lock);
            (*old)->properties = e->properties;
            // `e` refers to the slot in `fresh`, so this puts the old object into the new list at
            // its new place.
            e = *old;
        }
    }
    s.elements = std::move(fresh);
}

}  // namespace

// ---- shared with the PFX functions ----

X509* ParseCertificate(const BYTE* der, std::size_t size) {
    // The upper limit keeps the size within `long` also where that has 32 bits.
    if (!der || size == 0 || size > 0x7FFFFFFF) return nullptr;
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
    // d2i_X509 moves `p` past what it has read. Bytes left over mean the input is more than one
    // certificate, and it is refused. On success the caller must free the result with X509_free.
    if (x && p != der + size) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

std::string Thumbprint(const BYTE* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-1 gives 20 bytes and so 40 digits, the form the index uses. A failed digest gives an
    // empty text, which matches no name from the index.
    if (EVP_Digest(data, size, digest, &n, EVP_sha1(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

DWORD WriteFileReplacing(const std::string& path, const std::string& data, unsigned mode) {
    const auto written = pal::filereplace::ReplaceFile(path, data, mode);
    return written.error ? ErrnoToWin32(written.error) : ERROR_SUCCESS;
}

std::string KeyFile(bool machine, const std::string& container) {
    return (machine ? hostroot::MachineKeys() : hostroot::UserKeys()) + "/" + container + ".key";
}

HCERTSTORE NewMemoryStore(std::vector<CertEntry> entries) {
    auto store = std::make_shared<Store>();
    for (auto& entry : entries) {
        auto e = std::make_shared<Element>();
        // The thumbprint has to be computed before the next line moves the bytes away.
        e->thumbprint = Thumbprint(entry.der.data(), entry.der.size());
        e->der = std::move(entry.der);
        e->properties = std::move(entry.properties);
        store->elements.push_back(std::move(e));
    }
    return RegisterStore(std::move(store));
}

DWORD StoreEntries(HCERTSTORE handle, std::vector<CertEntry>& entries) {
    auto s = FindStore(handle);
    if (!s) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(s->lock);
    // A store set to resync by itself reads its files again before the entries are copied.
    if (s->system && s->autoResync) Resync(*s);
    // Cleared only after the handle was found, so a bad handle leaves the caller's list as it was.
    entries.clear();
    for (const auto& e : s->elements) entries.push_back({e->der, PropertiesOf(*e)});
    return ERROR_SUCCESS;
}

}  // namespace pal::crypto::certs

using namespace pal::crypto;
using namespace pal::crypto::certs;

HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY cryptProv, DWORD flags,
                         const void* para) {
    // Providers are compared as pointer values, not as text, so a provider passed by its name is
    // refused below.
    if (storeProvider == CERT_STORE_PROV_MEMORY) {
        if (auto e = TakeFault(CryptCall::OpenStore)) return pal::Fail(*e, HCERTSTORE{nullptr});
        return NewMemoryStore({});
    }
    if (storeProvider != CERT_STORE_PROV_SYSTEM_W) return pal::Fail(static_cast<DWORD>(E_INVALIDARG), HCERTSTORE{});
    // The location is one byte within the flags; the other bits are options such as read-only.
    const DWORD location = flags & 0x00FF0000;
    if (!para || (location != CERT_SYSTEM_STORE_LOCAL_MACHINE && location != CERT_SYSTEM_STORE_CURRENT_USER))
        return pal::Fail(static_cast<DWORD>(E_INVALIDARG), HCERTSTORE{});
    const std::u16string wide(static_cast<LPCWSTR>(para));
    if (auto e = TakeFault(CryptCall::OpenStore, wide)) return pal::Fail(*e, HCERTSTORE{nullptr});
    // Text that is not valid UTF-16 is refused. Replacing the bad units instead could lead two
    // different names to the same folder.
    auto name = pal::textcodec::Utf16ToUtf8(wide, pal::textcodec::BadInput::Refuse);
    if (!name) return pal::Fail(ERROR_NO_UNICODE_TRANSLATION, HCERTSTORE{nullptr});
    if (name.text.empty()) return pal::Fail(ERROR_INVALID_NAME, HCERTSTORE{nullptr});
    auto store = std::make_shared<Store>();
    store->system = true;
    store->folder = SystemStoreFolder(location, name.text);
    store->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
    if (!FolderExists(store->folder)) {
        // With this flag a missing store is an error; otherwise its folders are created, even for
        // a read-only handle.
        if (flags & CERT_STORE_OPEN_EXISTING_FLAG) return pal::Fail(ERROR_FILE_NOT_FOUND, HCERTSTORE{nullptr});
        if (!MakeFolders(store->folder)) return pal::Fail(ErrnoToWin32(errno), HCERTSTORE{nullptr});
    }
    {
        // The shared lock keeps writers out while the files are read, so that index and
        // certificates fit together. The block ends it before the clean-up below.
        FileLock file(store->folder, false);
        if (!file.ok()) return pal::Fail(ErrnoToWin32(errno), HCERTSTORE{nullptr});
        store->elements = LoadFiles(*store);
    }
    // Files of writers killed before their rename hold nothing the store
    // reads; without this they would stay for good.
    pal::filereplace::RemoveAbandonedNewFiles(store->folder);
    pal::filereplace::RemoveAbandonedNewFiles(location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? pal::hostroot::MachineKeys()
                                                                                          : pal::hostroot::UserKeys());
    return RegisterStore(std::move(store));
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
    if (!store) return TRUE;
    if (auto e = TakeFault(CryptCall::CloseStore)) return pal::Fail(*e);
    // Being declared before the lock guard, it is destroyed after it, since locals go in reverse
    // order.
    std::shared_ptr<Store> gone;  // released outside the lock
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.stores.find(store);
    if (it == r.stores.end()) return pal::Fail(ERROR_INVALID_HANDLE);
    // Contexts from the store hold it themselves, so they remain usable after the last handle is
    // closed.
    if (--it->second->opens == 0) {
        gone = std::move(it->second);
        r.stores.erase(it);
    }
    return TRUE;
}

HCERTSTORE CertDuplicateStore(HCERTSTORE store) {
    if (auto e = TakeFault(CryptCall::DuplicateStore)) return pal::Fail(*e, HCERTSTORE{nullptr});
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.stores.find(store);
    if (it == r.stores.end()) return pal::Fail(ERROR_INVALID_HANDLE, HCERTSTORE{nullptr});
    // The same handle is returned with a higher count, so each duplicate needs its own
    // CertCloseStore.
    ++it->second->opens;
    return store;
}

BOOL CertControlStore(HCERTSTORE store, DWORD flags, DWORD ctrlType, const void* ctrlPara) {
    auto s = FindStore(store);
    if (!s) return pal::Fail(ERROR_INVALID_HANDLE);
    if (auto e = TakeFault(CryptCall::ControlStore)) return pal::Fail(*e);
    // A memory store has no files it could be compared with.
    if (!s->system) return pal::Fail(ERROR_NOT_SUPPORTED);
    switch (ctrlType) {
        // Only sets the flag. The files are read later, when a search starts or when StoreEntries
        // copies the content.
        case CERT_STORE_CTRL_AUTO_RESYNC: s->autoResync = true; return TRUE;
        case CERT_STORE_CTRL_RESYNC: {
            std::lock_guard<std::mutex> g(s->lock);
            Resync(*s);
            return TRUE;
        }
        default: return pal::Fail(ERROR_NOT_SUPPORTED);
    }
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedSize) {
    if (auto e = TakeFault(CryptCall::CreateCertificateContext)) return pal::Fail(*e, PCCERT_CONTEXT{nullptr});
    if (!(encodingType & X509_ASN_ENCODING)) return pal::Fail(static_cast<DWORD>(E_INVALIDARG), PCCERT_CONTEXT{});
    // Parsed only to refuse bad input, trailing bytes included; NewContext takes the shown fields
    // from Decode.
    X509* x = ParseCertificate(encoded, encodedSize);
    if (!x) return pal::Fail(CRYPT_E_ASN1_BADTAG, PCCERT_CONTEXT{nullptr});
    X509_free(x);
    auto e = std::make_shared<Element>();
    // The bytes are copied, so the caller may free its buffer right after the call.
    e->der.assign(encoded, encoded + encodedSize);
    e->thumbprint = Thumbprint(encoded, encodedSize);
    return NewContext(e, nullptr);
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    // Null gives null without setting an error.
    if (!context) return nullptr;
    auto& r = Objects();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.contexts.find(context);
    if (it == r.contexts.end()) return pal::Fail(static_cast<DWORD>(E_INVALIDARG), PCCERT_CONTEXT{nullptr});
    ++it->second->refs;
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    if (!Release(context)) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    // Each call frees `previous`, so a loop passes in the last result until null comes back. The
    // end shows as CRYPT_E_NOT_FOUND in the last error.
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, previous);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous) {
    auto s = FindStore(store);
    Context* prev = previous ? FindContext(previous) : nullptr;
    if (!s || (previous && !prev)) {
        // `previous` is given up on every path, failures included, so the caller must not free it
        // again.
        Release(previous);
        return pal::Fail(static_cast<DWORD>(E_INVALIDARG), PCCERT_CONTEXT{nullptr});
    }
    const bool enumerating = findType == CERT_FIND_ANY && !findPara;
    if (auto e = TakeFault(enumerating ? CryptCall::EnumCertificates : CryptCall::FindCertificate)) {
        Release(previous);
        return pal::Fail(*e, PCCERT_CONTEXT{nullptr});
    }
    const Context* wanted = nullptr;
    if (findType == CERT_FIND_EXISTING) {
        wanted = FindContext(static_cast<PCCERT_CONTEXT>(findPara));
        if (!wanted) {
            Release(previous);
            return pal::Fail(static_cast<DWORD>(E_INVALIDARG), PCCERT_CONTEXT{nullptr});
        }
    } else if (findType != CERT_FIND_ANY) {
        Release(previous);
        return pal::Fail(static_cast<DWORD>(E_INVALIDARG), PCCERT_CONTEXT{nullptr});
    }
    std::shared_ptr<Element> found;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Reloaded only at the start of a search. Doing it at each step could change the list in
        // the middle of an enumeration.
        if (s->system && s->autoResync && !previous) Resync(*s);
        for (std::size_t i = PositionAfter(s->elements, prev); i < s->elements.size(); ++i) {
            // Without `wanted` the next element is taken, whatever it is; otherwise the bytes must
            // be equal.
            if (!wanted || s->elements[i]->der == wanted->element->der) {
                found = s->elements[i];
                break;
            }
        }
    }
    // Not earlier, because finding the position above still reads the previous context, and
    // `wanted` may be the same one.
    Release(previous);
    if (!found) return pal::Fail(CRYPT_E_NOT_FOUND, PCCERT_CONTEXT{nullptr});
    return NewContext(found, s);
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* storeContext) {
    // Cleared first, so that the caller finds null after any failure.
    if (storeContext) *storeContext = nullptr;
    auto s = FindStore(store);
    Context* ctx = FindContext(context);
    if (!s || !ctx) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    if (auto e = TakeFault(CryptCall::AddCertificate)) return pal::Fail(*e);
    std::shared_ptr<Element> result;
    // The store gets its own copy, so a property set later through the caller's context does not
    // change the stored certificate.
    if (DWORD e = AddToStore(s, CopyElement(*ctx->element), disposition, result)) return pal::Fail(e);
    // `result` may be an element that was there before, as with CERT_STORE_ADD_USE_EXISTING.
    if (storeContext) *storeContext = NewContext(result, s);
    return TRUE;
}

BOOL CertAddCertificateLinkToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                   PCCERT_CONTEXT* storeContext) {
    if (storeContext) *storeContext = nullptr;
    auto s = FindStore(store);
    Context* ctx = FindContext(context);
    if (!s || !ctx) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    if (auto e = TakeFault(CryptCall::AddCertificateLink)) return pal::Fail(*e);
    // A system store consists of files and cannot share an element with another store.
    if (s->system) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    std::shared_ptr<Element> result;
    // Passes the element itself, not a copy: a property set through either context is seen through
    // the other.
    if (DWORD e = AddToStore(s, ctx->element, disposition, result)) return pal::Fail(e);
    if (storeContext) *storeContext = NewContext(result, s);
    return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
    Context* ctx = FindContext(context);
    if (!ctx) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    // Both are copied out because releasing the context may destroy it. The context is given up
    // even if the deletion fails afterwards.
    const std::shared_ptr<Store> s = ctx->store;
    const std::shared_ptr<Element> element = ctx->element;
    Release(context);
    if (auto e = TakeFault(CryptCall::DeleteCertificate)) return pal::Fail(*e);
    // A context outside any store has nothing to be deleted from, which counts as success.
    if (!s) return TRUE;
    if (s->readOnly) return pal::Fail(static_cast<DWORD>(E_ACCESSDENIED));
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->system) {
        // Removes this very object; other elements with equal bytes stay in the store.
        std::erase(s->elements, element);
        return TRUE;
    }
    FileLock file(s->folder, true);
    if (!file.ok()) return pal::Fail(ErrnoToWin32(errno));
    auto elements = LoadFiles(*s);
    const auto before = elements.size();
    // Compared by thumbprint, since LoadFiles has just made new objects. A certificate that is
    // already gone leaves the files alone and still counts as deleted.
    std::erase_if(elements, [&](const std::shared_ptr<Element>& e) { return e->thumbprint == element->thumbprint; });
    if (elements.size() != before) {
        // The index is written first, the reverse of adding. If the process dies before the files
        // are removed, they are merely left unnamed, while the other order would leave an index
        // line without its certificate.
        if (DWORD e = WriteIndexFile(*s, elements)) return pal::Fail(e);
        ::unlink(CertFile(*s, element->thumbprint).c_str());
        ::unlink(PropFile(*s, element->thumbprint).c_str());
    }
    s->elements = std::move(elements);
    return TRUE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data) {
    Context* ctx = FindContext(context);
    if (!ctx) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    if (auto e = TakeFault(CryptCall::SetCertificateProperty)) return pal::Fail(*e);
    if (propId != CERT_FRIENDLY_NAME_PROP_ID) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
    // Stays empty when `data` is null, which removes the friendly name.
    std::optional<std::u16string> name;
    if (data) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
        if (blob->cbData && !blob->pbData) return pal::Fail(static_cast<DWORD>(E_INVALIDARG));
        // The size is in bytes and an odd last one is dropped: 7 bytes give 3 units. The copy is
        // made with memcpy because the caller's bytes need not be aligned for 16-bit units.
        std::u16string text(blob->cbData / 2, u'\0');
        if (!text.empty()) std::memcpy(text.data(), blob->pbData, text.size() * 2);
        // Without a zero, `find` gives the largest value and the minimum keeps the whole text.
        // "My" with its zero has 3 units and is cut to 2.
        text.resize(std::min(text.size(), text.find(u'\0')));  // up to the terminating zero
        name = std::move(text);
    }
    Element& element = *ctx->element;
    {
        std::lock_guard<std::mutex> g(element.lock);
        element.properties.friendlyName = name;
    }
    const std::shared_ptr<Store>& s = ctx->store;
    // For a context without a store, or of a memory store, the change in the element is all there
    // is to do.
    if (!s || !s->system) return TRUE;
    if (s->readOnly) return pal::Fail(static_cast<DWORD>(E_ACCESSDENIED));
    std::lock_guard<std::mutex> g(s->lock);
    FileLock file(s->folder, true);
    if (!file.ok()) return pal::Fail(ErrnoToWin32(errno));
    // Kept in the files while the certificate is still in the store.
    std::string index;
    ReadWholeFile(s->folder + "/index", index);
    const auto thumbs = pal::crypto::certfiles::ParseIndex(index);
    if (std::find(thumbs.begin(), thumbs.end(), element.thumbprint) == thumbs.end()) return TRUE;
    std::string props;
    Properties stored;
    // Starts from what the file holds now and changes only the name, so key properties written by
    // others meanwhile are kept.
    if (ReadWholeFile(PropFile(*s, element.thumbprint), props)) stored = pal::crypto::certfiles::ParseProperties(props);
    stored.friendlyName = name;
    if (DWORD e = WriteFileReplacing(PropFile(*s, element.thumbprint), pal::crypto::certfiles::WriteProperties(stored),
                                     0644))
        return pal::Fail(e);
    return TRUE;
}

BOOL CryptHashCertificate(HCRYPTPROV_LEGACY prov, unsigned int algId, DWORD flags, const BYTE* encoded,
                          DWORD encodedSize, BYTE* hash, DWORD* hashSize) {
    // A null `encoded` is accepted only with size zero.
    if (!hashSize || (encodedSize && !encoded)) return pal::Fail(ERROR_INVALID_PARAMETER);
    if (auto e = TakeFault(CryptCall::HashCertificate)) return pal::Fail(*e);
    if (algId != CALG_SHA1) return pal::Fail(NTE_BAD_ALGID);
    constexpr DWORD kSize = 20;
    // A null buffer asks only for the size needed.
    if (!hash) {
        *hashSize = kSize;
        return TRUE;
    }
    // A buffer that is too small is left untouched; the caller gets the needed size along with
    // ERROR_MORE_DATA.
    if (*hashSize < kSize) {
        *hashSize = kSize;
        return pal::Fail(ERROR_MORE_DATA);
    }
    unsigned int n = 0;
    if (EVP_Digest(encoded, encodedSize, hash, &n, EVP_sha1(), nullptr) != 1) return pal::Fail(NTE_FAIL);
    *hashSize = n;
    return TRUE;
}

LONG CertVerifyTimeValidity(LPFILETIME timeToVerify, PCERT_INFO certInfo) {
    if (!certInfo) return 0;
    FILETIME now{};
    if (timeToVerify)
        now = *timeToVerify;
    else
        GetSystemTimeAsFileTime(&now);
    // The halves are joined into one 64-bit number, so that the low half counts only when the high
    // halves are equal.
    auto ticks = [](const FILETIME& f) { return (std::uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
    // The result is -1 before the period, 1 after it and 0 within it; both end points belong to
    // the period.
    if (ticks(now) < ticks(certInfo->NotBefore)) return -1;
    if (ticks(now) > ticks(certInfo->NotAfter)) return 1;
    return 0;
}
