#pragma once
// A blocking first-in first-out queue of commands without a size limit: the
// server's request queue (its thread pushes, the processors pop) and response
// queue (the processors push, its thread pops).
#include <cstdint>
#include <deque>
#include <memory>

#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/synch/locks.h"

namespace wmiproxy {

class CWmiProxyCommandQueue {
public:
    CWmiProxyCommandQueue();
    CWmiProxyCommandQueue(const CWmiProxyCommandQueue&) = delete;
    CWmiProxyCommandQueue& operator=(const CWmiProxyCommandQueue&) = delete;

    // Appends the command and counts it.
    void Push(std::shared_ptr<CWmiProxyCommand> command);
    // The oldest command, waiting up to `milliseconds` for one (negative: no
    // limit, 0: not at all); empty when none came.
    std::shared_ptr<CWmiProxyCommand> Pop(std::int32_t milliseconds);
    std::size_t Size() const;

private:
    std::shared_ptr<synch::CWinUnnamedSemaphore> count_;
    std::shared_ptr<synch::CCriticalSection> lock_;
    std::deque<std::shared_ptr<CWmiProxyCommand>> items_;
};

}  // namespace wmiproxy
