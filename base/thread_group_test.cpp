#include "base/thread_group.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ThreadGroup, JoinsEachThreadOnceItHasEnded) {
  ThreadGroup g;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) g.spawn([&, gate] {
    gate.wait();
    ++done;
  });
  EXPECT_EQ(g.size(), 4u);
  EXPECT_FALSE(g.wait_until(Clock::now() + 20ms));
  go.set_value();
  ASSERT_TRUE(g.wait_until(Clock::now() + 5s));
  EXPECT_EQ(done, 4);
  EXPECT_EQ(g.size(), 0u);
}

// The case the group exists for: an owner released on its own thread hands
// the thread over instead of detaching it, and the group joins it.
TEST(ThreadGroup, TakesOverAThreadReleasedOnItself) {
  struct Owner {
    std::thread t;
  };
  ThreadGroup g;
  std::promise<void> let_go, adopted;
  auto owner = std::make_shared<Owner>();
  Owner* raw = owner.get();
  raw->t = std::thread([&g, &adopted, h = std::move(owner), go = let_go.get_future()]() mutable {
    go.wait();
    std::thread self = std::move(h->t);
    h.reset();  // the last handle goes on the owner's own thread
    g.adopt(std::move(self));
    adopted.set_value();
  });
  let_go.set_value();
  adopted.get_future().wait();
  ASSERT_TRUE(g.wait_until(Clock::now() + 5s)) << "joined once it has returned";
  EXPECT_EQ(g.size(), 0u);
}

TEST(ThreadGroup, ReleasingTheGroupWaitsForItsThreads) {
  std::atomic<bool> ran{false};
  {
    ThreadGroup g;
    g.spawn([&] {
      std::this_thread::sleep_for(50ms);
      ran = true;
    });
  }
  EXPECT_TRUE(ran);
}

// A viewer's media threads: after the watch ends nothing starts any more,
// though callbacks that outlive it may still ask.
TEST(ThreadGroup, JoinAllJoinsEveryThreadAndStartsNoneAfterwards) {
  ThreadGroup threads;
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.spawn([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  release = true;
  threads.join_all();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(threads.size(), 0u);
  EXPECT_FALSE(threads.spawn([&] { ++ended; }));
  EXPECT_EQ(ended, 3);
}

}  // namespace
}  // namespace tavro::base
