#pragma once
// The service's WMI proxy client: one KorvoHvWmiProxy process per calling
// process of the backup server ("Hvi_Host" and "Hvi_Process"), and one shared
// cached process for the calls that set "Hvi_CacheRequest". A forwarded call
// waits on its calling thread while the instance's sender thread sends it to
// the proxy and its receiver thread collects the answer. A call that finds
// nobody sending sends its request itself (with any queued below it), and a
// waiting call takes the counts of the answer-count semaphore itself and
// fetches and delivers each answer that comes meanwhile, its own or another
// call's, so that it leaves without a hand-over to either thread. The receiver
// thread fetches the answers while no such call waits.
//
//   auto instance = wmiproxy::GetProxyInstanceForCall(input);
//   instance->ForwardAndWait(u"HviListVms", input, output);
//   ...
//   wmiproxy::StopAllProxyInstances();                      // at the service's stop
//
// Lines go to "cli". Lock order: the instance lock (process-wide), an
// instance's request lock, then its tool's lock or its request map's lock;
// the identifier table's lock last. The instance lock is held for the map's
// changes and an instance's start only: liveness exchanges, stops and the
// destruction of dropped instances run outside it, so that a proxy that
// stopped answering holds up its own callers only. Every exchange with a
// proxy ends at the exchange deadline (proxy_settings.h); a proxy that
// missed it is ended.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/invoke/invoke_args.h"
#include "Basekit/invoke/out_of_proc_tool.h"
#include "Basekit/synch/locks.h"
#include "Basekit/synch/win_handle.h"
#include "Basekit/threads/ithread.h"
#include "Basekit/proxycontract/proxy_command.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_settings.h"
#include "KorvoViDuzavivededSvc/wmiproxy/request_map.h"

namespace wmiproxy {

class CWmiProxyServiceHolder;
using proxy_instance_ptr = std::shared_ptr<CWmiProxyServiceHolder>;

// ---- the registry of instances ----

// The instance that serves the call: the cached one for "Hvi_CacheRequest",
// else the caller's, started when needed. Committed identifiers of the call
// are applied first. Never empty; failures are thrown.
proxy_instance_ptr GetProxyInstanceForCall(const wrap::CInvokeInputArgs& input);
proxy_instance_ptr GetCachedProxyInstance();
// The caller's live instance, or empty (a dead one is dropped).
proxy_instance_ptr FindProxyInstance(const wrap::CInvokeInputArgs& input);
// The caller's live instance, started when needed. Requires "Hvi_Host",
// "Hvi_Process", "Hvi_LogName" (a bare file name) and the obfuscated
// "Hvi_AuthDomain", "Hvi_AuthUser" and "Hvi_AuthPassword".
proxy_instance_ptr CreateProxyInstance(const wrap::CInvokeInputArgs& input);
// Drops the caller's instance; it ends when its last call has.
void NotifyProcessClose(const wrap::CInvokeInputArgs& input);
// Drops every idle per-caller instance (the idle terminator's sweep).
void StopIdleProxyInstances();
// Stops the idle terminator and every instance, all at once: their waiting
// calls end with an error, and proxies still running after the stop limit
// (proxy_settings.h) are ended, so that it returns within that limit and a
// few exchanges with ended processes.
void StopAllProxyInstances();
// The service's stop: from now on no instance starts (a call that needs a new
// one fails), the starts under way end with their proxies, then every
// instance stops as StopAllProxyInstances stops them.
void CloseProxyInstances();
// The service's start: instances start again after CloseProxyInstances.
void OpenProxyInstances();

// ---- one instance ----

class CWmiProxyServiceHolder {
public:
    // Starts the proxy and initialises it; a failure is thrown and nothing remains.
    CWmiProxyServiceHolder(const std::u16string& host, const std::u16string& process, const std::u16string& logName,
                           const std::u16string& domain, const std::u16string& user, const std::u16string& password,
                           bool cached);
    // Terminate, then the caller key leaves the identifier table.
    ~CWmiProxyServiceHolder();
    CWmiProxyServiceHolder(const CWmiProxyServiceHolder&) = delete;
    CWmiProxyServiceHolder& operator=(const CWmiProxyServiceHolder&) = delete;

    // One liveness exchange within the exchange deadline; false (and a
    // warning) when it fails.
    bool IsAlive();
    // Stops the threads and the proxy; a proxy that missed a deadline is
    // ended first. Calls waiting on the instance end with "ProcessingFailed"
    // within a wait slice. Only the first call does anything. Never throws.
    void Terminate() noexcept;
    // Ends the proxy process at once. Never throws.
    void EndProcess() noexcept;
    // Forgets the finished requests named by "Hvi_CommitedRequestId__ARRAY".
    void ApplyCommittedRequestIds(const wrap::CInvokeInputArgs& input);
    void Touch();
    void EndRequest();
    bool IsIdle();

    // Queues the call and waits for its answer, which becomes the output. A
    // time-out, a dead proxy or a stopped instance is answered
    // "ProcessingFailed"; other failures are thrown.
    void ForwardAndWait(const std::u16string& name, const wrap::CInvokeInputArgs& input,
                        wrap::CInvokeOutputArgsBuilder& output);
    // Waits again for an earlier request of the caller; "NotFound" = "true"
    // when there is none. Never throws.
    void SearchRequestResult(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) noexcept;

    // The instance's request lock, held for a scope; what an exchange under it
    // takes as the proof that its caller holds it. Without a request lock it
    // fails with "Fatal logic error: Failed to get request lock on server side".
    class CRequestLockGuard {
    public:
        explicit CRequestLockGuard(const CWmiProxyServiceHolder& holder) : guard_(holder.RequestLock()) {}

    private:
        synch::CScopedLock guard_;
    };

    // The sender thread's pass: while anything is queued and the instance is
    // not stopping, the lowest queued request is sent, each send in the send
    // turn, which one thread holds at a time.
    void SendQueued();

    // The exchanges of the sender and the receiver. The sender sends under the
    // request lock that it holds for the send and its MarkSent together; the
    // fetch takes the lock itself.
    wrap::CInvokeOutputArgsBuilder SendRequest(const CRequestLockGuard& held, const std::u16string& name,
                                               const std::u16string& input);
    // The next answer; a failed exchange gives a "Failed" answer. Never throws.
    wrap::CInvokeOutputArgs GetResponse() noexcept;
    // The same, with the text the answer was parsed from (UTF-8).
    wrap::CInvokeOutputArgs GetResponse(std::string& text) noexcept;
    // The same; an answer that is exactly in the printer's form, and whose
    // arguments that the receiver reads have their values, is not parsed: it
    // is kept as that text in `printed`, and the returned arguments are empty.
    wrap::CInvokeOutputArgs GetResponse(std::string& text,
                                        std::optional<wrap::CInvokeOutputArgsBuilder>& printed) noexcept;
    void CommitResponse(std::uint64_t id, const wrap::CInvokeOutputArgs& answer);
    // One fetch of the answer that a taken count of the answer-count semaphore
    // announced, and its delivery to its request in progress (or its drop, with
    // the receiver's lines). Never throws.
    void FetchAndDeliver() noexcept;
    // The receiver thread's wait of up to `milliseconds` for a count of the
    // answer-count semaphore: true when it took one. While callers wait that
    // fetch answers themselves, it leaves the counts to them.
    bool ReceiverTakesAnswerCount(std::int32_t milliseconds);

    const std::u16string& InstanceId() const { return instanceId_; }
    const std::u16string& Host() const { return host_; }
    const std::u16string& Process() const { return process_; }
    std::uint32_t ProcessId() const { return tool_ ? tool_->ProcessId() : 0; }
    const std::shared_ptr<CWmiProxyRequestMap>& Requests() const { return requests_; }
    const std::shared_ptr<CWmiProxySynchronizationContext>& Synchronization() const { return synchronization_; }
    std::int32_t ActiveRequests() const { return active_.load(); }
    // How many requests their callers sent themselves; the others went through the sender thread.
    std::uint64_t SentByCallers() const { return sentByCallers_.load(); }
    // How many answers waiting callers fetched themselves; the others the receiver thread fetched.
    std::uint64_t FetchedByCallers() const { return fetchedByCallers_.load(); }

private:
    wrap::CInvokeOutputArgs GetResponse(std::string& text, std::optional<wrap::CInvokeOutputArgsBuilder>& printed,
                                        bool keepPrinted) noexcept;
    // One running call (a forwarded call or a search) from its start to its
    // end, on every path: counted and touched at the start, EndRequest at the end.
    class CActiveRequest {
    public:
        explicit CActiveRequest(CWmiProxyServiceHolder& holder);
        ~CActiveRequest();
        CActiveRequest(const CActiveRequest&) = delete;
        CActiveRequest& operator=(const CActiveRequest&) = delete;

    private:
        CWmiProxyServiceHolder& holder_;
    };

    // A caller in WaitForAnswer: one that fetches answers itself, or one whose
    // time-out is too short for it to hold an exchange, which the receiver
    // thread serves.
    class CWaitingCaller {
    public:
        CWaitingCaller(CWmiProxyServiceHolder& holder, bool fetches);
        ~CWaitingCaller();
        CWaitingCaller(const CWaitingCaller&) = delete;
        CWaitingCaller& operator=(const CWaitingCaller&) = delete;
        bool Fetches() const { return fetches_; }

    private:
        CWmiProxyServiceHolder& holder_;
        const bool fetches_;
    };

    void Start(const std::u16string& domain, const std::u16string& user, const std::u16string& password, bool cached);
    void InitializeProxyProcess(const std::u16string& domain, const std::u16string& user,
                                const std::u16string& password);
    std::shared_ptr<synch::CCriticalSection> RequestLock() const;
    // One exchange through the tool within the exchange deadline; a proxy that
    // missed it is ended and the exchange thrown.
    std::u16string Exchange(const std::u16string& name, const std::u16string& input);
    // The same with the reply's document text in UTF-8, as it came.
    std::string ExchangeUtf8(const std::u16string& name, const std::u16string& input);
    // One send of a queued request and its move to the in-progress set, in the
    // send turn; a failed send completes the request with a "Failed" answer,
    // but for the calling thread's own request (`callersOwn`) whose proxy
    // missed the exchange deadline: its wait then finds the proxy dead.
    void SendOne(std::uint64_t id, const CWmiProxyRequestMap::request_ptr& request, bool callersOwn = false);
    // A caller's own request, added unannounced: sent here with those queued
    // below it when the send turn is free and the call's time-out, if any,
    // outlasts the first wait slice; else announced to the sender.
    void SendOwn(const CWmiProxyRequestMap::request_ptr& own);
    // Waits in slices for the request's answer, checking the instance and the
    // proxy after each slice; false with the texts of the failure on a stop,
    // a time-out or a dead proxy.
    bool WaitForAnswer(const CWmiProxyRequestMap::request_ptr& request, std::uint64_t id, std::string& failure,
                       std::string& logText);
    // Whether the call's thread may be held by an exchange (up to the exchange
    // deadline, as by the liveness exchange after a slice): its time-out, if
    // any, outlasts its first wait slice.
    static bool MayHoldAnExchange(const CWmiProxyCommand& request);
    // Whether the receiver thread fetches beside the waiting callers: while one
    // waits without fetching, or more than one fetches.
    bool ReceiverNeeded() const;
    // One wait slice for the request's completion; a caller that fetches takes
    // the fetch turn and then the counts of the answer-count semaphore that
    // come meanwhile, and fetches and delivers each answer, as the receiver
    // thread does. True when completed.
    bool WaitSlice(CWmiProxyCommand& request, bool fetch);

    std::u16string host_;
    std::u16string process_;
    std::u16string logName_;
    std::u16string instanceId_;
    boost::shared_ptr<wrap::COutOfProcTool> tool_;
    std::shared_ptr<CWmiProxySynchronizationContext> synchronization_;
    std::shared_ptr<CWmiProxyRequestMap> requests_;
    std::shared_ptr<synch::CTrigger> stop_;
    std::shared_ptr<synch::IThread> sender_;
    std::shared_ptr<synch::IThread> receiver_;
    // The send turn: sends leave one at a time, each the lowest queued then.
    std::mutex sendTurn_;
    // The fetch turn: the waiting caller that holds it waits on the answer count.
    const std::shared_ptr<synch::CWinUnnamedSemaphore> fetchTurn_;
    std::atomic<std::int32_t> active_{0};
    std::atomic<std::uint64_t> sentByCallers_{0};
    std::atomic<std::uint64_t> fetchedByCallers_{0};
    // The waiting callers that may fetch answers, how many came in all, and
    // those that leave the fetch to the receiver thread.
    std::atomic<std::int32_t> fetchers_{0};
    std::atomic<std::uint64_t> fetcherArrivals_{0};
    std::atomic<std::int32_t> passiveWaiters_{0};
    // The receiver thread's: the arrivals it saw at its last wait, whether it
    // waits aside for the wake-up that a caller who needs it sets.
    std::uint64_t receiverSeenArrivals_ = 0;
    std::atomic<bool> receiverAside_{false};
    win::win_event_t receiverWake_{false, false};
    std::atomic<bool> terminated_{false};
    std::atomic<std::uint64_t> lastActivity_;
};

// The sender's and the receiver's handling of one confirmation or answer,
// apart from their pipe exchanges.
namespace detail {

// Throws "Failed to enqueue request <id: %1> for processing: " and the
// proxy's text for a "Failed" confirmation; a confirmation without
// "Hvi_State" fails as the argument reader does.
void CheckConfirmation(std::uint64_t id, const wrap::CInvokeOutputArgsBuilder& confirmation);
// The answer that completes a request whose send failed.
wrap::CInvokeOutputArgsBuilder SendFailureAnswer(std::uint64_t id, const std::exception& e);
// Logs what a received answer reports and hands it to its request in progress;
// a failure is logged and the answer dropped. Never throws.
void DeliverAnswer(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgs& answer) noexcept;
// The same for an answer parsed from `text`, which its request keeps beside
// the document: the waiting caller takes the document, unparsed again.
void DeliverAnswer(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgs& answer, std::string text) noexcept;
// The same for an answer kept as the text the proxy printed: its request
// keeps that text, which goes on to the caller unparsed.
void DeliverPrinted(CWmiProxyRequestMap& requests, const wrap::CInvokeOutputArgsBuilder& answer) noexcept;
// Whether the receiver reads an answer kept as printed text without making
// its document: each of the arguments it reads is absent or has its value.
bool ReadableAsPrinted(const wrap::CInvokeOutputArgsBuilder& answer);

}  // namespace detail

}  // namespace wmiproxy
