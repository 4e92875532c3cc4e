#pragma once
// One end of a message-mode named pipe, opened for overlapped I/O so that a
// wait for a client, a read or a write can be broken off by a stop event or a
// deadline; and the overlapped-I/O core its operations share.
//
//   auto server = win::pipes::CPipeHandler::Create(u"\\\\.\\pipe\\name");
//   server->WaitForClient(stop, win::kEventInfiniteWaitMs);
//   std::vector<char> request;
//   if (server->ReadMessage(request, stop)) server->WriteMessage(reply.data(), reply.size());
//
// Blocking operations end with false, not with an exception, when a stop event
// is set or the other end is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "Basekit/synch/win_handle.h"

namespace win::pipes {

using event_ptr = std::shared_ptr<win::win_manual_reset_event_t>;

// The exact transfers' deadline, and the connections' wait for a client: 21 days.
constexpr std::uint32_t kNoDeadlineMs = 1814400000;
// What the tool pipe client gives Open.
constexpr std::uint64_t kToolPipeOpenTimeoutMs = 120000;

// The wait of one pending-capable call: an OVERLAPPED record whose event is the
// set's own I/O event, and two stop events. Lives on the caller's stack.
class CIoWaitSet {
public:
    CIoWaitSet(event_ptr firstStop, event_ptr secondStop);
    CIoWaitSet(const CIoWaitSet&) = delete;
    CIoWaitSet& operator=(const CIoWaitSet&) = delete;

    OVERLAPPED* Overlapped() { return &overlapped_; }
    // I/O event, first stop event, second stop event.
    const HANDLE* Handles() const { return handles_; }

    // True when the I/O event fired, false when a stop event did. Raises
    // "Timeout has been reached" when `timeoutMs` passes (at once for 0) and
    // exc::win_sys_exc_t "Wait operation failed: wait result code: %1" when the wait fails.
    bool Wait(std::uint32_t timeoutMs);

private:
    OVERLAPPED overlapped_{};
    event_ptr io_;
    event_ptr firstStop_;
    event_ptr secondStop_;
    HANDLE handles_[3];
};

// The steady clock in nanoseconds, as the deadlines measure it.
std::int64_t SteadyNowNs();

// Milliseconds left of `timeoutMs` since `startNs`, 0 once passed.
std::uint32_t RemainingMs(std::int64_t startNs, std::uint32_t timeoutMs);

// Cancels the operation of `overlapped` and waits until it is no longer pending;
// failures are only logged. Its record and buffer may be released afterwards.
void CancelPendingIo(HANDLE pipe, OVERLAPPED* overlapped) noexcept;

// The client end of an existing pipe in message read mode; a pipe that does not
// exist yet is retried every 10 ms, timeoutMs / 10 times. With the handle of
// the process that is to create the pipe, the retries stop as soon as that
// process has ended ("The process that was to create the pipe has ended.").
std::shared_ptr<win::win_handle_t> OpenClientPipe(const std::u16string& name, std::uint64_t timeoutMs,
                                                  HANDLE creator = nullptr);

// Returns when a client is connected; raises "Timed out until client to connect."
// on time-out, on a stop event and on a failed wait (no connect stays pending).
void ConnectServerPipe(HANDLE pipe, const event_ptr& firstStop, const event_ptr& secondStop, std::int32_t timeoutMs);

// The whole next message, read 1024 bytes at a time. False when the other end
// closed (the vector holds what came of an unfinished message) or a stop event
// fired. A bounded read (timeoutMs other than INFINITE) is cancelled and fails
// with "Timeout has been reached" when the time passes.
bool ReadPipeMessage(HANDLE pipe, std::vector<char>& out, const event_ptr& firstStop, const event_ptr& secondStop,
                     std::uint32_t timeoutMs = INFINITE);
// The same for a reader that no stop event can interrupt: the wait is the
// read's own (GetOverlappedResultEx), so that the message reaches the reading
// thread without a hand-off. False only when the other end closed.
bool ReadPipeMessage(HANDLE pipe, std::vector<char>& out, std::uint32_t timeoutMs);
// The same into a text (a message that is text goes on in its own buffer).
bool ReadPipeMessage(HANDLE pipe, std::string& out, std::uint32_t timeoutMs);
// One message written with an overlapped write under a time limit, likewise.
bool WritePipeMessage(HANDLE pipe, const void* data, std::size_t size, const event_ptr& firstStop,
                      const event_ptr& secondStop, std::uint32_t timeoutMs);
// The same for a writer that no stop event can interrupt.
bool WritePipeMessage(HANDLE pipe, const void* data, std::size_t size, std::uint32_t timeoutMs);

// Exactly n bytes across message boundaries under the 21-day deadline. False when
// the other end is gone or a stop event fired.
bool ReadPipeExact(HANDLE pipe, void* buffer, std::size_t n, const event_ptr& firstStop, const event_ptr& secondStop);
bool WritePipeExact(HANDLE pipe, const void* data, std::size_t n, const event_ptr& firstStop,
                    const event_ptr& secondStop);

// The Win32 codes that mean the other end has gone: broken pipe, not connected,
// no data (being closed), operation aborted, end of file.
bool IsPeerGoneCode(DWORD code);

class CPipeHandler {
public:
    // The WMI proxy program's variant reads messages with plain blocking reads that
    // watch no stop event.
    enum class Flavour { Service, Proxy };

    // A new server instance: duplex, overlapped, message type and read mode, 1024-byte buffers.
    static std::shared_ptr<CPipeHandler> Create(const std::u16string& name, Flavour flavour = Flavour::Service);
    // The client end of an existing pipe (OpenClientPipe).
    static std::shared_ptr<CPipeHandler> Open(const std::u16string& name, std::uint64_t timeoutMs,
                                              Flavour flavour = Flavour::Service, HANDLE creator = nullptr);

    CPipeHandler(std::u16string name, std::shared_ptr<win::win_handle_t> handle, Flavour flavour = Flavour::Service);
    CPipeHandler(const CPipeHandler&) = delete;
    CPipeHandler& operator=(const CPipeHandler&) = delete;

    void WaitForClient(const event_ptr& stop, std::int32_t timeoutMs);
    [[nodiscard]] bool ReadMessage(std::vector<char>& out, const event_ptr& stop);
    [[nodiscard]] bool WriteMessage(const void* data, std::size_t size);
    // Bounded forms (not of the proxy's variant): "Timeout has been reached"
    // when `timeoutMs` passes, the pending operation cancelled.
    [[nodiscard]] bool ReadMessage(std::vector<char>& out, const event_ptr& stop, std::uint32_t timeoutMs);
    // The bounded read and write of an end without a stop event (INFINITE: no bound).
    [[nodiscard]] bool ReadMessageWithin(std::vector<char>& out, std::uint32_t timeoutMs);
    [[nodiscard]] bool ReadMessageWithin(std::string& out, std::uint32_t timeoutMs);
    [[nodiscard]] bool WriteMessageWithin(const void* data, std::size_t size, std::uint32_t timeoutMs);
    [[nodiscard]] bool WriteMessage(const void* data, std::size_t size, const event_ptr& stop, std::uint32_t timeoutMs);
    [[nodiscard]] bool Read(void* buffer, std::size_t n, const event_ptr& stop);
    [[nodiscard]] bool Write(const void* data, std::size_t n, const event_ptr& stop);
    // DisconnectNamedPipe (server end); nothing at all without a handle object.
    void Disconnect();
    // Cancels every pending operation of the process on the pipe, from any thread.
    void CancelIo();
    // Returns when the other end has read everything written (or CancelIo ended it).
    void Flush();
    // Raises "pipe reader is not initialized." without a handle object.
    void CheckInitialized() const;

    const std::u16string& Name() const { return name_; }

private:
    HANDLE Pipe() const { return handle_->get(); }
    std::string NameText() const;
    bool ReadMessagePlain(std::vector<char>& out);
    template <class Buffer>
    bool ReadWithinLimit(Buffer& out, std::uint32_t timeoutMs);

    std::u16string name_;
    std::shared_ptr<win::win_handle_t> handle_;
    event_ptr interrupt_;
    Flavour flavour_;
    // The texts of the reads' and the writes' failure traces, made once.
    std::string readTrace_;
    std::string writeTrace_;
};

}  // namespace win::pipes
