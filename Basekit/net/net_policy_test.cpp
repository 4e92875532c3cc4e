// Network policy, performance flags, tuning calls, address texts, the
// connection pool's entries and acknowledgements.
#include "Basekit/net/net_policy.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/make_shared.hpp>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include "Basekit/exc/special_exc.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/io/devices/io_dev_pool.h"
#include "Basekit/io/devices/mem_dev.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/net_test_util.h"
#include "Basekit/net/socket_ip.h"
#include "Pal/winsock/winsock_faults.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;

namespace {

// The same family-17 address is treated in two ways: GetAddressText returns the error text as its
// result, while GetIpAddressText throws an exception carrying that text.
TEST(NetPolicy, AddressTextsBracketIpv6Only) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(6163);
    six.sin6_addr.s6_addr[15] = 1;
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = htons(6163);
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(io::net::GetAddressText(reinterpret_cast<sockaddr*>(&six)), "[::1]:6163");
    EXPECT_EQ(io::net::GetAddressText(reinterpret_cast<sockaddr*>(&four)), "127.0.0.1:6163");
    EXPECT_EQ(io::net::GetIpAddressText(reinterpret_cast<sockaddr*>(&four)), "127.0.0.1");
    sockaddr other{};
    other.sa_family = 17;
    EXPECT_EQ(io::net::GetAddressText(&other), "Unknown address family: '17'");
    EXPECT_EQ(WhatOf([&] { io::net::GetIpAddressText(&other); }), "Unknown address family: '17'");
}

// The flags word starts at byte 672, which is bit 5376, so category 5377 is bit 1 and category
// 5405, the last of the 29, is bit 29.
TEST(NetPolicy, PerformanceFlagsNeedTheWholeCategorySet) {
    io::net::SNetPerfEventFlags flags;
    {
        // Each capture empties the global configuration when its block ends, so the two sets of
        // categories do not mix.
        net_testing::ScopedPerfCapture perf({5000});  // a set of 20 groups: shorter than 704 bytes
        io::net::LoadNetPerfEventFlags(flags);
        EXPECT_EQ(std::count(flags.flags.begin(), flags.flags.end(), true), 0);
    }
    {
        net_testing::ScopedPerfCapture perf({5377, 5390, 5405, 5406});
        io::net::LoadNetPerfEventFlags(flags);
        EXPECT_TRUE(flags.Has(5377));
        EXPECT_TRUE(flags.Has(5390));
        EXPECT_TRUE(flags.Has(5405));
        EXPECT_FALSE(flags.Has(5378));
        // 5406 - 5377 is 29, equal to kNetPerfCount, so Has() refuses it before indexing the
        // array.
        EXPECT_FALSE(flags.Has(5406));  // past the network family
        EXPECT_EQ(std::count(flags.flags.begin(), flags.flags.end(), true), 3);
    }
}

TEST(NetPolicy, TuningCallsAndTheirFailures) {
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(io::net::GetSocketAddressFamily(s), AF_INET6);
    EXPECT_NO_THROW(io::net::SetTcpKeepAlive(s));
    EXPECT_NO_THROW(io::net::SetLowPriorityHint(s));
    io::net::SetTcpNoDelay(s);

    logging::scoped_log_capture_t log;
    // The short form follows the options, which leave the switch off here, so it only logs. The
    // second form is given the switch and goes on to the platform call.
    io::net::EnableLoopbackFastPath(s);
    io::net::EnableLoopbackFastPath(s, true);
    EXPECT_NE(log.text().find("SIO_LOOPBACK_FAST_PATH is disabled in configuration"), std::string::npos);
    EXPECT_NE(log.text().find("SIO_LOOPBACK_FAST_PATH is not supported by either transport provider or platform"),
              std::string::npos);

    using pal::winsock::WinsockCall;
    // WSAENOBUFS is 10055, the number in the texts below. The fault has to outlast all four calls
    // that follow, so it stays until ClearWinsockFaults removes it.
    pal::winsock::InjectWinsockFault(WinsockCall::Ioctl, WSAENOBUFS, -1);
    EXPECT_EQ(WhatOf([&] { io::net::SetTcpKeepAlive(s); }),
              "Unable to update socket keep-alive settings. Error code: [10055].");
    EXPECT_EQ(WhatOf([&] { io::net::EnableLoopbackFastPath(s, true); }),
              "Unable to set SIO_LOOPBACK_FAST_PATH socket control. Error code: [10055].");
    EXPECT_NO_THROW(io::net::TryEnableLoopbackFastPath(s));
    io::net::TrySetLowPriorityHint(s);
    EXPECT_NE(log.text().find("Unable to set SIO_PRIORITY_HINT socket control. Error code: [10055]."),
              std::string::npos);
    pal::winsock::ClearWinsockFaults();
    closesocket(s);
    EXPECT_THROW(io::net::GetSocketAddressFamily(s), exc::win_sys_exc_t);
}

TEST(NetPolicy, AnUnsupportedFamilyFallsBackToIpv4) {
    // Only one socket call is made to fail, the one for family 23 (AF_INET6), so the second
    // attempt with AF_INET can succeed. The fallback depends on noFamilyFallback being false, its
    // default.
    pal::winsock::InjectWinsockFault(pal::winsock::WinsockCall::Socket, WSAEAFNOSUPPORT, 1, u"23");
    api::CSocketIP socket;
    EXPECT_FALSE(socket.IsIpv6());
    EXPECT_EQ(io::net::GetSocketAddressFamily(socket.GetSocket()), AF_INET);
    pal::winsock::ClearWinsockFaults();
}

TEST(ConnectionPool, APushReplacesTheEntryOfItsId) {
    io::io_dev_pool_t pool(nullptr, 3);
    std::array<std::uint8_t, 16> id{};
    id[0] = 0x80;
    auto first = boost::make_shared<io::mem_dev_t>();
    auto second = boost::make_shared<io::mem_dev_t>();
    pool.Push(id, first, io::kConnectionTransport);
    pool.Push(id, second, io::kConnectionTrafficControl);
    std::int32_t type = -1;
    io::io_dev_ptr device;
    ASSERT_TRUE(pool.Find(id, type, device));
    EXPECT_EQ(type, io::kConnectionTrafficControl);
    EXPECT_EQ(device, second);
    id[0] = 0;
    EXPECT_FALSE(pool.Find(id, type, device));

    EXPECT_STREQ(io::GetConnectionTypeName(0), "transport");
    EXPECT_STREQ(io::GetConnectionTypeName(1), "traffic control");
    EXPECT_STREQ(io::GetConnectionTypeName(2), "unknown");
    EXPECT_STREQ(io::GetConnectionTypeName(-1), "unknown");
}

// A device that records its close.
class ClosedFlagDev : public io::mem_dev_t, public io::closeable_dev_t {
public:
    explicit ClosedFlagDev(std::vector<int>& closed, int name) : closed_(closed), name_(name) {}
    void close() override { closed_.push_back(name_); }

private:
    // Held by reference, so the vector must outlive the device; the test below declares it before
    // the pools, which are therefore destroyed first.
    std::vector<int>& closed_;
    int name_;
};

// Age counts from the last push of an id. After 1, 2, 3 and a second push of 1 the order is 2, 3,
// 1; pushing 4 closes 2 and pushing 5 closes 3, which leaves 1, 4, 5.
TEST(ConnectionPool, AFullPoolClosesAndDropsTheOldestConnection) {
    std::vector<int> closed;
    io::io_dev_pool_t pool(nullptr, 0, 3);
    auto id = [](std::uint8_t n) {
        std::array<std::uint8_t, 16> bytes{};
        bytes[15] = n;
        return bytes;
    };
    for (std::uint8_t n = 1; n <= 3; ++n) pool.Push(id(n), boost::make_shared<ClosedFlagDev>(closed, n), 0);
    pool.Push(id(1), boost::make_shared<ClosedFlagDev>(closed, 11), 0);  // a replacement is pushed anew
    // Replacing an entry does not close the device it held: neither 1 nor 11 has been recorded.
    EXPECT_TRUE(closed.empty());
    pool.Push(id(4), boost::make_shared<ClosedFlagDev>(closed, 4), 0);  // 2 is now the oldest
    pool.Push(id(5), boost::make_shared<ClosedFlagDev>(closed, 5), 0);  // then 3
    EXPECT_EQ(closed, (std::vector<int>{2, 3}));
    std::int32_t type = 0;
    io::io_dev_ptr device;
    for (std::uint8_t n : {1, 4, 5}) EXPECT_TRUE(pool.Find(id(n), type, device)) << int(n);
    for (std::uint8_t n : {2, 3}) EXPECT_FALSE(pool.Find(id(n), type, device)) << int(n);

    // A limit of 0 means no limit. The 100 devices write to the same vector, so a size still at 2
    // shows that none of them was closed.
    io::io_dev_pool_t unbounded(nullptr, 0, 0);
    for (std::uint8_t n = 1; n <= 100; ++n) unbounded.Push(id(n), boost::make_shared<ClosedFlagDev>(closed, n), 0);
    EXPECT_TRUE(unbounded.Find(id(1), type, device));
    EXPECT_EQ(closed.size(), 2u);
}

// Acknowledgement bytes written by Python's struct module from the code table.
std::string Packed(const std::string& expression) {
    std::string out;
    // The expression sits inside a double-quoted shell argument, so it may use single quotes only.
    // The bytes come back as hex digits, so zero bytes need no special care in the captured text.
    EXPECT_EQ(
        korvo::test::RunCommand("python3 -c \"import struct,sys; sys.stdout.write((" + expression + ").hex())\"", out),
        0);
    std::string bytes;
    // Two digits make one byte: "feffffff" becomes FE FF FF FF, which is -2 as a little-endian
    // 32-bit number. A lone last digit would be skipped.
    for (std::size_t i = 0; i + 1 < out.size(); i += 2)
        bytes += static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16));
    return bytes;
}

io::binary_stream_tt StreamOf(const std::string& bytes) {
    auto array = boost::make_shared<io::byte_array_t>();
    for (char c : bytes) array->push_back(static_cast<std::uint8_t>(c));
    return io::mem_stream_t(array);
}

// A frame starts with a little-endian 32-bit code. -1 is success, -2 is followed by a length and a
// text, and -4 has an error number before the length. Codes such as 0 and 7 are refused with the
// code in the text.
TEST(Acknowledgements, EachCodeIsReadAsTheTableSays) {
    struct Case {
        std::string bytes;
        std::string text;
        std::int32_t code;
    };
    const Case cases[] = {
        {Packed("struct.pack('<i', -1)"), "", 0},
        {Packed("struct.pack('<iI', -2, 5) + b'nope!'"), "nope!", 0},
        {Packed("struct.pack('<iI', -2, 0)"), "", 0},
        {Packed("struct.pack('<iiI', -4, 1326, 6) + b'denied'"), "denied", 1326},
        {Packed("struct.pack('<i', 0)"), "Unknown acknowledge code: [0].", 0},
        {Packed("struct.pack('<i', 7)"), "Unknown acknowledge code: [7].", 0},
    };
    for (const auto& c : cases) {
        auto stream = StreamOf(c.bytes);
        try {
            io::ReceiveAck(stream);
            EXPECT_EQ(c.text, "");
        } catch (const exc::CRemoteExc& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.code(), c.code);
        } catch (const exc::exc_base_t& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // -3 has the same layout as -2 but its own exception type, so a caller can tell a duplicate
    // from other errors.
    auto exists = StreamOf(Packed("struct.pack('<iI', -3, 3) + b'dup'"));
    EXPECT_THROW(io::ReceiveAck(exists), exc::CAlreadyExistsExc);
    // The length promises 9 bytes and 3 follow: the read must fail instead of returning a
    // shortened text.
    auto shortText = StreamOf(Packed("struct.pack('<iI', -2, 9) + b'abc'"));
    EXPECT_THROW(io::ReceiveAck(shortText), exc::exc_base_t);
}

TEST(Acknowledgements, SentAcknowledgementsMatchTheTable) {
    // A zero pause keeps the two negative acknowledgements below from delaying the test. The
    // setting outlives the test, so the last line sets it to 2000 ms.
    io::SetNegativeAckPause(std::chrono::milliseconds(0));
    io::mem_stream_t out;
    io::SendPositiveAck(out);
    io::SendNegativeAck(out, "bad id");
    io::SendNegativeAck(out, "");
    const auto buffer = out.get_buffer();
    const std::string written(buffer->begin(), buffer->end());
    EXPECT_EQ(written,
              Packed("struct.pack('<i', -1) + struct.pack('<iI', -2, 6) + b'bad id' + struct.pack('<iI', -2, 0)"));
    io::SetNegativeAckPause(std::chrono::milliseconds(2000));
}

}  // namespace
