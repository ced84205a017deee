/*
 * Counts the viewer's running threads in one process-wide registry and sends the viewer's texts to
 * the window as events. A ThreadTicket adds one to the count for its lifetime, and
 * wait_threads_idle sleeps until the count is zero or the limit runs out.
 */
#include <condition_variable>
#include <system_error>

#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {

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

void ViewerShared::status(std::string text) const {
  // The method is const, so the push goes through a non-const copy of the sender.
  auto tx = events;
  tx.try_push(ViewerEvent::status(std::move(text)));
}

void ViewerShared::ended(std::string text) const {
  auto tx = events;
  tx.try_push(ViewerEvent::ended(std::move(text)));
}

}  // namespace tavro::rtc::viewer
