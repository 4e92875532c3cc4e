/*
 * Carries WMI-style calls, test scripting and event subscriptions to the HostSim process over
 * sockets. Apart from Subscribe, the request methods fill a wire::Request and go through
 * Connection::Call, which writes one frame and reads one back. mu_ is held for that whole
 * exchange, fdLock_ only briefly, so that Abort can get in during a wait. An Enumerator reads
 * through the same Call, tagged with the session of its cursor, and queues surplus objects
 * locally. A Subscription owns a separate socket on which the host pushes batches.
 */
#include "HostSim/client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "HostSim/cim/text.h"
#include "HostSim/protocol/messages.h"
#include "HostSim/protocol/sockets.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::client {

HRESULT Connection::Open(const std::string& hostRoot, std::shared_ptr<Connection>& out) {
    const int fd = wire::ConnectSocket(wire::SocketPath(hostRoot));
    if (fd < 0) return kServerUnavailable;
    // The constructor is private, so make_shared cannot be used. A shared_ptr must own the object,
    // since ExecQuery calls shared_from_this on it.
    out.reset(new Connection(fd, hostRoot));
    return wbem::kOk;
}

HRESULT Connection::OpenDefault(std::shared_ptr<Connection>& out) { return Open(pal::HostRoot(), out); }

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// A session of 0 means the call is tied to no cursor; real sessions count from 1. Transport
// failures and the host's own status share the return value.
HRESULT Connection::Call(const wire::Request& request, wire::Response& response, std::uint64_t session) {
    std::string payload = wire::EncodeRequest(request);
    std::lock_guard<std::mutex> lock(mu_);
    bool reopen;
    {
        std::lock_guard<std::mutex> guard(fdLock_);
        // A cursor of a session that was abandoned went with it.
        if (session != 0 && (session != session_ || reopen_)) return kCallAbandoned;
        reopen = reopen_;
    }
    // Connecting is done outside fdLock_ so that Abort need not wait for it, which is why aborted_
    // is looked at again afterwards. If the connect fails, reopen_ stays set and the next call
    // tries again.
    if (reopen) {
        // The abandoned session's stream is out of step: a new one replaces it.
        const int fd = wire::ConnectSocket(wire::SocketPath(hostRoot_));
        std::lock_guard<std::mutex> guard(fdLock_);
        if (aborted_) {
            if (fd >= 0) ::close(fd);
            return kCallAbandoned;
        }
        if (fd < 0) return kServerUnavailable;
        ::close(fd_);
        // The old descriptor is closed and replaced under one hold of fdLock_, so Abort cannot
        // shut down a number that was already closed.
        fd_ = fd;
        reopen_ = false;
        broken_ = false;
        // This cuts off the old cursors: one made in session 1 no longer matches once the number
        // is 2.
        ++session_;
    }
    int fd;
    {
        std::lock_guard<std::mutex> guard(fdLock_);
        if (aborted_) return kCallAbandoned;
        // The copy stays valid without the lock during the exchange: only this function replaces
        // fd_, and mu_ keeps other calls out.
        fd = fd_;
    }
    if (broken_) return kServerUnavailable;
    std::string reply;
    if (!wire::WriteFrame(fd, payload) || !wire::ReadFrame(fd, reply) || !wire::DecodeResponse(reply, response)) {
        std::lock_guard<std::mutex> guard(fdLock_);
        if (aborted_) return kCallAbandoned;
        // The stream is out of step once anything failed; the connection is not used again.
        broken_ = true;
        return kServerUnavailable;
    }
    return response.hr;
}

// Takes only fdLock_, so it does not wait for a call in progress. Enumerator::Next asks it before
// serving objects it already holds.
HRESULT Connection::SessionState(std::uint64_t session) {
    std::lock_guard<std::mutex> guard(fdLock_);
    if (session != session_ || reopen_ || aborted_) return kCallAbandoned;
    return broken_ ? kServerUnavailable : wbem::kOk;
}

// Must not take mu_: the call it is meant to end holds that lock while it waits. The woken call
// finds aborted_ set and reports kCallAbandoned.
void Connection::Abort() {
    std::lock_guard<std::mutex> guard(fdLock_);
    aborted_ = true;
    // A read or write that waits returns at once; the descriptor stays open until the session is replaced.
    ::shutdown(fd_, SHUT_RDWR);
}

// Does not reconnect, but marks the session for replacement by the next call that is tied to no
// cursor. Until then session_ keeps its old number, so Call and SessionState test reopen_ as well.
void Connection::AfterAbort() {
    std::lock_guard<std::mutex> guard(fdLock_);
    if (!aborted_) return;
    aborted_ = false;
    reopen_ = true;
}

HRESULT Connection::OpenNamespace(std::u16string_view ns) {
    wire::Request q;
    q.op = wire::Op::OpenNamespace;
    q.ns = ns;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::ExecQuery(std::u16string_view ns, std::u16string_view wql, std::shared_ptr<Enumerator>& out) {
    wire::Request q;
    q.op = wire::Op::ExecQuery;
    q.ns = ns;
    q.text = wql;
    wire::Response r;
    HRESULT hr = Call(q, r);
    if (Failed(hr)) return hr;
    std::uint64_t session;
    {
        std::lock_guard<std::mutex> guard(fdLock_);
        session = session_;
    }
    // The enumerator shares ownership of the connection, so its cursor can still be released after
    // the caller drops its own pointer.
    out.reset(new Enumerator(shared_from_this(), r.cursor, session, std::move(r.objects), r.results));
    return hr;
}

HRESULT Connection::GetObject(std::u16string_view ns, std::u16string_view path, cim::ObjectPtr& out) {
    wire::Request q;
    q.op = wire::Op::GetObject;
    q.ns = ns;
    q.text = path;
    wire::Response r;
    HRESULT hr = Call(q, r);
    out = Succeeded(hr) ? r.object : nullptr;
    return hr;
}

HRESULT Connection::ExecMethod(std::u16string_view ns, std::u16string_view path, std::u16string_view method,
                               const cim::ObjectPtr& in, cim::ObjectPtr& out) {
    wire::Request q;
    q.op = wire::Op::ExecMethod;
    q.ns = ns;
    q.text = path;
    q.name = method;
    q.object = in;
    wire::Response r;
    HRESULT hr = Call(q, r);
    out = Succeeded(hr) ? r.object : nullptr;
    return hr;
}

HRESULT Connection::PutInstance(std::u16string_view ns, const cim::ObjectPtr& instance, cim::PutMode mode,
                                std::u16string* path) {
    if (!instance) return wbem::kInvalidParameter;
    wire::Request q;
    q.op = wire::Op::PutInstance;
    q.ns = ns;
    q.flags = static_cast<std::int32_t>(mode);
    q.object = instance;
    wire::Response r;
    HRESULT hr = Call(q, r);
    if (Succeeded(hr) && path) *path = r.text;
    return hr;
}

HRESULT Connection::DeleteInstance(std::u16string_view ns, std::u16string_view path) {
    wire::Request q;
    q.op = wire::Op::DeleteInstance;
    q.ns = ns;
    q.text = path;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::AddFault(const FaultRule& rule) {
    wire::Request q;
    q.op = wire::Op::AddFault;
    q.fault = rule;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::StallEnumerations(const StallRule& rule) {
    wire::Request q;
    q.op = wire::Op::StallEnumerations;
    q.stall = rule;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::ReleaseStalls() {
    wire::Request q;
    q.op = wire::Op::ReleaseStalls;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::SetJobScript(const JobScriptRule& rule) {
    wire::Request q;
    q.op = wire::Op::SetJobScript;
    q.jobRule = rule;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::RescriptJob(std::u16string_view ns, std::u16string_view jobPath, const JobScript& script) {
    wire::Request q;
    q.op = wire::Op::RescriptJob;
    q.ns = ns;
    q.text = jobPath;
    q.script = script;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::LoadCimXml(std::u16string_view ns, std::string_view utf8, std::string* error) {
    wire::Request q;
    q.op = wire::Op::LoadCimXml;
    q.ns = ns;
    // The document is read as it is: bytes that are no UTF-8 are refused here,
    // not replaced into other text on the way.
    auto text = pal::textcodec::Utf8ToUtf16(utf8, pal::textcodec::BadInput::Refuse);
    if (!text) {
        if (error) *error = "invalid UTF-8";
        return wbem::kInvalidParameter;
    }
    q.text = std::move(text.text);
    wire::Response r;
    HRESULT hr = Call(q, r);
    if (Failed(hr) && error) *error = pal::textcodec::Utf16ToUtf8(r.text, pal::textcodec::BadInput::Replace).text;
    return hr;
}

HRESULT Connection::SetProperty(std::u16string_view ns, std::u16string_view path, std::u16string_view name,
                                const cim::Value& value) {
    wire::Request q;
    q.op = wire::Op::SetProperty;
    q.ns = ns;
    q.text = path;
    q.name = name;
    q.value = value;
    wire::Response r;
    return Call(q, r);
}

// The pairs are flattened into one UInt64 array, offset before length: (0, 512) and (4096, 1024)
// become 0, 512, 4096, 1024. No ranges give an empty array, which is still sent.
HRESULT Connection::WriteDiskRanges(std::u16string_view path,
                                    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    wire::Request q;
    q.op = wire::Op::WriteDiskRanges;
    q.text = path;
    std::vector<cim::Scalar> numbers;
    for (const auto& [offset, length] : ranges) {
        numbers.emplace_back(offset);
        numbers.emplace_back(length);
    }
    q.value = cim::Value::Array(cim::CimType::UInt64, std::move(numbers));
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::RemoveInstance(std::u16string_view ns, std::u16string_view path) {
    wire::Request q;
    q.op = wire::Op::RemoveInstance;
    q.ns = ns;
    q.text = path;
    wire::Response r;
    return Call(q, r);
}

// Bypasses Call, mu_ and fd_, so it does not wait for a call in progress and Abort does not reach
// it. The descriptor given to opened is only lent: it is closed here on failure, otherwise by the
// Subscription.
HRESULT Connection::Subscribe(std::u16string_view ns, std::u16string_view query, std::shared_ptr<Subscription>& out,
                              const std::function<void(int socket)>& opened) {
    const int fd = wire::ConnectSocket(wire::SocketPath(hostRoot_));
    if (fd < 0) return kServerUnavailable;
    if (opened) opened(fd);
    wire::Request q;
    q.op = wire::Op::Subscribe;
    q.ns = ns;
    q.text = query;
    std::string reply;
    wire::Response r;
    if (!wire::WriteFrame(fd, wire::EncodeRequest(q)) || !wire::ReadFrame(fd, reply) ||
        !wire::DecodeResponse(reply, r)) {
        ::close(fd);
        return kServerUnavailable;
    }
    if (Failed(r.hr)) {
        ::close(fd);
        return r.hr;
    }
    out.reset(new Subscription(fd));
    return wbem::kOk;
}

HRESULT Connection::DelayEvents(std::uint32_t ms) {
    wire::Request q;
    q.op = wire::Op::DelayEvents;
    q.count = ms;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::RestartEventService() {
    wire::Request q;
    q.op = wire::Op::RestartEventService;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::BurstModifications(std::u16string_view ns, std::u16string_view path, std::u16string_view property,
                                       std::uint32_t count) {
    wire::Request q;
    q.op = wire::Op::BurstModifications;
    q.ns = ns;
    q.text = path;
    q.name = property;
    q.count = count;
    wire::Response r;
    return Call(q, r);
}

// The reply has the number in its cursor field, narrowed here to 32 bits; a failed call yields 0.
HRESULT Connection::SubscriptionCount(std::uint32_t& count) {
    wire::Request q;
    q.op = wire::Op::SubscriptionCount;
    wire::Response r;
    HRESULT hr = Call(q, r);
    count = Succeeded(hr) ? static_cast<std::uint32_t>(r.cursor) : 0;
    return hr;
}

HRESULT Connection::ClearScripts() {
    wire::Request q;
    q.op = wire::Op::ClearScripts;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::Stop() {
    wire::Request q;
    q.op = wire::Op::Stop;
    wire::Response r;
    return Call(q, r);
}

HRESULT Connection::Cluster(const wire::ClusterRequest& request, wire::ClusterReply& reply) {
    wire::Request q;
    q.op = wire::Op::Cluster;
    q.cluster = request;
    wire::Response r;
    const HRESULT hr = Call(q, r);
    if (Failed(hr)) return hr;
    if (!r.cluster) return kServerUnavailable;
    reply = std::move(*r.cluster);
    return hr;
}

// The two bits of results are independent: one allows reads larger than the caller's count, the
// other says the host has already freed the cursor.
Enumerator::Enumerator(std::shared_ptr<Connection> connection, std::uint64_t cursor, std::uint64_t session,
                       std::vector<cim::ObjectPtr> first, std::uint8_t results)
    : connection_(std::move(connection)),
      cursor_(cursor),
      session_(session),
      ahead_(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end())),
      readAhead_((results & wire::kResultsReadAhead) != 0),
      ended_((results & wire::kResultsEnded) != 0) {}

Enumerator::~Enumerator() { Close(); }

// closed_ is set before the request goes out, so a failed release is not tried again. Holding mu_
// makes this wait for a Next running on another thread.
HRESULT Enumerator::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return wbem::kOk;
    closed_ = true;
    ahead_.clear();
    if (ended_) return wbem::kOk;
    wire::Request q;
    q.op = wire::Op::CloseCursor;
    q.cursor = cursor_;
    wire::Response r;
    // A cursor of an abandoned session went with it: nothing is sent for it.
    return connection_->Call(q, r, session_);
}

HRESULT Enumerator::Next(std::uint32_t count, std::uint32_t timeoutMs, std::vector<cim::ObjectPtr>& out) {
    std::lock_guard<std::mutex> lock(mu_);
    out.clear();
    if (!ahead_.empty() || ended_) {
        // What came ahead is served as the host would serve it, while the session it came with lasts.
        if (HRESULT hr = connection_->SessionState(session_); Failed(hr)) return hr;
        if (count == 0) return wbem::kInvalidParameter;
        while (out.size() < count && !ahead_.empty()) {
            out.push_back(std::move(ahead_.front()));
            ahead_.pop_front();
        }
        if (out.size() == count) return wbem::kOk;
        if (ended_) return wbem::kFalse;
    }
    const auto served = static_cast<std::uint32_t>(out.size());
    wire::Request q;
    q.op = wire::Op::Next;
    q.cursor = cursor_;
    // The loop above never takes more than count objects, so the subtraction cannot go below zero.
    // With count 5 and two served, 3 are missing: the host is asked for 3, or for kReadAhead if
    // that is larger and reading ahead is allowed.
    q.count = readAhead_ && count > 0 ? std::max(count - served, wire::kReadAhead) : count - served;
    q.timeoutMs = timeoutMs;
    wire::Response r;
    const HRESULT hr = connection_->Call(q, r, session_);
    // The loop has drained ahead_ by now, so walking out backwards while pushing to the front
    // restores the order: for a, b it pushes b, then a.
    if (Failed(hr)) {
        // Nothing was read: what came ahead is still to be served.
        for (auto it = out.rbegin(); it != out.rend(); ++it) ahead_.push_front(std::move(*it));
        out = std::move(r.objects);
        return hr;
    }
    if ((r.results & wire::kResultsEnded) != 0) ended_ = true;
    for (auto& object : r.objects) {
        if (out.size() < count)
            out.push_back(std::move(object));
        else
            ahead_.push_back(std::move(object));
    }
    // The host's status answers a request that may have been larger, so a filled batch is kOk
    // regardless. If the caller wants 2 and the host sends 3 with the ended bit, this call gives 2
    // and kOk, and the next one for 2 gives the third with kFalse. A short batch passes the host's
    // status on.
    return out.size() == count ? wbem::kOk : hr;
}

Subscription::~Subscription() { ::close(fd_); }

// The first failure is kept in end_ and repeated by later calls without touching the socket.
// ended_ and end_ have no lock, hence the rule of one reader.
HRESULT Subscription::Next(std::vector<cim::ObjectPtr>& events) {
    events.clear();
    if (cancelled_) return wbem::kCallCancelled;
    if (ended_) return end_;
    std::string frame;
    wire::EventPush push;
    if (!wire::ReadFrame(fd_, frame) || !wire::DecodeEventPush(frame, push)) {
        // The shutdown in Cancel makes the read fail, so the flag is checked again; otherwise a
        // cancelled wait would be reported as kServerUnavailable.
        if (cancelled_) return wbem::kCallCancelled;
        ended_ = true;
        end_ = kServerUnavailable;
        return end_;
    }
    if (Failed(push.hr)) {
        ended_ = true;
        end_ = push.hr;
        return end_;
    }
    events = std::move(push.events);
    return wbem::kOk;
}

void Subscription::Cancel() {
    // The flag goes up before the shutdown so that the woken reader sees it; exchange lets only
    // the first caller shut the socket down.
    if (cancelled_.exchange(true)) return;
    // A read that waits returns at once; the descriptor is closed by the destructor.
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace hostsim::client
