#include "HostSim/frameserver/frame_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HostSim/protocol/messages.h"
#include "HostSim/protocol/sockets.h"

namespace hostsim {

FrameServer::FrameServer(std::vector<Endpoint> endpoints, std::function<void()> shutdown)
    : endpoints_(std::move(endpoints)), shutdown_(std::move(shutdown)) {}

FrameServer::~FrameServer() { Stop(); }

bool FrameServer::Start(std::string& error) {
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        error = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
        return false;
    }
    for (const Endpoint& e : endpoints_) {
        const int fd = wire::ListenSocket(e.path, error);
        if (fd < 0) {
            CloseListeners();
            ::close(wakeFds_[0]);
            ::close(wakeFds_[1]);
            wakeFds_[0] = wakeFds_[1] = -1;
            return false;
        }
        listenFds_.push_back(fd);
    }
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void FrameServer::CloseListeners() {
    for (std::size_t i = 0; i < listenFds_.size(); ++i) {
        ::close(listenFds_[i]);
        ::unlink(endpoints_[i].path.c_str());
    }
    listenFds_.clear();
}

void FrameServer::AcceptLoop() {
    std::vector<pollfd> fds;
    for (int fd : listenFds_) fds.push_back({fd, POLLIN, 0});
    fds.push_back({wakeFds_[0], POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds.back().revents) return;
        for (std::size_t i = 0; i < listenFds_.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = ::accept4(listenFds_[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto session = endpoints_[i].open();
            if (!session) {
                ::close(fd);
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) {
                ::close(fd);
                return;
            }
            ReapFinished();
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->session = std::move(session);
            Connection* raw = c.get();
            c->thread = std::thread([raw] { Serve(raw); });
            connections_.push_back(std::move(c));
        }
    }
}

void FrameServer::Serve(Connection* c) {
    std::string request, reply;
    while (wire::ReadFrame(c->fd, request)) {
        reply.clear();
        if (!c->session->Answer(request, reply) || !wire::WriteFrame(c->fd, reply)) break;
        c->session->AfterReply();
        if (c->session->Pushes()) {
            c->session->Push(c->fd);
            break;
        }
    }
    c->session.reset();
    // The peer sees the end at once; the descriptor is closed by whoever joins this thread.
    ::shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

void FrameServer::ReapFinished() {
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

void FrameServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (shutdown_) shutdown_();
    if (started_) {
        char b = 'x';
        while (::write(wakeFds_[1], &b, 1) < 0 && errno == EINTR) {
        }
        acceptThread_.join();
        CloseListeners();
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
}

}  // namespace hostsim
