#pragma once
// The device a connection with reconnection enabled runs on: one byte stream
// over a sequence of TCP connections. Writes become numbered packets, reads are
// served from received packets, and two threads of the channel keep the
// exchange going over whichever connection is current.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Basekit/io/devices/io_dev.h"
#include "Basekit/net/reconnect/confirmations.h"
#include "Basekit/net/reconnect/queues.h"
#include "Basekit/net/reconnect/reconnect_engine.h"
#include "Basekit/net/reconnect/reconnect_options.h"
#include "Basekit/net/reconnect/stages.h"
#include "Basekit/threads/ithread.h"

namespace alglib::reconnect {

// Seams of a channel's clocks; empty members use the system's.
struct channel_clocks_t {
    reconnect_engine_t::clock_fn_t engineClock;
    reconnect_engine_t::sleep_fn_t engineSleep;
    confirmation_sender_t::clock_fn_t confirmationClock;
    sender_stage_t::tick_fn_t watchdogTick;
};

class packet_writer_t {
public:
    packet_writer_t(std::shared_ptr<data_send_queue_t> sendQueue, std::shared_ptr<packet_mem_allocator_t> allocator);
    std::size_t write(const void* data, std::size_t n);

private:
    std::shared_ptr<data_send_queue_t> sendQueue_;
    std::shared_ptr<packet_mem_allocator_t> allocator_;
};

class packet_reader_t {
public:
    explicit packet_reader_t(std::shared_ptr<data_queue_t> receiveQueue);
    std::size_t read(void* buffer, std::size_t n);

private:
    std::shared_ptr<data_queue_t> receiveQueue_;
    packet_t current_;
    std::size_t used_ = 0;
};

class reconnectable_io_dev_t : public io::io_dev_t, public io::closeable_dev_t {
public:
    reconnectable_io_dev_t(io::io_dev_ptr device, std::shared_ptr<io::io_dev_reconnector_t> reconnector,
                           std::shared_ptr<io::CNetworkReconnectCtx> ctx, const std::string& id,
                           channel_clocks_t clocks = channel_clocks_t());
    ~reconnectable_io_dev_t() override;

    // Exactly n bytes while the channel runs; fewer only when it ended in between.
    std::size_t Read(void* buffer, std::size_t n) override;
    // Returns once the last packet is queued.
    std::size_t Write(const void* data, std::size_t n) override;
    // Runs the stop protocol and waits for both threads.
    void close() override;

    // The channel's completion object: done when the channel has ended.
    const std::shared_ptr<synch::completion_port_t>& completion() const { return completion_; }

private:
    std::shared_ptr<synch::completion_port_t> completion_;
    std::unique_ptr<synch::proc_thread_t> senderThread_;
    std::unique_ptr<synch::proc_thread_t> receiverThread_;
    std::unique_ptr<packet_writer_t> writer_;
    std::unique_ptr<packet_reader_t> reader_;
    std::mutex closeLock_;
    std::shared_ptr<protocol_stop_trigger_t> stopTrigger_;
    std::shared_ptr<reconnect_engine_t> engine_;
    std::shared_ptr<data_queue_t> receiveQueue_;
};

}  // namespace alglib::reconnect
