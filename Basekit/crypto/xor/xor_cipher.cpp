/*
 * Turns a text into an XORed, Base64-encoded form and back, and finds the key the process uses for
 * it. Encrypt and Decrypt share one XOR step, because applying it twice with the same key restores
 * the bytes. The key comes from the registry if its text passes the form check, otherwise from the
 * built-in constant, and the first result is kept for the life of the process.
 */
#include "Basekit/crypto/xor/xor_cipher.h"

#include "Basekit/config/options.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/base64.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/registry/reg_key.h"

namespace cryptlib {

const char kDefaultCredentialKey[] = "E7D94B0A-1F3E-4C6B-9D27-5B8E0A6C3F14";
const char16_t kCredentialKeyValueName[] = u"CredentialObfuscationKey";

CXorCipher::CXorCipher(std::string key) : key_(std::move(key)) {}

// Works in place. The key index wraps, so with a 36-character key byte 36 meets key_[0] again.
void CXorCipher::Apply(std::string& bytes) const {
    // An empty key would make the modulo below divide by zero, so the bytes stay as they are.
    if (key_.empty()) return;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ key_[i % key_.size()]);
}

std::u16string CXorCipher::Encrypt(const std::u16string& text) const {
    std::string bytes = util::WideToUtf8(text);
    Apply(bytes);
    std::string encoded;
    util::Base64Encode(bytes.data(), bytes.size(), encoded);
    // Base64 output is pure ASCII, so widening it character by character loses nothing.
    return std::u16string(encoded.begin(), encoded.end());
}

std::u16string CXorCipher::Decrypt(const std::u16string& text) const {
    std::string bytes = util::Base64DecodeToString(util::WideToAnsi(text));
    Apply(bytes);
    return util::Utf8ToWideStrict(bytes, "****");
}

std::u16string CXorCipher::GetKey() const { return util::Utf8ToWide(key_); }

bool IsCredentialKeyForm(const std::u16string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

std::string ReadCredentialKey() noexcept {
    // Converted outside the try and by the non-throwing form, since the function is noexcept and
    // the handler below needs the name too.
    const std::string name = util::WideToUtf8NoThrow(kCredentialKeyValueName);
    try {
        const auto key = win::win_reg_key_t::try_open_hklm_read64(config::GetOptions().ProductRootKey);
        std::u16string value;
        // A missing key or value is the ordinary unconfigured case and yields the default without
        // an error line.
        if (!key || !key->try_get_wstring(kCredentialKeyValueName, value)) return kDefaultCredentialKey;
        if (!IsCredentialKeyForm(value)) {
            logging::default_section().error(
                util::Format("The registry value '%1' does not hold a key of 36 characters in the form "
                             "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (upper-case hexadecimal digits); "
                             "the built-in credential key is used.",
                             name));
            return kDefaultCredentialKey;
        }
        // The form check has let only ASCII characters through, so narrowing each one is exact.
        return std::string(value.begin(), value.end());
    } catch (const std::exception& e) {
        logging::default_section().error(
            util::Format("Unable to read the registry value '%1'; the built-in credential key is used.", name), e);
    } catch (...) {
    }
    return kDefaultCredentialKey;
}

const std::string& CredentialKey() noexcept {
    // The language runs this initialiser once even when threads race for it; a later registry
    // change takes effect only in a new process.
    static const std::string key = ReadCredentialKey();
    return key;
}

}  // namespace cryptlib
