/*
 * Runs queued tasks and timer handlers one at a time on a worker thread per queue, with counting
 * semaphores and one-off background threads beside it. A queue handle, its timer sources and its
 * worker share one core, whose mutex guards the tasks, the timers and the closing flag. Callers
 * change that state under the mutex and then notify where the worker may have to act sooner; the
 * worker looks at everything afresh after each wake-up. Tasks and handlers run with the mutex
 * released, so they may call back into their own queue.
 */
#include "platform/dispatch.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_group.h"
#include "platform/thread_name.h"

namespace tavro::platform::dispatch {

namespace {

// Queue workers write to pipes and descriptors handed in by callers; a reader
// that went away must give EPIPE there, not kill the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The mask belongs to the calling thread, so each worker or background thread has to call this
  // itself.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct TimerSource::State {
  // All fields are guarded by the owning queue's mutex.
  Clock::time_point next{};
  // Zero means a single firing, after which the worker disarms the timer.
  Clock::duration interval{};
  bool armed = false;
  bool resumed = false;
  bool cancelled = false;
  // Shared so that the worker can hold its own reference while the handler runs, even if cancel or
  // a new handler replaces this one meanwhile.
  std::shared_ptr<std::function<void()>> handler;
};

// The worker's lambda and the timer sources own this too, so it can outlive the SerialQueue
// handle.
struct SerialQueue::Core {
  std::string label;
  Qos qos = Qos::Unspecified;
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::shared_ptr<TimerSource::State>> timers;
  bool closing = false;
  std::thread::id worker_id;
  std::thread worker;

  void run();
};

void SerialQueue::Core::run() {
  set_current_thread_name(label);
  block_sigpipe();
  std::unique_lock lk(m);
  for (;;) {
    // Tasks come before timers: a due timer waits until the task list is empty.
    if (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // captured state is released outside the lock
      lk.lock();
      continue;
    }
    // Reached with no tasks left, so closing still lets queued work finish, but timers fire no
    // more.
    if (closing) break;

    std::erase_if(timers, [](const auto& t) { return t->cancelled; });
    const auto now = Clock::now();
    std::shared_ptr<TimerSource::State> due;
    // The maximum stands for "no timer to wait for".
    auto earliest = Clock::time_point::max();
    for (const auto& t : timers) {
      if (!t->resumed || !t->armed) continue;
      earliest = std::min(earliest, t->next);
      if (t->next <= now && (!due || t->next < due->next)) due = t;
    }
    if (due) {
      // Everything needed from the timer is read and rescheduled before unlocking, since cancel or
      // set_timer may change it while the handler runs.
      auto handler = due->handler;
      if (due->interval > Clock::duration::zero()) {
        due->next += due->interval;
        // Missed firings merge into one. With a 10 ms interval, a timer due at 100 and noticed at
        // 137 would move to 110, already past, so it is set to 147.
        if (due->next <= now) due->next = now + due->interval;
      } else {
        due->armed = false;
      }
      lk.unlock();
      if (handler && *handler) (*handler)();
      handler.reset();
      lk.lock();
      continue;
    }
    if (earliest == Clock::time_point::max()) {
      cv.wait(lk);
    } else {
      // A wake-up for any reason leads back to the top of the loop, so an early or spurious one
      // does no harm.
      cv.wait_until(lk, earliest);
    }
  }
}

std::shared_ptr<SerialQueue> SerialQueue::make(std::string label, Qos qos) {
  auto core = std::make_shared<Core>();
  core->label = std::move(label);
  core->qos = qos;
  // Held until worker_id is stored. The worker needs the same mutex before its first task, so
  // is_current gives the right answer inside tasks.
  std::lock_guard lk(core->m);
  core->worker = std::thread([core] { core->run(); });
  core->worker_id = core->worker.get_id();
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(core)));
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(core_->m);
    core_->closing = true;
  }
  core_->cv.notify_all();
  if (std::this_thread::get_id() == core_->worker_id) {
    // The last handle went inside one of our own tasks: the worker finishes
    // the queue on its own, and the process's group joins it after.
    base::process_threads().adopt(std::move(core_->worker));
  } else if (core_->worker.joinable()) {
    core_->worker.join();
  }
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lk(core_->m);
    core_->tasks.push_back(std::move(task));
  }
  core_->cv.notify_all();
}

void SerialQueue::sync(const std::function<void()>& task) {
  // Waiting here for a task behind the running one would deadlock, hence the inline call. On other
  // threads the wait below keeps the captured references valid.
  if (is_current()) {
    task();
    return;
  }
  Semaphore done;
  async([&] {
    task();
    done.signal();
  });
  done.wait();
}

const std::string& SerialQueue::label() const { return core_->label; }
Qos SerialQueue::qos() const { return core_->qos; }
bool SerialQueue::is_current() const { return std::this_thread::get_id() == core_->worker_id; }

std::size_t SerialQueue::pending() const {
  // A running task has already left the list and is not counted.
  std::lock_guard lk(core_->m);
  return core_->tasks.size();
}

std::shared_ptr<TimerSource> TimerSource::make(const std::shared_ptr<SerialQueue>& queue) {
  auto state = std::make_shared<State>();
  {
    std::lock_guard lk(queue->core()->m);
    // No notify is needed: a source that is neither armed nor resumed cannot change the worker's
    // wait.
    queue->core()->timers.push_back(state);
  }
  return std::shared_ptr<TimerSource>(new TimerSource(queue->core(), std::move(state)));
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::set_timer(Clock::time_point start, Clock::duration interval, Clock::duration) {
  {
    std::lock_guard lk(queue_->m);
    state_->next = start;
    state_->interval = interval;
    state_->armed = true;
  }
  // The worker may be asleep until a later deadline, or without one, and must work out its wait
  // again.
  queue_->cv.notify_all();
}

void TimerSource::set_event_handler(std::function<void()> handler) {
  std::lock_guard lk(queue_->m);
  state_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

void TimerSource::resume() {
  {
    std::lock_guard lk(queue_->m);
    state_->resumed = true;
  }
  queue_->cv.notify_all();
}

void TimerSource::cancel() {
  // Declared outside the locked block so that the captures are destroyed after the mutex is
  // released; their destructors may then use this queue.
  std::shared_ptr<std::function<void()>> handler;
  {
    std::lock_guard lk(queue_->m);
    state_->cancelled = true;
    state_->armed = false;
    handler = std::move(state_->handler);  // the handler's captures go now
  }
  queue_->cv.notify_all();
}

bool TimerSource::is_cancelled() const {
  std::lock_guard lk(queue_->m);
  return state_->cancelled;
}

struct Semaphore::Impl {
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
};

Semaphore::Semaphore(long value) : impl_(std::make_unique<Impl>()) { impl_->count = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
  // Notified under the lock: a waiter that wakes may destroy the semaphore
  // as soon as it can take the lock.
  std::lock_guard lk(impl_->m);
  ++impl_->count;
  impl_->cv.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lk(impl_->m);
  // The count is tested before sleeping, so a signal sent before the wait is not lost.
  impl_->cv.wait(lk, [&] { return impl_->count > 0; });
  --impl_->count;
}

bool Semaphore::wait_until(Clock::time_point deadline) {
  std::unique_lock lk(impl_->m);
  // A positive count succeeds even when the deadline has already passed, which makes a zero limit
  // a plain try.
  if (!impl_->cv.wait_until(lk, deadline, [&] { return impl_->count > 0; })) return false;
  --impl_->count;
  return true;
}

void async_background(std::function<void()> task) {
  base::process_threads().spawn([task = std::move(task)]() mutable {
    set_current_thread_name("tavro.bg");
    block_sigpipe();
    task();
  });
}

}  // namespace tavro::platform::dispatch
