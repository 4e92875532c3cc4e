// korvo_nnsclient PORT DOMAIN USER PASSWORD [options]: connects to 127.0.0.1:PORT, authenticates
// with the NegotiateStream handshake as the given account, then
//   --echo N      writes N bytes (byte i = i * 7 mod 251) in data frames of at most 32,768
//                 bytes and reads N bytes back, which must be the same;
//   --no-seal     asks for integrity only (no confidentiality);
//   --ntlm        uses the NTLM mechanism itself in place of SPNEGO;
//   --sink        reads and unwraps data frames until the server closes, then prints
//                 "received <bytes>".
// Prints "frame-in <plain bytes>" for each data frame received, "error-frame <hex>" for an
// error frame of the server (exit 3), "done-frame <hex>" for the server's done frame, and
// "ok" at the end (exit 0). Any other failure exits 1 with its text on standard error.
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// A test peer that ends by returning from main with the mechanism's
// allocations still held: no leak report when it is built with sanitizers.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// The count has to match the literal, ten bytes here and six in the next: GSS-API reads exactly
// that many and looks for no closing zero. The bytes are the encoded body of the OID, without tag
// and length.
gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

using Bytes = std::vector<unsigned char>;

int g_fd = -1;

// Loops because recv may hand over less than was asked for: a 5-byte header can arrive as 2 bytes
// and then 3. Asking for 0 bytes returns at once without touching the socket.
void ReadExactly(void* buffer, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n) {
        const ssize_t got = ::recv(g_fd, p, n, 0);
        // Zero is an orderly close and a negative value an error. Both end the run, since a frame
        // cut short cannot be used.
        if (got <= 0) throw std::runtime_error("connection closed");
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

void WriteAll(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n) {
        // Without MSG_NOSIGNAL a peer that has closed would end the process by SIGPIPE, and main's
        // handler could not report the failure.
        const ssize_t put = ::send(g_fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) throw std::runtime_error("send failed");
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

std::string Hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (unsigned char c : b) {
        // The unsigned element type matters: a signed char of 0xAB would be widened to a negative
        // int and print as more than two digits.
        std::snprintf(two, sizeof two, "%02X", c);
        s += two;
    }
    return s;
}

// Writes a handshake frame: id, version 1.0, and the payload size in two bytes, high byte first. A
// payload of 300 bytes gets the size bytes 01 2C. The field holds 16 bits, so a payload may have
// at most 65,535 bytes.
void WriteFrame(int id, const Bytes& payload) {
    Bytes frame = {static_cast<unsigned char>(id), 1, 0, static_cast<unsigned char>(payload.size() >> 8),
                   static_cast<unsigned char>(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    WriteAll(frame.data(), frame.size());
}

// The whole frame: header and payload.
Bytes ReadFrame() {
    Bytes frame(5);
    ReadExactly(frame.data(), 5);
    // The reverse of WriteFrame's size field: bytes 01 and 2C give 1 * 256 + 44 = 300.
    const std::size_t size = frame[3] * 256u + frame[4];
    frame.resize(5 + size);
    // The target address is taken after the resize, which may have moved the header to a new
    // buffer.
    if (size) ReadExactly(frame.data() + 5, size);
    return frame;
}

[[noreturn]] void Fail(const std::string& what, OM_uint32 major, OM_uint32 minor) {
    throw std::runtime_error(what + " failed: major " + std::to_string(major) + " minor " + std::to_string(minor));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: korvo_nnsclient PORT DOMAIN USER PASSWORD [--echo N] [--no-seal] [--ntlm]\n");
        return 2;
    }
    std::size_t echo = 0;
    bool seal = true;
    bool plainNtlm = false;
    bool sink = false;
    for (int i = 5; i < argc; ++i) {
        // The inner step over the value keeps it from being looked at as an option. Words that
        // match no option are passed over silently.
        if (!std::strcmp(argv[i], "--echo") && i + 1 < argc) echo = std::strtoul(argv[++i], nullptr, 10);
        if (!std::strcmp(argv[i], "--no-seal")) seal = false;
        if (!std::strcmp(argv[i], "--ntlm")) plainNtlm = true;
        if (!std::strcmp(argv[i], "--sink")) sink = true;
    }
    try {
        g_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(g_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
        // The prefix and the body of a data frame are sent by separate calls; without this option
        // the second could wait until the first is acknowledged.
        int one = 1;
        ::setsockopt(g_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        OM_uint32 minor = 0, major;
        // Domain and user go in as one name, joined by a single backslash.
        const std::string user = std::string(argv[2]) + "\\" + argv[3];
        gss_buffer_desc nameBuffer{user.size(), const_cast<char*>(user.data())};
        gss_name_t name = GSS_C_NO_NAME;
        // GSS_S_COMPLETE is 0, so a nonzero major status means that the call did not simply
        // succeed.
        if ((major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &name)))
            Fail("import name", major, minor);
        gss_buffer_desc password{std::strlen(argv[4]), argv[4]};
        gss_OID mech = plainNtlm ? &kNtlm : &kSpnego;
        // The first set limits the credential to the chosen mechanism. The second is for SPNEGO
        // only, as the list of what it may negotiate.
        gss_OID_set_desc mechs = {1, mech}, ntlm = {1, &kNtlm};
        gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
        if ((major = gss_acquire_cred_with_password(&minor, name, &password, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                                    &cred, nullptr, nullptr)))
            Fail("acquire", major, minor);
        if (!plainNtlm) gss_set_neg_mechs(&minor, cred, &ntlm);
        const std::string service = "host@localhost";
        gss_buffer_desc targetBuffer{service.size(), const_cast<char*>(service.data())};
        gss_name_t target = GSS_C_NO_NAME;
        gss_import_name(&minor, &targetBuffer, GSS_C_NT_HOSTBASED_SERVICE, &target);

        gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
        OM_uint32 flags = GSS_C_INTEG_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | (seal ? GSS_C_CONF_FLAG : 0);
        // Empty on the first round, which is how the first call of gss_init_sec_context starts a
        // new context without a server token.
        Bytes incoming;
        bool serverDone = false;
        // Each round feeds the server's last payload to the mechanism, sends the token that comes
        // out, and then waits for one frame. The context and the server's done frame may finish in
        // either order, so both are tracked.
        for (;;) {
            gss_buffer_desc in{incoming.size(), incoming.data()}, out{0, nullptr};
            major = gss_init_sec_context(&minor, cred, &ctx, target, mech, flags, 0, GSS_C_NO_CHANNEL_BINDINGS, &in,
                                         nullptr, &out, nullptr, nullptr);
            // Only the error bits count here: GSS_S_CONTINUE_NEEDED is nonzero too, but is the
            // normal result until the last token.
            if (GSS_ERROR(major)) Fail("init", major, minor);
            if (out.length) {
                WriteFrame(0x16, Bytes(static_cast<unsigned char*>(out.value),
                                       static_cast<unsigned char*>(out.value) + out.length));
            }
            gss_release_buffer(&minor, &out);
            // Reached when the done frame itself carried the last token, which this round has just
            // consumed. Reading another frame would wait for one that the handshake does not owe.
            if (major == GSS_S_COMPLETE && serverDone) break;
            const Bytes frame = ReadFrame();
            if (frame[0] == 0x15) {
                std::printf("error-frame %s\n", Hex(frame).c_str());
                return 3;
            }
            if (frame[0] == 0x14) {
                std::printf("done-frame %s\n", Hex(frame).c_str());
                serverDone = true;
            }
            // The payload after the 5 header bytes is the next input token; a done frame may carry
            // one as well.
            incoming.assign(frame.begin() + 5, frame.end());
            // The context was complete before this frame came, so there is nothing left to feed.
            if (serverDone && major == GSS_S_COMPLETE) break;
            if (serverDone && incoming.empty()) break;
        }

        if (sink) {
            std::size_t total = 0;
            for (;;) {
                unsigned char prefix[4];
                // Peeking waits for the next frame without taking its first byte. A close between
                // frames thus ends the loop normally, while a close inside a frame makes
                // ReadExactly throw.
                if (::recv(g_fd, prefix, 1, MSG_PEEK) <= 0) break;
                ReadExactly(prefix, 4);
                // Data frames carry a four-byte length, low byte first, unlike the handshake
                // frames. The top byte is made unsigned before the shift, so that a value of 0x80
                // or more does not run into the sign of an int.
                const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                                             std::uint32_t{prefix[3]} << 24;
                Bytes payload(length);
                ReadExactly(payload.data(), length);
                gss_buffer_desc in{payload.size(), payload.data()}, plain{0, nullptr};
                int conf = 0;
                if ((major = gss_unwrap(&minor, ctx, &in, &plain, &conf, nullptr))) Fail("unwrap", major, minor);
                total += plain.length;
                gss_release_buffer(&minor, &plain);
            }
            std::printf("received %zu\n", total);
            return 0;
        }
        Bytes sent(echo);
        // The pattern repeats every 251 bytes, and a full chunk of 32,768 leaves a rest of 138
        // when divided by 251. Neighbouring full frames therefore differ, and a swapped or
        // repeated one shows up in the comparison.
        for (std::size_t i = 0; i < echo; ++i) sent[i] = static_cast<unsigned char>(i * 7 % 251);
        for (std::size_t done = 0; done < echo;) {
            // For 70,000 bytes the chunks are 32,768, 32,768 and 4,464.
            const std::size_t chunk = std::min<std::size_t>(0x8000, echo - done);
            gss_buffer_desc plain{chunk, sent.data() + done}, wrapped{0, nullptr};
            int conf = 0;
            if ((major = gss_wrap(&minor, ctx, seal, GSS_C_QOP_DEFAULT, &plain, &conf, &wrapped)))
                Fail("wrap", major, minor);
            // The prefix counts the wrapped bytes, which are not the same number as the plain
            // bytes of the chunk.
            const std::uint32_t length = static_cast<std::uint32_t>(wrapped.length);
            const unsigned char prefix[4] = {
                static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
            WriteAll(prefix, 4);
            WriteAll(wrapped.value, wrapped.length);
            gss_release_buffer(&minor, &wrapped);
            done += chunk;
        }
        Bytes received;
        // Counts plain bytes and not frames, so the server may cut its answer differently from
        // what was sent. With no echo asked for, both loops are skipped and the run ends with
        // "ok".
        while (received.size() < echo) {
            unsigned char prefix[4];
            ReadExactly(prefix, 4);
            const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | std::uint32_t{prefix[3]} << 24;
            Bytes payload(length);
            ReadExactly(payload.data(), length);
            gss_buffer_desc in{payload.size(), payload.data()}, plain{0, nullptr};
            int conf = 0;
            if ((major = gss_unwrap(&minor, ctx, &in, &plain, &conf, nullptr))) Fail("unwrap", major, minor);
            std::printf("frame-in %zu\n", plain.length);
            received.insert(received.end(), static_cast<unsigned char*>(plain.value),
                            static_cast<unsigned char*>(plain.value) + plain.length);
            // The plain buffer belongs to the mechanism, so it is released only after its bytes
            // were copied.
            gss_release_buffer(&minor, &plain);
        }
        // The comparison covers the length too: a last frame that brings more than was sent is
        // also a failure.
        if (received != sent) throw std::runtime_error("echo differs");
        std::printf("ok\n");
        std::fflush(stdout);
        gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        gss_release_cred(&minor, &cred);
        gss_release_name(&minor, &name);
        gss_release_name(&minor, &target);
        ::close(g_fd);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
