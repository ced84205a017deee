#include "platform/dispatch.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_name.h"

namespace tavro::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksInOrderOnItsOwnNamedThread) {
  auto q = SerialQueue::make("tavro.test.queue.long", Qos::UserInteractive);
  std::vector<int> order;
  std::atomic<int> concurrent{0}, worst{0};
  std::string name;
  Semaphore done;
  for (int i = 0; i < 100; ++i) {
    q->async([&, i] {
      worst = std::max(worst.load(), ++concurrent);
      order.push_back(i);
      if (i == 0) name = current_thread_name();
      --concurrent;
      if (i == 99) done.signal();
    });
  }
  ASSERT_TRUE(done.wait_for(5s));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(name, "tavro.test.queu");
  bool inside = false;
  q->sync([&] { inside = q->is_current(); });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(q->is_current());
}

TEST(SerialQueue, WorkQueuedBeforeTheLastHandleGoesStillRuns) {
  std::atomic<int> ran{0};
  {
    auto q = SerialQueue::make("tavro.test");
    for (int i = 0; i < 10; ++i) q->async([&] { std::this_thread::sleep_for(1ms); ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, LastHandleReleasedInsideItsOwnTask) {
  auto q = SerialQueue::make("tavro.test");
  Semaphore done;
  auto* raw = new std::shared_ptr<SerialQueue>(q);
  q->async([raw, &done] {
    delete raw;  // the last handle goes on the worker itself
    done.signal();
  });
  q.reset();
  EXPECT_TRUE(done.wait_for(5s));
}

TEST(TimerSource, FiresRepeatedlyOnItsQueueUntilCancelled) {
  auto q = SerialQueue::make("tavro.test");
  auto t = TimerSource::make(q);
  std::atomic<int> fired{0};
  std::atomic<bool> on_queue{true};
  t->set_timer(Clock::now(), 10ms, 1ms);
  t->set_event_handler([&] {
    if (!q->is_current()) on_queue = false;
    ++fired;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 0) << "a source does nothing until resumed";
  const auto resumed = Clock::now();
  t->resume();
  // Three firings, however long a busy machine takes to give them.
  for (const auto end = resumed + 5s; fired.load() < 3 && Clock::now() < end;) std::this_thread::sleep_for(5ms);
  t->cancel();
  q->sync([] {});  // a firing that was running has finished
  const auto elapsed = Clock::now() - resumed;
  const int at_cancel = fired.load();
  EXPECT_GE(at_cancel, 3);
  // Never more often than every 10 ms: firings a busy machine made late
  // merge into one.
  EXPECT_LE(at_cancel, elapsed / 10ms + 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), at_cancel) << "no firing after cancel";
  EXPECT_TRUE(on_queue.load());
  EXPECT_TRUE(t->is_cancelled());
}

TEST(TimerSource, ReleasingTheSourceCancelsIt) {
  auto q = SerialQueue::make("tavro.test");
  std::atomic<int> fired{0};
  const auto first = Clock::now() + 100ms;
  {
    auto t = TimerSource::make(q);
    t->set_timer(first, 10ms, 1ms);
    t->set_event_handler([&] { ++fired; });
    t->resume();
  }
  const bool in_time = Clock::now() < first;
  q->sync([] {});  // a firing that was running has finished
  const int at_release = fired.load();
  // Released before its first firing, it never fires; a busy machine may
  // keep this thread off the processor past that moment, and then only
  // the firings after the release count.
  if (in_time) {
    EXPECT_EQ(at_release, 0);
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), at_release);
}

TEST(Semaphore, WaitEndsAtItsDeadlineOrOnSignal) {
  Semaphore s;
  const auto t0 = Clock::now();
  EXPECT_FALSE(s.wait_for(50ms));
  EXPECT_GE(Clock::now() - t0, 50ms);
  std::thread([&] {
    std::this_thread::sleep_for(10ms);
    s.signal();
  }).detach();
  EXPECT_TRUE(s.wait_for(5s));
  Semaphore two(2);
  EXPECT_TRUE(two.wait_for(0ms));
  EXPECT_TRUE(two.wait_for(0ms));
  EXPECT_FALSE(two.wait_for(0ms));
}

TEST(AsyncBackground, NeverRunsOnTheCallersThread) {
  Semaphore done;
  std::thread::id where;
  async_background([&] {
    where = std::this_thread::get_id();
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(5s));
  EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavro::platform::dispatch
