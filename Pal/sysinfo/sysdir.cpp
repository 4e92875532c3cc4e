// The Windows folders of the host.
#include <string_view>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/sysinfo/sysinfoapi.h"

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    constexpr std::u16string_view kSystem = u"C:\\Windows\\System32";
    if (!buffer || size <= kSystem.size()) return static_cast<UINT>(kSystem.size() + 1);
    kSystem.copy(buffer, kSystem.size());
    buffer[kSystem.size()] = 0;
    return static_cast<UINT>(kSystem.size());
}
