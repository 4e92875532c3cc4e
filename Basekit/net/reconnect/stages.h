#pragma once
// The two threads of a reconnectable channel and its stop protocol.
//
// The sender numbers the application's packets (1, 2, 3 ... for the life of
// the channel), keeps them in the history until the peer confirms them, and
// writes them with the pending confirmations to the current device; after a
// reconnection it first writes again what is unconfirmed. The receiver reads
// packets, checks their order, hands data to the application and confirms.
// Either one failing breaks the channel; the sender then drives the
// reconnection and the receiver waits for it.
//
// Stop protocol: each side sends a stop request after its data; a side ends
// once it has the peer's stop request and the confirmation of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/queues.h"
#include "Basekit/net/reconnect/reconnect_engine.h"
#include "Basekit/threads/ithread.h"

namespace alglib::reconnect {

class protocol_stop_trigger_t {
public:
    protocol_stop_trigger_t(std::shared_ptr<data_send_queue_t> sendQueue,
                            std::shared_ptr<packet_mem_allocator_t> allocator,
                            std::shared_ptr<synch::i_completion_port> completion);
    // Posts this side's stop request once; later calls do nothing.
    void post();

private:
    std::mutex lock_;
    bool posted_ = false;
    std::shared_ptr<data_send_queue_t> sendQueue_;
    std::shared_ptr<packet_mem_allocator_t> allocator_;
    std::shared_ptr<synch::i_completion_port> completion_;
};

class receiver_stage_t : public synch::async_processing_stage_t {
public:
    receiver_stage_t(std::shared_ptr<data_queue_t> receiveQueue, std::shared_ptr<io_dev_holder_t> holder,
                     std::shared_ptr<reconnect_engine_t> engine, std::shared_ptr<packet_mem_allocator_t> allocator,
                     std::shared_ptr<confirmation_processor_t> processor,
                     std::shared_ptr<protocol_stop_trigger_t> stopTrigger,
                     std::shared_ptr<synch::i_completion_port> completion, std::string id);

    void Run() override;
    void GetName(std::string& name) override;

    // One packet from the device: empty at the end of the stream (a read of
    // nothing), else a complete packet or an exception.
    static packet_t read_packet(io::io_dev_t& device, packet_mem_allocator_t& allocator);

private:
    void cycle();

    std::shared_ptr<data_queue_t> receiveQueue_;
    std::shared_ptr<io_dev_holder_t> holder_;
    std::shared_ptr<reconnect_engine_t> engine_;
    std::shared_ptr<packet_mem_allocator_t> allocator_;
    std::shared_ptr<confirmation_processor_t> processor_;
    std::shared_ptr<protocol_stop_trigger_t> stopTrigger_;
    std::shared_ptr<synch::i_completion_port> completion_;
    std::string id_;
    bool stopRequested_ = false;
    bool stopConfirmed_ = false;
};

class sender_stage_t : public synch::async_processing_stage_t {
public:
    // Milliseconds of the system tick, for the delivery watchdog; tests inject it.
    using tick_fn_t = std::function<std::uint32_t()>;

    sender_stage_t(std::shared_ptr<data_send_queue_t> sendQueue, std::shared_ptr<io_dev_holder_t> holder,
                   std::shared_ptr<reconnect_engine_t> engine, std::shared_ptr<traffic_history_t> history,
                   std::shared_ptr<confirmation_sender_t> confirmations, std::string id,
                   std::shared_ptr<io::CNetworkReconnectOptions> options, tick_fn_t tick = tick_fn_t());

    void Run() override;
    void GetName(std::string& name) override;

    // The check at the start of a send cycle: throws "Unstable connection:
    // unable to transmit data." when the highest confirmed serial c has not
    // moved for the time-out while packets were unconfirmed.
    void watchdog(std::uint64_t c, bool pending);

private:
    void cycle();

    std::shared_ptr<data_send_queue_t> sendQueue_;
    std::shared_ptr<io_dev_holder_t> holder_;
    std::shared_ptr<reconnect_engine_t> engine_;
    std::shared_ptr<traffic_history_t> history_;
    std::shared_ptr<confirmation_sender_t> confirmations_;
    resend_list_t resend_;
    std::string id_;
    std::int64_t nextSerial_ = 1;
    tick_fn_t tick_;
    std::uint64_t highestSeen_ = 0;
    std::uint32_t lastProgress_;
    std::uint32_t timeout_;
};

}  // namespace alglib::reconnect
