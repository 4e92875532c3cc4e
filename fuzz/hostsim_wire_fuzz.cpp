// Decoder of the messages between HostSim clients and the HostSim process: the
// server reads requests from any local process, clients read responses and the
// events pushed onto their subscriptions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "HostSim/protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    using namespace hostsim::wire;
    Request request;
    if (DecodeRequest(input, request)) {
        Request again;
        if (!DecodeRequest(EncodeRequest(request), again)) __builtin_trap();
    }
    Response response;
    if (DecodeResponse(input, response)) {
        Response again;
        if (!DecodeResponse(EncodeResponse(response), again)) __builtin_trap();
    }
    EventPush push;
    if (DecodeEventPush(input, push)) {
        EventPush again;
        if (!DecodeEventPush(EncodeEventPush(push), again)) __builtin_trap();
    }
    return 0;
}
