#include "base/task_group.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/queue.h"
#include "base/select.h"
#include "base/testing/runtime.h"

namespace tavro::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits on a queue that nobody fills; `ended` tells how it ended, and
// `started` that it took its first step.
asio::awaitable<void> wait_forever(Receiver<int> rx, std::shared_ptr<std::atomic<int>> ended,
                                   std::shared_ptr<std::atomic<int>> started = nullptr) {
  if (started) ++*started;
  struct Mark {
    std::shared_ptr<std::atomic<int>> n;
    ~Mark() { ++*n; }
  } mark{ended};
  co_await rx.pop();
}

asio::awaitable<void> sleep_then(Clock::duration d, std::shared_ptr<std::atomic<int>> done) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ++*done;
}

struct Runtime : tavro::base::testing::Runtime {
  asio::any_io_executor strand() { return asio::make_strand(io); }
};

TEST(TaskGroup, StopCancelsWaitingTasksAndWaitSeesThemEnd) {
  Runtime rt;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = bounded<int>(1);
  TaskGroup g;
  g.spawn(rt.strand(), wait_forever(rx, ended, started));
  g.spawn(rt.strand(), wait_forever(std::move(rx), ended, started));
  EXPECT_EQ(g.running(), 2u);
  // Waiting, not merely spawned: a task stopped before its first step
  // never ran, and there is nothing of it to end.
  for (auto until = Clock::now() + 5s; *started < 2 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(*started, 2);
  EXPECT_FALSE(g.wait_until(Clock::now() + 50ms)) << "nothing ends them but stop";
  g.stop();
  ASSERT_TRUE(g.wait_until(Clock::now() + 5s));
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(g.running(), 0u);
}

TEST(TaskGroup, TasksThatEndByThemselvesLeaveTheGroup) {
  Runtime rt;
  auto done = std::make_shared<std::atomic<int>>(0);
  TaskGroup g;
  for (int i = 0; i < 3; ++i) g.spawn(rt.strand(), sleep_then(10ms * i, done));
  ASSERT_TRUE(g.wait_until(Clock::now() + 5s));
  EXPECT_EQ(*done, 3);
}

// A coroutine that owns a group waits for it with a deadline through select.
TEST(TaskGroup, JoinFromACoroutineWithADeadline) {
  Runtime rt;
  auto done = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = bounded<int>(1);
  std::atomic<int> outcome{-1};
  TaskGroup owner;
  owner.spawn(rt.strand(), [](std::shared_ptr<std::atomic<int>> done, std::shared_ptr<std::atomic<int>> ended,
                              Receiver<int> rx, std::atomic<int>* outcome) -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    TaskGroup g;
    g.spawn(ex, sleep_then(20ms, done));
    co_await g.join();
    g.spawn(ex, wait_forever(std::move(rx), ended));
    auto r = co_await select(0, g, Deadline(Clock::now() + 30ms));
    *outcome = static_cast<int>(r.index());
    // Released here: the task still waiting is cancelled.
  }(done, ended, std::move(rx), &outcome));
  ASSERT_TRUE(owner.wait_until(Clock::now() + 5s));
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(outcome, 1) << "the deadline, not the group";
  for (auto until = Clock::now() + 5s; *ended == 0 && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*ended, 1) << "releasing the group cancels what still runs";
}

// Callbacks may offer work after their runtime was told to wind down.
TEST(TaskGroup, AStoppedGroupStartsNothing) {
  Runtime rt;
  auto done = std::make_shared<std::atomic<int>>(0);
  TaskGroup g;
  g.stop();
  EXPECT_FALSE(g.spawn(rt.strand(), sleep_then(0ms, done)));
  EXPECT_EQ(g.running(), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*done, 0);
}

// Tasks on a runtime of several threads: one that throws ends alone; then,
// stopped from outside the runtime while more of them start, all end, the
// waiting ones by cancellation and those that had taken no step yet
// without running.
TEST(TaskGroup, StopFromAnotherThreadReachesEveryTaskOfAManyThreadedRuntime) {
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  auto started = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<Sender<int>> keep;
  TaskGroup g;
  auto spawn_waiters = [&] {
    for (int i = 0; i < 50; ++i) {
      auto [tx, rx] = bounded<int>(1);
      keep.push_back(std::move(tx));
      ASSERT_TRUE(g.spawn(io.get_executor(), wait_forever(std::move(rx), ended, started)));
    }
  };
  spawn_waiters();
  ASSERT_TRUE(g.spawn(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }()));
  ASSERT_TRUE(g.spawn(io.get_executor(), sleep_then(1ms, done)));
  for (auto until = Clock::now() + 5s; (*started < 50 || *done < 1 || g.running() > 50) && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*done, 1) << "the sleeper ran to its end beside the one that threw";
  EXPECT_EQ(g.running(), 50u) << "only the two that ended left the group";
  EXPECT_EQ(*ended, 0) << "no waiter ended with the one that threw";

  spawn_waiters();
  g.stop();
  EXPECT_TRUE(g.wait_until(Clock::now() + 5s));
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(*ended, *started) << "every task that took a step was ended";
  EXPECT_GE(*ended, 50);
  work.reset();
}

// A runtime that goes away with tasks still parked destroys them; the group
// counts them as ended and its owner is not left waiting.
TEST(TaskGroup, TasksOfARuntimeThatWentAwayHaveEnded) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto [tx, rx] = bounded<int>(1);
  TaskGroup g;
  {
    asio::io_context io;
    g.spawn(io.get_executor(), wait_forever(std::move(rx), ended));
    io.run_for(20ms);
    EXPECT_EQ(g.running(), 1u);
  }
  EXPECT_EQ(g.running(), 0u);
  EXPECT_TRUE(g.wait_until(Clock::now()));
  EXPECT_EQ(*ended, 1);
  g.stop();  // nothing left to reach on a runtime that is gone
}

}  // namespace
}  // namespace tavro::base
