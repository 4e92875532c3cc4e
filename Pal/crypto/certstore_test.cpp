// Certificate stores and PFX blobs: the Windows behaviour the callers rely
// on, with certificates made by Python's cryptography package and bundles
// made and read by the openssl command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <wincrypt.h>

#include "Pal/crypto/crypt_faults.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::CertFiles;
using korvo::test::RunTool;
using Bytes = std::vector<unsigned char>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class CertStore : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = root_.Path() + "/work";
        std::filesystem::create_directories(work_);
    }
    void TearDown() override {
        pal::crypto::ClearCryptFaults();
        for (PCCERT_CONTEXT c : contexts_) CertFreeCertificateContext(c);
        for (HCERTSTORE s : stores_) CertCloseStore(s, 0);
    }

    HCERTSTORE OpenSystem(const char16_t* name, DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE) {
        HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, flags, name);
        if (s) stores_.push_back(s);
        return s;
    }
    HCERTSTORE Keep(HCERTSTORE s) {
        if (s) stores_.push_back(s);
        return s;
    }
    PCCERT_CONTEXT Keep(PCCERT_CONTEXT c) {
        if (c) contexts_.push_back(c);
        return c;
    }
    PCCERT_CONTEXT FromPem(const std::string& pem) {
        const Bytes der = korvo::test::DerOf(pem);
        return Keep(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    }
    HCERTSTORE Import(const std::string& p12, DWORD flags, const char16_t* password = u"") {
        Bytes bytes = korvo::test::FileBytes(p12);
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
        return Keep(PFXImportCertStore(&blob, password, flags));
    }
    // The thumbprints of the store's certificates in enumeration order.
    std::vector<std::string> Thumbprints(HCERTSTORE s) {
        std::vector<std::string> out;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c; c = CertEnumCertificatesInStore(s, c))
            out.push_back(Hash(c));
        return out;
    }
    static std::string Hash(PCCERT_CONTEXT c) {
        BYTE digest[20];
        DWORD size = sizeof digest;
        EXPECT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, c->pbCertEncoded, c->cbCertEncoded, digest, &size));
        static const char* hex = "0123456789abcdef";
        std::string text;
        for (DWORD i = 0; i < size; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
        return text;
    }
    // Exports the store (with its keys) to a file; empty text and the error when it fails.
    std::string Export(HCERTSTORE s, DWORD flags, DWORD* error = nullptr) {
        CRYPT_DATA_BLOB blob{0, nullptr};
        if (!PFXExportCertStoreEx(s, &blob, nullptr, nullptr, flags)) {
            if (error) *error = GetLastError();
            return {};
        }
        Bytes bytes(blob.cbData);
        blob.pbData = bytes.data();
        EXPECT_TRUE(PFXExportCertStoreEx(s, &blob, nullptr, nullptr, flags));
        bytes.resize(blob.cbData);
        const std::string path = work_ + "/export" + std::to_string(++exports_) + ".p12";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // A memory store linking one certificate, as a single certificate is exported.
    HCERTSTORE Single(PCCERT_CONTEXT c) {
        HCERTSTORE m = Keep(CertOpenStore(CERT_STORE_PROV_MEMORY, kEncoding, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
        EXPECT_TRUE(CertAddCertificateLinkToStore(m, c, CERT_STORE_ADD_ALWAYS, nullptr));
        return m;
    }
    std::string Info(const std::string& p12) {
        return RunTool("openssl pkcs12 -info -nodes -passin pass: -in '" + p12 + "' 2>&1");
    }

    korvo::test::ScopedHostRoot root_;
    std::string work_;
    std::vector<HCERTSTORE> stores_;
    std::vector<PCCERT_CONTEXT> contexts_;
    int exports_ = 0;
};

TEST_F(CertStore, SystemStoreIsCreatedOnOpenAndFoundByNameWithoutCase) {
    SetLastError(0);
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"Korvo Test"),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HCERTSTORE created = OpenSystem(u"Korvo Test");
    ASSERT_NE(created, nullptr);
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    ASSERT_TRUE(CertAddCertificateContextToStore(created, FromPem(a.cert), CERT_STORE_ADD_NEW, nullptr));

    HCERTSTORE again = OpenSystem(u"KORVO test", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Thumbprints(again), std::vector<std::string>{korvo::test::OpenSslThumbprint(a.cert)});
    // The current user's store of that name is another store.
    EXPECT_TRUE(Thumbprints(OpenSystem(u"Korvo Test", CERT_SYSTEM_STORE_CURRENT_USER)).empty());
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, 0, u"Korvo Test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

// A process that has ended: its pid is free until the system hands it out again.
pid_t EndedProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST_F(CertStore, OpeningRemovesTheNewFilesOfKilledWriters) {
    HCERTSTORE created = OpenSystem(u"Korvo Test");
    ASSERT_NE(created, nullptr);
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    ASSERT_TRUE(CertAddCertificateContextToStore(created, FromPem(a.cert), CERT_STORE_ADD_NEW, nullptr));
    const std::string thumb = korvo::test::OpenSslThumbprint(a.cert);
    const std::string folder = pal::hostroot::CertStores() + "/LocalMachine/korvo test";
    const std::string keys = pal::hostroot::MachineKeys();
    std::filesystem::create_directories(keys);
    const std::string dead = std::to_string(EndedProcess());
    const std::string live = std::to_string(getpid());
    struct Case {
        std::string path;
        bool kept;
    };
    const std::vector<Case> cases = {
        {folder + "/index.new" + dead, false},
        {folder + "/" + thumb + ".cer.new" + dead, false},
        {keys + "/c1.key.new" + dead, false},
        {folder + "/index.new" + live, true},  // a writer of this process may be on its way to the rename
        {folder + "/index.newer", true},
        {folder + "/x.new", true},
    };
    for (const Case& c : cases) std::ofstream(c.path) << "partial";

    ASSERT_NE(OpenSystem(u"Korvo Test"), nullptr);
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), c.kept) << c.path;
    EXPECT_EQ(Thumbprints(OpenSystem(u"Korvo Test")), std::vector<std::string>{thumb});
}

TEST_F(CertStore, KeepsInsertionOrderOneCopyEachAndSeesOthersOnlyWhenResyncing) {
    const std::vector<CertFiles> certs = {korvo::test::MakeCert(work_, "c"), korvo::test::MakeCert(work_, "a"),
                                          korvo::test::MakeCert(work_, "b")};
    HCERTSTORE reader = OpenSystem(u"Ordered");
    HCERTSTORE writer = OpenSystem(u"Ordered");
    std::vector<std::string> expected;
    for (const auto& c : certs) {
        ASSERT_TRUE(CertAddCertificateContextToStore(writer, FromPem(c.cert),
                                                     CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
        expected.push_back(korvo::test::OpenSslThumbprint(c.cert));
    }
    // Adding the first again replaces it in its place.
    ASSERT_TRUE(CertAddCertificateContextToStore(writer, FromPem(certs[0].cert), CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(Thumbprints(writer), expected);
    SetLastError(0);
    EXPECT_FALSE(CertAddCertificateContextToStore(writer, FromPem(certs[1].cert), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);

    EXPECT_TRUE(Thumbprints(reader).empty());  // as read when it was opened
    ASSERT_TRUE(CertControlStore(reader, 0, CERT_STORE_CTRL_AUTO_RESYNC, nullptr));
    EXPECT_EQ(Thumbprints(reader), expected);
}

TEST_F(CertStore, FindsExistingDeletesAndForgetsFiles) {
    const CertFiles a = korvo::test::MakeCert(work_, "a"), b = korvo::test::MakeCert(work_, "b");
    HCERTSTORE s = OpenSystem(u"Deleting");
    ASSERT_TRUE(CertAddCertificateContextToStore(s, FromPem(a.cert), CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddCertificateContextToStore(s, FromPem(b.cert), CERT_STORE_ADD_NEW, nullptr));

    PCCERT_CONTEXT free = FromPem(a.cert);
    PCCERT_CONTEXT found = CertFindCertificateInStore(s, kEncoding, 0, CERT_FIND_EXISTING, free, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->hCertStore, s);
    EXPECT_EQ(Hash(found), korvo::test::OpenSslThumbprint(a.cert));
    ASSERT_TRUE(CertDeleteCertificateFromStore(found));  // frees `found`

    SetLastError(0);
    EXPECT_EQ(CertFindCertificateInStore(s, kEncoding, 0, CERT_FIND_EXISTING, free, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(Thumbprints(OpenSystem(u"Deleting")), std::vector<std::string>{korvo::test::OpenSslThumbprint(b.cert)});
    EXPECT_FALSE(std::filesystem::exists(pal::hostroot::CertStores() + "/LocalMachine/deleting/" +
                                         korvo::test::OpenSslThumbprint(a.cert) + ".cer"));
}

TEST_F(CertStore, ImportedKeyLivesInTheMachineKeySetAndTravelsWithTheExport) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    const std::string p12 = korvo::test::MakePkcs12(a, work_, "a", "Server A");
    HCERTSTORE imported = Import(p12, CRYPT_EXPORTABLE | CRYPT_MACHINE_KEYSET);
    ASSERT_NE(imported, nullptr);
    PCCERT_CONTEXT cert = Keep(CertEnumCertificatesInStore(imported, nullptr));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(Hash(cert), korvo::test::OpenSslThumbprint(a.cert));

    std::vector<std::filesystem::path> keys;
    for (const auto& e : std::filesystem::directory_iterator(pal::hostroot::MachineKeys())) keys.push_back(e.path());
    ASSERT_EQ(keys.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(keys[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Through a system store and back: the key and the friendly name go along.
    HCERTSTORE s = OpenSystem(u"Keyed");
    ASSERT_TRUE(CertAddCertificateContextToStore(s, cert, CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, nullptr));
    PCCERT_CONTEXT stored = Keep(CertEnumCertificatesInStore(OpenSystem(u"Keyed"), nullptr));
    ASSERT_NE(stored, nullptr);
    const std::string out = Export(Single(stored), EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY);
    ASSERT_FALSE(out.empty());
    const std::string info = Info(out);
    EXPECT_NE(info.find("friendlyName: Server A"), std::string::npos) << info;
    EXPECT_NE(info.find("BEGIN PRIVATE KEY"), std::string::npos) << info;
    EXPECT_EQ(RunTool("openssl pkcs12 -in '" + out + "' -nocerts -nodes -passin pass: | openssl pkey -pubout"),
              RunTool("openssl pkey -pubout -in '" + a.key + "'"));
}

TEST_F(CertStore, KeysThatMayNotLeaveFailTheExportOnlyWhenAskedToReport) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    HCERTSTORE imported = Import(korvo::test::MakePkcs12(a, work_, "a"), CRYPT_MACHINE_KEYSET);
    ASSERT_NE(imported, nullptr);
    DWORD error = 0;
    EXPECT_TRUE(Export(imported, EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY, &error).empty());
    EXPECT_EQ(error, NTE_BAD_KEY_STATE);
    const std::string out = Export(imported, EXPORT_PRIVATE_KEYS);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(Info(out).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CertStore, ImportRefusesWhatIsNoBundleOrHasAnotherPassword) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    const std::string locked = work_ + "/locked.p12";
    RunTool("openssl pkcs12 -export -in '" + a.cert + "' -inkey '" + a.key + "' -out '" + locked +
            "' -passout pass:secret");
    struct Case {
        std::string file;
        const char16_t* password;
        DWORD error;  // 0: imports
    } cases[] = {
        {locked, u"", ERROR_INVALID_PASSWORD},
        {locked, u"secret", 0},
        {a.cert, u"", CRYPT_E_BAD_ENCODE},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        HCERTSTORE s = Import(c.file, CRYPT_EXPORTABLE, c.password);
        EXPECT_EQ(s != nullptr, c.error == 0) << c.file;
        if (c.error) {
            EXPECT_EQ(GetLastError(), c.error) << c.file;
        }
    }
    // A bundle with a key only gives an empty store.
    HCERTSTORE keyOnly = Import(korvo::test::MakePkcs12(a, work_, "keyonly", {}, true), CRYPT_EXPORTABLE);
    ASSERT_NE(keyOnly, nullptr);
    EXPECT_TRUE(Thumbprints(keyOnly).empty());
}

TEST_F(CertStore, ExportReportsTheSizeOfAShortBuffer) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    HCERTSTORE s = Single(FromPem(a.cert));
    CRYPT_DATA_BLOB blob{0, nullptr};
    ASSERT_TRUE(PFXExportCertStoreEx(s, &blob, nullptr, nullptr, 0));
    const DWORD size = blob.cbData;
    Bytes small(size - 1);
    blob = {size - 1, small.data()};
    EXPECT_FALSE(PFXExportCertStoreEx(s, &blob, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(blob.cbData, size);
}

TEST_F(CertStore, FriendlyNameIsInheritedOnReplaceAndKeptInTheStoreFiles) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    HCERTSTORE imported = Import(korvo::test::MakePkcs12(a, work_, "a", "First"), CRYPT_EXPORTABLE);
    PCCERT_CONTEXT named = Keep(CertEnumCertificatesInStore(imported, nullptr));
    HCERTSTORE s = OpenSystem(u"Named");
    ASSERT_TRUE(CertAddCertificateContextToStore(s, named, CERT_STORE_ADD_NEW, nullptr));

    const std::vector<std::pair<DWORD, bool>> cases = {
        {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true},  // the plain copy inherits the name
        {CERT_STORE_ADD_REPLACE_EXISTING, false},                    // the plain copy replaces it
    };
    for (const auto& [disposition, keepsName] : cases) {
        ASSERT_TRUE(CertAddCertificateContextToStore(s, FromPem(a.cert), disposition, nullptr));
        PCCERT_CONTEXT stored = Keep(CertEnumCertificatesInStore(OpenSystem(u"Named"), nullptr));
        const std::string info = Info(Export(Single(stored), 0));
        EXPECT_EQ(info.find("friendlyName: First") != std::string::npos, keepsName) << disposition << info;
    }

    // A name set on a context of the store reaches the store's files.
    PCCERT_CONTEXT stored = Keep(CertEnumCertificatesInStore(s, nullptr));
    const std::u16string name = u"Renamed";
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((name.size() + 1) * 2),
                         reinterpret_cast<BYTE*>(const_cast<char16_t*>(name.c_str()))};
    ASSERT_TRUE(CertSetCertificateContextProperty(stored, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    PCCERT_CONTEXT reread = Keep(CertEnumCertificatesInStore(OpenSystem(u"Named"), nullptr));
    EXPECT_NE(Info(Export(Single(reread), 0)).find("friendlyName: Renamed"), std::string::npos);
}

TEST_F(CertStore, ThumbprintAndValidityDates) {
    const CertFiles valid = korvo::test::MakeCert(work_, "valid", -1, 30);
    const CertFiles expired = korvo::test::MakeCert(work_, "expired", -30, -1);
    const CertFiles future = korvo::test::MakeCert(work_, "future", 2, 30);
    EXPECT_EQ(Hash(FromPem(valid.cert)), korvo::test::OpenSslThumbprint(valid.cert));
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, FromPem(valid.cert)->pCertInfo), 0);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, FromPem(expired.cert)->pCertInfo), 1);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, FromPem(future.cert)->pCertInfo), -1);
    // An explicit time: the expired one was valid ten days ago.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t past = ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) -
                               10ULL * 86400 * 10000000;
    FILETIME then{static_cast<DWORD>(past), static_cast<DWORD>(past >> 32)};
    EXPECT_EQ(CertVerifyTimeValidity(&then, FromPem(expired.cert)->pCertInfo), 0);
}

TEST_F(CertStore, EveryOpeningShowsEachCertificatesOwnFields) {
    const struct {
        const char* name;
        int from, to;
        LONG validity;
    } certificates[] = {{"valid", -1, 30, 0}, {"expired", -30, -1, 1}, {"future", 2, 30, -1}};
    std::map<std::string, std::pair<std::string, LONG>> expected;  // by thumbprint: the name and the validity
    HCERTSTORE store = OpenSystem(u"Fields");
    for (const auto& c : certificates) {
        const CertFiles files = korvo::test::MakeCert(work_, c.name, c.from, c.to);
        ASSERT_TRUE(CertAddCertificateContextToStore(store, FromPem(files.cert), CERT_STORE_ADD_NEW, nullptr));
        expected[korvo::test::OpenSslThumbprint(files.cert)] = {c.name, c.validity};
    }
    // The first opening reads the certificates, the later ones find them read.
    for (int opening = 0; opening < 3; ++opening) {
        HCERTSTORE again = OpenSystem(u"Fields");
        std::size_t seen = 0;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(again, nullptr); c;
             c = CertEnumCertificatesInStore(again, c), ++seen) {
            const auto it = expected.find(Hash(c));
            ASSERT_NE(it, expected.end());
            const CERT_NAME_BLOB& subject = c->pCertInfo->Subject;
            const std::string subjectBytes(reinterpret_cast<const char*>(subject.pbData), subject.cbData);
            EXPECT_NE(subjectBytes.find(it->second.first), std::string::npos) << it->second.first;
            EXPECT_EQ(CertVerifyTimeValidity(nullptr, c->pCertInfo), it->second.second) << it->second.first;
        }
        EXPECT_EQ(seen, expected.size());
    }
}

TEST_F(CertStore, RefusesBytesThatAreNotExactlyOneCertificate) {
    const CertFiles a = korvo::test::MakeCert(work_, "a");
    Bytes der = korvo::test::DerOf(a.cert);
    der.push_back(0);
    const std::vector<Bytes> cases = {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, der};
    for (const auto& bytes : cases) {
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(kEncoding, bytes.data(), static_cast<DWORD>(bytes.size())), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    }
}

TEST_F(CertStore, InjectedFailuresReachTheCaller) {
    pal::crypto::InjectCryptFault(pal::crypto::CryptCall::OpenStore, ERROR_ACCESS_DENIED, 1, u"Korvo Faulty");
    EXPECT_NE(OpenSystem(u"Other"), nullptr);
    EXPECT_EQ(OpenSystem(u"Korvo Faulty"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_NE(OpenSystem(u"Korvo Faulty"), nullptr);
    pal::crypto::InjectCryptFault(pal::crypto::CryptCall::PfxExport, NTE_FAIL, 1);
    DWORD error = 0;
    EXPECT_TRUE(Export(Single(FromPem(korvo::test::MakeCert(work_, "a").cert)), 0, &error).empty());
    EXPECT_EQ(error, NTE_FAIL);
}

}  // namespace
