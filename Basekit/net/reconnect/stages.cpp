#include "Basekit/net/reconnect/stages.h"

#include <windows.h>

#include "Basekit/exc/numeric_cast.h"
#include "Basekit/logging/log_section.h"
#include "Basekit/net/reconnect/reconnect_exc.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

namespace alglib::reconnect {
namespace {

// Holds the device holder's shared lock for one cycle.
class SharedCycle {
public:
    explicit SharedCycle(io_dev_holder_t& holder) : lock_(holder.lock()) { lock_.lock_shared(); }
    ~SharedCycle() { lock_.unlock_shared(); }

private:
    io_dev_holder_lock_t& lock_;
};

// Registered as a running stage for the whole run.
class RunningStage {
public:
    explicit RunningStage(io_dev_holder_t& holder) : holder_(holder) { holder_.register_stage(); }
    ~RunningStage() { holder_.unregister_stage(); }

private:
    io_dev_holder_t& holder_;
};

// The loop of both stages: a cycle, and after a failure the engine's answer.
template <class Cycle, class Recover>
void RunStage(Cycle cycle, Recover recover, const char* errorText, const char* failedText) {
    try {
        for (;;) {
            try {
                cycle();
                return;
            } catch (const std::exception& e) {
                logging::alg_section().warning(errorText, e);
                const recovery_t answer = recover();
                if (answer == recovery_t::recovered) continue;
                if (answer == recovery_t::forced_close) {
                    logging::alg_section().warning("Connection was forcibly closed.");
                    throw force_close_exc_t();
                }
                exc::rethrow_with_message("Failed to perform IO device reconnection.", e);
            }
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message(failedText, e);
    }
}

}  // namespace

protocol_stop_trigger_t::protocol_stop_trigger_t(std::shared_ptr<data_send_queue_t> sendQueue,
                                                 std::shared_ptr<packet_mem_allocator_t> allocator,
                                                 std::shared_ptr<synch::i_completion_port> completion)
    : sendQueue_(std::move(sendQueue)), allocator_(std::move(allocator)), completion_(std::move(completion)) {}

void protocol_stop_trigger_t::post() {
    try {
        std::lock_guard<std::mutex> guard(lock_);
        if (posted_) return;
        try {
            packet_t request = allocator_->allocate(0);
            request->set_type(packet_stop_request);
            request->set_payload_size(0);
            sendQueue_->post_stop_request(request);
        } catch (const std::exception& e) {
            exc::rethrow_with_message("Failed to post protocol stop request.", e);
        }
        posted_ = true;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Unable to stop reconnectable channel protocol.", e);
    }
}

receiver_stage_t::receiver_stage_t(std::shared_ptr<data_queue_t> receiveQueue, std::shared_ptr<io_dev_holder_t> holder,
                                   std::shared_ptr<reconnect_engine_t> engine,
                                   std::shared_ptr<packet_mem_allocator_t> allocator,
                                   std::shared_ptr<confirmation_processor_t> processor,
                                   std::shared_ptr<protocol_stop_trigger_t> stopTrigger,
                                   std::shared_ptr<synch::i_completion_port> completion, std::string id)
    : receiveQueue_(std::move(receiveQueue)),
      holder_(std::move(holder)),
      engine_(std::move(engine)),
      allocator_(std::move(allocator)),
      processor_(std::move(processor)),
      stopTrigger_(std::move(stopTrigger)),
      completion_(std::move(completion)),
      id_(std::move(id)) {}

void receiver_stage_t::GetName(std::string& name) { name = util::Format("reconn. receiver %1", id_); }

void receiver_stage_t::Run() {
    RunningStage running(*holder_);
    RunStage([this] { cycle(); }, [this] { return engine_->wait_recovery(); },
             "Receiver stage had run into an error. Waiting till connection will be recovered...",
             "Reconnectable receiver has failed.");
}

packet_t receiver_stage_t::read_packet(io::io_dev_t& device, packet_mem_allocator_t& allocator) {
    std::uint8_t header[kPacketHeaderSize];
    const std::size_t got = device.Read(header, sizeof header);
    if (got == 0) return packet_t();
    if (got != sizeof header) throw exc::runtime_exc_t("Device was closed before full data packet was received.");
    std::uint32_t payload = 0;
    std::memcpy(&payload, header + 1, sizeof payload);
    packet_t packet = allocator.allocate(payload);
    std::memcpy(packet->data(), header, sizeof header);
    if (packet->capacity() < payload)
        throw exc::runtime_exc_t("Invalid packet size. Payload size: [%1]. Allocation size: [%2]", payload,
                                 packet->capacity());
    if (payload > 0 && device.Read(packet->payload(), payload) != payload)
        throw exc::runtime_exc_t("Device was closed before data packet payload was received.");
    return packet;
}

void receiver_stage_t::cycle() {
    SharedCycle shared(*holder_);
    try {
        logging::alg_section().info("Receiver stage: running recv cycle.");
        while (!(stopRequested_ && stopConfirmed_)) {
            packet_t packet = read_packet(*holder_, *allocator_);
            if (!packet) throw exc::runtime_exc_t("IO device was unexpectedly shut down by remote side.");
            if (processor_->is_next_data(*packet)) receiveQueue_->push(packet);  // a closed queue drops it
            processor_->process(*packet);
            if (packet->type() == packet_stop_request) {
                logging::alg_section().info(
                    util::Format("Reconnectable protocol stop request was received on %1.", id_));
                stopTrigger_->post();
                stopRequested_ = true;
            } else if (packet->type() == packet_stop_confirmation) {
                logging::alg_section().info(
                    util::Format("Reconnectable protocol stop request confirmation was received on %1.", id_));
                stopConfirmed_ = true;
            }
        }
        logging::alg_section().info(util::Format("Receiver: finishing on %1.", id_));
        completion_->Complete();
    } catch (const std::exception& e) {
        engine_->handle_error(e);
        exc::rethrow_with_message("Receiver stage cycle finished with error", e);
    }
}

sender_stage_t::sender_stage_t(std::shared_ptr<data_send_queue_t> sendQueue, std::shared_ptr<io_dev_holder_t> holder,
                               std::shared_ptr<reconnect_engine_t> engine, std::shared_ptr<traffic_history_t> history,
                               std::shared_ptr<confirmation_sender_t> confirmations, std::string id,
                               std::shared_ptr<io::CNetworkReconnectOptions> options, tick_fn_t tick)
    : sendQueue_(std::move(sendQueue)),
      holder_(std::move(holder)),
      engine_(std::move(engine)),
      history_(std::move(history)),
      confirmations_(std::move(confirmations)),
      id_(std::move(id)),
      tick_(tick ? std::move(tick) : tick_fn_t([] { return static_cast<std::uint32_t>(GetTickCount()); })),
      lastProgress_(tick_()),
      timeout_(util::NumericCastToUInt32(static_cast<std::uint64_t>(options->timeout()))) {}

void sender_stage_t::GetName(std::string& name) { name = util::Format("reconn. sender %1", id_); }

void sender_stage_t::Run() {
    RunningStage running(*holder_);
    RunStage([this] { cycle(); }, [this] { return engine_->recover(); },
             "Sender stage had run into an error. Trying to recover the connection...",
             "Reconnectable sender has failed.");
}

void sender_stage_t::watchdog(std::uint64_t c, bool pending) {
    const std::uint32_t now = tick_();
    if (c > highestSeen_) {
        highestSeen_ = c;
        lastProgress_ = now;
        return;
    }
    if (pending && c != 0) {
        const std::uint32_t d = now - lastProgress_;
        logging::alg_section().warning(util::Format(
            "No packets were delivered during previous transmission attempt (duration: [%1] ms, timeout value: [%2]).",
            d, timeout_));
        if (d < timeout_) return;
        throw exc::runtime_exc_t("Unstable connection: unable to transmit data.");
    }
    lastProgress_ = now;
}

void sender_stage_t::cycle() {
    SharedCycle shared(*holder_);
    try {
        const std::size_t unconfirmed = history_->count();
        history_->move_all_to(resend_);
        logging::alg_section().info(
            util::Format("Sender stage: running send cycle. Resend list: [%1].", resend_.size()));
        watchdog(history_->highest_confirmed(), unconfirmed > 0);
        for (;;) {
            packet_t packet;
            bool popped = true;
            if (!resend_.empty()) {
                packet = std::move(resend_.front());
                resend_.pop_front();
            } else {
                popped = sendQueue_->pop(packet);
                if (popped && packet) packet->set_serial(nextSerial_++);
            }
            packet_t cumulative, stop;
            confirmations_->take_pending(cumulative, stop);
            if (cumulative) resend_.push_back(std::move(cumulative));
            if (stop) resend_.push_back(std::move(stop));
            if (!popped) continue;
            if (!packet) {
                if (resend_.empty()) break;
                continue;
            }
            const std::uint8_t type = packet->type();
            if (type == packet_stop_request) sendQueue_->close();  // nothing written after it is sent
            history_->add(packet);
            holder_->Write(packet->data(), packet->wire_size());
            if (type == packet_stop_request)
                logging::alg_section().info(util::Format("Reconnectable stop request was sent on %1.", id_));
            else if (type == packet_stop_confirmation)
                logging::alg_section().info(util::Format("Reconnectable stop confirmation was sent on %1.", id_));
        }
        logging::alg_section().info("Sender stage is finishing.");
    } catch (const std::exception& e) {
        engine_->handle_error(e);
        exc::rethrow_with_message("Sender stage cycle finished with error", e);
    }
}

}  // namespace alglib::reconnect
