#include "HostSim/fctport/port_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "HostSim/protocol/messages.h"

namespace {

namespace wire = hostsim::fct::wire;

// Replies are written by the frame writer, as the port server writes them, and read
// back by the reader that puts their bytes straight into a buffer.
class PortReplies : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    void Send(std::int32_t hr, const std::string& bytes) {
        ASSERT_TRUE(hostsim::wire::WriteFrame(fds_[0], wire::EncodeReply(hr, bytes)));
    }
    void SendRaw(const std::string& bytes) { ASSERT_EQ(::write(fds_[0], bytes.data(), bytes.size()), bytes.size()); }

    int fds_[2] = {-1, -1};
};

TEST_F(PortReplies, BytesThatFitComeIntoTheBufferOthersAreReadPast) {
    const struct {
        const char* name;
        std::int32_t hr;
        std::string bytes;
        std::size_t capacity;
        bool taken;
    } cases[] = {
        {"fits", 0, "abcdef", 8, true},
        {"fits exactly", 1, "abcdefgh", 8, true},
        {"nothing", 0, "", 8, true},
        {"larger than the buffer", 0, std::string(10000, 'x'), 8, false},
        {"refused with bytes", static_cast<std::int32_t>(0x80070057), "zz", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.hr, c.bytes);
        Send(0, "next");  // the frame after it is read whole: nothing of the first is left behind
        std::string out(c.capacity, '.');
        std::int32_t hr = -1;
        std::size_t size = 0;
        ASSERT_TRUE(wire::ReadReply(fds_[1], hr, out.data(), out.size(), size));
        EXPECT_EQ(hr, c.hr);
        EXPECT_EQ(size, c.bytes.size());
        EXPECT_EQ(out,
                  c.taken ? c.bytes + std::string(c.capacity - c.bytes.size(), '.') : std::string(c.capacity, '.'));
        ASSERT_TRUE(wire::ReadReply(fds_[1], hr, out.data(), out.size(), size));
        EXPECT_EQ(out.substr(0, size), "next");
    }
}

TEST_F(PortReplies, MalformedAndCutFramesEndTheReading) {
    const std::string cases[] = {
        std::string("\x03\x00\x00\x00"
                    "abc",
                    7),                      // shorter than its HRESULT
        std::string("\xFF\xFF\xFF\xFF", 4),  // beyond the largest frame
        std::string("\x0A\x00\x00\x00"
                    "\x00\x00\x00\x00"
                    "ab",
                    10),             // cut off: the peer ends
        std::string("\x02\x00", 2),  // a cut length
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        TearDown();
        SetUp();
        SendRaw(bytes);
        ::shutdown(fds_[0], SHUT_WR);
        char out[16];
        std::int32_t hr = 0;
        std::size_t size = 0;
        EXPECT_FALSE(wire::ReadReply(fds_[1], hr, out, sizeof out, size));
    }
}

}  // namespace
