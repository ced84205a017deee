#include "base/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/queue.h"

namespace tavro::base {

struct TaskGroup::Task {
  explicit Task(const asio::any_io_executor& e) : strand(asio::make_strand(e)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, never while the task runs elsewhere.
  asio::cancellation_signal signal;
  bool finished = false;  // guarded by State::mu
};

namespace {

// Cancellation is how a group ends its tasks: not worth a line.
void report(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    if (x.code() != asio::error::operation_aborted) TLOG_WARN("tavro_base::task", "task ended: {}", x.what());
  } catch (const std::exception& x) {
    TLOG_WARN("tavro_base::task", "task ended: {}", x.what());
  } catch (...) {
    TLOG_WARN("tavro_base::task", "task ended by an unknown exception");
  }
}

}  // namespace

struct TaskGroup::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Task>> running;
  bool stopped = false;
  WaitList waiters;

  bool idle() const {
    std::lock_guard lock(mu);
    return running.empty();
  }
};

// Marks a task ended when its coroutine frame goes, whether it ran to its end
// or its runtime destroyed it unstarted or half-way: a parameter of the
// frame, so it lives exactly as long as the frame.
class TaskGroup::Finish {
 public:
  Finish(std::shared_ptr<State> st, std::shared_ptr<Task> t) : st_(std::move(st)), t_(std::move(t)) {}
  Finish(Finish&& o) noexcept = default;
  Finish& operator=(Finish&&) = delete;
  bool stopped() const {
    std::lock_guard lock(st_->mu);
    return st_->stopped;
  }
  ~Finish() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      t_->finished = true;
      std::erase(st_->running, t_);
    }
    st_->cv.notify_all();
    st_->waiters.notify_all();
  }

 private:
  std::shared_ptr<State> st_;
  std::shared_ptr<Task> t_;
};

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {}
TaskGroup::TaskGroup(TaskGroup&&) noexcept = default;

TaskGroup& TaskGroup::operator=(TaskGroup&& o) noexcept {
  if (this != &o) {
    if (st_) stop_state(st_);
    st_ = std::move(o.st_);
  }
  return *this;
}

TaskGroup::~TaskGroup() {
  if (st_) stop_state(st_);
}

asio::awaitable<void> TaskGroup::run(Finish finish, asio::awaitable<void> task) {
  // Stopped between spawn() and this first step: the signal had no task to
  // reach yet.
  if (finish.stopped()) co_return;
  co_await std::move(task);
}

bool TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  if (!st_) st_ = std::make_shared<State>();
  auto t = std::make_shared<Task>(ex);
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) return false;
    st_->running.push_back(t);
  }
  // Not under the lock: spawned from inside the strand it wraps, the task
  // takes its first step inline. A stop that comes before the slot below is
  // wired up is seen by that first step.
  // The handler keeps the signal alive for as long as the spawn machinery
  // may reach it through the slot.
  asio::co_spawn(t->strand, run(Finish(st_, t), std::move(task)),
                 asio::bind_cancellation_slot(t->signal.slot(), [t](std::exception_ptr e) {
                   if (e) report(e);
                 }));
  return true;
}

void TaskGroup::stop_state(const std::shared_ptr<State>& st) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(st->mu);
    st->stopped = true;
    tasks = st->running;
  }
  for (auto& t : tasks) {
    asio::post(t->strand, [st, t] {
      {
        std::lock_guard lock(st->mu);
        if (t->finished) return;
      }
      t->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

void TaskGroup::stop() {
  if (st_) stop_state(st_);
}

std::size_t TaskGroup::running() const {
  if (!st_) return 0;
  std::lock_guard lock(st_->mu);
  return st_->running.size();
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!st_) return true;
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_until(lock, deadline, [&] { return st_->running.empty(); });
}

namespace {

// Built outside the coroutine (g++ 12 destroys lambda temporaries inside a
// co_await expression twice).
template <class S>
auto wait_idle(const std::shared_ptr<S>& st) {
  return detail::async_wait_on(st->waiters, [st] { return st->idle(); }, asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> TaskGroup::join() {
  if (!st_) co_return;
  const std::shared_ptr<State> st = st_;
  while (!st->idle()) co_await wait_idle(st);
}

std::optional<std::monostate> TaskGroup::select_try() {
  if (select_ready()) return std::monostate{};
  return std::nullopt;
}

bool TaskGroup::select_ready() const { return !st_ || st_->idle(); }

WaitList* TaskGroup::select_waitlist() { return st_ ? &st_->waiters : nullptr; }

}  // namespace tavro::base
