/*
 * Calls one procedure of the server under a client certificate and prints its answer. Run reads
 * the options and files, connects, sends the preamble and the certificate's fingerprint, and then
 * starts TLS on the same device, with a command session on top. The order is fixed: TLS may begin
 * only when the plain stream has been flushed, and the session's handshake comes before the
 * procedure call because it settles the features that code the later frames. One deadline is
 * shared by the reads of all stages. Failures travel as exceptions up to Run, which turns them
 * into a message and an exit code.
 */
#include "tools/protoclient/protoclient.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "Basekit/crypto/openssl/bio.h"
#include "Basekit/crypto/openssl/module.h"
#include "Basekit/crypto/openssl/ssl_context.h"
#include "Basekit/crypto/openssl/utility.h"
#include "Basekit/exc/special_exc.h"
#include "Basekit/invoke/invoke_args.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/net/socket_dev.h"
#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/number_hex.h"
#include "Basekit/runtime/numbers.h"
#include "Basekit/runtime/unicode.h"
#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_features.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_stream.h"

namespace tools::protoclient {

// RunPreamble sends these 16 bytes first on the connection, in this order and without any byte
// swapping.
const connection_id_t kQcpSessionType = {0x73, 0x5E, 0x9E, 0x31, 0x33, 0x09, 0xA4, 0x41,
                                         0xAB, 0x94, 0x52, 0x4B, 0x84, 0x8D, 0xD9, 0x86};

namespace {

// ---- the plain connection ----

// The connection's socket with one deadline for every read of the run.
class CDeadlineDev : public io::io_dev_t, public io::closeable_dev_t {
public:
    // The deadline is a point in time and not a span per read, so a server that sends a little at
    // a time cannot stretch the run.
    CDeadlineDev(io::socket_dev_ptr socket, std::chrono::steady_clock::time_point deadline)
        : socket_(std::move(socket)), deadline_(deadline) {}
    std::size_t Read(void* buffer, std::size_t n) override {
        boost::system::error_code error;
        return socket_->ReadSome(buffer, n, true, error, deadline_);
    }
    std::size_t Write(const void* data, std::size_t n) override { return socket_->Write(data, n); }
    void close() override { socket_->close(); }

private:
    io::socket_dev_ptr socket_;
    std::chrono::steady_clock::time_point deadline_;
};

io::io_dev_ptr Connect(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    // Both pointers view the same zeroed storage, which is large enough for either family. Only
    // the view whose parse succeeds gets its family and port set.
    sockaddr_storage address{};
    int length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw exc::runtime_exc_t("The host '%1' is no IPv4 or IPv6 address.", host);
    }
    const SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw exc::runtime_exc_t("Failed to create a socket: %1.", WSAGetLastError());
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved before closesocket, which may replace the last error.
        const int error = WSAGetLastError();
        closesocket(s);
        throw exc::runtime_exc_t("Failed to connect to %1 port %2: %3.", host, port, error);
    }
    return boost::make_shared<CDeadlineDev>(boost::make_shared<io::socket_dev_t>(s), deadline);
}

// ---- TLS ----

// Accepts only the server certificate of the expected thumbprint.
class CThumbprintVerifier : public crypto::openssl::SICertVerifyer {
public:
    explicit CThumbprintVerifier(std::string thumbprint) : thumbprint_(std::move(thumbprint)) {
        // Verify compares the texts exactly, so case has to be settled here: "ab12" becomes
        // "AB12". The inner cast keeps toupper within the range it is defined for.
        for (char& c : thumbprint_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The thumbprint is the only test made here; issuer and dates are not consulted, so a
    // self-signed certificate passes if it is the expected one.
    void Verify(X509_STORE_CTX* store) override {
        X509* presented = X509_STORE_CTX_get0_cert(store);
        if (!presented) throw exc::runtime_exc_t("The server presented no certificate.");
        // X509_STORE_CTX_get0_cert gives no reference of its own, so the wrapper is built on a
        // duplicate and the store keeps its certificate.
        const std::string thumbprint =
            crypto::openssl::CX509::Create(crypto::openssl::DuplicateX509(presented))->GetFingerprint();
        if (thumbprint != thumbprint_) {
            // Kept in the member as well as thrown, so that ConnectTls can still name the reason
            // after SSL_connect has returned its failure.
            refusal_ = "The server presented the certificate " + thumbprint + ", not " + thumbprint_ + ".";
            throw exc::runtime_exc_t(refusal_);
        }
    }
    // Why the latest handshake's certificate was refused; empty when it was not.
    const std::string& Refusal() const { return refusal_; }

private:
    std::string thumbprint_;
    std::string refusal_;
};

// Picks the most telling reason: first the verifier's refusal, then what SSL_get_error says about
// the result. Call it directly after the failed SSL_connect, since SSL_get_error also looks at the
// thread's error queue, which other OpenSSL calls change.
[[noreturn]] void ThrowConnectError(int result, const crypto::openssl::CSslDescriptor& connection,
                                    const std::string& refusal) {
    const char* const message = "Failed to make the TLS connection.";
    if (!refusal.empty()) throw exc::runtime_exc_t("%1 %2", message, refusal);
    SSL* ssl = connection.Get();
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_ZERO_RETURN: throw exc::runtime_exc_t("%1 The server closed it.", message);
        case SSL_ERROR_SYSCALL: {
            // A failure of the device beneath the BIO explains more than the bare SSL error, so
            // both directions are asked first. The general text follows only when neither throws.
            crypto::openssl::SBioDeviceLink::ThrowIfFailed(crypto::openssl::LinkOf(SSL_get_wbio(ssl)), message);
            crypto::openssl::SBioDeviceLink::ThrowIfFailed(crypto::openssl::LinkOf(SSL_get_rbio(ssl)), message);
            throw exc::runtime_exc_t("%1 The connection ended.", message);
        }
        default: {
            // X509_V_OK means that the certificate was not the cause; the OpenSSL error is then
            // reported instead.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                throw exc::runtime_exc_t("%1 %2", message, std::string(X509_verify_cert_error_string(verify)));
            crypto::openssl::ThrowOpenSslExc(message);
        }
    }
}

// ---- the argument documents ----

std::string Escaped(const std::string& text) {
    // One pass over the input, so an ampersand written by a replacement is not escaped again. The
    // apostrophe may stay as it is, because Element puts the value in double quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Only the value is escaped; the name goes in as given and has to be a valid element name already.
std::string Element(const std::string& name, const std::string& value) {
    return "<" + name + " value=\"" + Escaped(value) + "\"/>";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw exc::runtime_exc_t("Failed to read '%1'.", path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t RandomRequestId() {
    std::random_device device;
    // Each draw gives 32 bits; the first is widened before the shift, which would otherwise push
    // all its bits out.
    const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
    // Clears the top bit and sets the lowest, so the id fits a signed 64-bit number and is never
    // 0. A draw of 0x8000000000000000 becomes 1.
    return (value & 0x7FFFFFFFFFFFFFFFull) | 1;
}

}  // namespace

// ---- the preamble ----

void RunPreamble(io::buffered_bin_stream_tt& stream, const connection_id_t& connectionId) {
    // Client and server take turns from here on: whatever the server must see before it answers is
    // flushed before the matching read, or both ends would wait for each other.
    stream.write_exact(kQcpSessionType.data(), kQcpSessionType.size());
    stream.write_exact(connectionId.data(), connectionId.size());
    stream.write_int32(0);  // no reattach
    stream.flush();
    io::ReceiveAck(stream);
    stream.write_int32(0);  // no shared memory
    stream.flush();
    // Starts at a value that the check below refuses, so only a 0 that was really read lets the
    // connection go on.
    std::int32_t sharedMemory = -1;
    stream.read_int32(sharedMemory);
    if (sharedMemory != 0)
        throw exc::runtime_exc_t("The server answered %1 to a connection without shared memory.", sharedMemory);
    stream.write_uint32(io::CNetworkReconnectOptions::kMagic);
    stream.write_uint32(0);  // reconnect off: no durations follow
    stream.flush();
    io::ReceiveAck(stream);
}

// Sends two 32-bit counts and then the text as UTF-16, low byte first. Despite the name nothing is
// compressed: "abc" goes out as 6, 6 and six bytes, and an empty text as two zeros alone.
void WriteCompressedText(io::binary_stream_tt& stream, const std::string& text) {
    const std::u16string wide = util::Utf8ToWideStrict(text, "compressed text");
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    // Splitting each unit by hand fixes the byte order whatever the machine's own is: 0x20AC is
    // sent as AC 20.
    for (char16_t unit : wide) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    const auto count = static_cast<std::uint32_t>(bytes.size());
    // Bit 31 of the first count is the flag for the stored form, so a length that reaches it would
    // be misread.
    if (count & 0x80000000u) throw exc::runtime_exc_t("The text is too long to send.");
    stream.write_uint32(count);  // bit 31 clear: stored as it is
    stream.write_uint32(count);
    if (count) stream.write_exact(bytes.data(), bytes.size());
}

void SendCertificateTag(io::buffered_bin_stream_tt& stream, const std::string& fingerprint) {
    stream.write_int32(kCertificateTag);
    stream.flush();
    io::ReceiveAck(stream);
    WriteCompressedText(stream, fingerprint);
    // Nothing may stay behind in this stream's buffer: the next bytes on the device are those of
    // the TLS handshake, which go around the stream.
    stream.flush();
}

// ---- TLS ----

io::io_dev_ptr ConnectTls(const io::io_dev_ptr& device, const SClientIdentity& identity) {
    crypto::openssl::COpenSslModule::Instance();
    auto context = boost::make_shared<crypto::openssl::CSslContext>();
    SSL_CTX* ctx = context->Get();
    if (SSL_CTX_use_certificate(ctx, identity.certificate->Get()) != 1)
        crypto::openssl::ThrowOpenSslExc("The client certificate cannot be used.");
    // The certificate has to be loaded before this: SSL_CTX_check_private_key compares the key
    // with the one already in the context.
    if (SSL_CTX_use_PrivateKey(ctx, identity.key->Get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        crypto::openssl::ThrowOpenSslExc("The client key cannot be used with the certificate.");
    const auto verifier = boost::make_shared<CThumbprintVerifier>(identity.serverThumbprint);
    context->SetVerifier(verifier);
    // With SSL_VERIFY_PEER a refusal ends the handshake; a client set to SSL_VERIFY_NONE would
    // carry on despite it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Takes the place of OpenSSL's own chain check. The context is passed as a bare pointer, so it
    // must stay alive through the handshake, which the local shared pointer sees to.
    SSL_CTX_set_cert_verify_callback(ctx, &crypto::openssl::CSslContext::VerifyCallback, context.get());
    // The verifier lives only as long as this handshake: no later one may ask it.
    SSL_CTX_set_options(ctx, SSL_CTX_get_options(ctx) | SSL_OP_NO_RENEGOTIATION);

    auto connection = boost::make_shared<crypto::openssl::CSslDescriptor>(ctx);
    auto holder = crypto::openssl::CIoDevBIOHolder::Create(device, crypto::openssl::SBioDeviceLink::kClosedOnZero);
    BIO* bio = holder->Release();
    // The SSL object takes over the BIO, hence the release from its holder. Given the same BIO for
    // both directions, SSL_set_bio consumes a single reference.
    SSL_set_bio(connection->Get(), bio, bio);
    for (;;) {
        const int r = SSL_connect(connection->Get());
        if (r == 1) break;
        const int error = SSL_get_error(connection->Get(), r);
        // These two ask for another attempt and are no failure; any other error leaves the loop by
        // an exception.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        ThrowConnectError(r, *connection, verifier->Refusal());
    }
    // The connection keeps the context's SSL_CTX referenced; the verifier was
    // asked during the handshake only, which is over.
    return boost::make_shared<crypto::openssl::CSslIoDev>(connection, true);
}

// ---- the command session ----

CQcpClientSession::CQcpClientSession(io::io_dev_ptr device)
    : stream_(std::make_shared<qcp::utility::CQcpToBinaryAdapterStream>(std::move(device))),
      active_(qcp::CQcpFeature::Default()) {}

// One full exchange: the command is written and then its result is read, so a second call must
// wait for the first. An exception reported by the server is returned inside the result, and each
// caller decides what it means.
qcp::result_ptr CQcpClientSession::Call(const std::string& className, const std::string& method, qcp::args_ptr args) {
    // The set of the exchange's start codes both frames, as on the other side.
    const qcp::feature_set_ptr features = active_;
    qcp::CQCPCommand(className, method, std::move(args)).Write(*features, *stream_);
    return qcp::CQCPCommandResult::Read(*features, *stream_);
}

// The handshake itself is coded with the default set, because active_ changes only after the
// answer has been read. From then on it holds what comes out of negotiating the offer with the
// server's list.
void CQcpClientSession::Handshake() {
    const qcp::feature_set_ptr offered = qcp::CQcpFeature::Supported();
    auto args = std::make_shared<qcp::CQCPCommandArgs>();
    args->SetStringList("SupportedFeatures", offered->GetNames());
    const auto result = Call(qcp::kProtocolClass, "Handshake", args);
    if (result->IsException())
        throw exc::runtime_exc_t("The server refused the handshake: %1", result->GetExceptionText());
    active_ = offered->Negotiate(*qcp::CQcpFeature::Create(result->GetArgs()->GetStringList("SupportedFeatures")));
}

std::string CQcpClientSession::DoRpc(const std::string& procedure, const std::string& inputArguments) {
    auto args = std::make_shared<qcp::CQCPCommandArgs>();
    args->SetString("rpcMethod", procedure);
    args->SetString("rpcArgs", inputArguments);
    const auto result = Call("Transport", "DoRpc", args);
    // A type of its own for errors told by the server: Run catches it alone to finish the session,
    // as the exchange itself was completed.
    if (result->IsException()) throw exc::CRemoteExc(result->GetExceptionText());
    return result->GetArgs()->GetString("rpcResult");
}

void CQcpClientSession::FinishSession() {
    const auto result = Call(qcp::kProtocolClass, "FinishSession", nullptr);
    if (result->IsException()) throw exc::CRemoteExc(result->GetExceptionText());
    // The session is back at the set it was constructed with, the one a new Handshake would start
    // from.
    active_ = qcp::CQcpFeature::Default();
}

// ---- the procedure's documents ----

std::string CallerArguments(const std::string& process, std::uint64_t requestId) {
    // Returns bare elements without a root; Run puts them inside "InputArguments". The three
    // account values are sent empty but are not left out.
    return Element("Hvi_Host", "protoclient") + Element("Hvi_Process", process) +
           Element("Hvi_LogName", "HvWmiProxy_protoclient.log") + Element("Hvi_AuthDomain", "") +
           Element("Hvi_AuthUser", "") + Element("Hvi_AuthPassword", "") +
           Element("Hvi_RequestId", util::UInt64ToHex(requestId));
}

std::vector<SVmEntry> ParseVmList(const std::string& outputDocument) {
    const wrap::CInvokeOutputArgs outputs(util::Utf8ToWideStrict(outputDocument, "rpcResult"));
    // Keeps absent and empty apart: a missing required argument throws, a missing optional one
    // gives an empty text, and one that is present with an empty value is accepted either way.
    const auto text = [&](const std::string& name, bool required) -> std::string {
        const xml::xml_holder_t node = outputs.FindArgument(name);
        if (!node.node) {
            if (required) throw exc::runtime_exc_t("The answer lacks '%1'.", name);
            return {};
        }
        return xml::GetAttribute(node, "value");
    };
    // Looked at before the count, since otherwise a failed call without "VmCount" would be
    // reported as a malformed answer and its real reason lost.
    const std::string state = text("Hvi_State", false);
    if (state == "Failed" || state == "ProcessingFailed")
        throw exc::CRemoteExc("The call failed (" + state + "): " + text("Hvi_Exception", false));
    const std::string countText = text("VmCount", true);
    std::uint32_t count = 0;
    // Nine digits give at most 999,999,999, which fits 32 bits, so the conversion cannot overflow.
    // The digit test also keeps out signs and blanks, which stoul would accept.
    if (countText.empty() || countText.size() > 9 || countText.find_first_not_of("0123456789") != std::string::npos)
        throw exc::runtime_exc_t("The answer's 'VmCount' is no count: '%1'.", countText);
    count = static_cast<std::uint32_t>(std::stoul(countText));
    std::vector<SVmEntry> vms;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are numbered from 0 by a suffix: a count of 2 reads "VmId-0" and "VmId-1". A gap
        // in a required argument throws, so no shortened list is returned.
        const std::string n = "-" + std::to_string(i);
        vms.push_back({text("VmId" + n, true), text("VmState" + n, true), text("VmBiosUuid" + n, false),
                       text("VmName" + n, true)});
    }
    return vms;
}

// ---- the program ----

SOptions ParseOptions(const std::vector<std::string>& args) {
    SOptions options;
    bool input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--list-vms") {
            // The one option without a value, so it is handled before the check that another
            // argument follows.
            options.listVms = true;
            continue;
        }
        if (i + 1 >= args.size()) throw std::invalid_argument("'" + name + "' needs a value.");
        const std::string& value = args[++i];
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port" || name == "--timeout") {
            const bool port = name == "--port";
            // Five digits are enough for both options and keep stoul from overflowing. 70000
            // passes this test and is then refused as a port, but is valid as a timeout.
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
                throw std::invalid_argument("'" + name + "' takes a number, not '" + value + "'.");
            const unsigned long number = std::stoul(value);
            if (number == 0 || (port && number > 65535))
                throw std::invalid_argument("'" + name + "' is out of range: " + value + ".");
            if (port)
                options.port = static_cast<std::uint16_t>(number);
            else
                options.timeout = std::chrono::seconds(number);
        } else if (name == "--cert") {
            options.certificate = value;
        } else if (name == "--key") {
            options.key = value;
        } else if (name == "--server-cert") {
            options.serverCertificate = value;
        } else if (name == "--call") {
            options.procedure = value;
        } else if (name == "--input") {
            options.input = value;
            // Remembered apart from the text, so that an empty "--input" together with
            // "--list-vms" is noticed too.
            input = true;
        } else {
            throw std::invalid_argument("Unknown option '" + name + "'.");
        }
    }
    // A given port of 0 was refused above, so a zero here means that the option never came.
    if (!options.port) throw std::invalid_argument("'--port' is required.");
    if (options.certificate.empty() || options.key.empty() || options.serverCertificate.empty())
        throw std::invalid_argument("'--cert', '--key' and '--server-cert' are required.");
    // The two sides are equal when both choices were given and also when neither was, so one
    // comparison catches both mistakes.
    if (options.listVms == !options.procedure.empty())
        throw std::invalid_argument("Give either '--list-vms' or '--call'.");
    if (input && options.listVms) throw std::invalid_argument("'--input' goes with '--call'.");
    return options;
}

// A mistake in the arguments ends with 2 and the usage text before any file or socket is opened;
// the other overload returns 0 or 1.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    SOptions options;
    try {
        options = ParseOptions(args);
    } catch (const std::invalid_argument& e) {
        err << e.what() << "\n"
            << "usage: korvo_protoclient --port N --cert CLIENT.pem --key CLIENT.key --server-cert SERVER.pem\n"
               "                         [--host ADDRESS] [--timeout SECONDS]\n"
               "                         (--list-vms | --call PROCEDURE [--input XML])\n";
        return 2;
    }
    return Run(options, out, err);
}

int Run(const SOptions& options, std::ostream& out, std::ostream& err) {
    try {
        SClientIdentity identity;
        identity.certificate = crypto::openssl::CX509::FromPem(ReadFile(options.certificate));
        if (!identity.certificate) throw exc::runtime_exc_t("'%1' holds no certificate.", options.certificate);
        identity.key = crypto::openssl::CEvpPrivateKey::FromPem(ReadFile(options.key));
        const auto server = crypto::openssl::CX509::FromPem(ReadFile(options.serverCertificate));
        if (!server) throw exc::runtime_exc_t("'%1' holds no certificate.", options.serverCertificate);
        identity.serverThumbprint = server->GetFingerprint();

        // Taken once the files have been read, so only the work with the server counts against the
        // timeout.
        const auto deadline = std::chrono::steady_clock::now() + options.timeout;
        io::io_dev_ptr plain = Connect(options.host, options.port, deadline);
        io::buffered_bin_stream_tt stream(plain);
        connection_id_t id;
        std::random_device random;
        // The id is drawn anew for every run; the cast keeps the low 8 bits of each draw.
        for (auto& b : id) b = static_cast<std::uint8_t>(random());
        RunPreamble(stream, id);
        SendCertificateTag(stream, identity.certificate->GetFingerprint());
        // From here on the TLS device is the one reader and writer on the connection; the buffered
        // stream above is not used again.
        CQcpClientSession session(ConnectTls(plain, identity));
        session.Handshake();
        // For a list the document is built here with a fresh request id, while the text of
        // "--input" is passed on unchanged.
        const std::string input = options.listVms ? "<InputArguments>" +
                                                        CallerArguments(std::to_string(::getpid()), RandomRequestId()) +
                                                        "</InputArguments>"
                                                  : options.input;
        // A failed call leaves the session usable: it is finished either way.
        std::string output;
        // Holds the server's error until the session is finished. Other exceptions are not caught
        // here: they skip FinishSession, because the connection may be unusable. If FinishSession
        // throws as well, its error is the one reported.
        std::exception_ptr failure;
        try {
            output = session.DoRpc(options.listVms ? "HviListVms" : options.procedure, input);
        } catch (const exc::CRemoteExc&) {
            failure = std::current_exception();
        }
        session.FinishSession();
        if (failure) std::rethrow_exception(failure);
        if (options.listVms) {
            // The whole answer is parsed before the first line is printed, so a malformed one
            // leaves no partial list in the output.
            const auto vms = ParseVmList(output);
            out << vms.size() << " virtual machines\n";
            for (const SVmEntry& vm : vms)
                out << vm.id << "\t" << vm.state << "\t" << vm.biosUuid << "\t" << vm.name << "\n";
        } else {
            out << output << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        err << "korvo_protoclient: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace tools::protoclient
