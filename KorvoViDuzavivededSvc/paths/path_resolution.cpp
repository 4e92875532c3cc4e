#include "KorvoViDuzavivededSvc/paths/path_resolution.h"

#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <string_view>

#include <boost/shared_ptr.hpp>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/file/win_file.h"
#include "Basekit/win/paths/paths.h"

namespace impl::paths {

namespace {

logging::log_section_t& Log() { return logging::hvl_section(); }

// The size of the file name information: the length field and 4,096 characters.
constexpr ULONG kFileNameBufferBytes = 8196;
// Reparse data: the pass by which the buffer grows, and the largest data the file system keeps.
constexpr std::size_t kReparseBufferStep = 4096;
constexpr std::size_t kReparseBufferLimit = MAXIMUM_REPARSE_DATA_BUFFER_SIZE;
constexpr std::size_t kReparseHeaderBytes = 24;
// The most links one path may run through, as Windows allows.
constexpr std::size_t kMaxLinksOnAPath = 63;
// Where the path buffer of each kind of reparse data starts.
constexpr std::size_t kSymlinkPathBuffer = 20;
constexpr std::size_t kMountPointPathBuffer = 16;

// A handle closed when the operation ends.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (valid()) CloseHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// A module freed when the operation ends.
class ScopedModule {
public:
    explicit ScopedModule(HMODULE module) : module_(module) {}
    ~ScopedModule() {
        if (module_) FreeLibrary(module_);
    }
    ScopedModule(const ScopedModule&) = delete;
    ScopedModule& operator=(const ScopedModule&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

boost::shared_ptr<win::win_file_t> OpenRead(const std::u16string& path) {
    auto file = boost::dynamic_pointer_cast<win::win_file_t>(win::win_file_t::open_read(path));
    if (!file) throw exc::runtime_exc_t("Failed to open file '%1'.", util::WideToAnsiNoThrow(path));
    return file;
}

std::uint32_t U32At(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::size_t U16At(const std::vector<std::uint8_t>& data, std::size_t at) {
    return static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// The components joined with "\".
std::u16string Joined(const std::vector<std::u16string>& components) {
    std::u16string joined;
    for (const auto& c : components) joined = win::fs::AppendPath(joined, c);
    return joined;
}

std::u16string ReplaceAll(std::u16string text, std::u16string_view what, std::u16string_view with) {
    for (std::size_t at = text.find(what); at != std::u16string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// A link's target as a path to open: "\??\D:\Real" becomes "D:\Real", "\??\UNC\srv\share" becomes
// "\\srv\share"; a volume's target ("\??\Volume{...}\") stays as read.
std::u16string PlainTarget(std::u16string target) {
    if (target.find(u"Volume{") != std::u16string::npos) return target;
    if (target.starts_with(u"\\??\\UNC\\")) return u"\\\\" + target.substr(8);
    if (target.find(u"??") != std::u16string::npos) target = ReplaceAll(target, u"??", u"\\?");
    if (target.find(u"\\\\?\\") != std::u16string::npos) target = ReplaceAll(target, u"\\\\?\\", u"");
    return target;
}

bool IsRelativeLink(const std::vector<std::uint8_t>& data) {
    return data.size() >= kSymlinkPathBuffer && U32At(data, 0) == IO_REPARSE_TAG_SYMLINK &&
           (U32At(data, 16) & SYMLINK_FLAG_RELATIVE) != 0;
}

std::vector<std::uint8_t> ReadReparseData(const std::u16string& path) {
    ScopedHandle link(CreateFileW(path.c_str(), FILE_READ_EA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!link.valid())
        throw exc::win_sys_exc_t("Failed to open reparse point '%1'.", util::WideToAnsiNoThrow(path), GetLastError());
    std::vector<std::uint8_t> data;
    GetReparsePointData(link.get(), data);
    return data;
}

// The target of the link at `path`. A relative link names its target from the folder that really holds
// it, so that folder is resolved first when the path reaches it through links of its own.
std::u16string ReadLinkTarget(const std::u16string& path) {
    const std::vector<std::uint8_t> data = ReadReparseData(path);
    const std::vector<std::u16string> parts = win::fs::SplitPathComponents(path);
    if (!IsRelativeLink(data) || parts.size() <= 2) return DecodeReparseTarget(data, path);
    const std::u16string folder = Joined({parts.begin(), parts.end() - 1});
    return DecodeReparseTarget(data, win::fs::AppendPath(ResolveFilePath(folder), parts.back()));
}

}  // namespace

std::u16string QueryFileName(HANDLE file) {
    ScopedModule ntdll(LoadLibraryA("ntdll.dll"));
    if (!ntdll.get()) throw exc::win_sys_exc_t("Failed to load library 'ntdll.dll'.", GetLastError());
    auto query = reinterpret_cast<PZW_QUERY_INFORMATION_FILE>(
        reinterpret_cast<void*>(GetProcAddress(ntdll.get(), "ZwQueryInformationFile")));
    if (!query) throw exc::runtime_exc_t("Failed to load 'ZwQueryInformationFile' from 'ntdll.dll'.");
    std::vector<std::uint8_t> buffer(kFileNameBufferBytes, 0);
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = query(file, &status, buffer.data(), kFileNameBufferBytes, FileNameInformation);
    if (result != STATUS_SUCCESS)
        throw exc::runtime_exc_t("Failed to call 'ZwQueryInformationFile' from 'ntdll.dll'. Err: '%1'.",
                                 std::to_string(static_cast<std::uint32_t>(result)));
    // The length as the answer gives it, within the buffer.
    const std::size_t bytes = std::min<std::size_t>(U32At(buffer, 0), kFileNameBufferBytes - 4) / 2 * 2;
    std::u16string name(bytes / 2, u'\0');
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(buffer[4 + 2 * i] | buffer[5 + 2 * i] << 8);
    return name;
}

std::vector<std::u16string> CanonicalComponents(const std::u16string& path) {
    std::vector<std::u16string> parts = win::fs::SplitPathComponents(path);
    const bool endsInSeparator = !path.empty() && (path.back() == u'\\' || path.back() == u'/');
    std::vector<std::u16string> kept;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::u16string c = std::move(parts[i]);
        if (c == u".") continue;
        if (c == u"..") {
            if (kept.size() > 1) kept.pop_back();  // never above the root
            continue;
        }
        if (i + 1 == parts.size() && !endsInSeparator) {
            while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
        } else if (c.size() >= 2 && c.back() == u'.' && c[c.size() - 2] != u'.') {
            c.pop_back();  // one trailing period of a folder's name
        }
        if (!c.empty()) kept.push_back(std::move(c));
    }
    return kept;
}

bool SplitLinkedPrefix(const std::u16string& path, const std::u16string& finalName, std::u16string& prefix) {
    std::vector<std::u16string> pathParts = CanonicalComponents(path);
    std::vector<std::u16string> nameParts = win::fs::SplitPathComponents(finalName);
    while (!pathParts.empty() && !nameParts.empty()) {
        if (!EqualNoCase(pathParts.back(), nameParts.back())) break;
        pathParts.pop_back();
        nameParts.pop_back();
    }
    if (pathParts.size() == 1) return false;
    prefix = Joined(pathParts);
    return true;
}

namespace {

bool IsReparsePoint(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The deepest link of a path. The names the path shares with the file's final
// name are not links as a rule, but a link named as its target's last folder
// ("C:\VMs" to "D:\VMs") is one of them; so where what remains is the root
// alone or no link, the path's own folders are asked, the deepest first.
bool LinkedPrefix(const std::u16string& path, const std::u16string& finalName, std::u16string& prefix) {
    const bool split = SplitLinkedPrefix(path, finalName, prefix);
    if (split && IsReparsePoint(prefix)) return true;
    std::vector<std::u16string> parts = CanonicalComponents(path);
    for (; parts.size() > 1; parts.pop_back()) {
        if (const std::u16string folder = Joined(parts); IsReparsePoint(folder)) {
            prefix = folder;
            return true;
        }
    }
    return split;
}

}  // namespace

bool HasSymLinks(const std::u16string& path) {
    std::u16string opened = path;
    if (!opened.empty() && (opened.back() == u'\\' || opened.back() == u'/')) opened.pop_back();
    const auto file = OpenRead(opened);
    const std::u16string finalName = QueryFileName(file->handle());
    std::u16string prefix;
    return LinkedPrefix(path, finalName, prefix);
}

std::u16string ResolveFilePath(const std::u16string& path) {
    std::u16string finalName;
    {
        const auto file = OpenRead(path);
        finalName = QueryFileName(file->handle());
    }
    std::u16string prefix;
    if (!LinkedPrefix(path, finalName, prefix)) return path;
    // Each pass replaces the deepest link of the path by its target, until the path runs through none
    // (its root is then the file's volume) or the target names a volume or a share. The final name is
    // what the file was opened as, after every link, so the answer is that volume and the final name.
    std::vector<std::u16string> current = CanonicalComponents(path);
    for (std::size_t pass = 0; pass < kMaxLinksOnAPath; ++pass) {
        const std::size_t linkParts = win::fs::SplitPathComponents(prefix).size();
        const std::u16string target = PlainTarget(ReadLinkTarget(prefix));
        if (target.find(u"Volume{") != std::u16string::npos || target.starts_with(u"\\\\"))
            return JoinResolvedPath(target, finalName);
        std::vector<std::u16string> next = CanonicalComponents(target);
        for (std::size_t i = linkParts; i < current.size(); ++i) next.push_back(current[i]);
        const std::u16string nextPath = Joined(next);
        if (!LinkedPrefix(nextPath, finalName, prefix)) return JoinResolvedPath(nextPath, finalName);
        current = std::move(next);
    }
    throw exc::runtime_exc_t("Too many links on the path '%1'.", util::WideToAnsiNoThrow(path));
}

void GetReparsePointData(HANDLE handle, std::vector<std::uint8_t>& buffer) {
    buffer.clear();
    DWORD returned = 0;
    for (;;) {
        buffer.resize(buffer.size() + kReparseBufferStep, 0);
        if (DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &returned, nullptr))
            break;
        const DWORD error = GetLastError();
        const bool tooSmall = error == ERROR_BUFFER_OVERFLOW || error == ERROR_INSUFFICIENT_BUFFER ||
                              error == ERROR_MORE_DATA;
        if (!tooSmall || buffer.size() >= kReparseBufferLimit)
            throw exc::win_sys_exc_t("Failed to retrieve reparse point data.", error);
    }
    if (returned < kReparseHeaderBytes)
        throw exc::runtime_exc_t("Unable to update reparse point: returned size is less than size of header '%1'.",
                                 std::to_string(returned));
    buffer.resize(std::min<std::size_t>(returned, buffer.size()));
}

std::u16string DecodeReparseTarget(const std::vector<std::uint8_t>& data, const std::u16string& linkPath) {
    if (data.size() < kReparseHeaderBytes)
        throw exc::runtime_exc_t("Unable to update reparse point: returned size is less than size of header '%1'.",
                                 std::to_string(data.size()));
    const std::uint32_t tag = U32At(data, 0);
    std::size_t pathBuffer = 0;
    if (tag == IO_REPARSE_TAG_SYMLINK)
        pathBuffer = kSymlinkPathBuffer;
    else if (tag == IO_REPARSE_TAG_MOUNT_POINT)
        pathBuffer = kMountPointPathBuffer;
    else
        throw exc::runtime_exc_t("Unknown type of reparse point '%1'. Tag: '%2'.", util::WideToAnsiNoThrow(linkPath),
                                 std::to_string(tag));
    // The substitute name where its offset and length place it, within the returned bytes.
    const std::size_t offset = U16At(data, 8);
    const std::size_t length = U16At(data, 10);
    if (length % 2 != 0 || pathBuffer + offset + length > data.size())
        throw exc::runtime_exc_t("Invalid reparse point data of '%1'. Tag: '%2'.", util::WideToAnsiNoThrow(linkPath),
                                 std::to_string(tag));
    std::u16string target;
    for (std::size_t at = pathBuffer + offset; at < pathBuffer + offset + length; at += 2) {
        const char16_t c = static_cast<char16_t>(data[at] | data[at + 1] << 8);
        if (c == u'\0') break;
        target.push_back(c);
    }
    if (tag == IO_REPARSE_TAG_SYMLINK && (U32At(data, 16) & SYMLINK_FLAG_RELATIVE)) {
        // A relative link names its target from the folder that holds the link.
        std::vector<std::u16string> parts = win::fs::SplitPathComponents(linkPath);
        if (!parts.empty()) parts.pop_back();
        for (auto& c : win::fs::SplitPathComponents(target)) parts.push_back(std::move(c));
        target = Joined(CanonicalComponents(Joined(parts)));
    }
    return target;
}

std::u16string ReadReparseTarget(const std::u16string& path) {
    return DecodeReparseTarget(ReadReparseData(path), path);
}

std::u16string JoinResolvedPath(const std::u16string& target, const std::u16string& finalName) {
    const std::vector<std::u16string> nameParts = win::fs::SplitPathComponents(finalName);
    std::u16string root;
    if (const std::size_t volume = target.find(u"Volume{"); volume != std::u16string::npos) {
        root = u"\\\\?\\" + target.substr(volume, target.find_first_of(u"\\/", volume) - volume);
    } else if (target.starts_with(u"\\\\")) {
        root = u"\\";  // a share's file is named from its server on
    } else {
        const std::vector<std::u16string> targetParts = win::fs::SplitPathComponents(target);
        if (targetParts.empty()) return Joined(nameParts);
        root = targetParts.front();
    }
    if (nameParts.empty()) return root + u"\\";
    for (const auto& c : nameParts) root += u"\\" + c;
    return root;
}

bool CheckRedirectedAccess(const std::u16string& path) {
    const auto file = OpenRead(path);
    DWORD version = CSV_NAMESPACE_INFO_V1;
    CSV_NAMESPACE_INFO info{};
    DWORD returned = 0;
    if (!DeviceIoControl(file->handle(), FSCTL_IS_CSV_FILE, &version, sizeof version, &info, sizeof info, &returned,
                         nullptr))
        throw exc::win_sys_exc_t("Failed to query IS_CSV_FILE.", GetLastError());
    if (info.DeviceNumber == CSV_INVALID_DEVICE_NUMBER) {
        Log().info("Redirected Access: CSV_INVALID_DEVICE_NUMBER");
        return true;
    }
    const std::u16string drive = util::Utf8ToWide(
        util::Format("\\\\.\\PhysicalDrive%1", std::to_string(info.DeviceNumber)));
    ScopedHandle disk(CreateFileW(drive.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    if (disk.valid()) return false;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
        Log().info("Redirected Access: ERROR_FILE_NOT_FOUND");
        return true;
    }
    throw exc::win_sys_exc_t("Failed to open '%1'.", util::WideToAnsiNoThrow(drive), error);
}

bool IsRedirectedAccess(const std::u16string& path) noexcept {
    try {
        return CheckRedirectedAccess(path);
    } catch (const std::exception& e) {
        Log().error("Failed to check redirected access", e);
        return false;
    }
}

}  // namespace impl::paths
