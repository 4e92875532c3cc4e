#include "Basekit/win/wmi/wmi_connection_lost.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "Basekit/runtime/com_exc.h"

namespace impl::wmi {
namespace {

constexpr std::uint32_t kConnectionLost[] = {
    0x800706BAu,  // RPC_S_SERVER_UNAVAILABLE: the RPC server is unavailable
    0x800706BEu,  // RPC_S_CALL_FAILED: the remote procedure call failed
    0x800706BFu,  // RPC_S_CALL_FAILED_DNE: the call failed and did not execute
    0x80010108u,  // RPC_E_DISCONNECTED: the object invoked has disconnected from its clients
    0x80010114u,  // RPC_E_INVALID_OBJECT: the requested object does not exist
    0x80010007u,  // RPC_E_SERVER_DIED: the callee disappeared, all connections are invalid
    0x80010012u,  // RPC_E_SERVER_DIED_DNE: the same, and the call did not execute
    0x800401FDu,  // CO_E_OBJNOTCONNECTED: the object is not connected to the server
};

}  // namespace

bool IsConnectionLost(HRESULT hr) noexcept {
    const auto code = static_cast<std::uint32_t>(hr);
    return std::find(std::begin(kConnectionLost), std::end(kConnectionLost), code) != std::end(kConnectionLost);
}

bool IsConnectionLost(const std::exception& e) noexcept {
    const auto* com = dynamic_cast<const exc::com_exc_t*>(&e);
    return com && IsConnectionLost(static_cast<HRESULT>(com->code()));
}

}  // namespace impl::wmi
