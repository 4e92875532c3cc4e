#pragma once
// OpenSSL failures as exceptions of the system, the error-queue texts, and
// the one-line form of certificate names.
#include <sstream>
#include <string>

#include <openssl/x509.h>

#include "Basekit/runtime/runtime_exc.h"

namespace crypto::openssl {

// A failure of OpenSSL. Its first entry describes the earliest error of the
// thread's OpenSSL error queue, which it takes off the queue:
// "SSL error, code: [<code>]." followed directly by OpenSSL's text of it.
class CSslExc : public exc::exc_base_t {
public:
    CSslExc();
    explicit CSslExc(const std::string& message);
    CSslExc(const std::string& pattern, const std::string& a1);
    CSslExc(const std::string& pattern, const std::string& a1, const std::string& a2);
    CSslExc(const CSslExc&) = default;

    boost::shared_ptr<exc::exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

// One formatted message, code 0.
class COpenSslExc : public exc::runtime_exc_t {
public:
    explicit COpenSslExc(const std::string& message) : exc::runtime_exc_t(message) {}
    COpenSslExc(const COpenSslExc&) = default;

    boost::shared_ptr<exc::exc_base_t> clone() const override;
    [[noreturn]] void rethrow() const override;
};

// Throws COpenSslExc "'<message>' (<the queue's text>)", or
// "'<message>' (Unknown error)" when the queue is empty; empties the queue.
[[noreturn]] void ThrowOpenSslExc(const std::string& message);

// The callback of ERR_print_errors_cb that appends "\n" and each line to the
// std::ostringstream given as its argument.
using error_line_collector_t = int (*)(const char* line, size_t length, void* stream);
error_line_collector_t GetErrorLineCollector();

// X509_NAME_oneline of the name; CSslExc "Failed to X509_NAME_oneline" when it fails.
std::string NameToText(const X509_NAME* name);

// Upper-case hexadecimal, two digits a byte.
std::string ToUpperHex(const unsigned char* bytes, std::size_t n);

}  // namespace crypto::openssl
