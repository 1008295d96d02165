/*
 * Exercises bounded channels from both ends: full, empty and disconnected results, blocking calls,
 * and select over several receivers. Senders can be copied, and a channel counts as disconnected
 * for its receiver once the last copy is gone, so the tests end a handle's life by moving it into
 * a short block. Threads and short waits put a peer to sleep before the event that must wake it.
 * In several tests a lost wake-up would show as a hang rather than a failed expectation.
 */
#include "support/channel.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ch = support::channel;
using namespace std::chrono_literals;

TEST(Channel, TrySendReportsFullAndDisconnected) {
  auto [tx, rx] = ch::bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(ch::describe(full.error()), "sending on a full channel");
  EXPECT_EQ(tx.len(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Empty);

  { auto dropped = std::move(rx); }
  // The receiver died at the end of the block above. The queue is empty by now, so this failure
  // can only come from the disconnection, not from a lack of room.
  auto gone = tx.try_send(4);
  ASSERT_FALSE(gone);
  EXPECT_EQ(fmt::format("{}", gone.error()), "sending on a disconnected channel");
  EXPECT_FALSE(tx.send(5));  // a blocking send fails at once too
}

TEST(Channel, DisconnectedSenderFailsEverySend) {
  auto tx = ch::disconnected_sender<std::unique_ptr<int>>();
  // The move-only message type also checks that sending and returning a result need no copy.
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)).error(), ch::SendError::Disconnected);
  EXPECT_EQ(tx.send(std::make_unique<int>(2)).error(), ch::SendError::Disconnected);
}

TEST(Channel, ReceiverDrainsThenFailsWhenSendersAreGone) {
  auto [tx, rx] = ch::bounded<int>(4);
  auto second = tx;
  ASSERT_TRUE(tx.try_send(7));
  { auto moved = std::move(tx); }
  // The copy alone keeps the channel connected after the first sender has gone.
  ASSERT_TRUE(second.try_send(8));
  { auto moved = std::move(second); }
  EXPECT_EQ(rx.recv().value(), 7);
  EXPECT_EQ(rx.recv().value(), 8);
  // Both queued messages had to come out first; the disconnection is reported only once nothing is
  // left.
  auto end = rx.recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(ch::describe(end.error()), "receiving on an empty and disconnected channel");
  EXPECT_EQ(rx.try_recv().error(), ch::RecvError::Disconnected);
}

TEST(Channel, RecvTimeoutTimesOutThenReceives) {
  auto [tx, rx] = ch::bounded<int>(1);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), ch::RecvError::Timeout);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(3);
  });
  // The 10 s is only an upper bound for slow machines; the message should end the wait after about
  // 20 ms.
  EXPECT_EQ(rx.recv_timeout(10s).value(), 3);
  sender.join();
}

TEST(Channel, ManyProducersDeliverEveryMessageOnceInPerProducerOrder) {
  constexpr int producers = 8;
  constexpr int per_producer = 5000;
  // Room for 16 against 40000 messages makes the producers run into a full channel again and
  // again.
  auto [tx, rx] = ch::bounded<std::pair<int, int>>(16);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto moved = std::move(tx); }
  // The original sender has been given up above. Were it still alive, the receive loop below would
  // never see a disconnection and would block after the last message.
  std::vector<int> next(producers, 0);
  int received = 0;
  while (auto message = rx.recv()) {
    auto [p, i] = *message;
    // Messages of different producers may interleave, but each producer's numbers must arrive as
    // 0, 1, 2 and so on, so a lost, repeated or reordered one fails here.
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, producers * per_producer);
}

TEST(Channel, BlockedSenderIsReleasedByReceiveAndFailsWhenReceiverGoes) {
  auto [tx, rx] = ch::bounded<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto released = std::async(std::launch::async, [&, sender = tx] { return sender.send(2).has_value(); });
  EXPECT_EQ(released.wait_for(30ms), std::future_status::timeout);  // blocked: the channel is full
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_TRUE(released.get());
  EXPECT_EQ(rx.recv().value(), 2);

  // The channel was emptied just before, so this fills its single slot again and the next send has
  // to block.
  ASSERT_TRUE(tx.try_send(3));
  auto failed = std::async(std::launch::async, [sender = tx] { return sender.send(4); });
  EXPECT_EQ(failed.wait_for(30ms), std::future_status::timeout);
  { auto dropped = std::move(rx); }
  // Message 3 still occupies the slot, so it is the receiver's end that releases the sender, not
  // new room.
  auto result = failed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ch::SendError::Disconnected);
}

TEST(Channel, BlockedReceiverFailsWhenLastSenderGoes) {
  auto [tx, rx] = ch::bounded<int>(1);
  auto waiting = std::async(std::launch::async, [&] { return rx.recv(); });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  { auto dropped = std::move(tx); }
  EXPECT_EQ(waiting.get().error(), ch::RecvError::Disconnected);
}

TEST(ChannelSelect, PicksAmongReadyReceiversAtRandom) {
  auto [tx_a, rx_a] = ch::bounded<int>(1);
  auto [tx_b, rx_b] = ch::bounded<std::string>(1);
  auto [tx_c, rx_c] = ch::bounded<double>(1);
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_c.try_send(2.0));
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) {
    // Select returns an index and takes no message, so the first and third receivers stay ready
    // for all 200 rounds. The second stays unready because it is empty while its sender is still
    // alive.
    std::size_t index = ch::select(rx_a, rx_b, rx_c);
    ASSERT_NE(index, 1u) << "an empty receiver was chosen";
    seen.insert(index);
  }
  EXPECT_EQ(seen, (std::set<std::size_t>{0, 2}));
}

TEST(ChannelSelect, WakesOnSendOrDisconnectFromAnotherThread) {
  auto [tx_a, rx_a] = ch::bounded<int>(1);
  auto [tx_b, rx_b] = ch::bounded<int>(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx_b.send(5);
  });
  EXPECT_EQ(ch::select(rx_a, rx_b), 1u);
  EXPECT_EQ(rx_b.try_recv().value(), 5);
  sender.join();

  // The thread owns the only sender of the first channel, so its end disconnects it. The second
  // channel is empty again and still has its sender, which leaves index 0 as the only possible
  // answer.
  std::thread dropper([tx = std::move(tx_a)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  EXPECT_EQ(ch::select(rx_a, rx_b), 0u);  // ready because disconnected
  dropper.join();
  EXPECT_EQ(rx_a.try_recv().error(), ch::RecvError::Disconnected);
}

TEST(ChannelSelect, ConcurrentSendersNeverLoseAWakeUp) {
  constexpr int rounds = 2000;
  auto [tx_a, rx_a] = ch::bounded<int>(4);
  auto [tx_b, rx_b] = ch::bounded<int>(4);
  std::thread a([tx = tx_a] { for (int i = 0; i < rounds; ++i) ASSERT_TRUE(tx.send(i)); });
  std::thread b([tx = tx_b] { for (int i = 0; i < rounds; ++i) ASSERT_TRUE(tx.send(i)); });
  int got_a = 0, got_b = 0;
  // The loop counts messages instead of waiting for a disconnection. The outer senders stay alive,
  // so a chosen receiver must hold a message, and as this thread is the only consumer it is still
  // there for try_recv.
  while (got_a + got_b < 2 * rounds) {
    if (ch::select(rx_a, rx_b) == 0) {
      ASSERT_EQ(rx_a.try_recv().value(), got_a++);
    } else {
      ASSERT_EQ(rx_b.try_recv().value(), got_b++);
    }
  }
  a.join();
  b.join();
}

TEST(Channel, SendingReceivingAndReadinessTakeNoLockWhileNobodySleeps) {
  auto [tx, rx] = ch::bounded<std::string>(4);
  // Comparing with a starting count leaves out locks taken while the channel was set up.
  const std::size_t before = rx.lock_acquisitions();
  for (int round = 0; round < 100; ++round) {
    EXPECT_FALSE(rx.ready());
    ASSERT_TRUE(tx.try_send("m" + std::to_string(round)));
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_recv().value(), "m" + std::to_string(round));
  }
  EXPECT_EQ(rx.lock_acquisitions(), before);
  EXPECT_EQ(tx.lock_acquisitions(), before) << "both ends count the same channel";
}

TEST(Channel, ASleepingReceiverIsWokenByEverySendOfABurst) {
  auto [tx, rx] = ch::bounded<int>(8);
  constexpr int MESSAGES = 2000;
  std::thread sender([tx = tx] {
    for (int i = 0; i < MESSAGES; ++i) {
      while (!tx.try_send(int{i})) std::this_thread::yield();
      // The pause comes after every 64th message, starting with the first, so sleeps alternate
      // with bursts. If a wake-up were missed, the eight slots would fill, the sender would spin
      // and the test would hang.
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // let the receiver fall asleep
    }
  });
  for (int i = 0; i < MESSAGES; ++i) ASSERT_EQ(rx.recv().value(), i);
  sender.join();
}
