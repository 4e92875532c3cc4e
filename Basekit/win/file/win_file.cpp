/*
 * Carries out reads, writes, seeks, flushes and size changes on an open Windows handle and turns
 * their failures into exceptions that name the file. A win_file_t owns its handle and works in one
 * of two modes: a synchronous file uses the system's file pointer, an overlapped one keeps its own
 * offset_, which writes and seeks move and reads do not. Overlapped reads go through a CWorker,
 * which starts the read in its constructor and completes it in Wait. Writes are repeated after
 * certain errors, with a pause that SetWriteRetryPause can replace. Flags copied at construction
 * decide which operations log performance events.
 */
#include "Basekit/win/file/win_file.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Basekit/config/options.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/perf/operation_tracker.h"
#include "Basekit/perf/perf_log.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/threads/workload.h"

namespace {

// The replaceable pause between write attempts, shared by the whole process. `lock` guards
// `pause`; an empty `pause` means Sleep.
struct write_pause_slot_t {
    std::mutex lock;
    std::function<void(DWORD)> pause;
};

write_pause_slot_t& write_pause_slot() {
    // A local static is built at first use and thread-safely, so the slot is ready even for calls
    // made during static initialisation.
    static write_pause_slot_t slot;
    return slot;
}

void pause_before_retry(DWORD milliseconds) {
    std::function<void(DWORD)> pause;
    {
        write_pause_slot_t& slot = write_pause_slot();
        std::lock_guard<std::mutex> guard(slot.lock);
        // Copied under the lock and called after its release. A long pause then does not block
        // other writers, and the function may itself call SetWriteRetryPause without a deadlock.
        pause = slot.pause;
    }
    if (pause)
        pause(milliseconds);
    else
        Sleep(milliseconds);
}

// Times one file transfer in the calling thread's workload group; stopped with
// the bytes moved, 0 when it is left by an exception.
class workload_scope_t {
public:
    workload_scope_t(std::size_t group, bool on) : group_(on ? &workload::GetCounterGroups()[group] : nullptr) {
        if (group_) group_->Start();
    }
    ~workload_scope_t() { stop(0); }
    workload_scope_t(const workload_scope_t&) = delete;
    workload_scope_t& operator=(const workload_scope_t&) = delete;
    void stop(std::int64_t amount) noexcept {
        if (!group_) return;
        workload::CCounterGroup* group = group_;
        // Cleared before Stop, so that a second call does nothing. This is how the destructor's
        // stop(0) leaves an amount that was already reported alone.
        group_ = nullptr;
        try {
            group->Stop(amount);
        } catch (...) {
        }
    }

private:
    workload::CCounterGroup* group_;
};

// A handle as the 32-bit argument of a performance event.
std::int32_t handle_arg(HANDLE handle) { return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(handle)); }

// An event whose only argument is the handle.
void log_handle_event(std::uint32_t code, HANDLE handle) {
    // Tested first, so that a disabled category costs no argument building.
    if (!perf::IsPerfCategoryEnabled(code)) return;
    const perf::CPerfEventArg arg(handle_arg(handle));
    perf::LogPerfEvent(code, {&arg});
}

// The handle and a 64-bit value.
void log_handle_event(std::uint32_t code, HANDLE handle, std::int64_t value) {
    if (!perf::IsPerfCategoryEnabled(code)) return;
    perf::LogPerfEvent2(code, perf::CPerfEventArg(handle_arg(handle)), perf::CPerfEventArg(value));
}

// The errors after which a write is worth repeating: a region locked through another handle, and a
// request the system could not take, as with too many pending ones. Both can pass by themselves;
// other codes are thrown at once.
bool is_retried_write_error(DWORD code) { return code == ERROR_LOCK_VIOLATION || code == ERROR_INVALID_USER_BUFFER; }

}  // namespace

// ---- IIoFile ------------------------------------------------------------------

std::uint64_t IIoFile::ReadAll(void* buffer, std::uint64_t capacity) {
    try {
        const std::uint64_t fileSize = size();
        // Refuses early, before anything is read. The size can still change afterwards, which is
        // why the loop checks again.
        if (fileSize > capacity)
            throw exc::runtime_exc_t("Size of buffer [%1] less than file size [%2]", capacity, fileSize);
        auto* out = static_cast<unsigned char*>(buffer);
        unsigned char block[1024];
        std::uint64_t total = 0;
        for (;;) {
            // Reading goes through a local block, so that bytes beyond the capacity never reach
            // the caller's buffer. With a capacity of 1500, a file that grew to 1600 bytes gives
            // 1024 and then 576; 1024 + 576 exceeds 1500 and throws before the copy. Reading
            // starts at the file's current position, as nothing here seeks.
            const std::uint32_t n = read(block, sizeof block);
            if (n == 0) break;
            if (total + n > capacity)
                throw exc::runtime_exc_t("The size of the data read [%1] has exceeded the buffer size [%2]", total + n,
                                         capacity);
            std::copy(block, block + n, out + total);
            total += n;
        }
        return total;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("%1: Failed to read all file into buffer.", "IIoFile", e);
    }
}

namespace win {

// Replaces the pause for the whole process. An empty function brings Sleep back, and a pause
// already running is not affected.
void SetWriteRetryPause(std::function<void(DWORD)> pause) {
    write_pause_slot_t& slot = write_pause_slot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.pause = std::move(pause);
}

namespace fs {
std::string SeekMethodName(DWORD method) {
    switch (method) {
        case FILE_BEGIN: return "FILE_BEGIN";
        case FILE_CURRENT: return "FILE_CURRENT";
        case FILE_END: return "FILE_END";
        // An unknown method appears as its number, so the seek error can still report what was
        // passed.
        default: return std::to_string(method);
    }
}
}  // namespace fs

// ---- win_file_t ---------------------------------------------------------------

win_file_t::win_file_t(HANDLE handle, util::dual_string_t path, bool noPerfEvents, bool asynchronous)
    : handle_(handle), async_(asynchronous) {
    // The object owns the handle from here on. The destructor does not run when a constructor
    // throws, so the handler below has to close the handle, and the path is moved inside the block
    // to be covered too.
    try {
        path_ = std::move(path);
        if (!noPerfEvents) {
            const perf::SFileIoPerfFlags flags = perf::GetFileIoPerfFlags();
            perf_.write = flags.write;
            perf_.seek = flags.seek;
            perf_.read = flags.read;
            perf_.set_size = flags.set_size;
            perf_.flush = flags.flush;
            perf_.close = flags.close;
            perf_.flush_interval = flags.flush_interval;
        }
        if (async_) {
            // An auto-reset event, initially unset, that the overlapped writes of this object
            // share. They therefore have to run one at a time, which write ensures within a thread
            // by waiting for completion.
            writeEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
            if (!writeEvent_) {
                writeEvent_ = INVALID_HANDLE_VALUE;
                throw exc::win_sys_exc_t("Failed to create async write event", GetLastError());
            }
        }
    } catch (...) {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = nullptr;
        throw;
    }
}

win_file_t::~win_file_t() {
    if (!handle_ || handle_ == INVALID_HANDLE_VALUE) return;
    if (writeEvent_ && writeEvent_ != INVALID_HANDLE_VALUE) CloseHandle(writeEvent_);
    writeEvent_ = INVALID_HANDLE_VALUE;
    // The events enclose CloseHandle: 517 before it and 518 after it, where the handle serves
    // merely as a number. Exceptions from logging are swallowed because one leaving a destructor
    // would end the process.
    if (perf_.close) {
        try {
            log_handle_event(517, handle_);
        } catch (...) {
        }
    }
    CloseHandle(handle_);
    if (perf_.close) {
        try {
            log_handle_event(518, handle_);
        } catch (...) {
        }
    }
    handle_ = nullptr;
}

void win_file_t::count_traced_operation() {
    // An interval of 0 turns the periodic flush off.
    if (perf_.flush_interval == 0) return;
    bool flush = false;
    {
        boost::mutex::scoped_lock guard(perfLock_);
        // With an interval of 2, three calls raise the counter to 3, and the fourth finds 3 > 2,
        // resets it and flushes.
        if (traced_ > perf_.flush_interval) {
            traced_ = 0;
            flush = true;
        } else {
            ++traced_;
        }
    }
    // The writer is flushed outside the lock, so threads counting their operations do not wait for
    // it. The local shared pointer keeps the writer alive even if the configuration is changed
    // meanwhile.
    if (!flush) return;
    const boost::shared_ptr<perf::IPerfWriter> writer = perf::GetPerfConfig().writer;
    if (writer) writer->Flush();
}

std::string win_file_t::path() const { return path_.utf8(); }

std::uint64_t win_file_t::size() {
    perf::BeginTrackedOperation();
    // Declared right after the begin call, so that its destructor runs on every way out,
    // exceptions included.
    perf::leave_tracked_operation tracked;
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_, &value))
        throw exc::win_sys_exc_t("WINAPI: Cannot get file size. File: [%1].", path(), GetLastError());
    return static_cast<std::uint64_t>(value.QuadPart);
}

void win_file_t::write(std::uint64_t count, const void* data) {
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    if (perf_.write) {
        count_traced_operation();
        perf::LogPerfEventInts(261, handle_arg(handle_), static_cast<std::int32_t>(count));
    }
    const config::SOptions& options = config::GetOptions();
    // Counts the first attempt too: 1 means no repetition. With 0 the loop is skipped, nothing is
    // written, and a non-zero count ends in the exception at the bottom.
    const std::uint32_t attempts = options.WriteRetryCount;
    const std::uint32_t pauseCap = options.WriteRetryMaxDelayMs;
    const DWORD toWrite = static_cast<DWORD>(count);
    DWORD written = 0;
    for (std::uint32_t k = 1; k <= attempts; ++k) {
        written = 0;
        DWORD code = ERROR_SUCCESS;
        workload_scope_t timing(workload::kFileWrite, workload_);
        if (!async_) {
            if (!WriteFile(handle_, data, toWrite, &written, nullptr)) code = GetLastError();
        } else {
            OVERLAPPED ov{};
            // The 64-bit offset is split into two halves: 0x100000010 gives Offset 0x10 and
            // OffsetHigh 1. It is set anew for each attempt from offset_, which moves after
            // success alone, so a repeated write goes to the same place.
            ov.Offset = static_cast<DWORD>(offset_ & 0xFFFFFFFFu);
            ov.OffsetHigh = static_cast<DWORD>(offset_ >> 32);
            ov.hEvent = writeEvent_;
            BOOL ok = WriteFile(handle_, data, toWrite, nullptr, &ov);
            // Immediate completion and a pending request are handled alike. The final TRUE waits
            // for the end of the write, which must come before `ov` and the caller's data go out
            // of use.
            if (ok || GetLastError() == ERROR_IO_PENDING) {
                if (GetOverlappedResult(handle_, &ov, &written, TRUE))
                    offset_ += written;
                else
                    code = GetLastError();
            } else {
                code = GetLastError();
            }
        }
        // Stopped before the pause, so that waiting is not counted as transfer time. A failed
        // attempt reports 0 bytes.
        timing.stop(code == ERROR_SUCCESS ? written : 0);
        if (code == ERROR_SUCCESS) break;

        exc::win_sys_exc_t failure("Failed to write data to the file [%1].", path(), code);
        // `failure` is built before this test because it serves both ways: thrown when the
        // attempts end, logged as a warning when another follows.
        if (!is_retried_write_error(code) || k == attempts) throw failure;
        logging::default_section().warning(failure);
        // Grows by 100 ms per attempt up to the configured cap: 0 after the first failure, 100
        // after the second, 200 after the third.
        pause_before_retry(std::min<std::uint64_t>(pauseCap, 100ull * (k - 1)));
        logging::default_section().warning("Retry.");
    }
    if (perf_.write && attempts != 0) log_handle_event(262, handle_);
    // Catches a write that the system reported as successful but that moved fewer bytes than
    // asked. The comparison uses the caller's full 64-bit count.
    if (written != count)
        throw exc::runtime_exc_t("Failed to write %1 bytes to the file '%2': %3 bytes were written instead", count,
                                 path(), written);
}

std::uint32_t win_file_t::read(void* buffer, std::uint64_t count) {
    const DWORD toRead = static_cast<DWORD>(count);
    if (async_) {
        // Started and awaited within this call, so the buffer is needed no longer than for a
        // synchronous read. offset_ is passed but not advanced: a second read without a seek
        // returns the same bytes again.
        auto worker = boost::make_shared<CWinFileReadRequest::CWorker>(handle_, path_, buffer, toRead, offset_);
        return worker->Wait();
    }
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    if (perf_.read) {
        count_traced_operation();
        perf::LogPerfEventInts(259, handle_arg(handle_), static_cast<std::int32_t>(toRead));
    }
    DWORD done = 0;
    workload_scope_t timing(workload::kFileRead, workload_);
    const BOOL ok = ReadFile(handle_, buffer, toRead, &done, nullptr);
    // Saved at once, because stopping the timer may make calls that change the last error. The
    // value matters only when the read failed.
    const DWORD code = GetLastError();
    timing.stop(ok ? done : 0);
    if (!ok) throw exc::win_sys_exc_t("Failed to read data from the file [%1].", path(), code);
    if (perf_.read) log_handle_event(260, handle_);
    return done;
}

std::uint64_t win_file_t::seek(std::int64_t distance, DWORD method) {
    // An overlapped handle has no useful system file pointer, so a seek just changes offset_.
    // Negative distances work through unsigned wrap-around: from offset 10, a distance of -4 gives
    // 6, and -10 from the end of a 100-byte file gives 90.
    if (async_) {
        switch (method) {
            case FILE_BEGIN: offset_ = static_cast<std::uint64_t>(distance); break;
            case FILE_CURRENT: offset_ += static_cast<std::uint64_t>(distance); break;
            case FILE_END: offset_ = size() + static_cast<std::uint64_t>(distance); break;
            default:
                // No system call has failed here, so the code is given explicitly.
                throw exc::win_sys_exc_t(
                    "Seek operation has failed. File: [%1]. Distance to move: [%2]. Move method: [%3].", path(),
                    std::to_string(static_cast<std::uint64_t>(distance)), fs::SeekMethodName(method),
                    ERROR_NOT_SUPPORTED);
        }
        return offset_;
    }
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    LARGE_INTEGER move{};
    move.QuadPart = distance;
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle_, move, &position, method)) {
        const DWORD code = GetLastError();
        throw exc::win_sys_exc_t("Seek operation has failed. File: [%1]. Distance to move: [%2]. Move method: [%3].",
                                 path(), std::to_string(static_cast<std::uint64_t>(distance)),
                                 fs::SeekMethodName(method), code);
    }
    return static_cast<std::uint64_t>(position.QuadPart);
}

std::uint64_t win_file_t::seek_begin(std::uint64_t offset) {
    // Event 258 follows only a seek that succeeded; after an exception, 257 stands alone.
    if (perf_.seek) log_handle_event(257, handle_, static_cast<std::int64_t>(offset));
    const std::uint64_t position = seek(static_cast<std::int64_t>(offset), FILE_BEGIN);
    if (perf_.seek) log_handle_event(258, handle_);
    return position;
}

std::uint64_t win_file_t::seek_end(std::int64_t distance) {
    if (perf_.seek) log_handle_event(257, handle_, distance);
    const std::uint64_t position = seek(distance, FILE_END);
    // Unlike in seek_begin, the closing event repeats the distance.
    if (perf_.seek) log_handle_event(258, handle_, distance);
    return position;
}

void win_file_t::flush() {
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    // The pair follows the pattern of the other operations: 263 before the system call, 264 once
    // it has succeeded.
    if (perf_.flush) log_handle_event(263, handle_);
    if (!FlushFileBuffers(handle_))
        throw exc::win_sys_exc_t("Failed to flush file buffers. File: [%1].", path(), GetLastError());
    if (perf_.flush) log_handle_event(264, handle_);
}

// ---- overlapped reads -----------------------------------------------------------

CWinFileReadRequest::CWorker::CWorker(HANDLE handle, const util::dual_string_t& path, void* buffer, DWORD count,
                                      std::uint64_t offset)
    : handle_(handle), path_(path), event_(false, false) {
    // The structure is a member because the system writes to it until the read completes, which is
    // after this constructor has returned. The worker must therefore outlive the read.
    overlapped_.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped_.OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped_.hEvent = event_.get();
    workload::GetCounterGroups()[workload::kFileRead].Start();
    timing_ = true;
    if (!ReadFile(handle_, buffer, count, nullptr, &overlapped_)) {
        const DWORD code = GetLastError();
        // ERROR_IO_PENDING is the normal answer for a read that goes on in the background; Wait
        // collects its result, as it does for one that completed at once.
        if (code != ERROR_IO_PENDING) {
            // Needed here because the destructor does not run when the constructor throws, which
            // would leave the timer started.
            stop_timing(0);
            throw exc::win_sys_exc_t("Failed to initiate async read from the file [%1].", path_.utf8(), code);
        }
    }
}

// Ends the timing if Wait did not, but neither waits for the read nor cancels it. Wait has to come
// first, as it does in win_file_t::read.
CWinFileReadRequest::CWorker::~CWorker() { stop_timing(0); }

void CWinFileReadRequest::CWorker::stop_timing(std::int64_t amount) noexcept {
    if (!timing_) return;
    // Cleared first, so that one Start is matched by one Stop even though Wait and the destructor
    // both come here.
    timing_ = false;
    try {
        workload::GetCounterGroups()[workload::kFileRead].Stop(amount);
    } catch (...) {
    }
}

DWORD CWinFileReadRequest::CWorker::Wait() {
    DWORD done = 0;
    // Blocks until the read is complete. A read that starts at the end of the file fails with
    // ERROR_HANDLE_EOF when overlapped, so it ends in an exception and not in a result of 0.
    const BOOL ok = GetOverlappedResult(handle_, &overlapped_, &done, TRUE);
    const DWORD code = GetLastError();
    stop_timing(ok ? done : 0);
    if (!ok) throw exc::win_sys_exc_t("Failed to read data from the file [%1].", path_.utf8(), code);
    return done;
}

// ---- set size -----------------------------------------------------------------

void SetFileSize(HANDLE handle, std::uint64_t size, const std::string& path, bool trace) {
    perf::BeginTrackedOperation();
    perf::leave_tracked_operation tracked;
    if (trace) log_handle_event(265, handle, static_cast<std::int64_t>(size));
    // With a high half passed along, the low half counts as plain bits: 3 GiB is 0xC0000000,
    // negative as a LONG, yet still moves forward.
    LONG high = static_cast<LONG>(size >> 32);
    const DWORD low = SetFilePointer(handle, static_cast<LONG>(size & 0xFFFFFFFFu), &high, FILE_BEGIN);
    // This value is also a valid low half, for example for the size 0x1FFFFFFFF. The last error
    // tells the two apart, as a successful move sets it to ERROR_SUCCESS.
    if (low == INVALID_SET_FILE_POINTER) {
        const DWORD code = GetLastError();
        if (code != ERROR_SUCCESS)
            throw exc::win_sys_exc_t(
                "Unable to reset file size: move operation has failed. Specified file size: [%1]. File: [%2].",
                std::to_string(size), path, code);
    }
    // Cuts or extends the file at the current pointer, so the move has to come first. The pointer
    // stays at the new end, and a caller that wants to write from the start must move it back.
    if (!SetEndOfFile(handle))
        throw exc::win_sys_exc_t("Unable to reset file size: trunk operation has failed. File: [%1].", path,
                                 GetLastError());
    if (trace) log_handle_event(266, handle);
}

}  // namespace win
