/*
 * Turns an established connection into a shared-memory one: the sides swap process ids, the server
 * creates the rings under a fresh name, and the client opens them by that name. The client runs
 * the mirror image of this sequence, so a step moved here has to move there too.
 */
#include "Basekit/net/shmem/shared_mem_accept.h"

#include <windows.h>

#include "Basekit/logging/log_section.h"
#include "Basekit/net/acks.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/guid.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/win_sys_exc.h"

namespace win::io {
namespace {

std::string NewConnectionName() {
    GUID guid{};
    const HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) throw exc::win_sys_exc_t("Failed to create a GUID.", static_cast<std::uint32_t>(hr));
    // The new GUID keeps the named objects of simultaneous connections apart.
    return "SharedMemDev_" + util::GuidToString(guid);
}

}  // namespace

boost::shared_ptr<CSharedMemIoDev> AcceptSharedMemConnection(const ::io::io_dev_ptr& connection,
                                                             std::uint64_t bufferSize) {
    try {
        logging::trace_t trace(logging::default_section(), "Attempting to accept shared memory connection.");
        ::io::binary_stream_tt stream(connection);
        stream.write_uint32(GetCurrentProcessId());
        std::uint32_t clientPid = 0;
        stream.read_uint32(clientPid);
        const std::string name = NewConnectionName();
        boost::shared_ptr<CSharedMemIoDev> device;
        try {
            // Needs the client's id from the exchange above. The inner try lets the client hear of
            // a failure instead of waiting for an acknowledgement, and the rethrow passes it on to
            // the outer handler.
            device = CreateSharedMemIoDev(name, bufferSize, clientPid);
        } catch (const std::exception& e) {
            ::io::SendNegativeAck(stream, e.what());
            throw;
        }
        ::io::SendPositiveAck(stream);
        stream.write_string(name);
        stream.write_uint64(bufferSize);
        ::io::ReceiveAck(stream);
        trace.close();
        logging::default_section().info(
            util::Format("Shared memory connection has been successfully accepted. Buffer size: [%1]", bufferSize));
        return device;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to accept shared memory connection.", e);
    }
}

}  // namespace win::io
