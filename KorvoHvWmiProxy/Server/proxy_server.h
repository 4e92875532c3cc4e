#pragma once
// The proxy's invoke dispatcher. It answers the service's four control
// commands itself and queues every other request as a command, answered at
// once with "Hvi_State" "Enqueued"; a pool of command processors runs the
// queued commands, and the service fetches each answer with
// "ProxyProcess_GetResponse" after the answer-count semaphore told it one is
// there.
//
//   auto commands = std::make_shared<wmiproxy::CWmiProxyCommandTable>();
//   wmiproxy::methods::BindVmMethods(*commands);          // each handler class binds its commands
//   wmiproxy::SWmiProxyServerSettings settings;
//   settings.commands = commands;
//   auto server = wmiproxy::CWmiProxyServer::Create(settings);   // runs the full server's side
//   wrap::RunPipeInvokeServer(pipeName, server);                  // until the service goes
//
// Control commands (names compared exactly):
//   "ProxyProcess_Initialize"   takes "Hvi_ServiceId", "Hvi_Host", "Hvi_Process"
//                               and the obfuscated "Hvi_AuthDomain", "Hvi_AuthUser",
//                               "Hvi_AuthPassword"; opens the instance's semaphores
//   "ProxyProcess_Terminate"    stops the processors
//   "ProxyProcess_GetResponse"  the oldest finished command's answer, or "Failed"
//                               with "Failed to get response: Empty queue"
//   "ProxyProcess_IsAlive"      "Succeeded"
//
// The pool grows by one processor for every queued command that no idle
// processor can take; a processor idle for the idle limit ends while the idle
// processors outnumber the queued commands; one that fails is replaced, after
// a growing pause while the processors cannot enter COM.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <memory>
#include <string>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/synch/locks.h"
#include "Basekit/threads/ithread.h"
#include "KorvoHvWmiProxy/Server/command_processor.h"
#include "KorvoHvWmiProxy/Server/command_queue.h"
#include "KorvoHvWmiProxy/Server/command_table.h"
#include "KorvoHvWmiProxy/Server/server_settings.h"

namespace wmiproxy {

// The service's credentials, kept from "ProxyProcess_Initialize"; the
// processors run under the proxy's own account.
struct CWmiProxyImpersonationToken {
    std::u16string domain;
    std::u16string user;
    std::u16string password;
};

// The pool's counters, for monitoring.
struct SWmiProxyPoolState {
    int started = 0;            // processors counted as alive
    int busy = 0;               // processors running a command
    std::size_t listed = 0;     // processors in the list, finished ones included until purged
    std::size_t queued = 0;     // commands waiting for a processor
    std::size_t responses = 0;  // answers waiting for the service
};

class CWmiProxyServer : public wrap::IInvokeDispatcher, public std::enable_shared_from_this<CWmiProxyServer> {
public:
    static std::shared_ptr<CWmiProxyServer> Create(const SWmiProxyServerSettings& settings = {});
    static std::shared_ptr<CWmiProxyServer> CreateCached(const SWmiProxyServerSettings& settings = {});

    // An instance id of its own (a new GUID) with its synchronisation
    // context; runs the commands of its side of the settings' table. Use Create.
    CWmiProxyServer(bool cached, const SWmiProxyServerSettings& settings);
    // Terminates the processors (a failure is logged) and waits for them as
    // termination does.
    ~CWmiProxyServer() override;
    CWmiProxyServer(const CWmiProxyServer&) = delete;
    CWmiProxyServer& operator=(const CWmiProxyServer&) = delete;

    // A control command, or the request queued and answered "Enqueued"; a
    // request that cannot be queued is answered "Failed" with "Failed to
    // enqueue command for processing: " and the error's message. A failing
    // control command throws a tarn::exception.
    void Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                wrap::CInvokeOutputArgsBuilder& output) override;
    // Invoke; the byte blocks are not used.
    void InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr inputData,
                  wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr outputData) override;
    // "ProxyProcess_GetResponse" with an answer in the queue: the answer's
    // text as the processor printed it, not parsed and printed again.
    bool InvokePrinted(const std::u16string& name, const wrap::CInvokeInputArgs& input, std::string& printed) override;
    // The proxy writes no entry, exit or failure lines of its own.
    void Enter(const std::u16string& name, const std::u16string& inputText) noexcept override;
    void Exit(const std::u16string& name, const std::u16string& outputText) noexcept override;
    void OnInvokeFailed(const std::u16string& name, const std::u16string& inputText,
                        const std::exception& e) noexcept override;

    // True when the name is a control command, which it then answers.
    bool InvokeProxyServiceCommand(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                   wrap::CInvokeOutputArgsBuilder& output);
    void InitializeProxyProcess(const wrap::CInvokeInputArgs& input);
    // Sets the stop trigger for good, stops the WMI waits of the process (the
    // polls of running commands fail at once) and waits for the processors,
    // all within the join wait; one that does not end by then is logged as
    // hung, left running and waited for again by a later termination. True
    // when every processor ended.
    bool TerminateProxyProcess();
    // Raises the debug exception of point 5 of "HviDebugProduceException".
    void ProduceExceptionIfDebugRequested(const std::shared_ptr<CWmiProxyCommand>& command);

    // A command of the server's side of the table.
    void InvokeCommand(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                       wrap::CInvokeOutputArgsBuilder& output, const std::shared_ptr<CWmiProxyServerContext>& context);

    // The pool, each under the pool lock.
    void CommandProcessorSetBusy();
    void CommandProcessorSetIdle();
    // True, and one processor fewer counted, when the idle processors
    // outnumber the queued commands.
    bool AllowStopCommandProcessor();
    // How long a new processor pauses before it enters COM: 0 unless the
    // processors before it failed to (server settings, startRetry*). This and
    // the next take no lock.
    std::int32_t CommandProcessorStartPause();
    // Whether a processor entered COM; a failure lengthens the next pause,
    // a success ends the series.
    void CommandProcessorEnteredCom(bool entered);
    // Starts a processor in place of one that failed.
    void AbnormalTerminationOfCommandProcessor();
    // Starts one processor per queued command beyond the idle ones.
    void StartAdditionalCommandProcessor();

    bool IsCached() const { return cached_; }
    std::u16string InstanceId() const;
    std::u16string Host() const;
    std::u16string Process() const;
    std::shared_ptr<const CWmiProxyImpersonationToken> ImpersonationToken() const;
    std::shared_ptr<CWmiProxySynchronizationContext> SynchronizationContext() const;
    std::size_t CommandCount() const { return table_->Size(cached_); }
    SWmiProxyPoolState PoolState() const;

private:
    void InitializeCommands();
    void StartAndImpersonateCommandProcessor();
    void PurgeStoppedCommandProcessors();

    const std::shared_ptr<const SWmiProxyServerSettings> settings_;
    std::shared_ptr<CWmiProxySynchronizationContext> synchronization_;
    const std::shared_ptr<synch::CTrigger> stop_;
    const std::shared_ptr<CWmiProxyCommandQueue> requests_;
    const std::shared_ptr<CWmiProxyCommandQueue> responses_;
    std::list<std::shared_ptr<CWmiProxyCommandProcessor>> processors_;
    const std::shared_ptr<synch::CCriticalSection> poolLock_;
    std::shared_ptr<const CWmiProxyImpersonationToken> token_;
    std::atomic<bool> stopping_{false};
    std::u16string instanceId_;
    std::u16string host_;
    std::u16string process_;
    int started_ = 0;
    int busy_ = 0;
    std::atomic<int> failedStarts_{0};  // processors in a row that could not enter COM
    const std::shared_ptr<const CWmiProxyCommandTable> table_;
    const bool cached_;
    // Guards the identity fields above, which the service's thread replaces.
    mutable std::mutex identityLock_;
};

}  // namespace wmiproxy
