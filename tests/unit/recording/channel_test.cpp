#include "src/recording/channel.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kelvo;
using namespace std::chrono_literals;

TEST(Channel, OfferTellsFullFromClosed) {
  auto [tx, rx] = channel::bounded<int>(2);
  EXPECT_EQ(tx.offer(1), channel::Offer::taken);
  EXPECT_EQ(tx.offer(2), channel::Offer::taken);
  EXPECT_EQ(tx.offer(3), channel::Offer::full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.offer(4), channel::Offer::taken);
  rx.reset();
  EXPECT_EQ(tx.offer(5), channel::Offer::closed);
}

TEST(Channel, DeadlineTexts) {
  auto [tx, rx] = channel::bounded<int>(1);
  auto timed_out = rx.receive_until(std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out waiting on channel");
  tx.offer(7);
  tx.reset();
  auto value = rx.receive_until(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);  // what was queued is still received after the senders went
  auto closed = rx.receive_until(std::chrono::steady_clock::now() + 2s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "channel is empty and sending half is closed");
}

TEST(Channel, ClosesOnceEverySenderIsGone) {
  auto [tx, rx] = channel::bounded<int>(4);
  auto copy = tx;
  tx.reset();
  std::thread later([copy = std::move(copy)]() mutable {
    std::this_thread::sleep_for(30ms);
    copy.offer(1);
  });
  EXPECT_EQ(rx.receive(), 1);  // blocks until the copy sends
  later.join();
  EXPECT_EQ(rx.receive(), std::nullopt);  // the last sender is gone
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, BlockingReceiveWakesOnValue) {
  auto [tx, rx] = channel::bounded<std::string>(1);
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.offer("frame");
  });
  auto got = rx.receive_until(std::chrono::steady_clock::now() + 2s);
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "frame");
}

TEST(Channel, SendWaitsForRoomUntilItsDeadline) {
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_EQ(tx.offer(1), channel::Offer::taken);
  EXPECT_EQ(tx.send_until(2, std::chrono::steady_clock::now() + 20ms), channel::Offer::full);
  std::thread taker([&rx] {
    std::this_thread::sleep_for(20ms);
    (void)rx.try_receive();
  });
  EXPECT_EQ(tx.send_until(3, std::chrono::steady_clock::now() + 5s), channel::Offer::taken);  // woken by the take
  taker.join();
  EXPECT_EQ(rx.try_receive(), 3);
  // A receiver that goes while a send waits wakes it with `closed`.
  ASSERT_EQ(tx.offer(4), channel::Offer::taken);
  std::thread leaver([&rx] {
    std::this_thread::sleep_for(20ms);
    rx.reset();
  });
  EXPECT_EQ(tx.send_until(5, std::chrono::steady_clock::now() + 5s), channel::Offer::closed);
  leaver.join();
}
