#pragma once
// The thread of the port listener and of every client processor: a Win32
// thread with a stop event and a work event that its socket signals.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <windows.h>

#include "Basekit/net/socket_ip.h"

class CTcpThread {
public:
    using body_t = std::function<std::uint32_t(void* data)>;

    explicit CTcpThread(std::string name);
    virtual ~CTcpThread();
    CTcpThread(const CTcpThread&) = delete;
    CTcpThread& operator=(const CTcpThread&) = delete;

    // Creates the events and starts the thread running `body` with `data`.
    void InitProc(body_t body, void* data);
    void SetStop();
    // Waits for the thread without a limit; never throws.
    void Join() noexcept;
    // True when the socket reported work, false after a slice without any;
    // a stop throws exc::CCloseTCPConnection.
    bool WaitForWork();
    void EnableAcceptEvents(api::CSocketIP& socket);
    void EnableReadWriteEvents(api::CSocketIP& socket);

    bool IsRunning();
    const std::string& Name() const noexcept { return name_; }
    HANDLE WorkEvent() const noexcept { return work_; }
    // The length of one wait for work; 1000 ms.
    void SetWaitSlice(DWORD ms) noexcept { sliceMs_ = ms; }

private:
    static DWORD WINAPI AdaptorProc(LPVOID self);

    bool running_ = false;
    std::mutex lock_;
    body_t body_;
    void* data_ = nullptr;
    std::string name_;
    DWORD creator_;
    HANDLE stop_ = nullptr;
    HANDLE work_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD sliceMs_ = 1000;
};

namespace korvorpc {

// Windows Sockets 2.2 for the calling thread.
void InitWinsock();
// Ends the socket's event selection and puts it back into blocking mode.
void SetSocketBlocking(api::CSocketIP& socket);

}  // namespace korvorpc
