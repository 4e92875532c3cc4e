// Devices opened by name: the disks of the volume table ("\\.\PhysicalDriveN").
#include <memory>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"
#include "Pal/volumetable/volumetable.h"

namespace pal::files::detail {

namespace {

// The disk number of "\\.\PhysicalDriveN" (or "\\?\..."), decimal without leading zeros; false for another name.
bool DiskNumberOf(std::u16string_view path, std::uint32_t& number) {
    constexpr std::u16string_view kDrive = u"PhysicalDrive";
    if (path.size() < 4 || path[0] != u'\\' || path[1] != u'\\' || (path[2] != u'.' && path[2] != u'?') ||
        path[3] != u'\\')
        return false;
    std::u16string_view name = path.substr(4);
    if (name.size() <= kDrive.size() || !EqualNoCase(name.substr(0, kDrive.size()), kDrive)) return false;
    const std::u16string_view digits = name.substr(kDrive.size());
    if (digits.size() > 10 || (digits.size() > 1 && digits[0] == u'0')) return false;
    std::uint64_t n = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (n > 0xFFFFFFFFu) return false;
    number = static_cast<std::uint32_t>(n);
    return true;
}

}  // namespace

DWORD OpenDevice(const ParsedPath& parsed, HANDLE& handle) {
    std::uint32_t disk = 0;
    if (!DiskNumberOf(parsed.full, disk)) return ERROR_FILE_NOT_FOUND;
    for (const auto& volume : volumetable::Read().Volumes())
        for (std::uint32_t extent : volume.disks)
            if (extent == disk) {
                handle = pal::InsertHandle(std::make_shared<DiskDeviceObject>(disk));
                return ERROR_SUCCESS;
            }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace pal::files::detail
