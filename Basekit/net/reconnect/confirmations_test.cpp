/*
 * Drives a real history, sender and processor together under a hand-set clock. Tests pass packets
 * in through Receive(), then read the outcome with TakePending() and HistorySerials().
 * TakePending() also empties the sender, so a later check sees only what was posted since. Time
 * starts at 0 and moves only when a test sets now.
 */
#include "Basekit/net/reconnect/confirmations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Basekit/logging/memory_receiver.h"
#include "tests/support/test_support.h"

namespace {

using namespace alglib::reconnect;

struct Confirmations : testing::Test {
    // Must be declared before sender, whose constructor reads the clock at once and so takes 0 as
    // its start; now is then the elapsed time.
    std::uint64_t now = 0;
    std::shared_ptr<synch::completion_port_t> completion = std::make_shared<synch::completion_port_t>();
    std::shared_ptr<packet_mem_allocator_t> allocator = std::make_shared<packet_mem_allocator_t>("");
    std::shared_ptr<data_send_queue_t> sendQueue = std::make_shared<data_send_queue_t>(
        completion, [](boost::unique_lock<boost::mutex>&, boost::condition_variable&, std::uint32_t) { return false; });
    std::shared_ptr<traffic_history_t> history = std::make_shared<traffic_history_t>();
    std::shared_ptr<confirmation_sender_t> sender = std::make_shared<confirmation_sender_t>(allocator, sendQueue,
                                                                                            [this] { return now; });
    confirmation_processor_t processor{history, sender};

    packet_t Packet(std::uint8_t type, std::int64_t serial) {
        packet_t p = allocator->allocate(0);
        p->set_type(type);
        p->set_payload_size(0);
        p->set_serial(serial);
        return p;
    }
    // Runs a received packet through the processor as the receiver does; true when delivered.
    bool Receive(std::uint8_t type, std::int64_t serial) {
        packet_t p = Packet(type, serial);
        // This call has to come first: process() raises the expected serial, and a check made
        // after it would take a new packet for a duplicate. When it throws, the packet is not
        // processed.
        const bool deliver = processor.is_next_data(*p);
        processor.process(*p);
        return deliver;
    }
    // The pending confirmations' serials, -1 for none; takes them out.
    std::pair<std::int64_t, std::int64_t> TakePending() {
        packet_t cumulative, stop;
        sender->take_pending(cumulative, stop);
        if (cumulative) {
            EXPECT_EQ(cumulative->type(), packet_confirmation);
        }
        if (stop) {
            EXPECT_EQ(stop->type(), packet_stop_confirmation);
        }
        return {cumulative ? cumulative->serial() : -1, stop ? stop->serial() : -1};
    }
    std::vector<std::int64_t> HistorySerials() {
        resend_list_t list;
        // The serials are read by moving the packets out, so each one is added back in the same
        // order and the history ends with the same contents.
        history->move_all_to(list);
        std::vector<std::int64_t> serials;
        for (auto& p : list) {
            serials.push_back(p->serial());
            history->add(p);
        }
        return serials;
    }
};

TEST_F(Confirmations, CumulativeConfirmationEveryFortyEightPackets) {
    // Serials up to 47 stay below the first threshold of 48. Number 48 reaches it and sets the
    // next one to 96.
    for (int s = 1; s <= 47; ++s) ASSERT_TRUE(Receive(packet_data, s));
    EXPECT_EQ(TakePending(), std::make_pair(std::int64_t(-1), std::int64_t(-1)));
    ASSERT_TRUE(Receive(packet_data, 48));
    EXPECT_EQ(TakePending(), std::make_pair(std::int64_t(48), std::int64_t(-1)));
    for (int s = 49; s <= 95; ++s) ASSERT_TRUE(Receive(packet_data, s));
    EXPECT_EQ(TakePending().first, -1);
    ASSERT_TRUE(Receive(packet_data, 96));
    EXPECT_EQ(TakePending().first, 96) << "the next threshold was 96";
}

TEST_F(Confirmations, DataAfterTheDeadlineIsConfirmedAtOnce) {
    ASSERT_TRUE(Receive(packet_data, 1));
    ASSERT_TRUE(Receive(packet_data, 2));
    // 6000 is past the first deadline of 5000, so serial 3 is confirmed although it is well below
    // the threshold of 48; the new deadline is 6000 + 5000.
    now = 6000;
    ASSERT_TRUE(Receive(packet_data, 3));
    EXPECT_EQ(TakePending().first, 3);
    now = 10999;
    ASSERT_TRUE(Receive(packet_data, 4));
    EXPECT_EQ(TakePending().first, -1) << "the deadline moved to 11000";
    now = 11000;
    ASSERT_TRUE(Receive(packet_data, 5));
    EXPECT_EQ(TakePending().first, 5);
}

TEST_F(Confirmations, PendingConfirmationInterruptsTheSender) {
    now = 6000;
    packet_t out;
    ASSERT_TRUE(Receive(packet_data, 1));
    // Nothing was pushed, so pop() returns because of the interrupt, which takes effect although
    // it came before the call.
    EXPECT_FALSE(sendQueue->pop(out)) << "interrupted";
}

TEST_F(Confirmations, StopRequestGetsItsOwnConfirmationAndRefreshesTheCumulativeOne) {
    for (int s = 1; s <= 9; ++s) ASSERT_TRUE(Receive(packet_data, s));
    EXPECT_FALSE(Receive(packet_stop_request, 10)) << "a stop request is not data for the application";
    // Nine data packets are too few for a confirmation; the stop request brings it out together
    // with its own.
    EXPECT_EQ(TakePending(), std::make_pair(std::int64_t(9), std::int64_t(10)));
    EXPECT_TRUE(Receive(packet_data, 11)) << "the stop request took its serial in sequence";
}

TEST_F(Confirmations, HistoryTrimsByConfirmedSerial) {
    for (int s = 3; s <= 6; ++s) history->add(Packet(packet_data, s));
    history->add(Packet(packet_confirmation, 99));
    EXPECT_EQ(HistorySerials(), (std::vector<std::int64_t>{3, 4, 5, 6})) << "confirmations are not kept";
    // 5 is above the expected serial 1, yet no error follows: a confirmation names a packet sent
    // by this side, so is_next_data() does not check it.
    EXPECT_FALSE(Receive(packet_confirmation, 5)) << "a confirmation is no data";
    EXPECT_EQ(HistorySerials(), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(history->highest_confirmed(), 5u);
    history->confirm(2);
    EXPECT_EQ(HistorySerials(), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(history->highest_confirmed(), 5u);
}

TEST_F(Confirmations, HistoryMovesInFrontOfTheResendList) {
    for (int s = 1; s <= 3; ++s) history->add(Packet(packet_data, s));
    resend_list_t list;
    list.push_back(Packet(packet_confirmation, 7));
    history->move_all_to(list);
    std::vector<std::int64_t> serials;
    for (auto& p : list) serials.push_back(p->serial());
    EXPECT_EQ(serials, (std::vector<std::int64_t>{1, 2, 3, 7}));
    EXPECT_EQ(history->count(), 0u);
}

TEST_F(Confirmations, LargeHistoryWarnsOnce) {
    // The capture must exist before the first add(). 96 packets pass without a warning and the
    // 97th causes one; the second search, begun one character past the first hit, finds no repeat.
    logging::scoped_log_capture_t capture;
    for (int s = 1; s <= 96; ++s) history->add(Packet(packet_data, s));
    EXPECT_EQ(capture.text().find("Traffic history size is dangerously high."), std::string::npos);
    for (int s = 97; s <= 200; ++s) history->add(Packet(packet_data, s));
    const std::string text = capture.text();
    const auto first = text.find("Traffic history size is dangerously high.");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Traffic history size is dangerously high.", first + 1), std::string::npos);
}

TEST_F(Confirmations, SequenceErrors) {
    for (int s = 1; s <= 4; ++s) ASSERT_TRUE(Receive(packet_data, s));
    EXPECT_EQ(korvo::test::WhatOf([&] { Receive(packet_data, 7); }),
              "Unexpected packet serial number [7]. Expected number: [5].");
    // The late time makes the duplicate's confirmation due at once; at 0 ms serial 3 would wait
    // below the threshold of 48.
    now = 6000;
    EXPECT_FALSE(Receive(packet_data, 3)) << "a duplicate is not delivered";
    EXPECT_EQ(TakePending().first, 3) << "but confirmed";
    EXPECT_EQ(korvo::test::WhatOf([&] { Receive(4, 5); }), "Unexpected packet type: [4].");
    EXPECT_FALSE(Receive(packet_stop_confirmation, 1));
    // post() does not accept type 2. The cause comes first in the text and the outer message after
    // it.
    EXPECT_EQ(korvo::test::WhatOf([&] { sender->post(1, 2); }),
              "Unexpected confirmation type: [2].\nFailed to post packet confirmation. Packet SN: [1]. Confirmation "
              "type: [2].");
}

}  // namespace
