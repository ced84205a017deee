#include "webrtc/pc/runtime.h"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavro::webrtc::pc {
namespace {

namespace asio = boost::asio;

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  Runtime() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "tavro-webrtc");
      io.run();
    });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

asio::any_io_executor default_executor() {
  static Runtime runtime;
  return runtime.io.get_executor();
}

}  // namespace tavro::webrtc::pc
