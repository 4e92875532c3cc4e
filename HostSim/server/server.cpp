/*
 * Serves client connections by running their request frames against one shared Host. Each frame
 * goes through Session::Answer, which decodes it, has Handle dispatch it by operation and encodes
 * the reply. Cursors belong to the session, so an id is only valid on the connection that got it.
 * A successful Subscribe turns the connection into an event stream that Push runs until the peer
 * leaves or the host reports an error. A stop request only sets a flag: whoever sits in
 * WaitForStopRequest must then call Stop to end the serving.
 */
#include "HostSim/server/server.h"

#include <poll.h>

#include <cerrno>
#include <map>
#include <memory>

#include "HostSim/cim/text.h"
#include "HostSim/protocol/messages.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

namespace {

// Bounds the cursors held in a session's map. Results that went out completely with the ExecQuery
// answer never enter the map and so don't count.
constexpr std::size_t kMaxCursorsPerConnection = 4096;
// How long a pushing session waits for events before it looks whether its peer is still there.
constexpr std::uint32_t kPushSliceMs = 50;
// The most events one pushed frame carries.
constexpr std::size_t kMaxEventsPerPush = 256;

// Whether the peer of a pushing connection closed it (or sent anything, which
// it must not: that ends the subscription too).
bool PeerGone(int fd) {
    // POLLRDHUP also reports a peer that shut down only its sending side. The zero timeout makes
    // this a look, not a wait.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, 0);
    // A poll interrupted by a signal counts as "still there", so the caller's loop simply looks
    // again; any other poll error counts as gone.
    return n != 0 && !(n < 0 && errno == EINTR);
}

using Cursors = std::map<std::uint64_t, std::shared_ptr<Cursor>>;

void Handle(Host& host, const wire::Request& q, wire::Response& r, Cursors& cursors, std::uint64_t& nextCursor) {
    using wire::Op;
    switch (q.op) {
        case Op::OpenNamespace: r.hr = host.OpenNamespace(q.ns); break;
        case Op::ExecQuery: {
            // Tested before the query runs, so a refused query does no work on the host.
            if (cursors.size() >= kMaxCursorsPerConnection) {
                r.hr = wbem::kOutOfMemory;
                break;
            }
            std::shared_ptr<Cursor> c;
            r.hr = host.ExecQuery(q.ns, q.text, c);
            if (Failed(r.hr)) break;
            // Watched results skip the read-ahead, so that each read and the release reach the
            // host, where a script can act on them.
            if (!c->Watched()) {
                // The first objects go with the answer, as a host hands them with the enumerator.
                r.results = wire::kResultsReadAhead;
                const HRESULT read = host.ReadAhead(*c, wire::kReadAhead, r.objects);
                if (Failed(read)) {
                    // A failed read-ahead fails the whole query: objects already gathered are
                    // dropped and no cursor id is given out.
                    r.hr = read;
                    r.objects.clear();
                    break;
                }
                // A look-up with one match ends here: the answer carries the object and both
                // result flags, and no cursor is stored.
                if (c->Remaining() == 0) {
                    r.results |= wire::kResultsEnded;
                    break;
                }
            }
            r.cursor = nextCursor++;
            cursors.emplace(r.cursor, std::move(c));
            break;
        }
        case Op::Next: {
            auto it = cursors.find(q.cursor);
            if (it == cursors.end()) {
                r.hr = wbem::kInvalidParameter;
                break;
            }
            r.hr = host.Next(*it->second, q.count, q.timeoutMs, r.objects);
            // A watched cursor stays in the map even at its end, because its client still sends a
            // release.
            if (it->second->Watched()) break;
            r.results = wire::kResultsReadAhead;
            // Results read to their end are freed here: the client sends no release for them.
            if (Succeeded(r.hr) && it->second->Remaining() == 0) {
                r.results |= wire::kResultsEnded;
                // Must come after the last use of the iterator. A later Next or CloseCursor with
                // this id gets kInvalidParameter.
                cursors.erase(it);
            }
            break;
        }
        case Op::CloseCursor: {
            auto it = cursors.find(q.cursor);
            if (it == cursors.end()) {
                r.hr = wbem::kInvalidParameter;
                break;
            }
            r.hr = host.CloseCursor(*it->second);
            // Erased whatever the host returned, so a release that fails still frees its slot.
            cursors.erase(it);
            break;
        }
        case Op::GetObject: r.hr = host.GetObject(q.ns, q.text, r.object); break;
        case Op::ExecMethod: r.hr = host.ExecMethod(q.ns, q.text, q.name, q.object.get(), r.object); break;
        case Op::PutInstance:
            // The range is tested before the cast, so no number outside 0 to 2 becomes a PutMode.
            if (!q.object || q.flags < 0 || q.flags > 2)
                r.hr = wbem::kInvalidParameter;
            else
                r.hr = host.PutInstance(q.ns, *q.object, static_cast<cim::PutMode>(q.flags), &r.text);
            break;
        case Op::DeleteInstance: r.hr = host.DeleteInstance(q.ns, q.text); break;
        case Op::AddFault: host.AddFault(q.fault); break;
        case Op::StallEnumerations: host.StallEnumerations(q.stall); break;
        case Op::ReleaseStalls: host.ReleaseStalls(); break;
        case Op::SetJobScript: host.SetJobScript(q.jobRule); break;
        case Op::RescriptJob: r.hr = host.RescriptJob(q.ns, q.text, q.script); break;
        case Op::LoadCimXml: {
            std::string error;
            const auto document = pal::textcodec::Utf16ToUtf8(q.text, pal::textcodec::BadInput::Refuse);
            if (!document) {
                r.hr = wbem::kInvalidParameter;
                r.text = u"invalid UTF-16";
            } else if (!host.LoadCimXml(document.text, q.ns, error)) {
                r.hr = wbem::kFailed;
                r.text = pal::textcodec::Utf8ToUtf16(error, pal::textcodec::BadInput::Replace).text;
            }
            break;
        }
        case Op::SetProperty: r.hr = host.SetProperty(q.ns, q.text, q.name, q.value); break;
        case Op::RemoveInstance: r.hr = host.RemoveInstance(q.ns, q.text); break;
        case Op::ClearScripts: host.ClearScripts(); break;
        // Nothing to do here: the session notes the operation and asks for the stop in AfterReply.
        case Op::Stop: break;
        case Op::Subscribe: break;  // the session's own
        case Op::DelayEvents: host.DelayEvents(q.count); break;
        case Op::RestartEventService: host.RestartEventService(); break;
        case Op::BurstModifications: r.hr = host.BurstModifications(q.ns, q.text, q.name, q.count); break;
        // The count travels in the response's cursor field; no cursor is created.
        case Op::SubscriptionCount: r.cursor = host.SubscriptionCount(); break;
        case Op::WriteDiskRanges: {
            // Pairs of numbers: offset, length.
            const auto& v = q.value;
            // An odd count would make the loop below read past the last element. Elements 0, 512,
            // 4096, 1024 become the ranges (0, 512) and (4096, 1024).
            if (!v.IsArray() || v.Type() != cim::CimType::UInt64 || v.Elements().size() % 2 != 0) {
                r.hr = wbem::kInvalidParameter;
                break;
            }
            std::vector<ByteRange> ranges;
            for (std::size_t i = 0; i < v.Elements().size(); i += 2)
                ranges.push_back(
                    {std::get<std::uint64_t>(v.Elements()[i]), std::get<std::uint64_t>(v.Elements()[i + 1])});
            host.DiskChanges().Write(q.text, ranges);
            break;
        }
        case Op::Cluster: host.Cluster().Answer(q.cluster, r.cluster.emplace()); break;
    }
}

// One client's connection: its cursors, and the stop it asked for once its reply went out.
class Session final : public FrameSession {
public:
    Session(Host& host, Server& server) : host_(host), server_(server) {}

    bool Answer(std::string_view payload, std::string& reply) override {
        wire::Request request;
        // A peer that sends anything but a well-formed request is cut off.
        if (!wire::DecodeRequest(payload, request)) return false;
        wire::Response response;
        if (request.op == wire::Op::Subscribe) {
            // One subscription per connection, and only on a connection without cursors.
            if (subscription_ || !cursors_.empty())
                response.hr = wbem::kInvalidOperation;
            else
                response.hr = host_.Subscribe(request.ns, request.text, subscription_);
        } else if (subscription_) {
            // Once subscribed, the connection carries pushed events, so any request but another
            // Subscribe ends it.
            return false;
        } else {
            Handle(host_, request, response, cursors_, nextCursor_);
        }
        reply = wire::EncodeResponse(response);
        // The size is known only after encoding; an oversized reply is swapped for a bare error so
        // the client still gets an answer.
        if (reply.size() > wire::kMaxFrame) {
            wire::Response tooBig;
            tooBig.hr = wbem::kOutOfMemory;
            reply = wire::EncodeResponse(tooBig);
        }
        stopAsked_ = request.op == wire::Op::Stop;
        return true;
    }

    // Asking for the stop earlier could let the shutdown overtake the reply to the client that
    // requested it.
    void AfterReply() override {
        if (stopAsked_) server_.RequestStop();
    }

    bool Pushes() const override { return subscription_ != nullptr; }

    void Push(int fd) override {
        std::vector<cim::ObjectPtr> batch;
        while (!PeerGone(fd)) {
            HRESULT hr = host_.NextEvents(*subscription_, kPushSliceMs, kMaxEventsPerPush, batch);
            // No event came within the slice; going round again checks the peer, so a closed
            // connection is noticed even when no events occur.
            if (hr == wbem::kFalse) continue;
            wire::EventPush push;
            push.hr = hr;
            if (hr == wbem::kOk) push.events = std::move(batch);
            // A result other than kOk is pushed once, without events, and then ends the
            // subscription.
            if (!wire::WriteFrame(fd, wire::EncodeEventPush(push)) || hr != wbem::kOk) break;
        }
        host_.Unsubscribe(*subscription_);
    }

private:
    Host& host_;
    Server& server_;
    Cursors cursors_;
    // Ids start at 1 and only grow, so a stale id can't reach a newer cursor's results.
    std::uint64_t nextCursor_ = 1;
    bool stopAsked_ = false;
    std::shared_ptr<Subscription> subscription_;
};

}  // namespace

// The first callback builds a new Session per call, which keeps cursors and subscriptions apart.
// Since frames_ is given path_, path_ must be declared before it.
Server::Server(Host& host, std::string socketPath)
    : host_(host),
      path_(std::move(socketPath)),
      frames_({{path_, [this] { return std::make_unique<Session>(host_, *this); }}}, [this] { host_.Shutdown(); }) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) { return frames_.Start(error); }

// The flag stays set, so a request made before anyone waits isn't lost.
void Server::RequestStop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopRequested_ = true;
    stopCv_.notify_all();
}

void Server::WaitForStopRequest() {
    std::unique_lock<std::mutex> lock(mu_);
    stopCv_.wait(lock, [this] { return stopRequested_; });
}

// The closing RequestStop releases a thread still blocked in WaitForStopRequest. The destructor
// calls this again after an explicit Stop.
void Server::Stop() {
    frames_.Stop();
    RequestStop();
}

}  // namespace hostsim
