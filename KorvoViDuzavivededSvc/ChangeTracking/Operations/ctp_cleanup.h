#pragma once
// The clean-up of the change-tracking store: on a thread of its own
// ("CtpCleanup"), every file the driver tracks and every file of the registry
// list is removed. At most one task lives in the process, in
// CtpCleanupTaskRegistry under CtpCleanupTaskKey; disposing a task stops its thread.
//
// The thread takes no CtpLock: it uses the port client and the registry list,
// whose own locks make that safe beside the locked operations. A job
// preparation that reconnects the port under it shows as E_HANDLE for the
// file in hand: the file is tried again once the port is back (connected by
// the task itself when nobody has within ReconnectWaitMs()). A run after
// which a file it failed to remove is still tracked fails, naming the files.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <windows.h>

#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/thread.h"
#include "KorvoViDuzavivededSvc/KeyedRegistry/keyed_registry.h"

namespace impl::context {

class CCtpCleanupTask {
public:
    // Starts the thread; "Cannot create thread." when it cannot be made.
    CCtpCleanupTask();
    // Stops the thread: signals it, waits DisposeWaitMs(), logs the forced stop, then waits without limit.
    ~CCtpCleanupTask();
    CCtpCleanupTask(const CCtpCleanupTask&) = delete;
    CCtpCleanupTask& operator=(const CCtpCleanupTask&) = delete;

    void Run();
    std::string FormatStartTime() const;
    bool IsAborted();
    void SetFailed(const std::exception& failure);
    void RemoveCtFileById(std::uint32_t fileId);
    void RemoveCtFile(const std::u16string& path);
    void RemoveRegistryFiles();

    bool Completed() const;
    bool Success() const;
    std::u16string ErrorDescription() const;

    // The bounded wait of the disposal (3000 ms); tests shorten it.
    static std::uint32_t DisposeWaitMs();
    static void SetDisposeWaitForTest(std::uint32_t milliseconds);
    // How long a file waits for the port to be connected again (10000 ms); tests shorten it.
    static std::uint32_t ReconnectWaitMs();
    static void SetReconnectWaitForTest(std::uint32_t milliseconds);

private:
    static DWORD ThreadBody(void* self);
    // Runs the driver steps of one file; steps that find the port closed run again on the next port.
    void OnPort(const std::function<void()>& steps);
    // Waits for the port to be connected again; false when the task is stopped or no port can be had.
    bool AwaitPort();
    // Fails with the names of the files whose removal failed and that are still tracked.
    void CheckNothingLeft();

    // The files whose removal failed: by id (with the name when it was read), and by path.
    std::vector<std::pair<std::uint32_t, std::u16string>> failedIds_;
    std::vector<std::u16string> failedPaths_;

    std::unique_ptr<win::win_manual_reset_event_t> stop_;
    FILETIME start_{};
    mutable boost::recursive_mutex lock_;
    bool completed_ = false;
    bool success_ = true;
    std::u16string error_;
    std::unique_ptr<win::win_thread_t> thread_;
};

}  // namespace impl::context

namespace impl::ctp {

using CtpCleanupTaskRegistry = util::CKeyedRegistry<impl::context::CCtpCleanupTask>;
// {B954A3DC-E92F-4B1F-8FEE-78FAD1AF5388}
constexpr GUID CtpCleanupTaskKey = {0xB954A3DC, 0xE92F, 0x4B1F, {0x8F, 0xEE, 0x78, 0xFA, 0xD1, 0xAF, 0x53, 0x88}};

}  // namespace impl::ctp
