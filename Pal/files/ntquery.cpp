// The native file query of "ntdll.dll": the volume-relative name of an open file.
#include <algorithm>
#include <cstring>
#include <string>

#include "Pal/base/handles.h"
#include "Pal/base/winerror.h"
#include "Pal/files/internal.h"
#include "Pal/files/ntfile.h"
#include "Pal/loader/loader.h"

namespace pal::files::detail {

namespace {

// The name of the open file relative to its volume's mount point ("\" for the volume's root).
NTSTATUS VolumeRelativeName(const FileObject& file, std::u16string& name) {
    std::u16string real;
    if (RealWindowsPath(file, real) != ERROR_SUCCESS) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (real.starts_with(u"\\\\")) {
        name = real.substr(1);  // a share: "\server\share\..."
        return STATUS_SUCCESS;
    }
    std::u16string root;
    if (VolumePathOf(real, root) != ERROR_SUCCESS) return STATUS_OBJECT_PATH_NOT_FOUND;
    name = u"\\" + (real.size() > root.size() ? real.substr(root.size()) : std::u16string());
    return STATUS_SUCCESS;
}

NTSTATUS Finish(PIO_STATUS_BLOCK status, NTSTATUS code, ULONG_PTR written) {
    if (status) {
        status->Status = code;
        status->Information = written;
    }
    return code;
}

}  // namespace

}  // namespace pal::files::detail

NTSTATUS ZwQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID fileInformation, ULONG length,
                                FILE_INFORMATION_CLASS fileInformationClass) {
    using namespace pal::files::detail;
    if (fileInformationClass != FileNameInformation) return Finish(ioStatusBlock, STATUS_INVALID_INFO_CLASS, 0);
    auto file = pal::ReferenceHandleAs<FileObject>(fileHandle);
    if (!file) return Finish(ioStatusBlock, STATUS_INVALID_HANDLE, 0);
    constexpr ULONG kHeader = sizeof(ULONG);
    if (length < kHeader) return Finish(ioStatusBlock, STATUS_INFO_LENGTH_MISMATCH, 0);
    if (!fileInformation) return Finish(ioStatusBlock, STATUS_INVALID_PARAMETER, 0);
    std::u16string name;
    if (NTSTATUS e = VolumeRelativeName(*file, name)) return Finish(ioStatusBlock, e, 0);
    auto* bytes = static_cast<unsigned char*>(fileInformation);
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(char16_t));
    std::memcpy(bytes, &nameBytes, kHeader);
    const ULONG fits = std::min<ULONG>(nameBytes, (length - kHeader) / sizeof(char16_t) * sizeof(char16_t));
    std::memcpy(bytes + kHeader, name.data(), fits);
    return Finish(ioStatusBlock, fits < nameBytes ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, kHeader + fits);
}

namespace {
const pal::ExportRegistrar kZwQueryInformationFile("ntdll.dll", "ZwQueryInformationFile", &ZwQueryInformationFile);
}  // namespace

void pal::files::detail::LinkNtExports() { static_cast<void>(kZwQueryInformationFile); }
