// The server's side of the reattach handshake against a python3 client
// written from the wire table, over real TCP.
#include "Basekit/net/reconnect/reattach_handshake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "Basekit/exc/special_exc.h"
#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "tests/support/fd_device.h"
#include "tests/support/test_support.h"

namespace {

using alglib::reconnect::force_close_exc_t;
using alglib::reconnect::unrecoverable_exc_t;

// Runs the python3 peer against one accepted connection; gives the device and, later, what the peer printed.
struct PythonPeer {
    int listener = -1;
    std::future<std::string> output;

    PythonPeer(int recoverable, int forced, const std::string& ack, std::int64_t last) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::string script = (std::filesystem::path(__FILE__).parent_path() / "reattach_peer.py").string();
        const std::string command = "python3 " + script + " " + std::to_string(ntohs(addr.sin_port)) + " " +
                                    std::to_string(recoverable) + " " + std::to_string(forced) + " '" + ack + "' " +
                                    std::to_string(last);
        output = std::async(std::launch::async, [command] { return korvo::test::RunTool(command); });
    }
    ~PythonPeer() { ::close(listener); }
    io::io_dev_ptr Accept() {
        return boost::make_shared<korvo::test::WholeFdDevice>(::accept(listener, nullptr, nullptr));
    }
};

struct HandshakeCase {
    const char* label;
    int serverRecoverable, serverForced, clientRecoverable, clientForced;
    const char* thrown;  // typeid name fragment; empty: the channel goes on
    const char* what;
};

class ReattachHandshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(ReattachHandshake, OutcomeAndAcknowledgements) {
    const HandshakeCase& c = GetParam();
    PythonPeer peer(c.clientRecoverable, c.clientForced, "pos", 0);
    auto device = peer.Accept();
    std::string what, type;
    try {
        alglib::reconnect::reattach_handshake(device, c.serverRecoverable != 0, c.serverForced != 0);
    } catch (const force_close_exc_t& e) {
        type = "force_close";
        what = e.what();
    } catch (const unrecoverable_exc_t& e) {
        type = "unrecoverable";
        what = e.what();
    }
    EXPECT_EQ(type, c.thrown);
    EXPECT_EQ(what, c.what);
    if (type.empty()) {
        const std::int64_t serial = 0;
        std::int64_t peerSerial = 0;
        device->Write(&serial, 8);  // the peer expects the serial exchange
        device->Read(&peerSerial, 8);
    }
    device.reset();
    const std::string out = peer.output.get();
    EXPECT_NE(out.find("server_recoverable=" + std::to_string(c.serverRecoverable)), std::string::npos) << out;
    EXPECT_NE(out.find("server_forced=" + std::to_string(c.serverForced)), std::string::npos) << out;
    EXPECT_NE(out.find("server_ack=-1"), std::string::npos) << "acknowledged also when the channel ends: " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ReattachHandshake,
    testing::Values(
        HandshakeCase{"both_go_on", 1, 0, 1, 0, "", ""},
        HandshakeCase{
            "client_forced", 1, 0, 1, 1, "force_close",
            "Connection was forcibly closed.\nConnection was forcibly closed after post-reconnect handshake."},
        HandshakeCase{
            "server_forced", 1, 1, 1, 0, "force_close",
            "Connection was forcibly closed.\nConnection was forcibly closed after post-reconnect handshake."},
        HandshakeCase{
            "forced_beats_unrecoverable", 0, 0, 0, 1, "force_close",
            "Connection was forcibly closed.\nConnection was forcibly closed after post-reconnect handshake."},
        HandshakeCase{"client_cannot_go_on", 1, 0, 0, 0, "unrecoverable",
                      "Connection was forcibly closed by remote peer.\nPost-reconnect handshake returned an error."},
        HandshakeCase{"server_cannot_go_on", 0, 0, 1, 0, "unrecoverable",
                      "Unrecoverable protocol error.\nPost-reconnect handshake returned an error."}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return std::string(info.param.label); });

TEST(ReattachHandshakeAck, NegativeAcknowledgementOfTheClientFailsTheAttempt) {
    PythonPeer peer(1, 0, "client refuses", 0);
    auto device = peer.Accept();
    EXPECT_THROW(alglib::reconnect::reattach_handshake(device, true, false), exc::CRemoteExc);
    device.reset();
    peer.output.get();
}

TEST(ReattachHandshakeSerials, HistoryKeepsOnlyWhatThePeerLacks) {
    auto completion = std::make_shared<synch::completion_port_t>();
    auto allocator = std::make_shared<alglib::reconnect::packet_mem_allocator_t>("");
    auto queue = std::make_shared<alglib::reconnect::data_send_queue_t>(completion);
    alglib::reconnect::confirmation_sender_t sender(allocator, queue, [] { return std::uint64_t(0); });
    alglib::reconnect::traffic_history_t history;
    for (int s = 38; s <= 43; ++s) {
        auto p = allocator->allocate(0);
        p->set_type(0);
        p->set_serial(s);
        history.add(p);
    }
    sender.post(17, 1);  // the last data serial this side received

    PythonPeer peer(1, 0, "pos", 40);
    auto device = peer.Accept();
    alglib::reconnect::reattach_handshake(device, true, false);
    alglib::reconnect::exchange_serials(device, sender, history);
    device.reset();
    EXPECT_NE(peer.output.get().find("server_serial=17"), std::string::npos);
    alglib::reconnect::resend_list_t left;
    history.move_all_to(left);
    std::vector<std::int64_t> serials;
    for (auto& p : left) serials.push_back(p->serial());
    EXPECT_EQ(serials, (std::vector<std::int64_t>{41, 42, 43}));
}

}  // namespace
