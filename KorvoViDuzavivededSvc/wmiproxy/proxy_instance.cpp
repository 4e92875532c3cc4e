#include "KorvoViDuzavivededSvc/wmiproxy/proxy_instance.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <objbase.h>

#include "Basekit/invoke/com_scope.h"
#include "Basekit/proxycontract/envelope.h"
#include "Basekit/proxycontract/forwarded_commands.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/logging/receivers/log_open.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/fs/fs_queries.h"
#include "Basekit/win/module/module.h"
#include "Basekit/win/paths/paths.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_ids.h"

namespace wmiproxy {

SWmiProxyClientSettings& ClientSettings() {
    static SWmiProxyClientSettings settings;
    return settings;
}

namespace {

constexpr char16_t kCachedLogName[] = u"HvWmiProxyCaching.log";

logging::log_section_t& Log() { return logging::cli_section(); }

std::string Utf8(const std::u16string& text) { return util::WideToUtf8NoThrow(text); }
std::string Hex(std::uint64_t id) { return util::UInt64ToHex(id); }

std::uint64_t NowNs() {
    synch::CNanoTime now;
    now.SetNow();
    return now.Value();
}

wrap::COutOfProcTool::time_point ExchangeDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ClientSettings().exchangeDeadlineMs);
}

// The empty "InputArguments" document of the control exchanges, printed once.
const std::u16string& EmptyInput() {
    static const std::u16string text = util::Utf8ToWide(xml::PrintDocument(wrap::CInvokeInputArgs().document.get()));
    return text;
}

std::string CallerKey(const std::u16string& host, const std::u16string& process) {
    return util::WideToUtf8(host) + ":" + util::WideToUtf8(process);
}

// The log name becomes a file name in the log folder: anything that could
// lead elsewhere is refused.
void CheckLogName(const std::u16string& name) {
    bool bad = name.empty() || name == u"." || name == u"..";
    for (char16_t c : name) bad = bad || c == u'\\' || c == u'/' || c == u':' || c == u'"' || c < 0x20 || c == 0x7F;
    if (bad)
        throw exc::runtime_exc_t("The argument '%1' must be a bare file name. Given: [%2].", kHviLogName,
                                 util::WideToUtf8NoThrow(name));
}

// Debug points of "HviDebugProduceException" on the service's side.
void ThrowAtDebugPoint(const CWmiProxyCommand& request, int point) {
    if (request.name != kHviDebugProduceException) return;
    if (wrap::CInvokeInputArgs(request.input).GetInt("Point") == point)
        throw exc::runtime_exc_t("Debug.Exception: Exception generated at <point: %1>", std::to_string(point));
}

// The life of one of the client's threads: inside the COM apartment, its
// start and stop logged; a failure that escapes ends it with the fatal line.
template <class Body>
void RunLogged(const std::string& what, const std::string& fatal, Body&& body) {
    try {
        const wrap::CComScope com;
        Log().info("[WmiProxy] " + what + " started");
        body();
        Log().info("[WmiProxy] " + what + " stopped");
    } catch (const std::exception& e) {
        Log().error("Fatal logic error: " + fatal + " unexpectedly terminated");
        Log().error(e.what());
    }
}

// ---- the registry ----

class CWmiProxyIdleServiceTerminatorThread : public synch::IThread {
public:
    using synch::IThread::IThread;
    ~CWmiProxyIdleServiceTerminatorThread() override = default;

protected:
    void Run() override {
        RunLogged("Idle service terminator thread", "Idle service terminator thread", [this] {
            const auto window = synch::CTimeWindow::Create(
                std::make_shared<synch::CNanoTime>(ClientSettings().pacePeriodNs));
            std::uint64_t lastSweep = NowNs();
            while (!StopTrigger()->IsSet()) {
                synch::CScopedLock pace(window);
                if (NowNs() - lastSweep >= ClientSettings().sweepPeriodNs) {
                    StopIdleProxyInstances();
                    lastSweep = NowNs();
                }
            }
        });
    }
};

struct SRegistry {
    std::shared_ptr<synch::CCriticalSection> lock = synch::CCriticalSection::Create();
    std::map<std::string, proxy_instance_ptr> instances;
    proxy_instance_ptr cached;
    std::shared_ptr<synch::CTrigger> idleStop;
    std::shared_ptr<synch::IThread> idleTerminator;
    // Set by the service's stop: no instance starts any more.
    std::atomic<bool> closed{false};
    // The proxies of the instances being started, whose start the stop ends:
    // under a lock of their own, as a start holds the instance lock.
    std::mutex startingLock;
    std::vector<boost::shared_ptr<wrap::COutOfProcTool>> starting;
};

SRegistry& Registry() {
    // Reached by the stop from a control handler's thread to the end of the process.
    static SRegistry* registry = new SRegistry;
    return *registry;
}

void ThrowWhenClosed() {
    if (Registry().closed) throw exc::runtime_exc_t("The service is stopping: no WMI proxy instance is started");
}

// A proxy being started, known to the stop until its start has ended.
class CStartingProxy {
public:
    explicit CStartingProxy(boost::shared_ptr<wrap::COutOfProcTool> tool) : tool_(std::move(tool)) {
        SRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.startingLock);
        registry.starting.push_back(tool_);
        // A stop that came before the proxy was known ends its start here.
        if (registry.closed) tool_->EndProcess();
    }
    ~CStartingProxy() {
        SRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.startingLock);
        std::erase(registry.starting, tool_);
    }
    CStartingProxy(const CStartingProxy&) = delete;
    CStartingProxy& operator=(const CStartingProxy&) = delete;

private:
    boost::shared_ptr<wrap::COutOfProcTool> tool_;
};

// Terminates the instances on threads of their own, all at once. The proxies
// still running after the stop limit are ended, which ends their exchanges.
void StopTogether(const std::vector<proxy_instance_ptr>& instances) {
    if (instances.empty()) return;
    struct SLeft {
        std::mutex lock;
        std::condition_variable changed;
        std::size_t count = 0;
    };
    const auto left = std::make_shared<SLeft>();
    left->count = instances.size();
    std::vector<std::thread> stoppers;
    stoppers.reserve(instances.size());
    for (const proxy_instance_ptr& instance : instances)
        stoppers.emplace_back([instance, left] {
            instance->Terminate();
            std::lock_guard<std::mutex> guard(left->lock);
            --left->count;
            left->changed.notify_all();
        });
    bool done = false;
    {
        std::unique_lock<std::mutex> guard(left->lock);
        done = left->changed.wait_for(guard, std::chrono::milliseconds(ClientSettings().stopLimitMs),
                                      [&] { return left->count == 0; });
    }
    if (!done) {
        Log().warning("[WmiProxy] Proxy instances did not stop within " + std::to_string(ClientSettings().stopLimitMs) +
                      " ms: their processes are ended");
        for (const proxy_instance_ptr& instance : instances) instance->EndProcess();
    }
    for (std::thread& stopper : stoppers) stopper.join();
}

}  // namespace

proxy_instance_ptr GetProxyInstanceForCall(const wrap::CInvokeInputArgs& input) {
    const bool cached = input.GetBoolOrFalse(kHviCacheRequest);
    proxy_instance_ptr shared;
    {
        synch::CScopedLock guard(Registry().lock);
        shared = Registry().cached;
    }
    if (shared) shared->ApplyCommittedRequestIds(input);
    if (cached) {
        if (proxy_instance_ptr own = FindProxyInstance(input)) own->ApplyCommittedRequestIds(input);
        return GetCachedProxyInstance();
    }
    proxy_instance_ptr instance = CreateProxyInstance(input);
    instance->ApplyCommittedRequestIds(input);
    return instance;
}

proxy_instance_ptr GetCachedProxyInstance() {
    SRegistry& registry = Registry();
    proxy_instance_ptr current;
    {
        synch::CScopedLock guard(registry.lock);
        current = registry.cached;
        if (current) current->Touch();
    }
    // The liveness exchange runs without the instance lock: a hung proxy
    // holds up its own callers only.
    if (current && current->IsAlive()) return current;
    proxy_instance_ptr dead;  // declared before the guard: destroyed after the lock is released
    synch::CScopedLock guard(registry.lock);
    if (registry.cached && registry.cached != current) return registry.cached;  // replaced meanwhile
    dead = std::move(registry.cached);
    ThrowWhenClosed();
    Log().info("[WmiProxy] Starting new instance of WmiProxyCached");
    registry.cached = std::make_shared<CWmiProxyServiceHolder>(u"", u"", kCachedLogName, u"", u"", u"", true);
    return registry.cached;
}

proxy_instance_ptr FindProxyInstance(const wrap::CInvokeInputArgs& input) {
    const std::string key = CallerKey(input.GetWString(kHviHost), input.GetWString(kHviProcess));
    SRegistry& registry = Registry();
    proxy_instance_ptr instance;
    {
        synch::CScopedLock guard(registry.lock);
        const auto it = registry.instances.find(key);
        if (it == registry.instances.end()) return nullptr;
        instance = it->second;
        instance->Touch();  // under the lock: a sweep that comes after sees it busy
    }
    if (instance->IsAlive()) return instance;
    {
        synch::CScopedLock guard(registry.lock);
        const auto it = registry.instances.find(key);
        if (it != registry.instances.end() && it->second == instance) registry.instances.erase(it);
    }
    return nullptr;  // the dead instance ends here, outside the lock, unless a call still holds it
}

proxy_instance_ptr CreateProxyInstance(const wrap::CInvokeInputArgs& input) {
    const std::u16string host = input.GetWString(kHviHost);
    const std::u16string process = input.GetWString(kHviProcess);
    const std::u16string logName = input.GetWString(kHviLogName);
    const std::u16string domain = input.GetWString(kHviAuthDomain);
    const std::u16string user = input.GetWString(kHviAuthUser);
    const std::u16string password = input.GetWString(kHviAuthPassword);
    CheckLogName(logName);
    const std::string key = CallerKey(host, process);
    if (proxy_instance_ptr live = FindProxyInstance(input)) return live;
    SRegistry& registry = Registry();
    synch::CScopedLock guard(registry.lock);
    // Started by another call of the caller meanwhile.
    if (const auto it = registry.instances.find(key); it != registry.instances.end()) return it->second;
    ThrowWhenClosed();
    auto instance = std::make_shared<CWmiProxyServiceHolder>(host, process, logName, domain, user, password, false);
    registry.instances[key] = instance;
    if (!registry.idleTerminator) {
        registry.idleStop = std::make_shared<synch::CTrigger>();
        registry.idleTerminator = std::make_shared<CWmiProxyIdleServiceTerminatorThread>(registry.idleStop);
        synch::IThread::Start(registry.idleTerminator);
    }
    return instance;
}

void NotifyProcessClose(const wrap::CInvokeInputArgs& input) {
    const std::u16string host = input.GetWString(kHviHost);
    const std::u16string process = input.GetWString(kHviProcess);
    Log().info("[WmiProxy] Close process notification received from " + Utf8(host) + ":[" + Utf8(process) + "]");
    SRegistry& registry = Registry();
    proxy_instance_ptr dropped;  // stopped after the lock is released
    synch::CScopedLock guard(registry.lock);
    const auto it = registry.instances.find(CallerKey(host, process));
    if (it == registry.instances.end()) return;
    dropped = std::move(it->second);
    registry.instances.erase(it);
}

void StopIdleProxyInstances() {
    SRegistry& registry = Registry();
    std::vector<proxy_instance_ptr> dropped;  // stopped after the lock is released
    synch::CScopedLock guard(registry.lock);
    for (auto it = registry.instances.begin(); it != registry.instances.end();) {
        if (it->second->IsIdle()) {
            dropped.push_back(std::move(it->second));
            it = registry.instances.erase(it);
        } else {
            ++it;
        }
    }
}

void CloseProxyInstances() {
    SRegistry& registry = Registry();
    {
        std::lock_guard<std::mutex> guard(registry.startingLock);
        registry.closed = true;
        // Their exchanges end with their processes, and with them the hold of the instance lock.
        for (const auto& tool : registry.starting) tool->EndProcess();
    }
    StopAllProxyInstances();
}

void OpenProxyInstances() { Registry().closed = false; }

void StopAllProxyInstances() {
    SRegistry& registry = Registry();
    std::shared_ptr<synch::IThread> terminator;
    std::shared_ptr<synch::CTrigger> stop;
    proxy_instance_ptr cached;
    {
        synch::CScopedLock guard(registry.lock);
        cached = std::move(registry.cached);
        registry.cached.reset();
        terminator = registry.idleTerminator;
        stop = registry.idleStop;
    }
    if (terminator) {
        stop->Set();
        try {
            terminator->Join();
        } catch (const std::exception& e) {
            Log().warning("[WmiProxy] Idle service terminator thread did not stop properly", e);
        }
    }
    std::vector<proxy_instance_ptr> dropped;
    {
        synch::CScopedLock guard(registry.lock);
        registry.idleTerminator.reset();
        registry.idleStop.reset();
        for (auto& entry : registry.instances) dropped.push_back(std::move(entry.second));
        registry.instances.clear();
    }
    if (cached) dropped.push_back(std::move(cached));
    StopTogether(dropped);
}

// ---- the sender and the receiver ----

namespace {

class CWmiProxyMessageSenderThread : public synch::IThread {
public:
    CWmiProxyMessageSenderThread(std::shared_ptr<synch::CTrigger> stop, CWmiProxyServiceHolder* holder)
        : synch::IThread(std::move(stop)), holder_(holder) {}
    ~CWmiProxyMessageSenderThread() override = default;

protected:
    void Run() override {
        RunLogged("Message sender thread", "Wmi proxy message sender thread", [this] {
            CWmiProxyRequestMap& requests = *holder_->Requests();
            while (!StopTrigger()->IsSet()) {
                if (!requests.QueueSemaphore()->TryLock(ClientSettings().threadWaitMs)) continue;
                // A release may announce a request that its caller sent meanwhile, and a
                // request sent here may be one that its caller was about to send: the pass
                // goes on while anything is queued, so that nothing waits for a later release.
                holder_->SendQueued();
            }
        });
    }

private:
    CWmiProxyServiceHolder* holder_;
};

class CWmiProxyMessageReceiverThread : public synch::IThread {
public:
    CWmiProxyMessageReceiverThread(std::shared_ptr<synch::CTrigger> stop, CWmiProxyServiceHolder* holder)
        : synch::IThread(std::move(stop)), holder_(holder) {}
    ~CWmiProxyMessageReceiverThread() override = default;

protected:
    void Run() override {
        RunLogged("Message receiver thread", "Wmi proxy message receiver thread", [this] {
            while (!StopTrigger()->IsSet()) {
                if (!holder_->ReceiverTakesAnswerCount(ClientSettings().threadWaitMs)) continue;
                holder_->FetchAndDeliver();
            }
        });
    }

private:
    CWmiProxyServiceHolder* holder_;
};

// What the receiver reads of an answer and logs, whichever form the answer
// has, before it hands the answer to its request by the request's id.
template <class Has, class Get, class Commit>
void Deliver(CWmiProxyRequestMap&, Has&& has, Get&& get, Commit&& commit) noexcept {
    try {
        const bool hasState = has(kHviState);
        const bool hasId = has(kHviRequestId);
        const bool hasException = has(kHviException);
        if (hasState && get(kHviState) == kStateFailed) {
            if (hasId)
                Log().error("Failed to process request <id: " + Utf8(get(kHviRequestId)) + ">");
            else
                Log().error("Failed to receive response from wmi proxy service");
            if (hasException) Log().error(Utf8(get(kHviException)));
        }
        if (!hasId) {
            Log().error("Fatal logic error: Received command doesn't have a 'Hvi_RequestId' field: Result is dropped");
            return;
        }
        std::uint64_t id = 0;
        try {
            id = util::HexToUInt64(util::WideToUtf8(get(kHviRequestId)));
        } catch (const std::exception& e) {
            Log().error(e.what());
            return;
        }
        commit(id);
    } catch (const std::exception& e) {
        // An answer that cannot be read or handed over is dropped; the
        // receiver goes on with the next one.
        Log().error("Failed to deliver response from wmi proxy service", e);
    }
}

// The request keeps the answer's text as it came and the document parsed from it.
void CommitTo(CWmiProxyRequestMap& requests, std::uint64_t id, const wrap::CInvokeOutputArgs& answer,
              std::string text) {
    if (const auto request = requests.FindInProgress(id)) {
        request->Complete(std::move(text), answer.document);
        return;
    }
    Log().warning("[WmiProxy] Failed to commit response, request <id: " + Hex(id) + "> not found");
}

}  // namespace

namespace detail {

void CheckConfirmation(std::uint64_t id, const wrap::CInvokeOutputArgsBuilder& confirmation) {
    if (confirmation.GetWString(kHviState) == kStateFailed)
        throw exc::runtime_exc_t("Failed to enqueue request <id: %1> for processing: %2", Hex(id),
                                 util::WideToUtf8(confirmation.GetWString(kHviException)));
}

wrap::CInvokeOutputArgsBuilder SendFailureAnswer(std::uint64_t id, const std::exception& e) {
    wrap::CInvokeOutputArgsBuilder answer;
    answer.AddString(kHviRequestId, Hex(id));
    answer.AddWString(kHviState, kStateFailed);
    answer.AddString(kHviException, e.what());
    return answer;
}

void DeliverAnswer(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgs& answer) noexcept {
    try {
        DeliverAnswer(requests, answer, xml::PrintDocument(answer.document.get()));
    } catch (const std::exception& e) {
        Log().error("Failed to deliver response from wmi proxy service", e);
    }
}

void DeliverAnswer(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgs& answer, std::string text) noexcept {
    Deliver(
        requests, [&](const char* name) { return answer.FindArgument(name).node != nullptr; },
        [&](const char* name) { return answer.GetWString(name); },
        [&](std::uint64_t id) { CommitTo(requests, id, answer, std::move(text)); });
}

void DeliverPrinted(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgsBuilder& answer) noexcept {
    Deliver(
        requests, [&](const char* name) { return answer.HasArgument(name); },
        [&](const char* name) { return answer.GetWString(name); },
        [&](std::uint64_t id) {
            if (const auto request = requests.FindInProgress(id)) {
                request->CompletePrinted(answer);
                return;
            }
            Log().warning("[WmiProxy] Failed to commit response, request <id: " + Hex(id) + "> not found");
        });
}

bool ReadableAsPrinted(const wrap::CInvokeOutputArgsBuilder& answer) {
    for (const char* name : {kHviState, kHviRequestId, kHviException}) {
        if (!answer.HasArgument(name)) continue;
        try {
            (void)answer.GetWString(name);
        } catch (const std::exception&) {
            return false;
        }
        if (!answer.IsPrinted()) return false;  // read through a document: it has no such value
    }
    return answer.IsPrinted();
}

}  // namespace detail

// ---- one instance ----

CWmiProxyServiceHolder::CWmiProxyServiceHolder(const std::u16string& host, const std::u16string& process,
                                               const std::u16string& logName, const std::u16string& domain,
                                               const std::u16string& user, const std::u16string& password, bool cached)
    : host_(host),
      process_(process),
      logName_(logName),
      // The cached instance is never dropped for idleness: its answers go
      // one by one once nobody has asked for them for as long. It serves
      // every caller, so the bound of one caller's answers is not its own.
      requests_(cached ? std::make_shared<CWmiProxyRequestMap>(ClientSettings().idleLimitNs,
                                                               SRequestMapBound{SIZE_MAX, SIZE_MAX})
                       : std::make_shared<CWmiProxyRequestMap>()),
      stop_(std::make_shared<synch::CTrigger>()),
      fetchTurn_(synch::CWinUnnamedSemaphore::Create(1)),
      lastActivity_(NowNs()) {
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) throw exc::com_exc_t(hr, "Cannot create a GUID");
    instanceId_ = util::GuidToWideString(guid);
    synchronization_ = CWmiProxySynchronizationContext::Create(instanceId_, EProxySide::Service);
    Log().info("[WmiProxy] Creating proxy service instance '" + Utf8(instanceId_) + "' for " + Utf8(host_) + ":[" +
               Utf8(process_) + "]");
    Log().info("[WmiProxy]   Log path: " + Utf8(logName_));
    Start(domain, user, password, cached);
}

CWmiProxyServiceHolder::~CWmiProxyServiceHolder() {
    Terminate();
    try {
        CWmiProxyRequestIdMap::Instance().Erase(CallerKey(host_, process_));
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Failed to erase the caller's request identifiers.", e);
    }
}

void CWmiProxyServiceHolder::Start(const std::u16string& domain, const std::u16string& user,
                                   const std::u16string& password, bool cached) {
    const std::u16string folder = ClientSettings().programFolder.empty()
                                      ? win::fs::SplitPathW(win::GetExecutablePath()).first
                                      : ClientSettings().programFolder;
    std::u16string program = win::fs::AppendPath(folder, u"KorvoHvWmiProxy.exe");
    if (!win::fs::FileExistsChecked(program))
        program = win::fs::AppendPath(win::fs::AppendPath(folder, u"x64"), u"KorvoHvWmiProxy.exe");
    const std::u16string logPath = logging::make_log_file_path(logName_);
    if (cached) {
        auto options = boost::make_shared<wrap::CToolCmdLineOptions>();
        options->cachedMode = true;
        tool_ = wrap::COutOfProcTool::CreateWithOptions(instanceId_, u"KorvoHvWmiProxyCached", program, logPath,
                                                        options);
    } else {
        tool_ = wrap::COutOfProcTool::Create(instanceId_, u"KorvoHvWmiProxy", program, logPath);
    }
    const CStartingProxy starting(tool_);
    try {
        InitializeProxyProcess(domain, user, password);
    } catch (...) {
        // A proxy that missed the deadline no longer reads its pipe.
        if (tool_->IsBroken()) tool_->EndProcess();
        throw;
    }
    receiver_ = std::make_shared<CWmiProxyMessageReceiverThread>(stop_, this);
    sender_ = std::make_shared<CWmiProxyMessageSenderThread>(stop_, this);
    synch::IThread::Start(receiver_);
    synch::IThread::Start(sender_);
}

std::shared_ptr<synch::CCriticalSection> CWmiProxyServiceHolder::RequestLock() const {
    if (!synchronization_ || !synchronization_->requestLock)
        throw exc::runtime_exc_t("Fatal logic error: Failed to get request lock on server side");
    return synchronization_->requestLock;
}

void CWmiProxyServiceHolder::InitializeProxyProcess(const std::u16string& domain, const std::u16string& user,
                                                    const std::u16string& password) {
    Log().info("[WmiProxy] DBG: InitializeProxyProcess");
    wrap::CInvokeInputArgs input;
    input.AddWString(kHviServiceId, instanceId_);
    input.AddWString(kHviHost, host_);
    input.AddWString(kHviProcess, process_);
    input.AddWString(kHviAuthDomain, domain);
    input.AddWString(kHviAuthUser, user);
    input.AddWString(kHviAuthPassword, password);
    const CRequestLockGuard held(*this);
    (void)Exchange(kProxyProcessInitialize, util::Utf8ToWide(xml::PrintDocument(input.document.get())));
}

std::u16string CWmiProxyServiceHolder::Exchange(const std::u16string& name, const std::u16string& input) {
    return util::Utf8ToWide(ExchangeUtf8(name, input));
}

std::string CWmiProxyServiceHolder::ExchangeUtf8(const std::u16string& name, const std::u16string& input) {
    try {
        return tool_->InvokeUtf8(name, input, ExchangeDeadline());
    } catch (...) {
        // A proxy that missed the deadline no longer reads its pipe: it is ended, so that
        // the exchanges of other threads on it end too.
        if (tool_->IsBroken()) tool_->EndProcess();
        throw;
    }
}

bool CWmiProxyServiceHolder::IsAlive() {
    try {
        (void)Exchange(kProxyProcessIsAlive, EmptyInput());
        return true;
    } catch (const std::exception& e) {
        Log().warning("[WmiProxy] Service created for " + Utf8(host_) + ":[" + Utf8(process_) +
                      "] is dead, and will be restarted\n" + e.what());
        return false;
    }
}

void CWmiProxyServiceHolder::Terminate() noexcept {
    if (terminated_.exchange(true)) return;
    const std::string id = Utf8(instanceId_);
    auto step = [&](const std::string& text, auto&& action) {
        try {
            action();
        } catch (const std::exception& e) {
            Log().warning(text);
            Log().warning(e.what());
        }
    };
    step("Failed to terminate service instance '" + id + "' threads properly", [&] {
        stop_->Set();
        // Its exchanges would wait for ever on a proxy that no longer answers.
        if (tool_ && tool_->IsBroken()) tool_->EndProcess();
        if (receiver_) receiver_->Join();
        if (sender_) sender_->Join();
    });
    step("Failed to terminate service instance '" + id + "' properly", [&] {
        const CRequestLockGuard held(*this);
        (void)Exchange(kProxyProcessTerminate, EmptyInput());
    });
    if (tool_ && tool_->IsBroken()) tool_->EndProcess();
    step("Failed to notify service instance '" + id + "' about termination",
         [&] { synchronization_->terminateCondition->Unlock(); });
}

void CWmiProxyServiceHolder::EndProcess() noexcept {
    if (tool_) tool_->EndProcess();
}

void CWmiProxyServiceHolder::ApplyCommittedRequestIds(const wrap::CInvokeInputArgs& input) {
    if (!input.FindArgument(kHviCommittedRequestIds).node) return;
    for (const std::u16string& item : input.GetWStringList(kHviCommittedRequestIds))
        requests_->EraseFinished(util::HexToUInt64(util::WideToUtf8(item)));
}

void CWmiProxyServiceHolder::Touch() { lastActivity_.store(NowNs()); }

void CWmiProxyServiceHolder::EndRequest() {
    Touch();
    --active_;
}

CWmiProxyServiceHolder::CActiveRequest::CActiveRequest(CWmiProxyServiceHolder& holder) : holder_(holder) {
    ++holder_.active_;
    holder_.Touch();
}

CWmiProxyServiceHolder::CActiveRequest::~CActiveRequest() { holder_.EndRequest(); }

bool CWmiProxyServiceHolder::IsIdle() {
    if (active_.load() != 0) {
        Touch();
        return false;
    }
    const std::uint64_t now = NowNs();
    const std::uint64_t last = lastActivity_.load();
    return (now > last ? now - last : last - now) >= ClientSettings().idleLimitNs;
}

void CWmiProxyServiceHolder::FetchAndDeliver() noexcept {
    std::string text;
    std::optional<wrap::CInvokeOutputArgsBuilder> printed;
    const wrap::CInvokeOutputArgs answer = GetResponse(text, printed);
    if (printed)
        detail::DeliverPrinted(*requests_, *printed);
    else
        detail::DeliverAnswer(*requests_, answer, std::move(text));
}

bool CWmiProxyServiceHolder::ReceiverTakesAnswerCount(std::int32_t milliseconds) {
    // The receiver leaves the answers to the caller that fetches them while it
    // waits alone, and for a whole wait after one came: calls follow each
    // other, and each would otherwise find the receiver woken beside it. A
    // caller that waits without fetching, and a second one that fetches (the
    // answers then follow each other too, and the fetch turn changes hands),
    // call the receiver back at once.
    const std::uint64_t arrivals = fetcherArrivals_.load();
    if (!ReceiverNeeded() && (fetchers_.load() > 0 || arrivals != receiverSeenArrivals_)) {
        receiverSeenArrivals_ = arrivals;
        receiverAside_.store(true);
        if (!ReceiverNeeded()) (void)receiverWake_.wait(static_cast<DWORD>(std::max(milliseconds, 0)));
        receiverAside_.store(false);
        return false;
    }
    return synchronization_->answerCount->TryLock(milliseconds);
}

bool CWmiProxyServiceHolder::ReceiverNeeded() const { return passiveWaiters_.load() > 0 || fetchers_.load() > 1; }

bool CWmiProxyServiceHolder::MayHoldAnExchange(const CWmiProxyCommand& request) {
    return request.timeoutMs < 0 || request.timeoutMs > ClientSettings().waitSliceMs;
}

CWmiProxyServiceHolder::CWaitingCaller::CWaitingCaller(CWmiProxyServiceHolder& holder, bool fetches)
    : holder_(holder), fetches_(fetches) {
    if (fetches_) {
        ++holder_.fetcherArrivals_;
        if (++holder_.fetchers_ < 2) return;
    } else {
        ++holder_.passiveWaiters_;
    }
    if (holder_.receiverAside_.load()) holder_.receiverWake_.set();
}

CWmiProxyServiceHolder::CWaitingCaller::~CWaitingCaller() {
    if (fetches_)
        --holder_.fetchers_;
    else
        --holder_.passiveWaiters_;
}

bool CWmiProxyServiceHolder::WaitSlice(CWmiProxyCommand& request, bool fetch) {
    const std::int32_t slice = ClientSettings().waitSliceMs;
    if (!fetch) return request.Wait(slice);
    // One caller at a time waits on the answer count, the others for the turn:
    // a release of the count wakes one thread, not every caller.
    struct STurn {
        synch::CWinUnnamedSemaphore& turn;
        bool held = false;
        ~STurn() {
            if (held) turn.Unlock();
        }
    } turn{*fetchTurn_};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(slice, 0));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const auto leftMs = static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0));
        // A stopping instance's answers are fetched by nobody any more.
        if (terminated_) return request.Wait(leftMs);
        const HANDLE next = turn.held ? synchronization_->answerCount->WaitHandle() : fetchTurn_->WaitHandle();
        // Its own completion first: a caller whose answer is there takes no count.
        switch (synch::TryLockFirst({request.completion->WaitHandle(), next}, leftMs)) {
            case 0:
                request.completion->Unlock();  // a completed request stays completed
                return true;
            case 1:
                if (!turn.held) {
                    turn.held = true;
                    continue;
                }
                // The count is this caller's to fetch: the answer is delivered to
                // whichever request it belongs to, whatever this wait does next.
                ++fetchedByCallers_;
                FetchAndDeliver();
                continue;
            default: return false;
        }
    }
}

bool CWmiProxyServiceHolder::WaitForAnswer(const CWmiProxyRequestMap::request_ptr& request, std::uint64_t id,
                                           std::string& failure, std::string& logText) {
    // The texts of a failure, made only when the wait has failed.
    auto failed = [&](const std::string& cause, const std::string& what, const std::string& end) {
        failure = "Failed to process request <id: " + Hex(id) + ">: " + cause;
        logText = "[WmiProxy:" + Utf8(request->host) + "] " + what + " '" + Utf8(request->name) + "' <id: " + Hex(id) +
                  "[" + Utf8(instanceId_) + "]" + end;
        return false;
    };
    // A negative time-out never passes.
    const auto timeoutNs = static_cast<std::uint64_t>(static_cast<std::int64_t>(request->timeoutMs) * 1000000);
    const std::uint64_t start = NowNs();
    const CWaitingCaller waiting(*this, MayHoldAnExchange(*request));
    for (;;) {
        if (WaitSlice(*request, waiting.Fetches())) return true;
        if (terminated_)
            return failed("WmiProxy instance was stopped", "WMIProxy stopped while processing request", ">");
        const std::uint64_t now = NowNs();
        if ((now > start ? now - start : start - now) >= timeoutNs) {
            const std::string timeout = util::ToString<int>(request->timeoutMs);
            return failed("Timeout <value: " + timeout + " ms> exceeded", "Timeout while processing request",
                          ", timeoutMs: " + timeout + ">");
        }
        if (!IsAlive())
            return failed("WmiProxy process terminated unexpectedly",
                          "WMIProxy not responding while processing request", ">");
    }
}

void CWmiProxyServiceHolder::SendOne(std::uint64_t id, const CWmiProxyRequestMap::request_ptr& request,
                                     bool callersOwn) {
    try {
        ThrowAtDebugPoint(*request, 4);
        wrap::CInvokeOutputArgsBuilder confirmation;
        {
            // Held for the send and the move together: no answer exchange comes between them.
            const CRequestLockGuard held(*this);
            confirmation = SendRequest(held, request->name, request->input);
            requests_->MarkSent(id, request);
        }
        detail::CheckConfirmation(id, confirmation);
    } catch (const std::exception& e) {
        requests_->MarkSent(id, request);
        // A proxy that left the send unanswered past the deadline has been
        // ended: the caller's wait finds it dead, as it does when the sender
        // thread's send hangs.
        if (callersOwn && tool_->IsBroken()) return;
        request->Complete(detail::SendFailureAnswer(id, e));
    }
}

void CWmiProxyServiceHolder::SendQueued() {
    while (!stop_->IsSet()) {
        const std::lock_guard<std::mutex> turn(sendTurn_);
        const auto next = requests_->PeekLowestQueued();
        if (!next) return;
        SendOne(next->first, next->second);
    }
}

void CWmiProxyServiceHolder::SendOwn(const CWmiProxyRequestMap::request_ptr& own) {
    std::unique_lock<std::mutex> turn(sendTurn_, std::defer_lock);
    if (!MayHoldAnExchange(*own) || terminated_ || !turn.try_lock()) {
        requests_->Announce();
        return;
    }
    // Lowest first: the requests below it go before it. Once the lowest
    // queued one lies above it, it has left the queue (the sender sent it).
    for (;;) {
        const auto next = requests_->PeekLowestQueued();
        if (!next || next->first > own->requestId) return;
        if (next->second != own) {
            SendOne(next->first, next->second);
            continue;
        }
        SendOne(next->first, own, true);
        ++sentByCallers_;
        return;
    }
}

void CWmiProxyServiceHolder::ForwardAndWait(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                            wrap::CInvokeOutputArgsBuilder& output) {
    const CActiveRequest active(*this);
    const std::uint64_t id = util::HexToUInt64(util::WideToUtf8(input.GetWString(kHviRequestId)));
    const auto request = requests_->Add(id, name, util::Utf8ToWide(xml::PrintDocument(input.document.get())), input,
                                        false);
    // The develop mode's lines, made only when it is on.
    auto developLine = [&](const char* what) {
        Log().info("[WmiProxy:" + Utf8(request->host) + "] Request '" + Utf8(request->name) + "' <id: " + Hex(id) +
                   "[" + Utf8(instanceId_) + "]> " + what);
    };
    try {
        if (request->developMode) developLine("is enqueued for processing");
        ThrowAtDebugPoint(*request, 3);
    } catch (...) {
        requests_->Announce();  // it stays queued and is still sent
        throw;
    }
    SendOwn(request);
    std::string failure, logText;
    if (!WaitForAnswer(request, id, failure, logText)) {
        output.AddWString(kHviState, kStateProcessingFailed);
        output.AddString(kHviException, failure);
        requests_->Remove(request);
        Log().info(logText);
        return;
    }
    if (request->developMode) developLine("is processed");
    output = request->TakeResponse();
    requests_->Finish(request);
}

void CWmiProxyServiceHolder::SearchRequestResult(const wrap::CInvokeInputArgs& input,
                                                 wrap::CInvokeOutputArgsBuilder& output) noexcept {
    const CActiveRequest active(*this);
    try {
        try {
            const std::uint64_t id = util::HexToUInt64(util::WideToUtf8(input.GetWString(kHviRequestId)));
            const auto request = requests_->Find(id);
            if (!request) {
                output.AddString("NotFound", "true");
                return;
            }
            Log().info("[WmiProxy:" + Utf8(request->host) + "] Request '" + Utf8(request->name) + "' <id: " + Hex(id) +
                       "[" + Utf8(instanceId_) + "]> wait loop is restored after reconnect");
            std::string failure, logText;
            if (WaitForAnswer(request, id, failure, logText)) {
                output = request->TakeResponse();
                requests_->Finish(request);
            } else {
                output.AddWString(kHviState, kStateProcessingFailed);
                output.AddString(kHviException, failure);
                requests_->Remove(request);
                Log().info(logText);
            }
        } catch (const std::exception& e) {
            output.AddWString(kHviState, kStateProcessingFailed);
            output.AddString(kHviException, e.what());
        }
    } catch (const std::exception& e) {
        logging::log_error_and_exception("Failed to answer a search for a request.", e);
    }
}

wrap::CInvokeOutputArgsBuilder CWmiProxyServiceHolder::SendRequest(const CRequestLockGuard&, const std::u16string& name,
                                                                   const std::u16string& input) {
    return wrap::CInvokeOutputArgsBuilder(Exchange(name, input));
}

wrap::CInvokeOutputArgs CWmiProxyServiceHolder::GetResponse() noexcept {
    std::string text;
    return GetResponse(text);
}

wrap::CInvokeOutputArgs CWmiProxyServiceHolder::GetResponse(std::string& text) noexcept {
    std::optional<wrap::CInvokeOutputArgsBuilder> printed;
    return GetResponse(text, printed, true);
}

wrap::CInvokeOutputArgs CWmiProxyServiceHolder::GetResponse(
    std::string& text, std::optional<wrap::CInvokeOutputArgsBuilder>& printed) noexcept {
    return GetResponse(text, printed, true);
}

wrap::CInvokeOutputArgs CWmiProxyServiceHolder::GetResponse(std::string& text,
                                                            std::optional<wrap::CInvokeOutputArgsBuilder>& printed,
                                                            bool keepPrinted) noexcept {
    try {
        try {
            {
                const CRequestLockGuard held(*this);
                text = ExchangeUtf8(kProxyProcessGetResponse, EmptyInput());
            }
            // The proxy printed it: nothing here reads more of it than the
            // receiver does, so it goes on as that text, checked in one pass.
            if (keepPrinted) {
                printed = wrap::CInvokeOutputArgsBuilder::FromPrinted(text);
                if (printed && detail::ReadableAsPrinted(*printed)) return wrap::CInvokeOutputArgs(xml::document_ptr());
                if (printed) text = printed->Print();
                printed.reset();
            }
            // Else read in the printer's form, in one pass, or parsed.
            return wrap::CInvokeOutputArgs(xml::ParsePrintedDocument(text));
        } catch (const std::exception& e) {
            wrap::CInvokeOutputArgsBuilder failed;
            failed.AddWString(kHviState, kStateFailed);
            failed.AddString(kHviException, e.what());
            text = xml::PrintDocument(failed.document.get());
            return wrap::CInvokeOutputArgs(failed.document);
        }
    } catch (const std::exception& e) {
        text = "<OutputArguments/>";
        return wrap::CInvokeOutputArgs(util::Utf8ToWide(text));
    }
}

void CWmiProxyServiceHolder::CommitResponse(std::uint64_t id, const wrap::CInvokeOutputArgs& answer) {
    CommitTo(*requests_, id, answer, xml::PrintDocument(answer.document.get()));
}

}  // namespace wmiproxy
