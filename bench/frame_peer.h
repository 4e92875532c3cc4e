#pragma once
// The raw peer of the pipe benchmarks: a forked child at the other end of a
// Unix socket pair that answers every request frame with a fixed reply frame
// at once. Several peers may be made at once by the threads of one benchmark:
// each child keeps only its own end, so that the end of one peer's pair is
// never held open by another peer's child.
//
//   bench::CFramePeer peer(*request, *reply);
//   bench::RunExchanges(state, peer);
//
// CParsingPeer does the least any server of a call does with its texts: its
// child reads each request frame, parses the request's document and prints
// the answer's document into the reply frame.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Basekit/invoke/pipe_message.h"
#include "Basekit/xml/xml_holder.h"

namespace bench {

class CFramePeer {
public:
    CFramePeer(const wrap::pipe_bytes_t& request, const wrap::pipe_bytes_t& reply)
        : request_(request.begin(), request.end()), reply_(reply.size()) {
        // The child's buffers are made before the fork: it allocates nothing.
        std::vector<std::uint8_t> in(request.size());
        const std::vector<std::uint8_t> out(reply.begin(), reply.end());
        ok_ = Fork(sv_, child_, [&](int own) {
            while (RecvAll(own, in.data(), in.size()) && SendAll(own, out.data(), out.size())) {
            }
        });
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

    // A socket pair and a child that runs `serve` on its end and exits; the
    // parent keeps the other end. False when either cannot be made.
    template <class Serve>
    static bool Fork(int (&sv)[2], pid_t& child, Serve&& serve) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        child = fork();
        if (child == 0) {
            // Every other descriptor goes, those of the other threads' pairs included: a
            // child holding another pair's end would keep that peer's child from ever
            // seeing its end, and the two would wait for each other at their ends.
            const int own = sv[1];
            if (own > 3) close_range(3, static_cast<unsigned>(own - 1), 0);
            close_range(static_cast<unsigned>(own + 1), ~0u, 0);
            serve(own);
            _exit(0);
        }
        close(sv[1]);
        return child > 0;
    }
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

private:
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
    int sv_[2] = {-1, -1};
    pid_t child_ = -1;
    bool ok_ = false;
};

class CParsingPeer {
public:
    // The texts are the frames' UTF-8 texts: "cmd:<name> xml:<document>" and
    // "xml:<document>".
    CParsingPeer(const std::string& request, const std::string& reply)
        : request_(Frame(request)), replyLength_(kHeader + reply.size()) {
        const auto answer = xml::ParseDocument(reply.substr(4));
        ok_ = CFramePeer::Fork(sv_, child_, [&](int own) {
            std::uint8_t header[kHeader];
            std::string text;
            while (CFramePeer::RecvAll(own, header, kHeader)) {
                std::uint32_t length = 0;
                std::memcpy(&length, header + 16, 4);
                text.resize(length);
                if (!CFramePeer::RecvAll(own, reinterpret_cast<std::uint8_t*>(text.data()), length)) break;
                const auto input = xml::ParseDocument(text.substr(text.find(" xml:") + 5));
                if (!input) break;
                const std::vector<std::uint8_t> frame = Frame("xml:" + xml::PrintDocument(answer.get()));
                if (!CFramePeer::SendAll(own, frame.data(), frame.size())) break;
            }
        });
        received_.resize(replyLength_);
    }
    ~CParsingPeer() {
        if (sv_[0] >= 0) close(sv_[0]);
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    CParsingPeer(const CParsingPeer&) = delete;
    CParsingPeer& operator=(const CParsingPeer&) = delete;

    bool Ok() const { return ok_; }
    bool Exchange() {
        return CFramePeer::SendAll(sv_[0], request_.data(), request_.size()) &&
               CFramePeer::RecvAll(sv_[0], received_.data(), received_.size());
    }

private:
    static constexpr std::size_t kHeader = wrap::kPipeMessageHeaderSize;

    // The frame of pipe_message.h around a UTF-8 text, without a data block.
    static std::vector<std::uint8_t> Frame(const std::string& text) {
        std::vector<std::uint8_t> frame(kHeader + text.size());
        const std::uint64_t magic = wrap::kPipeMessageMagic;
        const auto length = static_cast<std::uint32_t>(text.size());
        const std::uint32_t field = length + 4, data = 0;
        std::memcpy(frame.data(), &magic, 8);
        std::memcpy(frame.data() + 8, &field, 4);
        std::memcpy(frame.data() + 12, &data, 4);
        std::memcpy(frame.data() + 16, &length, 4);
        std::memcpy(frame.data() + kHeader, text.data(), text.size());
        return frame;
    }

    std::vector<std::uint8_t> request_;
    std::size_t replyLength_;
    std::vector<std::uint8_t> received_;
    int sv_[2] = {-1, -1};
    pid_t child_ = -1;
    bool ok_ = false;
};

// The benchmark's iterations as exchanges with `peer` (a CFramePeer or a
// CParsingPeer); a peer that did not start or an exchange that failed ends the
// run with its error.
template <class Peer>
void RunExchanges(benchmark::State& state, Peer& peer) {
    if (!peer.Ok()) {
        state.SkipWithError("the peer cannot be started");
        return;
    }
    for (auto _ : state) {
        if (!peer.Exchange()) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
}

}  // namespace bench
