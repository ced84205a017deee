#include "media/blocking.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/testing/threads.h"

namespace tavro::media {
namespace {

using Threads = std::map<pid_t, std::string>;

// The value or the thrown text comes back, and by the time the coroutine has
// it, the thread that ran the work has ended: the kernel lets it go a moment
// after the join, so the test waits for that.
TEST(RunBlocking, ResultOnTheExecutorAndNoThreadLeftBehind) {
  const Threads before = base::testing::threads_now();
  boost::asio::io_context io;
  std::expected<int, std::string> value, thrown;
  Threads during, after;
  pid_t worker = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto a = run_blocking([&] {
          worker = ::gettid();
          during = base::testing::threads_since(before);
          return 7;
        });
        value = co_await std::move(a);
        after = base::testing::settled([&] { return base::testing::threads_since(before); }, Threads{});
        auto b = run_blocking([]() -> int { throw std::runtime_error("no capture"); });
        thrown = co_await std::move(b);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(thrown, std::unexpected(std::string("no capture")));
  EXPECT_NE(worker, ::gettid());
  ASSERT_EQ(during.size(), 1u) << "the work's thread and no other";
  EXPECT_EQ(during.begin()->first, worker);
  EXPECT_EQ(after, Threads{});
  EXPECT_EQ(base::testing::settled([&] { return base::testing::threads_since(before); }, Threads{}), Threads{});
}

// A runtime goes only after the calls it serves have handed their results
// over, however it is released; once closed it starts none.
TEST(RunBlocking, ARuntimeOutlivesItsCallsAndAClosedOneStartsNone) {
  std::atomic<bool> began{false}, returned{false};
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto a = run_blocking([&] {
            began = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            returned = true;
            return 1;
          });
          (void)co_await std::move(a);
        },
        boost::asio::detached);
    while (!began) io.poll();
    io.stop();
  }
  EXPECT_TRUE(returned);

  boost::asio::io_context io;
  EXPECT_EQ(blocking_calls(io).close_and_wait(), 0u);
  bool ran = false;
  std::expected<int, std::string> refused;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto a = run_blocking([&] {
          ran = true;
          return 1;
        });
        refused = co_await std::move(a);
      },
      boost::asio::detached);
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused, std::unexpected(std::string("runtime shutting down")));
}

}  // namespace
}  // namespace tavro::media
