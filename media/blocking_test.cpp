#include "media/blocking.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tavro::media {
namespace {

int threads_of_this_process() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The value or the thrown text comes back, and by the time the coroutine has
// it, the thread that ran the work is gone.
TEST(RunBlocking, ResultOnTheExecutorAndNoThreadLeftBehind) {
  const int before = threads_of_this_process();
  boost::asio::io_context io;
  std::expected<int, std::string> value, thrown;
  int during = 0, after = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto a = run_blocking([&] {
          during = threads_of_this_process();
          return 7;
        });
        value = co_await std::move(a);
        after = threads_of_this_process();
        auto b = run_blocking([]() -> int { throw std::runtime_error("no capture"); });
        thrown = co_await std::move(b);
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(thrown, std::unexpected(std::string("no capture")));
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(after, before);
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
