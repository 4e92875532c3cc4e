// What the peer of a reconnectable channel sends: packets read from the bytes
// as the receiver reads them, each checked and answered by the confirmation
// processor. Every input ends in packets processed or in the transport's own
// refusal; a delivered packet is always the next one in sequence.
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/stages.h"
#include "fuzz/bytes_dev.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace alglib::reconnect;
    auto completion = std::make_shared<synch::completion_port_t>();
    auto allocator = std::make_shared<packet_mem_allocator_t>("100:2,4096:2");
    auto send = std::make_shared<data_send_queue_t>(
        completion, [](boost::unique_lock<boost::mutex>&, boost::condition_variable&, std::uint32_t) { return false; });
    auto history = std::make_shared<traffic_history_t>();
    auto sender = std::make_shared<confirmation_sender_t>(allocator, send, [] { return std::uint64_t(0); });
    confirmation_processor_t processor(history, sender);
    fuzz::BytesDev dev(data, size);
    std::int64_t expected = 1;
    fuzz::Expecting([&] {
        for (;;) {
            packet_t packet = receiver_stage_t::read_packet(dev, *allocator);
            if (!packet) return;
            if (packet->payload_size() > packet->capacity()) std::abort();
            if (processor.is_next_data(*packet)) {
                if (packet->serial() != expected) std::abort();
            }
            processor.process(*packet);
            if (packet->type() == packet_data || packet->type() == packet_stop_request)
                if (packet->serial() == expected) ++expected;
        }
    });
    return 0;
}
