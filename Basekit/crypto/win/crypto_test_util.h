#pragma once
// Helpers of the cipher tests: bytes as hexadecimal text, files for outside
// checkers, and running those checkers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "Basekit/runtime/hexdump.h"
#include "tests/support/test_support.h"

namespace crypto::testing {

inline std::string Hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += util::ByteToHex(p[i]);
    return s;
}

template <class Bytes>
std::string Hex(const Bytes& b) {
    return Hex(b.data(), b.size());
}

// The standard output of a command; a test failure when it fails.
inline std::string Outside(const std::string& command) {
    std::string out;
    EXPECT_EQ(korvo::test::RunCommand(command, out), 0) << command;
    return out;
}

// A temporary file with the given bytes, removed with the object.
class TempFile {
public:
    template <class Bytes>
    explicit TempFile(const Bytes& content) {
        static int counter = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("korvo_crypto_" + std::to_string(getpid()) + "_" + std::to_string(++counter)))
                    .string();
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    }
    ~TempFile() { std::filesystem::remove(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace crypto::testing
