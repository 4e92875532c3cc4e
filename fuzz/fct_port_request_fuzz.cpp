// The requests of the simulated filter communication port as the port's
// server decodes them: any payload. One of at least four bytes is read as its
// capacity and message and encodes back to itself; a shorter one is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HostSim/fctport/port_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::uint32_t capacity = 0;
    std::string_view message;
    const bool read = hostsim::fct::wire::DecodePortRequest(payload, capacity, message);
    if (read != (size >= 4)) std::abort();
    if (read && hostsim::fct::wire::EncodePortRequest(capacity, message) != payload) std::abort();
    return 0;
}
