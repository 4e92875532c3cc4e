#include "KorvoViDuzavivededSvc/wmiproxy/request_map.h"

#include <chrono>
#include <functional>
#include <string>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/unicode.h"

namespace wmiproxy {

namespace {

CWmiProxyRequestMap::request_ptr FindIn(const std::map<std::uint64_t, CWmiProxyRequestMap::request_ptr>& set,
                                        std::uint64_t id) {
    const auto it = set.find(id);
    return it == set.end() ? nullptr : it->second;
}

void EraseIfSame(std::map<std::uint64_t, CWmiProxyRequestMap::request_ptr>& set, std::uint64_t id,
                 const CWmiProxyRequestMap::request_ptr& request) {
    const auto it = set.find(id);
    if (it != set.end() && it->second == request) set.erase(it);
}

std::uint64_t SteadyNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What a finished request holds, roughly: its texts and the record itself.
std::size_t BytesOf(const CWmiProxyRequestMap::request_ptr& request) {
    return sizeof(CWmiProxyCommand) +
           (request->name.size() + request->host.size() + request->input.size()) * sizeof(char16_t) +
           request->ResponseBytes();
}

}  // namespace

CWmiProxyRequestMap::CWmiProxyRequestMap(std::uint64_t finishedLimitNs, SFinishedBound bound)
    : bound_(bound),
      finishedLimitNs_(finishedLimitNs),
      lock_(synch::CCriticalSection::Create()),
      queue_(synch::CWinUnnamedSemaphore::Create(0)) {}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Add(std::uint64_t id, const std::u16string& name,
                                                          const std::u16string& input) {
    return Queue(
        id, [&] { return std::make_shared<CWmiProxyCommand>(name, input, EProxySide::Service); }, true);
}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Add(std::uint64_t id, const std::u16string& name,
                                                          const std::u16string& input,
                                                          const wrap::CInvokeInputArgs& parsed, bool announce) {
    return Queue(
        id, [&] { return std::make_shared<CWmiProxyCommand>(name, input, parsed, EProxySide::Service); }, announce);
}

void CWmiProxyRequestMap::Announce() { queue_->Unlock(); }

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Queue(std::uint64_t id, const std::function<request_ptr()>& make,
                                                            bool announce) {
    synch::CScopedLock guard(lock_);
    if (FindIn(queued_, id) || FindIn(inProgress_, id))
        throw exc::runtime_exc_t(
            "Request <id: %1> is already in progress: a request with the same identifier is refused until it has "
            "finished.",
            util::UInt64ToHex(id));
    auto request = make();
    queued_[id] = request;
    if (announce) queue_->Unlock();
    return request;
}

void CWmiProxyRequestMap::MarkSent(std::uint64_t id, const request_ptr& request) {
    synch::CScopedLock guard(lock_);
    const auto it = queued_.find(id);
    if (it == queued_.end() || it->second != request) {
        logging::cli_section().warning("Request <id: " + util::UInt64ToHex(id) + "> not found in output command map");
        return;
    }
    inProgress_[id] = it->second;
    queued_.erase(it);
}

void CWmiProxyRequestMap::Finish(const request_ptr& request) {
    synch::CScopedLock guard(lock_);
    const std::uint64_t id = request->requestId;
    EraseIfSame(queued_, id, request);
    EraseIfSame(inProgress_, id, request);
    if (const auto it = finished_.find(id); it != finished_.end()) EraseFinishedEntry(it);
    const std::uint64_t now = finishedLimitNs_ ? SteadyNs() : 0;
    const std::uint64_t order = nextOrder_++;
    const std::size_t bytes = BytesOf(request);
    finished_[id] = SFinished{request, now, order, bytes};
    finishOrder_[order] = id;
    finishedBytes_ += bytes;
    DropOldFinished(now);
}

void CWmiProxyRequestMap::EraseFinishedEntry(std::map<std::uint64_t, SFinished>::iterator it) {
    finishOrder_.erase(it->second.order);
    finishedBytes_ -= it->second.bytes;
    finished_.erase(it);
}

void CWmiProxyRequestMap::DropOldFinished(std::uint64_t nowNs) {
    while (!finishOrder_.empty()) {
        const auto it = finished_.find(finishOrder_.begin()->second);
        const bool old = finishedLimitNs_ && nowNs - it->second.finishedNs >= finishedLimitNs_;
        const bool over = finished_.size() > bound_.count || finishedBytes_ > bound_.bytes;
        if (!old && !over) return;
        if (over && !old)
            logging::cli_section().warning(
                "[WmiProxy] The answer of request '" + util::WideToUtf8NoThrow(it->second.request->name) +
                "' <id: " + util::UInt64ToHex(it->first) +
                "> was dropped before its caller committed it: the answers kept for " + "one caller are bounded by " +
                std::to_string(bound_.count) + " answers and " + std::to_string(bound_.bytes) + " bytes");
        EraseFinishedEntry(it);
    }
}

void CWmiProxyRequestMap::Remove(const request_ptr& request) {
    synch::CScopedLock guard(lock_);
    const std::uint64_t id = request->requestId;
    EraseIfSame(queued_, id, request);
    EraseIfSame(inProgress_, id, request);
    const auto it = finished_.find(id);
    if (it != finished_.end() && it->second.request == request) EraseFinishedEntry(it);
}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Find(std::uint64_t id) {
    synch::CScopedLock guard(lock_);
    if (request_ptr running = FindIn(inProgress_, id)) return running;
    const auto it = finished_.find(id);
    return it == finished_.end() ? nullptr : it->second.request;
}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::FindInProgress(std::uint64_t id) {
    synch::CScopedLock guard(lock_);
    return FindIn(inProgress_, id);
}

void CWmiProxyRequestMap::EraseFinished(std::uint64_t id) {
    synch::CScopedLock guard(lock_);
    if (const auto it = finished_.find(id); it != finished_.end()) EraseFinishedEntry(it);
}

std::optional<std::pair<std::uint64_t, CWmiProxyRequestMap::request_ptr>> CWmiProxyRequestMap::PeekLowestQueued() {
    synch::CScopedLock guard(lock_);
    if (queued_.empty()) return std::nullopt;
    return *queued_.begin();
}

CWmiProxyRequestMap::SSizes CWmiProxyRequestMap::Sizes() {
    synch::CScopedLock guard(lock_);
    return {queued_.size(), inProgress_.size(), finished_.size(), finishedBytes_};
}

}  // namespace wmiproxy
