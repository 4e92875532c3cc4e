#pragma once
// The raw peer of the pipe benchmarks: a forked child at the other end of a
// Unix socket pair that answers every request frame with a fixed reply frame
// at once. Several peers may be made at once by the threads of one benchmark:
// each child keeps only its own end, so that the end of one peer's pair is
// never held open by another peer's child.
//
//   bench::CFramePeer peer(*request, *reply);
//   for (auto _ : state) if (!peer.Exchange()) { ... }
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Basekit/invoke/pipe_message.h"

namespace bench {

class CFramePeer {
public:
    CFramePeer(const wrap::pipe_bytes_t& request, const wrap::pipe_bytes_t& reply)
        : request_(request.begin(), request.end()), reply_(reply.size()) {
        // The child's buffers are made before the fork: it allocates nothing.
        std::vector<std::uint8_t> in(request.size());
        const std::vector<std::uint8_t> out(reply.begin(), reply.end());
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            // Every other descriptor goes, those of the other threads' pairs included: a
            // child holding another pair's end would keep that peer's child from ever
            // seeing its end, and the two would wait for each other at their ends.
            const int own = sv_[1];
            if (own > 3) close_range(3, static_cast<unsigned>(own - 1), 0);
            close_range(static_cast<unsigned>(own + 1), ~0u, 0);
            while (RecvAll(own, in.data(), in.size()) && SendAll(own, out.data(), out.size())) {
            }
            _exit(0);
        }
        close(sv_[1]);
        ok_ = child_ > 0;
    }
    ~CFramePeer() {
        if (sv_[0] >= 0) close(sv_[0]);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    CFramePeer(const CFramePeer&) = delete;
    CFramePeer& operator=(const CFramePeer&) = delete;

    bool Ok() const { return ok_; }
    // One request out and its reply back.
    bool Exchange() {
        return SendAll(sv_[0], request_.data(), request_.size()) && RecvAll(sv_[0], reply_.data(), reply_.size());
    }

private:
    static bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
    int sv_[2] = {-1, -1};
    pid_t child_ = -1;
    bool ok_ = false;
};

}  // namespace bench
