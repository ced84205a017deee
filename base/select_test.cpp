/*
 * Runs select over queues, a watch, notifications and a deadline, checking which branch wins, what
 * stays in the losers and that no item is lost or doubled. The first cases prepare their input
 * before io.run(); the later ones feed the coroutine from producer threads. The coroutines capture
 * locals by reference, so each test lets its executor finish before those locals go.
 */
#include "base/select.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "base/queue.h"
#include "base/watch.h"

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

TEST(Select, TakesOneItemAndLeavesTheOthersQueued) {
  auto [atx, arx] = bounded<int>(4);
  auto [btx, brx] = bounded<std::string>(4);
  atx.try_push(1);
  btx.try_push(std::string("x"));
  asio::io_context io;
  std::vector<std::size_t> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r1 = co_await select(1, arx, brx);  // starts at b
        order.push_back(r1.index());
        EXPECT_EQ(*std::get<1>(r1), "x");
        // Index 1 is tried first again, but b is now empty and still open, so (1 + 1) % 2 = 0
        // gives a's item, which the first call left in place.
        auto r2 = co_await select(1, arx, brx);
        order.push_back(r2.index());
        EXPECT_EQ(*std::get<0>(r2), 1);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));
}

TEST(Select, DisabledBranchAndDeadline) {
  auto [tx, rx] = bounded<int>(4);
  tx.try_push(5);
  asio::io_context io;
  std::size_t idx = 99;
  auto t0 = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Deadline d{std::chrono::steady_clock::now() + 30ms};
        // A false when is never ready and offers no waitlist, so only d can end the wait although
        // rx holds an item.
        auto r = co_await select(0, when(false, rx), d);
        idx = r.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(idx, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_EQ(rx.size(), 1u) << "the disabled branch took nothing";
}

TEST(Select, ClosedSourceYieldsNullopt) {
  auto [tx, rx] = bounded<int>(1);
  tx.reset();
  asio::io_context io;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Notify n;
        // n is never notified and is passed over; the closed rx counts as ready, and its result is
        // engaged but holds nullopt.
        auto r = co_await select(0, n, rx);
        closed = r.index() == 1 && !std::get<1>(r).has_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(closed);
}

// Four sources fed from several threads; one coroutine selects with a random
// start index until every source is closed. Every item must arrive once.
TEST(Select, LosesNothingUnderLoad) {
  constexpr int kPerQueue = 20000;
  auto [atx, arx] = bounded<int>(8);
  auto [btx, brx] = bounded<int>(3);
  auto [ctx, crx] = unbounded<int>();
  auto [wtx, wrx] = watch<int>(0);
  Notify note;
  std::atomic<int> notes_sent{0};

  asio::io_context io;
  std::vector<int> count_a(kPerQueue), count_b(kPerQueue), count_c(kPerQueue);
  int last_watch = 0, notes_taken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::mt19937 rng(7);
        bool a_open = true, b_open = true, c_open = true;
        while (a_open || b_open || c_open) {
          // Five sources, hence % 5. A queue that reported closing is switched off by its flag, or
          // its nullopt would keep winning turns; wrx and note take part but do not keep the loop
          // going.
          auto r = co_await select(rng() % 5, when(a_open, arx), when(b_open, brx), when(c_open, crx), wrx,
                                   note);
          switch (r.index()) {
            case 0:
              if (auto& v = std::get<0>(r)) ++count_a[*v]; else a_open = false;
              break;
            case 1:
              if (auto& v = std::get<1>(r)) ++count_b[*v]; else b_open = false;
              break;
            case 2:
              if (auto& v = std::get<2>(r)) ++count_c[*v]; else c_open = false;
              break;
            case 3:
              // Values may be skipped between two reads, so the test asks only that they never
              // decrease.
              if (std::get<3>(r)) {
                int v = *wrx.borrow();
                EXPECT_GE(v, last_watch) << "latest values never go back";
                last_watch = v;
              }
              break;
            case 4:
              ++notes_taken;
              break;
          }
        }
      },
      asio::detached);

  std::thread runner([&] { io.run(); });
  // Each producer owns its sender, so its queue closes once the thread's closure is destroyed. The
  // coroutine loops until all three have closed; a sender kept in the test would leave
  // runner.join() waiting.
  std::thread ta([tx = std::move(atx)]() mutable {
    for (int i = 0; i < kPerQueue; ++i) tx.push_blocking(i);
  });
  std::thread tb([tx = std::move(btx)]() mutable {
    for (int i = 0; i < kPerQueue; ++i) tx.push_blocking(i);
  });
  std::thread tc([tx = std::move(ctx), &wtx, &note, &notes_sent]() mutable {
    for (int i = 0; i < kPerQueue; ++i) {
      tx.try_push(i);
      if (i % 100 == 0) {
        wtx.send(i);
        note.notify_one();
        ++notes_sent;
      }
    }
  });
  ta.join();
  tb.join();
  tc.join();
  runner.join();
  // The consuming thread has been joined, so plain ints suffice; 0 would mean a lost item, 2 a
  // doubled one.
  for (int i = 0; i < kPerQueue; ++i) {
    ASSERT_EQ(count_a[i], 1) << i;
    ASSERT_EQ(count_b[i], 1) << i;
    ASSERT_EQ(count_c[i], 1) << i;
  }
  EXPECT_GE(notes_taken, 1);
  EXPECT_LE(notes_taken, notes_sent.load());
}

// A select that keeps winning on one busy source must not pile up wakers
// on a quiet one.
TEST(Select, QuietSourceKeepsFewWaiters) {
  auto [qtx, qrx] = bounded<int>(1);
  auto [btx, brx] = unbounded<int>();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) {
          // qtx stays open and silent, so qrx is tried first each time and never wins, yet every
          // wait registers on it too.
          auto r = co_await select(0, qrx, brx);
          EXPECT_EQ(r.index(), 1u);
        }
      },
      asio::detached);
  std::thread feeder([tx = std::move(btx)]() mutable {
    for (int i = 0; i < 1000; ++i) {
      tx.try_push(i);
      // The pauses let the queue run dry, so the coroutine has to wait instead of always finding
      // an item.
      if (i % 10 == 0) std::this_thread::sleep_for(50us);
    }
  });
  io.run();
  feeder.join();
  // Finished wakers are purged on each registration.
  EXPECT_LE(qrx.select_waitlist()->size(), 2u);
}

TEST(Select, WorksOnAMultiThreadedPool) {
  constexpr int kN = 50000;
  auto [tx, rx] = bounded<int>(32);
  auto [tx2, rx2] = bounded<int>(32);
  asio::thread_pool pool(4);
  std::atomic<long long> sum{0};
  std::atomic<bool> done{false};
  asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        bool open1 = true, open2 = true;
        std::size_t start = 0;
        while (open1 || open2) {
          auto r = co_await select(start++, when(open1, rx), when(open2, rx2));
          // Both branches yield std::optional<int>, so one reference serves either; std::get must
          // go by index because the type occurs twice in the variant.
          auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
          if (v) sum += *v;
          else (r.index() == 0 ? open1 : open2) = false;
        }
        done = true;
      },
      asio::detached);
  std::thread p1([tx = std::move(tx)]() mutable { for (int i = 1; i <= kN; ++i) tx.push_blocking(i); });
  std::thread p2([tx = std::move(tx2)]() mutable { for (int i = 1; i <= kN; ++i) tx.push_blocking(i); });
  p1.join();
  p2.join();
  pool.join();
  EXPECT_TRUE(done);
  // Each queue carries 1 to 50000; together they sum to 2500050000, more than a 32-bit int holds,
  // hence long long.
  EXPECT_EQ(sum.load(), 2LL * kN * (kN + 1) / 2);
}

}  // namespace
}  // namespace tavro::base
