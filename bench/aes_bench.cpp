// AES-256-CBC of whole buffers through the cipher context against OpenSSL's
// EVP on one context, and password-derived keys against PKCS5_PBKDF2_HMAC.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/win/cng.h"
#include "Basekit/crypto/win/win_cipher_context.h"

namespace {

// Times two operations, each once through the cipher context and once through OpenSSL, on matching
// inputs. KeySet packs a fixed key and IV into a blob for the context, and the OpenSSL encryption
// rebuilds the same bytes by formula, so a change to one has to be made in the other. Contexts and
// input buffers are set up ahead of the timed loops, and throughput counts plaintext bytes,
// without the padding.
constexpr std::int32_t kBuffer = 64 * 1024;
// Passed on the OpenSSL side only: the context's call takes no count, so the two derivations
// compare like with like only while its own count equals this one.
constexpr std::uint64_t kIterations = 310000;

crypto::CKeySetPtr KeySet() {
    // The blob is 18 zero bytes, the lengths 32 and 16 as four little-endian bytes each, then 48
    // bytes of key and IV, 74 in all.
    std::vector<std::uint8_t> blob(18, 0);
    for (std::uint8_t b : {32, 0, 0, 0, 16, 0, 0, 0}) blob.push_back(b);
    for (int i = 0; i < 48; ++i) blob.push_back(static_cast<std::uint8_t>(i * 5));
    return boost::make_shared<crypto::CKeySet>(
        boost::make_shared<crypto::CKeySetId>(std::vector<std::uint8_t>(16, 7)), 0, "bench", 1,
        std::vector<crypto::CKeyPtr>{boost::make_shared<crypto::CKey>(crypto::enAESIVKey, blob)},
        std::vector<crypto::CKeySetRepairRecordPtr>{}, FILETIME{});
}

void BM_AesWholeBuffer_korvo(benchmark::State& state) {
    crypto::win::CWinCipherContext context(KeySet());
    std::vector<std::uint8_t> in(kBuffer, 0x5a), out(context.GetOutputSize(kBuffer));
    for (auto _ : state) {
        // Each call duplicates the key, so every buffer starts from the IV.
        benchmark::DoNotOptimize(context.Encrypt(in.data(), kBuffer, out.data()));
    }
    state.SetBytesProcessed(state.iterations() * kBuffer);
}
BENCHMARK(BM_AesWholeBuffer_korvo)->Name("BM_AesWholeBuffer/korvo");

void BM_AesWholeBuffer_openssl(benchmark::State& state) {
    unsigned char key[32], iv[16];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 5);
    // Continues the blob's sequence where the key stops: key[31] is 155 and iv[0] is 160.
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>((32 + i) * 5);
    // 65536 is a multiple of 16, so the padding adds a whole block and the output is 65552 bytes.
    std::vector<std::uint8_t> in(kBuffer, 0x5a), out(kBuffer + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0, tail = 0;
        // Encrypting moves the chaining state on, so the key and IV are set again for each buffer;
        // the key setup is therefore part of the measured time.
        EVP_EncryptInit_ex2(ctx, EVP_aes_256_cbc(), key, iv, nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kBuffer);
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
        benchmark::DoNotOptimize(n + tail);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kBuffer);
}
BENCHMARK(BM_AesWholeBuffer_openssl)->Name("BM_AesWholeBuffer/openssl");

crypto::sec_array_ptr Filled(std::size_t n, std::uint8_t value) {
    auto a = crypto::MakeSecArray(n);
    for (auto& b : *a) b = value;
    return a;
}

void BM_Pbkdf2_korvo(benchmark::State& state) {
    crypto::win::CWinCipherContext context(KeySet());
    const auto password = Filled(12, 'p');
    for (auto _ : state) {
        // Made inside the loop, so its allocation and fill are timed too, unlike the salt on the
        // OpenSSL side.
        crypto::sec_array_ptr salt = Filled(64, 's');
        benchmark::DoNotOptimize(context.DeriveKeyFromPassword(password, "bench", salt, 1));
    }
}
BENCHMARK(BM_Pbkdf2_korvo)->Name("BM_Pbkdf2/korvo")->Unit(benchmark::kMillisecond);

void BM_Pbkdf2_openssl(benchmark::State& state) {
    const std::vector<unsigned char> password(12, 'p'), salt(64, 's');
    // 48 bytes take two SHA-256 blocks of 32, and each block runs the full count: 620000 rounds
    // per call.
    unsigned char out[48];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(kIterations), EVP_sha256(),
                          sizeof(out), out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Pbkdf2_openssl)->Name("BM_Pbkdf2/openssl")->Unit(benchmark::kMillisecond);

}  // namespace
