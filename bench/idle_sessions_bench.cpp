// Idle sessions held by a server in a child process of its own, whose
// memory and threads are read from /proc apart from the clients': each
// iteration opens 1,000 connections from this process, and once the server
// holds all of them the counters give the growth of its resident memory
// (bytes_per_session) and of its threads (threads_per_session) over the
// server at rest before the first iteration, so that what an ended session
// leaves behind counts against the next ones. BM_IdleSessions/korvo: the
// command server with sessions authenticated by "CERT" that have made their
// "Handshake" and wait for their next command. BM_IdleSessions/epoll:
// accepted sockets held by one epoll thread, the operating system's floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/key_and_cert.h"
#include "bench/qcp_echo.h"
#include "bench/qcp_server.h"

namespace {

constexpr int kConnections = 1000;
// Each round opens every connection anew.
constexpr int kRounds = 2;

// Moves all `n` bytes with `transfer` (::read or ::write); false when the descriptor ends first.
template <class Byte, class Transfer>
bool Whole(int fd, Byte* at, std::size_t n, Transfer transfer) {
    while (n > 0) {
        const ssize_t done = transfer(fd, at, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        at += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) { return Whole(fd, static_cast<const char*>(data), n, ::write); }
bool ReadAll(int fd, void* data, std::size_t n) { return Whole(fd, static_cast<char*>(data), n, ::read); }

// What /proc tells of a process.
struct Figures {
    long long residentBytes = 0;
    long long threads = 0;
};

Figures FiguresOf(pid_t pid) {
    Figures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) figures.residentBytes = std::stoll(line.substr(6)) * 1024;
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoll(line.substr(8));
    }
    return figures;
}

// A server in a forked child. `serve` runs there: it listens on loopback,
// writes its port (two bytes) on `report`, may report more there, and serves
// until `control` reads the end of the file, which the destructor brings.
class ServerProcess {
public:
    explicit ServerProcess(const std::function<void(int report, int control)>& serve) {
        int report[2], control[2];
        if (::pipe(report) != 0) return;
        if (::pipe(control) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // The free heap inherited from this process (the clients of an
            // earlier run) would be resident already and taken by the
            // server's sessions without growing it: given back first.
            ::malloc_trim(0);
            ::signal(SIGPIPE, SIG_IGN);
            ::close(report[0]);
            ::close(control[1]);
            serve(report[1], control[0]);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(control[0]);
        report_ = report[0];
        control_ = control[1];
        if (pid_ < 0 || !ReadAll(report_, &port_, sizeof port_)) port_ = 0;
    }
    ~ServerProcess() {
        if (control_ >= 0) ::close(control_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        if (report_ >= 0) ::close(report_);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // 0 when the child does not listen.
    std::uint16_t Port() const { return port_; }
    int Report() const { return report_; }
    Figures Now() const { return FiguresOf(pid_); }
    // Whether the child is down to `threads` threads within the limit.
    bool WaitForThreads(long long threads, std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Now().threads > threads) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int control_ = -1;
    std::uint16_t port_ = 0;
};

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

void CloseAll(std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
}

void SetCounters(benchmark::State& state, const Figures& atRest, const Figures& holding) {
    // Shown in units of 1024 bytes: the goal is 64 KiB a session.
    state.counters["bytes_per_session"] = benchmark::Counter(
        static_cast<double>(holding.residentBytes - atRest.residentBytes) / kConnections, benchmark::Counter::kDefaults,
        benchmark::Counter::kIs1024);
    state.counters["threads_per_session"] = static_cast<double>(holding.threads - atRest.threads) / kConnections;
}

// The command server until the control pipe ends.
void ServeQcp(const bench::KeyAndCert& server, const bench::KeyAndCert& client, int report, int control) {
    const bench::QuietLog quiet;
    try {
        const bench::QcpServer listener(server, client);
        const std::uint16_t port = listener.Port();
        if (!WriteAll(report, &port, sizeof port)) return;
        char byte;
        while (::read(control, &byte, 1) > 0) {
        }
    } catch (const std::exception&) {
    }
}

void BM_IdleSessions_korvo(benchmark::State& state) {
    const bench::QuietLog quiet;
    const bench::KeyAndCert serverIdentity("bench-server");
    const bench::KeyAndCert clientIdentity("bench-client");
    ServerProcess server([&](int report, int control) { ServeQcp(serverIdentity, clientIdentity, report, control); });
    if (server.Port() == 0) {
        state.SkipWithError("the command server does not listen");
        return;
    }
    const Figures atRest = server.Now();
    std::vector<std::unique_ptr<bench::QcpClient>> clients;
    for (auto _ : state) {
        try {
            for (int i = 0; i < kConnections; ++i)
                clients.push_back(std::make_unique<bench::QcpClient>(server.Port(), clientIdentity, serverIdentity));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        SetCounters(state, atRest, server.Now());
        clients.clear();
        // The server thread reaps the processors of closed connections about once a second.
        if (!server.WaitForThreads(atRest.threads, std::chrono::seconds(60))) {
            state.SkipWithError("the command server kept the threads of closed connections");
            break;
        }
        // The server thread reaps the ended processors in its next pass, then
        // compacts the heap: the next round starts once that had its time.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdleSessions_korvo)
    ->Name("BM_IdleSessions/korvo")
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Accepts every connection and keeps it in one epoll set on the child's one
// thread, reporting one byte per accepted socket; closes a socket whose peer
// closed.
void ServeEpoll(int report, int control) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    const std::uint16_t port = ntohs(address.sin_port);
    if (!WriteAll(report, &port, sizeof port)) return;
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {listener, control}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event ready[64];
    for (;;) {
        const int n = ::epoll_wait(set, ready, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == control) return;
            if (fd == listener) {
                for (int accepted;
                     (accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    epoll_event event{};
                    event.events = EPOLLIN;
                    event.data.fd = accepted;
                    ::epoll_ctl(set, EPOLL_CTL_ADD, accepted, &event);
                    WriteAll(report, "a", 1);
                }
                continue;
            }
            char buffer[256];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ::close(fd);
        }
    }
}

void BM_IdleSessions_epoll(benchmark::State& state) {
    ServerProcess server(ServeEpoll);
    if (server.Port() == 0) {
        state.SkipWithError("the epoll server does not listen");
        return;
    }
    const Figures atRest = server.Now();
    std::vector<int> clients;
    for (auto _ : state) {
        for (int i = 0; i < kConnections; ++i) {
            const int fd = Connect(server.Port());
            if (fd < 0) break;
            clients.push_back(fd);
        }
        std::vector<char> accepted(clients.size());
        if (clients.size() != kConnections || !ReadAll(server.Report(), accepted.data(), accepted.size())) {
            state.SkipWithError("the epoll server did not take every connection");
            break;
        }
        state.PauseTiming();
        SetCounters(state, atRest, server.Now());
        CloseAll(clients);
        state.ResumeTiming();
    }
    CloseAll(clients);
}
BENCHMARK(BM_IdleSessions_epoll)
    ->Name("BM_IdleSessions/epoll")
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
