#pragma once
// The requests of one proxy instance by forwarded identifier: queued (not yet
// sent), in progress (sent, waiting for the answer) and finished (answer taken
// by a caller, kept for a later search until the caller commits it, or, in a
// map with an age limit, until it is older than that). What the finished set
// holds is bounded in count and bytes: past either bound the oldest finished
// request goes first, with a warning that names it, and a search for it finds
// nothing, as for a committed one.
//
//   auto request = map->Add(id, name, inputText);    // queued, the semaphore released
//   map->PeekLowestQueued(); map->MarkSent(id, request);   // the sender
//   map->Add(id, name, inputText, parsed, false);     // queued unannounced: its caller sends it, or Announce()s it
//   map->FindInProgress(id)->Complete(answer);        // the receiver
//   map->Finish(request);                              // the caller took the answer
//
// An identifier names at most one queued or in-progress request: a second
// request of it is refused while the first runs, and the operations that move
// or drop a request act on that request only, never on a newer one of the
// same identifier, so that every answer completes the request that asked it.
//
// Every operation holds the map's lock for its whole run, and only then.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Basekit/proxycontract/proxy_command.h"
#include "Basekit/synch/locks.h"

namespace wmiproxy {

// The most that a map's finished set holds: requests, and the bytes of their
// texts (name, host, input and answer). The default bounds what one caller's
// own instance keeps.
struct SRequestMapBound {
    std::size_t count = 1000;
    std::size_t bytes = 8u << 20;
};

class CWmiProxyRequestMap {
public:
    using request_ptr = std::shared_ptr<CWmiProxyCommand>;

    using SFinishedBound = SRequestMapBound;

    // `finishedLimitNs`: how long a finished request is kept at most; 0 keeps
    // it until it is committed, dropped by the bound or the map goes (the map
    // of a caller's own instance, which goes when the caller is idle).
    explicit CWmiProxyRequestMap(std::uint64_t finishedLimitNs = 0, SFinishedBound bound = SFinishedBound());
    CWmiProxyRequestMap(const CWmiProxyRequestMap&) = delete;
    CWmiProxyRequestMap& operator=(const CWmiProxyRequestMap&) = delete;

    // A new queued request (announced by one release of the queue semaphore).
    // Fails with "Request <id: ...> is already in progress: ..." while a
    // request of the identifier is queued or in progress, and as its
    // envelope's reading does; nothing is queued then.
    request_ptr Add(std::uint64_t id, const std::u16string& name, const std::u16string& input);
    // The same for an input text printed from `parsed`, whose envelope is read
    // from it. Unless `announce`, the semaphore is not released: the caller
    // sends the request itself or calls Announce for it.
    request_ptr Add(std::uint64_t id, const std::u16string& name, const std::u16string& input,
                    const wrap::CInvokeInputArgs& parsed, bool announce = true);
    // One release of the queue semaphore, for a request added unannounced.
    void Announce();
    // Queued -> in progress; a warning when the request is not the queued one of the identifier.
    void MarkSent(std::uint64_t id, const request_ptr& request);
    // Out of the queued and in-progress sets into the finished set; finished
    // requests past the age limit or the bound go.
    void Finish(const request_ptr& request);
    // Out of all three sets.
    void Remove(const request_ptr& request);
    // In progress, else finished; a queued request is not found.
    request_ptr Find(std::uint64_t id);
    request_ptr FindInProgress(std::uint64_t id);
    void EraseFinished(std::uint64_t id);
    // The queued request of the lowest identifier, left queued.
    std::optional<std::pair<std::uint64_t, request_ptr>> PeekLowestQueued();

    // Released once for every request that Add creates (or Announce announces).
    const std::shared_ptr<synch::CWinUnnamedSemaphore>& QueueSemaphore() const { return queue_; }

    struct SSizes {
        std::size_t queued = 0;
        std::size_t inProgress = 0;
        std::size_t finished = 0;
        std::size_t finishedBytes = 0;
    };
    SSizes Sizes();

private:
    // Queues the request that `make` builds once the identifier is found free.
    request_ptr Queue(std::uint64_t id, const std::function<request_ptr()>& make, bool announce);

    struct SFinished {
        request_ptr request;
        std::uint64_t finishedNs = 0;
        std::uint64_t order = 0;  // its key in finishOrder_
        std::size_t bytes = 0;
    };
    void DropOldFinished(std::uint64_t nowNs);
    void EraseFinishedEntry(std::map<std::uint64_t, SFinished>::iterator it);

    std::map<std::uint64_t, request_ptr> queued_;
    std::map<std::uint64_t, request_ptr> inProgress_;
    std::map<std::uint64_t, SFinished> finished_;
    // The identifiers of the finished set by the order of their Finish, oldest first.
    std::map<std::uint64_t, std::uint64_t> finishOrder_;
    std::uint64_t nextOrder_ = 0;
    std::size_t finishedBytes_ = 0;
    const SFinishedBound bound_;
    const std::uint64_t finishedLimitNs_;
    const std::shared_ptr<synch::CCriticalSection> lock_;
    const std::shared_ptr<synch::CWinUnnamedSemaphore> queue_;
};

}  // namespace wmiproxy
