/*
 * Checks the bounded channel from make_bounded_channel. try_send refuses with Full past capacity
 * and with Closed once the receiver is gone. try_receive reports Message, Empty or Closed, and
 * Closed comes only after the sender is released and the queue is drained. The tests also cover
 * moving and assigning the ends, first-in first-out order across threads, and the deadline wait of
 * receive_until.
 */
#include "recording/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace recording {
namespace {

TEST(BoundedChannel, DropsTheOfferPastCapacityAndAcceptsAgainAfterATake) {
    auto [sender, receiver] = make_bounded_channel<int>(256);
    // try_send returns nullopt when the item is accepted, and a SendError otherwise.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(sender.try_send(i), std::nullopt) << i;
    // The offer past capacity is refused outright: it is dropped, not queued to wait.
    EXPECT_EQ(sender.try_send(256), SendError::Full);

    auto first = receiver.try_receive();
    ASSERT_EQ(first.status, ReceiveStatus::Message);
    EXPECT_EQ(*first.message, 0);
    // One take frees exactly one slot, so the next offer is accepted again.
    EXPECT_EQ(sender.try_send(257), std::nullopt);

    // The refused 256 never arrives; 257 comes after the 255 that waited.
    for (int expected = 1; expected < 256; ++expected) {
        EXPECT_EQ(*receiver.try_receive().message, expected);
    }
    EXPECT_EQ(*receiver.try_receive().message, 257);
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Empty);
}

TEST(BoundedChannel, ReadsClosedOnlyAfterTheSenderIsGoneAndDrained) {
    auto [sender, receiver] = make_bounded_channel<int>(4);
    ASSERT_EQ(sender.try_send(7), std::nullopt);
    // Releasing ends the sender's side, but the item already queued is still delivered.
    sender.release();
    auto queued = receiver.try_receive();
    EXPECT_EQ(queued.status, ReceiveStatus::Message);
    EXPECT_EQ(*queued.message, 7);
    // Closed is reported again on every later call, not just once.
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Closed);
    EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Closed);
}

TEST(BoundedChannel, SendFailsAtOnceWhenTheReceiverIsGone) {
    auto [sender, receiver] = make_bounded_channel<int>(1);
    receiver.release();
    // With no receiver the send fails at once rather than queueing into a channel nobody reads.
    EXPECT_EQ(sender.try_send(1), SendError::Closed);
}

TEST(BoundedChannel, MovedFromEndsAreClosedAndTheMovedToEndsStillWork) {
    auto [sender, receiver] = make_bounded_channel<int>(2);
    Sender<int> moved_sender = std::move(sender);
    Receiver<int> moved_receiver = std::move(receiver);
    // The moved-from end is left closed, so using it reports Closed instead of reaching the
    // channel.
    EXPECT_EQ(sender.try_send(1), SendError::Closed);  // NOLINT: checking the moved-from state.
    EXPECT_EQ(moved_sender.try_send(2), std::nullopt);
    EXPECT_EQ(*moved_receiver.try_receive().message, 2);
}

TEST(BoundedChannel, AssigningOverAnEndClosesTheChannelItHeld) {
    auto [old_sender, old_receiver] = make_bounded_channel<int>(2);
    auto [new_sender, new_receiver] = make_bounded_channel<int>(2);
    // Assigning over the old sender drops its hold on the old channel; with that channel empty,
    // its receiver now reads Closed.
    old_sender = std::move(new_sender);
    EXPECT_EQ(old_receiver.try_receive().status, ReceiveStatus::Closed);
    old_receiver = std::move(new_receiver);
    EXPECT_EQ(old_sender.try_send(3), std::nullopt);
    EXPECT_EQ(*old_receiver.try_receive().message, 3);
}

TEST(BoundedChannel, KeepsOrderAcrossThreads) {
    auto [sender, receiver] = make_bounded_channel<int>(8);
    constexpr int total = 10000;
    std::thread producer([&sender] {
        for (int i = 0; i < total;) {
            // Only an accepted send moves i on; when the channel is Full the same value is retried
            // after a yield, so no value is skipped.
            if (!sender.try_send(i))
                ++i;
            else
                std::this_thread::yield();
        }
        // Releasing lets the consumer see Closed, but only once it has taken every queued item.
        sender.release();
    });
    int expected = 0;
    for (;;) {
        auto received = receiver.try_receive();
        // Closed only follows a drained queue, so reaching total here proves every item arrived.
        if (received.status == ReceiveStatus::Closed) break;
        if (received.status == ReceiveStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(*received.message, expected);
        ++expected;
    }
    producer.join();
    EXPECT_EQ(expected, total);
}

// The receiver's wait ends with whatever comes first: an item, the sender's end, the deadline.
TEST(BoundedChannel, AWaitingReceiverWakesForAnItemTheSendersEndOrTheDeadline) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void(Sender<int>&)> sender_side;
        ReceiveStatus expected;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"item", [](Sender<int>& sender) { (void)sender.try_send(5); }, ReceiveStatus::Message, 5s},
        {"sender gone", [](Sender<int>& sender) { sender.release(); }, ReceiveStatus::Closed, 5s},
        {"nothing", [](Sender<int>&) {}, ReceiveStatus::Empty, 300ms},
    };
    for (const Case& test_case : cases) {
        auto [sender, receiver] = make_bounded_channel<int>(4);
        const auto begun = std::chrono::steady_clock::now();
        std::thread other([&sender, &test_case] {
            std::this_thread::sleep_for(50ms);
            test_case.sender_side(sender);
        });
        // The deadline is absolute from begun, so the other thread's 50 ms delay falls inside the
        // limit.
        const auto received = receiver.receive_until(begun + test_case.limit);
        const auto waited = std::chrono::steady_clock::now() - begun;
        other.join();
        if (test_case.expected == ReceiveStatus::Empty) {
            // Nothing came: the wait lasted until its deadline.
            EXPECT_EQ(received.status, ReceiveStatus::Empty) << test_case.name;
            // With nothing sent, the wait runs to the full 300 ms deadline.
            EXPECT_GE(waited, test_case.limit) << test_case.name;
        } else {
            EXPECT_EQ(received.status, test_case.expected) << test_case.name;
            // Well under the 5 s deadline, which shows the wait woke up when the item or the
            // release came.
            EXPECT_LT(waited, 4s) << test_case.name;
        }
    }
    auto [sender, receiver] = make_bounded_channel<int>(1);
    ASSERT_EQ(sender.try_send(9), std::nullopt);
    // An item already queued is taken without waiting, even past the deadline.
    EXPECT_EQ(*receiver.receive_until(std::chrono::steady_clock::now() - 1s).message, 9);
}

}  // namespace
}  // namespace recording
