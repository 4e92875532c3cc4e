#pragma once
// File-system queries and folder creation: the temporary and environment
// folders, existence tests that also work on network shares, and four ways to
// create folders. Every failing Win32 call raises exc::win_sys_exc_t with its code.
#include <cstdint>
#include <string>

#include <windows.h>

namespace win::fs {

// The temporary folder (with its trailing separator) as GetTempPathW gives it.
std::u16string GetTempFolder();
// The same through a buffer of 261 characters.
std::u16string GetTempDirectory();

// CSIDL values of GetKnownFolder.
constexpr std::int32_t CSIDL_LOCAL_APPDATA = 28;
constexpr std::int32_t CSIDL_COMMON_APPDATA = 35;
constexpr std::int32_t CSIDL_WINDOWS = 36;
constexpr std::int32_t CSIDL_PROGRAM_FILES = 38;
constexpr std::int32_t CSIDL_PROGRAM_FILESX86 = 42;
constexpr std::int32_t CSIDL_PROGRAM_FILES_COMMON = 43;
constexpr std::int32_t CSIDL_PROGRAM_FILES_COMMONX86 = 44;
// The folder of a CSIDL value, from its environment variable; other ids
// raise exc::runtime_exc_t "Failed to get unknown folder %1".
std::u16string GetKnownFolder(std::int32_t folderId);

// True for an existing file or folder.
bool FileExists(const std::u16string& path);
bool FileExists(const std::string& path);  // UTF-8
bool FileExistsChecked(const std::u16string& path);
// True for an existing folder; FolderExists makes the access check first.
bool FolderExists(const std::u16string& path);
bool FolderExistsNoCheck(const std::u16string& path);
// The confirming open of the existence tests: true when the object can be
// opened and queried, or is held open by another (sharing violation).
bool OpenForAttributesCheck(const std::u16string& path);
// A warning with the path, the code and its text, unless the code only says
// that the path does not exist (2, 3, 67).
void LogUnexpectedFileError(const std::u16string& path, DWORD code, const std::string& text);

// Creates the folder and every missing folder above it.
void CreateFolderRecursive(const std::u16string& path);
// The access check and CreateFolderRecursive; failures carry "Failed to create directory '%1'.".
void CreateFolder(const std::u16string& path);
// Like CreateFolderRecursive, but refuses paths that cannot name a folder
// (a bare name, a share root, a doubled backslash before the last component);
// each level of a failure adds "Cannot create folder. Folder path: [%1].".
void CreateFolderStrict(const std::u16string& path);
// Creates the missing folders above the last separator (one of `separators`)
// of a path; the last component is not created.
void CreateFolderPath(const std::u16string& path, const std::u16string& separators);
void CreateFolderPathUtf8(const std::string& path);

}  // namespace win::fs
