// One end of a pipe connection against a peer written in python3 from the frame
// table (pipe_peer.py): the answer to a message given up half-way, both ways.
#include "Pal/pipes/pipechannel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Pal/base/winerror.h"
#include "tests/support/test_support.h"

namespace {

using pal::pipes::Channel;

constexpr auto kLong = std::chrono::seconds(60);  // a wait that ends by what happens, never by its limit

// The python3 peer of one connection, which it makes to an abstract socket of this test.
class PythonPeer {
public:
    explicit PythonPeer(const std::string& scenario) {
        const std::string name = "korvo-pipe-peer-" + std::to_string(getpid()) + "-" + scenario;
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), size), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        const std::string script = (std::filesystem::path(__FILE__).parent_path() / "pipe_peer.py").string();
        const std::string command = "python3 '" + script + "' '" + name + "' " + scenario;
        output_ = std::async(std::launch::async, [command] { return korvo::test::RunTool(command); });
    }
    ~PythonPeer() { close(listener_); }

    // The end of this process, once the peer has connected.
    std::shared_ptr<Channel> Accept() {
        pollfd pfd{listener_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kLong).count())) != 1) return nullptr;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : Channel::Start(fd, Channel::Options{});
    }
    std::string Output() { return output_.get(); }

private:
    int listener_ = -1;
    std::future<std::string> output_;
};

DWORD Status(const OVERLAPPED& ov) { return static_cast<DWORD>(pal::OverlappedStatus(&ov)); }

// A synchronous message-mode read of up to `size` bytes; its code, and the bytes in `out`.
DWORD ReadSome(Channel& ch, std::uint32_t size, std::string& out) {
    std::vector<char> buf(size);
    DWORD got = 0;
    const DWORD e = ch.Read(buf.data(), size, &got, nullptr, true, true);
    out.assign(buf.data(), got);
    return e;
}

DWORD WriteText(Channel& ch, const std::string& text) {
    DWORD put = 0;
    return ch.Write(text.data(), static_cast<DWORD>(text.size()), &put, nullptr, true);
}

std::string PeerPattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// A write cancelled after a part of its message went out ends only when the peer has
// answered its Abort, and the peer answers only after the next message here: until then
// the write stays pending.
TEST(PipeChannel, AWriteCancelledHalfWayEndsWhenThePeerHasDroppedItsPart) {
    PythonPeer peer("cancelled-write");
    auto ch = peer.Accept();
    ASSERT_TRUE(ch);
    const std::string big(3 * 1024 * 1024, 'b');
    OVERLAPPED ov{};
    DWORD n = 0;
    ASSERT_EQ(ch->Write(big.data(), static_cast<DWORD>(big.size()), &n, &ov, false), ERROR_IO_PENDING);
    ASSERT_TRUE(ch->Cancel(&ov));
    EXPECT_EQ(Status(ov), STATUS_PENDING) << "ended before the peer dropped its part";
    EXPECT_EQ(WriteText(*ch, "mark"), 0u);
    pal::pipes::WaitOverlapped(&ov, std::chrono::steady_clock::now() + kLong);
    EXPECT_EQ(Status(ov), ERROR_OPERATION_ABORTED);
    ch->Close();
    EXPECT_EQ(peer.Output(), "message of 3145728 given up after a part\nthen mark\neof\n");
}

// A peer that never answers the Abort of a write cancelled half-way is taken as
// hung once the wait for its answer passes: the write ends and the connection
// breaks, so that nothing of the message can be read after the write's result.
TEST(PipeChannel, APeerThatNeverAnswersAnAbortBreaksTheConnectionAtItsDeadline) {
    pal::pipes::SetAbortAnswerWait(std::chrono::milliseconds(200));
    PythonPeer peer("silent-after-abort");
    auto ch = peer.Accept();
    ASSERT_TRUE(ch);
    const std::string big(3 * 1024 * 1024, 'b');
    OVERLAPPED ov{};
    DWORD n = 0;
    ASSERT_EQ(ch->Write(big.data(), static_cast<DWORD>(big.size()), &n, &ov, false), ERROR_IO_PENDING);
    ASSERT_TRUE(ch->Cancel(&ov));
    pal::pipes::WaitOverlapped(&ov, std::chrono::steady_clock::now() + kLong);
    EXPECT_EQ(Status(ov), ERROR_OPERATION_ABORTED);
    EXPECT_NE(WriteText(*ch, "late"), 0u) << "the connection is still taken as whole";
    ch->Close();
    EXPECT_EQ(peer.Output(), "given up\neof\n");
    pal::pipes::SetAbortAnswerWait(std::chrono::seconds(30));
}

// A message its writer gives up is dropped here and the Abort answered at once, whether
// nothing of it was read yet or a read took a piece (that read's successor is told so once).
TEST(PipeChannel, AMessageGivenUpIsDroppedAndTheAbortAnswered) {
    struct Case {
        const char* scenario;
        bool partRead;
    };
    const Case cases[] = {{"abort-unread", false}, {"abort-after-part", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        PythonPeer peer(c.scenario);
        auto ch = peer.Accept();
        ASSERT_TRUE(ch);
        std::string got;
        std::string expected = "answered\neof\n";
        DWORD bytes = 0, total = 0, left = 0;
        if (c.partRead) {
            EXPECT_EQ(ReadSome(*ch, 1024, got), ERROR_MORE_DATA);
            EXPECT_EQ(got, PeerPattern(1024));
            // What is left of it is what its writer announced, though not all of that came.
            EXPECT_EQ(ch->Peek(nullptr, 0, true, bytes, total, left), 0u);
            EXPECT_EQ(left, 3000u - 1024u);
            EXPECT_EQ(WriteText(*ch, "took"), 0u);
        }
        // Once given up it counts for nothing: what is there to read is "next" alone, as soon as it came.
        const auto until = std::chrono::steady_clock::now() + kLong;
        for (;;) {
            ASSERT_EQ(ch->Peek(nullptr, 0, true, bytes, total, left), 0u);
            if (total == 4 || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(total, 4u);
        EXPECT_EQ(left, 4u);
        if (c.partRead) {
            EXPECT_EQ(ReadSome(*ch, 1024, got), ERROR_OPERATION_ABORTED);
            expected = "then took\n" + expected;
        }
        // Larger than the message given up: nothing of it ever completes this read.
        EXPECT_EQ(ReadSome(*ch, 4096, got), 0u);
        EXPECT_EQ(got, "next");
        ch->Close();
        EXPECT_EQ(peer.Output(), expected);
    }
}

}  // namespace
