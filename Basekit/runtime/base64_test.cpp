/*
 * Checks the base64 functions against fixed pairs and against the base64 command-line tool. Two
 * helpers wrap the calls and hand over containers that already hold data, so every comparison also
 * proves that old content is cleared. The decoding helper runs both decoding functions and
 * requires equal results. For the comparison with the tool, bytes go through files in a temporary
 * folder that lives as long as the test.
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

#include "Basekit/runtime/base64.h"
#include "tests/support/test_support.h"

namespace {

std::string Encode(const std::string& bytes) {
    std::string out = "stale";
    util::Base64Encode(bytes.data(), bytes.size(), out);
    return out;
}

std::string Decode(const std::string& text) {
    std::vector<std::uint8_t> out = {1, 2, 3};
    util::Base64Decode(text.data(), text.size(), out);
    // Holds the decoder to reserving room for the whole text length up front.
    EXPECT_GE(out.capacity(), text.size());
    EXPECT_EQ(util::Base64DecodeToString(text), std::string(out.begin(), out.end()));
    return std::string(out.begin(), out.end());
}

// A private folder for the files handed to the command-line tools.
class ToolDir {
public:
    ToolDir() {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/korvo-base64-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~ToolDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string file = path_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before a tool opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

private:
    std::string path_;
};

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

}  // namespace

TEST(Base64, EncodesTheRfcVectorsWithPadding) {
    // The last row reaches the end of the alphabet: 0xFB 0xFF splits into 62, 63 and 60, which are
    // "+", "/" and "8".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Encode(plain), encoded);
        EXPECT_EQ(Decode(encoded), plain);
    }
}

TEST(Base64, DecodingSkipsLineBreaksAndStopsAtTheFirstStrangeCharacter) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Z\nm\r9\r\nvYmFy\n", "foobar"},
        {"Zm", "f"},
        {"Zm9", "fo"},
        {"Z", ""},
        {"Zm9vY", "foo"},
        {"Zm9v YmFy", "foo"},
        {"Zm9v\tYmFy", "foo"},
        {"Zm9v*YmFy", "foo"},
        {"Zm9v-_Fy", "foo"},  // the URL-safe alphabet is not this one
        {"Zm9=YmFy", "fo"},
        {"=Zm9v", ""},
        {"Zm9vYmFy=extra", "foobar"},
        {"Zm\0"
         "9v",
         "f"},
        {"", ""},
    };
    for (const auto& [encoded, plain] : cases) EXPECT_EQ(Decode(encoded), plain) << "[" << encoded << "]";
}

TEST(Base64, AgreesWithCoreutilsOnRandomInput) {
    ToolDir dir;
    // A fixed seed repeats the same sizes and bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(4648);
    std::vector<size_t> sizes;
    // Small sizes cover every remainder by 3 many times, but 40 bytes encode to just 56
    // characters, which the tool doesn't wrap; the larger sizes bring in line breaks.
    for (size_t n = 0; n <= 40; ++n) sizes.push_back(n);
    for (int i = 0; i < 10; ++i) sizes.push_back(rng() % 5000);
    sizes.push_back(65537);
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string bytes = RandomBytes(rng, n);
        const std::string file = dir.Write("in.bin", bytes);
        // With -w0 the tool writes neither line breaks nor a final newline, so its output can be
        // compared as it is.
        const std::string single = korvo::test::RunTool("base64 -w0 '" + file + "'");
        EXPECT_EQ(Encode(bytes), single);
        // The tool's default output breaks lines every 76 characters.
        const std::string wrapped = korvo::test::RunTool("base64 '" + file + "'");
        EXPECT_EQ(Decode(wrapped), bytes);

        // The reverse direction: the tool must accept our padding and give back the same bytes.
        const std::string ours = dir.Write("ours.b64", Encode(bytes));
        EXPECT_EQ(korvo::test::RunTool("base64 -d '" + ours + "'"), bytes);
    }
}
