// For tests: an Asio runtime on a thread of its own, as the engine's and the
// viewer's are, stopped and joined when released.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavro::base::testing {

struct Runtime {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace tavro::base::testing
