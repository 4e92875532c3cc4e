// The client side of the certificate storage: trusted client certificates in
// their store, imported from the client folder and found by fingerprint.
#include <boost/filesystem/operations.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/fs_remove.h"
#include "Basekit/win/fs/temp_guid_folder.h"
#include "Basekit/win/paths/paths.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"

using namespace certstorage;

namespace {

logging::log_section_t& Log() { return logging::default_section(); }

// Writes the certificate as "clientCert.pem" in a new temporary folder, which
// goes with the returned holder.
std::string WriteTemporaryPem(CTempGuidFolder& temp, const boost::shared_ptr<crypto::openssl::CX509>& certificate) {
    // The folder has to exist before its path is asked for. The file name is appended directly, so
    // Folder() must end with a separator.
    temp.Create();
    const std::string path = temp.Folder() + "clientCert.pem";
    WriteTextFile(path, certificate->ToPem());
    return path;
}

}  // namespace

void CWinStoreCertStorage::InstallClientCertificateFromPath(const std::string& path) {
    try {
        CLogScope scope(util::Format("Installing client certificate from path: {}", path));
        // Opens the client store for this one call and leaves reading and checking the file to the
        // shared store helper. Errors come out with this method's message added to the trace.
        SaveX509CertificateFileToStore(OpenLocalCertificateStore(kClientStore), path);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to install client certificate.", e);
    }
}

void CWinStoreCertStorage::InstallClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate) {
    // The holder lives until this method returns, so the PEM file is still there while the install
    // by path reads it, and it is removed on failure too.
    CTempGuidFolder temp(util::WideToUtf8(win::fs::GetTempDirectory()));
    const std::string path = WriteTemporaryPem(temp, certificate);
    ICertStorage& self = *this;
    self.InstallClientCertificateFromPath(path);
}

void CWinStoreCertStorage::UninstallClientCertificate(const std::string& fingerprint) {
    try {
        Log().info(util::Format("Uninstalling client certificate. Fingerprint: {}", fingerprint));
        // Matches the fingerprint without regard to letter case. Finding nothing to remove is not
        // an error, so the call can be repeated, and server installs rely on that for an old
        // thumbprint that is no longer trusted.
        RemoveCertificatesByThumbprint(OpenLocalCertificateStore(kClientStore), fingerprint);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to uninstall client certificate.", e);
    }
}

void CWinStoreCertStorage::UpdateClientCertificateFromPath(const std::string& path, const std::string& oldFingerprint) {
    try {
        CLogScope scope(util::Format("Update client certificate. Path: {}; Fingerprint: {}", path, oldFingerprint));
        auto certificate = crypto::openssl::CX509::FromPem(ReadCertificateTextFile(path));
        // This check must come before the store is touched. With equal fingerprints the steps
        // below would save the certificate and then remove it again by the old fingerprint,
        // leaving the client untrusted.
        if (cs::ThumbprintsEqual(Fingerprint(certificate), oldFingerprint)) {
            Log().warning("New and old certificates have the same fingerprint, no update required");
            return;
        }
        auto store = OpenLocalCertificateStore(kClientStore);
        SaveX509CertificateToStore(store, certificate);  // first, so a failure keeps the old one trusted
        RemoveCertificatesByThumbprint(store, oldFingerprint);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed update client certificate.", e);
    }
}

void CWinStoreCertStorage::UpdateClientCertificate(const boost::shared_ptr<crypto::openssl::CX509>& certificate,
                                                   const std::string& oldFingerprint) {
    // Must be a named local: the temporary file has to outlast the call on the next line, which
    // reads it back.
    CTempGuidFolder temp(util::WideToUtf8(win::fs::GetTempDirectory()));
    UpdateClientCertificateFromPath(WriteTemporaryPem(temp, certificate), oldFingerprint);
}

void CWinStoreCertStorage::ReloadClientCertificates() {
    try {
        CLogScope scope("Reloading clients certificates into storage");
        // The same lock is held while the server certificate is loaded, so the two never work on
        // the folder at once. It is a plain boost::mutex, so nothing called from here may take it
        // again.
        boost::mutex::scoped_lock guard(lock_);
        const std::string clientFolder = win::fs::CombinePath(folder_, "client");
        // Having no client folder is a normal state, for instance after an earlier reload used it
        // up. It ends the reload with a warning and no exception.
        if (!CPathUtils::Exists(clientFolder) || CPathUtils::GetType(clientFolder) != 1) {
            Log().warning(util::Format("Unable to locate storage directory: {}", clientFolder));
            return;
        }
        auto store = OpenLocalCertificateStore(kClientStore);
        // Stays true for an empty folder as well, which is then cleaned up like one whose entries
        // were all imported.
        bool allImported = true;
        std::vector<std::u16string> folders, files;
        win::fs::ListFolder(util::Utf8ToWideStrict(win::fs::CombinePath(clientFolder, "*"), clientFolder), folders,
                            files);
        // The whole listing is taken before the loop starts, so deleting or renaming entries on
        // the way does not disturb it. Subfolders are tried too: they fail as certificates, and
        // that failure keeps the client folder.
        std::vector<std::u16string> entries = files;
        entries.insert(entries.end(), folders.begin(), folders.end());
        for (const auto& entry : entries) {
            const std::string path = util::WideToUtf8(entry);
            // Each entry has its own handler, so one bad file cannot block the rest. A failed
            // cleanup counts as a failure too, even if the certificate is already in the store.
            try {
                SaveX509CertificateFileToStore(store, path);
                CleanupUsedCertificateFiles(path);
            } catch (const std::exception& e) {
                Log().warning(util::Format("Unable to save client certificate [%1]", path), e);
                allImported = false;
            }
        }
        // Only a complete import uses up the folder. Otherwise the remaining entries stay where
        // they are and the next reload tries them again.
        if (allImported) CleanupUsedCertificateFiles(clientFolder);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to reload certificate storage", e);
    }
}

bool CWinStoreCertStorage::ContainsClientCertificate(const std::string& fingerprint) {
    // Adds no message of its own: a failure to open or search the store reaches the caller as it
    // was thrown, not as false.
    return ContainsCertificate(OpenLocalCertificateStore(kClientStore), fingerprint);
}

boost::shared_ptr<crypto::openssl::CX509> CWinStoreCertStorage::FindClientCertificate(const std::string& fingerprint) {
    try {
        CLogScope scope(util::Format("Looking for client certificate: {}", fingerprint));
        auto found = FindCertificatesByThumbprint(OpenLocalCertificateStore(kClientStore), fingerprint);
        // Null means that the store has no such certificate. Failures are thrown, so callers can
        // tell the two apart.
        if (found->Count() == 0) return nullptr;
        PCCERT_CONTEXT context = found->At(0)->Context();
        // The context belongs to the found certificate, so its encoded bytes are copied while that
        // object is alive. The OpenSSL certificate is then built from the copy and does not depend
        // on the store.
        std::vector<std::uint8_t> der(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        return crypto::openssl::CX509::FromDer(der);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to look for client certificate.", e);
    }
}

// Certificates come from a store here, so there is no path to give, and each call throws.
std::string CWinStoreCertStorage::GetClientPath() { throw exc::runtime_exc_t("No client path available"); }
