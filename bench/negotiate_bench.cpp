// The negotiate stream's device writing 32 KiB blocks to the GSSAPI client
// program over loopback TCP, beside the library floor: gss_wrap on one side
// and gss_unwrap on the other of the same blocks, in memory.
#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Basekit/net/sspi/negotiate.h"
#include "Pal/hostroot/hostroot.h"
#include "tests/support/fd_device.h"

namespace {

// Measures the cost of protecting a stream, in two benchmarks over blocks of one size. The first
// starts a client program, accepts its loopback connection and writes blocks through a server-side
// negotiate stream; the second builds both halves of an NTLM context in this process and times a
// wrap and an unwrap without a socket. Both write the account file before they authenticate, and
// both count plain bytes, so their rates can be compared.
constexpr std::size_t kBlock = 32 * 1024;

// The client's account, in the host root of the moment: the other benchmarks
// of the run may have chosen another root since the run started.
void AddAccount() {
    // The file's folder has to exist before the stream opens it. The file is rewritten on each
    // call, so repeated runs leave a single account line.
    std::filesystem::create_directories(pal::hostroot::Security());
    std::ofstream(pal::hostroot::NtlmUsers()) << "KORVO:alice:secret\n";
}

using korvo::test::FdDevice;

void BM_NegotiateStream_korvo(benchmark::State& state) {
    AddAccount();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // The port was left at 0, so the system chose a free one at the bind; this call reads back
    // which.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The port in the address is in network byte order. Port 8080 is stored as 1F 90 in hex, which
    // a little-endian host would read as 36895 without ntohs.
    const std::string command = std::string(KORVO_BUILD_DIR) + "/tools/nnsclient/korvo_nnsclient " +
                                std::to_string(ntohs(address.sin_port)) + " KORVO alice secret --sink";
    // std::system returns only when the program has ended, so it runs on another thread while this
    // one accepts and writes. The socket is already listening, so the client may connect before
    // accept is reached.
    auto client = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    const int fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        // The device is made outside the timed loop, and the enclosing block ends its life before
        // client.get() waits for the program to exit.
        auto device = win::io::net::CreateNegotiateServerStream(boost::make_shared<FdDevice>(fd));
        std::vector<std::uint8_t> block(kBlock, 0x5A);
        for (auto _ : state) device->Write(block.data(), block.size());
        // Counts the plain data only, not what the frames add: 1000 iterations are 32,768,000
        // bytes.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
    }
    if (client.get() != 0) state.SkipWithError("the client failed");
}
// A write can block until the client has drained the socket, and CPU time would leave that wait
// out.
BENCHMARK(BM_NegotiateStream_korvo)->Name("BM_NegotiateStream/korvo")->UseRealTime();

gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

void BM_NegotiateStream_gssapi(benchmark::State& state) {
    AddAccount();
    ::setenv("NTLM_USER_FILE", pal::hostroot::NtlmUsers().c_str(), 1);
    OM_uint32 minor = 0;
    // Both credentials are limited to NTLM itself, so the exchange below runs without a SPNEGO
    // layer around it.
    gss_OID_set_desc mechs = {1, &kNtlm};
    std::string user = "KORVO\\alice", password = "secret";
    gss_buffer_desc nameBuffer{user.size(), user.data()}, pw{password.size(), password.data()};
    gss_name_t name = GSS_C_NO_NAME;
    gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &name);
    gss_cred_id_t initiator = GSS_C_NO_CREDENTIAL, acceptor = GSS_C_NO_CREDENTIAL;
    gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &initiator, nullptr,
                                   nullptr);
    // The accepting side names no account and gets no password. The variable that points to the
    // account file is set before either credential is acquired.
    gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT, &acceptor, nullptr, nullptr);
    std::string service = "host@localhost";
    gss_buffer_desc serviceBuffer{service.size(), service.data()};
    gss_name_t target = GSS_C_NO_NAME;
    gss_import_name(&minor, &serviceBuffer, GSS_C_NT_HOSTBASED_SERVICE, &target);
    gss_ctx_id_t client = GSS_C_NO_CONTEXT, server = GSS_C_NO_CONTEXT;
    gss_buffer_desc toServer{0, nullptr}, toClient{0, nullptr};
    // Passes tokens between the two halves. Round 0 takes the client's opening message to the
    // server and brings back its challenge; round 1 delivers the client's answer, which completes
    // the server's side and ends the loop. The bound stops an exchange that does not complete.
    for (int step = 0; step < 3; ++step) {
        // This copies only the descriptor, so the token's memory stays in use until the client's
        // step is over; hence the release comes after the call.
        gss_buffer_desc in = toClient;
        gss_init_sec_context(&minor, initiator, &client, target, &kNtlm, GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0,
                             GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &toServer, nullptr, nullptr);
        gss_release_buffer(&minor, &toClient);
        if (!toServer.length) break;
        const OM_uint32 major = gss_accept_sec_context(&minor, &server, acceptor, &toServer, GSS_C_NO_CHANNEL_BINDINGS,
                                                       nullptr, nullptr, &toClient, nullptr, nullptr, nullptr);
        gss_release_buffer(&minor, &toServer);
        if (major == GSS_S_COMPLETE) break;
    }
    std::vector<std::uint8_t> block(kBlock, 0x5A);
    // One block through both sides first: the context must be there.
    auto roundTrip = [&] {
        // The server wraps and the client unwraps, the same direction in which the stream
        // benchmark sends. The first failure skips the rest, and as the buffers start out empty,
        // releasing them is valid on that path too. Only the length of the result is compared,
        // which keeps the check out of the measured cost.
        gss_buffer_desc plain{block.size(), block.data()}, wrapped{0, nullptr}, back{0, nullptr};
        int conf = 0;
        const bool ok = gss_wrap(&minor, server, 1, GSS_C_QOP_DEFAULT, &plain, &conf, &wrapped) == GSS_S_COMPLETE &&
                        gss_unwrap(&minor, client, &wrapped, &back, &conf, nullptr) == GSS_S_COMPLETE &&
                        back.length == block.size();
        gss_release_buffer(&minor, &wrapped);
        gss_release_buffer(&minor, &back);
        return ok;
    };
    if (!roundTrip()) {
        state.SkipWithError("no context");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(roundTrip());
    // A block counts once, although it is both wrapped and unwrapped in the iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
    gss_delete_sec_context(&minor, &client, GSS_C_NO_BUFFER);
    gss_delete_sec_context(&minor, &server, GSS_C_NO_BUFFER);
    gss_release_cred(&minor, &initiator);
    gss_release_cred(&minor, &acceptor);
    gss_release_name(&minor, &name);
    gss_release_name(&minor, &target);
}
BENCHMARK(BM_NegotiateStream_gssapi)->Name("BM_NegotiateStream/gssapi");

}  // namespace
