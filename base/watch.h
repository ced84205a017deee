// Latest-value channel: one sender publishes snapshots, any number of
// receivers read the newest one. Readers never see a queue of old values,
// only whether something newer than what they last saw was published.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/queue.h"

namespace tavro::base {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
  WaitList waiters;
};

// Built outside the coroutine (see detail::wait_recv).
template <class T>
auto wait_watch(const std::shared_ptr<WatchState<T>>& s, std::uint64_t seen) {
  return async_wait_on(
      s->waiters,
      [s, seen] {
        std::lock_guard lock(s->mu);
        return s->closed || s->version != seen;
      },
      asio::use_awaitable);
}
}  // namespace detail

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    auto p = std::make_shared<const T>(std::move(value));
    {
      std::lock_guard lock(s_->mu);
      s_->value = std::move(p);
      ++s_->version;
    }
    s_->waiters.notify_all();
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
    }
    s_->waiters.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  using select_value = bool;  // true: a newer value; false: the sender is gone

  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  // The newest value; marks it as seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // The newest value without marking it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }

  // Waits for a value newer than the last one seen. False when the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      if (auto v = select_try()) co_return *v;
      co_await detail::wait_watch(s_, seen_);
    }
  }

  // --- select support ---
  bool select_ready() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_ || s_->closed;
  }
  std::optional<bool> select_try() {
    std::lock_guard lock(s_->mu);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    if (s_->closed) return false;
    return std::nullopt;
  }
  WaitList* select_waitlist() { return &s_->waiters; }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>();
  s->value = std::make_shared<const T>(std::move(initial));
  WatchSender<T> tx(s);
  WatchReceiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

namespace detail {
struct NotifyState {
  std::mutex mu;
  bool permit = false;
  WaitList waiters;
};
// Built outside the coroutine (see detail::wait_recv).
inline auto wait_permit(const std::shared_ptr<NotifyState>& s) {
  return async_wait_on(
      s->waiters,
      [s] {
        std::lock_guard lock(s->mu);
        return s->permit;
      },
      asio::use_awaitable);
}
}  // namespace detail

// One stored permit: notify() when nobody waits leaves a permit that the
// next wait consumes at once; several notify() calls still leave one.
class Notify {
 public:
  using select_value = bool;

  Notify() : s_(std::make_shared<detail::NotifyState>()) {}

  void notify_one() {
    {
      std::lock_guard lock(s_->mu);
      s_->permit = true;
    }
    s_->waiters.notify_all();
  }

  bool try_take() {
    std::lock_guard lock(s_->mu);
    return std::exchange(s_->permit, false);
  }

  asio::awaitable<void> notified() {
    for (;;) {
      if (try_take()) co_return;
      co_await detail::wait_permit(s_);
    }
  }

  bool select_ready() const {
    std::lock_guard lock(s_->mu);
    return s_->permit;
  }
  std::optional<bool> select_try() {
    if (try_take()) return true;
    return std::nullopt;
  }
  WaitList* select_waitlist() { return &s_->waiters; }

 private:
  std::shared_ptr<detail::NotifyState> s_;
};

}  // namespace tavro::base
