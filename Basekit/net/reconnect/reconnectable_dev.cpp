#include "Basekit/net/reconnect/reconnectable_dev.h"

#include <cstring>

#include "Basekit/logging/log_section.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"

namespace alglib::reconnect {

packet_writer_t::packet_writer_t(std::shared_ptr<data_send_queue_t> sendQueue,
                                 std::shared_ptr<packet_mem_allocator_t> allocator)
    : sendQueue_(std::move(sendQueue)), allocator_(std::move(allocator)) {}

std::size_t packet_writer_t::write(const void* data, std::size_t n) {
    std::size_t done = 0;
    try {
        while (done < n) {
            packet_t packet = allocator_->allocate(n - done);
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, packet->capacity()));
            packet->set_type(packet_data);
            packet->set_payload_size(take);
            std::memcpy(packet->payload(), static_cast<const char*>(data) + done, take);
            if (!sendQueue_->push(packet)) throw reconnectable_protocol_closed_exc_t();
            done += take;
        }
        return n;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to write data packet. Packet size: [%1].", util::Format("%1", n - done), e);
    }
}

packet_reader_t::packet_reader_t(std::shared_ptr<data_queue_t> receiveQueue) : receiveQueue_(std::move(receiveQueue)) {}

std::size_t packet_reader_t::read(void* buffer, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (!current_ || used_ >= current_->payload_size()) {
            current_ = receiveQueue_->pop();
            used_ = 0;
            if (!current_) break;  // the channel has ended
        }
        const std::size_t take = std::min<std::size_t>(n - done, current_->payload_size() - used_);
        std::memcpy(static_cast<char*>(buffer) + done, current_->payload() + used_, take);
        used_ += take;
        done += take;
    }
    if (done == 0) throw reconnectable_protocol_closed_exc_t();
    return done;
}

reconnectable_io_dev_t::reconnectable_io_dev_t(io::io_dev_ptr device,
                                               std::shared_ptr<io::io_dev_reconnector_t> reconnector,
                                               std::shared_ptr<io::CNetworkReconnectCtx> ctx, const std::string& id,
                                               channel_clocks_t clocks)
    : completion_(std::make_shared<synch::completion_port_t>()) {
    auto holder = std::make_shared<io_dev_holder_t>(std::move(device), completion_);
    auto allocator = std::make_shared<packet_mem_allocator_t>();
    receiveQueue_ = std::make_shared<data_queue_t>(completion_);
    auto sendQueue = std::make_shared<data_send_queue_t>(completion_);
    auto history = std::make_shared<traffic_history_t>();
    auto confirmations = std::make_shared<confirmation_sender_t>(allocator, sendQueue, clocks.confirmationClock);
    reader_ = std::make_unique<packet_reader_t>(receiveQueue_);
    writer_ = std::make_unique<packet_writer_t>(sendQueue, allocator);
    stopTrigger_ = std::make_shared<protocol_stop_trigger_t>(sendQueue, allocator, completion_);
    auto breaker = std::make_shared<protocol_breaker_t>(holder);
    breaker->add(receiveQueue_);
    breaker->add(sendQueue);
    auto options = ctx->GetOptions();
    engine_ = std::make_shared<reconnect_engine_t>(options, ctx->GetGlobalState()->GetStopEvent(), holder,
                                                   std::move(reconnector), breaker, confirmations, history,
                                                   clocks.engineClock, clocks.engineSleep);
    auto processor = std::make_shared<confirmation_processor_t>(history, confirmations);
    auto receiver = std::make_shared<receiver_stage_t>(receiveQueue_, holder, engine_, allocator, processor,
                                                       stopTrigger_, completion_, id);
    auto sender = std::make_shared<sender_stage_t>(sendQueue, holder, engine_, history, confirmations, id, options,
                                                   clocks.watchdogTick);
    try {
        receiverThread_ = std::make_unique<synch::proc_thread_t>(completion_, receiver);
        senderThread_ = std::make_unique<synch::proc_thread_t>(completion_, sender);
    } catch (const std::exception& e) {
        engine_->fail_start(e);
        throw;
    }
}

reconnectable_io_dev_t::~reconnectable_io_dev_t() {
    try {
        close();
    } catch (const std::exception& e) {
        logging::alg_section().error("At ~reconnectable_io_dev.", e);
    }
    // Threads still running end through their own destruction.
    senderThread_.reset();
    receiverThread_.reset();
}

std::size_t reconnectable_io_dev_t::Read(void* buffer, std::size_t n) {
    if (n == 0) {
        logging::alg_section().warning("Reconnectable device: requested to read 0 bytes.");
        return 0;
    }
    return reader_->read(buffer, n);
}

std::size_t reconnectable_io_dev_t::Write(const void* data, std::size_t n) {
    if (n == 0) {
        logging::alg_section().warning("Reconnectable device: requested to write 0 bytes.");
        return 0;
    }
    return writer_->write(data, n);
}

void reconnectable_io_dev_t::close() {
    std::lock_guard<std::mutex> guard(closeLock_);
    try {
        receiveQueue_->close();
        if (!completion_->IsDone()) {
            stopTrigger_->post();
            receiverThread_->WaitForStage();
        }
    } catch (const std::exception& e) {
        logging::alg_section().error("Unable to stop reconnectable receiver.", e);
        engine_->force_close();
    }
    try {
        completion_->Complete();
        senderThread_->WaitForStage();
    } catch (const std::exception& e) {
        if (!completion_->IsFailed()) completion_->FailWithContext("Failed to close reconnectable protocol.", e);
        exc::rethrow_with_message("Failed to close reconnectable protocol.", e);
    }
}

}  // namespace alglib::reconnect
