// Certificates, keys and PKCS #12 bundles checked against the openssl command
// line; the module's providers and digest.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/logging/memory_receiver.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;
namespace ossl = crypto::openssl;

namespace {

using korvo::test::ReadText;

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    const auto b = korvo::test::FileBytes(path);
    return {b.begin(), b.end()};
}

std::string Upper(std::string s) {
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Two unrelated pairs of certificate and key, so that a signature can also be checked against the
// wrong key. They are made once and shared, as is the folder, so tests must leave them unchanged
// and give their own files distinct names.
class OpensslTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(
            (std::filesystem::temp_directory_path() / ("korvo_ossl_" + std::to_string(::getpid()))).string());
        std::filesystem::create_directories(*dir_);
        files_ = new korvo::test::CertFiles(korvo::test::MakeCert(*dir_, "alpha"));
        other_ = new korvo::test::CertFiles(korvo::test::MakeCert(*dir_, "beta"));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete files_;
        delete other_;
    }
    static std::string* dir_;
    static korvo::test::CertFiles* files_;
    static korvo::test::CertFiles* other_;
};
std::string* OpensslTest::dir_ = nullptr;
korvo::test::CertFiles* OpensslTest::files_ = nullptr;
korvo::test::CertFiles* OpensslTest::other_ = nullptr;

TEST_F(OpensslTest, CertificatesReadWriteAndFingerprintAsTheCommandLineDoes) {
    const auto cert = ossl::CX509::FromPem(ReadText(files_->cert));
    ASSERT_TRUE(cert);
    const std::string print = cert->GetFingerprint();
    EXPECT_EQ(print, Upper(korvo::test::OpenSslThumbprint(files_->cert)));
    // 40 hex digits are the 20 bytes of a SHA-1 digest; the SHA-256 fingerprint further down has
    // 32 bytes and so 64 digits.
    EXPECT_EQ(print.size(), 40u);
    EXPECT_EQ(print.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(cert->GetSubjectName(), "/CN=alpha");
    EXPECT_TRUE(cert->IsSelfIssued());

    const auto der = korvo::test::DerOf(files_->cert);
    const auto fromDer = ossl::CX509::FromDer(std::vector<std::uint8_t>(der.begin(), der.end()));
    // The fingerprint is taken over the DER encoding, so it must survive the way through either
    // format.
    EXPECT_EQ(fromDer->GetFingerprint(), print);
    EXPECT_EQ(ossl::CX509::FromPem(cert->ToPem())->GetFingerprint(), print);
    EXPECT_EQ(cert->GetFingerprint(EVP_sha256()).size(), 64u);

    // Empty text is not an error but gives a null pointer, and a wrapper around no certificate
    // gives empty text back.
    EXPECT_FALSE(ossl::CX509::FromPem(""));
    EXPECT_EQ(ossl::CX509::Create(nullptr)->ToPem(), "");
    // The armour is well formed, but "AAAA" decodes to three zero bytes, which are no certificate.
    // The failure thus comes from the content and not from a missing header.
    EXPECT_EQ(WhatOf([] { ossl::CX509::FromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }),
              "Reading PEM failed.\nFailed to convert PEM string to X509 certificate.");
    EXPECT_NE(WhatOf([] {
                  ossl::CX509::FromDer({1, 2, 3});
              }).find("d2i_X509 failed\nFailed to convert DER to X509"),
              std::string::npos);
    X509* copy = ossl::DuplicateX509(cert->Get());
    EXPECT_EQ(ossl::CX509::Create(copy)->GetFingerprint(), print);
}

TEST_F(OpensslTest, SignaturesAndIssuersAreChecked) {
    const auto cert = ossl::CX509::FromPem(ReadText(files_->cert));
    const auto other = ossl::CX509::FromPem(ReadText(other_->cert));
    // The certificate is signed with its own key, so its own public key verifies it.
    EXPECT_NO_THROW(cert->VerifySignature(*cert->GetPublicKey()));
    try {
        cert->VerifySignature(*other->GetPublicKey());
        ADD_FAILURE() << "verified with another key";
    } catch (const ossl::CSslExc& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to verify signature for certificate [/CN=alpha]"),
                  std::string::npos)
            << e.what();
        // rfind with position 0 tests for a prefix: the code has to open the text, while the
        // certificate's name may follow anywhere.
        EXPECT_EQ(std::string(e.what()).rfind("SSL error, code: [", 0), 0u) << e.what();
    }

    // An issuer that differs from the subject only in letter case.
    const std::string caseCert = *dir_ + "/case.crt";
    // Builds a certificate for "Gamma" issued by "gamma" and signed with its own key. The script
    // stands in single quotes for the shell, so the Python text may use double quotes only.
    korvo::test::RunTool(
        "python3 -c '"
        "import datetime\n"
        "from cryptography import x509\n"
        "from cryptography.x509.oid import NameOID\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.asymmetric import ec\n"
        "k = ec.generate_private_key(ec.SECP256R1())\n"
        "n = datetime.datetime.now(datetime.timezone.utc)\n"
        "c = (x509.CertificateBuilder()"
        ".subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, \"Gamma\")]))"
        ".issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, \"gamma\")]))"
        ".public_key(k.public_key()).serial_number(7).not_valid_before(n)"
        ".not_valid_after(n + datetime.timedelta(days=1)).sign(k, hashes.SHA256()))\n"
        "open(\"" +
        caseCert + "\", \"wb\").write(c.public_bytes(serialization.Encoding.PEM))'");
    // OpenSSL's X509_NAME_cmp ignores letter case and would call these names equal, so
    // IsSelfIssued has to compare more strictly than that.
    EXPECT_FALSE(ossl::CX509::FromPem(ReadText(caseCert))->IsSelfIssued());
}

TEST_F(OpensslTest, PrivateKeysWithAndWithoutPasswords) {
    EXPECT_TRUE(ossl::CEvpPrivateKey::FromPem(ReadText(files_->key)));
    const std::string password = "secret";
    EXPECT_TRUE(ossl::CEvpPrivateKey::FromPem(ReadText(files_->key), &password));  // no callback for a plain key

    const std::string encrypted = *dir_ + "/encrypted.key";
    korvo::test::RunTool(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:secret -out '" + encrypted +
        "'");
    const std::string pem = ReadText(encrypted);
    // "encrypted: false" tells that the caller gave no password, not what the PEM holds: this key
    // is encrypted. The call with the long password below reports true for the same text.
    EXPECT_EQ(WhatOf([&] { ossl::CEvpPrivateKey::FromPem(pem); }),
              "No password provided for encrypted PEM.\n--tr:Failed to parse PEM(encrypted: false) .");
    EXPECT_TRUE(ossl::CEvpPrivateKey::FromPem(pem, &password));
    // Longer than the buffer OpenSSL offers a password callback. It has to be refused with a
    // message of its own, not cut short and tried as a wrong password.
    const std::string longPassword(2048, 'p');
    EXPECT_EQ(WhatOf([&] { ossl::CEvpPrivateKey::FromPem(pem, &longPassword); }),
              "The password is too long for the encrypted PEM file.\n--tr:Failed to parse PEM(encrypted: true) .");
    const std::string wrong = "wrong";
    // Only a part is compared, since OpenSSL's own error text may surround it.
    EXPECT_NE(WhatOf([&] { ossl::CEvpPrivateKey::FromPem(pem, &wrong); }).find("Failed to get private key from BIO"),
              std::string::npos);
    EXPECT_EQ(WhatOf([] { ossl::CEvpPrivateKey::FromPem(""); }),
              "PEM string is empty.\n--tr:Failed to parse PEM(encrypted: false) .");
}

TEST_F(OpensslTest, LegacyBundlesParseWithTheLegacyProviderLoadedOnce) {
    const std::string bundle = *dir_ + "/legacy.p12";
    korvo::test::RunTool("openssl pkcs12 -export -legacy -in '" + files_->cert + "' -inkey '" + files_->key +
                         "' -out '" + bundle + "' -passout pass:pw");
    // The capture has to start before the first parse, because the provider is loaded once per
    // process. A test that loaded it earlier in the same run would leave nothing to find here, so
    // this one must stay ahead of other users of legacy bundles.
    logging::scoped_log_capture_t log;
    const auto der = ReadBytes(bundle);
    // The second round must parse with the provider already loaded and log no second entry.
    for (int i = 0; i < 2; ++i) {
        const auto parsed = ossl::CPkcs12::FromDer(der, "pw");
        EXPECT_EQ(parsed->GetCertificate()->GetFingerprint(), Upper(korvo::test::OpenSslThumbprint(files_->cert)));
        EXPECT_TRUE(parsed->GetPrivateKey());
    }
    const std::string text = log.text();
    const auto at = text.find("Entering LEGACY mode. Provider path: [");
    EXPECT_NE(at, std::string::npos) << text;
    // Searching from one past the first match finds only a repeated entry.
    EXPECT_EQ(text.find("Entering LEGACY mode", at + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("Entering DEFAULT mode"), std::string::npos);  // FIPS is off here
}

TEST_F(OpensslTest, IncompleteAndMissingBundlesAreRefused) {
    const std::string certOnly = *dir_ + "/certonly.p12";
    korvo::test::RunTool("openssl pkcs12 -export -nokeys -in '" + files_->cert + "' -out '" + certOnly +
                         "' -passout pass:");
    // FromDer adds a line of its own to the reason, while FromFile passes the same reason on
    // alone.
    EXPECT_EQ(WhatOf([&] { ossl::CPkcs12::FromDer(ReadBytes(certOnly), ""); }),
              "No private key found\nFailed to parse Pkcs12 from der");
    EXPECT_EQ(WhatOf([&] { ossl::CPkcs12::FromFile(certOnly, ""); }), "No private key found");
    const std::string keyOnly = korvo::test::MakePkcs12(*files_, *dir_, "keyonly", "", true);
    EXPECT_EQ(WhatOf([&] { ossl::CPkcs12::FromFile(keyOnly, ""); }), "No certificate found");

    const std::string missing = *dir_ + "/missing.p12";
    EXPECT_NE(WhatOf([&] { ossl::CPkcs12::FromFile(missing, ""); }).find("Unable to open PKCS12 file " + missing),
              std::string::npos);
    // These bytes open a DER sequence of length one and then stop, so decoding fails before a
    // password matters.
    EXPECT_NE(WhatOf([] { ossl::CPkcs12::FromDer({0x30, 0x01}, ""); }).find("d2i_PKCS12 failed"), std::string::npos);

    const std::string whole = korvo::test::MakePkcs12(*files_, *dir_, "whole");
    // The same helper without the key-only flag gives a bundle that parses, so the refusals above
    // come from what those bundles lack.
    const auto parsed = ossl::CPkcs12::FromFile(whole, "");
    EXPECT_EQ(parsed->GetCertificate()->GetFingerprint(), Upper(korvo::test::OpenSslThumbprint(files_->cert)));
}

TEST_F(OpensslTest, CreatedBundlesAreReadByTheCommandLine) {
    const auto cert = ossl::CX509::FromPem(ReadText(files_->cert));
    const auto key = ossl::CEvpPrivateKey::FromPem(ReadText(files_->key));
    const auto bundle = ossl::CPkcs12::Create(*cert, key.get());
    // With a null pointer, i2d_PKCS12 allocates the buffer itself and leaves it to the caller, who
    // must free it with OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(bundle->Get(), &der);
    ASSERT_GT(n, 0);
    const std::string out = *dir_ + "/created.p12";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the command line tool opens it.
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(der), n);
    OPENSSL_free(der);
    // The tool writes part of its report to the error stream, hence the redirection. With -nodes
    // the key is printed unencrypted, which the header searched for below depends on.
    const std::string info = korvo::test::RunTool("openssl pkcs12 -info -nodes -passin pass: -in '" + out + "' 2>&1");
    // The spaces around the equals sign are the tool's own way of printing names, so this check
    // depends on the installed tool.
    EXPECT_NE(info.find("subject=CN = alpha"), std::string::npos) << info;
    EXPECT_NE(info.find("BEGIN PRIVATE KEY"), std::string::npos) << info;
}

TEST(OpensslModule, ProviderPathsJoinAsTheTableSays) {
    struct Case {
        const char* folder;
        const char* name;
        const char* joined;
    };
    // The rows cover a missing and a present trailing backslash, a suffix already there in either
    // case, an empty folder, and a forward slash, which does not count as a trailing separator.
    for (const Case& c :
         {Case{"D:\\ossl", "legacy", "D:\\ossl\\legacy.dll"}, Case{"D:\\ossl\\", "legacy", "D:\\ossl\\legacy.dll"},
          Case{"D:\\ossl", "legacy.dll", "D:\\ossl\\legacy.dll"},
          Case{"D:\\ossl", "LEGACY.DLL", "D:\\ossl\\LEGACY.DLL"}, Case{"", "legacy", "legacy.dll"},
          Case{"D:/ossl/", "legacy", "D:/ossl/\\legacy.dll"}})
        EXPECT_EQ(ossl::JoinProviderPath(c.folder, c.name), c.joined) << c.folder << " " << c.name;
    // No legacy module beside the test program: OpenSSL's own search.
    EXPECT_EQ(ossl::DefaultLegacyProviderPath(), "legacy");
    // Ties the test to the name of its program: renaming the build target means changing this
    // text.
    EXPECT_NE(ossl::GetCurrentModulePath().find("basekit_crypto_openssl_tests"), std::string::npos);
}

TEST(OpensslModule, Sha256OfAbcIsTheStandardVector) {
    const auto digest = ossl::CalcSha256({'a', 'b', 'c'}, {});
    EXPECT_EQ(ossl::ToUpperHex(digest->data(), digest->size()),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // Data and salt are hashed as one stream, so "ab" with salt "c" must equal the digest of "abc"
    // above.
    const auto salted = ossl::CalcSha256({'a', 'b'}, {'c'});
    EXPECT_EQ(*salted, *digest);
}

TEST(OpensslErrors, QueueTextsBecomeTheExceptionText) {
    // The queue is shared by whatever ran earlier on this thread. A leftover entry would replace
    // the "Unknown error" expected next.
    ERR_clear_error();
    EXPECT_EQ(WhatOf([] { ossl::ThrowOpenSslExc("Nothing queued"); }), "'Nothing queued' (Unknown error)");
    BIO* bio = BIO_new_mem_buf("x", 1);
    EXPECT_FALSE(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));  // queues an error
    BIO_free(bio);
    const std::string text = WhatOf([] { ossl::ThrowOpenSslExc("Reading"); });
    EXPECT_EQ(text.rfind("'Reading' (error:", 0), 0u) << text;
    // Building the exception's text has emptied the queue, so an old error cannot turn up in a
    // later message.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // With nothing queued the exception carries code 0.
    EXPECT_EQ(std::string(ossl::CSslExc().what()), "SSL error, code: [0].");
}

// Run under the thread sanitizer: two parses at once share the module.
TEST_F(OpensslTest, TwoThreadsParseBundlesAtOnce) {
    // Run alone, this test also lets both threads race for the first load of the legacy provider.
    // After the legacy test above it is already loaded, and only the parsing overlaps.
    const std::string bundle = *dir_ + "/threads.p12";
    korvo::test::RunTool("openssl pkcs12 -export -legacy -in '" + files_->cert + "' -inkey '" + files_->key +
                         "' -out '" + bundle + "' -passout pass:pw");
    const auto der = ReadBytes(bundle);
    std::atomic<int> parsed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // The threads share the bundle's bytes for reading only. An exception leaving the
            // thread's function would end the whole process, so a failed parse shows as a crash
            // and not as a low count.
            for (int i = 0; i < 3; ++i)
                if (ossl::CPkcs12::FromDer(der, "pw")->GetPrivateKey()) ++parsed;
        });
    for (auto& t : threads) t.join();
    // Two threads with three parses each. The joins above make the count final.
    EXPECT_EQ(parsed.load(), 6);
}

}  // namespace
