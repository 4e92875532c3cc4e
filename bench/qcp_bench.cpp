// The command protocol. BM_QcpArgs: an array of 10,000 strings of 40 bytes
// written in its XML form (each element escaped, then the whole value again)
// and read back, beside TinyXML printing and parsing the same strings as plain
// attributes, which is the floor the double coding stands on. BM_QcpSession: one
// "DoRpc" with 1 KiB of input arguments through a whole session over a socket
// pair, logging on, beside the same request and reply bytes echoed over a raw
// socket pair, the physical floor; both count the CPU of the whole process.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "Basekit/xml/xml_holder.h"
#include "KorvoViDuzavivededSvc/CommandServer/Connections/qcp_session.h"
#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_args.h"
#include "bench/qcp_echo.h"

namespace {

// Backslashes, blanks, a tilde and quotes give the escaping something to do. The text before
// padding is 26 characters for i = 0 and 29 for i = 9999, so resize only ever adds 'x' (14 down to
// 11 of them) and cuts nothing.
std::vector<std::string> Strings() {
    std::vector<std::string> items;
    for (int i = 0; i < 10000; ++i) {
        std::string s = "C:\\VMs\\vm-" + std::to_string(i) + "\\disk ~\"a\".vhdx";
        s.resize(40, 'x');
        items.push_back(std::move(s));
    }
    return items;
}

// The argument object is filled once, outside the loop, so an iteration is one ToXml and one
// FromXml. Both get the same feature set, so that the text is read under the features it was
// written with.
void BM_QcpArgs_korvo(benchmark::State& state) {
    const qcp::CQcpFeatureSet features{qcp::EFeature::Escape95U4};
    qcp::CQCPCommandArgs args;
    args.SetStringList("paths", Strings());
    for (auto _ : state) {
        const std::string xml = args.ToXml(features);
        qcp::CQCPCommandArgs back;
        back.FromXml(features, xml);
        benchmark::DoNotOptimize(back.Items().size());
    }
}
BENCHMARK(BM_QcpArgs_korvo)->Name("BM_QcpArgs/korvo");

void BM_QcpArgs_tinyxml(benchmark::State& state) {
    const std::vector<std::string> items = Strings();
    for (auto _ : state) {
        TiXmlDocument doc;
        auto* root = new TiXmlElement("QCPCommandArgs");
        // LinkEndChild hands the element to its parent, so the document's destructor frees the
        // whole tree at the end of each iteration, inside the measured time.
        doc.LinkEndChild(root);
        for (const std::string& s : items) {
            auto* item = new TiXmlElement("Item");
            item->SetAttribute("value", s);
            root->LinkEndChild(item);
        }
        const std::string xml = xml::PrintDocument(&doc);
        TiXmlDocument back;
        back.Parse(xml.c_str());
        std::size_t n = 0;
        // Adding up the lengths visits every parsed value: 10,000 strings of 40 bytes make
        // 400,000. Attribute gives a pointer, which is not null here because each Item was written
        // with a "value".
        for (const TiXmlElement* e = back.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement())
            n += e->Attribute(std::string("value"))->size();
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_QcpArgs_tinyxml)->Name("BM_QcpArgs/tinyxml");

// Sends from `done` onwards until all bytes are out. A call interrupted by a signal is repeated
// without moving `done`; another failure gives false, with part of the bytes possibly sent.
bool SendAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The counterpart of SendAll. An n of 0 returns true without touching the socket, so a frame with
// an empty body does not block.
bool ReceiveAll(int fd, char* out, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = ::recv(fd, out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A result and its arguments: two frames.
std::string ReceiveReply(int fd) {
    // Headers are kept along with the bodies, so the result can be sent again byte for byte, as
    // the raw socket benchmark does. An empty string means that either frame broke off.
    std::string reply;
    for (int frame = 0; frame < 2; ++frame) {
        std::uint8_t header[4];
        if (!ReceiveAll(fd, reinterpret_cast<char*>(header), 4)) return {};
        // The length is little-endian and counts the body only: 34 12 00 00 in hex is 0x1234, or
        // 4660 bytes. The top byte is widened before its shift, since shifting it as an int could
        // reach the sign bit.
        const std::size_t n = header[0] | header[1] << 8 | header[2] << 16 | std::size_t{header[3]} << 24;
        // An offset, not a pointer, because append and resize may move the string's storage.
        const std::size_t at = reply.size();
        reply.append(reinterpret_cast<char*>(header), 4);
        reply.resize(at + 4 + n);
        if (!ReceiveAll(fd, reply.data() + at + 4, n)) return {};
    }
    return reply;
}

// Owns the descriptor. close() only shuts the connection down, which wakes a recv blocked on
// another thread; the number itself is released in the destructor, so it cannot be reused while
// the device is alive. Read gives 0 both at the end of the stream and on an error.
class SocketDevice : public io::io_dev_t, public io::closeable_dev_t {
public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    ~SocketDevice() override { ::close(fd_); }
    std::size_t Read(void* buffer, std::size_t n) override {
        const ssize_t got = ::recv(fd_, buffer, n, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    std::size_t Write(const void* data, std::size_t n) override {
        return SendAll(fd_, std::string(static_cast<const char*>(data), n)) ? n : 0;
    }
    void close() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

// Builds the two frames of one call, the command and then its arguments, in the layout that
// ReceiveReply reads: four length bytes, lowest first, then the body. The braces make a string of
// exactly four characters, so zero bytes in the length are kept.
std::string Request() {
    qcp::CQCPCommandArgs args;
    args.SetString("rpcMethod", std::string("Echo"));
    args.SetString("rpcArgs", "<InputArguments><Path value=\"" + std::string(1000, 'p') + "\"/></InputArguments>");
    const auto frame = [](const std::string& bytes) {
        const auto n = static_cast<std::uint32_t>(bytes.size());
        return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)} +
               bytes;
    };
    return frame("<QCPCommand class=\"Transport\" method=\"DoRpc\"/>") +
           frame(args.ToXml(qcp::CQcpFeatureSet{qcp::EFeature::Escape95U3A}));
}

// A session over one end of a socket pair on a thread of its own; the other end is `peer`.
struct SessionPair {
    // The SocketDevice takes fds[0] and this struct keeps fds[1]. The thread starts last because
    // it uses `session` through `this`; for the same reason the struct must stay where it was
    // built.
    SessionPair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peer = fds[1];
        auto set = std::make_shared<qcp::CQcpCommandSet>(boost::make_shared<bench::EchoDispatcher>(), false);
        session = std::make_shared<qcp::server::CQcpSession>(qcp::WrapCommandSets({set}, "F1"),
                                                             boost::make_shared<SocketDevice>(fds[0]));
        thread = std::thread([this] {
            // An exception that left the thread's function would terminate the process, so one
            // that ends Run stops here.
            try {
                session->Run();
            } catch (const std::exception&) {
            }
        });
    }
    // Shutting down the peer ends the session's read, which lets Run finish and the join return.
    // The session is released after this body, when its thread no longer uses it.
    ~SessionPair() {
        ::shutdown(peer, SHUT_RDWR);
        thread.join();
        ::close(peer);
    }
    int peer;
    std::shared_ptr<qcp::server::CQcpSession> session;
    std::thread thread;
};

void BM_QcpSession_korvo(benchmark::State& state) {
    // Declared before the pair and so destroyed after it: the former log receiver comes back only
    // once the session's thread has been joined.
    const bench::QuietLog quiet;
    const std::string request = Request();
    SessionPair pair;
    for (auto _ : state) {
        SendAll(pair.peer, request);
        if (ReceiveReply(pair.peer).empty()) state.SkipWithError("no reply");
    }
}
// The session works on its own thread, so the CPU time of the calling thread alone would leave
// most of it out.
BENCHMARK(BM_QcpSession_korvo)->Name("BM_QcpSession/korvo")->MeasureProcessCPUTime();

void BM_QcpSession_socketpair(benchmark::State& state) {
    const std::string request = Request();
    std::string reply;
    {
        // A real session answers once to supply the exact reply bytes. The inner scope ends it and
        // joins its thread before timing starts, so its CPU time is not counted.
        SessionPair pair;
        SendAll(pair.peer, request);
        reply = ReceiveReply(pair.peer);
    }
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    std::thread echo([&] {
        // Sized to one request, so each pass of the loop takes exactly one request and answers it
        // with one recorded reply.
        std::string in(request.size(), '\0');
        while (ReceiveAll(fds[1], in.data(), in.size()) && SendAll(fds[1], reply)) {
        }
    });
    for (auto _ : state) {
        SendAll(fds[0], request);
        if (ReceiveReply(fds[0]).empty()) state.SkipWithError("no reply");
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_QcpSession_socketpair)->Name("BM_QcpSession/socketpair")->MeasureProcessCPUTime();

}  // namespace
