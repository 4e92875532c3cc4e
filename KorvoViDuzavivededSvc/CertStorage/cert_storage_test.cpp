// The certificate storage over the host's stores, registry and files, with
// certificates and bundles made by outside tools.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "Basekit/logging/memory_receiver.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/registry/reg_key.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CertStorage/store_ops.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::test::CertFiles;
using korvo::test::RunTool;
using korvo::test::WhatOf;

// The folder is spelled with forward slashes, while the fixed paths of the storage use
// backslashes. Log texts checked below quote this spelling, and SameFile has to see both spellings
// as one folder.
constexpr const char* kFolder = "C:/Windows/Korvo/Backup/certs";

std::string Upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a signed char can hold.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

using korvo::test::ReadText;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa". An empty part would count once more than the text has characters.
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// Gives each test its own host root with a storage over the certificate folder. The static helpers
// write and read the registry and the stores directly, so a test can check what the storage left
// behind without asking the storage itself.
class CertStorage : public ::testing::Test {
protected:
    // Both folders are made under the scoped root before the storage exists, so tests can drop
    // files at once.
    void SetUp() override {
        work_ = pal::hostroot::Drive('C') + "/work";
        fs::create_directories(work_);
        fs::create_directories(Certs());
        storage_ = std::make_shared<CWinStoreCertStorage>(kFolder);
        // Takes the place of the real one-second sleep between search attempts. The waits are only
        // recorded, so a failing search costs no time and a test can compare the exact list of
        // pauses.
        storage_->SetSearchPause([this](std::uint32_t ms) { pauses_.push_back(ms); });
    }

    // The host folder of "C:\Windows\Korvo\Backup\certs".
    static fs::path Certs() { return fs::path(pal::hostroot::Drive('C')) / "Windows/Korvo/Backup/certs"; }

    // Writes into the same key the storage reads its thumbprints from, creating the key when it is
    // not there yet. Tests use it to play the part of an installer that changes the value from
    // outside.
    static void SetValue(const std::string& name, const std::string& text) {
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, certstorage::kInstallerKey, KEY_ALL_ACCESS);
        key->set_string(name, text);
    }
    static void SetKeepUsed(DWORD value) {
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, certstorage::kInstallerKey, KEY_ALL_ACCESS);
        key->set_dword(certstorage::kKeepUsedCertificatesValue, value);
    }
    // The view flag selects the 64-bit or the 32-bit side of the registry, so a test can prove
    // that a value reached both. A missing key and a missing value both give nullopt.
    static std::optional<std::string> Value(const std::string& name, REGSAM view) {
        auto key = win::win_reg_key_t::try_open_hklm(certstorage::kInstallerKey, KEY_READ | view);
        std::string text;
        if (!key || !key->try_get_string(name, text)) return std::nullopt;
        return text;
    }
    // Opens the store anew on each call, so the list shows what is stored now and not what the
    // storage object remembers. In these tests 9 is the server store, 10 the client store and 11
    // the one for pre-generated certificates.
    static std::vector<std::string> StoreThumbprints(std::int32_t number) {
        auto store = cs::X509Store::Create(number);
        store->Open();
        auto all = store->Certificates();
        std::vector<std::string> out;
        for (std::size_t i = 0; i < all->Count(); ++i) out.push_back(all->At(i)->Thumbprint());
        return out;
    }
    // Puts the bundle's certificate and key into a store, as the installer does.
    static void PutIntoStore(std::int32_t number, const std::string& p12) {
        const auto bytes = korvo::test::FileBytes(p12);
        auto store = cs::X509Store::Create(number);
        store->Open();
        store->Add(cs::X509Certificate::LoadCertificateFromBlob(
            cs::ByteArray::Create(bytes.data(), static_cast<std::int32_t>(bytes.size()))));
    }
    // The two offsets are relative to now. The defaults give a certificate that is already valid
    // and stays so; -30 and -1 give a period that has already ended, which the tests use for
    // expired certificates.
    CertFiles Make(const std::string& name, int notBefore = -1, int notAfter = 30, int bits = 2048) {
        return korvo::test::MakeCert(work_, name, notBefore, notAfter, bits);
    }
    // Builds the in-memory pair from the two PEM files, for the calls that take a certificate and
    // key and not a path.
    static SCertAndPrivateKeyPtr Pair(const CertFiles& files) {
        return MakeSharedCertAndPrivateKey(crypto::openssl::CX509::FromPem(ReadText(files.cert)),
                                           crypto::openssl::CEvpPrivateKey::FromPem(ReadText(files.key)));
    }
    // The PEM text of the certificate as `openssl x509` prints it.
    static std::string Pem(const CertFiles& files) { return RunTool("openssl x509 -in '" + files.cert + "'"); }

    // The Windows form of a file made below the work folder.
    std::string Win(const std::string& path) const { return "C:\\work\\" + fs::path(path).filename().string(); }

    // Declared first, so it is set up before the other members and torn down after them. The log
    // capture, the storage and the SetUp folders all live within its lifetime.
    korvo::test::ScopedHostRoot root_;
    logging::scoped_log_capture_t log_;  // every line has a receiver, none is kept pending
    std::string work_;
    std::shared_ptr<CWinStoreCertStorage> storage_;
    // Milliseconds of each wait the storage asked for, in order. An empty list means that the
    // first search attempt succeeded or that no search ran.
    std::vector<std::uint32_t> pauses_;
};

// ---- finding and loading ----

TEST_F(CertStorage, StoreOnlyLoadFindsTheRegistryCertificateAndLeavesTheFolderFilesAlone) {
    const CertFiles server = Make("server");
    PutIntoStore(9, korvo::test::MakePkcs12(server, work_, "server"));
    const std::string thumb = korvo::test::OpenSslThumbprint(server.cert);
    SetValue(certstorage::kServerThumbprintValue, thumb);
    // Unreadable files under the names the storage would otherwise install from. If store-only
    // mode were ignored, cert.p12 would be tried first and the load would fail.
    for (const char* name : {"cert.p12", "cert.pem", "key.pem"}) std::ofstream(Certs() / name) << "not a certificate";

    storage_->SetStoreOnly(true);
    storage_->LoadServerCertificate();
    EXPECT_TRUE(pauses_.empty());
    EXPECT_TRUE(storage_->HasServerCertificate());
    EXPECT_EQ(storage_->GetServerThumbprint(), thumb);
    // GetFingerprint gives upper-case text, while the thumbprint is kept exactly as the registry
    // has it, so one side has to be converted before comparing.
    EXPECT_EQ(Upper(thumb), storage_->GetServerCertificate()->GetFingerprint());
    ASSERT_NE(storage_->GetServerPrivateKey(), nullptr);
    EXPECT_EQ(ReadText(Certs() / "cert_public_part.pem"), Pem(server));
    for (const char* name : {"cert.p12", "cert.pem", "key.pem"})
        EXPECT_EQ(ReadText(Certs() / name), "not a certificate") << name;

    // The second search finds the registry text equal to the loaded thumbprint. It reports no
    // change, logs no new thumbprint and does not write the public part again, which the unchanged
    // write time shows.
    const auto written = fs::last_write_time(Certs() / "cert_public_part.pem");
    logging::scoped_log_capture_t capture;
    EXPECT_FALSE(storage_->FindServerCertificate());
    EXPECT_EQ(fs::last_write_time(Certs() / "cert_public_part.pem"), written);
    EXPECT_EQ(Count(capture.text(), "New thumbprint found in registry"), 0u);
}

TEST_F(CertStorage, WithoutARegistryValueSearchesThreeTimesAndGivesUp) {
    logging::scoped_log_capture_t capture;
    EXPECT_FALSE(storage_->FindServerCertificate());
    // One search line for each of the three attempts, but only two pauses, since nothing is waited
    // for after the last attempt.
    EXPECT_EQ(Count(capture.text(), "Searching server certificate thumbprint in registry"), 3u);
    EXPECT_EQ(pauses_, (std::vector<std::uint32_t>{1000, 1000}));
    EXPECT_EQ(Count(capture.text(), "Could not find server certificate"), 1u);
    EXPECT_FALSE(storage_->HasServerCertificate());
    // The storage starts with a pair that holds no certificate, so the getter returns null here
    // and does not fail.
    EXPECT_EQ(storage_->GetServerCertificate(), nullptr);
}

TEST_F(CertStorage, AChangedRegistryValueReplacesOrDropsTheLoadedCertificate) {
    const CertFiles server = Make("server");
    PutIntoStore(9, korvo::test::MakePkcs12(server, work_, "server"));
    const std::string thumb = korvo::test::OpenSslThumbprint(server.cert);
    SetValue(certstorage::kServerThumbprintValue, thumb);
    // The result says whether the loaded state changed, not whether a certificate was found. Here
    // both are true.
    ASSERT_TRUE(storage_->FindServerCertificate());

    // Only the letter case differs: a new value, found again, its text kept.
    SetValue(certstorage::kServerThumbprintValue, Upper(thumb));
    // The registry text is compared exactly, so another letter case counts as a change. The store
    // lookup ignores case, so the same certificate is found at the first attempt and no pause is
    // recorded.
    EXPECT_TRUE(storage_->FindServerCertificate());
    EXPECT_EQ(storage_->GetServerThumbprint(), Upper(thumb));
    EXPECT_TRUE(storage_->HasServerCertificate());
    EXPECT_TRUE(pauses_.empty());

    // A certificate the store lacks: the loaded one goes.
    SetValue(certstorage::kServerThumbprintValue, std::string(40, 'a'));
    // Forty times "a" matches nothing in the store. The first attempt already drops the loaded
    // certificate, so the result is true although all three attempts fail, with two pauses between
    // them.
    EXPECT_TRUE(storage_->FindServerCertificate());
    EXPECT_FALSE(storage_->HasServerCertificate());
    EXPECT_EQ(storage_->GetServerThumbprint(), "");
    // After a failed lookup the pair itself is null, unlike in a new storage, where the pair
    // exists and its two parts are null. Callers of GetServerCertAndKey have to cope with both.
    EXPECT_EQ(storage_->GetServerCertAndKey(), nullptr);
    EXPECT_EQ(pauses_.size(), 2u);
}

TEST_F(CertStorage, PathsTakeTheirFolderStyleAndMeetInOneHostFolder) {
    EXPECT_EQ(certstorage::PublicPartPath(), "C:\\Windows\\Korvo\\Backup\\certs\\cert_public_part.pem");
    EXPECT_EQ(certstorage::PublicCertCopyPath(), "C:\\Windows\\Korvo\\Backup\\certs\\cert.pem");
    // CombinePath keeps the slash style of the folder it is given, so paths under kFolder stay
    // with forward slashes while the fixed paths above have backslashes.
    EXPECT_EQ(win::fs::CombinePath(kFolder, "cert.p12"), "C:/Windows/Korvo/Backup/certs/cert.p12");
    EXPECT_EQ(win::fs::CombinePath(kFolder, "client"), "C:/Windows/Korvo/Backup/certs/client");
    // Cleanup after an install depends on this comparison: a source file is cleaned up only if its
    // folder is the fixed one, however the path is spelled.
    EXPECT_TRUE(certstorage::SameFile(kFolder, certstorage::kFixedFolder));
}

// ---- installing ----

TEST_F(CertStorage, DerInstallFromTheFixedFolderCleansUpAndPlacesCopies) {
    // The first round has used files deleted, the second has them set aside under a new name. The
    // number doubles as the expected count of files set aside.
    for (DWORD keep : {0u, 1u}) {
        SetKeepUsed(keep);
        const CertFiles server = Make("server" + std::to_string(keep));
        fs::copy_file(korvo::test::MakePkcs12(server, work_, "server" + std::to_string(keep)), Certs() / "cert.p12",
                      fs::copy_options::overwrite_existing);
        storage_->LoadServerCertificate();  // the folder's cert.p12 is installed
        const std::string thumb = korvo::test::OpenSslThumbprint(server.cert);
        EXPECT_EQ(storage_->GetServerThumbprint(), thumb);
        // The bundle loses its name in both rounds. Otherwise the next load would find cert.p12
        // and install it again.
        EXPECT_FALSE(fs::exists(Certs() / "cert.p12"));
        std::vector<std::string> kept, guidPems;
        for (const auto& e : fs::directory_iterator(Certs())) {
            const std::string name = e.path().filename().string();
            // A used bundle is set aside as "cert.p12_" and a GUID in braces, whose 36 characters
            // are hex digits and hyphens. Only the second round may leave one.
            if (std::regex_match(name, std::regex("cert\\.p12_\\{[0-9a-f-]{36}\\}"))) kept.push_back(name);
            // The PEM made from the bundle stays in the folder under a bare GUID name. Comparing
            // the content as well keeps the first round's file from being counted in the second,
            // so the answer is 1 in both rounds.
            if (std::regex_match(name, std::regex("\\{[0-9a-f-]{36}\\}")) && ReadText(e.path()) == Pem(server))
                guidPems.push_back(name);
        }
        EXPECT_EQ(kept.size(), keep) << keep;
        EXPECT_EQ(guidPems.size(), 1u) << keep;
        EXPECT_EQ(ReadText(Certs() / "cert.pem"), Pem(server));
        EXPECT_EQ(ReadText(Certs() / "cert_public_part.pem"), Pem(server));
        // The thumbprint has to be readable from both registry views, so that 32-bit and 64-bit
        // readers agree on the current certificate.
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY})
            EXPECT_EQ(Value(certstorage::kServerThumbprintValue, view), thumb) << view;
    }
    // After two installs: the client store holds the second only, the server store both.
    EXPECT_EQ(StoreThumbprints(10), std::vector<std::string>{storage_->GetServerThumbprint()});
    // An install removes the previous certificate from the client store only. The server store
    // keeps earlier ones, hence two entries after two rounds.
    EXPECT_EQ(StoreThumbprints(9).size(), 2u);
}

TEST_F(CertStorage, PemInstallCleansUpOnlyTheKey) {
    const CertFiles server = Make("server");
    fs::copy_file(server.cert, Certs() / "cert.pem");
    fs::copy_file(server.key, Certs() / "key.pem");
    // With no cert.p12 in the folder and both PEM files present, the load takes the PEM branch.
    storage_->LoadServerCertificate();
    EXPECT_EQ(storage_->GetServerThumbprint(), korvo::test::OpenSslThumbprint(server.cert));
    EXPECT_FALSE(fs::exists(Certs() / "key.pem"));
    // cert.pem is here both the source of the install and the name of one of the copies it places,
    // so its text must come through unchanged. Only the private key file is cleaned up.
    EXPECT_EQ(ReadText(Certs() / "cert.pem"), ReadText(server.cert));
    EXPECT_EQ(ReadText(Certs() / "cert_public_part.pem"), ReadText(server.cert));
    EXPECT_TRUE(storage_->HasServerCertificate());
}

TEST_F(CertStorage, AnExpiredCertificateChangesNothing) {
    const CertFiles current = Make("current");
    // A valid certificate is installed first, so that there is a thumbprint in memory, in the
    // registry and in both stores that the refused install could disturb.
    fs::copy_file(korvo::test::MakePkcs12(current, work_, "current"), Certs() / "cert.p12");
    storage_->LoadServerCertificate();
    const std::string thumb = storage_->GetServerThumbprint();

    const CertFiles expired = Make("expired", -30, -1);
    const std::string p12 = korvo::test::MakePkcs12(expired, work_, "expired");
    const std::string what = WhatOf([&] { storage_->InstallServerCertificateFromDer(Win(p12)); });
    // The error text has to carry both the precise reason from the store step and the general
    // message added by the install method around it.
    EXPECT_NE(what.find("Certificate [" + korvo::test::OpenSslThumbprint(expired.cert) +
                        "] is either not valid yet or expired."),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("Failed to install DER server certificate."), std::string::npos) << what;
    // The refusal comes before the install sets any state, so memory, the registry and both stores
    // still show the first certificate.
    EXPECT_EQ(storage_->GetServerThumbprint(), thumb);
    EXPECT_EQ(Value(certstorage::kServerThumbprintValue, KEY_WOW64_64KEY), thumb);
    EXPECT_EQ(StoreThumbprints(9), std::vector<std::string>{thumb});
    EXPECT_EQ(StoreThumbprints(10), std::vector<std::string>{thumb});
}

TEST_F(CertStorage, ABundleOfAFourKilobitKeyInstalls) {
    const CertFiles big = Make("big", -1, 30, 4096);
    const std::string p12 = korvo::test::MakePkcs12(big, work_, "big");
    // Guards the point of the test: the bundle must really be longer than 4096 bytes, or a read
    // that stops there would go unnoticed.
    EXPECT_GT(fs::file_size(p12), 4096u);
    storage_->InstallServerCertificateFromDer(Win(p12));
    EXPECT_EQ(storage_->GetServerThumbprint(), korvo::test::OpenSslThumbprint(big.cert));
    EXPECT_TRUE(fs::exists(p12));  // outside the fixed folder: left where it is
}

TEST_F(CertStorage, PregeneratedCertificateIsKeptThenPromoted) {
    EXPECT_FALSE(storage_->HasPregeneratedCertificate());
    // With nothing saved there is no thumbprint to look up, so promotion has to fail with a clear
    // message and not quietly do nothing.
    EXPECT_NE(WhatOf([&] {
                  storage_->InstallPregeneratedCertificate();
              }).find("Thumb print of pregenerated server certificate not found"),
              std::string::npos);
    const CertFiles spare = Make("spare");
    const std::string thumb = korvo::test::OpenSslThumbprint(spare.cert);
    storage_->SavePregeneratedCertificate(Pair(spare));
    // Saving only parks the certificate in its own store. The current server certificate changes
    // at promotion, not before.
    EXPECT_FALSE(storage_->HasServerCertificate());
    EXPECT_TRUE(storage_->HasPregeneratedCertificate());
    storage_->InstallPregeneratedCertificate();
    // Promotion takes the certificate out of the pre-generated store, but its registry value
    // stays, as the next check shows. A later existence check therefore has to look into the store
    // as well.
    EXPECT_TRUE(StoreThumbprints(11).empty());
    EXPECT_EQ(Value(certstorage::kPregeneratedThumbprintValue, KEY_WOW64_64KEY), thumb);
    EXPECT_EQ(storage_->GetServerThumbprint(), thumb);
    EXPECT_NE(storage_->GetServerPkcs12(), nullptr);
    // The promoted certificate is also trusted as a client, as after the other server installs.
    EXPECT_EQ(StoreThumbprints(10), std::vector<std::string>{thumb});
}

// ---- client certificates ----

TEST_F(CertStorage, ANewClientIsImportedAtTheFirstMissAndItsFolderConsumed) {
    for (DWORD keep : {0u, 1u}) {
        SetKeepUsed(keep);
        const CertFiles client = Make("client" + std::to_string(keep));
        const std::string fingerprint = Upper(korvo::test::OpenSslThumbprint(client.cert));
        fs::create_directories(Certs() / "client");
        fs::copy_file(client.cert, Certs() / "client" / "new.pem");
        // The lookup only reads the store and never imports by itself. A caller that misses has to
        // reload and then ask again.
        EXPECT_FALSE(storage_->ContainsClientCertificate(fingerprint));
        storage_->ReloadClientCertificates();
        EXPECT_TRUE(storage_->ContainsClientCertificate(fingerprint));
        // The folder goes in both rounds, because its single entry was imported. The second round
        // can create it afresh only because of that.
        EXPECT_FALSE(fs::exists(Certs() / "client"));
        std::vector<fs::path> setAside;
        for (const auto& e : fs::directory_iterator(Certs()))
            if (e.path().filename().string().rfind("client_{", 0) == 0) setAside.push_back(e.path());
        // As many folders set aside as the setting says: none in the first round, one in the
        // second. The assertion also protects the access to setAside[0] below.
        ASSERT_EQ(setAside.size(), keep);
        if (keep) {
            std::vector<std::string> inside;
            for (const auto& e : fs::directory_iterator(setAside[0])) inside.push_back(e.path().filename().string());
            ASSERT_EQ(inside.size(), 1u);
            // The file was renamed while still inside the client folder, and the folder itself
            // only afterwards, so the GUID suffix shows up at both levels.
            EXPECT_TRUE(std::regex_match(inside[0], std::regex("new\\.pem_\\{[0-9a-f-]{36}\\}"))) << inside[0];
        }
    }
}

TEST_F(CertStorage, EntriesThatCannotBeImportedKeepTheFolder) {
    const CertFiles valid = Make("valid"), expired = Make("expired", -30, -1);
    const fs::path client = Certs() / "client";
    // A folder inside the client folder is an entry that cannot be read as a certificate, and
    // stands beside the expired file as the second failure.
    fs::create_directories(client / "sub");
    fs::copy_file(valid.cert, client / "valid.pem");
    fs::copy_file(expired.cert, client / "expired.pem");
    logging::scoped_log_capture_t capture;
    storage_->ReloadClientCertificates();
    EXPECT_TRUE(storage_->ContainsClientCertificate(korvo::test::OpenSslThumbprint(valid.cert)));
    EXPECT_FALSE(storage_->ContainsClientCertificate(korvo::test::OpenSslThumbprint(expired.cert)));
    // Entries are handled one by one: the imported file is used up even though others fail, while
    // the failed ones stay in place and keep the client folder alive.
    EXPECT_FALSE(fs::exists(client / "valid.pem"));
    EXPECT_TRUE(fs::exists(client / "expired.pem"));
    EXPECT_TRUE(fs::exists(client / "sub"));
    // One warning for expired.pem and one for the folder "sub". Neither stops the import of the
    // valid file.
    EXPECT_EQ(Count(capture.text(), "Unable to save client certificate [C:/Windows/Korvo/Backup/certs/client"), 2u)
        << capture.text();
}

TEST_F(CertStorage, ReloadsAtOnceRunOneAfterTheOther) {
    const CertFiles client = Make("client");
    fs::create_directories(Certs() / "client");
    fs::copy_file(client.cert, Certs() / "client" / "c.pem");
    logging::scoped_log_capture_t capture;
    // Either thread may get the lock first. The counts below hold for both orders, so the test
    // does not depend on timing.
    std::thread a([&] { storage_->ReloadClientCertificates(); });
    std::thread b([&] { storage_->ReloadClientCertificates(); });
    a.join();
    b.join();
    // One imported the file; the other found the folder gone.
    EXPECT_EQ(Count(capture.text(), "Saving X509 certificate to local system store"), 1u) << capture.text();
    EXPECT_EQ(Count(capture.text(), "Unable to locate storage directory: C:/Windows/Korvo/Backup/certs/client"), 1u);
    EXPECT_TRUE(storage_->ContainsClientCertificate(korvo::test::OpenSslThumbprint(client.cert)));
}

TEST_F(CertStorage, ClientLookUpsUpdatesAndRemovals) {
    const CertFiles a = Make("a"), b = Make("b");
    const std::string fa = korvo::test::OpenSslThumbprint(a.cert), fb = korvo::test::OpenSslThumbprint(b.cert);
    auto certA = crypto::openssl::CX509::FromPem(ReadText(a.cert));
    storage_->InstallClientCertificate(certA);
    // Lookup accepts a fingerprint in either letter case, while the found certificate reports its
    // own in upper case.
    for (const std::string& key : {fa, Upper(fa)}) {
        auto found = storage_->FindClientCertificate(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->GetFingerprint(), Upper(fa));
        EXPECT_EQ(found->ToPem(), certA->ToPem());
    }
    // A miss is a null result, not an exception.
    EXPECT_EQ(storage_->FindClientCertificate(fb), nullptr);

    logging::scoped_log_capture_t capture;
    // Updating a certificate to itself, with the fingerprint in the other case, must be seen as no
    // change. The client store still holds it afterwards.
    storage_->UpdateClientCertificateFromPath(Win(a.cert), Upper(fa));
    EXPECT_NE(capture.text().find("New and old certificates have the same fingerprint, no update required"),
              std::string::npos);
    EXPECT_EQ(StoreThumbprints(10), std::vector<std::string>{fa});

    // This overload goes through a temporary PEM file and then the path version, so one call
    // covers both. The old entry must be gone and only the new one left.
    storage_->UpdateClientCertificate(crypto::openssl::CX509::FromPem(ReadText(b.cert)), fa);
    EXPECT_EQ(StoreThumbprints(10), std::vector<std::string>{fb});
    storage_->UninstallClientCertificate(Upper(fb));
    storage_->UninstallClientCertificate(fb);  // nothing left to remove
    EXPECT_TRUE(StoreThumbprints(10).empty());
    EXPECT_EQ(WhatOf([&] { storage_->GetClientPath(); }), "No client path available");
}

}  // namespace
