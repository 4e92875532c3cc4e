#pragma once
// Changing the file system other than by creating folders: clearing the
// read-only attribute, deleting files and folder trees, searching a folder,
// copying and moving files. A failure names the path, and a failure caused by
// another process holding the file names that process.
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

namespace win::fs {

// Names the processes that hold a file (UTF-8 path) for the failure of an
// operation on it. An empty function stands for win::DescribeLockingProcesses,
// which looks through every process of the system.
using lockers_text_fn = std::function<std::string(const std::string& path)>;

// Clears the read-only attribute when it is set; a failure is only a warning.
void ClearReadOnly(const std::u16string& path);
// DeleteFileW, after clearing the read-only attribute when asked to.
void DeleteFile(const std::u16string& path, bool clearReadOnly);
// Removes a file or an empty folder (nothing for a missing path), a second
// time after clearing the read-only attribute. Raises the
// boost::filesystem::filesystem_error of the removal; a sharing violation
// comes with the processes that hold the path.
void RemovePath(const std::u16string& path, const lockers_text_fn& lockers = {});
void RemoveFile(const std::string& path, const lockers_text_fn& lockers = {});  // UTF-8

// One directory search over a mask.
class CFileSearch {
public:
    explicit CFileSearch(const std::u16string& mask);
    ~CFileSearch();
    CFileSearch(const CFileSearch&) = delete;
    CFileSearch& operator=(const CFileSearch&) = delete;

    // Whether the search has ended (no current entry).
    bool Ended() const { return handle_ == INVALID_HANDLE_VALUE; }
    const WIN32_FIND_DATAW& Data() const { return data_; }
    // Moves to the next entry; raises exc::win_sys_exc_t when the system fails
    // to give one for any reason but the end of the folder.
    void Next();

    const std::u16string& Mask() const { return mask_; }
    const std::u16string& Folder() const { return folder_; }
    // The error of a start that failed for another reason than "not found", else 0.
    DWORD Error() const { return error_; }

private:
    std::u16string mask_;
    std::u16string folder_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
    WIN32_FIND_DATAW data_{};
};

// Closes a search handle unless it is INVALID_HANDLE_VALUE, which it then becomes.
void CloseFindHandle(HANDLE& handle);

// Appends the folders (but "." and "..") and the files that match the mask,
// each as the mask's folder joined with its name.
void ListFolder(const std::u16string& mask, std::vector<std::u16string>& folders, std::vector<std::u16string>& files);

// Removes an empty folder, retrying while it is reported as not empty.
void RemoveEmptyFolder(const std::u16string& path);
// Deletes a folder with everything in it: the files of a folder first, then
// its subfolders, then the folder. A link is removed, never followed.
void DeleteFolderTree(const std::u16string& folder);
// DeleteFolderTree; failures carry "The specified directory cannot be removed: [%1].".
void DeleteFolder(const std::u16string& path);

// Copies a file; fails when the target exists.
void CopyFile(const std::u16string& source, const std::u16string& target);
// Copies a file over an existing target (UTF-8 paths).
void CopyFileReplace(const std::string& source, const std::string& target);
// Renames a file, replacing an existing target and copying between volumes (UTF-8 paths).
void MoveFile(const std::string& source, const std::string& target, const lockers_text_fn& lockers = {});

// ---- test seam ----
// The pause between two attempts of RemoveEmptyFolder; by default Sleep. An
// empty function restores the default.
void SetRemoveRetryPause(std::function<void(DWORD milliseconds)> pause);

}  // namespace win::fs
