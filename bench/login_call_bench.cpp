// A backup server's short visit to the command server over loopback TCP: a
// new connection, the preamble, the login, "Handshake", one echo "DoRpc" and
// the close, every iteration. BM_LoginCall/korvo logs on with NTLM through the
// negotiate stream (the client is GSSAPI with the NTLM mechanism under SPNEGO,
// written here from the stream's frames), beside BM_LoginCall/certificate, the
// same visit logging on with a client certificate over TLS.
#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/acks.h"
#include "Pal/hostroot/hostroot.h"
#include "Pal/security/secdb.h"
#include "bench/key_and_cert.h"
#include "bench/qcp_echo.h"
#include "bench/qcp_server.h"
#include "tests/support/fd_device.h"
#include "tools/protoclient/protoclient.h"

namespace {

// Times whole client visits to a command server, one per iteration, in two variants that differ in
// how the client logs on. In the NTLM variant a raw socket first carries the plain preamble
// through a stream over a duplicate descriptor, then the handshake frames; the security context
// won there moves into a device that wraps and unwraps the session's traffic. The certificate
// variant leaves its steps to the shared bench client. The account has to be in the host root
// before the visits begin, and one credential serves them all.
gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
// The length counts the bytes of the string without the terminator that the literal adds. GSSAPI
// compares OIDs by length and bytes, so both have to change together.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

using Bytes = std::vector<unsigned char>;

// The NTLM account of the visits, a member of the Administrators, in the host root of the moment.
void AddNtlmAccount() {
    // The stream below creates the file but not its folder, so the folder has to come first. An
    // existing folder is left as it is.
    std::filesystem::create_directories(pal::hostroot::Security());
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // line is on disk before anything that follows can read it.
    std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
    // Builds on the default database and not on the one in force, so a repeated call does not pile
    // up duplicate accounts. The SID in the member line has to equal the one in the account line,
    // or the group membership names nobody.
    pal::security::SetDatabaseText(pal::security::FormatDatabase(pal::security::DefaultDatabase()) +
                                   "account|S-1-5-21-7-7-7-1001|KORVO|alice|user\n"
                                   "member|S-1-5-32-544|S-1-5-21-7-7-7-1001\n");
}

// Returns a connected, blocking socket that the caller has to close. A failed connect closes the
// socket here before it throws.
int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("no connection to the command server");
    }
    // A visit is a chain of small requests and replies, and a data frame goes out in two sends.
    // With Nagle's algorithm on, the second small send could wait for the acknowledgement of the
    // first, and that wait would be measured.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because recv may deliver less than was asked for. A closed peer (0) and an error (-1) both
// throw, so a return means that the buffer is full; with n at 0 the socket is not touched.
void ReadExactly(int fd, void* buffer, std::size_t n) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (n) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got <= 0) throw std::runtime_error("the server closed the connection");
        at += got;
        n -= static_cast<std::size_t>(got);
    }
}

// The counterpart of ReadExactly for partial sends. MSG_NOSIGNAL makes a write to a closed peer
// return an error, which throws here, where a SIGPIPE would end the whole benchmark process.
void WriteAll(int fd, const void* data, std::size_t n) {
    const auto* at = static_cast<const unsigned char*>(data);
    while (n) {
        const ssize_t put = ::send(fd, at, n, MSG_NOSIGNAL);
        if (put <= 0) throw std::runtime_error("the server closed the connection");
        at += put;
        n -= static_cast<std::size_t>(put);
    }
}

// The client's side of a negotiate stream: data frames of a little-endian length and a wrapped message.
class NegotiatedDevice : public io::io_dev_t {
public:
    // Takes over the context, which the destructor deletes, but not the descriptor, which stays
    // the caller's to close.
    NegotiatedDevice(int fd, gss_ctx_id_t context) : fd_(fd), context_(context) {}
    ~NegotiatedDevice() override {
        OM_uint32 minor = 0;
        gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
    // A copy would delete the same security context a second time.
    NegotiatedDevice(const NegotiatedDevice&) = delete;
    NegotiatedDevice& operator=(const NegotiatedDevice&) = delete;

    // Serves from the last unwrapped frame and fetches another only when that one is used up; a
    // frame that unwraps to nothing is passed over. One call does not reach across frames: with 5
    // bytes left and n at 8 it returns 5, and with n at 3 it returns 3 and keeps 2 for the next
    // call.
    std::size_t Read(void* buffer, std::size_t n) override {
        while (at_ == plain_.size()) {
            unsigned char prefix[4];
            ReadExactly(fd_, prefix, 4);
            // The lowest byte comes first: 10 80 00 00 in hex is 16 + 32768 = 32784 bytes. The top
            // byte is widened before its shift, as a value of 0x80 or more would otherwise run
            // into the sign bit of an int.
            Bytes wrapped(prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::size_t>(prefix[3]) << 24);
            ReadExactly(fd_, wrapped.data(), wrapped.size());
            OM_uint32 minor = 0;
            gss_buffer_desc in{wrapped.size(), wrapped.data()}, out{0, nullptr};
            if (gss_unwrap(&minor, context_, &in, &out, nullptr, nullptr) != GSS_S_COMPLETE)
                throw std::runtime_error("a data frame does not unwrap");
            // The plain text lies in memory that GSSAPI allocated, so it is copied before the
            // buffer is released below.
            plain_.assign(static_cast<unsigned char*>(out.value), static_cast<unsigned char*>(out.value) + out.length);
            at_ = 0;
            gss_release_buffer(&minor, &out);
        }
        const std::size_t take = std::min(n, plain_.size() - at_);
        std::memcpy(buffer, plain_.data() + at_, take);
        at_ += take;
        return take;
    }
    // Cuts the data into frames of at most 32768 plain bytes: 70000 bytes go out as 32768, 32768
    // and 4464. It either sends everything and returns n or throws, and with n at 0 it sends no
    // frame.
    std::size_t Write(const void* data, std::size_t n) override {
        for (std::size_t done = 0; done < n;) {
            const std::size_t chunk = std::min<std::size_t>(0x8000, n - done);
            OM_uint32 minor = 0;
            gss_buffer_desc in{chunk, const_cast<unsigned char*>(static_cast<const unsigned char*>(data) + done)},
                out{0, nullptr};
            if (gss_wrap(&minor, context_, 1, GSS_C_QOP_DEFAULT, &in, nullptr, &out) != GSS_S_COMPLETE)
                throw std::runtime_error("a data frame does not wrap");
            // The prefix carries the size of the wrapped message, which differs from the chunk's
            // because wrapping adds its own data.
            const auto length = static_cast<std::uint32_t>(out.length);
            const unsigned char prefix[4] = {
                static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
            WriteAll(fd_, prefix, 4);
            WriteAll(fd_, out.value, out.length);
            gss_release_buffer(&minor, &out);
            done += chunk;
        }
        return n;
    }

private:
    int fd_;
    gss_ctx_id_t context_;
    Bytes plain_;
    // Bytes of plain_ before this index are already delivered. When it equals the size of plain_,
    // as it does at the start, Read needs a new frame.
    std::size_t at_ = 0;
};

// The credential of the visits, acquired once: a backup server keeps its own.
struct NtlmCredential {
    NtlmCredential() {
        OM_uint32 minor = 0;
        std::string user = "KORVO\\alice", password = "secret", service = "host@localhost";
        gss_buffer_desc userBuffer{user.size(), user.data()}, pw{password.size(), password.data()},
            serviceBuffer{service.size(), service.data()};
        gss_name_t name = GSS_C_NO_NAME;
        gss_import_name(&minor, &userBuffer, GSS_C_NT_USER_NAME, &name);
        // Two sets with different jobs: the credential is acquired for SPNEGO, and the second set
        // then limits what SPNEGO may negotiate to NTLM, so no other mechanism can be offered.
        gss_OID_set_desc mechs = {1, &kSpnego}, ntlm = {1, &kNtlm};
        gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred, nullptr,
                                       nullptr);
        gss_release_name(&minor, &name);
        gss_set_neg_mechs(&minor, cred, &ntlm);
        gss_import_name(&minor, &serviceBuffer, GSS_C_NT_HOSTBASED_SERVICE, &target);
    }
    ~NtlmCredential() {
        OM_uint32 minor = 0;
        gss_release_cred(&minor, &cred);
        gss_release_name(&minor, &target);
    }
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;
};

// The handshake frames of the negotiate stream, as the client writes and reads them.
gss_ctx_id_t NegotiateHandshake(int fd, const NtlmCredential& credential) {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    Bytes incoming;
    bool serverDone = false;
    for (;;) {
        OM_uint32 minor = 0;
        // The first step gets an empty token, as nothing has come from the server yet; each later
        // step gets the payload of the frame read last.
        gss_buffer_desc in{incoming.size(), incoming.data()}, out{0, nullptr};
        // The first call creates the context and later calls carry it on, so the same variable has
        // to be passed each time.
        const OM_uint32 major = gss_init_sec_context(
            &minor, credential.cred, &context, credential.target, &kSpnego,
            GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
            &in, nullptr, &out, nullptr, nullptr);
        if (GSS_ERROR(major)) throw std::runtime_error("the client's step failed");
        if (out.length) {
            // Handshake frames have a five-byte header whose length is big-endian, unlike that of
            // the data frames: a token of 300 bytes gets 1 and 44, as 256 + 44 = 300.
            Bytes frame = {0x16, 1, 0, static_cast<unsigned char>(out.length >> 8),
                           static_cast<unsigned char>(out.length)};
            frame.insert(frame.end(), static_cast<unsigned char*>(out.value),
                         static_cast<unsigned char*>(out.value) + out.length);
            WriteAll(fd, frame.data(), frame.size());
        }
        gss_release_buffer(&minor, &out);
        if (major == GSS_S_COMPLETE && serverDone) break;
        unsigned char header[5];
        ReadExactly(fd, header, 5);
        incoming.resize(header[3] * 256u + header[4]);
        if (!incoming.empty()) ReadExactly(fd, incoming.data(), incoming.size());
        if (header[0] == 0x15) throw std::runtime_error("the server refused the login");
        serverDone = header[0] == 0x14;
        // The server's last frame ends the loop when the client's context is complete or no token
        // came along. Otherwise its token needs one more client step, after which the check above
        // the read leaves the loop.
        if (serverDone && (major == GSS_S_COMPLETE || incoming.empty())) break;
    }
    return context;
}

tools::protoclient::connection_id_t NewConnectionId() {
    // Static, so the generator is seeded once and its sequence goes on from visit to visit;
    // seeding it each time would add to the measured time.
    static std::mt19937 random{std::random_device{}()};
    tools::protoclient::connection_id_t id;
    for (auto& b : id) b = static_cast<std::uint8_t>(random());
    return id;
}

void NtlmVisit(std::uint16_t port, const NtlmCredential& credential, const std::string& input) {
    const int fd = Connect(port);
    // The device gets a descriptor of its own for the same connection, so closing that one leaves
    // fd open for the handshake.
    auto plain = boost::make_shared<korvo::test::WholeFdDevice>(::dup(fd));
    {
        io::buffered_bin_stream_tt stream(plain);
        tools::protoclient::RunPreamble(stream, NewConnectionId());
        stream.write_int32(0x4D4C544E);  // "NTLM"
        // The tag sits in the stream's buffer until the flush. Without it the server would not see
        // the tag, and the wait for the acknowledgement would not end.
        stream.flush();
        io::ReceiveAck(stream);
    }
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    try {
        context = NegotiateHandshake(fd, credential);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // From here the device owns the context, and the session's reads and writes pass through it as
    // wrapped frames.
    tools::protoclient::CQcpClientSession session(boost::make_shared<NegotiatedDevice>(fd, context));
    session.Handshake();
    const std::string reply = session.DoRpc("Echo", input);
    ::close(fd);
    if (reply.empty()) throw std::runtime_error("no reply");
}

// The account, keys, listener and credential are made before the loop, so an iteration pays only
// for the visit. The account goes in before the listener starts.
void BM_LoginCall_korvo(benchmark::State& state) {
    const bench::QuietLog quiet;
    AddNtlmAccount();
    const bench::KeyAndCert server("bench-server");
    const bench::KeyAndCert client("bench-client");
    const bench::QcpServer listener(server, client);
    const NtlmCredential credential;
    const std::string input = bench::EchoInput(1024);
    for (auto _ : state) NtlmVisit(listener.Port(), credential, input);
}
// A visit spends much of its time waiting for the server, which the CPU time of this thread would
// not show.
BENCHMARK(BM_LoginCall_korvo)->Name("BM_LoginCall/korvo")->UseRealTime();

void BM_LoginCall_certificate(benchmark::State& state) {
    const bench::QuietLog quiet;
    const bench::KeyAndCert server("bench-server");
    const bench::KeyAndCert client("bench-client");
    const bench::QcpServer listener(server, client);
    const std::string input = bench::EchoInput(1024);
    for (auto _ : state) {
        // The client is built inside the loop, so connecting and logging on are paid in every
        // iteration, as in NtlmVisit.
        bench::QcpClient visit(listener.Port(), client, server);
        if (visit.DoRpc("Echo", input).empty()) state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_LoginCall_certificate)->Name("BM_LoginCall/certificate")->UseRealTime();

}  // namespace
