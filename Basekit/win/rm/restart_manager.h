#pragma once
// Who holds a file: Restart Manager sessions, the readable text of the
// processes that lock a file, and the throw functions of the file operations,
// which add that text to a sharing violation.
#include <windows.h>

#include <restartmanager.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace win {

// One Restart Manager session; releasing the last reference ends it.
class win_restart_manager {
public:
    // Throws exc::win_sys_exc_t "Failed to start restore manager session".
    static boost::shared_ptr<win_restart_manager> StartSession();
    ~win_restart_manager();
    win_restart_manager(const win_restart_manager&) = delete;
    win_restart_manager& operator=(const win_restart_manager&) = delete;

    // Throws exc::win_sys_exc_t "Failed to register restart manager resources".
    void RegisterResources(const std::vector<std::u16string>& files, const std::vector<RM_UNIQUE_PROCESS>& processes,
                           const std::vector<std::u16string>& services);
    // The processes that use the registered resources; empty when the lookup
    // was cancelled. Throws exc::win_sys_exc_t "Failed to perform restart
    // manager get list operation".
    std::vector<RM_PROCESS_INFO> GetList();

    const std::u16string& SessionKey() const { return key_; }
    DWORD Handle() const { return handle_; }

private:
    win_restart_manager(std::u16string key, DWORD handle) : key_(std::move(key)), handle_(handle) {}

    std::u16string key_;
    DWORD handle_;
};

// "File '<path>' locked by <n> processes:\n" and one line per process; on a
// failure of the lookup, the "locked by another process" text with the reason.
std::u16string DescribeLockingProcessesW(const std::u16string& path);
// The same for UTF-8 texts; the empty text on any failure. Never throws.
std::string DescribeLockingProcesses(const std::string& path) noexcept;

std::u16string RmAppTypeName(std::int32_t applicationType);
// "  [pid:type] name: Status = ..., IsRestartable = ..." and the image path.
std::u16string DescribeRmProcess(const RM_PROCESS_INFO& info);

// Throw exc::win_sys_exc_t with the thread's last error and the pattern
// filled with the path(s) (%1, %2); a sharing violation adds the processes
// that hold the file(s).
[[noreturn]] void ThrowFileError(const std::string& pattern, const std::u16string& path);
[[noreturn]] void ThrowFileError2(const std::string& pattern, const std::u16string& path1, const std::u16string& path2);

}  // namespace win
