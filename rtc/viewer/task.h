// Runs an awaitable as a task of the viewer's task group and hands its
// result over a one-slot queue, so that a loop can wait for it together with
// other sources (the stop channel, a deadline) in one base::select. A result
// the loop no longer waits for is dropped with the queue; a task the loop
// abandoned is cancelled with the group when the watch ends.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {

namespace detail {
template <class T>
boost::asio::awaitable<void> deliver(base::Sender<T> tx, boost::asio::awaitable<T> task) {
  T value = co_await std::move(task);
  tx.try_push(std::move(value));
}
inline boost::asio::awaitable<void> deliver_void(base::Sender<bool> tx, boost::asio::awaitable<void> task) {
  co_await std::move(task);
  tx.try_push(true);
}
}  // namespace detail

// A group that refuses the task (it is stopping) leaves the queue closed.
template <class T>
base::Receiver<T> spawn_result(RuntimeTasks& tasks, boost::asio::awaitable<T> task) {
  auto [tx, rx] = base::bounded<T>(1);
  tasks.spawn(detail::deliver<T>(std::move(tx), std::move(task)));
  return std::move(rx);
}

// For an awaitable without a result: `true` once it completed.
inline base::Receiver<bool> spawn_done(RuntimeTasks& tasks, boost::asio::awaitable<void> task) {
  auto [tx, rx] = base::bounded<bool>(1);
  tasks.spawn(detail::deliver_void(std::move(tx), std::move(task)));
  return std::move(rx);
}

}  // namespace tavro::rtc::viewer
