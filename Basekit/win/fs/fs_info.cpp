/*
 * Builds the information record of a path from one attribute query and, on top of it and of
 * FileExists, answers the UTF-8 questions of CPathUtils. The query runs under the path's share
 * credentials, where there are any; the record is filled after that session has ended. GetFileInfo
 * and the CPathUtils functions add a trace entry to a passing exception, so a failure lists the
 * calls it went through from the inside out.
 */
#include "Basekit/win/fs/fs_info.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_calls.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/fs/win_filesystem.h"

namespace win::fs {

SFileInfo QueryFileInfo(const std::string& path, time_conversion_t convert) {
    SFileInfo info;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    {
        auto session = detail::BeginFileOperationUtf8(path);
        const std::u16string wide = util::Utf8ToWideStrict(path, path);
        if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
            // Read before the exception is built and the session ends, as either may change the
            // last error.
            DWORD code = GetLastError();
            throw exc::win_sys_exc_t("GetFileAttributesEx failed", code);
        }
    }
    // Only a backslash separates: C:\data\f.bin gives f.bin, while C:/data/f.bin stays whole.
    const size_t slash = path.rfind('\\');
    info.name.assign(slash == std::string::npos ? path : path.substr(slash + 1));
    info.size.assign((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    const DWORD attrs = data.dwFileAttributes;
    // The reparse point is tested first because a junction carries the directory bit too.
    info.kind.assign((attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? file_kind_reparse_point
                     : (attrs & FILE_ATTRIBUTE_DIRECTORY)   ? file_kind_folder
                                                            : file_kind_file);
    SFileAttributes block;
    block.attributes.assign(attrs & kKeptAttributes);
    block.creationTime.assign(convert(data.ftCreationTime));
    block.lastWriteTime.assign(convert(data.ftLastWriteTime));
    block.lastAccessTime.assign(convert(data.ftLastAccessTime));
    info.attributes.assign(block);
    return info;
}

SFileInfo GetFileInfo(const std::string& path) {
    try {
        return QueryFileInfo(path, &CDateTime::FromFileTimeToLocal);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Can't get info for file [%1].", path, e);
    }
}

}  // namespace win::fs

namespace {

constexpr const char* kClassName = "CPathUtils";

}  // namespace

bool CPathUtils::Exists(const std::string& path) {
    try {
        if (path.empty()) throw exc::runtime_exc_t("Path is not set.");
        win::fs::detail::CheckFilesAccess(path);
        return win::fs::FileExists(util::Utf8ToWideStrict(path, path));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("%1: Failed to check whether [%2] exists.", kClassName, path, e);
    }
}

std::int32_t CPathUtils::GetType(const std::string& path) {
    try {
        return win::fs::GetFileInfo(path).kind.value;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("%1: Failed to get type of [%2].", kClassName, path, e);
    }
}

// With `parents`, climbs to the nearest existing ancestor and creates downwards: if only C:\a
// exists, C:\a\b\c appends C:\a\b and then C:\a\b\c to `created`. Entries made before a failure
// stay in the list.
void CPathUtils::CreateDirectory(const std::string& path, bool parents, std::vector<std::string>& created) {
    try {
        if (path.empty()) throw exc::runtime_exc_t("Path is not set.");
        if (Exists(path)) return;
        if (parents) {
            const std::string parent = ParentOf(path);
            if (!parent.empty()) CreateDirectory(parent, true, created);
            CreateDirectory(path, false, created);
        } else if (win::fs::bfs::create_directory(util::Utf8ToWideStrict(path, path))) {
            // Reached only when this call made the folder; one that appeared since the Exists
            // check is not listed.
            created.push_back(path);
        }
    } catch (const std::exception& e) {
        // The mode is the constant 1528, shown in octal; it plays no other part.
        exc::rethrow_with_trace("%1: Failed to create directory (path = [%2], parents = [%3], mode = [%4]).",
                                kClassName, path, parents ? "true" : "false", "2770", e);
    }
}
