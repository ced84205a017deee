// A test's async runtime: an io_context on a thread of its own, and a way
// to run a coroutine on it and wait for its result.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tavro::testing::nat {

struct TestIo {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~TestIo() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::any_io_executor ex() { return io.get_executor(); }

  // Runs the coroutine on the runtime and waits for it.
  template <class F>
  auto run(F&& make) {
    return boost::asio::co_spawn(io, std::forward<F>(make), boost::asio::use_future).get();
  }
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavro::testing::nat
