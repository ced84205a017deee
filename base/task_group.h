// Coroutines with an owner. A TaskGroup starts tasks on an executor and
// knows which of them still run; its owner can cancel them and wait until
// they have ended, so no task outlives what it works for unseen.
//
//   base::TaskGroup tasks;
//   tasks.spawn(strand, writer(...));
//   ...
//   co_await base::select(0, tasks, base::Deadline(now + 1s));  // ready when all ended
//   tasks.stop();                                              // cancels what still runs
//
// Releasing the group cancels the tasks that still run; it does not wait
// for them (it cannot block a thread of their runtime): an owner that must
// know they ended joins before it lets go. A cancelled task ends at its next
// wait (Asio's terminal cancellation). Each task runs on a strand of its
// own, so that cancellation reaches it from any thread on any runtime. A
// stopped group starts nothing more: callbacks that outlive a runtime can
// still offer it work, which is then dropped unstarted. A task that ends
// by an exception ends alone; the exception is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/wait.h"

namespace tavro::base {

class TaskGroup {
 public:
  using select_value = std::monostate;  // every task has ended

  TaskGroup();
  TaskGroup(TaskGroup&&) noexcept;
  // Cancels the tasks this group held, then takes the other's.
  TaskGroup& operator=(TaskGroup&&) noexcept;
  ~TaskGroup();

  // Starts `task` on a strand of `ex`; false (the task dropped unstarted)
  // once the group was stopped.
  bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);
  // Cancels every task that still runs.
  void stop();
  std::size_t running() const;

  // Until every task has ended. Blocking: never on a thread of the tasks'
  // runtime. False when the deadline passed first.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // The same, for a coroutine.
  asio::awaitable<void> join();

  std::optional<std::monostate> select_try();
  bool select_ready() const;
  WaitList* select_waitlist();

 private:
  struct State;
  struct Task;
  class Finish;
  static asio::awaitable<void> run(Finish finish, asio::awaitable<void> task);
  static void stop_state(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace tavro::base
