#include "Basekit/win/pipes/pipe_handler.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/unicode.h"

namespace win::pipes {

namespace {

constexpr DWORD kPartSize = 1024;
// The narrowing of a byte count for a Win32 read or write.
DWORD ToDword(std::uint64_t value) { return util::NumericCastToUInt32(value); }

DWORD WaitTime(std::int32_t ms) { return ms < 0 ? INFINITE : static_cast<DWORD>(ms); }

std::string Ansi(const std::u16string& text) { return util::WideToAnsiNoThrow(text); }

}  // namespace

// ---- the wait set ----

CIoWaitSet::CIoWaitSet(event_ptr firstStop, event_ptr secondStop)
    : io_(std::make_shared<win::win_manual_reset_event_t>(false)),
      firstStop_(std::move(firstStop)),
      secondStop_(std::move(secondStop)) {
    if (!firstStop_ || !secondStop_) throw exc::runtime_exc_t("Handle object is not initialized.");
    overlapped_.hEvent = io_->get();
    handles_[0] = io_->get();
    handles_[1] = firstStop_->get();
    handles_[2] = secondStop_->get();
}

bool CIoWaitSet::Wait(std::uint32_t timeoutMs) {
    const std::int64_t total = static_cast<std::int64_t>(timeoutMs) * 1000000;
    const std::int64_t start = SteadyNowNs();
    if (total > 0) {
        for (;;) {
            std::int64_t elapsed = SteadyNowNs() - start;
            DWORD r = WaitForMultipleObjects(3, handles_, FALSE, static_cast<DWORD>((total - elapsed) / 1000000));
            if (r == WAIT_OBJECT_0) return true;
            if (r == WAIT_OBJECT_0 + 1 || r == WAIT_OBJECT_0 + 2) return false;
            if (r == WAIT_TIMEOUT || GetLastError() == ERROR_IO_PENDING) {
                if (SteadyNowNs() - start >= total) break;
                continue;
            }
            throw exc::win_sys_exc_t(util::Format("Wait operation failed: wait result code: %1", r), GetLastError());
        }
    }
    throw exc::runtime_exc_t("Timeout has been reached");
}

// ---- the core ----

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t RemainingMs(std::int64_t startNs, std::uint32_t timeoutMs) {
    std::int64_t elapsedNs = SteadyNowNs() - startNs;
    DWORD elapsed = ToDword(static_cast<std::uint64_t>(elapsedNs < 0 ? 0 : elapsedNs / 1000000));
    return elapsed < timeoutMs ? timeoutMs - elapsed : 0;
}

bool IsPeerGoneCode(DWORD code) {
    switch (code) {
        case ERROR_BROKEN_PIPE:
        case ERROR_PIPE_NOT_CONNECTED:
        case ERROR_NO_DATA:
        case ERROR_OPERATION_ABORTED:
        case ERROR_HANDLE_EOF: return true;
        default: return false;
    }
}

void CancelPendingIo(HANDLE pipe, OVERLAPPED* overlapped) noexcept {
    try {
        if (!CancelIoEx(pipe, overlapped))
            logging::default_section().error(
                util::Format("Failed to interrupt pending I/O, error code: %1", GetLastError()));
        DWORD bytes = 0;
        if (GetOverlappedResult(pipe, overlapped, &bytes, TRUE)) return;
        DWORD code = GetLastError();
        if (code == ERROR_OPERATION_ABORTED) return;
        try {
            throw exc::win_sys_exc_t("Failed to get overlapped result", code);
        } catch (const std::exception& e) {
            logging::default_section().error("Failed to cancel pending I/O operations", e);
        }
    } catch (...) {
    }
}

std::shared_ptr<win::win_handle_t> OpenClientPipe(const std::u16string& name, std::uint64_t timeoutMs, HANDLE creator) {
    try {
        std::int32_t retries = static_cast<std::int32_t>(static_cast<std::uint32_t>(timeoutMs)) / 10;
        for (;;) {
            HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                auto handle = std::make_shared<win::win_handle_t>(h);
                DWORD mode = PIPE_READMODE_MESSAGE;
                if (!SetNamedPipeHandleState(handle->get(), &mode, nullptr, nullptr))
                    throw exc::win_sys_exc_t("Failed to update pipe mode. Pipename: '%1'.", Ansi(name), GetLastError());
                return handle;
            }
            DWORD code = GetLastError();
            if (code == ERROR_PIPE_BUSY) {
                if (WaitNamedPipeW(name.c_str(), static_cast<DWORD>(timeoutMs))) continue;
                code = GetLastError();
                if (code != ERROR_FILE_NOT_FOUND)
                    throw exc::win_sys_exc_t("Timed out to open pipe. Timeout: '%1'.", std::to_string(timeoutMs), code);
            }
            if (code == ERROR_FILE_NOT_FOUND) {
                // A process that has ended will never create it.
                if (creator && WaitForSingleObject(creator, 0) == WAIT_OBJECT_0)
                    throw exc::runtime_exc_t("The process that was to create the pipe has ended.");
                if (retries > 0) {
                    Sleep(10);
                    --retries;
                    continue;
                }
                throw exc::win_sys_exc_t(ERROR_FILE_NOT_FOUND);
            }
            throw exc::win_sys_exc_t(code);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to open pipe '%1'.", Ansi(name), e);
    }
}

void ConnectServerPipe(HANDLE pipe, const event_ptr& firstStop, const event_ptr& secondStop, std::int32_t timeoutMs) {
    CIoWaitSet set(firstStop, secondStop);
    for (;;) {
        if (!ConnectNamedPipe(pipe, set.Overlapped())) {
            DWORD code = GetLastError();
            // A client that came and already closed its end is served like one that leaves
            // just after the wait: what it wrote is read, then its end is found gone.
            if (code == ERROR_PIPE_CONNECTED || code == ERROR_NO_DATA) return;
            if (code != ERROR_IO_PENDING) throw exc::win_sys_exc_t("Failed to connect named pipe.", code);
        }
        DWORD r = WaitForMultipleObjects(3, set.Handles(), FALSE, WaitTime(timeoutMs));
        if (r == WAIT_OBJECT_0) continue;  // connected: the next call says so
        CancelPendingIo(pipe, set.Overlapped());
        throw exc::runtime_exc_t("Timed out until client to connect.");
    }
}

namespace {

// Waits for the pending operation of `set`: true when it completed. A stop
// event cancels it (false); so does the end of a bounded wait, which throws.
bool WaitPending(HANDLE pipe, CIoWaitSet& set, std::int64_t startNs, std::uint32_t timeoutMs) {
    bool fired = false;
    if (timeoutMs == INFINITE) {
        fired = WaitForMultipleObjects(3, set.Handles(), FALSE, INFINITE) == WAIT_OBJECT_0;
    } else {
        try {
            fired = set.Wait(RemainingMs(startNs, timeoutMs));
        } catch (const std::exception&) {
            CancelPendingIo(pipe, set.Overlapped());
            throw;
        }
    }
    if (!fired) CancelPendingIo(pipe, set.Overlapped());
    return fired;
}

}  // namespace

bool WritePipeMessage(HANDLE pipe, const void* data, std::size_t size, const event_ptr& firstStop,
                      const event_ptr& secondStop, std::uint32_t timeoutMs) {
    const std::int64_t start = SteadyNowNs();
    CIoWaitSet set(firstStop, secondStop);
    DWORD bytes = 0;
    if (!WriteFile(pipe, data, ToDword(size), &bytes, set.Overlapped())) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return false;
        if (code != ERROR_IO_PENDING) throw exc::win_sys_exc_t(code);
        if (!WaitPending(pipe, set, start, timeoutMs)) return false;
        if (!GetOverlappedResult(pipe, set.Overlapped(), &bytes, TRUE)) {
            code = GetLastError();
            if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return false;
            throw exc::win_sys_exc_t(code);
        }
    }
    if (bytes != size) throw exc::runtime_exc_t("Failed to write data into pipe");
    return true;
}

namespace {

// The parts of one message read straight into the caller's buffer: after the
// first part the pipe tells how much of the message is left, and the buffer
// takes that room at once, so that one more read brings the rest; where it
// does not tell (or past a bound), the room for the next part doubles. The
// buffer holds what was read whenever the reading ends.
template <class Buffer>
class CMessageParts {
public:
    explicit CMessageParts(Buffer& out) : out_(out) { out_.clear(); }
    ~CMessageParts() { out_.resize(read_); }
    CMessageParts(const CMessageParts&) = delete;
    CMessageParts& operator=(const CMessageParts&) = delete;

    char* Next(DWORD& room) {
        if (out_.size() - read_ < kPartSize) out_.resize(std::max<std::size_t>(out_.size() * 2, read_ + kPartSize));
        room = static_cast<DWORD>(std::min<std::size_t>(out_.size() - read_, kMaxPart));
        return out_.data() + read_;
    }
    void Read(DWORD bytes) { read_ += bytes; }
    // After a part whose message goes on (ERROR_MORE_DATA): room for the rest, up to a bound,
    // so that a peer's announced length alone takes no more memory than that.
    void MakeRoomForRest(HANDLE pipe) {
        DWORD left = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, &left) || left == 0) return;
        const std::size_t want = read_ + std::min<std::size_t>(left, kMaxSizedAtOnce);
        if (out_.size() < want) out_.resize(want);
    }

private:
    static constexpr std::size_t kMaxPart = std::size_t{1} << 30;
    static constexpr std::size_t kMaxSizedAtOnce = std::size_t{64} << 20;
    Buffer& out_;
    std::size_t read_ = 0;
};

}  // namespace

bool ReadPipeMessage(HANDLE pipe, std::vector<char>& out, const event_ptr& firstStop, const event_ptr& secondStop,
                     std::uint32_t timeoutMs) {
    const std::int64_t start = SteadyNowNs();
    CMessageParts parts(out);
    CIoWaitSet set(firstStop, secondStop);
    for (;;) {
        DWORD bytes = 0;
        DWORD status = ERROR_SUCCESS;
        DWORD room = 0;
        char* part = parts.Next(room);
        if (!ReadFile(pipe, part, room, &bytes, set.Overlapped())) {
            DWORD started = GetLastError();
            if (started == ERROR_BROKEN_PIPE) return false;
            // A read that failed at once never completes: waiting for it would never end.
            if (started != ERROR_IO_PENDING && started != ERROR_MORE_DATA)
                throw exc::win_sys_exc_t("Failed to read data from pipe.", started);
            if (!WaitPending(pipe, set, start, timeoutMs)) return false;
            if (!GetOverlappedResult(pipe, set.Overlapped(), &bytes, TRUE)) {
                DWORD code = GetLastError();
                if (code == ERROR_BROKEN_PIPE) return false;
                if (code != ERROR_MORE_DATA) throw exc::win_sys_exc_t("Failed to read data from pipe.", code);
                status = ERROR_MORE_DATA;
            }
        }
        parts.Read(bytes);
        if (status != ERROR_MORE_DATA) return true;
        parts.MakeRoomForRest(pipe);
    }
}

namespace {

// Waits up to `timeoutMs` since `startNs` (INFINITE: no limit) for the pending operation, on the
// operation itself. True when it ended; its code is then left in `status` (0 on success). A limit
// that passes cancels it and fails with "Timeout has been reached".
void AwaitWithin(HANDLE pipe, OVERLAPPED& overlapped, DWORD& bytes, DWORD& status, std::int64_t startNs,
                 std::uint32_t timeoutMs) {
    const DWORD wait = timeoutMs == INFINITE ? INFINITE : RemainingMs(startNs, timeoutMs);
    status = GetOverlappedResultEx(pipe, &overlapped, &bytes, wait, FALSE) ? ERROR_SUCCESS : GetLastError();
    if (status == WAIT_TIMEOUT || status == ERROR_IO_INCOMPLETE) {
        CancelPendingIo(pipe, &overlapped);
        throw exc::runtime_exc_t("Timeout has been reached");
    }
}

}  // namespace

bool WritePipeMessage(HANDLE pipe, const void* data, std::size_t size, std::uint32_t timeoutMs) {
    const std::int64_t start = SteadyNowNs();
    OVERLAPPED overlapped{};  // no event: the wait is on the operation
    DWORD bytes = 0;
    if (!WriteFile(pipe, data, ToDword(size), &bytes, &overlapped)) {
        DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return false;
        if (code != ERROR_IO_PENDING) throw exc::win_sys_exc_t(code);
        AwaitWithin(pipe, overlapped, bytes, code, start, timeoutMs);
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return false;
        if (code != ERROR_SUCCESS) throw exc::win_sys_exc_t(code);
    }
    if (bytes != size) throw exc::runtime_exc_t("Failed to write data into pipe");
    return true;
}

namespace {

template <class Buffer>
bool ReadWithin(HANDLE pipe, Buffer& out, std::uint32_t timeoutMs) {
    const std::int64_t start = SteadyNowNs();
    CMessageParts parts(out);
    for (;;) {
        // No event: the wait is on the operation itself.
        OVERLAPPED overlapped{};
        DWORD bytes = 0;
        DWORD status = ERROR_SUCCESS;
        DWORD room = 0;
        char* part = parts.Next(room);
        if (!ReadFile(pipe, part, room, &bytes, &overlapped)) {
            DWORD started = GetLastError();
            if (started == ERROR_BROKEN_PIPE) return false;
            // A read that failed at once never completes: waiting for it would never end.
            if (started != ERROR_IO_PENDING && started != ERROR_MORE_DATA)
                throw exc::win_sys_exc_t("Failed to read data from pipe.", started);
            DWORD code = ERROR_SUCCESS;
            AwaitWithin(pipe, overlapped, bytes, code, start, timeoutMs);
            if (code == ERROR_BROKEN_PIPE) return false;
            if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA)
                throw exc::win_sys_exc_t("Failed to read data from pipe.", code);
            status = code;
        }
        parts.Read(bytes);
        if (status != ERROR_MORE_DATA) return true;
        parts.MakeRoomForRest(pipe);
    }
}

}  // namespace

bool ReadPipeMessage(HANDLE pipe, std::vector<char>& out, std::uint32_t timeoutMs) {
    return ReadWithin(pipe, out, timeoutMs);
}

bool ReadPipeMessage(HANDLE pipe, std::string& out, std::uint32_t timeoutMs) {
    return ReadWithin(pipe, out, timeoutMs);
}

namespace {

enum class Direction { Read, Write };

bool TransferExact(Direction dir, HANDLE pipe, char* buffer, std::size_t n, const event_ptr& firstStop,
                   const event_ptr& secondStop) {
    const bool reading = dir == Direction::Read;
    CIoWaitSet set(firstStop, secondStop);
    const DWORD count = ToDword(n);
    const std::uint32_t deadline = kNoDeadlineMs;  // a time-out of 0 seconds stands for 21 days
    const std::int64_t start = SteadyNowNs();
    DWORD done = 0;
    while (done < count) {
        DWORD bytes = 0;
        BOOL ok = reading ? ReadFile(pipe, buffer + done, count - done, &bytes, set.Overlapped())
                          : WriteFile(pipe, buffer + done, count - done, &bytes, set.Overlapped());
        if (ok) {
            done += bytes;
            continue;
        }
        DWORD code = GetLastError();
        if (IsPeerGoneCode(code)) return false;
        if (code != ERROR_IO_PENDING && !(reading && code == ERROR_MORE_DATA))
            throw exc::win_sys_exc_t(reading ? "Failed to read from named pipe" : "Failed to write to named pipe",
                                     code);
        bool fired = false;
        try {
            fired = set.Wait(RemainingMs(start, deadline));
        } catch (const std::exception& e) {
            CancelPendingIo(pipe, set.Overlapped());
            exc::rethrow_with_trace(
                reading ? "Unable to read data from named pipe" : "Unable to write data to named pipe", e);
        }
        if (!fired) {
            CancelPendingIo(pipe, set.Overlapped());
            return false;
        }
        DWORD status = ERROR_SUCCESS;
        if (!GetOverlappedResult(pipe, set.Overlapped(), &bytes, TRUE)) status = GetLastError();
        if (IsPeerGoneCode(status)) return false;
        bool counts = status == ERROR_SUCCESS || status == ERROR_IO_PENDING || (reading && status == ERROR_MORE_DATA);
        if (!counts)
            throw exc::win_sys_exc_t(reading ? "Failed to read from pipe." : "Failed to write to pipe.",
                                     GetLastError());
        done += bytes;
    }
    return true;
}

}  // namespace

bool ReadPipeExact(HANDLE pipe, void* buffer, std::size_t n, const event_ptr& firstStop, const event_ptr& secondStop) {
    return TransferExact(Direction::Read, pipe, static_cast<char*>(buffer), n, firstStop, secondStop);
}

bool WritePipeExact(HANDLE pipe, const void* data, std::size_t n, const event_ptr& firstStop,
                    const event_ptr& secondStop) {
    // WriteFile does not change the data.
    return TransferExact(Direction::Write, pipe, static_cast<char*>(const_cast<void*>(data)), n, firstStop, secondStop);
}

// ---- the handler ----

CPipeHandler::CPipeHandler(std::u16string name, std::shared_ptr<win::win_handle_t> handle, Flavour flavour)
    : name_(std::move(name)),
      handle_(std::move(handle)),
      interrupt_(std::make_shared<win::win_manual_reset_event_t>(false)),
      flavour_(flavour),
      readTrace_(util::Format("Reading data from pipe '%1'.", NameText())),
      writeTrace_(util::Format("Writing data into pipe '%1'.", NameText())) {}

std::string CPipeHandler::NameText() const { return Ansi(name_); }

std::shared_ptr<CPipeHandler> CPipeHandler::Create(const std::u16string& name, Flavour flavour) {
    HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                kPartSize, kPartSize, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw exc::win_sys_exc_t("Failed to create named pipe '%1'.", Ansi(name), GetLastError());
    return std::make_shared<CPipeHandler>(name, std::make_shared<win::win_handle_t>(h), flavour);
}

std::shared_ptr<CPipeHandler> CPipeHandler::Open(const std::u16string& name, std::uint64_t timeoutMs, Flavour flavour,
                                                 HANDLE creator) {
    return std::make_shared<CPipeHandler>(name, OpenClientPipe(name, timeoutMs, creator), flavour);
}

void CPipeHandler::CheckInitialized() const {
    if (!handle_) throw exc::runtime_exc_t("pipe reader is not initialized.");
}

void CPipeHandler::WaitForClient(const event_ptr& stop, std::int32_t timeoutMs) {
    try {
        CheckInitialized();
        ConnectServerPipe(Pipe(), interrupt_, stop, timeoutMs);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to wait for client connection. Pipe: '%1'.", NameText(), e);
    }
}

bool CPipeHandler::ReadMessagePlain(std::vector<char>& out) {
    out.clear();
    std::vector<char> part(kPartSize, 0);
    win::win_manual_reset_event_t done(false);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = done.get();
        DWORD bytes = 0;
        DWORD status = ERROR_SUCCESS;
        if (!ReadFile(Pipe(), part.data(), kPartSize, &bytes, &ov)) {
            status = GetLastError();
            if (status == ERROR_IO_PENDING)
                status = GetOverlappedResult(Pipe(), &ov, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
        if (status == ERROR_BROKEN_PIPE) return false;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
            throw exc::win_sys_exc_t("Failed to read data from pipe.", status);
        out.insert(out.end(), part.data(), part.data() + bytes);
        if (status == ERROR_SUCCESS) return true;
    }
}

bool CPipeHandler::ReadMessage(std::vector<char>& out, const event_ptr& stop) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), readTrace_);
    try {
        bool r = flavour_ == Flavour::Proxy ? ReadMessagePlain(out) : ReadPipeMessage(Pipe(), out, interrupt_, stop);
        trace.ok();
        return r;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace(flavour_ == Flavour::Proxy ? "Failed to receive data from pipe'%1'."
                                                           : "Failed to receive data from pipe '%1'.",
                                NameText(), e);
    }
}

bool CPipeHandler::WriteMessage(const void* data, std::size_t size) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), writeTrace_);
    try {
        DWORD written = 0;
        if (!WriteFile(Pipe(), data, ToDword(size), &written, nullptr)) {
            DWORD code = GetLastError();
            // A write to a pipe whose reader has closed its end fails with ERROR_NO_DATA.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
                trace.ok();
                return false;
            }
            throw exc::win_sys_exc_t(code);
        }
        if (written != size) throw exc::runtime_exc_t("Failed to write data into pipe");
        trace.ok();
        return true;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to write data into pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::ReadMessage(std::vector<char>& out, const event_ptr& stop, std::uint32_t timeoutMs) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), readTrace_);
    try {
        bool r = ReadPipeMessage(Pipe(), out, interrupt_, stop, timeoutMs);
        trace.ok();
        return r;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to receive data from pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::ReadMessageWithin(std::vector<char>& out, std::uint32_t timeoutMs) {
    return ReadWithinLimit(out, timeoutMs);
}

bool CPipeHandler::ReadMessageWithin(std::string& out, std::uint32_t timeoutMs) {
    return ReadWithinLimit(out, timeoutMs);
}

template <class Buffer>
bool CPipeHandler::ReadWithinLimit(Buffer& out, std::uint32_t timeoutMs) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), readTrace_);
    try {
        bool r = ReadPipeMessage(Pipe(), out, timeoutMs);
        trace.ok();
        return r;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to receive data from pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::WriteMessageWithin(const void* data, std::size_t size, std::uint32_t timeoutMs) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), writeTrace_);
    try {
        bool r = WritePipeMessage(Pipe(), data, size, timeoutMs);
        trace.ok();
        return r;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to write data into pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::WriteMessage(const void* data, std::size_t size, const event_ptr& stop, std::uint32_t timeoutMs) {
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), writeTrace_);
    try {
        bool r = WritePipeMessage(Pipe(), data, size, interrupt_, stop, timeoutMs);
        trace.ok();
        return r;
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to write data into pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::Read(void* buffer, std::size_t n, const event_ptr& stop) {
    CheckInitialized();
    try {
        return ReadPipeExact(Pipe(), buffer, n, interrupt_, stop);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to read data from pipe '%1'.", NameText(), e);
    }
}

bool CPipeHandler::Write(const void* data, std::size_t n, const event_ptr& stop) {
    CheckInitialized();
    try {
        return WritePipeExact(Pipe(), data, n, interrupt_, stop);
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to write data into pipe '%1'.", NameText(), e);
    }
}

void CPipeHandler::Disconnect() {
    if (!handle_) return;
    CheckInitialized();
    logging::trace_fail_t trace(logging::default_section(), util::Format("Disconnecting from pipe '%1'.", NameText()));
    try {
        if (!DisconnectNamedPipe(Pipe())) throw exc::win_sys_exc_t("Failed to disconnect pipe.", GetLastError());
        trace.ok();
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to disconnect from pipe '%1'.", NameText(), e);
    }
}

void CPipeHandler::CancelIo() {
    CheckInitialized();
    try {
        if (!CancelIoEx(Pipe(), nullptr)) {
            DWORD code = GetLastError();
            if (code != ERROR_NOT_FOUND) throw exc::win_sys_exc_t("Failed to cancel synchronous I/O", code);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to cancel pipe IO '%1'.", NameText(), e);
    }
}

void CPipeHandler::Flush() {
    CheckInitialized();
    try {
        if (!FlushFileBuffers(Pipe())) {
            DWORD code = GetLastError();
            if (code != ERROR_OPERATION_ABORTED) throw exc::win_sys_exc_t("Failed to flush pipe buffers", code);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to flush pipe buffers '%1'.", NameText(), e);
    }
}

}  // namespace win::pipes
