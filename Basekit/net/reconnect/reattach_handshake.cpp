#include "Basekit/net/reconnect/reattach_handshake.h"

#include <optional>

#include "Basekit/io/streams/binary_stream.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/acks.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/runtime_exc.h"

namespace alglib::reconnect {

void reattach_handshake(const io::io_dev_ptr& device, bool recoverable, bool forcedClose) {
    {
        io::buffered_bin_stream_tt out(device);
        out.write_int32(recoverable ? 1 : 0);
        out.write_int32(forcedClose ? 1 : 0);
        out.flush();
    }
    io::binary_stream_tt stream(device);
    std::int32_t peerRecoverable = 0, peerForced = 0;
    stream.read_int32(peerRecoverable);
    stream.read_int32(peerForced);

    std::optional<force_close_exc_t> forced;
    std::optional<unrecoverable_exc_t> unrecoverable;
    if (peerForced != 0 || forcedClose)
        forced.emplace();
    else if (peerRecoverable == 0)
        unrecoverable.emplace("Connection was forcibly closed by remote peer.");
    else if (!recoverable)
        unrecoverable.emplace("Unrecoverable protocol error.");

    // The client gets the server's acknowledgement also when the channel ends here.
    io::SendPositiveAck(stream);
    io::ReceiveAck(stream);
    if (forced) {
        forced->add_message("Connection was forcibly closed after post-reconnect handshake.");
        throw *forced;
    }
    if (unrecoverable) {
        unrecoverable->add_message("Post-reconnect handshake returned an error.");
        throw *unrecoverable;
    }
}

void exchange_serials(const io::io_dev_ptr& device, confirmation_sender_t& sender, traffic_history_t& history) {
    const auto last = static_cast<std::int64_t>(sender.last_received());
    const std::size_t written = device->Write(&last, sizeof last);
    if (written != sizeof last)
        throw exc::runtime_exc_t(
            "Failed to write value to the binary stream: written less bytes (%1) than expected (%2).", written,
            sizeof last);
    io::binary_stream_tt stream(device);
    std::int64_t peerLast = 0;
    stream.read_int64(peerLast);
    history.confirm(static_cast<std::uint64_t>(peerLast));
    logging::alg_section().info(util::Format("After reconnect confirmation received: [%1].", peerLast));
}

}  // namespace alglib::reconnect
