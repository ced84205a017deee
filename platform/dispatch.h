// Serial queues, timer sources, semaphores and background work.
//
// The capture library is written against a queue model: each capture output,
// timer and encoder context runs its work on one serial queue, and blocking
// calls wait on semaphores. These classes give that model over std threads:
//
//   auto q = dispatch::SerialQueue::make("tavro.vt.encode", dispatch::Qos::UserInteractive);
//   q->async([] { ... });                       // runs on q's own thread, in order
//   auto t = dispatch::TimerSource::make(q);
//   t->set_timer(now + 50ms, 50ms, 5ms);
//   t->set_event_handler([] { ... });
//   t->resume();
//   ...
//   t->cancel();                               // no firing starts after this
//
// A queue owns one worker thread named after its label (cut to the 15 bytes
// Linux allows). Work queued before the last handle goes is still run;
// releasing the last handle joins the worker (handed over to the process's
// thread group when that happens on the worker itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tavro::platform::dispatch {

using Clock = std::chrono::steady_clock;

// Quality-of-service classes of a queue. Kept for the caller's intent; the
// worker threads run at the default priority, which an unprivileged process
// cannot raise.
enum class Qos { Unspecified, Background, Utility, Default, UserInitiated, UserInteractive };

class SerialQueue {
 public:
  struct Core;

  static std::shared_ptr<SerialQueue> make(std::string label, Qos qos = Qos::Unspecified);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  // Runs task on the queue and waits for it; runs it inline when called on the queue.
  void sync(const std::function<void()>& task);

  const std::string& label() const;
  Qos qos() const;
  // True on the queue's own worker thread.
  bool is_current() const;
  // Tasks queued and not yet started.
  std::size_t pending() const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit SerialQueue(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class TimerSource {
 public:
  struct State;

  static std::shared_ptr<TimerSource> make(const std::shared_ptr<SerialQueue>& queue);
  // Releasing a source cancels it.
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First firing at start, then every interval (zero: once). The leeway is
  // how late a firing may be; firings missed while the queue was busy are
  // coalesced into one.
  void set_timer(Clock::time_point start, Clock::duration interval, Clock::duration leeway);
  void set_event_handler(std::function<void()> handler);
  // Starts firing. A source does nothing until resumed.
  void resume();
  // No firing starts after cancel returns; one already running finishes.
  void cancel();
  bool is_cancelled() const;

 private:
  TimerSource(std::shared_ptr<SerialQueue::Core> queue, std::shared_ptr<State> state)
      : queue_(std::move(queue)), state_(std::move(state)) {}
  std::shared_ptr<SerialQueue::Core> queue_;
  std::shared_ptr<State> state_;
};

class Semaphore {
 public:
  explicit Semaphore(long value = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // False when the deadline passed first; the count is then left alone.
  bool wait_until(Clock::time_point deadline);
  bool wait_for(Clock::duration limit) { return wait_until(Clock::now() + limit); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs task on a background thread of its own ("tavro.bg"), owned by the
// process's thread group (base/thread_group.h), which waits for it at exit.
// For the short asynchronous sequences of capture start and stop, never for
// bulk work or for waits without an end.
void async_background(std::function<void()> task);

}  // namespace tavro::platform::dispatch
