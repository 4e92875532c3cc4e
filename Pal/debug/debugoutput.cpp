#include "Pal/debug/debugoutput.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Pal/hostroot/hostroot.h"
#include "Pal/base/lasterror.h"

namespace {

void Append(const char* text, size_t size) {
    if (size == 0) return;
    const std::string path = pal::DebugOutputPath();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write call per text keeps the text of concurrent writers apart.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void AppendUtf16(LPCWSTR text) {
    std::string out;
    for (const char16_t* p = text; *p; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    Append(out.data(), out.size());
}

}  // namespace

namespace pal {
std::string DebugOutputPath() { return hostroot::DebugOutput(); }
}  // namespace pal

void OutputDebugStringA(LPCSTR outputString) {
    if (!outputString) return;
    const DWORD saved = GetLastError();
    Append(outputString, std::char_traits<char>::length(outputString));
    SetLastError(saved);
}

void OutputDebugStringW(LPCWSTR outputString) {
    if (!outputString) return;
    const DWORD saved = GetLastError();
    AppendUtf16(outputString);
    SetLastError(saved);
}
