#include <condition_variable>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {

namespace asio = boost::asio;

namespace {

struct ThreadRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Never destroyed: threads may still touch it while statics go away.
ThreadRegistry& registry() {
  static auto* r = new ThreadRegistry;
  return *r;
}

}  // namespace

ThreadTicket::ThreadTicket() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.running;
}

ThreadTicket::~ThreadTicket() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    --r.running;
  }
  r.cv.notify_all();
}

bool wait_threads_idle(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

bool Spawner::spawn(asio::awaitable<void> task) {
  std::lock_guard lock(mu_);
  if (!ex_) return false;
  asio::co_spawn(*ex_, std::move(task), asio::detached);
  return true;
}

void Spawner::close() {
  std::lock_guard lock(mu_);
  ex_.reset();
}

void ViewerShared::status(std::string text) const {
  auto tx = events;
  tx.try_push(ViewerEvent::status(std::move(text)));
}

void ViewerShared::ended(std::string text) const {
  auto tx = events;
  tx.try_push(ViewerEvent::ended(std::move(text)));
}

}  // namespace tavro::rtc::viewer
