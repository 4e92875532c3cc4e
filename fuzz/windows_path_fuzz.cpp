// Windows paths from outside (procedure arguments, configuration): their
// normalisation and their place under the host root. Whatever the text, a
// mapped path stays below the host root and holds no "." or ".." component.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "Pal/hostroot/hostroot.h"
#include "Pal/files/hostpaths.h"
#include "fuzz/fuzz_support.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

bool HasDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::PrivateHostRoot("path-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string path;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) c = u'\\';  // the functions take zero-terminated texts
        path += c;
    }

    WCHAR full[512];
    LPWSTR filePart = nullptr;
    const DWORD n = GetFullPathNameW(path.c_str(), 512, full, &filePart);
    if (n > 0 && n < 512) Check(filePart == nullptr || (filePart >= full && filePart < full + n));

    std::string host;
    if (pal::files::MapToHostPath(path, host) == ERROR_SUCCESS) {
        const std::string root = pal::HostRoot() + "/";
        Check(host.compare(0, root.size(), root) == 0);
        Check(!HasDotComponent(host.substr(root.size())));
    }
    (void)GetFileAttributesW(path.c_str());
    return 0;
}
