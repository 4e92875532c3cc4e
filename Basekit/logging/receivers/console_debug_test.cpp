/*
 * Checks the receivers for the debugger and for standard output. The debugger receiver is driven
 * by registry values: a test writes them first, then creates the receiver, and reads the results
 * from the recorded debugger text and from a UDP socket on the loopback address. The standard
 * output test captures the stream around the receiver's whole life, because creation and
 * destruction write to it too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/logging/receivers/debug_output_log.h"
#include "Basekit/logging/receivers/stdout_log_file.h"
#include "tests/support/test_support.h"

namespace {

const std::u16string kExtKey = u"SOFTWARE\\Korvo\\Korvo NFS";

// Writes one value to the 32-bit registry view, creating the key if needed. A failed ASSERT leaves
// just this helper, so the calling test carries on.
void SetExt(const std::u16string& name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kExtKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}
void SetExtDword(const std::u16string& name, DWORD value) { SetExt(name, REG_DWORD, &value, sizeof value); }
void SetExtString(const std::u16string& name, const std::u16string& value) {
    SetExt(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

std::string DebuggerText() {
    // Binary mode keeps line endings as they were written. If the file cannot be opened the result
    // is an empty string.
    std::ifstream in(pal::DebugOutputPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UDP socket bound to an ephemeral loopback port.
class LoopbackListener {
public:
    LoopbackListener() {
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the system picks a free port, and getsockname
        // below finds out which. EXPECT is used because ASSERT cannot return from a constructor.
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        int len = sizeof a;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackListener() { closesocket(socket_); }
    std::uint16_t port() const { return port_; }
    // The next datagram, or "<none>" when none arrives in time.
    std::string Receive(int timeoutMs) {
        WSAPOLLFD p{socket_, POLLRDNORM, 0};
        if (WSAPoll(&p, 1, timeoutMs) != 1) return "<none>";
        // Large enough for the biggest UDP datagram, and static to keep 64 KiB off the stack. The
        // result is copied out before the next call reuses it.
        static char buf[65536];
        int n = recv(socket_, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

class DebugOutputTest : public ::testing::Test {
protected:
    korvo::test::ScopedHostRoot root_;
};

TEST_F(DebugOutputTest, WithoutSettingsOnlyTheDebuggerGetsTheEntry) {
    logging::scoped_log_capture_t capture;
    logging::receiver::COutputDebugStringLog log;
    log.write("first line\n");
    log.write("second line\n");
    EXPECT_FALSE(log.copy_enabled());
    EXPECT_EQ(DebuggerText(), "first line\nsecond line\n");
    // The process log must stay untouched: the receiver writes to the debugger, not back into the
    // log.
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.path(), "");
    EXPECT_EQ(log.line_ending(), "\n");
}

TEST_F(DebugOutputTest, EnabledCopyDefaultsToLoopbackPort37183) {
    SetExtDword(u"ExtLogEnabled", 1);
    logging::receiver::COutputDebugStringLog log;
    log.read_ext_log_settings();
    EXPECT_TRUE(log.copy_enabled());
    EXPECT_EQ(log.destination().sin_family, AF_INET);
    // Port and address are stored in network byte order, hence the conversions before comparing.
    EXPECT_EQ(ntohs(log.destination().sin_port), 37183);
    EXPECT_EQ(ntohl(log.destination().sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(DebugOutputTest, EachEntryIsOneDatagramToTheConfiguredPort) {
    LoopbackListener listener;
    SetExtDword(u"ExtLogEnabled", 1);
    SetExtString(u"ExtLogHost", u"127.0.0.1");
    // With port 50000 the stored value is 0x1C350, whose low 16 bits, 0xC350, are 50000 again.
    SetExtDword(u"ExtLogPort", 0x10000u | listener.port());  // only the low 16 bits count
    {
        auto receiver = std::make_shared<logging::receiver::COutputDebugStringLog>();
        auto log = std::make_shared<logging::log_t>(receiver);
        logging::log_section_t dbg("dbg", log);
        // Both lines belong to one entry, so a single Receive must return them together, each with
        // its own prefix.
        dbg.info("one\ntwo");
        const std::string datagram = listener.Receive(5000);
        EXPECT_NE(datagram.find("dbg      | one\n"), std::string::npos) << datagram;
        EXPECT_NE(datagram.find("dbg      | two\n"), std::string::npos) << datagram;
        EXPECT_EQ(datagram.back(), '\n');
        dbg.info("three");
        EXPECT_NE(listener.Receive(5000).find("| three\n"), std::string::npos);
    }
    // The network copy comes in addition to the debugger output and does not replace it.
    EXPECT_NE(DebuggerText().find("| three\n"), std::string::npos);
}

TEST_F(DebugOutputTest, DisabledCopySendsNothing) {
    LoopbackListener listener;
    SetExtDword(u"ExtLogEnabled", 0);
    SetExtDword(u"ExtLogPort", listener.port());
    logging::receiver::COutputDebugStringLog log;
    log.write("quiet\n");
    // Nothing is expected, so the test waits the full 100 ms; the other waits of 5000 ms end as
    // soon as a datagram arrives.
    EXPECT_EQ(listener.Receive(100), "<none>");
}

TEST(StdoutReceiver, WritesBetweenTwoBanners) {
    const std::string banner = std::string(74, '/') + "\n";
    // Capturing starts before the receiver exists, since its creation already writes the first
    // banner.
    testing::internal::CaptureStdout();
    {
        std::vector<std::string> messages;
        auto receiver = logging::receiver::create_stdout_receiver(messages);
        ASSERT_TRUE(receiver);
        EXPECT_TRUE(messages.empty());
        receiver->write("entry\n");
        EXPECT_EQ(receiver->line_ending(), "\n");
        EXPECT_EQ(receiver->size(), 0u);
    }
    // Read after the scope has closed, because the second banner is written when the receiver is
    // destroyed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), banner + "entry\n" + banner);
}

}  // namespace
