// Module paths and version resources.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Pal/base/lasterror.h"
#include "Pal/base/winerror.h"
#include "Pal/files/hostpaths.h"
#include "Pal/loader/loader.h"
#include "Pal/modules/version_image.h"
#include "Pal/modules/winver.h"
#include "Pal/textcodec/textcodec.h"

namespace {

using pal::textcodec::BadInput;

// The running program's path as this host shows it: 0, or the error.
[[nodiscard]] DWORD ProgramPath(std::u16string& path) {
    // readlink writes no terminator, so the returned count sets the string's length below.
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", target, PATH_MAX);
    if (n <= 0) return ERROR_MOD_NOT_FOUND;
    return pal::files::ShownPathOfHostPath(std::string(target, static_cast<std::size_t>(n)), path);
}

// Copies `path` to `out` as GetModuleFileName does: the count of characters written, with
// ERROR_INSUFFICIENT_BUFFER in `error` when the path was cut to fit.
template <class Char>
DWORD Deliver(const std::basic_string<Char>& path, Char* out, DWORD size, DWORD& error) {
    // A 10-character path needs size 11. With size 10, nine characters and a terminator are
    // written and 10 is returned; with size 11 the whole path is written and 10 is returned as
    // well. The error is therefore what tells a cut path from a complete one.
    error = ERROR_SUCCESS;
    // Nothing is written for size 0, which is why callers may pass a null buffer with it.
    if (size == 0) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    if (path.size() + 1 > size) {
        std::copy(path.begin(), path.begin() + (size - 1), out);
        out[size - 1] = 0;
        error = ERROR_INSUFFICIENT_BUFFER;
        return size;
    }
    std::copy(path.begin(), path.end(), out);
    out[path.size()] = 0;
    return static_cast<DWORD>(path.size());
}

// A null handle stands for the running program. The path functions refuse other modules with
// ERROR_MOD_NOT_FOUND.
bool IsProgram(HMODULE module) { return module == nullptr || module == pal::MainProgram(); }

// open with O_RDONLY succeeds on a directory, so EISDIR comes from the check after fstat in
// VersionBlockOf. Values not listed become ERROR_READ_FAULT.
DWORD ErrorOfErrno(int e) {
    switch (e) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        default: return ERROR_READ_FAULT;
    }
}

// The version resource of a file in the Windows layout: 0 with a non-empty `block`, or the error.
[[nodiscard]] DWORD VersionBlockOf(LPCWSTR fileName, std::vector<BYTE>& block) {
    // Emptied first, so that a failure never leaves the caller with old contents.
    block.clear();
    if (!fileName || !*fileName) return ERROR_INVALID_PARAMETER;
    std::string linuxPath;
    // A leading slash marks a host path, which skips the mapping. GetModuleFileNameW returns such
    // a path for a program outside the host root, and its result can be passed back in here.
    if (fileName[0] == u'/') {
        auto converted = pal::textcodec::Utf16ToUtf8(fileName, BadInput::Refuse);
        if (!converted) return ERROR_NO_UNICODE_TRANSLATION;
        linuxPath = std::move(converted.text);
    } else if (DWORD e = pal::files::MapToHostPath(fileName, linuxPath)) {
        return e;
    }
    const int fd = ::open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorOfErrno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Taken before close, which may change errno.
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return ErrorOfErrno(e);
    }
    pal::modules::VersionResource resource;
    const pal::modules::ImageStatus status = pal::modules::ReadVersionRecord(
        [fd](std::uint64_t offset, std::size_t n, void* out) {
            // pread may return fewer bytes than asked, so it is repeated until the request is
            // filled. End of file or an error makes the read fail instead of leaving part of the
            // buffer unset.
            std::size_t done = 0;
            while (done < n) {
                const ssize_t r = ::pread(fd, static_cast<char*>(out) + done, n - done,
                                          static_cast<off_t>(offset + done));
                if (r <= 0) return false;
                done += static_cast<std::size_t>(r);
            }
            return true;
        },
        static_cast<std::uint64_t>(st.st_size), resource);
    ::close(fd);
    // Three outcomes share two errors: a file that is no image gives
    // ERROR_RESOURCE_DATA_NOT_FOUND, while an image without a version record, or one whose block
    // cannot be built, leaves the block empty and gives ERROR_RESOURCE_TYPE_NOT_FOUND.
    if (status == pal::modules::ImageStatus::NotAnImage) return ERROR_RESOURCE_DATA_NOT_FOUND;
    if (status == pal::modules::ImageStatus::Ok) block = pal::modules::BuildVersionBlock(resource);
    return block.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_SUCCESS;
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (!IsProgram(module)) return pal::Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
    if (!fileName && size) return pal::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::u16string path;
    if (DWORD e = ProgramPath(path)) return pal::Fail(e, DWORD{0});
    DWORD error = ERROR_SUCCESS;
    const DWORD n = Deliver(path, fileName, size, error);
    // The last error is touched only on truncation, so the caller's earlier value survives a full
    // copy.
    if (error) SetLastError(error);
    return n;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    if (!IsProgram(module)) return pal::Fail(ERROR_MOD_NOT_FOUND, DWORD{0});
    if (!fileName && size) return pal::Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    std::u16string path;
    if (DWORD e = ProgramPath(path)) return pal::Fail(e, DWORD{0});
    // Converted before the copy, so the size and the returned count are in UTF-8 bytes, not UTF-16
    // units.
    const auto narrow = pal::textcodec::Utf16ToUtf8(path, BadInput::Refuse);
    if (!narrow) return pal::Fail(ERROR_NO_UNICODE_TRANSLATION, DWORD{0});
    DWORD error = ERROR_SUCCESS;
    const DWORD n = Deliver(narrow.text, fileName, size, error);
    if (error) SetLastError(error);
    return n;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    // Zeroed before anything can fail, so the caller gets 0 even with an error.
    if (handle) *handle = 0;
    std::vector<BYTE> block;
    // The whole block is built to learn its size. Nothing is kept, so GetFileVersionInfoW reads
    // the file again.
    if (DWORD e = VersionBlockOf(fileName, block)) return pal::Fail(e, DWORD{0});
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!data || length == 0) return pal::Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> block;
    if (DWORD e = VersionBlockOf(fileName, block)) return pal::Fail(e);
    if (length < block.size()) {
        // The beginning only, with the root's length cut to what was copied.
        block.resize(length);
        // The root's length is a little-endian 16-bit word at the start: 300 is stored as 0x2C,
        // 0x01. VerQueryValueW takes it as the block's size, so without this cut it would search
        // beyond the copied bytes. A one-byte copy has no room for the word.
        if (length >= 2) {
            block[0] = static_cast<BYTE>(length & 0xFF);
            block[1] = static_cast<BYTE>((length >> 8) & 0xFF);
        }
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
    if (!block || !subBlock || !buffer || !length) return pal::Fail(ERROR_INVALID_PARAMETER);
    const auto* bytes = static_cast<const BYTE*>(block);
    // The caller passes no size, so the root's own length sets the limit of the search. The block
    // must therefore hold at least these two bytes.
    const std::size_t size = static_cast<std::size_t>(bytes[0] | (bytes[1] << 8));
    const void* value = nullptr;
    UINT valueLength = 0;
    if (!pal::modules::QueryVersionBlock(bytes, size, subBlock, &value, &valueLength)) {
        *buffer = nullptr;
        *length = 0;
        return pal::Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    *buffer = const_cast<void*>(value);
    *length = valueLength;
    return TRUE;
}
