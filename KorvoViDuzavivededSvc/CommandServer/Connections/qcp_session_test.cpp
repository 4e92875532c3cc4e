/*
 * Exercises a QCP session end to end, from the frames it reads to the replies, log text and
 * dispatcher calls it leaves behind. Two kinds of transport are used: a socket pair with the
 * session on its own thread, and a device preloaded with frames so that Run can finish on the
 * test's thread. On the socket side the peer is either a Python script or the test itself, and a
 * failure of Run is kept as text to compare after joining. The last test swaps the echo dispatcher
 * for the service's own one with a local procedure table.
 */
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "Basekit/logging/memory_receiver.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_dispatcher.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "tests/support/test_support.h"

namespace {

using qcp::test::EchoDispatcher;

// One end of a socket pair as a device. Closing shuts the socket down, which
// wakes a read blocked on it; the descriptor itself is closed with the device.
class SocketDevice : public io::io_dev_t, public io::closeable_dev_t {
public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    ~SocketDevice() override { ::close(fd_); }
    // Zero stands for both end of stream and a receive error, so the caller cannot tell them
    // apart. A positive result may be shorter than n, and a call interrupted by a signal is
    // retried.
    std::size_t Read(void* buffer, std::size_t n) override {
        ssize_t got;
        do got = ::recv(fd_, buffer, n, 0);
        while (got < 0 && errno == EINTR);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    // Loops because send may take only part of the buffer. A result below n means the connection
    // failed midway.
    std::size_t Write(const void* data, std::size_t n) override {
        std::size_t done = 0;
        while (done < n) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
            // would end the whole test process.
            const ssize_t put = ::send(fd_, static_cast<const char*>(data) + done, n - done, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        return done;
    }
    // The descriptor number stays taken until the destructor, so another thread still inside recv
    // cannot end up reading an unrelated file that was given the same number.
    void close() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

// A session over one end of a socket pair, run on a thread of its own.
struct Running {
    explicit Running(std::vector<qcp::command_set_ptr> sets) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        peer = fds[1];
        // The device takes over fds[0] and closes it; fds[1] stays with this struct, which closes
        // it in ClosePeer.
        session = std::make_shared<qcp::server::CQcpSession>(sets, boost::make_shared<SocketDevice>(fds[0]));
    }
    // The order matters: closing the peer end gives a waiting Run its end of stream, and only then
    // can Join return. Joining first could block forever when a test leaves early on a failed
    // assertion.
    ~Running() {
        ClosePeer();
        Join();
    }
    void Start() {
        thread = std::thread([this] {
            try {
                // An exception leaving a thread function would terminate the process, so its text
                // is stored instead.
                session->Run();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
    }
    void Join() {
        if (thread.joinable()) thread.join();
    }
    // Resetting to -1 makes a second call harmless, which is needed because the destructor calls
    // this again after a test has already done so.
    void ClosePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    int peer = -1;
    std::shared_ptr<qcp::server::CQcpSession> session;
    std::thread thread;
    // Written by the session thread without a lock, so read it only after Join. Empty means that
    // Run returned normally.
    std::string failure;
};

// A peer of the session written from the frame, document and coding tables,
// talking over the inherited socket.
constexpr char kPeer[] = R"PY(
import json, socket, struct, sys
import xml.etree.ElementTree as ET

sock = socket.socket(fileno=int(sys.argv[1]))

def exact(n):
    data = b''
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part: raise EOFError
        data += part
    return data

def read_frame():
    (n,) = struct.unpack('<i', exact(4))
    return exact(n)

def write_frame(b):
    sock.sendall(struct.pack('<I', len(b)) + b)

def args_xml(items, u4):
    root = ET.Element('QCPCommandArgs')
    for key, kind, value in items:
        if kind.endswith('Array'):
            value = ''.join(encode(v, u4) + '\n' for v in value)
        ET.SubElement(root, 'Item', key=key, type=kind, value=encode(value, u4))
    return ET.tostring(root, encoding='unicode').encode('utf-8')

def call(cls, method, items, u4, payload=None):
    attrs = {'class': cls, 'method': method}
    if payload is not None: attrs['binary'] = 'true'
    write_frame(ET.tostring(ET.Element('QCPCommand', attrs), encoding='unicode').encode('utf-8'))
    write_frame(args_xml(items, u4))
    if payload is not None: write_frame(payload)
    head = ET.fromstring(read_frame().decode('utf-8'))
    line = [head.get('result'), head.get('exception')]
    if head.get('result') == 'true':
        args = {}
        for item in ET.fromstring(read_frame().decode('utf-8')):
            value = decode(item.get('value'), u4)
            if item.get('type').endswith('Array'):
                value = [decode(p, u4) for p in value.split('\n')[:-1]]
            args[item.get('key')] = value
        line.append(args)
        if head.get('binary') == 'true': line.append(read_frame().hex())
    print(json.dumps(line))

def rpc(method, args, u4, payload=None, cls='Transport', extra=()):
    call(cls, method, [('rpcMethod', 'EString', 'Echo'), ('rpcArgs', 'EString', args)] + list(extra), u4, payload)

scenario = sys.argv[2]
if scenario == 'main':
    call('!', 'Handshake', [('SupportedFeatures', 'EStringArray',
         ['Serialization.Escape95U4', 'BinaryTransferSupport12A', 'Unknown.Name'])], False)
    rpc('DoRpc', '<InputArguments><ConnectedClientFingerprint value="F1"/><t value="a~b &quot;q&quot; \'s\' tab&#9;caf\u00e9"/>'
        '<ConnectedClientFingerprint value="F2"/></InputArguments>', True,
        extra=[('ConnectedClientFingerprint', 'EString', 'FORGED')])
    rpc('DoRpc', '<InputArguments/>', True, payload=b'\x00\x01\xfe')
    rpc('DoRpcWithBinary', '<InputArguments/>', True)
    rpc('doRpc', '<InputArguments/>', True)
    rpc('DoRpc ', '<InputArguments/>', True)
    rpc('DoPrivilegedRpc', '<InputArguments/>', True)
    rpc('DoRpc', '<InputArguments/>', True, cls='transport')
    call('!', 'FinishSession', [], True)
elif scenario == 'handshake':
    call('!', 'Handshake', [('SupportedFeatures', 'EStringArray', ['Serialization.Escape95U3A'])], False)
)PY";

// Runs the Python peer on the inherited descriptor and returns its output, one JSON line per call:
// result, exception text, then on success the arguments and any binary payload in hex.
std::vector<std::string> Peer(int fd, const std::string& scenario) {
    // The process id keeps test processes running side by side from overwriting each other's
    // script.
    const std::string script = ::testing::TempDir() + "qcp_session_peer_" + std::to_string(::getpid()) + ".py";
    // The coding helpers go first because kPeer calls encode and decode. The stream is a
    // temporary, so the file is flushed and closed before Python opens it.
    std::ofstream(script) << qcp::test::kPythonCoding << kPeer;
    const std::string out = korvo::test::RunTool("python3 " + script + " " + std::to_string(fd) + " " + scenario);
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits on newlines and drops text after the last one: "a\nb\n" gives two lines, "a\nb" only
    // one.
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

// The default fingerprint is what the echoed arguments must show in place of any value the peer
// sends.
std::vector<qcp::command_set_ptr> Transport(const boost::shared_ptr<EchoDispatcher>& echo,
                                            const std::string& fingerprint = "F1NGERPRINT") {
    return qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(echo, false)}, fingerprint);
}

// A read that yields nothing ends Run with this same text, whether the peer closed or Stop was
// called.
const char kFailedRead[] =
    "Unable to read data from stream\nFailed to read QCP command from the stream\n--tr:Error during session "
    "dispatching";

}  // namespace

TEST(QcpSession, APeerDrivesAWholeSession) {
    auto echo = boost::make_shared<EchoDispatcher>();
    Running running(Transport(echo));
    // Capturing begins before Start so that messages from the session thread are not missed.
    logging::scoped_log_capture_t log;
    running.Start();
    const auto lines = Peer(running.peer, "main");
    // The peer end is still open in this process, so Join returns because FinishSession ended Run,
    // not because the stream closed.
    running.Join();
    EXPECT_EQ(running.failure, "");
    // One entry per call in the script's main scenario. The handshake drops the unknown feature
    // and adds Escape95U3A, which was not offered. The fingerprints F1, F2 and FORGED give way to
    // a single F1NGERPRINT element at the end. The payload 0001fe comes back reversed as fe0100.
    // Method and class names must match exactly, including case and trailing space, and a refused
    // call leaves the session able to answer the next.
    const std::vector<std::string> expected{
        R"(["true", "", {"SupportedFeatures": ["Serialization.Escape95U3A", "Serialization.Escape95U4", "BinaryTransferSupport12A"]}])",
        R"(["true", "", {"rpcResult": "<OutputArguments><t value='a~b &quot;q&quot; &apos;s&apos; tab&#x09;caf\u00e9' /><ConnectedClientFingerprint value=\"F1NGERPRINT\" /></OutputArguments>"}])",
        R"(["true", "", {"rpcResult": "<OutputArguments><ConnectedClientFingerprint value=\"F1NGERPRINT\" /></OutputArguments>"}, "fe0100"])",
        R"(["true", "", {"rpcResult": "<OutputArguments><ConnectedClientFingerprint value=\"F1NGERPRINT\" /></OutputArguments>"}])",
        R"(["false", "Unknown or unsupported command: 'doRpc'.\nFailed to invoke rpc command"])",
        R"(["false", "Unknown or unsupported command: 'DoRpc '.\nFailed to invoke rpc command"])",
        R"(["false", "Privileged commands are not allowed for this connection\nFailed to invoke rpc command"])",
        R"(["false", "Agent: Failed to find command set for class {transport}."])",
        R"(["true", "", {}])",
    };
    EXPECT_EQ(lines, expected);
    const auto calls = echo->Calls();
    // The four refused calls never reach the dispatcher. A mismatch must stop the test here, since
    // the entries are indexed below.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].entry, "Invoke");
    // InvokeEx is chosen either by a payload, as with this DoRpc, or by the method
    // DoRpcWithBinary, which arrives with an empty payload in the third call.
    EXPECT_EQ(calls[1].entry, "InvokeEx");
    // The explicit length is needed because the first byte is zero; without it the string would be
    // empty.
    EXPECT_EQ(calls[1].payload, std::string("\x00\x01\xfe", 3));
    EXPECT_EQ(calls[2].entry, "InvokeEx");
    EXPECT_EQ(calls[2].payload, "");
    EXPECT_NE(log.text().find("Session dispatching has ended."), std::string::npos);
}

TEST(QcpSession, APeerClosingWhileTheSessionWaitsEndsRun) {
    auto echo = boost::make_shared<EchoDispatcher>();
    Running running(Transport(echo));
    running.Start();
    EXPECT_EQ(Peer(running.peer, "handshake").size(), 1u);
    // This process still holds the peer end after the script exits, so the session sees end of
    // stream only once this copy is closed too.
    running.ClosePeer();
    running.Join();
    EXPECT_EQ(running.failure, kFailedRead);
}

TEST(QcpSession, StopEndsRunBeforeOrDuringARead) {
    auto echo = boost::make_shared<EchoDispatcher>();
    {
        Running before(Transport(echo));
        // A shutdown lasts, so a Run started afterwards fails on its first read instead of
        // waiting.
        before.session->Stop();
        before.Start();
        before.Join();
        EXPECT_EQ(before.failure, kFailedRead);
    }
    // Run has answered one command and waits for the next when Stop comes.
    Running during(Transport(echo));
    during.Start();
    qcp::CQCPCommandArgs args;
    args.SetStringList("SupportedFeatures", {"Serialization.Escape95U3A"});
    const std::string handshake = qcp::test::CommandFrames("!", "Handshake", args,
                                                           qcp::CQcpFeatureSet{qcp::EFeature::Escape95U3A});
    ASSERT_EQ(::send(during.peer, handshake.data(), handshake.size(), 0), static_cast<ssize_t>(handshake.size()));
    // The device closes its descriptor when destroyed, so it gets a duplicate; sharing the number
    // with Running would close it twice.
    qcp::utility::CQcpToBinaryAdapterStream replies(boost::make_shared<SocketDevice>(::dup(during.peer)));
    EXPECT_EQ(replies.ReadString(), "<QCPCommandResult result=\"true\" exception=\"\" />");
    // A successful reply is two frames, result and then arguments. Reading both ensures that the
    // answer is out before Stop shuts the socket down.
    replies.ReadString();
    during.session->Stop();
    during.Join();
    EXPECT_EQ(during.failure, kFailedRead);
}

TEST(QcpSession, TheLaterOfTwoSetsOfAClassServes) {
    auto first = boost::make_shared<EchoDispatcher>();
    auto second = boost::make_shared<EchoDispatcher>();
    auto sets = Transport(first);
    sets.push_back(Transport(second)[0]);
    qcp::CQCPCommandArgs args;
    args.SetString("rpcMethod", std::string("Echo"));
    args.SetString("rpcArgs", std::string("<InputArguments/>"));
    const qcp::CQcpFeatureSet u3a{qcp::EFeature::Escape95U3A};
    // With all frames queued and FinishSession last, Run returns on this thread. No handshake is
    // sent, so the frames use the Escape95U3A coding.
    auto device = boost::make_shared<qcp::test::ScriptedDevice>(
        qcp::test::CommandFrames("Transport", "DoRpc", args, u3a) +
        qcp::test::CommandFrames("!", "FinishSession", qcp::CQCPCommandArgs(), u3a));
    qcp::server::CQcpSession session(sets, device);
    session.Run();
    EXPECT_TRUE(first->Calls().empty());
    EXPECT_EQ(second->Calls().size(), 1u);
    session.Stop();
    EXPECT_TRUE(device->closed);
}

namespace {

// Carries what the procedure received out to the test, since EchoPassword is a free function and
// replies only with the length.
std::string g_seenPassword;

void EchoPassword(const wrap::CInvokeInputArgs& input, wrap::CInvokeOutputArgsBuilder& output) {
    g_seenPassword = input.GetString("Password");
    output.AddString("Length", std::to_string(g_seenPassword.size()));
}

// Appends the bytes last to first, so abc becomes cba; empty input adds nothing.
void Reverse(const wrap::byte_array_ptr& input, const wrap::byte_array_ptr& output) {
    for (auto it = input->end(); it != input->begin();) output->push_back(*--it);
}

}  // namespace

TEST(QcpSession, CallsReachTheServicesDispatcher) {
    const SLocalProcedure table[] = {{u"EchoPassword", EProcedureGroup::Common, &EchoPassword}};
    auto service = boost::make_shared<CHvInvokeDispatcher>(table, SServiceRoleFlags{}, &Reverse);
    const qcp::CQcpFeatureSet features{qcp::EFeature::Escape95U4, qcp::EFeature::BinaryTransferSupport12A};
    const auto call = [&](const std::string& method, const std::string& procedure, const std::string* payload) {
        qcp::CQCPCommandArgs args;
        args.SetString("rpcMethod", procedure);
        args.SetString("rpcArgs", std::string("<InputArguments><Password value=\"hunter2\"/></InputArguments>"));
        return qcp::test::CommandFrames("Transport", method, args, features, payload);
    };
    qcp::CQCPCommandArgs offer;
    offer.SetStringList("SupportedFeatures", {"Serialization.Escape95U4", "BinaryTransferSupport12A"});
    const std::string bytes("abc");
    // The frames are encoded up front, so each must use the coding in force when the session reads
    // it: Escape95U3A for the handshake, the agreed features after it. The procedure is called as
    // echopassword although the table says EchoPassword, because its lookup ignores case.
    auto device = boost::make_shared<qcp::test::ScriptedDevice>(
        qcp::test::CommandFrames("!", "Handshake", offer, qcp::CQcpFeatureSet{qcp::EFeature::Escape95U3A}) +
        call("DoRpc", "echopassword", nullptr) + call("DoRpc", "Missing", nullptr) +
        call("DoRpcWithBinary", "HvCollectHvWriterDoc", &bytes) +
        qcp::test::CommandFrames("!", "FinishSession", qcp::CQCPCommandArgs(), features));
    qcp::server::CQcpSession session(
        qcp::WrapCommandSets({std::make_shared<qcp::CQcpCommandSet>(service, false)}, "AA"), device);
    logging::scoped_log_capture_t log;
    session.Run();

    EXPECT_EQ(g_seenPassword, "hunter2");
    // The procedure gets the real password, while the log must show only the masked form.
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
    EXPECT_NE(log.text().find("<Password value=\"****\"/>"), std::string::npos);
    const auto frames = qcp::test::Frames(device->Written());
    // Two frames for the handshake, two for echopassword, one for the failed Missing, three for
    // the binary call and two for FinishSession make ten. The binary reply is therefore frames 5
    // to 7, with its payload last.
    ASSERT_EQ(frames.size(), 10u);
    qcp::CQCPCommandArgs echoed;
    echoed.FromXml(features, frames[3]);
    EXPECT_EQ(echoed.GetString("rpcResult"), "<OutputArguments><Length value=\"7\" /></OutputArguments>");
    EXPECT_EQ(frames[4],
              "<QCPCommandResult result=\"false\" exception=\"(CHvInvokeDispatcher::Invoke) Unknown command: "
              "&apos;Missing&apos;.&#x0A;Failed to invoke rpc command\" />");
    EXPECT_EQ(frames[5], "<QCPCommandResult result=\"true\" exception=\"\" binary=\"true\" />");
    EXPECT_EQ(frames[7], "cba");
}
