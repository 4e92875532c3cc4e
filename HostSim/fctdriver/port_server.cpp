#include "HostSim/fctdriver/port_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HostSim/fctport/port_wire.h"
#include "HostSim/protocol/messages.h"
#include "Pal/hostroot/hostroot.h"

namespace hostsim::fct {

PortServer::PortServer(Driver& driver, std::string hostRoot) : driver_(driver), root_(std::move(hostRoot)) {}

PortServer::~PortServer() { Stop(); }

bool PortServer::Start(std::string& error) {
    portFd_ = wire::ListenSocket(pal::hostroot::FilterPort(kPortName, root_), error);
    if (portFd_ < 0) return false;
    managerFd_ = wire::ListenSocket(pal::hostroot::FilterManager(root_), error);
    if (managerFd_ < 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        if (managerFd_ >= 0) ::close(managerFd_);
        ::close(portFd_);
        portFd_ = managerFd_ = -1;
        if (error.empty()) error = "cannot make the wake-up pipe";
        return false;
    }
    started_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void PortServer::AcceptLoop() {
    for (;;) {
        pollfd fds[3] = {{portFd_, POLLIN, 0}, {managerFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) {
                ::close(fd);
                return;
            }
            ReapFinished();
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->manager = i == 1;
            Connection* raw = c.get();
            c->thread = std::thread([this, raw] { Serve(raw); });
            connections_.push_back(std::move(c));
        }
    }
}

void PortServer::Serve(Connection* c) {
    std::string payload, reply;
    while (hostsim::wire::ReadFrame(c->fd, payload)) {
        std::int32_t hr = 0;
        if (c->manager) {
            std::u16string volume, dos;
            for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
                volume.push_back(static_cast<char16_t>(static_cast<unsigned char>(payload[i]) |
                                                       (static_cast<unsigned char>(payload[i + 1]) << 8)));
            hr = payload.size() % 2 ? kInvalidArg : driver_.DosName(volume, dos);
            reply.clear();
            for (char16_t u : dos) {
                reply.push_back(static_cast<char>(u & 0xFF));
                reply.push_back(static_cast<char>(u >> 8));
            }
        } else {
            std::uint32_t capacity = 0;
            std::string_view message;
            // A peer that sends anything but a request is cut off.
            if (!wire::DecodePortRequest(payload, capacity, message)) break;
            hr = driver_.Exchange(message, std::min(capacity, wire::kMaxReplyCapacity), reply);
        }
        if (!hostsim::wire::WriteFrame(c->fd, wire::EncodeReply(hr, reply))) break;
    }
    ::shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

void PortServer::ReapFinished() {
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

void PortServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Ends the driver's scripted waits, so that every connection thread can be joined.
    driver_.Shutdown();
    if (started_) {
        char b = 'x';
        while (::write(wakeFds_[1], &b, 1) < 0 && errno == EINTR) {
        }
        acceptThread_.join();
        ::close(portFd_);
        ::close(managerFd_);
        ::unlink(pal::hostroot::FilterPort(kPortName, root_).c_str());
        ::unlink(pal::hostroot::FilterManager(root_).c_str());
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

}  // namespace hostsim::fct
