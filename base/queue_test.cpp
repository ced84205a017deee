/*
 * Runs the queue from plain threads and from coroutines, then checks the drop counter, the watch
 * channel and the one-permit notifier. Where a queue test calls io.run(), that call returns only
 * once the coroutine has finished, so the test has to let go of the last sender or receiver to
 * wake it with a closed result. Which thread owns which end therefore decides whether such a test
 * finishes at all.
 */
#include "base/queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/drop_counter.h"
#include "base/log.h"
#include "base/watch.h"

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, TryPushTellsOkFullAndClosedApart) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.free_slots(), 2u);
  EXPECT_EQ(tx.try_push(1), PushStatus::Ok);
  EXPECT_EQ(tx.try_push(2), PushStatus::Ok);
  EXPECT_EQ(tx.free_slots(), 0u);
  int kept = 3;
  EXPECT_EQ(tx.try_push(kept), PushStatus::Full);
  EXPECT_EQ(kept, 3) << "a refused item stays with the caller";
  rx.reset();
  EXPECT_EQ(tx.try_push(4), PushStatus::Closed) << "no receiver left";
  // The close dropped both queued items, yet free_slots() looks at closed before capacity, so the
  // answer is 0 and not 2.
  EXPECT_EQ(tx.free_slots(), 0u);
}

TEST(Queue, LastSenderGoingClosesAfterDrain) {
  auto [tx, rx] = bounded<std::string>(4);
  auto tx2 = tx;
  tx.try_push(std::string("a"));
  tx2.try_push(std::string("b"));
  tx.reset();
  EXPECT_FALSE(rx.is_closed()) << "one sender is still there";
  tx2.reset();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_pop().value(), "a");
  EXPECT_EQ(rx.try_pop().value(), "b");
  EXPECT_EQ(rx.try_pop().error(), PopError::Closed);
  EXPECT_EQ(rx.pop_blocking(), std::nullopt);
}

TEST(Queue, TimedBlockingPushGivesUpOrTakesRoomOrSeesClose) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_EQ(tx.try_push(1), PushStatus::Ok);
  int v = 2;
  EXPECT_EQ(tx.push_blocking_for(v, 5ms), PushStatus::Full);
  EXPECT_EQ(v, 2) << "a refused item stays with the caller";
  // The thread pops through its own receiver copy. When that copy goes the count falls from 2 to
  // 1, so the queue stays open for the second half.
  std::thread taker([rx = rx]() mutable { EXPECT_EQ(rx.pop_blocking().value_or(-1), 1); });
  EXPECT_EQ(tx.push_blocking_for(v, 10s), PushStatus::Ok) << "room made by the taker";
  taker.join();
  std::thread closer([rx = rx]() mutable { rx.close(); });
  int w = 3;
  // The 2 pushed above still fills the single slot, so this push can end early only through
  // close(), which acts for both receiver copies.
  EXPECT_EQ(tx.push_blocking_for(w, 10s), PushStatus::Closed);
  closer.join();
}

TEST(Queue, UnboundedNeverFullAndEmptyIsNotClosed) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_EQ(rx.try_pop().error(), PopError::Empty);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(tx.try_push(i), PushStatus::Ok);
  EXPECT_EQ(tx.free_slots(), kUnbounded);
  EXPECT_EQ(rx.size(), 10000u);
  EXPECT_EQ(rx.pop_blocking_for(1ms).value(), 0);
}

TEST(Queue, ReceiverCloseStopsPushesButKeepsItems) {
  auto [tx, rx] = bounded<int>(4);
  tx.try_push(7);
  rx.close();
  EXPECT_EQ(tx.try_push(8), PushStatus::Closed);
  EXPECT_EQ(rx.try_pop().value(), 7);
  EXPECT_EQ(rx.try_pop().error(), PopError::Closed);
}

TEST(Queue, ManyThreadProducersOneCoroutineConsumer) {
  constexpr int kProducers = 8, kEach = 5000;
  auto [tx, rx] = bounded<int>(16);
  asio::io_context io;
  std::vector<int> seen(kProducers * kEach, 0);
  std::size_t received = 0;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.pop()) {
          ++seen[*v];
          ++received;
        }
      },
      asio::detached);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx]() mutable {
      // Each number is unique, for example p = 3 and i = 7 give 15007, so seen can tell a lost
      // item (0) from a doubled one (2).
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.push_blocking(p * kEach + i));
    });
  // The threads were given their counted copies before this, so the queue closes only after the
  // last producer ends. Without the reset this sender would keep it open and runner.join() would
  // not return.
  tx.reset();
  std::thread runner([&] { io.run(); });
  for (auto& t : producers) t.join();
  runner.join();  // returns once the consumer saw "closed"
  EXPECT_EQ(received, static_cast<std::size_t>(kProducers * kEach));
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(Queue, CloseWhileReceiverWaitsWakesIt) {
  auto [tx, rx] = bounded<int>(1);
  asio::io_context io;
  bool got_closed = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto v = co_await rx.pop();
        got_closed = !v.has_value();
      },
      asio::detached);
  // Moving tx leaves the sender count alone, so the thread holds the only sender. The pause lets
  // the coroutine park first; after an earlier close pop() would report closed as well.
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  io.run();
  closer.join();
  EXPECT_TRUE(got_closed);
}

TEST(Queue, BlockingPushFromThreadWhileCoroutinePops) {
  auto [tx, rx] = bounded<int>(1);
  asio::io_context io;
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (auto v = co_await rx.pop()) {
          got.push_back(*v);
          t.expires_after(100us);  // a slow consumer keeps the producer blocked
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  // The sender is moved into the callable and destroyed with it when the thread ends. That closes
  // the queue, the consumer drains what is left, and its loop ends so that io.run() returns.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.push_blocking(i));
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, AwaitablePushWaitsForRoomAndSeesClose) {
  auto [tx, rx] = bounded<int>(1);
  asio::io_context io;
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        results.push_back(co_await tx.push(1));
        results.push_back(co_await tx.push(2));  // waits until the thread pops
        results.push_back(co_await tx.push(3));  // waits, then the receiver goes
      },
      asio::detached);
  std::thread consumer([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rx.pop_blocking(), 1);
    std::this_thread::sleep_for(20ms);
    // Drops the last receiver while 2 is queued: the 2 is thrown away although its push reported
    // true, and the push of 3 ends with Closed.
    rx.reset();
  });
  io.run();
  consumer.join();
  EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
}

TEST(DropCounter, WarnsOnFirstAndEvery128th) {
  // Named counters live as long as the process: each run of the test
  // (gtest's --gtest_repeat) starts one of its own.
  static int run = 0;
  const std::string name = "test.schedule." + std::to_string(++run);
  auto& c = DropCounter::named(name);
  EXPECT_EQ(&c, &DropCounter::named(name));
  auto [tx, rx] = bounded<int>(1);
  tx.try_push(0);
  std::vector<std::uint64_t> warned;
  for (int i = 0; i < 300; ++i)
    offer(tx, i, c, [&](std::uint64_t total) { warned.push_back(total); });
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 129, 257}));
  EXPECT_EQ(c.total(), 300u);
  rx.reset();  // a closed queue counts like a full one
  offer(tx, 1, c, [](std::uint64_t) {});
  EXPECT_EQ(c.total(), 301u);
}

// Holds only if count() hands each caller a different running total: the last warning up to 4000
// is 1 + 31 * 128 = 3969, which makes 32.
TEST(DropCounter, ConcurrentDropsWarnEachMultipleOnce) {
  DropCounter c("test.concurrent");
  std::atomic<int> warnings{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (DropCounter::warn_due(c.count())) ++warnings;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.total(), 4000u);
  EXPECT_EQ(warnings.load(), 32);  // 1, 129, ..., 3969
}

TEST(Watch, ReadersSeeOnlyTheNewestValue) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 2);
  EXPECT_FALSE(rx.has_changed());
  // The copy is made after rx has read 2, so 3 is new to both; rx2 reading it must not mark it as
  // read for rx.
  auto rx2 = rx;
  tx.send(3);
  EXPECT_EQ(*rx2.borrow_and_update(), 3);
  EXPECT_TRUE(rx.has_changed()) << "each reader keeps its own mark";
}

TEST(Watch, ChangedWakesAndReportsSenderGone) {
  auto [tx, rx] = watch<int>(0);
  asio::io_context io;
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(*rx.borrow_and_update());
        ended = true;
      },
      asio::detached);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(5);
    std::this_thread::sleep_for(10ms);
    // Assigning an empty sender lets go of the real one, which makes changed() return false and
    // ends the reader's loop.
    tx = WatchSender<int>();
  });
  io.run();
  t.join();
  EXPECT_EQ(seen, std::vector<int>{5});
  EXPECT_TRUE(ended);
}

TEST(Notify, StoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take()) << "two notifications leave one permit";
  asio::io_context io;
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await n.notified();
        ++woken;
      },
      asio::detached);
  // The stored permit was taken above, so the coroutine runs up to notified() and stays there;
  // poll() returns instead of waiting for it.
  io.poll();
  EXPECT_EQ(woken, 0);
  n.notify_one();
  io.run();
  EXPECT_EQ(woken, 1);
}

TEST(Queue, ParkedWaiterIsReleasedWhenItsContextGoes) {
  auto [tx, rx] = bounded<int>(1);
  {
    asio::io_context io;
    asio::co_spawn(
        io, [rx]() mutable -> asio::awaitable<void> { co_await rx.pop(); }, asio::detached);
    io.poll();
  }  // the suspended coroutine (and its receiver copy) is destroyed here
  // This push notifies the receive waiters after the parked coroutine was destroyed, so nothing of
  // its wait may still be used.
  EXPECT_EQ(tx.try_push(1), PushStatus::Ok);
  // A receiver copy left behind would keep the queue open with 1 in its only slot, and the next
  // push would report Full.
  rx.reset();
  EXPECT_EQ(tx.try_push(2), PushStatus::Closed) << "the coroutine's receiver copy is gone";
}

}  // namespace
}  // namespace tavro::base
