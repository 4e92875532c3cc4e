#pragma once
// What a reconnectable channel keeps until the peer confirms it, and the
// confirmations it sends for what it received.
//
// Confirmations are cumulative: one pending packet of type 1 carries the last
// data serial received and is rewritten in place until the sender takes it; it
// becomes due every 48 data packets or 5 seconds. A stop request is answered by
// a stop confirmation carrying its serial.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "Basekit/net/reconnect/packets.h"
#include "Basekit/net/reconnect/queues.h"

namespace alglib::reconnect {

using resend_list_t = std::deque<packet_t>;

class traffic_history_t {
public:
    traffic_history_t() = default;
    ~traffic_history_t();
    traffic_history_t(const traffic_history_t&) = delete;
    traffic_history_t& operator=(const traffic_history_t&) = delete;

    // Keeps every packet but cumulative confirmations; warns once when more than 96 wait.
    void add(const packet_t& packet);
    // Drops the leading packets whose serial is not above s.
    void confirm(std::uint64_t s);
    // Puts every kept packet, in sending order, in front of the list.
    void move_all_to(resend_list_t& list);

    std::size_t count();
    std::uint64_t highest_confirmed();

private:
    std::mutex lock_;
    std::list<packet_t> packets_;
    std::uint64_t highestConfirmed_ = 0;
    bool warned_ = false;
    std::uint64_t largest_ = 0;
};

class confirmation_sender_t {
public:
    // Milliseconds of a monotonic clock; tests inject it.
    using clock_fn_t = std::function<std::uint64_t()>;

    confirmation_sender_t(std::shared_ptr<packet_mem_allocator_t> allocator,
                          std::shared_ptr<data_send_queue_t> sendQueue, clock_fn_t clock = clock_fn_t());

    // For a data packet (type 1) or a stop request (type 3) with serial b.
    void post(std::uint64_t b, int type);
    // Takes the pending cumulative and stop confirmations out (empty when none).
    void take_pending(packet_t& cumulative, packet_t& stop);
    std::uint64_t last_received();

private:
    void update();  // under the lock

    std::shared_ptr<packet_mem_allocator_t> allocator_;
    std::shared_ptr<data_send_queue_t> sendQueue_;
    std::mutex lock_;
    clock_fn_t clock_;
    std::uint64_t start_;
    packet_t cumulative_;
    packet_t stop_;
    std::uint64_t threshold_ = 48;
    std::atomic<std::uint64_t> lastReceived_{0};
    std::uint64_t deadline_ = 5000;
};

class confirmation_processor_t {
public:
    confirmation_processor_t(std::shared_ptr<traffic_history_t> history, std::shared_ptr<confirmation_sender_t> sender);

    // True only for the in-order data packet; a serial above the expected one throws.
    bool is_next_data(const data_packet_t& packet);
    // Trims the history for a confirmation, confirms data and stop requests.
    void process(const data_packet_t& packet);

private:
    std::shared_ptr<traffic_history_t> history_;
    std::shared_ptr<confirmation_sender_t> sender_;
    std::uint64_t expected_ = 1;
};

}  // namespace alglib::reconnect
