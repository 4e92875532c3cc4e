// What a client sends the reconnectable transport before data flows: the
// reconnect options of its preamble, its side of the reattach handshake (the
// server's side fed from the bytes, any flags), and the packet-pool text of the
// options table. Every input ends in a result or in the system's own error.
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reattach_handshake.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    auto dev = boost::make_shared<fuzz::BytesDev>(data + 1, size - 1);
    switch (selector % 3) {
        case 0:
            fuzz::Expecting([&] {
                io::binary_stream_tt stream(dev);
                auto options = io::CNetworkReconnectOptions::read(stream);
                if (options->to_string().empty()) std::abort();
            });
            break;
        case 1:
            io::SetNegativeAckPause(std::chrono::milliseconds(0));
            fuzz::Expecting([&] {
                try {
                    alglib::reconnect::reattach_handshake(dev, (selector & 4) != 0, (selector & 8) != 0);
                } catch (const exc::CRemoteExc&) {
                    // the client's negative acknowledgement: its text, empty or not, is the client's
                }
            });
            break;
        default:
            fuzz::Expecting([&] {
                alglib::reconnect::packet_mem_allocator_t allocator(
                    std::string(reinterpret_cast<const char*>(data + 1), size - 1));
                // A layout may name buffers of any size; the ones taken here stay small.
                for (const auto& c : allocator.classes())
                    if (c.size > (16u << 20)) return;
                for (std::uint64_t n : {0ull, 100ull, 5000ull, 2000000ull}) {
                    auto packet = allocator.allocate(n);
                    if (!packet || packet->capacity() + 13 != packet->length()) std::abort();
                }
            });
            break;
    }
    return 0;
}
