#include "Pal/debug/debugoutput.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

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

// Debugger output is read by people: what is no UTF-16 becomes U+FFFD.
void AppendUtf16(LPCWSTR text) {
    const std::string out = pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
    Append(out.data(), out.size());
}

}  // namespace

namespace pal {
std::string DebugOutputPath() { return hostroot::DebugOutput(); }
}  // namespace pal

void OutputDebugStringA(LPCSTR outputString) {
    if (!outputString) return;
    Append(outputString, std::char_traits<char>::length(outputString));
}

void OutputDebugStringW(LPCWSTR outputString) {
    if (!outputString) return;
    AppendUtf16(outputString);
}
