#pragma once
// korvo_protoclient: a stand-in for the backup server. It opens one command
// session with the service host and makes one procedure call:
//
//   korvo_protoclient --port N --cert CLIENT.pem --key CLIENT.key --server-cert SERVER.pem
//                     [--host ADDRESS] [--timeout SECONDS]
//                     (--list-vms | --call PROCEDURE [--input XML])
//
// The session: the connection preamble (session type, connection id, no
// reattach, no shared memory, no reconnect), the "CERT" tag with the client
// certificate's fingerprint, TLS with the client certificate, "Handshake",
// one "DoRpc" of the "Transport" set, "FinishSession". The server must present
// the certificate of --server-cert (its thumbprint is compared; nothing else).
//
// --list-vms calls "HviListVms" and prints the count and one line per VM
// (identifier, state, BIOS identifier, name, separated by tabs); --call prints
// the procedure's output document. Exit codes: 0 done, 1 failed (the reason
// on standard error), 2 wrong usage.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Basekit/crypto/openssl/x509.h"
#include "Basekit/io/devices/io_dev.h"
#include "Basekit/io/streams/binary_stream.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_command.h"

namespace tools::protoclient {

using connection_id_t = std::array<std::uint8_t, 16>;

// The session type of a command session as its bytes travel: {319E5E73-0933-41A4-AB94-524B848DD986}.
extern const connection_id_t kQcpSessionType;
// The authentication tag "CERT" (its four bytes in order on the wire).
constexpr std::int32_t kCertificateTag = 0x54524543;

// The client's part of the preamble on the plain connection. A step the
// server refuses throws its text (exc::CRemoteExc); an answer outside the
// protocol throws a protocol error.
void RunPreamble(io::buffered_bin_stream_tt& stream, const connection_id_t& connectionId);
// The "CERT" tag, its acknowledgement, then the fingerprint text.
void SendCertificateTag(io::buffered_bin_stream_tt& stream, const std::string& fingerprint);
// A compressed text as the server reads it, stored uncompressed: the byte
// count of the UTF-16LE form twice, then those bytes. Text that is no UTF-8 is refused.
void WriteCompressedText(io::binary_stream_tt& stream, const std::string& text);

// The client's certificate and key and the thumbprint of the server's certificate.
struct SClientIdentity {
    crypto::openssl::CX509Ptr certificate;
    crypto::openssl::CEvpPrivateKeyPtr key;
    std::string serverThumbprint;
};

// The TLS handshake as client over the device, presenting the identity's
// certificate; a server certificate with another thumbprint is refused. The
// result carries the plain bytes.
io::io_dev_ptr ConnectTls(const io::io_dev_ptr& device, const SClientIdentity& identity);

// The command exchanges of an authenticated session, one at a time.
class CQcpClientSession {
public:
    explicit CQcpClientSession(io::io_dev_ptr device);

    // "Handshake" offering this side's features; the active set afterwards is
    // what both sides hold. Before it the session codes with the default set.
    void Handshake();
    // One command and its result; an error result is returned, not thrown.
    qcp::result_ptr Call(const std::string& className, const std::string& method, qcp::args_ptr args);
    // "DoRpc" of "Transport": the procedure's output document ("rpcResult").
    // An error result throws its text.
    std::string DoRpc(const std::string& procedure, const std::string& inputArguments);
    // "FinishSession": the server ends the session after answering.
    void FinishSession();

    const qcp::CQcpFeatureSet& Features() const { return *active_; }

private:
    qcp::stream_ptr stream_;
    qcp::feature_set_ptr active_;
};

// The caller arguments of a forwarded procedure (host, process, proxy log
// name, credentials, request id) as "InputArguments" elements.
std::string CallerArguments(const std::string& process, std::uint64_t requestId);

struct SVmEntry {
    std::string id, state, biosUuid, name;
};
// The VMs of an "HviListVms" output document. A call that failed on its way
// ("Hvi_State" "Failed" or "ProcessingFailed") throws its "Hvi_Exception"; a
// document without "VmCount", or without an entry it announces, is refused.
std::vector<SVmEntry> ParseVmList(const std::string& outputDocument);

struct SOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string certificate, key, serverCertificate;
    std::chrono::milliseconds timeout{120000};
    bool listVms = false;
    std::string procedure;
    std::string input = "<InputArguments/>";
};
// The command line without the program name; a fault throws std::invalid_argument with its text.
SOptions ParseOptions(const std::vector<std::string>& args);

// The program: returns the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The session and the call of parsed options: 0 done, 1 failed.
int Run(const SOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tools::protoclient
