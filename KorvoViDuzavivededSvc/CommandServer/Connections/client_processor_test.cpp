// Client processors over real loopback connections, against an independent
// python peer written from the preamble's wire table (preamble_peer.py).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>

#include <winsock2.h>

#include "Basekit/net/net_test_util.h"
#include "Basekit/ctx/basekit_ctx.h"
#include "Basekit/io/devices/io_dev_pool.h"
#include "Basekit/io/devices/mem_dev.h"
#include "Basekit/logging/memory_receiver.h"
#include "Basekit/net/acks.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/client_processor.h"
#include "tests/support/test_support.h"

namespace {

// The python peer's own session type, claimed by the test factory as a raw-socket session.
const korvorpc::session_type_t kRawType = {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x61, 0x40,
                                           0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
// The logs print this ID with its first three groups in little-endian order and the rest byte by
// byte: bytes 20 21 22 23 become 23222120, and the whole reads
// {23222120-2524-2726-2829-2a2b2c2d2e2f}, the text the reattach case looks for.
const korvorpc::connection_id_t kConnectionId = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                                 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};

// Runs over its device until stopped.
class HeldSession : public korvorpc::IQRpcSession {
public:
    // `onRun`, when set, is called first when the session runs.
    explicit HeldSession(io::io_dev_ptr device, std::function<void()> onRun = {})
        : device_(std::move(device)), onRun_(std::move(onRun)) {}
    // Blocks the calling thread until Stop() has set the flag. Because the predicate is checked
    // before the first wait, a Stop() that came earlier makes Run() return at once.
    void Run() override {
        // Called before the lock is taken, so a hook that takes its time does not hold up a
        // concurrent Stop().
        if (onRun_) onRun_();
        std::unique_lock<std::mutex> g(lock_);
        stopped_.wait(g, [this] { return stop_; });
    }
    // May be called from another thread than Run(). The flag changes under the lock, so the waiter
    // cannot miss it between testing the predicate and going to sleep.
    void Stop() override {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        stopped_.notify_all();
    }

private:
    // Guards stop_, which Run() and Stop() touch from different threads.
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stop_ = false;
    // Neither Run() nor Stop() uses it; the session just holds on to the device it was made for.
    io::io_dev_ptr device_;
    std::function<void()> onRun_;
};

// What the raw-socket session of the test does with the device the preamble left.
enum class RawMode {
    Echo,          // echoes four bytes and makes no session
    Authenticate,  // says "AUTH", marks the connection authenticated and makes a session
    Hold,          // says "WAIT" and reads until the connection is closed, never authenticating
};

// Session factory whose behaviour a test picks through its public fields. The mode and the hooks
// are read without a lock while a processor works, so set them before the processor is
// constructed.
class TestFactory : public korvorpc::ISessionFactory {
public:
    RawMode mode = RawMode::Echo;
    bool throttle = false;
    // Guards `devices` and `generic`; the other fields are outside it.
    std::mutex lock;
    std::vector<std::string> devices;  // the type of each device handed over
    int generic = 0;
    // Authenticate: the thread that authenticated the session.
    std::atomic<pid_t> authenticatedOn{0};
    // Authenticate: called once the connection is authenticated, before the session is returned.
    std::function<void()> afterAuthentication;
    // Authenticate: called when the session runs.
    std::function<void()> onRun;

    // One type takes the raw-socket path here; the others are neither raw nor local to this
    // factory.
    bool IsRawSocketSessionType(const korvorpc::session_type_t& type) override { return type == kRawType; }
    bool NeedsThrottling(const korvorpc::session_type_t&) override { return throttle; }
    bool IsLocalSessionType(const korvorpc::session_type_t&) override { return false; }
    // Makes no session for a stream-based type; the empty pointer says so, just as it does in the
    // raw Echo and Hold modes.
    session_ptr CreateSession(std::unique_ptr<korvorpc::CDataStream> stream, const korvorpc::session_type_t&) override {
        std::lock_guard<std::mutex> g(lock);
        ++generic;
        return {};
    }
    // Does a raw session's opening exchange on the thread that calls it. An empty result means
    // there is nothing to run afterwards; Authenticate alone returns a session.
    session_ptr CreateRawSocketSession(io::io_dev_ptr device, const korvorpc::session_type_t&, const std::string&, bool,
                                       bool) override {
        {
            // The lock is dropped at the end of this block, ahead of the exchange below, which may
            // block for as long as the peer is silent.
            std::lock_guard<std::mutex> g(lock);
            // Dereferencing makes typeid report the dynamic type. The name's spelling depends on
            // the implementation, so the cases search it for a part such as "socket_dev_t" instead
            // of comparing it whole.
            devices.push_back(typeid(*device).name());
        }
        if (mode == RawMode::Echo) {
            char ping[4];
            io::binary_stream_tt stream(device);
            stream.read_exact(ping, 4);
            stream.write_exact(ping, 4);
            return {};
        }
        if (mode == RawMode::Hold) {
            device->Write("WAIT", 4);
            char byte;
            // Keeps the factory in the middle of its exchange: the read can complete just when the
            // peer sends a byte, so with a quiet peer it lasts until the connection is closed.
            io::binary_stream_tt(device).read_exact(&byte, 1);
            return {};
        }
        device->Write("AUTH", 4);
        // Current() is the context installed for the calling thread, so this mode needs a caller
        // that has one.
        korvorpc::CConnectionContext::Current()->Authenticated();
        // Stored before the hook and before the session exists, so that onRun can already compare
        // its own thread with this one.
        authenticatedOn = ::gettid();
        // A test can block here to hold the connection in the state between being authenticated
        // and having a session.
        if (afterAuthentication) afterAuthentication();
        // The session gets its own copy of onRun at this moment; a hook set later would not reach
        // it.
        return std::make_shared<HeldSession>(device, onRun);
    }
    session_ptr CreateLocalSession(io::io_dev_ptr, const korvorpc::session_type_t&, const std::string&) override {
        return {};
    }
};

// One scenario of the python peer with what it must print and what the server must log. The rows
// are positional, so a row that needs a late field has to spell out the defaulted ones before it:
// a session type limit of 100 is written as nullptr, 0, 60000, 100.
struct PeerCase {
    // Becomes the name of the generated test, so it has to be unique and made of letters and
    // digits.
    const char* label;
    const char* scenario;
    // Null leaves the argument off the peer's command line.
    const char* source;  // the address of the peer's second connection
    // The number of connections the test accepts before it stops polling; a peer that ends sooner
    // cuts this short.
    int connections;
    RawMode mode;
    bool remotePeer;  // the settings call every peer remote
    // Compared whole with the peer's standard output and standard error together, so a python
    // traceback fails the case as well.
    std::string output;
    // Each must occur somewhere in the captured log; their order is not checked.
    std::vector<const char*> logged;
    const char* device = nullptr;       // a part of the type name of the device the factory got
    std::int64_t reconnectLimitMs = 0;  // 0: the default
    // Short, so that the cases with a silent peer end quickly. Unlike the two limits around it, it
    // is applied as given, with no value meaning the default.
    std::int64_t timeLimitMs = 400;
    std::int64_t sessionTypeLimitMs = 0;  // 0: the default
    std::vector<const char*> notLogged = {};
};

class ClientProcessorPeer : public testing::TestWithParam<PeerCase> {
protected:
    // Many cases end in a refusal, and this cuts the pause tied to a negative acknowledgement to
    // 20 ms for them.
    void SetUp() override { io::SetNegativeAckPause(std::chrono::milliseconds(20)); }
    void TearDown() override {
        // Pooled connections leave the process-wide pool with the case.
        CBasekitCtx::Instance()->GetConnectionsPool(0)->Push(kConnectionId, boost::make_shared<io::mem_dev_t>(), 0);
        // The setting is not part of the fixture and would carry over to later tests, so the pause
        // goes back to 2000 ms.
        io::SetNegativeAckPause(std::chrono::milliseconds(2000));
    }
};

// Runs the peer as a child process while this thread accepts its connections, then waits for the
// peer, ends the processors and compares output and log, in that order.
TEST_P(ClientProcessorPeer, PreambleOnTheWire) {
    const PeerCase& c = GetParam();
    // Declared first, so it captures from before the first processor starts and is destroyed after
    // the last one.
    logging::scoped_log_capture_t log;
    auto factory = std::make_shared<TestFactory>();
    factory->mode = c.mode;
    auto settings = korvorpc::DefaultPreambleSettings();
    settings.timeLimit = std::chrono::milliseconds(c.timeLimitMs);
    if (c.sessionTypeLimitMs) settings.sessionTypeLimit = std::chrono::milliseconds(c.sessionTypeLimitMs);
    // The peer connects over loopback in every case, so a remote one can only be had by overriding
    // the check.
    if (c.remotePeer) settings.isLocalPeer = [](const std::string&) { return false; };
    if (c.reconnectLimitMs) settings.reconnectLimitMs = c.reconnectLimitMs;
    // Shared by all processors of the case: the second connection must find the channel that the
    // first one registered, for the duplicate and the reattach scenarios alike.
    auto attachers = std::make_shared<korvorpc::CAttachersMap>();
    auto forwarders = std::make_shared<korvorpc::server::CConnectionForwarderMap>();
    auto throttling = std::make_shared<io::CNetworkTrottlingCtx>();
    auto reconnectState = std::make_shared<io::CNetworkReconnectGlobalState>();

    api::CSocketIP listener;
    std::uint16_t port = 0;
    // `port` goes in as 0 and comes back with the port taken from the range; the peer gets it on
    // its command line.
    listener.Bind(22000, 42000, port, false, false, true, nullptr);
    listener.Listen();
    // Found next to this source file through __FILE__, so the source tree must be present where
    // the test runs.
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "preamble_peer.py").string();
    std::string command = "python3 " + script + " " + std::to_string(port) + " " + c.scenario;
    if (c.source) command += std::string(" ") + c.source;
    // RunCommand returns when the peer has finished, and the peer needs its connections served to
    // get there, so it has to run beside the accept loop. The command is captured by copy.
    auto output = std::async(std::launch::async, [command] {
        std::string out;
        korvo::test::RunCommand(command + " 2>&1", out);
        return out;
    });

    // Destroying a processor stops its connection, so the first must stay here while the peer
    // opens its second.
    std::vector<std::unique_ptr<CClientProcessor>> processors;
    while (static_cast<int>(processors.size()) < c.connections) {
        // Polling for 100 ms before Accept() keeps this thread from blocking there when the peer
        // dies without connecting.
        WSAPOLLFD item{listener.GetSocket(), POLLRDNORM, 0};
        if (WSAPoll(&item, 1, 100) > 0) {
            processors.push_back(std::make_unique<CClientProcessor>(
                listener.Accept(),
                korvorpc::SPreambleServices{factory, attachers, forwarders, throttling, reconnectState, settings}));
            // Goes straight back to polling, so a connection already queued is taken before the
            // peer's exit is considered.
            continue;
        }
        // The peer has ended and the last poll found nothing, so fewer connections than planned
        // came; the output comparison then tells why.
        if (output.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    }
    // Waits for the peer with the processors still alive, as they serve it to its last line.
    const std::string out = output.get();
    // Ends the processors before the log is read, so lines written on the way out are in it, and
    // `factory->devices` can be read below without its lock.
    processors.clear();
    EXPECT_EQ(out, c.output) << c.scenario;
    const std::string text = log.text();
    for (const char* line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const char* line : c.notLogged) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    if (c.device) {
        // Asserted, not expected, because front() on an empty vector is undefined.
        ASSERT_FALSE(factory->devices.empty());
        EXPECT_NE(factory->devices.front().find(c.device), std::string::npos) << factory->devices.front();
    }
}

// The same line is expected for a wrong address and for a connection not yet authenticated, so the
// peer cannot tell the two refusals apart.
const char* const kRefusedReattach = "reattach_ack=-2 Unable to reattach connection.\n";

// In the expected output -1 goes with an accepted step and -2 with a refusal and its text.
// Disabled reconnect options bring no attacher acknowledgement, enabled ones add it. The logged
// options are the ones in force: a limit of 500 ms gives "timeout 500, interval 500", and values
// under the floor are logged as 100.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ClientProcessorPeer,
    testing::Values(
        PeerCase{"ForwardIsRefused",
                 "forward",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "ack=-2 Connection forwarder with ID {43424140-4544-4746-4849-4a4b4c4d4e4f} not registered\n"
                 "after=closed extra=0\n",
                 {"Failed to forward connection. Target ID: {43424140-4544-4746-4849-4a4b4c4d4e4f}",
                  "Korvo RPC client processor thread is broken"}},
        PeerCase{"PoolOneIsUnknown",
                 "pool1",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-2 Unable to find connections pool by id: 1.\nafter=closed extra=0\n",
                 {"Failed to get transport connections pool.",
                  "Failed to queue connection to the transport connections pool."}},
        PeerCase{"SharedMemoryForALocalPeer",
                 "shared_memory",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=1\nrings_ack=-1\nname=SharedMemDev_{\n"
                 "capacity=524288\n",
                 {}},
        PeerCase{"NoSharedMemoryForARemotePeer",
                 "shared_memory",
                 nullptr,
                 1,
                 RawMode::Echo,
                 true,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-1\nfinal_ack=-1\n",
                 {"Shared memory is not offered to the remote peer [127.0.0.1]"}},
        PeerCase{"OptionsOffOneAck",
                 "options_off",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-1\nfinal_ack=-1\nmore=none\n",
                 {"Received reconnect options: [disabled]."}},
        PeerCase{"OptionsOnTwoAcksAndACutInterval",
                 "options_on",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\nfinal_ack=-1\n",
                 {"Received reconnect options: [enabled: timeout 500, interval 500]."},
                 nullptr,
                 500},
        PeerCase{"OptionsBelowTheFloorRaised",
                 "options_short",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\nfinal_ack=-1\n",
                 {"Received reconnect options: [enabled: timeout 100, interval 100]."}},
        PeerCase{"NegativeOptionsRefused",
                 "options_negative",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-2 Invalid reconnect options.\n"
                 "after=closed extra=0\n",
                 {"Failed to receive reconnect options."}},
        PeerCase{"SecondLiveAttacherRefused",
                 "duplicate",
                 nullptr,
                 2,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\npool_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\n"
                 "second_reattach_ack=-1\nsecond_pool_ack=-1\nsecond_shared_memory=0\nsecond_options_ack=-1\n"
                 "second_attacher_ack=-2 Unable to create attacher: already exists.\nsecond_after=closed extra=0\n",
                 {}},
        PeerCase{"UnknownReattachRefused",
                 "reattach_unknown",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-2 Unable to reattach connection.\nafter=closed extra=0\n",
                 {"Failed to reattach incoming connection."}},
        PeerCase{"ReattachFromTheAuthenticatedAddress",
                 "reattach_session",
                 "127.0.0.1",
                 2,
                 RawMode::Authenticate,
                 false,
                 "reattach_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\nfactory=AUTH\nreattach_ack=-1\n",
                 {"Socket connection [{23222120-2524-2726-2829-2a2b2c2d2e2f}] was reattached."},
                 "reconnectable_io_dev_t"},
        PeerCase{"ReattachFromAnotherAddressRefused",
                 "reattach_session",
                 "127.0.0.2",
                 2,
                 RawMode::Authenticate,
                 false,
                 "reattach_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\nfactory=AUTH\n" +
                     std::string(kRefusedReattach),
                 {}},
        PeerCase{"ReattachBeforeAuthenticationRefused",
                 "reattach_session",
                 "127.0.0.1",
                 2,
                 RawMode::Hold,
                 false,
                 "reattach_ack=-1\nshared_memory=0\noptions_ack=-1\nattacher_ack=-1\nfactory=WAIT\n" +
                     std::string(kRefusedReattach),
                 {}},
        PeerCase{"UnknownTypeClosedSilently",
                 "unknown",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "after=closed extra=0\n",
                 {"Cannot find appropriate session type guid: [{deadbeef-0000-4000-8000-000000000001}]. Closing "
                  "processing thread."}},
        PeerCase{"PeerClosesAtOnce",
                 "close",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "closed_by=peer\n",
                 {"TCP connection is closed."}},
        PeerCase{"SilentPeerClosedAtTheLimit",
                 "silent",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "after=closed extra=0\n",
                 {"No session type was received within 400 ms."}},
        // The session type has a shorter limit of its own; the rest of the preamble keeps the whole time.
        PeerCase{"SilentPeerClosedAtTheSessionTypeLimit",
                 "silent",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "after=closed extra=0\n",
                 {"No session type was received within 100 ms."},
                 nullptr,
                 0,
                 60000,
                 100},
        PeerCase{"SilentPreambleClosedAtTheLimit",
                 "silent_after_id",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "after=closed extra=0\n",
                 {"Closing the connection from [127.0.0.1]: it did not authenticate within 400 ms."},
                 nullptr,
                 0,
                 400,
                 0,
                 // The close is logged once, not again as the reader's failure.
                 {"Connection closed by client.", "client processor thread is broken"}},
        PeerCase{"RawSessionGetsTheSocketDevice",
                 "raw",
                 nullptr,
                 1,
                 RawMode::Echo,
                 false,
                 "reattach_ack=-1\nshared_memory=0\noptions_ack=-1\necho=PING\n",
                 {},
                 "socket_dev_t"}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.label); });

}  // namespace

namespace {

TEST(ClientProcessor, AServerStopEndsAPeerThatSendsNothing) {
    logging::scoped_log_capture_t log;
    api::CSocketIP listener;
    std::uint16_t port = 0;
    listener.Bind(22000, 42000, port, false, false, true, nullptr);
    listener.Listen();
    // Succeeds before anything is accepted, since the system completes the handshake for a
    // listening socket on its own.
    SOCKET client = net_testing::ConnectLoopback(port);
    ASSERT_NE(client, INVALID_SOCKET);
    {
        // The default limit is far away: only the stop can end the wait.
        CClientProcessor processor(
            listener.Accept(),
            korvorpc::SPreambleServices{std::make_shared<TestFactory>(), std::make_shared<korvorpc::CAttachersMap>(),
                                        std::make_shared<korvorpc::server::CConnectionForwarderMap>(),
                                        std::make_shared<io::CNetworkTrottlingCtx>(),
                                        std::make_shared<io::CNetworkReconnectGlobalState>(),
                                        korvorpc::DefaultPreambleSettings()});
        // Waits up to 200 x 5 ms, about a second, for the processor's thread to report the client,
        // so that the stop meets a running wait and not a thread that has yet to start.
        for (int i = 0; i < 200 && log.text().find("Client connected...") == std::string::npos; ++i) Sleep(5);
        // A peer that has sent nothing does not finish the processor by itself.
        EXPECT_FALSE(processor.IsFinished());
    }
    // Read after the block has destroyed the processor, which is the stop under test.
    const std::string text = log.text();
    EXPECT_NE(text.find("terminating by stop event."), std::string::npos) << text;
    EXPECT_NE(text.find("TCP connection is closed."), std::string::npos) << text;
    // Kept open until here, so the close found in the log cannot have come from this side.
    closesocket(client);
}

// Builds fresh maps on each call, so processors made from separate calls share no channels,
// forwarders or reconnect state.
korvorpc::SPreambleServices ServicesOf(std::shared_ptr<TestFactory> factory) {
    return korvorpc::SPreambleServices{std::move(factory),
                                       std::make_shared<korvorpc::CAttachersMap>(),
                                       std::make_shared<korvorpc::server::CConnectionForwarderMap>(),
                                       std::make_shared<io::CNetworkTrottlingCtx>(),
                                       std::make_shared<io::CNetworkReconnectGlobalState>(),
                                       korvorpc::DefaultPreambleSettings()};
}

// Reads `n` bytes; fewer when the connection ends first.
std::string ReceiveUpTo(SOCKET peer, std::size_t n) {
    std::string got;
    char buffer[64];
    // One recv may deliver part of the data, so it repeats. The size is capped at what is still
    // missing, which leaves later bytes in the socket for the next call.
    while (got.size() < n) {
        const int r = recv(peer, buffer, static_cast<int>(std::min(sizeof buffer, n - got.size())), 0);
        // Zero is an orderly close and a negative value an error; both end the reading with what
        // has arrived.
        if (r <= 0) break;
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

// Plays the raw session type's preamble (no reattach, no shared memory, no
// reconnect options) and gives back the four bytes that the factory then
// says ("AUTH", "WAIT"); less when the connection ends first.
std::string PlayRawPreamble(SOCKET peer) {
    // The message is 48 bytes: 16 of type, 16 of connection ID and four 32-bit fields, sent in one
    // go without waiting for answers in between.
    std::string out(kRawType.begin(), kRawType.end());
    out.append(kConnectionId.begin(), kConnectionId.end());
    const std::uint32_t fields[] = {0, 0, 0x6F636572, 0};  // reattach, shared memory, the options' magic, disabled
    // The fields go out as they lie in memory, in the byte order of the host.
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
    // A partial send counts as failure and gives the same empty string as a connection that ended
    // early.
    if (send(peer, out.data(), static_cast<int>(out.size()), 0) != static_cast<int>(out.size())) return {};
    const std::string answer = ReceiveUpTo(peer, 16);  // two acknowledgements and the shared-memory answer first
    // Three 4-byte answers take up bytes 0 to 11, so the factory's word starts at offset 12.
    // Anything short of 16 bytes yields an empty string.
    return answer.size() == 16 ? answer.substr(12) : std::string();
}

// Whether the thread `tid` of this process is still there.
bool ThreadLives(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// Looks at the moment the session starts running: it must be on another thread than the one that
// authenticated it, and that thread must be gone already, not merely about to end.
TEST(ClientProcessor, TheSessionRunsOnceTheThreadThatAuthenticatedItHasEnded) {
    api::CSocketIP listener;
    std::uint16_t port = 0;
    listener.Bind(22000, 42000, port, false, false, true, nullptr);
    listener.Listen();
    auto factory = std::make_shared<TestFactory>();
    factory->mode = RawMode::Authenticate;
    // The session's thread, and whether the thread that authenticated it still was there.
    std::promise<std::pair<pid_t, bool>> ran;
    // Evaluated on the session's thread. The captures are references, so `ran` and `factory` must
    // outlive the session; both are declared before the processor and so are destroyed after it.
    factory->onRun = [&] { ran.set_value({::gettid(), ThreadLives(factory->authenticatedOn)}); };
    SOCKET peer = net_testing::ConnectLoopback(port);
    ASSERT_NE(peer, INVALID_SOCKET);
    auto processor = std::make_unique<CClientProcessor>(listener.Accept(), ServicesOf(factory));
    EXPECT_EQ(PlayRawPreamble(peer), "AUTH");
    auto running = ran.get_future();
    // A bound of 60 s turns a session that never runs into a failure instead of a hang.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [runOn, authenticatorLived] = running.get();
    // What that thread freed and kept for itself goes only with its end.
    EXPECT_NE(runOn, factory->authenticatedOn.load());
    EXPECT_FALSE(authenticatorLived);
    // Checked while the session is still held in Run(), so the state must survive the change of
    // threads.
    EXPECT_TRUE(processor->IsAuthenticated());
    // Has to stop the session, since HeldSession does not return from Run() by itself.
    processor.reset();
    closesocket(peer);
}

// Stops a processor at three points of a connection's life. Each time the destructor must return,
// the peer must see the close, and a session not yet running must not be started.
TEST(ClientProcessor, AStopAtEachMomentAfterTheSessionTypeEndsTheConnectionAndItsThreads) {
    const struct {
        const char* moment;
        RawMode mode;
        const char* said;
        bool holdAfterAuthentication;  // the factory returns the session only once the stop has begun
        bool runs;                     // the session runs before the stop
    } cases[] = {
        {"in the middle of the factory's exchange", RawMode::Hold, "WAIT", false, false},
        {"between the authentication and the session's run", RawMode::Authenticate, "AUTH", true, false},
        {"while the session waits for its next command", RawMode::Authenticate, "AUTH", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        api::CSocketIP listener;
        std::uint16_t port = 0;
        listener.Bind(22000, 42000, port, false, false, true, nullptr);
        listener.Listen();
        auto factory = std::make_shared<TestFactory>();
        factory->mode = c.mode;
        std::promise<void> ran;
        // Kept beside the promise because it can be read when nothing ran; the promise is never
        // fulfilled in the first two cases.
        std::atomic<bool> runs{false};
        factory->onRun = [&] {
            runs = true;
            ran.set_value();
        };
        // Lets the factory's thread reach the processor during the stop. It cannot go through
        // `processor`, which reset() empties before it deletes the object.
        std::atomic<CClientProcessor*> stopping{nullptr};
        if (c.holdAfterAuthentication)
            factory->afterAuthentication = [&] {
                // Holds the factory until the processor is published and reports itself finished,
                // which here means the stop has begun. 60000 rounds of 1 ms bound the wait at
                // about a minute.
                for (int i = 0; i < 60000 && !(stopping.load() && stopping.load()->IsFinished()); ++i) Sleep(1);
            };
        SOCKET peer = net_testing::ConnectLoopback(port);
        ASSERT_NE(peer, INVALID_SOCKET);
        auto processor = std::make_unique<CClientProcessor>(listener.Accept(), ServicesOf(factory));
        EXPECT_EQ(PlayRawPreamble(peer), c.said);
        if (c.runs) {
            // Makes sure the session is inside Run() before the stop, or this case could turn into
            // the previous one.
            ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
        // Must precede the reset below, or the hook might wait on a null pointer while the stop
        // goes on.
        stopping = processor.get();
        // The destructor runs on a thread of its own so that this one can time it.
        auto stop = std::async(std::launch::async, [&] { processor.reset(); });
        ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // In the second case the factory does hand over a session, but after the stop has begun,
        // so it must not run.
        EXPECT_EQ(runs.load(), c.runs);
        // An empty result means the connection ended; a stray byte would show up here, and a
        // socket left open would keep the call blocked.
        EXPECT_EQ(ReceiveUpTo(peer, 1), "") << "the connection is closed";
        closesocket(peer);
    }
}

TEST(ClientProcessor, LoopbackPeersAndTheGenericStream) {
    struct Case {
        const char* address;
        bool loopback;
    };
    // The whole 127.x.x.x range counts, as does its IPv4-mapped form in upper case. Text that is
    // no valid address, such as a fifth part, an octet of 300 or nothing at all, is not loopback.
    for (const Case& c :
         {Case{"127.0.0.1", true}, Case{"127.255.3.4", true}, Case{"::1", true}, Case{"::FFFF:127.0.0.2", true},
          Case{"10.0.0.1", false}, Case{"128.0.0.1", false}, Case{"::2", false}, Case{"127.0.0.1.5", false},
          Case{"127.0.0.300", false}, Case{"", false}, Case{"fe80::1", false}})
        EXPECT_EQ(korvorpc::IsLoopbackAddress(c.address), c.loopback) << c.address;

    // A stream over a null device is refused in the constructor, not at the first read.
    EXPECT_EQ(korvo::test::WhatOf([] { korvorpc::CDataStream stream(nullptr, nullptr); }),
              "Socket is not initialized.");
}

// A device that counts its closes.
class CountedCloseDev : public io::mem_dev_t, public io::closeable_dev_t {
public:
    // Atomic because the close may come from the watcher's thread while the test polls the count.
    std::atomic<int> closes{0};
    void close() override { ++closes; }
};

// Takes a context through its three ends: lifted before the limit, expired, and aborted. The count
// of closes tells which of them closes the guarded device.
TEST(ConnectionContext, TheLimitClosesWhatIsGuardedUntilLifted) {
    using std::chrono::milliseconds;
    // Declared outside the block, so the count can be read after the context is gone: neither the
    // lifted limit nor the destructor may close the device.
    auto early = boost::make_shared<CountedCloseDev>();
    {
        korvorpc::CConnectionContext lifted("127.0.0.1", milliseconds(50));
        lifted.Guard(early);
        lifted.Lift();
        // With the limit lifted the time left is reported as the largest value, not as what
        // remained of the 50 ms.
        EXPECT_EQ(lifted.Remaining(), milliseconds::max());
        // Twice the 50 ms limit, long enough for a limit still in force to have fired.
        Sleep(100);
        EXPECT_FALSE(lifted.Expired());
    }
    EXPECT_EQ(early.get()->closes.load(), 0);

    auto guarded = boost::make_shared<CountedCloseDev>();
    auto late = boost::make_shared<CountedCloseDev>();
    korvorpc::CConnectionContext expiring("127.0.0.1", milliseconds(30));
    expiring.Guard(guarded);
    for (int i = 0; i < 400 && guarded->closes.load() == 0; ++i) Sleep(5);  // closed by the watcher's thread
    EXPECT_TRUE(expiring.Expired());
    // Stays at zero once the limit is past and does not go negative.
    EXPECT_EQ(expiring.Remaining(), milliseconds(0));
    EXPECT_EQ(guarded->closes.load(), 1);
    expiring.Guard(late);  // after the limit: closed at once
    EXPECT_EQ(late->closes.load(), 1);
    expiring.Authenticated();  // too late to count
    EXPECT_FALSE(expiring.IsAuthenticated());

    auto aborted = boost::make_shared<CountedCloseDev>();
    korvorpc::CConnectionContext stopping("127.0.0.1", milliseconds(60000));
    stopping.Guard(aborted);
    // Closes on the calling thread, so the count is checked at once, far ahead of the 60 s limit.
    stopping.Abort();
    EXPECT_EQ(aborted->closes.load(), 1);
}

// The mappings of this process (a thread that ended but is not joined keeps its stack's two).
std::size_t MappingCount() {
    // Linux lists one mapping per line here, so counting lines counts mappings.
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

TEST(ConnectionContext, AnEndedLimitLeavesNoThreadBehindWhileTheSessionLasts) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer keeps mappings of its own for every thread that ran";
#endif
    // Enough to stand out from noise: 32 finished but unjoined threads would add about 64
    // mappings, while the check below allows fewer than 32 new ones.
    constexpr int kContexts = 32;
    const struct {
        const char* how;
        // A member pointer, so both ways to end a limit go through the same loop.
        void (korvorpc::CConnectionContext::*end)();
    } ends[] = {{"authenticated", &korvorpc::CConnectionContext::Authenticated},
                {"lifted", &korvorpc::CConnectionContext::Lift}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.how);
        // Keeps the contexts alive across the second count; destroying them first would hide a
        // thread left behind until then.
        std::vector<std::unique_ptr<korvorpc::CConnectionContext>> sessions;
        // Taken anew for each way, so the first round does not count against the second.
        const std::size_t before = MappingCount();
        for (int i = 0; i < kContexts; ++i) {
            // A minute is far beyond the loop's duration, so the watching ends through the call
            // under test and not by expiry.
            sessions.push_back(
                std::make_unique<korvorpc::CConnectionContext>("127.0.0.1", std::chrono::milliseconds(60000)));
            sessions.back()->Guard(boost::make_shared<CountedCloseDev>());  // its limit is watched
            (sessions.back().get()->*e.end)();
        }
        // Each stack of a finished thread not joined would stay mapped as long as its session.
        EXPECT_LT(MappingCount(), before + kContexts) << before;
    }
}

// Follows a channel from registration to the point where it may be reattached, using the context
// the way the factory does.
TEST(ConnectionContext, AuthenticationOpensTheChannelToItsAddressOnly) {
    korvorpc::CAttachersMap map;
    auto before = map.Create(kConnectionId, std::make_shared<io::CNetworkReconnectCtx>(
                                                std::make_shared<io::CNetworkReconnectOptions>(),
                                                std::make_shared<io::CNetworkReconnectGlobalState>()));
    auto context = std::make_shared<korvorpc::CConnectionContext>("127.0.0.1", std::chrono::milliseconds(60000));
    // A thread has no context until a CCurrent is in scope, and none again after that scope ends.
    EXPECT_FALSE(korvorpc::CConnectionContext::Current());
    {
        korvorpc::CConnectionContext::CCurrent current(context);
        EXPECT_EQ(korvorpc::CConnectionContext::Current(), context);
        context->SetChannel(before);
        // Setting the channel is not enough: before authentication even the connection's own
        // address is refused.
        EXPECT_FALSE(before->MayReattachFrom("127.0.0.1"));
        // Goes through Current() like the factory, which knows nothing of the context object
        // itself.
        korvorpc::CConnectionContext::Current()->Authenticated();
    }
    EXPECT_FALSE(korvorpc::CConnectionContext::Current());
    EXPECT_TRUE(context->IsAuthenticated());
    EXPECT_TRUE(before->MayReattachFrom("127.0.0.1"));
    EXPECT_FALSE(before->MayReattachFrom("127.0.0.2"));
}

}  // namespace
