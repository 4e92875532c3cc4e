/*
 * Keeps sent packets until the peer confirms them, and decides when to confirm what was received.
 * A received packet goes first through is_next_data(), which checks its serial, and then through
 * process(), which trims the history or posts a confirmation. Pending confirmations do not enter
 * the send queue: they wait in the confirmation sender, the queue is interrupted, and
 * take_pending() hands them out. History and sender each have their own mutex; the processor's
 * expected serial has none, so one thread should drive it.
 */
#include "Basekit/net/reconnect/confirmations.h"

#include "Basekit/synch/locks.h"

#include "Basekit/logging/log_section.h"
#include "Basekit/runtime/format.h"
#include "Basekit/runtime/rethrow.h"
#include "Basekit/runtime/runtime_exc.h"

namespace alglib::reconnect {
namespace {

constexpr std::size_t kHistoryWarnCount = 96;
// This and the 5000 ms below must match the starting values of threshold_ and deadline_ in the
// header, which govern the first confirmation.
constexpr std::uint64_t kConfirmEvery = 48;
constexpr std::uint64_t kConfirmAfterMs = 5000;

// Milliseconds of the performance counter.
std::uint64_t CounterMilliseconds() { return static_cast<std::uint64_t>(synch::CQpcStopwatch().StartMilliseconds()); }

packet_t MakeConfirmation(packet_mem_allocator_t& allocator, std::uint8_t type) {
    try {
        packet_t packet = allocator.allocate(0);
        packet->set_type(type);
        packet->set_payload_size(0);
        return packet;
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to make a confirmation packet of type [%1].", util::Format("%1", type), e);
    }
}

}  // namespace

traffic_history_t::~traffic_history_t() {
    logging::alg_section().info(util::Format("Traffic history max size: [%1].", largest_));
}

void traffic_history_t::add(const packet_t& packet) {
    if (packet->type() == packet_confirmation) return;
    std::lock_guard<std::mutex> guard(lock_);
    packets_.push_back(packet);
    if (packets_.size() > largest_) largest_ = packets_.size();
    if (packets_.size() > kHistoryWarnCount && !warned_) {
        logging::alg_section().warning("Traffic history size is dangerously high.");
        warned_ = true;
    }
}

// Stops at the first serial above s, so packets must have been added in rising order. With 3, 4,
// 5, 6 kept, confirm(5) leaves 6; a late confirm(2) then drops nothing and does not lower the
// highest value.
void traffic_history_t::confirm(std::uint64_t s) {
    std::lock_guard<std::mutex> guard(lock_);
    while (!packets_.empty() && static_cast<std::uint64_t>(packets_.front()->serial()) <= s) packets_.pop_front();
    if (s > highestConfirmed_) highestConfirmed_ = s;
}

void traffic_history_t::move_all_to(resend_list_t& list) {
    std::lock_guard<std::mutex> guard(lock_);
    // Taking from the back and pushing to the front keeps the order: 1, 2, 3 put before a waiting
    // 7 gives 1, 2, 3, 7.
    while (!packets_.empty()) {
        list.push_front(std::move(packets_.back()));
        packets_.pop_back();
    }
}

std::size_t traffic_history_t::count() {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_.size();
}

std::uint64_t traffic_history_t::highest_confirmed() {
    std::lock_guard<std::mutex> guard(lock_);
    return highestConfirmed_;
}

// start_ calls clock_, so clock_ has to stay declared before it in the class.
confirmation_sender_t::confirmation_sender_t(std::shared_ptr<packet_mem_allocator_t> allocator,
                                             std::shared_ptr<data_send_queue_t> sendQueue, clock_fn_t clock)
    : allocator_(std::move(allocator)),
      sendQueue_(std::move(sendQueue)),
      clock_(clock ? std::move(clock) : clock_fn_t(CounterMilliseconds)),
      start_(clock_()) {}

void confirmation_sender_t::post(std::uint64_t b, int type) {
    try {
        if (type == packet_confirmation) {
            lastReceived_.store(b);
            // Both limits must still be ahead for the confirmation to wait. No timer runs here: an
            // expired deadline takes effect when the next data packet is posted.
            if (b < threshold_ && clock_() - start_ < deadline_) return;  // the confirmation waits
            std::lock_guard<std::mutex> guard(lock_);
            update();
        } else if (type == packet_stop_confirmation) {
            std::lock_guard<std::mutex> guard(lock_);
            // update() uses the last data serial, not b: stop request 10 after data 9 leaves 9 in
            // the cumulative packet and 10 in the stop packet.
            update();
            if (!stop_) stop_ = MakeConfirmation(*allocator_, packet_stop_confirmation);
            stop_->set_serial(static_cast<std::int64_t>(b));
            sendQueue_->interrupt();
        } else {
            throw exc::runtime_exc_t("Unexpected confirmation type: [%1].", type);
        }
    } catch (const std::exception& e) {
        exc::rethrow_with_message("Failed to post packet confirmation. Packet SN: [%1]. Confirmation type: [%2].",
                                  util::Format("%1", b), util::Format("%1", type), e);
    }
}

void confirmation_sender_t::update() {
    if (!cumulative_) cumulative_ = MakeConfirmation(*allocator_, packet_confirmation);
    const std::uint64_t last = lastReceived_.load();
    cumulative_->set_serial(static_cast<std::int64_t>(last));
    // Data serial 48 moves the threshold to 96. An update 6000 ms after the start puts the
    // deadline at 11000, counted from start_ like the comparison in post().
    threshold_ = last + kConfirmEvery;
    deadline_ = clock_() - start_ + kConfirmAfterMs;
    sendQueue_->interrupt();
}

void confirmation_sender_t::take_pending(packet_t& cumulative, packet_t& stop) {
    std::lock_guard<std::mutex> guard(lock_);
    cumulative = std::move(cumulative_);
    // Emptied so that the next update() allocates a fresh packet instead of rewriting the one just
    // handed to the caller.
    cumulative_ = packet_t();
    stop = std::move(stop_);
    stop_ = packet_t();
}

std::uint64_t confirmation_sender_t::last_received() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastReceived_.load();
}

confirmation_processor_t::confirmation_processor_t(std::shared_ptr<traffic_history_t> history,
                                                   std::shared_ptr<confirmation_sender_t> sender)
    : history_(std::move(history)), sender_(std::move(sender)) {}

bool confirmation_processor_t::is_next_data(const data_packet_t& packet) {
    const std::uint8_t type = packet.type();
    if (type != packet_data && type != packet_stop_request) return false;
    const auto serial = static_cast<std::uint64_t>(packet.serial());
    // A gap is an error, while a lower serial is a duplicate and gives false. expected_ is only
    // read here; process() moves it on and must run second.
    if (serial > expected_)
        throw exc::runtime_exc_t("Unexpected packet serial number [%1]. Expected number: [%2].", serial, expected_);
    return serial == expected_ && type == packet_data;
}

void confirmation_processor_t::process(const data_packet_t& packet) {
    const std::uint8_t type = packet.type();
    const auto serial = static_cast<std::uint64_t>(packet.serial());
    switch (type) {
        case packet_confirmation: history_->confirm(serial); return;
        case packet_stop_confirmation: return;
        case packet_data:
        case packet_stop_request:
            // A duplicate leaves expected_ as it is but is still confirmed below. A stop request
            // uses up a serial too: after 10 the next data packet is 11.
            if (serial == expected_) expected_ = serial + 1;
            sender_->post(serial, type == packet_data ? packet_confirmation : packet_stop_confirmation);
            return;
        default: throw exc::runtime_exc_t("Unexpected packet type: [%1].", static_cast<int>(type));
    }
}

}  // namespace alglib::reconnect
