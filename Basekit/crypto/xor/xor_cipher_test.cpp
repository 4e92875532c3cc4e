/*
 * Checks the credential cipher against a separate Python implementation, so that a mistake shared
 * by Encrypt and Decrypt cannot hide in a round trip. The fixture writes the script, runs it once
 * per batch of arguments and returns its answers line by line. Further tests pin how decoding
 * treats line breaks and foreign characters, how bytes that are not UTF-8 fail, and which key is
 * chosen for an absent, a well-formed and a malformed registry value. The key tests also read the
 * captured log, because neither a refused value nor the built-in key may appear there.
 */
#include "Basekit/crypto/xor/xor_cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Basekit/config/options.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/runtime/win_sys_exc.h"
#include "Basekit/win/registry/reg_key.h"
#include "tests/support/test_support.h"

namespace {

const std::string kDefaultKey = "E7D94B0A-1F3E-4C6B-9D27-5B8E0A6C3F14";

// An independent reader and writer of the form: for each hex-encoded UTF-8
// text, its obfuscated form; for each obfuscated form, the hex of its text.
const char kPythonCipher[] = R"(
import base64, sys
key = sys.argv[1].encode('ascii')
def xor(data):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))
for arg in sys.argv[2:]:
    kind, value = arg.split(':', 1)
    if kind == 'enc':
        print(base64.b64encode(xor(bytes.fromhex(value))).decode('ascii'))
    else:
        print(xor(base64.b64decode(value)).hex())
)";

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte from 0x80 up held in a signed char would be negative and
    // give a negative index into digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Gives each test the Python runner and a writer for the registry value that holds the key.
class CredentialCipher : public ::testing::Test {
protected:
    // Runs the python form with the key over the arguments; one answer line per argument.
    std::vector<std::string> Python(const std::string& key, const std::vector<std::string>& args) {
        const std::string script = (std::filesystem::path(root_.Path()) / "cipher.py").string();
        std::ofstream(script) << kPythonCipher;
        // Single quotes are enough for the shell, because the arguments hold only a kind, a colon
        // and hexadecimal or Base64 text, none of which contains a quote.
        std::string command = "python3 '" + script + "' '" + key + "'";
        for (const auto& a : args) command += " '" + a + "'";
        std::string out;
        // Standard error is merged into the output so that a Python traceback shows up in the
        // failure message.
        EXPECT_EQ(korvo::test::RunCommand(command + " 2>&1", out), 0) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        // An empty answer still ends in a line break and so counts as a line, which keeps the
        // answers aligned with the arguments.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Writes through the 64-bit registry view, the same one ReadCredentialKey opens; in a 32-bit
    // process the default view could be a different key.
    static void SetKeyValue(const std::u16string& value) {
        auto key = win::win_reg_key_t::create_key(HKEY_LOCAL_MACHINE, config::GetOptions().ProductRootKey,
                                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY);
        key->set_wstring(cryptlib::kCredentialKeyValueName, value);
    }

    korvo::test::ScopedHostRoot root_;
};

TEST_F(CredentialCipher, AgreesWithAnIndependentBase64AndXorInBothDirections) {
    const std::vector<std::u16string> texts = {
        u"",
        u"E7D94B0A",  // the key's first bytes: as many zero bytes
        u"P\u00E4ssw\u00F6rd \u2713 \U0001F600",
        u"a text longer than the key, so that the key repeats from its start",
        u"DOMAIN\\operator1",
        u"DOMAIN\\operator2",
    };
    const cryptlib::CXorCipher cipher(kDefaultKey);
    std::vector<std::string> args;
    // The answers come back in argument order: with six texts, 0 to 5 are the encoded forms and 6
    // to 11 the hex of the decoded ones.
    for (const auto& t : texts) args.push_back("enc:" + Hex(util::WideToUtf8(t)));
    for (const auto& t : texts) args.push_back("dec:" + util::WideToUtf8(cipher.Encrypt(t)));
    const std::vector<std::string> answers = Python(kDefaultKey, args);
    ASSERT_EQ(answers.size(), 2 * texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(util::WideToUtf8(texts[i]));
        EXPECT_EQ(util::WideToUtf8(cipher.Encrypt(texts[i])), answers[i]);
        EXPECT_EQ(cipher.Decrypt(util::Utf8ToWide(answers[i])), texts[i]);
        // This direction has Python decode what Encrypt produced, which is why the index is
        // shifted by the number of texts.
        EXPECT_EQ(answers[texts.size() + i], Hex(util::WideToUtf8(texts[i])));
    }
    EXPECT_EQ(cipher.Encrypt(u""), u"");
    EXPECT_EQ(cipher.Decrypt(u""), u"");
    // A text equal to the start of the key XORs to eight zero bytes, and 64 zero bits encode as
    // eleven "A" and one "=".
    EXPECT_EQ(cipher.Encrypt(u"E7D94B0A"), u"AAAAAAAAAAA=");
    EXPECT_EQ(cipher.GetKey(), util::Utf8ToWide(kDefaultKey));
}

TEST_F(CredentialCipher, DecipheringSkipsLineBreaksAndStopsAtTheFirstCharacterOutsideTheAlphabet) {
    const cryptlib::CXorCipher cipher(kDefaultKey);
    const std::u16string form = cipher.Encrypt(u"operator");
    EXPECT_EQ(cipher.Decrypt(form + u"\r\n"), u"operator");
    // Here the line break falls inside the data, after the first group of four characters, rather
    // than at its end.
    EXPECT_EQ(cipher.Decrypt(form.substr(0, 4) + u"\r\n" + form.substr(4)), u"operator");
    // Three bytes encode to exactly four characters without padding, so it is the "!" and not a
    // "=" that ends the decoding.
    EXPECT_EQ(cipher.Decrypt(cipher.Encrypt(u"abc") + u"!" + cipher.Encrypt(u"def")), u"abc");
    // A shared prefix gives a shared prefix of the XORed bytes: the key restarts for every text.
    const std::u16string one = cipher.Encrypt(u"DOMAIN\\operator1");
    const std::u16string two = cipher.Encrypt(u"DOMAIN\\operator2");
    // The texts are 16 bytes long and differ only in the last one; the 15 equal bytes before it
    // fill exactly 20 Base64 characters.
    EXPECT_EQ(one.substr(0, 20), two.substr(0, 20));
    EXPECT_NE(one, two);
}

TEST_F(CredentialCipher, BytesThatAreNotUtf8FailWithoutBeingQuoted) {
    const cryptlib::CXorCipher cipher(kDefaultKey);
    // 0xBA XOR 'E' is 0xFF, never part of UTF-8.
    try {
        cipher.Decrypt(u"ug==");
        FAIL() << "no exception";
    } catch (const exc::win_sys_exc_t& e) {
        EXPECT_EQ(static_cast<DWORD>(e.code()), ERROR_NO_UNICODE_TRANSLATION);
        EXPECT_NE(std::string(e.what()).find(
                      "Multibyte UTF8 string cannot be converted to unicode string. Source string: [****]."),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(CredentialCipher, TheConfiguredKeyIsUsedAndAMalformedOneIsRefused) {
    {
        logging::scoped_log_capture_t log;
        EXPECT_EQ(cryptlib::ReadCredentialKey(), kDefaultKey);  // no value
        // An absent value must not be reported as an error, unlike a malformed one.
        EXPECT_EQ(log.text().find("CredentialObfuscationKey"), std::string::npos) << log.text();
    }

    const std::string configured = "0123ABCD-4567-89EF-0123-456789ABCDEF";
    SetKeyValue(util::Utf8ToWide(configured));
    // Stops the test here on a mismatch, since the comparisons below mean nothing with another
    // key.
    ASSERT_EQ(cryptlib::ReadCredentialKey(), configured);
    const std::u16string text = u"operator";
    const cryptlib::CXorCipher cipher(cryptlib::ReadCredentialKey());
    const auto answers = Python(configured, {"enc:" + Hex(util::WideToUtf8(text))});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(util::WideToUtf8(cipher.Encrypt(text)), answers[0]);
    // Shows that the configured key really changes the result and that the default is not used by
    // accident.
    EXPECT_NE(cipher.Encrypt(text), cryptlib::CXorCipher(kDefaultKey).Encrypt(text));

    // Each entry breaks the form in its own way; the braces, for example, bring the length to 38.
    // The last one is present but empty, which counts as malformed and not as absent.
    const std::u16string malformed[] = {
        u"0123abcd-4567-89ef-0123-456789abcdef",    // lower case
        u"{0123ABCD-4567-89EF-0123-456789ABCDEF}",  // braces
        u"0123ABCD-4567-89EF-0123-456789ABCDE",     // 35 characters
        u"0123ABCD+4567-89EF-0123-456789ABCDEF",    // no hyphen
        u"0123ABCD-4567-89EF-0123-456789ABCDEG",    // no hexadecimal digit
        u"",
    };
    for (const auto& value : malformed) {
        SCOPED_TRACE(util::WideToUtf8(value));
        SetKeyValue(value);
        // A new capture in each round keeps the error line of an earlier value from satisfying the
        // check for this one.
        logging::scoped_log_capture_t log;
        EXPECT_EQ(cryptlib::ReadCredentialKey(), kDefaultKey);
        const std::string lines = log.text();
        EXPECT_NE(lines.find("ERR |The registry value 'CredentialObfuscationKey' does not hold a key"),
                  std::string::npos)
            << lines;
        // Searching for an empty string succeeds at position 0, so the check that the value is not
        // quoted would fail for the empty entry.
        if (!value.empty()) {
            EXPECT_EQ(lines.find(util::WideToUtf8(value)), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find(kDefaultKey), std::string::npos) << lines;
    }
}

}  // namespace
