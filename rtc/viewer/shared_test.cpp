/*
 * Checks that the task and thread groups behind the viewer finish or cancel their work and refuse
 * new work once closed. The tests count endings in an atomic, which shows that the work really
 * ended and not merely that a wait returned.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A runtime of two workers, as the viewer's.
struct Runtime {
  asio::io_context ctx{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::vector<std::jthread> workers;
  Runtime() {
    for (int i = 0; i < 2; ++i) workers.emplace_back([this] { ctx.run(); });
  }
  // Stopping the context makes both run() calls return; the jthreads, declared last, are then
  // joined first, while the context still exists.
  ~Runtime() {
    work.reset();
    ctx.stop();
  }
};

asio::awaitable<void> sleep_then(std::chrono::milliseconds d, std::atomic<int>& ended) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Counts in a destructor, so a task cancelled in the middle of its sleep is counted like one
  // that ran to its end.
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TaskGroup, StopCancelsWhatRunsAndRefusesMore) {
  std::atomic<int> ended{0};
  std::shared_ptr<TaskGroup> tasks;  // outlives the runtime, as in the viewer
  Runtime rt;
  tasks = std::make_shared<TaskGroup>(rt.ctx.get_executor());
  ASSERT_TRUE(tasks->spawn(sleep_then(10ms, ended)));
  EXPECT_TRUE(tasks->wait(5s));
  EXPECT_EQ(ended, 1);

  // Ten tasks that would sleep for a minute end at once when stopped.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tasks->spawn(sleep_then(60s, ended)));
  EXPECT_FALSE(tasks->wait(50ms));
  tasks->stop();
  EXPECT_TRUE(tasks->wait(5s));
  // One from the first task plus the ten cancelled ones.
  EXPECT_EQ(ended, 11);
  EXPECT_FALSE(tasks->spawn(sleep_then(10ms, ended)));
}

TEST(ThreadGroup, JoinsEveryThreadAndStartsNoneAfterwards) {
  ThreadGroup threads;
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.start([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  // Set before join_all, which would otherwise wait forever for the looping threads.
  release = true;
  threads.join_all();
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(threads.start([&] { ++ended; }));
  EXPECT_EQ(ended, 3);
}

}  // namespace
}  // namespace tavro::rtc::viewer
