#include "Pal/volumes/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "Pal/base/faults.h"
#include "Pal/base/handles.h"
#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"
#include "Pal/volumetable/volumetable.h"
#include "Pal/volumes/resutils.h"

namespace pal::volumes {
namespace {

using volumetable::Volume;

pal::FaultTable<VolumeCall> g_faults;

constexpr std::u16string_view kSharedVolumeFileSystem = u"CSVFS";

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

DWORD DriveBit(char16_t letter) { return 1u << (Upper(letter) - u'A'); }

bool StartsNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && files::EqualNoCase(text.substr(0, prefix.size()), prefix);
}

std::u16string Folded(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) c = files::FoldCase(c);
    return out;
}

// The volume of a drive that no volume of the table is mounted at.
Volume DriveVolume(char16_t letter) {
    char made[48];
    std::snprintf(made, sizeof made, "{6b6f7276-766f-6c00-8000-0000000000%02x}", static_cast<unsigned>(Upper(letter)));
    Volume volume;
    volume.guid = textcodec::Utf8ToUtf16(made, textcodec::BadInput::Replace).text;
    volume.mountPaths = {std::u16string(1, Upper(letter)) + u":\\"};
    volume.fileSystem = u"NTFS";
    return volume;
}

// Whether a volume of the table is mounted at the drive's root.
bool MountedAtDrive(const Volume& volume, char16_t letter) {
    return std::any_of(volume.mountPaths.begin(), volume.mountPaths.end(),
                       [&](const std::u16string& m) { return m.size() == 3 && Upper(m[0]) == Upper(letter); });
}

// The volumes of the host, each with the mount paths that are there.
std::vector<Volume> HostVolumes() {
    detail::LinkResutils();
    std::vector<Volume> volumes = volumetable::Read().Volumes();
    DWORD mounted = 0;
    for (Volume& v : volumes) {
        for (const auto& m : v.mountPaths)
            if (m.size() == 3) mounted |= DriveBit(m[0]);
        std::erase_if(v.mountPaths, [](const std::u16string& m) { return !files::MountPathExists(m); });
    }
    const DWORD drives = files::HostDrives();
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter)
        if ((drives & DriveBit(letter)) && !(mounted & DriveBit(letter))) volumes.push_back(DriveVolume(letter));
    return volumes;
}

// The volume of the host that a look-up finds: `fromTable`, the table's first
// volume it takes, with the mount paths that are there; else the first of the
// host's volumes that `match` takes. Only the found volume's mount folders are
// looked at, so that a look-up costs one pass over the table and not a look at
// every volume's folders. When the table has none, none of the table's volumes
// in the host's list matches either: only the drives that no volume of the
// table is mounted at (volumes of their own, at the end of that list) may.
template <class Match>
bool FindHostVolume(std::optional<Volume> fromTable, const Match& match, Volume& found) {
    detail::LinkResutils();
    if (fromTable) {
        std::erase_if(fromTable->mountPaths, [](const std::u16string& m) { return !files::MountPathExists(m); });
        found = std::move(*fromTable);
        return true;
    }
    for (Volume& v : HostVolumes())
        if (match(v)) {
            found = std::move(v);
            return true;
        }
    return false;
}

// The decimal number of a device name "HarddiskVolumeN", or 0.
std::uint32_t DeviceNumber(std::u16string_view digits) {
    if (digits.empty() || digits.size() > 9 || digits[0] == u'0') return 0;
    std::uint32_t n = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return 0;
        n = n * 10 + (c - u'0');
    }
    return n;
}

// The volume at a mount point: 0 and the volume, or the error.
[[nodiscard]] DWORD VolumeAt(std::u16string_view mountPoint, Volume& found) {
    if (mountPoint.empty() || mountPoint.back() != u'\\') return ERROR_INVALID_PARAMETER;
    std::u16string_view rest = mountPoint;
    constexpr std::u16string_view kVerbatim = u"\\\\?\\";
    if (rest.substr(0, kVerbatim.size()) == kVerbatim) {
        rest.remove_prefix(kVerbatim.size());
        constexpr std::u16string_view kVolume = u"Volume{";
        constexpr std::u16string_view kDevice = u"GLOBALROOT\\Device\\HarddiskVolume";
        if (rest.size() == 45 && StartsNoCase(rest, kVolume)) {
            const std::u16string_view guid = rest.substr(6, 38);
            const auto byGuid = [&](const Volume& v) { return files::EqualNoCase(v.guid, guid); };
            return FindHostVolume(volumetable::ReadShared()->Find(guid), byGuid, found) ? ERROR_SUCCESS
                                                                                        : ERROR_FILE_NOT_FOUND;
        }
        if (StartsNoCase(rest, kDevice)) {
            const std::uint32_t device = DeviceNumber(rest.substr(kDevice.size(), rest.size() - kDevice.size() - 1));
            const auto byDevice = [&](const Volume& v) { return device && v.device == device; };
            return FindHostVolume(volumetable::ReadShared()->FindIf(byDevice), byDevice, found) ? ERROR_SUCCESS
                                                                                                : ERROR_FILE_NOT_FOUND;
        }
    }
    if (rest.size() < 3 || !IsLetter(rest[0]) || rest[1] != u':' || rest[2] != u'\\') return ERROR_INVALID_PARAMETER;
    if (!files::DriveExists(rest[0])) return ERROR_FILE_NOT_FOUND;
    // A mount path of the table counts only while its folder is there.
    const auto atMountPath = [&](const Volume& v, bool inTable) {
        return std::any_of(v.mountPaths.begin(), v.mountPaths.end(), [&](const std::u16string& m) {
            return files::EqualNoCase(m, rest) && (!inTable || files::MountPathExists(m));
        });
    };
    const auto inTable = volumetable::ReadShared()->FindIf([&](const Volume& v) { return atMountPath(v, true); });
    if (FindHostVolume(
            inTable, [&](const Volume& v) { return atMountPath(v, false); }, found))
        return ERROR_SUCCESS;
    // A folder of a drive that no volume is mounted at.
    std::string linuxPath;
    if (DWORD e = files::MapToHostPath(mountPoint, linuxPath)) return e;
    struct stat st {};
    if (::stat(linuxPath.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    return ERROR_NOT_A_REPARSE_POINT;
}

// The error of a call on a volume: an injected fault, the table's failure of
// the call, and for the calls that read the volume its missing media.
[[nodiscard]] DWORD FailureOf(VolumeCall call, const Volume& volume, std::u16string_view argument) {
    const std::u16string name = Folded(volume.Name());
    const std::u16string given = Folded(argument);
    const auto contains = [&](const std::u16string& part) {
        const std::u16string p = Folded(part);
        return name.find(p) != std::u16string::npos || given.find(p) != std::u16string::npos;
    };
    if (auto e = g_faults.Take(call, contains)) return *e;
    const char* tableName = call == VolumeCall::Information ? "information"
                            : call == VolumeCall::FreeSpace ? "freespace"
                            : call == VolumeCall::PathNames ? "pathnames"
                                                            : nullptr;
    if (tableName)
        if (auto e = volume.FailureOf(tableName)) return *e;
    if (call == VolumeCall::Information || call == VolumeCall::FreeSpace) {
        if (auto e = g_faults.Take(VolumeCall::Media, contains)) return *e;
        if (!volume.media) return ERROR_NOT_READY;
    }
    return ERROR_SUCCESS;
}

// A text into a caller's buffer of `size` characters with its NUL.
[[nodiscard]] DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size, DWORD tooSmall) {
    if (size < text.size() + 1) return tooSmall;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return ERROR_SUCCESS;
}

// The volume of a mount point given to a query, or of the current directory for null.
[[nodiscard]] DWORD QueriedVolume(LPCWSTR rootPathName, Volume& volume) {
    std::u16string root;
    if (!rootPathName) {
        if (DWORD e = files::VolumePathOf(u".", root)) return e;
    } else {
        root = rootPathName;
    }
    return VolumeAt(root, volume);
}

class VolumeSearch : public pal::KernelObject {
public:
    std::vector<std::u16string> names;
    std::size_t next = 0;
};

}  // namespace

std::u16string SharedVolumeMountOf(std::u16string_view path) {
    std::u16string root;
    Volume volume;
    if (files::VolumePathOf(path, root) || VolumeAt(root, volume) || volume.fileSystem != kSharedVolumeFileSystem)
        return {};
    for (const auto& m : volume.mountPaths)
        if (files::EqualNoCase(m, root)) return m;
    return {};
}

DWORD SharedVolumeAt(std::u16string_view mountPoint, std::u16string& volumeName) {
    Volume volume;
    if (DWORD e = VolumeAt(mountPoint, volume)) return e == ERROR_NOT_A_REPARSE_POINT ? ERROR_NOT_FOUND : e;
    if (volume.fileSystem != kSharedVolumeFileSystem) return ERROR_NOT_FOUND;
    volumeName = volume.Name();
    return ERROR_SUCCESS;
}

std::u16string UniqueNameOfDrive(char16_t letter) {
    for (const Volume& v : volumetable::Read().Volumes())
        if (MountedAtDrive(v, letter)) return v.Name();
    return DriveVolume(letter).Name();
}

void InjectFault(VolumeCall call, DWORD error, int times, std::u16string part) {
    g_faults.Inject(call, error, times, std::move(part));
}

void ClearFaults() { g_faults.Clear(); }

}  // namespace pal::volumes

using namespace pal::volumes;

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR volumeMountPoint, LPWSTR volumeName, DWORD bufferLength) {
    if (!volumeMountPoint || !volumeName) return pal::Fail(ERROR_INVALID_PARAMETER);
    pal::volumetable::Volume volume;
    if (DWORD e = VolumeAt(volumeMountPoint, volume)) return pal::Fail(e);
    if (DWORD e = CopyOut(volume.Name(), volumeName, bufferLength, ERROR_FILENAME_EXCED_RANGE)) return pal::Fail(e);
    return TRUE;
}

HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength) {
    if (!volumeName) return pal::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (auto e = g_faults.Take(VolumeCall::FindFirst)) return pal::Fail(*e, INVALID_HANDLE_VALUE);
    auto search = std::make_shared<VolumeSearch>();
    for (const auto& v : HostVolumes()) search->names.push_back(v.Name());
    if (search->names.empty()) return pal::Fail(ERROR_NO_MORE_FILES, INVALID_HANDLE_VALUE);
    if (DWORD e = CopyOut(search->names[0], volumeName, bufferLength, ERROR_FILENAME_EXCED_RANGE))
        return pal::Fail(e, INVALID_HANDLE_VALUE);
    search->next = 1;
    return pal::InsertHandle(search);
}

BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength) {
    auto search = pal::ReferenceHandleAs<VolumeSearch>(findVolume);
    if (!search) return pal::Fail(ERROR_INVALID_HANDLE);
    if (!volumeName) return pal::Fail(ERROR_INVALID_PARAMETER);
    if (search->next >= search->names.size()) return pal::Fail(ERROR_NO_MORE_FILES);
    if (DWORD e = CopyOut(search->names[search->next], volumeName, bufferLength, ERROR_FILENAME_EXCED_RANGE))
        return pal::Fail(e);
    ++search->next;
    return TRUE;
}

BOOL FindVolumeClose(HANDLE findVolume) {
    if (!pal::ReferenceHandleAs<VolumeSearch>(findVolume) || !pal::RemoveHandle(findVolume))
        return pal::Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWCH volumePathNames, DWORD bufferLength,
                                      PDWORD returnLength) {
    if (!volumeName || !returnLength) return pal::Fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view name(volumeName);
    if (name.size() != 49 || !StartsNoCase(name, u"\\\\?\\Volume{") || name.back() != u'\\')
        return pal::Fail(ERROR_INVALID_NAME);
    pal::volumetable::Volume volume;
    if (DWORD e = VolumeAt(name, volume)) return pal::Fail(e);
    if (DWORD e = FailureOf(VolumeCall::PathNames, volume, name)) return pal::Fail(e);
    std::u16string list;
    for (const auto& m : volume.mountPaths) (list += m) += u'\0';
    list += u'\0';
    *returnLength = static_cast<DWORD>(list.size());
    if (!volumePathNames || bufferLength < list.size()) return pal::Fail(ERROR_MORE_DATA);
    std::copy(list.begin(), list.end(), volumePathNames);
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPathName, LPWSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPWSTR fileSystemNameBuffer, DWORD fileSystemNameSize) {
    pal::volumetable::Volume volume;
    if (DWORD e = QueriedVolume(rootPathName, volume)) return pal::Fail(e);
    if (DWORD e = FailureOf(VolumeCall::Information, volume, rootPathName ? rootPathName : u"")) return pal::Fail(e);
    if (volume.fileSystem.empty()) return pal::Fail(ERROR_UNRECOGNIZED_VOLUME);
    if (volumeNameBuffer)
        if (DWORD e = CopyOut(std::u16string(), volumeNameBuffer, volumeNameSize, ERROR_BAD_LENGTH))
            return pal::Fail(e);
    if (fileSystemNameBuffer)
        if (DWORD e = CopyOut(volume.fileSystem, fileSystemNameBuffer, fileSystemNameSize, ERROR_BAD_LENGTH))
            return pal::Fail(e);
    // The serial number is the GUID's first eight hexadecimal digits.
    if (volumeSerialNumber)
        *volumeSerialNumber = static_cast<DWORD>(
            std::stoul(pal::textcodec::Utf16ToUtf8(volume.guid.substr(1, 8), pal::textcodec::BadInput::Replace).text,
                       nullptr, 16));
    if (maximumComponentLength) *maximumComponentLength = 255;
    if (fileSystemFlags)
        *fileSystemFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
                           FILE_PERSISTENT_ACLS;
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    std::u16string folder = directoryName ? directoryName : u".";
    // A volume's name or device stands for its first mount path.
    pal::volumetable::Volume volume;
    std::string linuxPath;
    if (StartsNoCase(folder, u"\\\\?\\Volume{") || StartsNoCase(folder, u"\\\\?\\GLOBALROOT\\")) {
        if (DWORD e = VolumeAt(folder, volume)) return pal::Fail(e);
        linuxPath = pal::HostRoot();
        if (!volume.mountPaths.empty())
            if (DWORD e = pal::files::MapToHostPath(volume.mountPaths.front(), linuxPath)) return pal::Fail(e);
    } else {
        std::u16string root;
        if (DWORD e = pal::files::VolumePathOf(folder, root)) return pal::Fail(e);
        if (DWORD e = VolumeAt(root, volume)) return pal::Fail(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
        if (DWORD e = pal::files::MapToHostPath(folder, linuxPath)) return pal::Fail(e);
    }
    if (DWORD e = FailureOf(VolumeCall::FreeSpace, volume, folder)) return pal::Fail(e);
    struct statvfs fs {};
    if (::statvfs(linuxPath.c_str(), &fs) != 0) return pal::Fail(ERROR_PATH_NOT_FOUND);
    const ULONGLONG unit = fs.f_frsize;
    if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = fs.f_bavail * unit;
    if (totalNumberOfBytes) totalNumberOfBytes->QuadPart = fs.f_blocks * unit;
    if (totalNumberOfFreeBytes) totalNumberOfFreeBytes->QuadPart = fs.f_bfree * unit;
    return TRUE;
}

UINT GetDriveTypeW(LPCWSTR rootPathName) {
    pal::volumetable::Volume volume;
    if (QueriedVolume(rootPathName, volume) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
    return volume.driveType;
}

DWORD GetLogicalDrives() {
    if (auto e = g_faults.Take(VolumeCall::LogicalDrives)) return pal::Fail(*e, DWORD{0});
    return pal::files::HostDrives();
}
