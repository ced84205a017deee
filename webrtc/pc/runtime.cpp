#include "webrtc/pc/runtime.h"

#include <pthread.h>

#include <thread>

#include <openssl/crypto.h>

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
      // Its ICE and DTLS work left per-thread OpenSSL state behind.
      OPENSSL_thread_stop();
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
  // OpenSSL registers its exit-time cleanup when it first initialises; done
  // before the runtime exists, that cleanup runs after the runtime's thread
  // has ended and freed its per-thread OpenSSL state. Asked for nothing,
  // OpenSSL returns at once without initialising (or registering) anything.
  static const bool openssl_ready =
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
  (void)openssl_ready;
  static Runtime runtime;
  return runtime.io.get_executor();
}

}  // namespace tavro::webrtc::pc
