// Secure strings, byte arrays, late-loaded functions and the certificate and
// store classes, against certificates and bundles made by outside tools.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include <ntsecapi.h>
#include <wincrypt.h>

#include "Basekit/crypto/cs/byte_array.h"
#include "Basekit/crypto/cs/late_load.h"
#include "Basekit/crypto/cs/secure_string.h"
#include "Basekit/crypto/cs/x509.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Pal/loader/loader.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using korvo::test::WhatOf;

bool BufferHolds(const cs::SecureString& s, const std::u16string& text) {
    const char16_t* data = s.Buffer()->Data();
    return std::u16string(data, text.size()) == text;
}

// ---- secure strings ----

TEST(SecureString, SizeIsRoundedToWholeUnitsAndTextReadsBackToItsFirstZero) {
    struct Case {
        std::u16string text;
        std::size_t bytes;
        std::u16string read;
    } cases[] = {
        {u"", 32, u""},
        {std::u16string(15, u'x'), 32, std::u16string(15, u'x')},
        {std::u16string(16, u'y'), 64, std::u16string(16, u'y')},
        {std::u16string(17, u'z'), 64, std::u16string(17, u'z')},
        {std::u16string(u"pass\0word", 9), 32, u"pass"},
    };
    for (const auto& c : cases) {
        auto s = cs::SecureString::Create(c.text);
        EXPECT_EQ(s->Buffer()->SizeInBytes(), c.bytes) << c.text.size();
        EXPECT_EQ(s->Buffer()->IsProtected(), !c.text.empty()) << c.text.size();
        EXPECT_EQ(s->GetText(), c.read);
        EXPECT_EQ(s->GetText(), c.read);  // protected again after the first read
    }
}

TEST(SecureString, ProtectedBufferDoesNotHoldTheText) {
    const std::u16string secret = u"correct horse battery staple";
    auto s = cs::SecureString::Create(secret);
    EXPECT_FALSE(BufferHolds(*s, secret));
    s->UnprotectMemory();
    EXPECT_TRUE(BufferHolds(*s, secret));
    s->ProtectMemory();
    EXPECT_FALSE(BufferHolds(*s, secret));
}

// Runs in a process of its own, where nothing has been resolved yet.
KORVO_TEST_CHILD(protect_without_encryption) {
    const std::u16string secret = u"secret";
    cs::SecureString s(boost::make_shared<cs::BSTR>(secret));
    {
        pal::ScopedExportRemoval gone("advapi32.dll", "SystemFunction040");
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string what = WhatOf([&] { s.ProtectMemory(); });
            if (what.find("Failed to load function 'SystemFunction040' from 'advapi32.dll'.") == std::string::npos)
                return 1;
            if (s.Buffer()->IsProtected() || !BufferHolds(s, secret)) return 2;
        }
        if (WhatOf([&] { s.GetText(); }).empty() || !BufferHolds(s, secret)) return 3;
    }
    s.ProtectMemory();  // found once it is back
    if (!s.Buffer()->IsProtected() || BufferHolds(s, secret)) return 4;
    return s.GetText() == secret ? 0 : 5;
}

TEST(SecureString, MissingEncryptionFailsEachTimeAndLeavesTheTextReadable) {
    korvo::test::ChildProcess child("protect_without_encryption");
    EXPECT_EQ(child.Wait(), 0);
}

// Counts the calls of the encryption found by name.
std::atomic<int> g_encryptCalls{0};
NTSTATUS CountingEncrypt(PVOID memory, ULONG size, ULONG options) {
    ++g_encryptCalls;
    return SystemFunction040(memory, size, options);
}

KORVO_TEST_CHILD(resolve_from_threads) {
    pal::ScopedExportRemoval original("advapi32.dll", "SystemFunction040");
    pal::RegisterExport("advapi32.dll", "SystemFunction040",
                        reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&CountingEncrypt)));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            try {
                if (cs::SecureString::Create(u"together")->GetText() != u"together") ++failures;
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    if (failures != 0 || g_encryptCalls != 16) return 1;
    // Resolved once and kept: with the name gone, protection still works.
    pal::RemoveExport("advapi32.dll", "SystemFunction040");
    if (cs::SecureString::Create(u"after")->GetText() != u"after") return 2;
    return g_encryptCalls == 18 ? 0 : 3;
}

TEST(SecureString, ThreadsStartingTogetherShareOneResolution) {
    korvo::test::ChildProcess child("resolve_from_threads");
    EXPECT_EQ(child.Wait(), 0);
}

TEST(LateLoad, StatusTranslationAndLibraries) {
    EXPECT_EQ(cs::NtStatusToWinError(STATUS_INVALID_PARAMETER), ERROR_INVALID_PARAMETER);
    EXPECT_NE(cs::LoadAdvapi32(), nullptr);
    EXPECT_NE(cs::LoadSspiCli(), nullptr);
}

// A library of this test, the loads of it and the missing functions it told of.
constexpr char kTestLibrary[] = "korvo_late_test.dll";
int g_loads = 0;
int g_missing = 0;
bool g_libraryThere = true;
bool g_loadThrows = false;

HMODULE LoadTestLibrary() {
    ++g_loads;
    if (g_loadThrows) throw std::runtime_error("the loader failed");
    return g_libraryThere ? LoadLibraryA(kTestLibrary) : nullptr;
}
void CountMissing() { ++g_missing; }
int Answer() { return 42; }

class LateFunction : public ::testing::Test {
protected:
    LateFunction() {
        pal::RegisterModule(kTestLibrary);
        g_loads = g_missing = 0;
        g_libraryThere = true;
        g_loadThrows = false;
    }
    ~LateFunction() override { pal::RemoveExport(kTestLibrary, "Answer"); }

    static void Offer() {
        pal::RegisterExport(kTestLibrary, "Answer", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&Answer)));
    }
};

TEST_F(LateFunction, FindLooksUpOnceAndAMissingFunctionStaysMissingUntilForgotten) {
    cs::LateFunction answer(kTestLibrary, "Answer", &LoadTestLibrary, &CountMissing);
    EXPECT_EQ(answer.Find(), nullptr);
    EXPECT_EQ(g_missing, 1);
    Offer();
    EXPECT_EQ(answer.Find(), nullptr) << "missing, as it was when looked up";
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(g_missing, 1);
    answer.Forget();
    ASSERT_NE(answer.FindAs<int()>(), nullptr);
    EXPECT_EQ(answer.FindAs<int()>()(), 42);
    EXPECT_EQ(g_loads, 2);
    EXPECT_EQ(g_missing, 1);
}

TEST_F(LateFunction, FindOfAMissingLibraryIsNullAndAFailedLoadIsTriedAgain) {
    Offer();
    cs::LateFunction absent(kTestLibrary, "Answer", &LoadTestLibrary, &CountMissing);
    g_libraryThere = false;
    EXPECT_EQ(absent.Find(), nullptr);
    g_libraryThere = true;
    EXPECT_EQ(absent.Find(), nullptr);
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(g_missing, 0) << "the loader tells of a missing library";

    cs::LateFunction failing(kTestLibrary, "Answer", &LoadTestLibrary);
    g_loadThrows = true;
    EXPECT_EQ(WhatOf([&] { failing.Find(); }), "the loader failed");
    g_loadThrows = false;
    EXPECT_NE(failing.Find(), nullptr);
    EXPECT_EQ(g_loads, 3);
}

TEST_F(LateFunction, ResolveFailsUntilTheFunctionIsThereAndThenKeepsIt) {
    cs::LateFunction answer(kTestLibrary, "Answer", &LoadTestLibrary);
    EXPECT_EQ(WhatOf([&] { answer.Resolve(); }),
              "The specified procedure could not be found.\nFailed to load function 'Answer' from "
              "'korvo_late_test.dll'.\n--tr:Error code: 0x0000007f");
    Offer();
    EXPECT_EQ(answer.As<int()>()(), 42);
    pal::RemoveExport(kTestLibrary, "Answer");
    EXPECT_EQ(answer.As<int()>()(), 42) << "resolved once and kept";
    EXPECT_EQ(g_loads, 2);
}

// ---- byte arrays ----

TEST(ByteArray, SizesNullDataAndIndexChecks) {
    EXPECT_EQ(cs::ByteArray(0).Size(), 0u);
    EXPECT_EQ(cs::ByteArray(3).Bytes(), (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(WhatOf([] { cs::ByteArray(-1); }), "ByteArray::ByteArray(): Incorreect parameter <size: less than zero>");
    EXPECT_EQ(WhatOf([] { cs::ByteArray::Create(nullptr, 4); }),
              "ByteArray::Create(): Incorrect parameter <data: {null}>");
    const char data[] = {1, 2, 3};
    auto array = cs::ByteArray::Create(data, 3);
    EXPECT_EQ((*array)[2], 3);
    EXPECT_THROW((*array)[3], std::out_of_range);
}

// ---- certificates and stores ----

class X509 : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = root_.Path() + "/work";
        std::filesystem::create_directories(work_);
    }
    static cs::X509CertificatePtr FromPem(const std::string& pem) {
        const auto der = korvo::test::DerOf(pem);
        return boost::make_shared<cs::X509Certificate>(der.data(), static_cast<DWORD>(der.size()));
    }
    static cs::ByteArrayPtr Bytes(const std::string& path) {
        const auto bytes = korvo::test::FileBytes(path);
        return cs::ByteArray::Create(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    std::string Write(const cs::ByteArrayPtr& bytes) {
        const std::string path = work_ + "/blob" + std::to_string(++files_) + ".p12";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->Data()), bytes->Size());
        return path;
    }
    static std::string Info(const std::string& p12) {
        return korvo::test::RunTool("openssl pkcs12 -info -nodes -passin pass: -in '" + p12 + "' 2>&1");
    }

    korvo::test::ScopedHostRoot root_;
    std::string work_;
    int files_ = 0;
};

TEST_F(X509, StoreNumbersAndTheirNames) {
    for (int bad : {0, 12, -1})
        EXPECT_EQ(WhatOf([&] { cs::X509Store::Create(bad); }), "X509Store::Create(): Incorrect parameter <storeName>");
    const char* names[] = {"AddressBook",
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
    for (int n = 1; n <= 11; ++n) {
        auto store = cs::X509Store::Create(n);
        EXPECT_EQ(store->Name(), names[n - 1]);
        EXPECT_EQ(store->Location(), cs::X509StoreLocation::LocalMachine);
        EXPECT_EQ(store->Handle(), nullptr);
    }
    EXPECT_EQ(WhatOf([] { cs::X509Store::Create(HCERTSTORE{nullptr}); }),
              "X509Store::Create(): Incorrect parameter <handle>");
}

TEST_F(X509, OpeningTheProductStoresCreatesThem) {
    for (const char16_t* name : {u"Korvo Lumeris Certificates", u"Korvo Lumeris Client Certificates",
                                 u"Korvo Lumeris Pre-generated Certificates"}) {
        EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, name),
                  nullptr);
    }
    for (int n : {9, 10, 11}) {
        auto store = cs::X509Store::Create(n);
        store->Open();
        EXPECT_NE(store->Handle(), nullptr);
        EXPECT_EQ(store->Certificates()->Count(), 0u);
        const std::u16string name(store->Name().begin(), store->Name().end());
        HCERTSTORE existing = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                            CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG,
                                            name.c_str());
        EXPECT_NE(existing, nullptr) << store->Name();
        CertCloseStore(existing, 0);
    }
}

KORVO_TEST_CHILD(import_into_server_store) {
    const auto bytes = korvo::test::FileBytes(args.at(0));
    auto certificate = cs::X509Certificate::LoadCertificateFromBlob(
        cs::ByteArray::Create(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    auto store = cs::X509Store::Create(cs::X509StoreName::KorvoCertificates);
    store->Open();
    store->Add(certificate);
    return 0;
}

TEST_F(X509, AnotherProcessesImportIsSeenAndExportsWithItsKey) {
    const auto files = korvo::test::MakeCert(work_, "server");
    const std::string p12 = korvo::test::MakePkcs12(files, work_, "server", "Server");
    auto store = cs::X509Store::Create(9);
    store->Open();
    EXPECT_EQ(store->Certificates()->Count(), 0u);

    korvo::test::ChildProcess child("import_into_server_store", {p12});
    ASSERT_EQ(child.Wait(), 0);

    auto certificates = store->Certificates();
    ASSERT_EQ(certificates->Count(), 1u);
    auto certificate = certificates->At(0);
    EXPECT_EQ(certificate->Thumbprint(), korvo::test::OpenSslThumbprint(files.cert));
    const std::string exported = Write(certificate->ExportToBlob());
    const std::string info = Info(exported);
    EXPECT_NE(info.find("BEGIN PRIVATE KEY"), std::string::npos) << info;
    EXPECT_NE(info.find("friendlyName: Server"), std::string::npos) << info;
    EXPECT_EQ(korvo::test::RunTool("openssl pkcs12 -in '" + exported +
                                   "' -nocerts -nodes -passin pass: | "
                                   "openssl pkey -pubout"),
              korvo::test::RunTool("openssl pkey -pubout -in '" + files.key + "'"));
}

TEST_F(X509, UnexportableKeyFailsTheExport) {
    const auto files = korvo::test::MakeCert(work_, "locked");
    const auto bytes = korvo::test::FileBytes(korvo::test::MakePkcs12(files, work_, "locked"));
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    HCERTSTORE imported = PFXImportCertStore(&blob, u"", CRYPT_MACHINE_KEYSET);  // not exportable
    ASSERT_NE(imported, nullptr);
    auto store = cs::X509Store::Create(imported);
    CertCloseStore(imported, 0);
    auto certificate = store->Certificates()->At(0);
    try {
        certificate->ExportToBlob();
        ADD_FAILURE() << "exported a certificate whose key may not leave";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), NTE_BAD_KEY_STATE);
        EXPECT_NE(std::string(e.what()).find(
                      "X509Certificate::ExportToBlob(): Failed to calculate needed size for exported certificate"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(X509, AddingAgainKeepsTheFriendlyNameAndRemovingAnAbsentOneDoesNothing) {
    const auto a = korvo::test::MakeCert(work_, "a"), b = korvo::test::MakeCert(work_, "b");
    auto named = cs::X509Certificate::LoadCertificateFromBlob(Bytes(korvo::test::MakePkcs12(a, work_, "a", "Named")));
    auto store = cs::X509Store::Create(10);
    store->Open();
    store->Add(named);
    store->Add(FromPem(a.cert));  // the same certificate without properties
    store->Remove(FromPem(b.cert));
    auto certificates = store->Certificates();
    ASSERT_EQ(certificates->Count(), 1u);
    EXPECT_NE(Info(Write(certificates->At(0)->ExportToBlob())).find("friendlyName: Named"), std::string::npos);
    store->Remove(FromPem(a.cert));
    EXPECT_EQ(store->Certificates()->Count(), 0u);
}

TEST_F(X509, ThumbprintsAndTheirLookUp) {
    const auto a = korvo::test::MakeCert(work_, "a"), b = korvo::test::MakeCert(work_, "b");
    auto collection = boost::make_shared<cs::X509CertificateCollection>();
    collection->Add(FromPem(a.cert));
    collection->Add(FromPem(b.cert));
    const std::string thumb = korvo::test::OpenSslThumbprint(b.cert);
    EXPECT_EQ(collection->At(1)->Thumbprint(), thumb);
    EXPECT_EQ(collection->At(1)->Thumbprint(), thumb);
    std::string upper = thumb;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& key : {thumb, upper}) {
        auto found = collection->FindByThumbprint(key);
        ASSERT_EQ(found->Count(), 1u) << key;
        EXPECT_EQ(found->At(0), collection->At(1));
    }
    EXPECT_EQ(collection->FindByThumbprint(std::string(40, '0'))->Count(), 0u);
    EXPECT_EQ(WhatOf([] { cs::X509CertificateCollection().At(0); }),
              "X509CertificateCollection::At(): Index out of a list range.");
    EXPECT_EQ(WhatOf([&] { collection->Add(nullptr); }),
              "X509CertificateCollection::Add(): Incorrect parameter <certificate: {null}>");
}

TEST_F(X509, BlobsWithoutCertificatesAndObjectsWithoutOwners) {
    const auto a = korvo::test::MakeCert(work_, "a");
    EXPECT_EQ(
        WhatOf([&] {
            cs::X509Certificate::LoadCertificateFromBlob(Bytes(korvo::test::MakePkcs12(a, work_, "keyonly", {}, true)));
        }),
        "X509Certificate::LoadCertificateFromBlob(): Imported certificate storage is empty");
    EXPECT_EQ(WhatOf([] { cs::X509Store::ImportStore(nullptr, u""); }),
              "X509Store::ImportStore(): Incorrect parameter <data: {null}>");
    const char junk[] = "not a bundle";
    EXPECT_NE(WhatOf([&] {
                  cs::X509Store::ImportStore(cs::ByteArray::Create(junk, sizeof junk), u"");
              }).find("X509Store::ImportStore(): Failed to call PFXImportCertStore."),
              std::string::npos);
    const auto der = korvo::test::DerOf(a.cert);
    cs::X509Certificate unowned(der.data(), static_cast<DWORD>(der.size()));
    EXPECT_THROW(unowned.ExportToBlob(), boost::bad_weak_ptr);
    auto store = cs::X509Store::Create(9);
    EXPECT_EQ(WhatOf([&] { store->Add(FromPem(a.cert)); }), "X509Store::Add(): X509 store handle is invalid.");
    store->Open();
    EXPECT_EQ(WhatOf([&] { store->Remove(nullptr); }), "X509Store::Remove(): Incorrect parameter <cert: {null}>");
}

}  // namespace
