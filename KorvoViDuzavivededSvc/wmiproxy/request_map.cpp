#include "KorvoViDuzavivededSvc/wmiproxy/request_map.h"

#include <chrono>
#include <functional>

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/number_hex.h"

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

}  // namespace

CWmiProxyRequestMap::CWmiProxyRequestMap(std::uint64_t finishedLimitNs)
    : finishedLimitNs_(finishedLimitNs),
      lock_(synch::CCriticalSection::Create()),
      queue_(synch::CWinUnnamedSemaphore::Create(0)) {}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Add(std::uint64_t id, const std::u16string& name,
                                                          const std::u16string& input) {
    return Queue(id, [&] { return std::make_shared<CWmiProxyCommand>(name, input, EProxySide::Service); });
}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Add(std::uint64_t id, const std::u16string& name,
                                                          const std::u16string& input,
                                                          const wrap::CInvokeInputArgs& parsed) {
    return Queue(id, [&] { return std::make_shared<CWmiProxyCommand>(name, input, parsed, EProxySide::Service); });
}

CWmiProxyRequestMap::request_ptr CWmiProxyRequestMap::Queue(std::uint64_t id,
                                                            const std::function<request_ptr()>& make) {
    synch::CScopedLock guard(lock_);
    if (FindIn(queued_, id) || FindIn(inProgress_, id))
        throw exc::runtime_exc_t(
            "Request <id: %1> is already in progress: a request with the same identifier is refused until it has "
            "finished.",
            util::UInt64ToHex(id));
    auto request = make();
    queued_[id] = request;
    queue_->Unlock();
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
    const std::uint64_t now = finishedLimitNs_ ? SteadyNs() : 0;
    finished_[id] = SFinished{request, now};
    if (!finishedLimitNs_) return;
    finishOrder_.emplace_back(now, id);
    DropOldFinished(now);
}

void CWmiProxyRequestMap::DropOldFinished(std::uint64_t nowNs) {
    while (!finishOrder_.empty() && nowNs - finishOrder_.front().first >= finishedLimitNs_) {
        const auto [stamp, id] = finishOrder_.front();
        finishOrder_.pop_front();
        const auto it = finished_.find(id);
        if (it != finished_.end() && it->second.finishedNs == stamp) finished_.erase(it);
    }
}

void CWmiProxyRequestMap::Remove(const request_ptr& request) {
    synch::CScopedLock guard(lock_);
    const std::uint64_t id = request->requestId;
    EraseIfSame(queued_, id, request);
    EraseIfSame(inProgress_, id, request);
    const auto it = finished_.find(id);
    if (it != finished_.end() && it->second.request == request) finished_.erase(it);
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
    finished_.erase(id);
}

std::optional<std::pair<std::uint64_t, CWmiProxyRequestMap::request_ptr>> CWmiProxyRequestMap::PeekLowestQueued() {
    synch::CScopedLock guard(lock_);
    if (queued_.empty()) return std::nullopt;
    return *queued_.begin();
}

CWmiProxyRequestMap::SSizes CWmiProxyRequestMap::Sizes() {
    synch::CScopedLock guard(lock_);
    return {queued_.size(), inProgress_.size(), finished_.size()};
}

}  // namespace wmiproxy
