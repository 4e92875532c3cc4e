#include "HostSim/frameserver/frame_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSim/protocol/messages.h"
#include "tests/support/test_support.h"

namespace hostsim {
namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

std::string Header(std::uint32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return out;
}

std::string Frame(std::string_view payload) {
    return Header(static_cast<std::uint32_t>(payload.size())).append(payload);
}

// What the sessions of a test share: counts of what they were asked, and a
// gate that "wait" requests and AfterReply stop at until it opens.
struct Board {
    std::mutex mu;
    std::condition_variable cv;
    int answers = 0;
    int waiting = 0;
    int afterReplies = 0;
    int shutdowns = 0;
    bool open = false;

    void Open() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    // Waits until `done` holds; false after the deadline.
    template <class F>
    bool Until(F done) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, kDeadline, done);
    }
};

// Answers "<tag>:<number of the request on this connection>:<request>";
// refuses "refuse"; answers "big" with a MiB; stops at the gate on "wait"
// before answering, and on "hold" after its reply went out.
class TestSession final : public FrameSession {
public:
    TestSession(std::string tag, Board& board) : tag_(std::move(tag)), board_(board) {}

    bool Answer(std::string_view request, std::string& reply) override {
        {
            std::lock_guard<std::mutex> lock(board_.mu);
            ++board_.answers;
            board_.cv.notify_all();
        }
        if (request == "refuse") return false;
        if (request == "wait") board_.Pass();
        hold_ = request == "hold";
        reply = request == "big" ? std::string(1u << 20, 'x')
                                 : tag_ + ":" + std::to_string(++count_) + ":" + std::string(request);
        return true;
    }

    void AfterReply() override {
        {
            std::lock_guard<std::mutex> lock(board_.mu);
            ++board_.afterReplies;
            board_.cv.notify_all();
        }
        if (hold_) board_.Pass();
    }

private:
    std::string tag_;
    Board& board_;
    int count_ = 0;
    bool hold_ = false;
};

// A raw peer: a stream socket whose reads give up after the deadline.
class Peer {
public:
    explicit Peer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connected() const { return connected_; }
    bool Send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void EndWriting() { ::shutdown(fd_, SHUT_WR); }
    // One reply frame; empty with `ok` false when the stream ends first.
    std::string Reply(bool& ok) {
        std::string payload;
        ok = wire::ReadFrame(fd_, payload);
        return payload;
    }
    std::string Reply() {
        bool ok = false;
        std::string payload = Reply(ok);
        EXPECT_TRUE(ok) << "no reply";
        return payload;
    }
    // Reads to the end of the stream: the bytes read, or "<timed out>".
    std::string Rest() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return "<timed out>";
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class FrameServerTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return root_.Path() + "/run/frames/" + name + ".sock"; }

    FrameServer::Endpoint EndpointOf(const std::string& tag) {
        return {PathOf(tag), [this, tag] { return std::make_unique<TestSession>(tag, board_); }};
    }

    std::unique_ptr<FrameServer> Make(std::vector<std::string> tags) {
        std::vector<FrameServer::Endpoint> endpoints;
        for (const auto& tag : tags) endpoints.push_back(EndpointOf(tag));
        return std::make_unique<FrameServer>(std::move(endpoints), [this] {
            {
                std::lock_guard<std::mutex> lock(board_.mu);
                ++board_.shutdowns;
            }
            board_.Open();
        });
    }

    std::unique_ptr<FrameServer> Started(std::vector<std::string> tags) {
        auto server = Make(std::move(tags));
        std::string error;
        EXPECT_TRUE(server->Start(error)) << error;
        return server;
    }

    korvo::test::ScopedHostRoot root_;
    Board board_;
};

// A peer written from the frame's layout (a little-endian u32 length, then the
// payload): frames sent together, one sent byte by byte, an empty one, and a
// second connection on the other socket, whose session is its own.
constexpr char kPythonPeer[] = R"PY(
import socket, struct, sys
def frame(b):
    return struct.pack('<I', len(b)) + b
def exact(s, n):
    out = b''
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError('the server hung up')
        out += chunk
    return out
def reply(s):
    (n,) = struct.unpack('<I', exact(s, 4))
    return exact(s, n)
def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(path)
    return s
a = connect(sys.argv[1])
a.sendall(frame(b'one') + frame(b'two'))
for byte in frame(b'three'):
    a.sendall(bytes([byte]))
a.sendall(frame(b''))
got = [reply(a) for _ in range(4)]
b = connect(sys.argv[2])
b.sendall(frame('caf\u00e9'.encode('utf-8')))
got.append(reply(b))
a.sendall(frame(b'four'))
got.append(reply(a))
sys.stdout.write('|'.join(g.decode('utf-8') for g in got))
)PY";

TEST_F(FrameServerTest, APeerWrittenFromTheLayoutGetsOneReplyFrameForEachFrame) {
    auto server = Started({"a", "b"});
    const std::string script = root_.Path() + "/peer.py";
    std::ofstream(script) << kPythonPeer;
    std::string out;
    ASSERT_EQ(korvo::test::RunCommand("python3 '" + script + "' '" + PathOf("a") + "' '" + PathOf("b") + "'", out), 0)
        << out;
    EXPECT_EQ(out, "a:1:one|a:2:two|a:3:three|a:4:|b:1:caf\xC3\xA9|a:5:four");
}

TEST_F(FrameServerTest, APeerThatBreaksTheFramingIsCutOffAndTheOthersGoOn) {
    auto server = Started({"a"});
    Peer other(PathOf("a"));
    ASSERT_TRUE(other.Connected());
    ASSERT_TRUE(other.Send(Frame("first")));
    EXPECT_EQ(other.Reply(), "a:1:first");
    const struct {
        const char* what;
        std::string bytes;
        std::string answered;  // what comes back before the end
    } cases[] = {
        {"a length one beyond the limit", Header(wire::kMaxFrame + 1) + "abc", ""},
        {"the largest length", Header(0xFFFFFFFF), ""},
        {"an end inside the length", std::string("\x03\x00", 2), ""},
        {"an end inside the payload", Header(10) + "abc", ""},
        {"a request its session refuses", Frame("refuse"), ""},
        {"a refused request after an answered one", Frame("x") + Frame("refuse") + Frame("y"), Frame("a:1:x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(PathOf("a"));
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.Send(c.bytes));
        peer.EndWriting();
        EXPECT_EQ(peer.Rest(), c.answered);
    }
    ASSERT_TRUE(other.Send(Frame("second")));
    EXPECT_EQ(other.Reply(), "a:2:second");
}

TEST_F(FrameServerTest, AfterReplyRunsOnceTheReplyIsOut) {
    auto server = Started({"a"});
    Peer peer(PathOf("a"));
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Send(Frame("hold")));
    // The session holds in AfterReply until the gate opens: its reply must be readable meanwhile.
    EXPECT_EQ(peer.Reply(), "a:1:hold");
    EXPECT_TRUE(board_.Until([&] { return board_.waiting == 1 && board_.afterReplies == 1; }));
    board_.Open();
    ASSERT_TRUE(peer.Send(Frame("next")));
    EXPECT_EQ(peer.Reply(), "a:2:next");
    EXPECT_TRUE(board_.Until([&] { return board_.afterReplies == 2; }));
}

TEST_F(FrameServerTest, StopEndsWhilePeersHangAndSessionsWait) {
    auto server = Started({"a", "b"});
    std::vector<std::unique_ptr<Peer>> peers;
    auto peer = [&](const std::string& tag, const std::string& bytes) {
        peers.push_back(std::make_unique<Peer>(PathOf(tag)));
        EXPECT_TRUE(peers.back()->Connected());
        if (!bytes.empty()) {
            EXPECT_TRUE(peers.back()->Send(bytes));
        }
    };
    peer("a", "");                          // connected, silent
    peer("b", std::string("\x05\x00", 2));  // half a length
    peer("a", Header(100) + "abc");         // a payload cut short, the stream kept open
    peer("b", Frame("big"));                // a MiB reply it never reads
    peer("a", Frame("wait"));               // its session waits until the shutdown
    ASSERT_TRUE(board_.Until([&] { return board_.answers == 2 && board_.waiting == 1; }));

    std::promise<void> stopped;
    std::thread stopper([&] {
        server->Stop();
        stopped.set_value();
    });
    const bool ended = stopped.get_future().wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(ended) << "Stop hung";
    if (!ended) {
        // Lets a hung Stop end, so that the failure is reported.
        board_.Open();
        for (auto& p : peers) p->Close();
    }
    stopper.join();
    EXPECT_EQ(board_.shutdowns, 1);
    EXPECT_FALSE(std::filesystem::exists(PathOf("a")));
    EXPECT_FALSE(std::filesystem::exists(PathOf("b")));
    for (std::size_t i = 0; ended && i < peers.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string rest = peers[i]->Rest();
        EXPECT_NE(rest, "<timed out>");
        EXPECT_LE(rest.size(), 4 + (1u << 20)) << "at most the reply it did not read";
    }
    server->Stop();
    EXPECT_EQ(board_.shutdowns, 1);
}

TEST_F(FrameServerTest, StartReplacesAStaleSocketRefusesALiveOneAndLeavesNothingWhenItFails) {
    // What a crashed server leaves behind.
    std::filesystem::create_directories(std::filesystem::path(PathOf("a")).parent_path());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, PathOf("a").c_str(), PathOf("a").size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto live = Started({"a"});
    Peer peer(PathOf("a"));
    ASSERT_TRUE(peer.Connected());

    const std::string tooLong = root_.Path() + "/" + std::string(200, 'x') + ".sock";
    const struct {
        const char* what;
        std::vector<FrameServer::Endpoint> endpoints;
        std::string error;
    } cases[] = {
        {"a live server", {EndpointOf("a")}, "a HostSim process already serves " + PathOf("a")},
        {"a live server on the second socket",
         {EndpointOf("b"), EndpointOf("a")},
         "a HostSim process already serves " + PathOf("a")},
        {"a path too long", {EndpointOf("c"), {tooLong, nullptr}}, "socket path too long: " + tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FrameServer server(c.endpoints, [] {});
        std::string error;
        EXPECT_FALSE(server.Start(error));
        EXPECT_EQ(error, c.error);
        // The sockets it made before the failure are gone again.
        EXPECT_FALSE(std::filesystem::exists(PathOf("b")));
        EXPECT_FALSE(std::filesystem::exists(PathOf("c")));
    }
    ASSERT_TRUE(peer.Send(Frame("still")));
    EXPECT_EQ(peer.Reply(), "a:1:still");
}

}  // namespace
}  // namespace hostsim
