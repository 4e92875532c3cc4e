#pragma once
// The obfuscation of credentials inside procedure arguments: the UTF-8 bytes of
// a text XORed with a shared key text and Base64-encoded. It keeps credentials
// from casual reading; the connection's own protection is elsewhere.
//
//   cryptlib::CXorCipher cipher(cryptlib::CredentialKey());
//   std::u16string user = cipher.Decrypt(obfuscated);
//
// The key in use is a setting of the product (the REG_SZ value
// "CredentialObfuscationKey" under the product root key), read once per
// process. It must equal the key of the backup server.
#include <string>

namespace cryptlib {

// A reversible text cipher.
class IVssCipher {
public:
    virtual ~IVssCipher() = default;
    // The obfuscated form of a text.
    virtual std::u16string Encrypt(const std::u16string& text) const = 0;
    // The text of an obfuscated form.
    virtual std::u16string Decrypt(const std::u16string& text) const = 0;
    virtual std::u16string GetKey() const = 0;
};

// XOR with the key's bytes, repeating from the start for every text, then
// Base64 (standard alphabet, "=" padding, no line breaks). Immutable; usable
// from any thread.
class CXorCipher : public IVssCipher {
public:
    // The key's bytes as written (its ASCII characters); never empty.
    explicit CXorCipher(std::string key);

    // UTF-8 bytes, XOR, Base64.
    std::u16string Encrypt(const std::u16string& text) const override;
    // Narrowed through the ANSI code page, Base64-decoded (line breaks skipped,
    // decoding ends at "=" or at a character outside the alphabet), XOR, then
    // read as UTF-8. Bytes that are not UTF-8 fail with exc::win_sys_exc_t
    // "Multibyte UTF8 string cannot be converted to unicode string. Source
    // string: [****]." (the deciphered bytes are never quoted).
    std::u16string Decrypt(const std::u16string& text) const override;
    std::u16string GetKey() const override;

private:
    void Apply(std::string& bytes) const;

    std::string key_;
};

// The key when no setting holds one.
extern const char kDefaultCredentialKey[];
// The registry value of the setting.
extern const char16_t kCredentialKeyValueName[];

// Whether a text is a key: 36 characters, upper-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool IsCredentialKeyForm(const std::u16string& text);

// Reads the setting: the configured key, or the default when the value is
// absent or cannot be read. A value that is not in key form is refused with
// an error line naming the value (never its content) and the default is used.
std::string ReadCredentialKey() noexcept;

// The process's key: read by the first call (the programs call it at start-up,
// before any argument is read) and fixed from then on.
const std::string& CredentialKey() noexcept;

}  // namespace cryptlib
