#pragma once
// Path texts: splitting, joining, classifying and long-path forms. Apart from
// GetVolumeMountPoint nothing here touches the file system; every function is
// stateless and may be called from any thread.
//
// '\' and '/' both count as separators wherever a separator is looked for
// (CPathUtils::ParentOf excepted); the last separator of a text is the later of
// its last '\' and its last '/'.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win::fs {

// (text before the last separator, text after it); without a separator the
// folder is empty and the name is the whole path.
std::pair<std::string, std::string> SplitPath(const std::string& path);
std::pair<std::u16string, std::u16string> SplitPathW(const std::u16string& path);
std::u16string GetParentFolder(const std::u16string& path);
std::u16string GetFileName(const std::u16string& path);

// folder + name, with `separator` between them unless the folder is empty or
// already ends in a separator.
std::u16string JoinPathW(const std::u16string& folder, const std::u16string& name, const std::u16string& separator);
// folder + name in the folder's own style: '\' when the folder holds a '\',
// else '/' when it holds a '/', else '\'.
std::string CombinePath(const std::string& folder, const std::string& name);
std::u16string CombinePathW(const std::u16string& folder, const std::u16string& name);
// One trailing separator is dropped from each part, then the parts are joined
// with '\' (an empty part gives the other one).
std::u16string AppendPath(const std::u16string& first, const std::u16string& second);
// The non-empty pieces between separators.
std::vector<std::u16string> SplitPathComponents(const std::u16string& path);
// path + "." + extension; an extension beginning with '.' is appended as it is.
std::u16string AddExtension(const std::u16string& path, const std::u16string& extension);

// "\\?\UNC..." and "\\..." (device paths included) are network paths; other
// "\\?\..." paths are not.
bool IsNetworkPath(const std::u16string& path);
// "\\server\share" or "\\?\UNC\server\share", with or without a trailing separator.
bool IsShareRoot(const std::u16string& path);
// The path equals the folder or lies below it (case and separators aside).
bool IsPathInside(const std::u16string& path, const std::u16string& folder);

// "\\?\UNC\" in place of a leading "\\", else "\\?\" in front.
std::u16string AddLongPathPrefix(const std::u16string& path);
// '/' becomes '\'; an absolute path without "\\?\" gets its long-path prefix.
std::u16string ToLongPath(const std::u16string& path);
// Whether the path has a root name followed by a root separator.
bool IsAbsolutePath(const std::u16string& path);

// The mount point of the volume that holds the path. A drive root such as
// "d:\" is returned as it is; anything else is asked of the system. Throws
// exc::win_sys_exc_t on failure.
std::u16string GetVolumeMountPoint(const std::u16string& path);

}  // namespace win::fs

// Existence, kind and folder creation for UTF-8 paths, all static.
class CPathUtils {
public:
    // The parent by the last '\' only: "." without one, "\" for one at the start.
    static std::string ParentOf(const std::string& path);

    // The operations that touch the file system live with the file-system
    // functions (Basekit/win/fs/fs_info.cpp, module basekit_win_fs).
    // Whether the file or folder exists; "Path is not set." for an empty path.
    static bool Exists(const std::string& path);
    // The kind of win::fs::SFileInfo: 0 file, 1 folder, 2 reparse point.
    static std::int32_t GetType(const std::string& path);
    // Creates the folder (and with `parents` its missing parents), appending
    // each folder it creates to `created`.
    static void CreateDirectory(const std::string& path, bool parents, std::vector<std::string>& created);
};
