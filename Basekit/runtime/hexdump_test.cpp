/*
 * Checks the hexadecimal byte functions against fixed texts and against the xxd tool. FailureText
 * turns an expected exception into its message, so failures are compared like ordinary results.
 * The fixed parser cases compare the whole array, zero bytes included. The xxd test writes random
 * bytes to a temporary directory and compares both the dump and the parser with the tool.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/hexdump.h"
#include "tests/support/test_support.h"

namespace {

// Catches exc::runtime_exc_t only; another exception would leave and fail the test, and none at
// all gives a text that matches no message.
template <class F>
std::string FailureText(F&& f) {
    try {
        f();
    } catch (const exc::runtime_exc_t& e) {
        return e.what();
    }
    return "<no exception>";
}

std::string Bytes(const cnt::array_t<char>& a) { return std::string(a.data(), a.size()); }

std::string Without(std::string s, char c) {
    std::erase(s, c);
    return s;
}

}  // namespace

TEST(HexBytes, ByteAndDigitForms) {
    const std::pair<std::uint8_t, const char*> bytes[] = {{0x00, "00"}, {0x0A, "0a"}, {0x5C, "5c"}, {0xFF, "ff"}};
    for (const auto& [b, text] : bytes) EXPECT_EQ(util::ByteToHex(b), text);
    const std::string digits = "0123456789abcdef";
    for (std::uint8_t v = 0; v < 16; ++v) EXPECT_EQ(util::HexDigit(v), digits[v]);
    // The message reads the value as a signed 8-bit number: 200 - 256 = -56.
    const std::pair<std::uint8_t, const char*> bad[] = {{16, "[16]"}, {127, "[127]"}, {200, "[-56]"}, {255, "[-1]"}};
    for (const auto& [v, shown] : bad)
        EXPECT_EQ(FailureText([&] { util::HexDigit(v); }),
                  std::string("Unable to convert numeric to hex digit: ") + shown + ".");
}

TEST(HexBytes, DumpSeparatesBytesWithOneBlank) {
    const std::uint8_t two[] = {0x0A, 0xFF};
    EXPECT_EQ(util::BytesToHexDump(2, two), "0a ff");
    EXPECT_EQ(util::BytesToHexDump(1, two), "0a");
    EXPECT_EQ(util::BytesToHexDump(0, nullptr), "");
}

TEST(HexBytes, ParsedPairsAreFollowedByTwoZeroBytes) {
    struct Case {
        const char* text;
        std::string bytes;  // the whole array
    };
    // The array has text length / 2 + 2 bytes, so blanks lengthen the zero tail: " 41 42 43 " has
    // 10 characters and gives 7 bytes, three of them values. The lengths are passed because the
    // literals contain NULs.
    const Case cases[] = {
        {"", std::string(2, '\0')},
        {"0aff", std::string("\x0a\xff\0\0", 4)},
        {"0A FF", std::string("\x0a\xff\0\0", 4)},
        {" 41 42 43 ", std::string("ABC\0\0\0\0", 7)},
        {"414243", std::string("ABC\0\0", 5)},
        {"0a5", std::string("\x0a\x05\0", 3)},  // a final lone digit reads as decimal
        {"41    42", std::string("AB\0\0\0\0", 6)},
        {"4 1", std::string("\x04\x01\0", 3)},  // a pair is any two characters: "4 " reads as 4
    };
    for (const auto& c : cases) {
        auto a = util::ParseHexByteString(c.text);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Bytes(*a), c.bytes) << "[" << c.text << "]";
    }
}

TEST(HexBytes, ParseFailuresUseTheSignedIntegerText) {
    // Only the piece being read is named, not the whole text: "41zz" fails at its second pair.
    const std::pair<const char*, const char*> cases[] = {
        {"zz", "zz"}, {"41zz", "zz"}, {"41f", "f"},  // a final lone letter is no decimal digit
    };
    for (const auto& [text, piece] : cases) {
        EXPECT_EQ(FailureText([&] { util::ParseHexByteString(text); }),
                  std::string("Cannot convert string value to signed integer. Given string: [") + piece + "].")
            << text;
    }
}

TEST(HexBytes, AgreesWithXxdOnRandomInput) {
    char tmpl[] = "/tmp/korvo-hex-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string file = dir + "/in.bin";
    std::mt19937 rng(1977);
    // xxd -p breaks its lines after 30 bytes, so 29, 30 and 31 lie around the first break.
    for (size_t n : {size_t{1}, size_t{2}, size_t{29}, size_t{30}, size_t{31}, size_t{257}, size_t{4099}}) {
        SCOPED_TRACE(n);
        std::string bytes(n, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // xxd reads it.
        std::ofstream(file, std::ios::binary) << bytes;

        const std::string plain = Without(korvo::test::RunTool("xxd -p '" + file + "'"), '\n');
        const std::string dump = util::BytesToHexDump(bytes.size(), bytes.data());
        EXPECT_EQ(Without(dump, ' '), plain);

        // The tool's lines become blanks; the pairs read back to the bytes.
        std::string lines = korvo::test::RunTool("xxd -p '" + file + "'");
        // The parser skips blanks only; a newline would be taken as half of a pair.
        for (auto& c : lines)
            if (c == '\n') c = ' ';
        auto parsed = util::ParseHexByteString(lines);
        ASSERT_GE(parsed->size(), n + 2);
        EXPECT_EQ(std::string(parsed->data(), n), bytes);
        EXPECT_EQ(std::string(parsed->data() + n, 2), std::string(2, '\0'));

        std::ofstream(dir + "/dump.txt") << dump;
        EXPECT_EQ(korvo::test::RunTool("xxd -r -p '" + dir + "/dump.txt'"), bytes);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}
