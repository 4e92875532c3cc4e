/*
 * Loads the OpenSSL providers the process needs and works out which file the legacy one comes
 * from. Instance makes the single module, whose constructor leaves FIPS mode and loads the default
 * provider; EnterLegacyMode adds the legacy provider later, on request. Each load sets its bit in
 * `flags_` only after it succeeds, so a failed one can be tried again. The path functions feed
 * EnterLegacyMode, while CalcSha256 keeps no state in the module.
 */
#include "Basekit/crypto/openssl/module.h"

#include <boost/make_shared.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <windows.h>

#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace crypto::openssl {
namespace {

// The host file to hand to OpenSSL for a provider path: the file itself when
// the path names one, else the path as given (a bare name for OpenSSL's search).
std::string LoadablePath(const std::string& path) {
    const std::string file = pal::HostModuleFile(util::Utf8ToWide(path));
    return file.empty() ? path : file;
}

bool EndsWithDll(const std::string& s) {
    // Without this check the subtraction below would wrap around and substr would throw for a name
    // shorter than the suffix.
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".dll";
}

}  // namespace

std::string JoinProviderPath(const std::string& folder, const std::string& name) {
    std::string out = folder;
    // Only a backslash counts as a trailing separator, so "D:/ossl/" becomes
    // "D:/ossl/\legacy.dll". An empty folder adds none and leaves a relative name.
    if (!out.empty() && out.back() != '\\') out += '\\';
    out += name;
    if (!EndsWithDll(out)) out += ".dll";
    return out;
}

std::string DefaultLegacyProviderPath() {
    // The program's folder, then OpenSSL's own modules folder. (No fixed
    // folder beside them: on the real platform such a folder lies on the
    // current drive where any user may create it.)
    const std::string module = GetCurrentModulePath();
    const auto slash = module.find_last_of("\\/");
    // "C:\app\prog.exe" gives "C:\app". The loop below strips further separators but keeps a last
    // single character, so a root stays a root.
    std::string folder = slash == std::string::npos ? std::string() : module.substr(0, slash);
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/') && folder.size() > 1) folder.pop_back();
    const std::string beside = JoinProviderPath(folder, "legacy");
    if (!pal::HostModuleFile(util::Utf8ToWide(beside)).empty()) return beside;
    return "legacy";
}

COpenSslModule::COpenSslModule() {
    try {
        if (EVP_default_properties_is_fips_enabled(nullptr)) {
            logging::default_section().info("Entering DEFAULT mode");
            if (EVP_default_properties_enable_fips(nullptr, 0) <= 0) ThrowOpenSslExc("Failed to leave FIPS 140-2 mode");
        }
        if (!(flags_ & kDefault)) {
            // Loaded explicitly because OpenSSL stops supplying its default provider by itself
            // once another has been loaded. Without this, loading the legacy provider would take
            // the ordinary algorithms away.
            default_ = OSSL_PROVIDER_load(nullptr, "default");
            if (!default_) ThrowOpenSslExc("DEFAULT provider has not been loaded");
            flags_ |= kDefault;
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to load DEFAULT provider", e);
    }
}

boost::shared_ptr<COpenSslModule> COpenSslModule::Instance() {
    static std::mutex lock;
    // Kept to the end of the process: OpenSSL's clean-up at exit releases the providers.
    static auto* instance = new boost::shared_ptr<COpenSslModule>();
    std::lock_guard<std::mutex> g(lock);
    // The pointer is assigned only once the constructor has finished. If that throws, the pointer
    // stays empty and the lock is released, so the next call starts again.
    if (!*instance) *instance = boost::make_shared<COpenSslModule>();
    return *instance;
}

void COpenSslModule::EnterLegacyMode(const std::string& providerPath) {
    // The check without the lock keeps later calls cheap. It is repeated under the lock because
    // another thread may have finished loading while this one waited.
    if (flags_ & kLegacy) return;
    std::lock_guard<std::mutex> g(legacyLock_);
    if (flags_ & kLegacy) return;
    try {
        const std::string path = providerPath.empty() ? DefaultLegacyProviderPath()
                                                      : JoinProviderPath(providerPath, "legacy");
        logging::default_section().info(util::FormatKeepError("Entering LEGACY mode. Provider path: [%1]", path));
        legacy_ = OSSL_PROVIDER_load(nullptr, LoadablePath(path).c_str());
        if (!legacy_) ThrowOpenSslExc("LEGACY provider has not been loaded");
        // Set last, since a thread that sees the bit returns without taking the lock and relies on
        // the provider being there.
        flags_ |= kLegacy;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("OpenSSL has no LEGACY Object Module", e);
    }
}

std::string GetCurrentModulePath() {
    HMODULE module = nullptr;
    // The address of this very function selects the module that contains it, which may be a DLL
    // and not the program. The reference count is left unchanged, so the handle needs no release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&GetCurrentModulePath)), &module))
        throw exc::win_sys_exc_t("Failed to get current module handle", GetLastError());
    char16_t path[MAX_PATH] = {};
    if (!GetModuleFileNameW(module, path, MAX_PATH))
        throw exc::win_sys_exc_t("Failed to get current module path", GetLastError());
    return util::WideToUtf8(path);
}

boost::shared_ptr<std::vector<std::uint8_t>> CalcSha256(const std::vector<std::uint8_t>& data,
                                                        const std::vector<std::uint8_t>& salt) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", "fips=no");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Frees both objects on every way out, including the throws below. Either may be null when its
    // creation failed, which OpenSSL's free functions accept.
    struct Release {
        EVP_MD* md;
        EVP_MD_CTX* context;
        ~Release() {
            EVP_MD_CTX_free(context);
            EVP_MD_free(md);
        }
    } release{md, context};
    if (!md || !context || EVP_DigestInit_ex(context, md, nullptr) != 1) ThrowOpenSslExc("Can't init SHA256 context.");
    if (EVP_DigestUpdate(context, data.data(), data.size()) != 1) ThrowOpenSslExc("Can't update data SHA256 context.");
    // The salt continues the same stream after the data, with no separator: "ab" salted with "c"
    // gives the digest of "abc".
    if (!salt.empty() && EVP_DigestUpdate(context, salt.data(), salt.size()) != 1)
        ThrowOpenSslExc("Can't update salt SHA256 context.");
    auto out = boost::make_shared<std::vector<std::uint8_t>>(32, 0);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(context, out->data(), &n) != 1) ThrowOpenSslExc("Can't final SHA256 context.");
    return out;
}

}  // namespace crypto::openssl
