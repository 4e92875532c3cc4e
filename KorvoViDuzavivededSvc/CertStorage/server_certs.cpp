// The server side of the certificate storage: finding, loading and
// installing the server certificate, and the pre-generated one.
#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/temp_guid_folder.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/paths/paths.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"

using namespace certstorage;

namespace {

logging::log_section_t& Log() { return logging::default_section(); }

}  // namespace

// Either part may be null. The constructor and the uninstall use a pair with two nulls to stand
// for no certificate.
SCertAndPrivateKeyPtr MakeSharedCertAndPrivateKey(boost::shared_ptr<crypto::openssl::CX509> certificate,
                                                  boost::shared_ptr<crypto::openssl::CEvpPrivateKey> privateKey) {
    return boost::make_shared<SCertAndPrivateKey>(SCertAndPrivateKey{std::move(certificate), std::move(privateKey)});
}

// Starts with an empty thumbprint and a pair that exists but holds nothing, so the first
// thumbprint found in the registry counts as new.
CWinStoreCertStorage::CWinStoreCertStorage(std::string certificatesFolder)
    : folder_(std::move(certificatesFolder)), server_{{}, MakeSharedCertAndPrivateKey(nullptr, nullptr)} {}

// Returns a copy taken under the lock, so thumbprint and pair always belong together. The copied
// pointer keeps the pair alive even if another thread replaces the state meanwhile.
CWinStoreCertStorage::ServerState CWinStoreCertStorage::Server() const {
    std::lock_guard<std::mutex> g(serverLock_);
    return server_;
}

// Replaces both parts in one step under the lock, so no reader sees a new thumbprint with an old
// key. This lock is held only for the copy and is separate from lock_, which covers a whole load.
void CWinStoreCertStorage::SetServer(std::string thumbprint, SCertAndPrivateKeyPtr certAndKey) {
    std::lock_guard<std::mutex> g(serverLock_);
    server_ = {std::move(thumbprint), std::move(certAndKey)};
}

// ---- loading and finding ----

void CWinStoreCertStorage::LoadServerCertificate() {
    try {
        CLogScope scope("Loading server certificate");
        // Shared with the reload of client certificates. The install and find methods called below
        // do not take it themselves, and must not, since the mutex is not recursive.
        boost::mutex::scoped_lock guard(lock_);
        // The sources are tried in a fixed order: the store alone if so set, then cert.p12, then
        // cert.pem with key.pem, then the registry. An install also leaves a cert.pem behind, so
        // that file without its key does not count as something to install. A source that fails
        // raises an error; the next one is not tried in its place.
        const std::string p12 = win::fs::CombinePath(folder_, "cert.p12");
        const std::string certPem = win::fs::CombinePath(folder_, "cert.pem");
        const std::string keyPem = win::fs::CombinePath(folder_, "key.pem");
        ICertStorage& self = *this;
        if (storeOnly_)
            self.FindServerCertificate();
        else if (CPathUtils::Exists(p12))
            self.InstallServerCertificateFromDer(p12);
        else if (CPathUtils::Exists(certPem) && CPathUtils::Exists(keyPem))
            self.InstallServerCertificateFromPemFiles(certPem, keyPem);
        else
            self.FindServerCertificate();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to load server certificates", e);
    }
}

// Returns whether the loaded state changed, which is not the same as finding a certificate:
// dropping a loaded one that the store no longer has also gives true.
bool CWinStoreCertStorage::FindServerCertificate() {
    auto store = OpenLocalCertificateStore(kServerStore);
    bool changed = false;
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        bool changedNow = false;
        // Only a quiet miss, with no value or no matching certificate, leads to another attempt.
        // An exception leaves the loop at once.
        const bool found = TryLoadServerCertificateFromRegistry(store, changedNow);
        // Gathers changes over all attempts. If the first drops the loaded certificate and the
        // value then vanishes from the registry, the later attempts report no change, yet the
        // caller must still hear of the first.
        changed = changed || changedNow;
        if (found) return changed;
        // No wait after the last attempt, so a failed search costs two pauses of 1000 ms, not
        // three.
        if (attempt < kAttempts) {
            if (pause_)
                pause_(1000);
            else
                Sleep(1000);
        }
    }
    Log().warning("Could not find server certificate");
    return changed;
}

// The result says whether the search is settled and the flag whether the state was touched. All
// four combinations but one lead back to the loop's caller as they are; a miss is tried again.
bool CWinStoreCertStorage::TryLoadServerCertificateFromRegistry(const cs::X509StorePtr& store, bool& changed) {
    try {
        CLogScope scope("Searching server certificate thumbprint in registry");
        changed = false;
        const auto value = LoadThumbprintFromRegistry(kServerThumbprintValue);
        // A missing value is a miss, but it does not drop a certificate that is already loaded.
        if (!value) {
            Log().info("Server certificate thumbprint is not set in registry");
            return false;
        }
        // The usual quick way out: same text, so no store lookup and no file written. The
        // comparison is exact, so the same thumbprint in another letter case goes through a full
        // load.
        if (*value == Server().thumbprint) return true;
        Log().info(util::Format("New thumbprint found in registry: {}", *value));
        // Cleared before the lookup, so a certificate the registry no longer names is not served
        // if the lookup or the export fails. The empty thumbprint also makes the next attempt
        // search again.
        SetServer({}, nullptr);
        changed = true;
        auto found = FindCertificatesByThumbprint(store, *value);
        if (found->Count() == 0) {
            Log().warning("No cetificates with given thumbprint were found in store");
            return false;
        }
        auto pair = ExportPkcs12(found->At(0));
        // Keeps the registry's own spelling of the thumbprint and not the one from the
        // certificate, since the check above compares against that text next time.
        SetServer(*value, pair);
        PlacePublicCertificatePart(pair->certificate->ToPem());
        Log().info(util::Format("Server certificate loaded is {}", *value));
        return true;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to load server certificates", e);
    }
}

// ---- installing ----

void CWinStoreCertStorage::InstallServerCertificateAsClient(const std::string& pemPath,
                                                            const std::optional<std::string>& oldThumbprint) {
    Log().info("Installing PEM server certificate as client cert");
    ICertStorage& self = *this;
    // The old certificate is removed before the new one is added. When the same certificate is
    // installed again, both thumbprints are equal, and the opposite order would remove what had
    // just been added.
    if (oldThumbprint) {
        Log().info(
            util::Format("Try to uninstall old PEM server certificate %1 from client cert storage", *oldThumbprint));
        self.UninstallClientCertificate(*oldThumbprint);
    }
    self.InstallClientCertificateFromPath(pemPath);
}

void CWinStoreCertStorage::InstallServerCertificateFromDer(const std::string& pkcs12Path) {
    try {
        CLogScope scope(util::Format("Installing DER server certificate from path: {}", pkcs12Path));
        // Must be read before the new thumbprint is written further down. Afterwards the old one
        // would be lost and its entry would stay in the client store.
        const auto oldThumbprint = LoadThumbprintFromRegistry(kServerThumbprintValue);
        auto store = OpenLocalCertificateStore(kServerStore);
        // An expired or unreadable bundle throws here, before memory, registry or copies have been
        // touched, so the current certificate stays in use.
        const auto saved = SaveDerCertificateToStore(store, pkcs12Path);
        SetServer(saved.thumbprint, saved.certAndKey);
        // The conversion needs the bundle, so it has to run before the cleanup below may take the
        // file away. The PEM it makes feeds both the public copies and the client install.
        const std::string pemPath = util::WideToUtf8(ConvertPkcs12FileToPem(util::AnsiToWide(pkcs12Path)));
        PlaceCertificateCopies(pemPath);
        SaveThumbprintToRegistry(kServerThumbprintValue, saved.thumbprint);
        // Only a bundle taken from the fixed folder is used up. One that was given by a path
        // elsewhere stays with its owner.
        if (SameFile(win::fs::SplitPath(pkcs12Path).first, kFixedFolder)) CleanupUsedCertificateFiles(pkcs12Path);
        InstallServerCertificateAsClient(pemPath, oldThumbprint);
        Log().info(util::Format("Server DER certificate installed is {}", saved.thumbprint));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to install DER server certificate.", e);
    }
}

void CWinStoreCertStorage::InstallServerCertificateFromPemFiles(const std::string& certPath,
                                                                const std::string& keyPath) {
    try {
        CLogScope scope(
            util::Format("Installing PEM server certificate from path: {}. Key path: {}", certPath, keyPath));
        // Read first for the same reason as in the bundle install: the value is overwritten below,
        // and the old client entry is found only by it.
        const auto oldThumbprint = LoadThumbprintFromRegistry(kServerThumbprintValue);
        auto store = OpenLocalCertificateStore(kServerStore);
        const auto saved = SavePemFilesToStore(store, certPath, keyPath);
        SetServer(saved.thumbprint, saved.certAndKey);
        SaveThumbprintToRegistry(kServerThumbprintValue, saved.thumbprint);
        // Only the key file is cleaned up. The certificate file is still read by the two steps
        // that follow, and holds nothing secret.
        if (SameFile(win::fs::SplitPath(keyPath).first, kFixedFolder)) CleanupUsedCertificateFiles(keyPath);
        PlaceCertificateCopies(certPath);
        InstallServerCertificateAsClient(certPath, oldThumbprint);
        Log().info(util::Format("Server PEM certificate installed is {}", saved.thumbprint));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to install PEM server certificate.", e);
    }
}

bool CWinStoreCertStorage::InstallServerCertificate(const SCertAndPrivateKeyPtr& certAndKey, bool /*flag*/) {
    try {
        // The doubled closing brace is part of the line.
        CLogScope scope(util::Format("Installing PEM server certificate: {}}", Fingerprint(certAndKey->certificate)));
        const auto oldThumbprint = LoadThumbprintFromRegistry(kServerThumbprintValue);
        auto store = OpenLocalCertificateStore(kServerStore);
        // The pair is put into the store before any state changes, so a refusal here leaves the
        // previous certificate current.
        const auto saved = SavePemCertificateAndKeyToStore(store, certAndKey);
        SetServer(saved.thumbprint, saved.certAndKey);
        SaveThumbprintToRegistry(kServerThumbprintValue, saved.thumbprint);
        // The copies and the client install work from a file, so the certificate is written out as
        // PEM. The folder must last until both have read it, and the holder keeps it until the end
        // of the block. The private key is not written there.
        CTempGuidFolder temp(util::WideToUtf8(win::fs::GetTempDirectory()));
        temp.Create();
        const std::string pemPath = temp.Folder() + "pregeneratedCert.pem";
        WriteTextFile(pemPath, certAndKey->certificate->ToPem());
        PlaceCertificateCopies(pemPath);
        InstallServerCertificateAsClient(pemPath, oldThumbprint);
        Log().info(util::Format("Server PEM certificate installed is {}", saved.thumbprint));
        // The only value returned; a failure is reported by exception and not by false.
        return true;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to install PEM server certificate.", e);
    }
}

void CWinStoreCertStorage::UninstallServerCertificate() {
    try {
        Log().info("Uninstalling server certificate");
        auto store = OpenLocalCertificateStore(kServerStore);
        // Uses the thumbprint held in memory, so it has to run before the state is cleared on the
        // next line. If the removal throws, the certificate stays loaded. The registry value and
        // the client store are not touched.
        RemoveCertificatesByThumbprint(store, Server().thumbprint);
        SetServer({}, MakeSharedCertAndPrivateKey(nullptr, nullptr));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to uninstall server certificate.", e);
    }
}

// ---- reading ----

std::string CWinStoreCertStorage::GetServerThumbprint() { return Server().thumbprint; }

bool CWinStoreCertStorage::HasServerCertificate() {
    // One snapshot serves both checks. The pair can be null after a failed registry lookup, or
    // present with a null certificate in a new storage, and both mean that there is none.
    const auto pair = Server().certAndKey;
    return pair && pair->certificate;
}

boost::shared_ptr<crypto::openssl::CX509> CWinStoreCertStorage::GetServerCertificate() {
    const auto pair = Server().certAndKey;
    return pair ? pair->certificate : nullptr;
}

boost::shared_ptr<crypto::openssl::CEvpPrivateKey> CWinStoreCertStorage::GetServerPrivateKey() {
    // May be null even when a pair is present, so callers have to check the result.
    const auto pair = Server().certAndKey;
    return pair ? pair->privateKey : nullptr;
}

// Hands out the shared pair itself, which may be null or hold nulls. It stays valid for the caller
// after a later install has replaced it in the storage.
SCertAndPrivateKeyPtr CWinStoreCertStorage::GetServerCertAndKey() { return Server().certAndKey; }

boost::shared_ptr<crypto::openssl::CPkcs12> CWinStoreCertStorage::GetServerPkcs12() {
    const auto pair = Server().certAndKey;
    // Without a certificate there is nothing to bundle, and null is returned. A missing key does
    // not stop the bundle: it is passed on as a null pointer.
    if (!pair || !pair->certificate) return nullptr;
    return crypto::openssl::CPkcs12::Create(*pair->certificate, pair->privateKey.get());
}

// ---- the pre-generated certificate ----

void CWinStoreCertStorage::SavePregeneratedCertificate(const SCertAndPrivateKeyPtr& certAndKey) {
    try {
        CLogScope scope(
            util::Format("Saving PEM pregenerated server certificate: {}", Fingerprint(certAndKey->certificate)));
        // Goes into a store of its own and under its own registry value. The current server
        // certificate and its thumbprint stay as they are until the promotion.
        auto store = OpenLocalCertificateStore(kPregeneratedStore);
        const auto saved = SavePemCertificateAndKeyToStore(store, certAndKey);
        // Written after the store has accepted the pair, so the value does not name a certificate
        // that was refused.
        SaveThumbprintToRegistry(kPregeneratedThumbprintValue, saved.thumbprint);
        Log().info(util::Format("Server PEM pregenerated certificate saved is {}", saved.thumbprint));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to save PEM pregenerated server certificate.", e);
    }
}

bool CWinStoreCertStorage::HasPregeneratedCertificate() {
    try {
        CLogScope scope("Checking existence of PEM pregenerated server certificate");
        const auto value = LoadThumbprintFromRegistry(kPregeneratedThumbprintValue);
        if (!value) return false;
        // The registry value alone proves nothing, since promotion leaves it behind. Only a
        // matching certificate in the store counts.
        return ContainsCertificate(OpenLocalCertificateStore(kPregeneratedStore), *value);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to check PEM pregenerated server certificate.", e);
    }
}

void CWinStoreCertStorage::InstallPregeneratedCertificate() {
    try {
        CLogScope scope("Installing PEM pregenerated server certificate");
        const auto value = LoadThumbprintFromRegistry(kPregeneratedThumbprintValue);
        // Thrown inside the try block, so the caller gets this reason together with the general
        // message added below.
        if (!value) throw exc::runtime_exc_t("Thumb print of pregenerated server certificate not found");
        auto store = OpenLocalCertificateStore(kPregeneratedStore);
        auto found = FindCertificatesByThumbprint(store, *value);
        if (found->Count() == 0) throw exc::runtime_exc_t("No cetificates with given thumbprint were found in store");
        // Takes certificate and key out of the store as a pair in memory, so the install does not
        // depend on the store entry that is removed at the end.
        auto pair = ExportPkcs12(found->At(0));
        ICertStorage& self = *this;
        self.InstallServerCertificate(pair, true);
        // Comes last on purpose of order: if the install throws, the pre-generated certificate is
        // still in its store and the promotion can be tried again.
        RemoveCertificatesByThumbprint(store, *value);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to install PEM pregenerated server certificate.", e);
    }
}
