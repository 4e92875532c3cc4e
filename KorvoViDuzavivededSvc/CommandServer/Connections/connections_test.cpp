// Connection threads and the socket attacher: stops and failures of a thread,
// waits for a reattaching connection on an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/net/net_test_util.h"
#include "Basekit/io/devices/mem_dev.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/socket_exc.h"
#include "Basekit/threads/workload.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/socket_attacher.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/tcp_thread.h"
#include "tests/support/test_support.h"

using korvo::test::WhatOf;

namespace {

// WaitForWork reports a stop by throwing, not by its result, so outcome 2 is the only proof of a
// stop; 1 would mean that work was reported. The stop may land before the body's first wait or
// during it, and both must end the same way.
TEST(TcpThread, AStopDuringTheWaitForWorkEndsTheConnection) {
    logging::scoped_log_capture_t log;
    std::atomic<int> outcome{0};
    CTcpThread thread("Client processor thread (peer)");
    thread.InitProc(
        [&](void*) -> std::uint32_t {
            try {
                while (!thread.WaitForWork()) {
                }
                outcome = 1;
            } catch (const exc::CCloseTCPConnection&) {
                outcome = 2;
            }
            return 0;
        },
        nullptr);
    thread.SetStop();
    thread.Join();
    EXPECT_EQ(outcome.load(), 2);
    EXPECT_NE(log.text().find("Client processor thread (peer): terminating by stop event."), std::string::npos)
        << log.text();
    EXPECT_FALSE(thread.IsRunning());
}

// An exception that left a thread's function would end the process, so the thread has to catch
// what the body throws, log it and finish as after a normal return.
TEST(TcpThread, AThrowingBodyIsLoggedAndTheThreadEnds) {
    logging::scoped_log_capture_t log;
    CTcpThread thread("listener");
    thread.InitProc([](void*) -> std::uint32_t { throw exc::runtime_exc_t("body failed"); }, nullptr);
    thread.Join();
    EXPECT_NE(log.text().find("Error in CTcpThread::AdaptorProc: body failed"), std::string::npos) << log.text();
    EXPECT_FALSE(thread.IsRunning());

    // Without InitProc there is no stop event: SetStop throws, while Join must simply return.
    CTcpThread unstarted("idle");
    EXPECT_NE(WhatOf([&] { unstarted.SetStop(); }).find("Stop event is invalid in CTcpThread::SetStop"),
              std::string::npos);
    unstarted.Join();
}

// The counters are looked up by thread id, and Windows reuses ids, so an entry left behind would
// be charged to some later thread. Both ways out of the body are tried, since the cleanup must not
// depend on a normal return.
TEST(TcpThread, TheWorkloadCountersOfTheThreadEndWithIt) {
    const struct {
        const char* how;
        bool fails;
    } ends[] = {{"returns", false}, {"throws", true}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.how);
        logging::scoped_log_capture_t log;
        std::atomic<DWORD> id{0};
        CTcpThread thread("Client processor thread (peer)");
        thread.InitProc(
            [&](void*) -> std::uint32_t {
                workload::StopSocketRead(16);  // as a read of the connection counts itself
                workload::StopSocketWrite(16);
                // Stored before the throw, so that both cases leave an id to look up.
                id = GetCurrentThreadId();
                if (e.fails) throw exc::runtime_exc_t("body failed");
                return 0;
            },
            nullptr);
        thread.Join();
        // Zero would mean the body never got this far, and the lookups below would then prove
        // nothing.
        ASSERT_NE(id.load(), 0u);
        auto& groups = workload::GetCounterGroups();
        EXPECT_FALSE(groups[workload::kSocketReceive].FindThreadCounter(id.load()));
        EXPECT_FALSE(groups[workload::kSocketSend].FindThreadCounter(id.load()));
    }
}

TEST(TcpThread, TheSocketsReadsWakeTheWaitForWork) {
    api::CSocketIP listener;
    std::uint16_t port = 0;
    listener.Bind(22000, 42000, port, false, false, true, nullptr);
    listener.Listen();
    // The connect completes against the listen backlog, so it can run on this thread before Accept
    // is called.
    SOCKET client = net_testing::ConnectLoopback(port);
    ASSERT_NE(client, INVALID_SOCKET);
    auto accepted = listener.Accept();
    std::atomic<bool> woke{false};
    CTcpThread thread("reader");
    // With slices of 20 ms, the 500 tries below give up after about 10 seconds instead of hanging.
    thread.SetWaitSlice(20);
    thread.InitProc(
        [&](void*) -> std::uint32_t {
            korvorpc::InitWinsock();
            thread.EnableReadWriteEvents(*accepted);
            // Uses up the event for writability, so that a later true from WaitForWork stands for
            // the arriving data.
            thread.WaitForWork();  // writable at once
            for (int i = 0; i < 500 && !woke; ++i) woke = thread.WaitForWork();
            // Back to blocking mode, so that the read waits for its three bytes rather than
            // failing when they are not all there.
            korvorpc::SetSocketBlocking(*accepted);
            char b[3];
            accepted->Read(b, 3);
            return 0;
        },
        nullptr);
    // Gives the thread time to get past its first wait; data sent earlier could be reported
    // together with the writability and leave the loop nothing to wake for.
    Sleep(50);
    send(client, "abc", 3, 0);
    thread.Join();
    EXPECT_TRUE(woke.load());
    closesocket(client);
}

// ---- the socket attacher ----

std::shared_ptr<io::CNetworkReconnectCtx> Context(std::int64_t interval,
                                                  std::shared_ptr<io::CNetworkReconnectGlobalState> global = nullptr) {
    // The options are built by writing their serialized form and reading it back, so the order and
    // widths of these writes must match what CNetworkReconnectOptions::read expects.
    io::mem_stream_t wire;
    wire.write_uint32(io::CNetworkReconnectOptions::kMagic);
    wire.write_uint32(1);
    wire.write_int64(interval);
    wire.write_int64(60000);
    io::mem_stream_t in(wire.get_buffer());
    auto options = io::CNetworkReconnectOptions::read(in);
    // A state of its own unless the test passes one, so that a stop in one test does not reach the
    // attachers of another.
    if (!global) global = std::make_shared<io::CNetworkReconnectGlobalState>();
    return std::make_shared<io::CNetworkReconnectCtx>(options, global);
}

// A wait function for the attacher that takes no real time: it records the milliseconds asked for,
// runs the hook and then only polls the event. The function keeps a pointer to this object, which
// must therefore outlive the attacher.
struct Slices {
    std::vector<DWORD> waits;
    std::function<void()> during = [] {};
    korvorpc::CSocketAttacher::wait_t Make() {
        return [this](win::win_event_t& event, DWORD ms) {
            // Recorded before the hook runs, so the hook's view of waits includes the current
            // slice.
            waits.push_back(ms);
            during();
            return event.wait(0);
        };
    }
};

std::vector<std::uint8_t> Bytes(const io::io_dev_ptr& device) {
    auto* mem = dynamic_cast<io::mem_dev_t*>(device.get());
    return mem ? std::vector<std::uint8_t>(mem->array()->begin(), mem->array()->end()) : std::vector<std::uint8_t>{};
}

// The interval is waited out in slices of at most 1000 ms with the rest last: 2500 gives 1000,
// 1000 and 500, 700 gives a single slice, and 0 fails without waiting.
TEST(SocketAttacher, NoReattachWithinTheIntervalIsARecoverableFailure) {
    struct Case {
        std::int64_t interval;
        std::vector<DWORD> slices;
    };
    for (const Case& c : {Case{2500, {1000, 1000, 500}}, Case{0, {}}, Case{700, {700}}}) {
        Slices slices;
        korvorpc::CSocketAttacher attacher(Context(c.interval), slices.Make());
        // Needed for the is_recoverable check below, which is false for a channel that was not
        // authorized.
        attacher.Authorize("127.0.0.1");
        io::io_dev_ptr device;
        try {
            attacher.reconnect(device);
            ADD_FAILURE() << "reconnected";
        } catch (const exc::exc_base_t& e) {
            EXPECT_STREQ(e.what(), "Timeout reached.\nNo connection was accepted during timeout interval.");
            EXPECT_TRUE(attacher.is_recoverable(e.clone()));
        }
        EXPECT_EQ(slices.waits, c.slices) << c.interval;
    }
    // 2^33 ms does not fit the 32-bit wait time. It must be refused, since cutting it to 32 bits
    // would give 0 and thus no wait at all.
    korvorpc::CSocketAttacher huge(Context(std::int64_t{1} << 33));
    io::io_dev_ptr device;
    EXPECT_NE(WhatOf([&] { huge.reconnect(device); }).find("Unable to cast value from [unsigned __int64]"),
              std::string::npos);
    // Authorized first, so that only the kind of error can make the next answer false.
    huge.Authorize("127.0.0.1");
    EXPECT_FALSE(huge.is_recoverable(boost::make_shared<exc::runtime_exc_t>("other")));

    // A channel whose session never authenticated is not resumed.
    korvorpc::CSocketAttacher unauthorized(Context(0));
    exc::runtime_exc_t broken("broken");
    // The socket error event makes this failure a recoverable kind, so the answers before and
    // after Authorize differ by the authorization alone.
    broken.add_event(exc::trace_event_socket_error);
    EXPECT_FALSE(unauthorized.is_recoverable(broken.clone()));
    EXPECT_FALSE(unauthorized.MayReattachFrom("127.0.0.1"));
    unauthorized.Authorize("127.0.0.1");
    EXPECT_TRUE(unauthorized.is_recoverable(broken.clone()));
    EXPECT_TRUE(unauthorized.MayReattachFrom("127.0.0.1"));
    EXPECT_FALSE(unauthorized.MayReattachFrom("127.0.0.2"));
}

TEST(SocketAttacher, AnAttachedDeviceIsTakenAndAcknowledged) {
    logging::scoped_log_capture_t log;
    Slices slices;
    korvorpc::CSocketAttacher attacher(Context(5000), slices.Make());
    auto first = boost::make_shared<io::mem_dev_t>();
    auto second = boost::make_shared<io::mem_dev_t>();
    boost::weak_ptr<io::mem_dev_t> firstGone = first;
    attacher.Attach(first);
    // Drops the test's own reference; from here only the attacher keeps the first device alive,
    // and firstGone shows when it lets go.
    first.reset();
    attacher.Attach(second);
    EXPECT_TRUE(firstGone.expired());  // the replaced device was released
    EXPECT_NE(log.text().find("Another socket has already been attached and will be reset."), std::string::npos);
    io::io_dev_ptr device;
    attacher.reconnect(device);
    EXPECT_EQ(device, second);
    EXPECT_EQ(Bytes(device), (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff}));  // -1
    // The device was attached before the wait, so the first slice finds the event set and no
    // second one is asked for.
    EXPECT_EQ(slices.waits, std::vector<DWORD>{1000});
}

TEST(SocketAttacher, AServerStopEndsTheWaitWithinASlice) {
    io::SetNegativeAckPause(std::chrono::milliseconds(0));
    auto global = std::make_shared<io::CNetworkReconnectGlobalState>();
    Slices slices;
    slices.during = [&] {
        // The interval would allow 60 slices. The stop comes during the second, whose poll still
        // finds no device, and the attacher must notice it before asking for a third.
        if (slices.waits.size() == 2) global->GetStopEvent()->Stop("server stop");
    };
    korvorpc::CSocketAttacher attacher(Context(60000, global), slices.Make());
    io::io_dev_ptr device;
    const std::string text = WhatOf([&] { attacher.reconnect(device); });
    EXPECT_NE(text.find("Global network reconnection state is set to failed."), std::string::npos) << text;
    EXPECT_NE(text.find("No connection was accepted during timeout interval."), std::string::npos) << text;
    EXPECT_EQ(slices.waits.size(), 2u);

    // An attach after the stop is refused on the new connection.
    logging::scoped_log_capture_t log;
    auto late = boost::make_shared<io::mem_dev_t>();
    attacher.Attach(late);
    EXPECT_NE(log.text().find("Unable to attach socket."), std::string::npos);
    const auto bytes = Bytes(late);
    // Four bytes of code and at least four more after it; the check also keeps the range below
    // inside the buffer.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0xfe, 0xff, 0xff, 0xff}));  // -2 and the text
    // The pause is not tied to this attacher, so later tests in the process would otherwise run
    // without it.
    io::SetNegativeAckPause(std::chrono::milliseconds(2000));
}

TEST(AttachersMap, OneLiveAttacherPerConnection) {
    korvorpc::CAttachersMap map;
    korvorpc::connection_id_t id{};
    id[0] = 0x78;
    id[15] = 0x01;
    // The first group prints as a little-endian 32-bit number, so byte 0 (0x78) ends up as its
    // last two digits; byte 15 is the last pair of the text.
    EXPECT_EQ(korvorpc::ConnectionIdText(id), "{00000078-0000-0000-0000-000000000001}");
    auto attacher = map.Create(id, Context(1000));
    EXPECT_EQ(map.Find(id), attacher);
    EXPECT_EQ(WhatOf([&] { map.Create(id, Context(1000)); }), "Unable to create attacher: already exists.");
    // The map does not keep an attacher alive: once the last outside reference goes, the id is
    // free again. The log capture starts after this reset, so the message expected below comes
    // from Find.
    attacher.reset();
    logging::scoped_log_capture_t log;
    EXPECT_FALSE(map.Find(id));
    EXPECT_NE(log.text().find("Socket attacher for connection [{00000078-0000-0000-0000-000000000001}] was destroyed."),
              std::string::npos);
    auto again = map.Create(id, Context(1000));
    EXPECT_TRUE(again);
    again.reset();
    map.Cleanup();
    EXPECT_FALSE(map.Find(id));

    // Unlike the attachers' Find, which returns an empty pointer, this one throws for an unknown
    // id.
    korvorpc::server::CConnectionForwarderMap forwarders;
    EXPECT_EQ(WhatOf([&] { forwarders.Find(id); }),
              "Connection forwarder with ID {00000078-0000-0000-0000-000000000001} not registered");
}

}  // namespace
