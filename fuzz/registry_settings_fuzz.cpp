// Settings that the programs read from the registry at start, from any value:
// its type chosen by the first byte, its data the rest, stored as the
// credential key and as the proxy's failure simulator list. The key read is
// the built-in one or one in key form; the list, when the value is text, is
// that text split at ";". Neither reader throws (both are noexcept).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
#include <winreg.h>

#include "Basekit/config/options.h"
#include "Basekit/crypto/xor/xor_cipher.h"
#include "KorvoHvWmiProxy/common/failure_simulator.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/quiet_log.h"

namespace {

void Store(const std::u16string& keyPath, const char16_t* name, DWORD type, const std::uint8_t* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        std::abort();
    if (RegSetValueExW(key, name, 0, type, data, size) != ERROR_SUCCESS) std::abort();
    RegCloseKey(key);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateHostRoot("registry-settings-fuzz");
    fuzz::DropLogEntries();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4096) return 0;
    static constexpr DWORD kTypes[] = {REG_SZ,    REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY,
                                       REG_DWORD, REG_QWORD,     REG_NONE,     0x4B4F};
    const DWORD type = kTypes[data[0] % 8];
    const DWORD bytes = static_cast<DWORD>(size - 1);
    Store(config::GetOptions().ProductRootKey, cryptlib::kCredentialKeyValueName, type, data + 1, bytes);
    Store(wmiproxy::kServiceRegistryKey, u"DebugFailureSimulator", type, data + 1, bytes);

    const std::string key = cryptlib::ReadCredentialKey();
    if (key != cryptlib::kDefaultCredentialKey &&
        !cryptlib::IsCredentialKeyForm(std::u16string(key.begin(), key.end())))
        std::abort();

    wmiproxy::Options().failureSimulator = {"before"};
    wmiproxy::LoadFailureSimulatorOptions();
    const auto& list = wmiproxy::Options().failureSimulator;
    if (list.empty()) std::abort();  // a value read replaces the list only with what it holds
    return 0;
}
