/*
 * Runs the client inside the test process and checks its exit code, its printed text and what the
 * peer saw. The option and document tests need no connection. The others talk to a Python double
 * that reports the bytes it received as JSON, to a bare listener, or to the service's own session
 * factory over a simulated host. Where a peer serves a session, the test creates it first, puts
 * its port into the arguments that name the shared certificates, runs the client, and joins the
 * peer's thread before reading what that thread recorded.
 */
#include "tools/protoclient/protoclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/make_shared.hpp>

#include "Basekit/crypto/openssl/tls_test_util.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "HostSim/testing/hostsim_fixture.h"
#include "KorvoViDuzavivededSvc/CertStorage/cert_storage.h"
#include "KorvoViDuzavivededSvc/CommandServer/Authentication/cert_adapters.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session_factory.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command_set.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_test_util.h"
#include "KorvoViDuzavivededSvc/dispatch/hv_dispatcher.h"
#include "KorvoViDuzavivededSvc/wmiproxy/proxy_test_util.h"
#include "tests/support/cert_fixtures.h"
#include "tests/support/test_support.h"

namespace {

using tools::protoclient::Run;

// The code starts at -1, which is none of the program's exit codes (0, 1, 2), so an outcome that
// was never filled in cannot pass for a result.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Calls Run directly with string streams in place of the standard ones, so a test sees standard
// output and standard error apart and no client process is started.
Outcome RunClient(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Outcome o;
    o.code = Run(args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Certificates of the server and the client, and one the client does not expect.
class Certificates {
public:
    // Members are initialised in the order of their declaration, not of this list. The folder has
    // to stay declared before the three certificate files, because each of them is made by a call
    // on it.
    Certificates() : server(folder.Make("server")), client(folder.Make("client")), other(folder.Make("other")) {}
    // Gives the options a connection needs but no mode: the caller appends "--list-vms" or
    // "--call", and without one of them the run ends as a usage error.
    std::vector<std::string> Args(std::uint16_t port) const {
        return {"--port", std::to_string(port), "--cert",        client.cert,
                "--key",  client.key,           "--server-cert", server.cert};
    }
    tls_testing::CertFolder folder;
    korvo::test::CertFiles server, client, other;
};

// The set is made at the first call and then shared by the whole test process, so the client, the
// double and the expected thumbprints refer to the same files. The double's thread calls this too,
// which is fine because the initialisation of a local static is synchronised.
const Certificates& Certs() {
    static const Certificates certificates;
    return certificates;
}

// ---- a server double written from the byte tables of the preamble, the
// authentication exchange, the frames and the documents ----

constexpr char kServerDouble[] = R"PY(
import hashlib, json, os, socket, ssl, struct, sys
import xml.etree.ElementTree as ET

port_file, scenario, server_cert, server_key, client_cert = sys.argv[1:6]
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
with open(port_file + '.tmp', 'w') as f: f.write(str(listener.getsockname()[1]))
os.rename(port_file + '.tmp', port_file)
conn, _ = listener.accept()
conn.settimeout(30)
seen = {}

def done():
    print(json.dumps(seen, sort_keys=True))
    sys.exit(0)

def exact(sock, n):
    data = b''
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part: raise EOFError('closed after %d of %d bytes' % (len(data), n))
        data += part
    return data

def i32(): return struct.unpack('<i', exact(conn, 4))[0]
def ack(): conn.sendall(struct.pack('<i', -1))
def nack(text):
    b = text.encode('utf-8')
    conn.sendall(struct.pack('<iI', -2, len(b)) + b)

def closed_by_client(sock):
    try:
        return sock.recv(1) == b''
    except (ConnectionResetError, ssl.SSLError):
        return True

seen['type'] = exact(conn, 16).hex()
seen['id'] = len(set([exact(conn, 16)]))
seen['reattach'] = i32()
if scenario == 'refuse-reattach':
    nack('Unable to reattach connection.')
    seen['closed'] = closed_by_client(conn)
    done()
ack()
seen['shared_memory'] = i32()
conn.sendall(struct.pack('<i', 1 if scenario == 'grant-shared-memory' else 0))
if scenario == 'grant-shared-memory':
    seen['closed'] = closed_by_client(conn)
    done()
seen['reconnect'] = exact(conn, 4).decode('ascii')
seen['reconnect_enabled'] = struct.unpack('<I', exact(conn, 4))[0]
ack()
seen['tag'] = exact(conn, 4).decode('ascii')
ack()
header, stored = struct.unpack('<II', exact(conn, 8))
seen['fingerprint_compressed'] = bool(header & 0x80000000)
seen['fingerprint_sizes_agree'] = (header & 0x7FFFFFFF) == stored
seen['fingerprint'] = exact(conn, stored).decode('utf-16-le')

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(server_cert, server_key)
context.verify_mode = ssl.CERT_REQUIRED
context.load_verify_locations(client_cert)
try:
    tls = context.wrap_socket(conn, server_side=True)
except (ssl.SSLError, ConnectionResetError, EOFError) as e:
    seen['tls'] = 'refused'
    done()
seen['tls_client'] = hashlib.sha1(tls.getpeercert(binary_form=True)).hexdigest().upper()

def read_frame():
    (n,) = struct.unpack('<i', exact(tls, 4))
    return exact(tls, n)

def write_frame(b):
    tls.sendall(struct.pack('<I', len(b)) + b)

def read_command(u4):
    head = ET.fromstring(read_frame().decode('utf-8'))
    assert head.tag == 'QCPCommand' and head.get('binary') is None
    args = {}
    for item in ET.fromstring(read_frame().decode('utf-8')):
        value = decode(item.get('value'), u4)
        if item.get('type').endswith('Array'):
            value = [decode(p, u4) for p in value.split('\n')[:-1]]
        args[item.get('key')] = [item.get('type'), value]
    return head.get('class') + '.' + head.get('method'), args

def reply(u4, items=None, exception=None):
    attributes = {'result': 'false' if exception else 'true', 'exception': exception or ''}
    write_frame(ET.tostring(ET.Element('QCPCommandResult', attributes), encoding='unicode').encode('utf-8'))
    if exception: return
    root = ET.Element('QCPCommandArgs')
    for key, kind, value in items or []:
        if kind.endswith('Array'): value = ''.join(encode(v, u4) + '\n' for v in value)
        ET.SubElement(root, 'Item', key=key, type=kind, value=encode(value, u4))
    write_frame(ET.tostring(root, encoding='unicode').encode('utf-8'))

name, args = read_command(False)
seen['handshake'] = [name, args['SupportedFeatures']]
offer = ['Serialization.Escape95U3A'] if scenario == 'escape-u3a' else \
        ['Serialization.Escape95U3A', 'Serialization.Escape95U4', 'BinaryTransferSupport12A']
reply(False, [('SupportedFeatures', 'EStringArray', offer)])
u4 = scenario != 'escape-u3a'

name, args = read_command(u4)
seen['call'] = name
seen['procedure'] = args['rpcMethod'][1]
seen['rpc_args'] = args['rpcArgs'][1]
inputs = ET.fromstring(args['rpcArgs'][1])
seen['inputs'] = {e.tag: e.get('value') for e in inputs}
if scenario == 'rpc-fails':
    reply(u4, exception='(CHvInvokeDispatcher::Invoke) Unknown command: \'HviListVms\'.\nFailed to invoke rpc command')
else:
    outputs = ET.Element('OutputArguments')
    for tag, value in [('VmId-0', 'A1'), ('VmName-0', 'Alpha & "Beta" caf\u00e9'), ('VmState-0', '2'),
                       ('VmBiosUuid-0', '{b1}'), ('VmId-1', 'A2'), ('VmName-1', 'Tab\there'), ('VmState-1', '3'),
                       ('VmBiosUuid-1', ''), ('VmCount', '2'), ('Hvi_RequestId', seen['inputs'].get('Hvi_RequestId', ''))]:
        ET.SubElement(outputs, tag, value=value)
    reply(u4, [('rpcResult', 'EString', ET.tostring(outputs, encoding='unicode'))])
name, args = read_command(u4)
seen['last'] = name
reply(u4)
seen['closed'] = closed_by_client(tls)
done()
)PY";

// Runs the double on a thread; its port is there once it listens, its
// report (what it saw, as JSON) after Join.
class ServerDouble {
public:
    // Returns once the port file has appeared or the wait has run out. The double accepts a single
    // connection, so a test needs a new object for each client run. The scenario is part of the
    // port file's name and selects the branch the script takes.
    explicit ServerDouble(const std::string& scenario, const korvo::test::CertFiles& presented = Certs().server)
        : portFile_(::testing::TempDir() + "protoclient_port_" + std::to_string(::getpid()) + "_" + scenario) {
        // The scenario "list" is used by two tests of one process and gives the same path both
        // times. A port file left by the first would end the wait below at once and hand out a
        // port that nobody serves any more.
        std::filesystem::remove(portFile_);
        const std::string script = ::testing::TempDir() + "protoclient_server_double_" + std::to_string(::getpid()) +
                                   ".py";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before the thread starts Python on it. The coding helpers go first because
        // the double calls them.
        std::ofstream(script) << qcp::test::kPythonCoding << kServerDouble;
        // The copy capture matters: the parameters are references that may be gone when the
        // constructor returns, while the thread goes on. The members are reached through this, so
        // the object must stay in place until the thread is joined.
        thread_ = std::thread([=, this] {
            // The time limit of 60 seconds lets Join return even if the double hangs. Standard
            // error is merged into the report, so a Python traceback shows up in the message of a
            // failed expectation.
            korvo::test::RunCommand("timeout 60 python3 " + script + " " + portFile_ + " " + scenario + " " +
                                        presented.cert + " " + presented.key + " " + Certs().client.cert + " 2>&1",
                                    report_);
        });
        // Waits at most 1000 times 10 ms, about ten seconds. The script writes the number to a
        // ".tmp" file and renames it, so a port file that exists is complete.
        for (int i = 0; i < 1000 && !std::filesystem::exists(portFile_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the file never appeared, the read fails and the port stays 0, which the client
        // rejects as out of range with exit code 2 instead of connecting anywhere.
        std::ifstream(portFile_) >> port_;
    }
    // A std::thread destroyed while joinable terminates the process, and this one still writes to
    // the report, so it is joined here even when a test never asked for the report.
    ~ServerDouble() { Join(); }
    std::uint16_t Port() const { return port_; }
    std::string Join() {
        // The check allows repeated calls: the destructor joins again after a test has already
        // done so. The thread writes the report, so it may be read only after this line.
        if (thread_.joinable()) thread_.join();
        while (!report_.empty() && report_.back() == '\n') report_.pop_back();
        return report_;
    }

private:
    std::string portFile_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string report_;
};

// Upper case, as the session's fingerprints are.
std::string Thumbprint(const korvo::test::CertFiles& files) {
    std::string hex = korvo::test::OpenSslThumbprint(files.cert);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string ClientThumbprint() { return Thumbprint(Certs().client); }

}  // namespace

TEST(ProtoClientOptions, CommandLineFaultsAreUsageErrors) {
    const std::vector<std::string> files{"--cert", "c", "--key", "k", "--server-cert", "s"};
    // Appends the three required files behind the options of a case, so that a missing certificate
    // is not the fault that gets reported.
    const auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), files.begin(), files.end());
        return extra;
    };
    // Each case pairs a command line with the first line of its error. The last one is spelled out
    // because "--call" has to stand at the very end; through the helper above, "--cert" would
    // follow it and could be taken for its value.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {with({"--list-vms"}), "'--port' is required."},
        {with({"--port", "70000", "--list-vms"}), "'--port' is out of range: 70000."},
        {with({"--port", "0", "--list-vms"}), "'--port' is out of range: 0."},
        {with({"--port", "61x", "--list-vms"}), "'--port' takes a number, not '61x'."},
        {with({"--port", "6163", "--timeout", "-1", "--list-vms"}), "'--timeout' takes a number, not '-1'."},
        {{"--port", "6163", "--list-vms", "--cert", "c"}, "'--cert', '--key' and '--server-cert' are required."},
        {with({"--port", "6163"}), "Give either '--list-vms' or '--call'."},
        {with({"--port", "6163", "--list-vms", "--call", "X"}), "Give either '--list-vms' or '--call'."},
        {with({"--port", "6163", "--list-vms", "--input", "<InputArguments/>"}), "'--input' goes with '--call'."},
        {with({"--port", "6163", "--list-vms", "--verbose", "1"}), "Unknown option '--verbose'."},
        {{"--cert", "c", "--key", "k", "--server-cert", "s", "--port", "6163", "--call"}, "'--call' needs a value."},
    };
    for (const auto& c : cases) {
        const Outcome o = RunClient(c.args);
        EXPECT_EQ(o.code, 2) << c.error;
        // Only the first line is compared, since the usage text follows the reason on standard
        // error. Without a line break, find returns npos and the whole text is compared.
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.error);
        EXPECT_TRUE(Contains(o.err, "usage: korvo_protoclient")) << o.err;
    }
    // The timeout is given in seconds but held in milliseconds, so "5" has to arrive as 5000 ms.
    const auto options = tools::protoclient::ParseOptions(
        with({"--port", "6210", "--host", "::1", "--timeout", "5", "--call", "HvGetTime", "--input", "<I/>"}));
    EXPECT_EQ(options.port, 6210);
    EXPECT_EQ(options.host, "::1");
    EXPECT_EQ(options.timeout, std::chrono::seconds(5));
    EXPECT_EQ(options.procedure, "HvGetTime");
    EXPECT_EQ(options.input, "<I/>");
}

TEST(ProtoClientDocuments, VmListsAndFailedCalls) {
    using tools::protoclient::ParseVmList;
    const auto vms = ParseVmList(
        "<OutputArguments><VmId-0 value=\"A\"/><VmName-0 value=\"x &amp; y\"/><VmState-0 value=\"2\"/>"
        "<VmBiosUuid-0 value=\"{b}\"/><VmId-1 value=\"B\"/><VmName-1 value=\"\"/><VmState-1 value=\"3\"/>"
        "<VmCount value=\"2\"/><Hvi_RequestId value=\"1\"/></OutputArguments>");
    ASSERT_EQ(vms.size(), 2u);
    EXPECT_EQ(vms[0].id, "A");
    EXPECT_EQ(vms[0].name, "x & y");
    EXPECT_EQ(vms[0].state, "2");
    EXPECT_EQ(vms[0].biosUuid, "{b}");
    // The second entry of the document has no "VmBiosUuid-1" at all. That one field may be missing
    // and then reads as empty, whereas a missing name is refused in the cases below.
    EXPECT_EQ(vms[1].biosUuid, "");
    // A count of zero is a valid answer with an empty list; it is the absence of "VmCount" that
    // counts as an error.
    EXPECT_TRUE(ParseVmList("<OutputArguments><VmCount value=\"0\"/></OutputArguments>").empty());

    // A failed state is reported even without an exception text, which leaves the message ending
    // after the colon. The count 4294967296 is 2 to the power of 32, one more than 32 unsigned
    // bits hold, so it must be refused and not wrap round to 0.
    const struct {
        std::string document, error;
    } cases[] = {
        {"<OutputArguments><Hvi_State value=\"ProcessingFailed\"/><Hvi_Exception value=\"WMI is down\"/>"
         "</OutputArguments>",
         "The call failed (ProcessingFailed): WMI is down"},
        {"<OutputArguments><Hvi_State value=\"Failed\"/></OutputArguments>", "The call failed (Failed): "},
        {"<OutputArguments/>", "The answer lacks 'VmCount'."},
        {"<OutputArguments><VmCount value=\"-1\"/></OutputArguments>", "The answer's 'VmCount' is no count: '-1'."},
        {"<OutputArguments><VmCount value=\"4294967296\"/></OutputArguments>",
         "The answer's 'VmCount' is no count: '4294967296'."},
        {"<OutputArguments><VmCount value=\"1\"/><VmId-0 value=\"A\"/><VmState-0 value=\"2\"/></OutputArguments>",
         "The answer lacks 'VmName-0'."},
    };
    for (const auto& c : cases) EXPECT_EQ(korvo::test::WhatOf([&] { ParseVmList(c.document); }), c.error) << c.document;
    // The document is cut off after its opening tag. The wording comes from parsing the XML, so
    // the test asks just for some error text.
    EXPECT_FALSE(korvo::test::WhatOf([&] { ParseVmList("<OutputArguments>"); }).empty());
}

TEST(ProtoClient, AServerDoubleFromTheByteTablesSeesThePreambleTheAuthenticationAndTheSession) {
    ServerDouble server("list");
    const Outcome o = RunClient([&] {
        auto args = Certs().Args(server.Port());
        args.push_back("--list-vms");
        return args;
    }());
    EXPECT_EQ(o.code, 0) << o.err;
    // The columns are identifier, state, BIOS identifier and name. The second machine has an empty
    // BIOS identifier, hence two tabs in a row after its state, and the tab inside its name is
    // printed as it is, so a name can add a column.
    EXPECT_EQ(o.out, "2 virtual machines\nA1\t2\t{b1}\tAlpha & \"Beta\" caf\xC3\xA9\nA2\t3\t\tTab\there\n");
    const std::string report = server.Join();
    const std::string thumbprint = ClientThumbprint();
    // The report is JSON with sorted keys, which is why neighbouring keys can be matched as one
    // string. The session type shows its first three groups byte-swapped: 319E5E73 travels as 73
    // 5e 9e 31. An "id" of 1 says that sixteen bytes arrived, not which ones.
    const std::string seen[] = {
        // The preamble.
        "\"type\": \"735e9e313309a441ab94524b848dd986\"",
        "\"id\": 1",
        "\"reattach\": 0",
        "\"shared_memory\": 0",
        "\"reconnect\": \"reco\", \"reconnect_enabled\": 0",
        // The authentication: the fingerprint in the clear, then TLS with the same certificate.
        "\"tag\": \"CERT\"",
        "\"fingerprint\": \"" + thumbprint + "\"",
        "\"fingerprint_compressed\": false, \"fingerprint_sizes_agree\": true",
        "\"tls_client\": \"" + thumbprint + "\"",
        // The session.
        "\"handshake\": [\"!.Handshake\", [\"EStringArray\", [\"Serialization.Escape95U3A\", "
        "\"Serialization.Escape95U4\", \"BinaryTransferSupport12A\"]]]",
        "\"call\": \"Transport.DoRpc\"",
        "\"procedure\": \"HviListVms\"",
        "\"Hvi_Host\": \"protoclient\"",
        "\"Hvi_LogName\": \"HvWmiProxy_protoclient.log\"",
        "\"Hvi_AuthUser\": \"\"",
        "\"Hvi_Process\": \"",
        "\"last\": \"!.FinishSession\"",
        "\"closed\": true",
    };
    for (const std::string& part : seen) EXPECT_TRUE(Contains(report, part)) << part << "\n" << report;
}

TEST(ProtoClient, ItCodesWithWhatTheHandshakeLeftActive) {
    // The server offers only the older coding: a tab in the input travels raw.
    ServerDouble server("escape-u3a");
    auto args = Certs().Args(server.Port());
    // The double does not look at the procedure's name when it answers, so "Echo" gets the same
    // machine list as "HviListVms". The input holds a tab, a tilde and an escaped quote to
    // exercise the coding.
    args.insert(args.end(),
                {"--call", "Echo", "--input", "<InputArguments><T value=\"a\tb ~ &quot;\"/></InputArguments>"});
    const Outcome o = RunClient(args);
    EXPECT_EQ(o.code, 0) << o.err;
    // With "--call" the document is printed unparsed, so the tab in the name is still the
    // character reference the double wrote. The list mode would show a real tab here.
    EXPECT_TRUE(Contains(o.out, "<VmName-1 value=\"Tab&#09;here\" />")) << o.out;
    const std::string report = server.Join();
    // The backslashes before the quotes and the t are JSON escapes in the report. Undone, they
    // give exactly the input from the command line, so the text survived encoding here and
    // decoding by the double.
    EXPECT_TRUE(
        Contains(report, "\"rpc_args\": \"<InputArguments><T value=\\\"a\\tb ~ &quot;\\\"/></InputArguments>\""))
        << report;
    EXPECT_TRUE(Contains(report, "\"procedure\": \"Echo\"")) << report;
}

TEST(ProtoClient, RefusalsOfTheServerEndTheRunWithTheirText) {
    io::SetNegativeAckPause(std::chrono::milliseconds(0));
    // The error is looked for in the client's standard error, the report in what the double saw.
    // In the third case the double presents another certificate while the client still expects the
    // usual one, so the double's TLS handshake fails. In the last case the client still sends
    // "FinishSession" after the error result.
    const struct {
        std::string scenario, error, report;
        bool otherCertificate = false;
    } cases[] = {
        {"refuse-reattach", "Unable to reattach connection.", "\"closed\": true"},
        {"grant-shared-memory", "The server answered 1 to a connection without shared memory.", "\"closed\": true"},
        {"list", "The server presented the certificate " + Thumbprint(Certs().other), "\"tls\": \"refused\"", true},
        {"rpc-fails", "(CHvInvokeDispatcher::Invoke) Unknown command: 'HviListVms'.\nFailed to invoke rpc command",
         "\"last\": \"!.FinishSession\""},
    };
    for (const auto& c : cases) {
        ServerDouble server(c.scenario, c.otherCertificate ? Certs().other : Certs().server);
        auto args = Certs().Args(server.Port());
        args.push_back("--list-vms");
        const Outcome o = RunClient(args);
        EXPECT_EQ(o.code, 1) << c.scenario;
        EXPECT_TRUE(Contains(o.err, c.error)) << c.scenario << ": " << o.err;
        // A failed run must leave standard output empty, so a caller never takes part of a result
        // for an answer.
        EXPECT_EQ(o.out, "") << c.scenario;
        EXPECT_TRUE(Contains(server.Join(), c.report)) << c.scenario;
    }
}

// The options are parsed once and then changed in place, because the second run needs a deadline
// of 50 ms and the command line counts in seconds. Port 1 merely passes the range check; both runs
// replace it.
TEST(ProtoClient, AnUnreachableOrSilentServerFails) {
    auto options = tools::protoclient::ParseOptions([] {
        auto args = Certs().Args(1);
        args.push_back("--list-vms");
        return args;
    }());
    {
        // Nothing listens on the port of a listener that is gone.
        std::uint16_t port;
        {
            // The inner block destroys the listener before the client runs, while the number of
            // its port lives on outside.
            tls_testing::Listener gone;
            port = gone.Port();
        }
        options.port = port;
        std::ostringstream out, err;
        EXPECT_EQ(tools::protoclient::Run(options, out, err), 1);
        EXPECT_TRUE(Contains(err.str(), "Failed to connect to 127.0.0.1 port " + std::to_string(port))) << err.str();
    }
    // A server that accepts and answers nothing: the run ends at its deadline.
    tls_testing::Listener silent;
    options.port = silent.Port();
    options.timeout = std::chrono::milliseconds(50);
    // Declared outside the thread so that the accepted connection outlives the lambda. Were it
    // dropped there, the client could meet a closed connection instead of a silent one, and the
    // deadline would go untested.
    api::CSocketIPPtr accepted;
    std::thread accept([&] { accepted = silent.AcceptSocket(); });
    std::ostringstream out, err;
    EXPECT_EQ(tools::protoclient::Run(options, out, err), 1);
    accept.join();
    EXPECT_FALSE(err.str().empty());
    EXPECT_EQ(out.str(), "");
}

namespace {

// The service's side of one connection, assembled from the command server's
// pieces: the preamble read by hand, then the session factory of the service
// over its certificate storage, whose command session serves the "Transport"
// set over the dispatcher.
void ServeOneConnection(tls_testing::Listener& listener, qcp::server::CQcpSessionFactory& factory) {
    // The reads and answers below have to follow the client's order exactly, since each side waits
    // for the other: type, id, reattach, acknowledgement, shared memory, its answer, reconnect
    // options, acknowledgement.
    const io::io_dev_ptr device = listener.AcceptDevice();
    io::binary_stream_tt stream(device);
    korvorpc::session_type_t type;
    std::uint8_t id[16];
    // Takes the reattach and shared memory requests just to move past them; the answers do not
    // depend on what was read.
    std::int32_t value = 0;
    stream.read_exact(type.data(), type.size());
    stream.read_exact(id, sizeof id);
    stream.read_int32(value);  // reattach
    io::SendPositiveAck(stream);
    stream.read_int32(value);  // shared memory
    // Zero declines shared memory. The client treats a 1 here as a protocol error, as the
    // "grant-shared-memory" scenario shows.
    stream.write_int32(0);
    io::CNetworkReconnectOptions::read(stream);
    io::SendPositiveAck(stream);
    // On failure the macro records the fault and returns from this function, so no session is run
    // for an unknown type. That return is why the function has to be void.
    ASSERT_TRUE(factory.IsRawSocketSessionType(type));
    // The session takes over the same device right after the preamble and serves the fingerprint,
    // TLS and the commands on this thread until it ends.
    factory.CreateRawSocketSession(device, type, "127.0.0.1", false, false)->Run();
}

// A private simulated host with the sample host, and the service's dispatcher
// whose forwarded procedures run in the real proxy program.
class ServiceRoad : public hostsim::testing::HostSimTest {
protected:
    // The base class comes first because the steps after it build on its root path. The dispatcher
    // must exist before the command set, and the storage must hold both certificates before a
    // client connects.
    void SetUp() override {
        hostsim::testing::HostSimTest::SetUp();
        program_ = std::make_unique<wmiproxy::test::ScopedProxyProgram>(RootPath());
        dispatcher_ = boost::make_shared<CHvInvokeDispatcher>(LocalProcedures(), SServiceRoleFlags(), nullptr);

        // The service's storage: the server certificate in its store, the client's among the trusted ones.
        std::filesystem::create_directories(RootPath() + "/C/Windows/Korvo/Backup/certs");
        // The path under the root's "C" directory is the one the storage is given below as
        // "C:\Svc". That directory is not created here, so it must exist by now or copy_file
        // throws.
        std::filesystem::copy_file(Certs().server.cert, RootPath() + "/C/Svc/server.crt");
        std::filesystem::copy_file(Certs().server.key, RootPath() + "/C/Svc/server.key");
        auto storage = std::make_shared<CWinStoreCertStorage>("C:/Windows/Korvo/Backup/certs");
        storage->InstallServerCertificateFromPemFiles("C:\\Svc\\server.crt", "C:\\Svc\\server.key");
        // Installs the very certificate the client will present. The fingerprint verifier works
        // over this same storage object, so the client is known to the service by this step.
        storage->InstallClientCertificate(crypto::openssl::CX509::FromPem(tls_testing::ReadText(Certs().client.cert)));
        auto transport = std::make_shared<qcp::CQcpCommandSet>(dispatcher_, false);
        factory_ = std::make_shared<qcp::server::CQcpSessionFactory>(
            std::make_shared<qcp::server::CQcpCertStorage>(storage,
                                                           boost::make_shared<CStorageFingerprintVerifier>(storage)),
            std::make_shared<qcp::server::CQcpPairingManager>(boost::make_shared<CDummyPairingManager>()),
            std::vector<qcp::command_set_ptr>{transport}, std::vector<qcp::command_set_ptr>{transport});
    }
    // Releases in the reverse order of SetUp: the factory holds the command set built over the
    // dispatcher, so it goes before the dispatcher, then the proxy program, and last the simulated
    // host beneath them.
    void TearDown() override {
        factory_.reset();
        dispatcher_.reset();
        program_.reset();
        hostsim::testing::HostSimTest::TearDown();
    }

    std::unique_ptr<wmiproxy::test::ScopedProxyProgram> program_;
    boost::shared_ptr<CHvInvokeDispatcher> dispatcher_;
    std::shared_ptr<qcp::server::CQcpSessionFactory> factory_;
};

}  // namespace

TEST_F(ServiceRoad, TheClientListsTheSampleHostsVms) {
    tls_testing::Listener listener;
    // Written by the server thread and read after the join, so it needs no lock.
    std::string failure;
    std::thread server([&] {
        // An exception that leaves a thread's function terminates the whole process. Keeping its
        // text turns a fault of the service side into an ordinary failed expectation.
        try {
            ServeOneConnection(listener, *factory_);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    auto args = Certs().Args(listener.Port());
    args.push_back("--list-vms");
    const Outcome o = RunClient(args);
    server.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(o.code, 0) << o.err;
    // These values come from the sample host through the dispatcher and the proxy program, not
    // from a canned answer: identifiers in upper case, BIOS identifiers in lower case within
    // braces, and state 2 for Alpha against 3 for the other two.
    EXPECT_EQ(o.out,
              "3 virtual machines\n"
              "6A1F4F0C-1E2D-4B3A-9C8D-7E6F5A4B3C2D\t2\t{6a1f4f0c-1e2d-4b3a-9c8d-7e6f5a4b3c2d}\tAlpha\n"
              "B2C3D4E5-F6A7-4B8C-9D0E-1F2A3B4C5D6E\t3\t{b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e}\tBeta\n"
              "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F\t3\t{c3d4e5f6-a7b8-4c9d-8e0f-2a3b4c5d6e7f}\tGamma\n");
}
