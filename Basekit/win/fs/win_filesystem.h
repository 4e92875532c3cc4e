#pragma once
// The Boost.Filesystem operations that the file functions use, as Boost.Filesystem
// performs them on Windows: over the Win32 file functions, with failures raised
// as boost::filesystem::filesystem_error whose code is the Win32 error in
// win32_category(). Paths are Windows paths (UTF-16).
#include <cstdint>
#include <string>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/file_status.hpp>
#include <boost/system/error_code.hpp>

#include <windows.h>

namespace win::fs::bfs {

// Win32 error codes with their system texts.
const boost::system::error_category& win32_category() noexcept;
boost::system::error_code win32_error(DWORD code) noexcept;

// The kind and permissions of a path, links followed: a missing path is
// file_not_found without an error; the read-only attribute shows as the lack
// of all write permissions.
boost::filesystem::file_status status(const std::u16string& p);
boost::filesystem::file_status status(const std::u16string& p, boost::system::error_code& ec) noexcept;

// Removes a file, or a folder that is empty (a link itself, never its target);
// false when there was nothing to remove.
bool remove(const std::u16string& p);

// Sets the read-only attribute when `prms` holds no write permission, and clears it otherwise.
void permissions(const std::u16string& p, boost::filesystem::perms prms, boost::system::error_code& ec) noexcept;

// Copies a file; fails when the target exists.
void copy_file(const std::u16string& from, const std::u16string& to);

// Renames, replacing an existing target file and copying between volumes.
void rename(const std::u16string& from, const std::u16string& to);

// Creates a folder; false (no error) when a folder of that name exists already.
bool create_directory(const std::u16string& p);

// Removes a path with everything below it; links are removed, not followed.
// Returns the number of objects removed.
std::uintmax_t remove_all(const std::u16string& p);

}  // namespace win::fs::bfs
