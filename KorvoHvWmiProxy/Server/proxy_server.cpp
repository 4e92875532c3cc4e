/*
 * Answers control requests on the caller's thread and queues the rest for a pool of processors. A
 * request becomes a command in requests_, and its printed answer waits in responses_ until a later
 * control request takes it. poolLock_ guards the processor list and the counters started_ and
 * busy_, whose difference is the idle processors that decide on growing and shrinking.
 * identityLock_ guards the names, credentials and semaphores that initialisation replaces; where
 * both locks are needed, the pool lock comes first. The stop trigger is never reset, so a
 * terminated server still queues requests but does not run them.
 */
#include "KorvoHvWmiProxy/Server/proxy_server.h"

#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <thread>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/win/osver/os_version.h"
#include "Basekit/win/wmi/wmi_wait.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/common/proxy_log.h"
#include "KorvoHvWmiProxy/common/text_box.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

namespace {

// Trailer of the console banner.
const char kSwitchConsoleText[] = "Press <Alt> + <Tab> to switch console";

std::u16string NewInstanceId() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) TARN_THROW("Failed to create the instance id of the proxy");
    return util::GuidToWideString(guid);
}

// Both conditions must hold: a matching product type on a lower version code does not count.
bool IsNanoServer() {
    const DWORD type = win::GetOsProductType();
    return win::GetOsVersionCode() >= 0xA0000 && (type == 143 || type == 144);
}

void PrintConsoleBanner(const std::u16string& host, const std::u16string& process) {
    util::CTextBox box(78, "Korvo Wmi Proxy");
    box.AddLine("Instantiated for " + util::WideToUtf8NoThrow(host) + ":[pid=" + util::WideToUtf8NoThrow(process) +
                "]");
    box.AddTrailer(kSwitchConsoleText);
    box.Print(std::cout);
}

}  // namespace

// Nanoseconds since the epoch of the system clock, unless the settings bring a clock, as the tests
// do to move time by hand.
std::uint64_t SWmiProxyServerSettings::Now() const {
    if (clock) return clock();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Sleeps in slices so that a stop is noticed after one slice at the latest, not after the whole
// pause: 12 ms with a requestWaitMs of 5 sleeps 5, 5 and 2. A zero or negative ms returns at once.
void SWmiProxyServerSettings::Pause(std::int32_t ms, const synch::CTrigger& stop) const {
    if (pause) return pause(ms, stop);
    // At least 1, since a slice of 0 would never bring ms down and the loop would not end.
    const std::int32_t slice = std::max<std::int32_t>(requestWaitMs, 1);
    while (ms > 0 && !stop.IsSet()) {
        const std::int32_t step = std::min(ms, slice);
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
}

std::shared_ptr<CWmiProxyServer> CWmiProxyServer::Create(const SWmiProxyServerSettings& settings) {
    return std::make_shared<CWmiProxyServer>(false, settings);
}

std::shared_ptr<CWmiProxyServer> CWmiProxyServer::CreateCached(const SWmiProxyServerSettings& settings) {
    return std::make_shared<CWmiProxyServer>(true, settings);
}

// The settings are copied, so later changes to the caller's object do not reach the server.
// Without a command table an empty one stands in, and every request that is no control command
// then fails as undefined in its answer.
CWmiProxyServer::CWmiProxyServer(bool cached, const SWmiProxyServerSettings& settings)
    : settings_(std::make_shared<const SWmiProxyServerSettings>(settings)),
      stop_(std::make_shared<synch::CTrigger>()),
      requests_(std::make_shared<CWmiProxyCommandQueue>()),
      responses_(std::make_shared<CWmiProxyCommandQueue>()),
      poolLock_(synch::CCriticalSection::Create()),
      table_(settings.commands ? settings.commands : std::make_shared<const CWmiProxyCommandTable>()),
      cached_(cached) {
    instanceId_ = NewInstanceId();
    // Needs instanceId_ from the line above, as the context is made for that id;
    // InitializeProxyProcess later replaces both.
    synchronization_ = CWmiProxySynchronizationContext::Create(instanceId_, EProxySide::Proxy);
    InitializeCommands();
}

CWmiProxyServer::~CWmiProxyServer() {
    stopping_ = true;
    try {
        TerminateProxyProcess();
    } catch (const std::exception& e) {
        // Logged and dropped, because an exception that leaves a destructor ends the process.
        logging::log_error_and_exception("At ~CWmiProxyServer", e);
    }
}

void CWmiProxyServer::InitializeCommands() {
    hwp_section().info("[WmiProxy] Commands added: " + std::to_string(table_->Size(cached_)));
}

void CWmiProxyServer::InvokeCommand(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                    wrap::CInvokeOutputArgsBuilder& output,
                                    const std::shared_ptr<CWmiProxyServerContext>& context) {
    table_->Invoke(cached_, name, input, output, context);
}

// Control commands are tried first and outside the try block, so their failures are thrown to the
// caller, while a failure to queue is turned into a "Failed" answer.
void CWmiProxyServer::Invoke(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                             wrap::CInvokeOutputArgsBuilder& output) {
    if (InvokeProxyServiceCommand(name, input, output)) return;
    try {
        const std::u16string text = util::Utf8ToWide(xml::PrintDocument(input.document.get()));
        const auto command = std::make_shared<CWmiProxyCommand>(name, text, input, EProxySide::Proxy);
        // Before the push, so that a request for the debug exception fails here and never reaches
        // a processor.
        ProduceExceptionIfDebugRequested(command);
        // The push must precede the start, which compares the queue's size with the idle
        // processors: with none started and this command queued, 1 - (0 - 0) gives one new
        // processor. The other way round the command would not be counted.
        requests_->Push(command);
        StartAdditionalCommandProcessor();
        output.SetWString(kHviState, kStateEnqueued);
    } catch (const std::exception& e) {
        hwp_section().error(e.what());
        // The log line above gets the full what(), but the answer carries only the message of a
        // tarn::exception.
        const auto* t = dynamic_cast<const tarn::exception*>(&e);
        output.SetWString(kHviState, kStateFailed);
        output.SetWString(kHviException, u"Failed to enqueue command for processing: " +
                                             util::Utf8ToWideLossy(t ? t->Message() : std::string(e.what())));
    }
}

void CWmiProxyServer::InvokeEx(const std::u16string& name, const wrap::CInvokeInputArgs& input, wrap::byte_array_ptr,
                               wrap::CInvokeOutputArgsBuilder& output, wrap::byte_array_ptr) {
    Invoke(name, input, output);
}

// False leaves printed untouched for every other name, control commands included.
bool CWmiProxyServer::InvokePrinted(const std::u16string& name, const wrap::CInvokeInputArgs&, std::string& printed) {
    if (name != kProxyProcessGetResponse) return false;
    const std::shared_ptr<CWmiProxyCommand> done = responses_->Pop(0);
    // The same state and text as in InvokeProxyServiceCommand; keep the two alike, since the
    // service may fetch an answer by either way.
    if (!done) {
        wrap::CInvokeOutputArgsBuilder output;
        output.SetWString(kHviState, kStateFailed);
        output.SetWString(kHviException, u"Failed to get response: Empty queue");
        printed = xml::PrintDocument(output.document.get());
        return true;
    }
    printed = std::move(done->responseUtf8);  // the command leaves with its answer
    return true;
}

void CWmiProxyServer::Enter(const std::u16string&, const std::u16string&) noexcept {}
void CWmiProxyServer::Exit(const std::u16string&, const std::u16string&) noexcept {}
void CWmiProxyServer::OnInvokeFailed(const std::u16string&, const std::u16string&, const std::exception&) noexcept {}

// Returns false only for a name that is none of the four, and output is then unchanged. An empty
// response queue is a "Failed" answer, not an exception.
bool CWmiProxyServer::InvokeProxyServiceCommand(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                                                wrap::CInvokeOutputArgsBuilder& output) {
    try {
        if (name == kProxyProcessInitialize) {
            InitializeProxyProcess(input);
            output.SetWString(kHviState, kStateSucceeded);
        } else if (name == kProxyProcessTerminate) {
            // The result is not looked at: the answer is "Succeeded" even when a processor did not
            // end within the join wait.
            TerminateProxyProcess();
            output.SetWString(kHviState, kStateSucceeded);
        } else if (name == kProxyProcessGetResponse) {
            if (const std::shared_ptr<CWmiProxyCommand> done = responses_->Pop(0)) {
                // Replaces the whole output with the parsed answer, so the caller sees the state
                // that the processor wrote, not one set here.
                output = wrap::CInvokeOutputArgsBuilder(xml::ParseDocument(done->responseUtf8));
            } else {
                output.SetWString(kHviState, kStateFailed);
                output.SetWString(kHviException, u"Failed to get response: Empty queue");
            }
        } else if (name == kProxyProcessIsAlive) {
            output.SetWString(kHviState, kStateSucceeded);
        } else {
            return false;
        }
        return true;
    } catch (...) {
        TARN_RETHROW();
    }
}

// The lock is held only for each assignment, never while arguments are read or semaphores opened.
// A missing argument throws midway: without the host, the new id is already in place but the old
// host, process, credentials and semaphores remain.
void CWmiProxyServer::InitializeProxyProcess(const wrap::CInvokeInputArgs& input) {
    try {
        // Each of the three is replaced as soon as it is read.
        const std::u16string instanceId = input.GetWString(kHviServiceId);
        {
            std::lock_guard<std::mutex> guard(identityLock_);
            instanceId_ = instanceId;
        }
        const std::u16string host = input.GetWString(kHviHost);
        {
            std::lock_guard<std::mutex> guard(identityLock_);
            host_ = host;
        }
        const std::u16string process = input.GetWString(kHviProcess);
        {
            std::lock_guard<std::mutex> guard(identityLock_);
            process_ = process;
        }
        if (IsNanoServer()) PrintConsoleBanner(host, process);
        auto token = std::make_shared<CWmiProxyImpersonationToken>();
        token->domain = input.GetCipheredWString(kHviAuthDomain);
        token->user = input.GetCipheredWString(kHviAuthUser);
        token->password = input.GetCipheredWString(kHviAuthPassword);
        auto synchronization = CWmiProxySynchronizationContext::Create(instanceId, EProxySide::Proxy);
        {
            // Swapped together, and only after all credentials were read and the context was made,
            // so a failure before this point keeps the old pair. Processors are handed the context
            // when they are made, so those started from here on get the new one.
            std::lock_guard<std::mutex> guard(identityLock_);
            token_ = std::move(token);
            synchronization_ = std::move(synchronization);
        }
        hwp_section().info("[WmiProxy] Proxy service instance '" + util::WideToUtf8NoThrow(instanceId) +
                           "' initialized for " + util::WideToUtf8NoThrow(host) + ":[" +
                           util::WideToUtf8NoThrow(process) + "]");
    } catch (...) {
        TARN_RETHROW();
    }
}

bool CWmiProxyServer::TerminateProxyProcess() {
    try {
        std::list<std::shared_ptr<CWmiProxyCommandProcessor>> processors;
        {
            // Setting the trigger and taking over the list happen under one lock. The swap leaves
            // processors_ empty, and the waiting below works on the local list without the lock.
            synch::CScopedLock guard(poolLock_);
            stop_->Set();
            hwp_section().info("[WmiProxy] Termination request received");
            processors.swap(processors_);
        }
        // The polls of running commands end at once; what they waited for fails them.
        impl::wmi::StopWmiWaits();
        // One limit for all, waited without the pool lock: a processor that
        // ends its command meanwhile needs it to count itself idle.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_->joinWaitMs);
        bool allEnded = true;
        for (const std::shared_ptr<CWmiProxyCommandProcessor>& processor : processors) {
            // One that has already finished costs nothing of the shared time.
            if (processor->IsFinished()) continue;
            // What is left of the common limit: with a joinWaitMs of 20, a first processor that
            // takes 15 ms leaves 5 for the next. Once the deadline has passed, the value is raised
            // to 0 below, so TryJoin is never given a negative time.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            // Stays true when TryJoin throws, so such a processor counts as ended and is not put
            // back into the list.
            bool ended = true;
            try {
                ended = processor->TryJoin(static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 0)));
            } catch (const std::exception&) {
                // A processor keeps its failures to itself; what ended it was logged there.
            }
            if (!ended) {
                allEnded = false;
                // Kept, so that a later termination waits for it again.
                synch::CScopedLock guard(poolLock_);
                processors_.push_back(processor);
                hwp_section().warning(
                    "[WmiProxy] Warning: Failed to stop command processing thread normally. Potentially thread is "
                    "hung.");
            }
        }
        // Written in either case; whether a processor was left behind shows only in the warning
        // and the return value.
        hwp_section().info("[WmiProxy] Proxy service successfully terminated");
        return allEnded;
    } catch (...) {
        TARN_RETHROW();
    }
}

// Other commands pass at once. For the debug command a missing or non-numeric "Point" throws as
// well, and Invoke turns that into its "Failed" answer; any point but 5 goes on to the queue.
void CWmiProxyServer::ProduceExceptionIfDebugRequested(const std::shared_ptr<CWmiProxyCommand>& command) {
    try {
        if (command->name != kHviDebugProduceException) return;
        const std::int32_t point = wrap::CInvokeInputArgs(command->input).GetInt("Point");
        if (point == 5) TARN_THROW("Debug.Exception: Exception generated at <point: " + std::to_string(point) + ">");
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiProxyServer::CommandProcessorSetBusy() {
    synch::CScopedLock guard(poolLock_);
    ++busy_;
}

void CWmiProxyServer::CommandProcessorSetIdle() {
    synch::CScopedLock guard(poolLock_);
    --busy_;
}

// The count drops under the same lock as the check, so two idle processors cannot both leave on
// one surplus. With 2 idle and 1 queued the first gets true, leaving 1 idle; the second then sees
// 1 <= 1 and stays.
bool CWmiProxyServer::AllowStopCommandProcessor() {
    synch::CScopedLock guard(poolLock_);
    if (started_ - busy_ <= static_cast<int>(requests_->Size())) return false;
    --started_;
    return true;
}

// Without the pool lock, which termination holds while it waits for the processors.
std::int32_t CWmiProxyServer::CommandProcessorStartPause() {
    const int failed = failedStarts_.load();
    if (failed == 0) return 0;
    // Doubles from the first pause up to the most: with 100 and 300, one failure gives 100, two
    // give 200, three or more give 300. A first pause of 0 stays 0 after any number of failures.
    std::int32_t pause = std::max<std::int32_t>(settings_->startRetryFirstMs, 0);
    // A limit set below the first pause is raised to it, so the first pause applies in full.
    const std::int32_t most = std::max<std::int32_t>(settings_->startRetryMostMs, pause);
    // Comparing with half the limit before doubling keeps the product from overflowing.
    for (int i = 1; i < failed && pause < most; ++i) pause = pause > most / 2 ? most : pause * 2;
    return std::min(pause, most);
}

void CWmiProxyServer::CommandProcessorEnteredCom(bool entered) {
    if (entered) {
        failedStarts_.store(0);
        return;
    }
    int failed = failedStarts_.load();
    // A failed exchange reloads the counter, so a concurrent change is not lost. The count stops
    // at the largest int instead of overflowing.
    while (failed < std::numeric_limits<int>::max() && !failedStarts_.compare_exchange_weak(failed, failed + 1)) {
    }
}

void CWmiProxyServer::AbnormalTerminationOfCommandProcessor() {
    try {
        synch::CScopedLock guard(poolLock_);
        // started_ is left alone: the failed processor is still counted in it, and the replacement
        // takes over that place.
        StartAndImpersonateCommandProcessor();
    } catch (...) {
        TARN_RETHROW();
    }
}

void CWmiProxyServer::StartAdditionalCommandProcessor() {
    try {
        synch::CScopedLock guard(poolLock_);
        // Drops finished processors from the list first, so that it does not grow with every one
        // that came and went.
        PurgeStoppedCommandProcessors();
        // Queued commands beyond the idle processors: 2 queued, 3 started and 2 busy give 2 - 1 =
        // 1 new one. A negative result means enough are idle, and the loop does not run.
        const int missing = static_cast<int>(requests_->Size()) - (started_ - busy_);
        for (int i = 0; i < missing; ++i) {
            StartAndImpersonateCommandProcessor();
            // Counted after the start returned, so one whose start threw is not counted.
            ++started_;
        }
    } catch (...) {
        TARN_RETHROW();
    }
}

// The caller holds the pool lock and keeps started_ right. The processor gets a weak pointer to
// the server, as a strong one would form a cycle with the server's list; weak_from_this needs a
// server owned by a shared_ptr, which Create provides.
void CWmiProxyServer::StartAndImpersonateCommandProcessor() {
    auto processor = CWmiProxyCommandProcessor::Create(stop_, weak_from_this(), SynchronizationContext(), requests_,
                                                       responses_, table_, cached_, settings_);
    processors_.push_back(processor);
    synch::IThread::Start(processor);
}

// Called under the pool lock. It touches the list only, not started_, which
// AllowStopCommandProcessor has already lowered for a processor that left idle.
void CWmiProxyServer::PurgeStoppedCommandProcessors() {
    processors_.remove_if([](const auto& processor) { return processor->IsFinished(); });
}

std::u16string CWmiProxyServer::InstanceId() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return instanceId_;
}

std::u16string CWmiProxyServer::Host() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return host_;
}

std::u16string CWmiProxyServer::Process() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return process_;
}

// Hands out a shared pointer, so a caller's credentials stay whole when an initialisation replaces
// them meanwhile; null until the first one succeeds.
std::shared_ptr<const CWmiProxyImpersonationToken> CWmiProxyServer::ImpersonationToken() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return token_;
}

std::shared_ptr<CWmiProxySynchronizationContext> CWmiProxyServer::SynchronizationContext() const {
    std::lock_guard<std::mutex> guard(identityLock_);
    return synchronization_;
}

// The counters and the list are read under one lock, so they fit each other.
SWmiProxyPoolState CWmiProxyServer::PoolState() const {
    synch::CScopedLock guard(poolLock_);
    return {started_, busy_, processors_.size(), requests_->Size(), responses_->Size()};
}

}  // namespace wmiproxy
