// Bytes of a peer read as acknowledgements, one after another, from a byte
// device. Only the system's refusals and the peer's reported errors may come out.
#include <cstdint>

#include <boost/make_shared.hpp>

#include "Basekit/exc/special_exc.h"
#include "Basekit/io/devices/mem_dev.h"
#include "Basekit/net/acks.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = boost::make_shared<io::byte_array_t>(size);
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = data[i];
    io::mem_stream_t stream(bytes);
    stream.set_value_limit(1 << 20);
    fuzz::Expecting([&] {
        try {
            for (int i = 0; i < 16; ++i) io::ReceiveAck(stream);
        } catch (const exc::CRemoteExc&) {
            // The peer's own error, whose text may be empty.
        } catch (const exc::CAlreadyExistsExc&) {
        }
    });
    return 0;
}
