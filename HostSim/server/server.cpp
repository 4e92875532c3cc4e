#include "HostSim/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "HostSim/cim/text.h"
#include "HostSim/protocol/messages.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim {

namespace {

constexpr std::size_t kMaxCursorsPerConnection = 4096;

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

using Cursors = std::map<std::uint64_t, std::shared_ptr<Cursor>>;

void Handle(Host& host, const wire::Request& q, wire::Response& r, Cursors& cursors, std::uint64_t& nextCursor) {
    using wire::Op;
    switch (q.op) {
        case Op::OpenNamespace: r.hr = host.OpenNamespace(q.ns); break;
        case Op::ExecQuery: {
            if (cursors.size() >= kMaxCursorsPerConnection) {
                r.hr = wbem::kOutOfMemory;
                break;
            }
            std::shared_ptr<Cursor> c;
            r.hr = host.ExecQuery(q.ns, q.text, c);
            if (Succeeded(r.hr)) {
                r.cursor = nextCursor++;
                cursors.emplace(r.cursor, std::move(c));
            }
            break;
        }
        case Op::Next: {
            auto it = cursors.find(q.cursor);
            r.hr = it == cursors.end() ? wbem::kInvalidParameter
                                       : host.Next(*it->second, q.count, q.timeoutMs, r.objects);
            break;
        }
        case Op::CloseCursor: r.hr = cursors.erase(q.cursor) ? wbem::kOk : wbem::kInvalidParameter; break;
        case Op::GetObject: r.hr = host.GetObject(q.ns, q.text, r.object); break;
        case Op::ExecMethod: r.hr = host.ExecMethod(q.ns, q.text, q.name, q.object.get(), r.object); break;
        case Op::PutInstance:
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
        case Op::Stop: break;
    }
}

}  // namespace

Server::Server(Host& host, std::string socketPath) : host_(host), path_(std::move(socketPath)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string& error) {
    std::string tmp = path_ + ".new." + std::to_string(::getpid());
    sockaddr_un addr, tmpAddr;
    if (!MakeAddress(path_, addr) || !MakeAddress(tmp, tmpAddr)) {
        error = "socket path too long: " + path_;
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) {
        error = "cannot create the folder of " + path_ + ": " + ec.message();
        return false;
    }
    // A socket that answers belongs to a live server; one that does not is stale.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(probe);
        if (live) {
            error = "a HostSim process already serves " + path_;
            return false;
        }
    }
    ::unlink(path_.c_str());
    ::unlink(tmp.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&tmpAddr), sizeof tmpAddr) != 0 ||
        ::listen(listenFd_, 128) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(tmp.c_str());
        return false;
    }
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void Server::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) {
            ::close(fd);
            return;
        }
        ReapFinished();
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection* raw = c.get();
        c->thread = std::thread([this, raw] { Serve(raw); });
        connections_.push_back(std::move(c));
    }
}

void Server::Serve(Connection* c) {
    Cursors cursors;
    std::uint64_t nextCursor = 1;
    std::string payload;
    while (wire::ReadFrame(c->fd, payload)) {
        wire::Request request;
        // A peer that sends anything but a well-formed request is cut off.
        if (!wire::DecodeRequest(payload, request)) break;
        wire::Response response;
        Handle(host_, request, response, cursors, nextCursor);
        std::string out = wire::EncodeResponse(response);
        if (out.size() > wire::kMaxFrame) {
            wire::Response tooBig;
            tooBig.hr = wbem::kOutOfMemory;
            out = wire::EncodeResponse(tooBig);
        }
        if (!wire::WriteFrame(c->fd, out)) break;
        if (request.op == wire::Op::Stop) RequestStop();
    }
    // The peer sees the end at once; the descriptor is closed by whoever joins this thread.
    ::shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

void Server::ReapFinished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::RequestStop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopRequested_ = true;
    stopCv_.notify_all();
}

void Server::WaitForStopRequest() {
    std::unique_lock<std::mutex> lock(mu_);
    stopCv_.wait(lock, [this] { return stopRequested_; });
}

void Server::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    host_.Shutdown();
    if (started_) {
        char b = 'x';
        while (::write(wakeFds_[1], &b, 1) < 0 && errno == EINTR) {
        }
        acceptThread_.join();
        ::close(listenFd_);
        ::unlink(path_.c_str());
        ::close(wakeFds_[0]);
        ::close(wakeFds_[1]);
    }
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(mu_);
        connections.swap(connections_);
        for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : connections) {
        c->thread.join();
        ::close(c->fd);
    }
    RequestStop();
}

}  // namespace hostsim
