// Requests to the simulated change-tracking driver, as any local process may
// send them on its port: the first four bytes are the reply capacity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "HostSim/fctdriver/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t capacity = (data[0] | (data[1] << 8) | (data[2] << 16)) & 0x7FFFF;
    hostsim::fct::Driver driver;
    driver.Track(u"C:\\Vms\\a.vhdx");
    driver.Track(u"C:\\Vms\\b.vhdx", true);
    std::string reply;
    const std::string_view message(reinterpret_cast<const char*>(data) + 4, size - 4);
    driver.Exchange(message, capacity, reply);
    if (reply.size() > capacity) __builtin_trap();
    // The same request again, on what the first one left.
    driver.Exchange(message, capacity, reply);
    return 0;
}
