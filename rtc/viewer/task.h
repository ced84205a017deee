// Runs an awaitable as a task of its own and hands its result over a
// one-slot queue, so that a loop can wait for it together with other
// sources (the stop channel, a deadline) in one base::select. A result the
// loop no longer waits for is dropped with the queue.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/queue.h"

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

template <class T>
base::Receiver<T> spawn_result(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto [tx, rx] = base::bounded<T>(1);
  boost::asio::co_spawn(ex, detail::deliver<T>(std::move(tx), std::move(task)), boost::asio::detached);
  return std::move(rx);
}

// For an awaitable without a result: `true` once it completed.
inline base::Receiver<bool> spawn_done(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  auto [tx, rx] = base::bounded<bool>(1);
  boost::asio::co_spawn(ex, detail::deliver_void(std::move(tx), std::move(task)), boost::asio::detached);
  return std::move(rx);
}

}  // namespace tavro::rtc::viewer
