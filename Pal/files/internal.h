#pragma once
// Internal to the file functions of the platform layer.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Pal/base/handles.h"
#include "Pal/base/ioobject.h"
#include "Pal/base/wintypes.h"
#include "Pal/files/fileapi.h"
#include "Pal/files/hostpaths.h"

namespace pal::files::detail {

// ---- text ----
// Names and paths convert exactly or not at all: a name that is no valid text
// is refused (false), never replaced, since a replaced name is another name.
bool ToUtf8(std::u16string_view in, std::string& out);
bool ToUtf16(std::string_view in, std::u16string& out);
std::u16string ToU16(LPCWSTR s);  // empty for null

// ---- Windows paths ----
enum class RootKind { Drive, Unc, Pipe, Device };

struct ParsedPath {
    RootKind kind = RootKind::Drive;
    char16_t drive = 0;  // upper-case letter
    std::u16string server, share;
    std::vector<std::u16string> components;
    bool verbatim = false;           // "\\?\" form
    bool trailingSeparator = false;  // the text ended in a separator
    std::u16string full;             // the normalised Windows path (verbatim paths as given)
};

struct ParseOptions {
    bool wildcardsInLast = false;  // FindFirstFileW's pattern
    DWORD maxLength = MAX_PATH;    // limit of a path without "\\?\"
    bool validateNames = true;     // refuse invalid characters and lengths
};

// 0 or the Win32 error of an invalid path.
DWORD ParseWindowsPath(std::u16string_view path, ParsedPath& out, const ParseOptions& options = {});

// The current directory, always a normalised absolute path ending in '\'.
std::u16string CurrentDirectory();
void SetCurrentDirectoryText(std::u16string dir);

// ---- host paths ----
struct Resolved {
    std::string path;       // the object found, or parent + the requested name
    std::string requested;  // parent + the requested name as written
    std::string parent;     // the Linux folder that holds it (empty for a root)
    std::string name;       // the name on disk (or as requested)
    bool exists = false;
    bool isRoot = false;  // a drive root or a share root
    bool isDriveRoot = false;
    struct stat lst {};  // lstat of the object when it exists
};

// 0, or ERROR_PATH_NOT_FOUND (a folder on the way is missing or no folder),
// ERROR_ACCESS_DENIED, ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME, the share hook's error.
DWORD Resolve(const ParsedPath& parsed, Resolved& out);
// Parse + resolve; for the path-taking functions.
DWORD ParseAndResolve(LPCWSTR path, ParsedPath& parsed, Resolved& out, const ParseOptions& options = {});

// Finds `name` in the Linux folder `dir`: exact first, then without case.
// 0 with the name on disk in `found` (and its lstat), or an errno value.
int FindEntry(const std::string& dir, std::u16string_view name, const std::string& utf8Name, std::string& found,
              struct stat* st);

// ---- errors ----
DWORD ErrorFromErrno(int err);
using pal::Fail;

// ---- attributes ----
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// The Windows attributes of an object whose lstat is `lst` (links report their own attributes).
DWORD AttributesOf(const std::string& path, const struct stat& lst, DWORD* reparseTag = nullptr);
// Stores the attributes of kSettableAttributes; false with errno.
bool StoreAttributes(const std::string& path, const struct stat& lst, DWORD attributes);
bool IsReadOnly(const std::string& path, const struct stat& lst);
FILETIME ToFileTime(const struct timespec& ts);
void FillTimes(const std::string& path, const struct stat& st, FILETIME& creation, FILETIME& access, FILETIME& write);

// ---- share modes ----
// Access types that take part in sharing.
struct AccessTypes {
    bool read = false, write = false, del = false;
    bool Any() const { return read || write || del; }
};
AccessTypes AccessTypesOf(DWORD desiredAccess);
// Checks the new open against the others of the host and records it on `fd`.
// 0 or ERROR_SHARING_VIOLATION.
DWORD AcquireShareAccess(int fd, const AccessTypes& access, DWORD shareMode);
// Holds the gate of the object at `path` for a delete or rename: while it is
// held no open of the object begins. `DeleteBlocked` says whether an open that
// does not share delete access exists.
class ShareGate {
public:
    explicit ShareGate(const std::string& path);
    ~ShareGate();
    ShareGate(const ShareGate&) = delete;
    ShareGate& operator=(const ShareGate&) = delete;
    bool DeleteBlocked() const;
    bool AnyOpen() const;

private:
    int fd_ = -1;
};

// ---- faults ----
// The injected error for this call, or 0.
DWORD TakeFault(FileOp op, std::u16string_view windowsPath);

// ---- open files ----
class FileObject : public pal::IoObject {
public:
    ~FileObject() override;

    DWORD Read(void* buffer, DWORD toRead, DWORD* bytesRead, OVERLAPPED* ov) override;
    DWORD Write(const void* buffer, DWORD toWrite, DWORD* bytesWritten, OVERLAPPED* ov) override;
    DWORD Flush() override;

    int fd = -1;
    bool isDirectory = false;
    bool overlapped = false;
    bool pathOnly = false;  // opened for attributes only (O_PATH)
    bool deleteOnClose = false;
    bool openReparsePoint = false;  // FILE_FLAG_OPEN_REPARSE_POINT: the link or mount folder itself
    DWORD access = 0;
    AccessTypes types;
    std::string hostPath;
    std::u16string windowsPath;
    dev_t device = 0;
    ino_t inode = 0;
};

struct OpenRequest {
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;  // flags and attributes
};
// CreateFileW for a resolved disk path: 0 with the new object in `opened`, or the error.
struct OpenedFile {
    std::shared_ptr<FileObject> object;
    bool alreadyExists = false;  // CREATE_ALWAYS or OPEN_ALWAYS found the file (ERROR_ALREADY_EXISTS)
};
[[nodiscard]] DWORD OpenFileObject(const ParsedPath& parsed, Resolved& resolved, const OpenRequest& request,
                                   OpenedFile& opened);

// The path of the object an open file is on, every link on the way resolved:
// "X:\..." on a drive, "\\server\share\..." on a share. 0, ERROR_PATH_NOT_FOUND
// for an object outside every drive and share, ERROR_NO_UNICODE_TRANSLATION.
[[nodiscard]] DWORD RealWindowsPath(const FileObject& file, std::u16string& path);

// An open disk, "\\.\PhysicalDriveN" for a disk number that a volume of the table has an extent on.
class DiskDeviceObject : public pal::KernelObject {
public:
    explicit DiskDeviceObject(std::uint32_t number) : disk(number) {}
    std::uint32_t disk;
};
// CreateFileW of a device path: 0 with its handle, or ERROR_FILE_NOT_FOUND.
[[nodiscard]] DWORD OpenDevice(const ParsedPath& parsed, HANDLE& handle);

// ---- control codes (DeviceIoControl) ----
// Each takes the call's buffers and gives the bytes written in `returned`; 0 or the Win32 error.
struct IoControl {
    HANDLE handle = nullptr;
    const void* in = nullptr;
    DWORD inSize = 0;
    void* out = nullptr;
    DWORD outSize = 0;
};
[[nodiscard]] DWORD GetReparsePoint(const IoControl& call, DWORD& returned);
[[nodiscard]] DWORD IsCsvFile(const IoControl& call, DWORD& returned);

// Copies the content, attributes and last-write time of an open file to another.
// 0 or a Win32 error; the progress routine may cancel (ERROR_REQUEST_ABORTED).
struct CopyProgress {
    LPPROGRESS_ROUTINE routine = nullptr;
    LPVOID data = nullptr;
    LPBOOL cancel = nullptr;
    HANDLE sourceHandle = nullptr;
    HANDLE targetHandle = nullptr;
};
DWORD CopyOpenFile(FileObject& source, FileObject& target, CopyProgress* progress);

// Creates drive C's system folders under the current host root (once per root and process).
void EnsureSystemDrive(const std::string& driveDir);

}  // namespace pal::files::detail
