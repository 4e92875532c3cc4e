// The state file of the simulated volume shadow copy service, shared by every
// process of a host: any bytes end in a refusal or in a state whose written
// form reads back to the same written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "HostSim/vss/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sim = hostsim::vss;
    sim::State state;
    if (!sim::ParseState(std::string(reinterpret_cast<const char*>(data), size), state)) return 0;
    const std::string text = sim::FormatState(state);
    sim::State again;
    if (!sim::ParseState(text, again) || sim::FormatState(again) != text) std::abort();
    return 0;
}
