// Volumes opened as devices, and their disk extents.
#include <cstring>
#include <memory>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/files/deviceio.h"
#include "Pal/files/hostpaths.h"
#include "Pal/files/internal.h"
#include "Pal/volumetable/volumetable.h"

namespace pal::files::detail {
namespace {

// An open volume: the table's volume as it was at the open.
class VolumeObject : public pal::IoObject {
public:
    explicit VolumeObject(pal::volumetable::Volume v) : volume(std::move(v)) {}
    DWORD Read(void*, DWORD, DWORD* bytesRead, OVERLAPPED*) override {
        if (bytesRead) *bytesRead = 0;
        return ERROR_INVALID_FUNCTION;
    }
    DWORD Write(const void*, DWORD, DWORD* bytesWritten, OVERLAPPED*) override {
        if (bytesWritten) *bytesWritten = 0;
        return ERROR_INVALID_FUNCTION;
    }
    DWORD Flush() override { return ERROR_SUCCESS; }

    const pal::volumetable::Volume volume;
};

// The "{guid}" of "\\?\Volume{guid}" or "\\.\Volume{guid}", or empty.
std::u16string_view VolumeGuidOf(std::u16string_view path) {
    constexpr std::size_t kPrefix = 4 + 6;  // "\\?\" and "Volume"
    if (path.size() != kPrefix + 38) return {};
    if (path[0] != u'\\' || path[1] != u'\\' || (path[2] != u'?' && path[2] != u'.') || path[3] != u'\\') return {};
    if (!EqualNoCase(path.substr(4, 6), u"Volume")) return {};
    const std::u16string_view guid = path.substr(kPrefix);
    if (guid.front() != u'{' || guid.back() != u'}') return {};
    return guid;
}

}  // namespace

bool IsVolumeDevicePath(std::u16string_view path) { return !VolumeGuidOf(path).empty(); }

DWORD OpenVolumeDevice(std::u16string_view path, std::shared_ptr<pal::IoObject>& opened) {
    const std::u16string_view guid = VolumeGuidOf(path);
    if (guid.empty()) return ERROR_FILE_NOT_FOUND;
    const auto volume = pal::volumetable::ReadShared()->Find(guid);
    if (!volume) return ERROR_FILE_NOT_FOUND;
    if (auto e = volume->FailureOf("open")) return *e;
    opened = std::make_shared<VolumeObject>(*volume);
    return ERROR_SUCCESS;
}

DWORD VolumeDiskExtents(const IoControl& buffers, DWORD& returned) {
    returned = 0;
    const auto object = pal::ReferenceHandleAs<pal::IoObject>(buffers.handle);
    if (!object) return ERROR_INVALID_HANDLE;
    auto* volume = dynamic_cast<VolumeObject*>(object.get());
    if (!volume) return ERROR_INVALID_FUNCTION;
    if (auto e = volume->volume.FailureOf("extents")) return *e;
    if (!buffers.out || buffers.outSize < sizeof(VOLUME_DISK_EXTENTS)) return ERROR_INSUFFICIENT_BUFFER;
    const auto& disks = volume->volume.disks;
    auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(buffers.out);
    extents->NumberOfDiskExtents = static_cast<DWORD>(disks.size());
    const std::size_t needed = offsetof(VOLUME_DISK_EXTENTS, Extents) +
                               sizeof(DISK_EXTENT) * (disks.empty() ? 1 : disks.size());
    if (buffers.outSize < needed) {
        returned = sizeof(VOLUME_DISK_EXTENTS);
        return ERROR_MORE_DATA;
    }
    for (std::size_t i = 0; i < disks.size(); ++i) {
        DISK_EXTENT extent{};
        extent.DiskNumber = disks[i];
        std::memcpy(&extents->Extents[i], &extent, sizeof extent);
    }
    returned = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
}

}  // namespace pal::files::detail
