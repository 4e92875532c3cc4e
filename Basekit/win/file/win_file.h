#pragma once
// win::win_file_t: an open Win32 file, synchronous or overlapped.
//
// Writes that fail with ERROR_LOCK_VIOLATION or ERROR_INVALID_USER_BUFFER are
// retried (WriteRetryCount attempts in all, pauses growing by 100 ms up to
// WriteRetryMaxDelayMs). In overlapped mode the object keeps its own offset:
// writes advance it, reads do not; seek moves it.
//
// One object is not meant for concurrent use by several threads.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <windows.h>

#include "Basekit/runtime/dual_string.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/win/file/io_file.h"

namespace win {

struct SFileOpenOptions;

class win_file_t : public IIoFile {
public:
    // ---- opening (each checks the path's access first) ----
    // CREATE_ALWAYS: a new or emptied file.
    static boost::shared_ptr<IIoFile> create(const util::dual_string_t& path);
    // An existing file for reading; retried once with backup semantics after
    // ERROR_ACCESS_DENIED and once with write sharing after a sharing violation.
    static boost::shared_ptr<IIoFile> open_read(const util::dual_string_t& path);
    // OPEN_ALWAYS, overlapped when `asynchronous`.
    static boost::shared_ptr<IIoFile> open_or_create(const util::dual_string_t& path, bool noPerfEvents,
                                                     bool asynchronous);
    static boost::shared_ptr<IIoFile> open_or_create_utf8(const std::string& path, bool noPerfEvents);
    // Everything from the options record.
    static boost::shared_ptr<IIoFile> open(const util::dual_string_t& path, const SFileOpenOptions& options);

    // Takes over `handle` (closed also when the construction fails).
    // `noPerfEvents` turns every performance trace of the object off;
    // `asynchronous` says the handle was opened with FILE_FLAG_OVERLAPPED.
    win_file_t(HANDLE handle, util::dual_string_t path, bool noPerfEvents, bool asynchronous);
    ~win_file_t() override;
    win_file_t(const win_file_t&) = delete;
    win_file_t& operator=(const win_file_t&) = delete;

    std::string path() const override;
    std::uint64_t size() override;
    void write(std::uint64_t count, const void* data) override;
    std::uint32_t read(void* buffer, std::uint64_t count) override;

    // Moves the position (FILE_BEGIN, FILE_CURRENT, FILE_END); returns the new one.
    std::uint64_t seek(std::int64_t distance, DWORD method);
    std::uint64_t seek_begin(std::uint64_t offset);
    std::uint64_t seek_end(std::int64_t distance);
    void flush();

    // While set (the default), write attempts and synchronous reads are timed
    // in the thread's workload counters.
    void set_workload_counting(bool on) noexcept { workload_ = on; }
    bool workload_counting() const noexcept { return workload_; }

    HANDLE handle() const noexcept { return handle_; }
    const util::dual_string_t& dual_path() const noexcept { return path_; }
    bool asynchronous() const noexcept { return async_; }

    // Which operations the object traces in the performance log; fixed when it
    // is built from the categories enabled then (all off with `noPerfEvents`).
    struct perf_flags_t {
        bool write = false, seek = false, read = false, set_size = false, flush = false, close = false;
        std::int32_t flush_interval = 0;
    };
    const perf_flags_t& perf_flags() const noexcept { return perf_; }

private:
    // Before a traced write or read: flushes the performance log writer after
    // more than flush-interval traced operations of this file.
    void count_traced_operation();

    HANDLE handle_ = nullptr;
    util::dual_string_t path_;
    perf_flags_t perf_;
    std::int32_t traced_ = 0;  // guarded by perfLock_
    bool workload_ = true;
    bool async_ = false;
    HANDLE writeEvent_ = INVALID_HANDLE_VALUE;
    std::uint64_t offset_ = 0;
    boost::mutex perfLock_;
};

// One overlapped read in flight.
class CWinFileReadRequest {
public:
    class CWorker {
    public:
        // Starts the read of `count` bytes at `offset`; throws when it cannot be started.
        CWorker(HANDLE handle, const util::dual_string_t& path, void* buffer, DWORD count, std::uint64_t offset);
        ~CWorker();
        CWorker(const CWorker&) = delete;
        CWorker& operator=(const CWorker&) = delete;
        // Waits for the read; returns the bytes read or throws (ERROR_HANDLE_EOF
        // at or beyond the end of the file).
        DWORD Wait();

    private:
        void stop_timing(std::int64_t amount) noexcept;

        HANDLE handle_;
        util::dual_string_t path_;
        win_event_t event_;
        OVERLAPPED overlapped_{};
        bool timing_ = false;  // the file-read workload group runs
    };
};

// Sets the end of an open file to `size`; the position stays at the new end.
void SetFileSize(HANDLE handle, std::uint64_t size, const std::string& path, bool trace);

namespace fs {
// "FILE_BEGIN", "FILE_CURRENT", "FILE_END", or the number in decimal.
std::string SeekMethodName(DWORD method);
}  // namespace fs

// ---- test seam ----
// The pause between two write attempts; by default Sleep. An empty function
// restores the default.
void SetWriteRetryPause(std::function<void(DWORD milliseconds)> pause);

}  // namespace win
