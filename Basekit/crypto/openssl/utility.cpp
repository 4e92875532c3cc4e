#include "Basekit/crypto/openssl/utility.h"

#include <boost/make_shared.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "Basekit/runtime/format.h"

namespace crypto::openssl {
namespace {

// "SSL error, code: [<code>]." and OpenSSL's text, for the earliest queued error.
std::string TakeQueueEntry() {
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return "SSL error, code: [" + std::to_string(static_cast<long>(static_cast<int>(code))) + "]." +
           (code ? std::string(text) : std::string());
}

int CollectLine(const char* line, size_t length, void* stream) {
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    *static_cast<std::ostringstream*>(stream) << "\n" << text;
    return 1;
}

}  // namespace

CSslExc::CSslExc() : exc::exc_base_t(TakeQueueEntry()) {}

CSslExc::CSslExc(const std::string& message) : CSslExc() { add_message(message); }

CSslExc::CSslExc(const std::string& pattern, const std::string& a1) : CSslExc() {
    add_message(util::FormatKeepError(pattern, a1));
}

CSslExc::CSslExc(const std::string& pattern, const std::string& a1, const std::string& a2) : CSslExc() {
    add_message(util::FormatKeepError(pattern, a1, a2));
}

boost::shared_ptr<exc::exc_base_t> CSslExc::clone() const { return boost::make_shared<CSslExc>(*this); }

void CSslExc::rethrow() const { throw *this; }

boost::shared_ptr<exc::exc_base_t> COpenSslExc::clone() const { return boost::make_shared<COpenSslExc>(*this); }

void COpenSslExc::rethrow() const { throw *this; }

void ThrowOpenSslExc(const std::string& message) {
    const unsigned long code = ERR_get_error();
    if (!code) throw COpenSslExc(util::FormatKeepError("'%1' (Unknown error)", message));
    char text[2048] = {};
    ERR_error_string_n(code, text, sizeof text);
    std::ostringstream more;
    ERR_print_errors_cb(&CollectLine, &more);
    throw COpenSslExc(util::FormatKeepError("'%1' (%2)", message, std::string(text) + more.str()));
}

error_line_collector_t GetErrorLineCollector() { return &CollectLine; }

std::string NameToText(const X509_NAME* name) {
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (!text) throw CSslExc("Failed to X509_NAME_oneline");
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::string ToUpperHex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

}  // namespace crypto::openssl
