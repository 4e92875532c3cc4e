// The file-system control codes: reparse data of links and mount folders, and
// whether a file lies on a cluster-shared volume.
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/files/fsctl.h"
#include "Pal/files/internal.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/volumetable/volumetable.h"

namespace pal::files::detail {

namespace {

constexpr std::u16string_view kSharedVolumeFileSystem = u"CSVFS";

void PutU16(std::vector<unsigned char>& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<unsigned char>(value & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

void PutU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

void PutText(std::vector<unsigned char>& bytes, std::u16string_view text) {
    for (char16_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
}

// A Linux path with "." and ".." resolved by its text ("/" for a path that climbs above the root).
std::string Lexical(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The Windows path of a Linux path under a drive or share of the host: by its
// text, else by the real folders of the drives (a drive's folder may be a link).
std::u16string WindowsPathOf(const std::string& linuxPath) {
    std::u16string path = WindowsPathOfHostPath(linuxPath);
    if (!path.empty()) return path;
    char* real = ::realpath(linuxPath.c_str(), nullptr);
    if (!real) return {};
    const std::string resolved(real);
    ::free(real);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char* drive = ::realpath(pal::hostroot::Drive(letter).c_str(), nullptr);
        if (!drive) continue;
        const std::string folder(drive);
        ::free(drive);
        if (resolved.compare(0, folder.size(), folder) != 0) continue;
        if (resolved.size() > folder.size() && resolved[folder.size()] != '/') continue;
        std::u16string tail;
        if (!ToUtf16(resolved.size() > folder.size() ? resolved.substr(folder.size() + 1) : std::string(), tail))
            return {};
        std::u16string out = std::u16string(1, static_cast<char16_t>(letter)) + u":\\" + tail;
        std::replace(out.begin(), out.end(), u'/', u'\\');
        return out;
    }
    return {};
}

// The reparse data of a link: the print name, then the substitute name.
DWORD LinkData(const FileObject& link, std::vector<unsigned char>& data) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(link.fd, "", target.data(), target.size());
    if (n < 0) return ErrorFromErrno(errno);
    target.resize(static_cast<std::size_t>(n));
    std::u16string substitute;
    std::u16string print;
    std::uint32_t flags = 0;
    if (target.empty()) return ERROR_INVALID_REPARSE_DATA;
    const std::string folder = link.hostPath.substr(0, link.hostPath.rfind('/'));
    const std::string absolute = Lexical(target[0] == '/' ? target : folder + "/" + target);
    const std::u16string where = WindowsPathOf(absolute);
    if (where.empty()) return ERROR_INVALID_REPARSE_DATA;  // outside every drive and share of the host
    const std::u16string linkPath = WindowsPathOfHostPath(link.hostPath);
    const bool sameDrive = !linkPath.empty() && linkPath[0] != u'\\' && where[0] != u'\\' &&
                           FoldCase(linkPath[0]) == FoldCase(where[0]);
    if (target[0] != '/' && sameDrive) {
        // A relative link that stays on its drive keeps its text, as Windows keeps a relative link.
        if (!ToUtf16(target, substitute)) return ERROR_NO_UNICODE_TRANSLATION;
        std::replace(substitute.begin(), substitute.end(), u'/', u'\\');
        print = substitute;
        flags = SYMLINK_FLAG_RELATIVE;
    } else if (where.starts_with(u"\\\\")) {
        substitute = u"\\??\\UNC\\" + where.substr(2);
        print = where;
    } else {
        substitute = u"\\??\\" + where;
        print = where;
    }
    data.assign(20, 0);
    PutU32(data, 0, IO_REPARSE_TAG_SYMLINK);
    PutU16(data, 4, 12 + 2 * (print.size() + substitute.size()));
    PutU16(data, 8, 2 * print.size());  // the substitute name follows the print name
    PutU16(data, 10, 2 * substitute.size());
    PutU16(data, 12, 0);
    PutU16(data, 14, 2 * print.size());
    PutU32(data, 16, flags);
    PutText(data, print);
    PutText(data, substitute);
    return ERROR_SUCCESS;
}

// The volume of the table mounted at this folder (a mount folder, not a drive), when one is.
std::optional<volumetable::Volume> VolumeMountedAt(const FileObject& folder) {
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    for (const auto& volume : volumetable::Read().Volumes())
        for (const auto& mount : volume.mountPaths) {
            if (mount.size() <= 3) continue;  // a drive
            std::string host;
            struct stat ms {};
            if (MapToHostPath(mount, host) != ERROR_SUCCESS || ::stat(host.c_str(), &ms) != 0) continue;
            if (S_ISDIR(ms.st_mode) && ms.st_dev == st.st_dev && ms.st_ino == st.st_ino) return volume;
        }
    return std::nullopt;
}

// The reparse data of a mount folder: the substitute name, then the empty print name, each with its NUL.
void MountPointData(const volumetable::Volume& volume, std::vector<unsigned char>& data) {
    const std::u16string substitute = u"\\??\\Volume" + volume.guid + u"\\";
    data.assign(16, 0);
    PutU32(data, 0, IO_REPARSE_TAG_MOUNT_POINT);
    PutU16(data, 4, 8 + 2 * substitute.size() + 2 + 2);
    PutU16(data, 8, 0);
    PutU16(data, 10, 2 * substitute.size());
    PutU16(data, 12, 2 * substitute.size() + 2);
    PutU16(data, 14, 0);
    PutText(data, substitute);
    PutText(data, std::u16string(2, u'\0'));
}

// The disk number this node reaches a shared volume by ("csvdevice=<n>"), or none.
std::uint32_t SharedVolumeDevice(const volumetable::Volume& volume) {
    constexpr std::string_view kField = "csvdevice=";
    for (const std::string& field : volume.otherFields) {
        if (!field.starts_with(kField)) continue;
        std::uint32_t n = 0;
        const char* first = field.data() + kField.size();
        const char* last = field.data() + field.size();
        const auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last && first != last) return n;
    }
    return CSV_INVALID_DEVICE_NUMBER;
}

}  // namespace

DWORD GetReparsePoint(const IoControl& call, DWORD& returned) {
    returned = 0;
    auto file = pal::ReferenceHandleAs<FileObject>(call.handle);
    if (!file) return ERROR_INVALID_HANDLE;
    std::vector<unsigned char> data;
    struct stat st {};
    if (!file->openReparsePoint || ::fstat(file->fd, &st) != 0) return ERROR_NOT_A_REPARSE_POINT;
    if (S_ISLNK(st.st_mode)) {
        if (DWORD e = LinkData(*file, data)) return e;
    } else if (auto volume = VolumeMountedAt(*file)) {
        MountPointData(*volume, data);
    } else {
        return ERROR_NOT_A_REPARSE_POINT;
    }
    if (!call.out || call.outSize < data.size()) return ERROR_MORE_DATA;
    std::memcpy(call.out, data.data(), data.size());
    returned = static_cast<DWORD>(data.size());
    return ERROR_SUCCESS;
}

DWORD IsCsvFile(const IoControl& call, DWORD& returned) {
    returned = 0;
    auto file = pal::ReferenceHandleAs<FileObject>(call.handle);
    if (!file) return ERROR_INVALID_HANDLE;
    std::u16string real;
    std::u16string root;
    if (RealWindowsPath(*file, real) != ERROR_SUCCESS || VolumePathOf(real, root) != ERROR_SUCCESS)
        return ERROR_INVALID_FUNCTION;
    for (const auto& volume : volumetable::Read().Volumes()) {
        if (volume.fileSystem != kSharedVolumeFileSystem) continue;
        for (const auto& mount : volume.mountPaths) {
            if (!EqualNoCase(mount, root)) continue;
            if (!call.out || call.outSize < sizeof(CSV_NAMESPACE_INFO)) return ERROR_INSUFFICIENT_BUFFER;
            CSV_NAMESPACE_INFO info{};
            info.Version = CSV_NAMESPACE_INFO_V1;
            info.DeviceNumber = SharedVolumeDevice(volume);
            info.SectorSize = 512;
            std::memcpy(call.out, &info, sizeof info);
            returned = sizeof info;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_FUNCTION;  // not on a cluster-shared volume
}

}  // namespace pal::files::detail
