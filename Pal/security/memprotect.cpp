// advapi32.dll's in-place memory encryption over OpenSSL, and the module's
// functions that callers find by name.
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Pal/base/winerror.h"
#include "Pal/loader/loader.h"
#include "Pal/security/ntsecapi.h"

namespace {

// AES-256 in XTS mode for buffers of 16 bytes or more (each 16-byte block
// depends on its position; a tail is stolen from the block before it), CTR
// for the 8-byte buffer below that. The key and tweak live for the process.
struct ProcessKey {
    unsigned char xts[64];
    unsigned char tweak[16];
    unsigned char ctr[32];
    unsigned char iv[16];
    bool ready = false;
};

ProcessKey& Key() {
    static ProcessKey key;
    static std::once_flag once;
    std::call_once(once, [] {
        key.ready = RAND_bytes(key.xts, sizeof key.xts) == 1 && RAND_bytes(key.tweak, sizeof key.tweak) == 1 &&
                    RAND_bytes(key.ctr, sizeof key.ctr) == 1 && RAND_bytes(key.iv, sizeof key.iv) == 1 &&
                    std::memcmp(key.xts, key.xts + 32, 32) != 0;
    });
    return key;
}

NTSTATUS Transform(PVOID memory, ULONG size, ULONG options, bool encrypt) {
    if (options != RTL_ENCRYPT_OPTION_SAME_PROCESS) return STATUS_INVALID_PARAMETER;
    if (size % RTL_ENCRYPT_MEMORY_SIZE != 0) return STATUS_INVALID_PARAMETER;
    if (size == 0) return STATUS_SUCCESS;
    if (!memory) return STATUS_INVALID_PARAMETER;
    const ProcessKey& key = Key();
    if (!key.ready) return STATUS_NO_MEMORY;
    auto* data = static_cast<unsigned char*>(memory);
    const bool xts = size >= 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return STATUS_NO_MEMORY;
    NTSTATUS status = STATUS_SUCCESS;
    int out = 0;
    if (EVP_CipherInit_ex(ctx, xts ? EVP_aes_256_xts() : EVP_aes_256_ctr(), nullptr, xts ? key.xts : key.ctr,
                          xts ? key.tweak : key.iv, encrypt ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(size)) != 1 || out != static_cast<int>(size)) {
        status = STATUS_INVALID_PARAMETER;
    }
    EVP_CIPHER_CTX_free(ctx);
    return status;
}

}  // namespace

NTSTATUS SystemFunction040(PVOID memory, ULONG size, ULONG optionFlags) {
    return Transform(memory, size, optionFlags, true);
}

NTSTATUS SystemFunction041(PVOID memory, ULONG size, ULONG optionFlags) {
    return Transform(memory, size, optionFlags, false);
}

int pal::security::RegisterSystemModules() {
    static const int done = [] {
        static const pal::ExportRegistrar exports[] = {
            {"advapi32.dll", "SystemFunction040", &SystemFunction040},
            {"advapi32.dll", "SystemFunction041", &SystemFunction041},
            {"advapi32.dll", "LsaNtStatusToWinError", &LsaNtStatusToWinError},
        };
        static_cast<void>(exports);
        pal::RegisterModule("sspicli.dll");
        return 1;
    }();
    return done;
}
