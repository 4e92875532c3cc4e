// Named pipes of the platform layer (message boundaries, flow control and
// reader acknowledgements over a Unix socket) against a raw Unix socketpair:
// a 1 KiB request and reply between two threads, and 1 MiB messages one way.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

// Both transports use these sizes, so korvo and unix move the same payload per iteration.
constexpr std::size_t kRequest = 1024;
constexpr std::size_t kBigMessage = 1024 * 1024;

// The process id keeps two runs at the same time from opening each other's pipe, and `what`
// separates the pairs within one process. Widening char by char is enough because the name is
// plain ASCII.
std::u16string BenchPipeName(const char* what) {
    std::string s = std::string("\\\\.\\pipe\\korvo-bench-") + what + "-" + std::to_string(getpid());
    return std::u16string(s.begin(), s.end());
}

// A connected pair of pipe ends (synchronous handles, message mode both ways).
struct PipePair {
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;

    // The server end has to exist first, because the client opens it with OPEN_EXISTING. One
    // thread can make both ends, since the open succeeds before ConnectNamedPipe is called. A
    // failure returns early with a handle still invalid, which ok() reports.
    explicit PipePair(const char* what) {
        std::u16string name = BenchPipeName(what);
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) return;
        client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client == INVALID_HANDLE_VALUE) return;
        // A client handle starts in byte read mode whatever the pipe's type. Without this switch a
        // read could stop at no message boundary, and ReadWhole relies on getting one message per
        // call.
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
        ConnectNamedPipe(server, nullptr);  // ERROR_PIPE_CONNECTED
    }
    // A benchmark that closes the client early sets it back to INVALID_HANDLE_VALUE, so the handle
    // is not closed twice here.
    ~PipePair() {
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
    }
    bool ok() const { return server != INVALID_HANDLE_VALUE && client != INVALID_HANDLE_VALUE; }
};

// One ReadFile is one message, so no loop is needed. A message larger than buf makes the call fail
// and gives false; a shorter one still counts as success, since `got` is not compared with the
// size.
bool ReadWhole(HANDLE h, std::vector<char>& buf) {
    DWORD got = 0;
    return ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) != FALSE;
}

bool WriteWhole(HANDLE h, const std::vector<char>& buf) {
    DWORD put = 0;
    return WriteFile(h, buf.data(), static_cast<DWORD>(buf.size()), &put, nullptr) != FALSE;
}

// A stream socket keeps no message boundaries, so one recv may bring only part. If 1,048,576 bytes
// are wanted and 200,000 arrive, p moves on by 200,000 and 848,576 remain. Zero from recv means
// the peer has shut down, and ends the loop as an error does.
bool RecvAll(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool SendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return. The throughput teardown
        // relies on it: otherwise SIGPIPE would end the process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void BM_PipeRoundTrip_korvo(benchmark::State& state) {
    PipePair pair("rt");
    if (!pair.ok()) {
        state.SkipWithError("cannot connect the pipe");
        return;
    }
    std::thread echo([&] {
        std::vector<char> buf(kRequest);
        while (ReadWhole(pair.server, buf) && WriteWhole(pair.server, buf)) {
        }
    });
    std::vector<char> request(kRequest, 'q'), reply(kRequest);
    for (auto _ : state) {
        // Leaves by break, not return, so that the teardown below still runs: destroying a thread
        // that was not joined terminates the process.
        if (!WriteWhole(pair.client, request) || !ReadWhole(pair.client, reply)) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    CloseHandle(pair.client);  // ends the echo thread's read
    pair.client = INVALID_HANDLE_VALUE;
    echo.join();
    // Request and reply both count: 1,000 iterations give 2,048,000 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRequest));
}
// Half of the work runs on the echo thread, which the main thread's CPU time would miss, so
// wall-clock time is used.
BENCHMARK(BM_PipeRoundTrip_korvo)->Name("BM_PipeRoundTrip/korvo")->UseRealTime();

void BM_PipeRoundTrip_unix(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([&] {
        std::vector<char> buf(kRequest);
        while (RecvAll(sv[1], buf.data(), kRequest) && SendAll(sv[1], buf.data(), kRequest)) {
        }
    });
    std::vector<char> request(kRequest, 'q'), reply(kRequest);
    for (auto _ : state) {
        if (!SendAll(sv[0], request.data(), kRequest) || !RecvAll(sv[0], reply.data(), kRequest)) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    // Shutdown wakes the echo thread's recv with 0. The descriptors are closed only after the
    // join, so the thread never works on a number that has been closed.
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kRequest));
}
BENCHMARK(BM_PipeRoundTrip_unix)->Name("BM_PipeRoundTrip/unix")->UseRealTime();

void BM_PipeThroughput_korvo(benchmark::State& state) {
    PipePair pair("tp");
    if (!pair.ok()) {
        state.SkipWithError("cannot connect the pipe");
        return;
    }
    std::thread writer([&] {
        std::vector<char> message(kBigMessage, 'm');
        // The writer runs ahead of the timed loop and is held back only by the pipe's flow
        // control, so an iteration is one whole message taken out.
        while (WriteWhole(pair.server, message)) {
        }
    });
    std::vector<char> buf(kBigMessage);
    for (auto _ : state) {
        if (!ReadWhole(pair.client, buf)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    CloseHandle(pair.client);  // the writer's next write fails
    pair.client = INVALID_HANDLE_VALUE;
    writer.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigMessage));
}
BENCHMARK(BM_PipeThroughput_korvo)->Name("BM_PipeThroughput/korvo")->UseRealTime();

void BM_PipeThroughput_unix(benchmark::State& state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread writer([&] {
        std::vector<char> message(kBigMessage, 'm');
        while (SendAll(sv[1], message.data(), kBigMessage)) {
        }
    });
    std::vector<char> buf(kBigMessage);
    for (auto _ : state) {
        if (!RecvAll(sv[0], buf.data(), kBigMessage)) {
            state.SkipWithError("the read failed");
            break;
        }
    }
    // The writer may be blocked in send with the socket buffer full; shutting down this end makes
    // that send fail, and only then can the join return.
    shutdown(sv[0], SHUT_RDWR);
    writer.join();
    close(sv[0]);
    close(sv[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigMessage));
}
BENCHMARK(BM_PipeThroughput_unix)->Name("BM_PipeThroughput/unix")->UseRealTime();

}  // namespace
