// One remote call on loopback TCP with TLS and a client certificate, 1 KiB of
// payload each way, client and server in this process. BM_RemoteCall/korvo:
// one "DoRpc" to an echo procedure through the command server, in a session
// authenticated by "CERT". BM_RemoteCall/grpc: a gRPC unary call to an echo
// service over mutual TLS.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "bench/key_and_cert.h"
#include "bench/qcp_echo.h"
#include "bench/qcp_server.h"
#include "echo.grpc.pb.h"

namespace {

constexpr std::size_t kPayload = 1024;

void BM_RemoteCall_korvo(benchmark::State& state) {
    const bench::QuietLog quiet;
    const bench::KeyAndCert server("bench-server");
    const bench::KeyAndCert client("bench-client");
    try {
        const bench::QcpServer listener(server, client);
        bench::QcpClient session(listener.Port(), client, server);
        const std::string input = bench::EchoInput(kPayload);
        for (auto _ : state) {
            if (session.DoRpc("Echo", input).size() < kPayload) {
                state.SkipWithError("short reply");
                break;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}
BENCHMARK(BM_RemoteCall_korvo)->Name("BM_RemoteCall/korvo")->MeasureProcessCPUTime()->UseRealTime();

class EchoService final : public korvobench::Echo::Service {
    grpc::Status Call(grpc::ServerContext*, const korvobench::Blob* request, korvobench::Blob* reply) override {
        reply->set_data(request->data());
        return grpc::Status::OK;
    }
};

void BM_RemoteCall_grpc(benchmark::State& state) {
    const bench::KeyAndCert server("localhost", "localhost");
    const bench::KeyAndCert client("bench-client");

    grpc::SslServerCredentialsOptions serverTls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    serverTls.pem_root_certs = client.CertPem();
    serverTls.pem_key_cert_pairs.push_back({server.KeyPem(), server.CertPem()});
    EchoService service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(serverTls), &port);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> listener = builder.BuildAndStart();
    if (!listener || port == 0) {
        state.SkipWithError("the gRPC server does not listen");
        return;
    }

    grpc::SslCredentialsOptions clientTls;
    clientTls.pem_root_certs = server.CertPem();
    clientTls.pem_private_key = client.KeyPem();
    clientTls.pem_cert_chain = client.CertPem();
    grpc::ChannelArguments arguments;
    arguments.SetSslTargetNameOverride("localhost");
    const auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(clientTls),
                                                   arguments);
    const auto stub = korvobench::Echo::NewStub(channel);

    korvobench::Blob request;
    request.set_data(std::string(kPayload, 'g'));
    for (auto _ : state) {
        grpc::ClientContext context;
        korvobench::Blob reply;
        const grpc::Status status = stub->Call(&context, request, &reply);
        if (!status.ok() || reply.data().size() != kPayload) {
            state.SkipWithError(status.ok() ? "short reply" : status.error_message().c_str());
            break;
        }
    }
    listener->Shutdown();
}
BENCHMARK(BM_RemoteCall_grpc)->Name("BM_RemoteCall/grpc")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
