#include "KorvoViDuzavivededSvc/volumes/volume_routines.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"

namespace win::volume {
namespace {

constexpr DWORD kPathNamesLength = 4096;

void Warn(const char* what, const std::u16string& volume, DWORD code) {
    logging::cli_section().warning(std::string(what) + " for volume '" + util::WideToUtf8NoThrow(volume) +
                                   "' (win errcode: " + util::UInt32ToHex(code) + ")");
}

}  // namespace

size_and_free_space GetSizeAndFreeSpace(const std::u16string& volume, bool quiet) {
    ULARGE_INTEGER available{};
    ULARGE_INTEGER total{};
    if (!GetDiskFreeSpaceExW(volume.c_str(), &available, &total, nullptr)) {
        const DWORD code = GetLastError();
        if (!quiet) Warn("Failed to get size and free space", volume, code);
        return {};
    }
    return {total.QuadPart, available.QuadPart};
}

std::u16string GetMountPoint(const std::u16string& volume, bool quiet) {
    std::vector<WCHAR> buffer(kPathNamesLength, 0);
    DWORD length = 0;
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), kPathNamesLength, &length)) {
        const DWORD code = GetLastError();
        if (!quiet) Warn("Failed to get mount points", volume, code);
        return volume;
    }
    std::vector<std::u16string> paths;
    for (auto at = buffer.begin(); at != buffer.end();) {
        const auto end = std::find(at, buffer.end(), u'\0');
        if (end == at) break;
        paths.emplace_back(at, end);
        at = end == buffer.end() ? end : end + 1;
    }
    if (paths.empty()) return volume;
    std::u16string first = *std::min_element(paths.begin(), paths.end());
    if (first.back() != u'\\') first += u'\\';
    return first;
}

}  // namespace win::volume
