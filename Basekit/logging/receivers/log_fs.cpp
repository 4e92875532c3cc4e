#include "Basekit/logging/receivers/log_fs.h"

#include <windows.h>

#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/win/rm/restart_manager.h"

namespace logging::receiver::detail {

namespace {

std::u16string checked(const std::string& path) {
    CBasekitCtx::Instance()->CheckFilesAccess(util::dual_string_t(path));
    return util::Utf8ToWide(path);
}

bool folder_exists(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

void create_folder_path(const std::string& folder) {
    const std::u16string wide = checked(folder);
    if (wide.empty() || folder_exists(wide)) return;
    // Each prefix that ends before a separator, and the whole path, from the top down.
    for (std::size_t i = 1; i <= wide.size(); ++i) {
        if (i < wide.size() && !is_separator(wide[i])) continue;
        const std::u16string part = wide.substr(0, i);
        if (part.empty() || is_separator(part.back()) || (part.size() == 2 && part[1] == u':')) continue;
        if (folder_exists(part)) continue;
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            win::ThrowFileError("Failed to create folder [%1].", part);
    }
}

void create_folders_above(const std::string& path) {
    const std::string folder = win::fs::SplitPath(path).first;
    if (!folder.empty()) create_folder_path(folder);
}

bool file_exists(const std::string& path) {
    const std::u16string wide = checked(path);
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    win::ThrowFileError("Failed to check whether file [%1] exists.", wide);
}

void delete_file(const std::string& path) {
    const std::u16string wide = checked(path);
    if (!DeleteFileW(wide.c_str())) win::ThrowFileError("Failed to delete file: [%1].", wide);
}

void move_file(const std::string& from, const std::string& to) {
    const std::u16string target = checked(to);
    const std::u16string source = checked(from);
    if (!MoveFileExW(source.c_str(), target.c_str(), 0))
        win::ThrowFileError2("Failed to rename file [%1] to [%2].", source, target);
}

std::u16string common_app_data_folder() {
    const char16_t* variable = u"%ALLUSERSPROFILE%";
    const DWORD needed = ExpandEnvironmentStringsW(variable, nullptr, 0);
    if (needed == 0) throw exc::win_sys_exc_t("Failed to expand [%ALLUSERSPROFILE%].", GetLastError());
    std::u16string buffer(needed, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(variable, buffer.data(), needed);
    if (written == 0 || written > needed) throw exc::win_sys_exc_t("Failed to expand [%ALLUSERSPROFILE%].", GetLastError());
    buffer.resize(written - 1);
    return buffer;
}

}  // namespace logging::receiver::detail
