#pragma once
// A command processor: a thread that takes queued commands, runs them with its
// own WMI context, stores each answer in its command, queues it as a response
// and tells the service through the answer-count semaphore. Its server starts
// and counts the processors (proxy_server.h).
#include <cstdint>
#include <memory>

#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/threads/ithread.h"
#include "KorvoHvWmiProxy/Server/command_queue.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_context.h"
#include "KorvoHvWmiProxy/Server/server_settings.h"

namespace wmiproxy {

class CWmiProxyServer;

class CWmiProxyCommandProcessor : public synch::IThread {
public:
    // Not started. The processor reaches its server only while the server
    // lives: once it is gone the processor ends after its current command.
    static std::shared_ptr<CWmiProxyCommandProcessor> Create(
        std::shared_ptr<synch::CTrigger> stop, std::weak_ptr<CWmiProxyServer> server,
        std::shared_ptr<CWmiProxySynchronizationContext> synchronization,
        std::shared_ptr<CWmiProxyCommandQueue> requests, std::shared_ptr<CWmiProxyCommandQueue> responses,
        std::shared_ptr<const CWmiProxyCommandTable> table, bool cached,
        std::shared_ptr<const SWmiProxyServerSettings> settings);

    CWmiProxyCommandProcessor(std::shared_ptr<synch::CTrigger> stop, std::weak_ptr<CWmiProxyServer> server,
                              std::shared_ptr<CWmiProxySynchronizationContext> synchronization,
                              std::shared_ptr<CWmiProxyCommandQueue> requests,
                              std::shared_ptr<CWmiProxyCommandQueue> responses,
                              std::shared_ptr<const CWmiProxyCommandTable> table, bool cached,
                              std::shared_ptr<const SWmiProxyServerSettings> settings);

    // Runs the command and always leaves an answer in it: the handler's
    // output with "Hvi_RequestId" first and "Hvi_State" "Succeeded" last, or
    // "Hvi_RequestId", "Hvi_State" "ProcessingFailed" and "Hvi_Exception".
    void ProcessCommandSafe(const std::shared_ptr<CWmiProxyCommand>& command);

protected:
    // The loop: until the stop trigger is set or the processor has been idle
    // long enough while the server has idle capacity to spare.
    void Run() override;

private:
    void LogInputArgs(const std::shared_ptr<CWmiProxyCommand>& command) const;
    void LogOutputArgs(const std::shared_ptr<CWmiProxyCommand>& command) const;

    std::weak_ptr<CWmiProxyServer> server_;
    std::shared_ptr<CWmiProxySynchronizationContext> synchronization_;
    std::shared_ptr<CWmiProxyCommandQueue> requests_;
    std::shared_ptr<CWmiProxyCommandQueue> responses_;
    std::shared_ptr<const CWmiProxyCommandTable> table_;
    const bool cached_;  // runs the cached server's side of the table
    std::shared_ptr<const SWmiProxyServerSettings> settings_;
    std::uint64_t lastActivityNs_;
    std::shared_ptr<CWmiProxyServerContext> context_;
};

}  // namespace wmiproxy
